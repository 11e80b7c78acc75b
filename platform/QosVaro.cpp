/*
 * Encodes and decodes an override key as a run of numbered fields.
 */
#include "platform/QosVaro.h"


namespace Qos::Varo {

void writeMessage(Dulo::WriteBufferItr& cursor, OverrideKey const& value) {
  Dulo::Pb::writeNumbers(cursor, value.fecId(), value.vrfId(), value.tc(), value.dscp());
}

void readMessage(Dulo::ReadBufferItr& cursor, OverrideKey& value) {
  // Argument order decides which field lands where, so it must match `writeMessage`.
  Dulo::Pb::readNumbers(cursor, value.fecId_, value.vrfId_, value.tc_, value.dscp_);
}

}  // namespace Qos::Varo
