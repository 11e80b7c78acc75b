#include "platform/Mpls.h"

#include "platform/StandIn.h"

namespace Mpls {

void RouteKey::check() const {
  if (label_ > kNullLabel)
    Dulo::RangeException::throwException(
        "Mpls::RouteKey::label < Obnet::MplsLabel::min or > Obnet::MplsLabel::null not allowed");
}

void writeMessage(Dulo::WriteBufferItr& cursor, RouteKey const& value) {
  Dulo::Pb::writeNumbers(cursor, value.label(), value.vrfId());
}

void readMessage(Dulo::ReadBufferItr& cursor, RouteKey& value) {
  RouteKey decoded = value;
  Dulo::Pb::readNumbers(cursor, decoded.label_, decoded.vrfId_);
  decoded.check();
  value = decoded;
}

}  // namespace Mpls

const Dulo::ModuleInspectData mplsRouteModule = StandIn::module(
    &mplsRouteModule, "Mpls::Unused", 1,
    {{0, "Mpls::RouteKey", 0x1, sizeof(Mpls::RouteKey), alignof(Mpls::RouteKey),
      {{"label", -9, 0}, {"vrfId", -9, 4}}, {}, StandIn::Glue<Mpls::RouteKey>::interface()}});

namespace {
[[maybe_unused]] int const registered = mplsRouteModule.loaded();
}  // namespace
