/*
 * Bounds a route key's label and converts the key to and from its message fields, checking decoded
 * keys as constructed ones are.
 */
#include "platform/Mpls.h"


namespace Mpls {

void RouteKey::check() const {
  // 0x100000 itself passes; 0x100001 raises.
  if (label_ > kNullLabel)
    Dulo::RangeException::throwException(
        "Mpls::RouteKey::label < Obnet::MplsLabel::min or > Obnet::MplsLabel::null not allowed");
}

void writeMessage(Dulo::WriteBufferItr& cursor, RouteKey const& value) {
  Dulo::Pb::writeNumbers(cursor, value.label(), value.vrfId());
}

void readMessage(Dulo::ReadBufferItr& cursor, RouteKey& value) {
  // Decoded into a copy, so a label that fails the check leaves the caller's key unchanged.
  RouteKey decoded = value;
  Dulo::Pb::readNumbers(cursor, decoded.label_, decoded.vrfId_);
  decoded.check();
  value = decoded;
}

}  // namespace Mpls
