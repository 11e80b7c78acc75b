#include "platform/QosVaro.h"

#include "platform/StandIn.h"

namespace Qos::Varo {

void writeMessage(Dulo::WriteBufferItr& cursor, OverrideKey const& value) {
  Dulo::Pb::writeNumbers(cursor, value.fecId(), value.vrfId(), value.tc(), value.dscp());
}

void readMessage(Dulo::ReadBufferItr& cursor, OverrideKey& value) {
  Dulo::Pb::readNumbers(cursor, value.fecId_, value.vrfId_, value.tc_, value.dscp_);
}

}  // namespace Qos::Varo

const Dulo::ModuleInspectData qosVaroTypesModule = StandIn::module(
    &qosVaroTypesModule, "Qos::Varo::Unused", 1,
    {{0, "Qos::Varo::OverrideKey", 0x1, sizeof(Qos::Varo::OverrideKey),
      alignof(Qos::Varo::OverrideKey),
      {{"fecId", -9, 0}, {"vrfId", -9, 4}, {"tc", -9, 8}, {"dscp", -9, 12}}, {},
      StandIn::Glue<Qos::Varo::OverrideKey>::interface()}});

namespace {
[[maybe_unused]] int const registered = qosVaroTypesModule.loaded();
}  // namespace
