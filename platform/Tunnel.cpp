/*
 * Converts a counter key to and from a text and a tagged binary message, and compares keys. The
 * text constructor and text() must agree on the type name, the attribute names and their order. In
 * the same way writeMessage and readMessage must agree on field numbers and wire types.
 */
#include "platform/Tunnel.h"


namespace Tunnel::Decap {

using Dulo::Pb::PbWireType;

// The three reads share one range and run in the order the class declares the members, not the
// order listed here, so reordering the members changes what is read first.
DecapGroupCounterKey::DecapGroupCounterKey(Vorl::CharRange& range)
    : groupId_(Vorl::desAttrPre<std::uint32_t>(range, "Tunnel::Decap::DecapGroupCounterKey", "groupId")),
      destination_(Vorl::desAttrIntra<Obnet::IpGenAddr>(range, "destination")),
      vrfId_(Vorl::desAttrPost<std::uint32_t>(range, "vrfId")) {}

bool DecapGroupCounterKey::isEq(void const* a, void const* b) {
  auto const& x = *static_cast<DecapGroupCounterKey const*>(a);
  auto const& y = *static_cast<DecapGroupCounterKey const*>(b);
  return x.groupId_ == y.groupId_ && x.vrfId_ == y.vrfId_ && x.destination_ == y.destination_;
}

Dulo::String DecapGroupCounterKey::text() const {
  Vorl::StrepWriter w;
  w.open("Tunnel::Decap::DecapGroupCounterKey", "groupId");
  w.value(groupId_);
  w.sep("destination");
  w.value(std::string_view(destination_.text()));
  w.sep("vrfId");
  w.value(vrfId_);
  w.close();
  return w.take();
}

void writeMessage(Dulo::WriteBufferItr& cursor, DecapGroupCounterKey const& value) {
  Dulo::Pb::writeTag(cursor, 1, PbWireType::varint);
  Dulo::Pb::write<std::uint32_t>(cursor, value.groupId());
  Dulo::Pb::writeTag(cursor, 2, PbWireType::lengthDelimited);
  Dulo::Pb::writeRecord(cursor, [&](Dulo::WriteBufferItr& c) { Obnet::writeMessage(c, value.destination()); });
  Dulo::Pb::writeTag(cursor, 3, PbWireType::varint);
  Dulo::Pb::write<std::uint32_t>(cursor, value.vrfId());
}

// Fields may come in any order and unknown ones are skipped. An absent field leaves its member as
// it was, and a repeated number keeps the last value.
void readMessage(Dulo::ReadBufferItr& cursor, DecapGroupCounterKey& value) {
  Dulo::Pb::readRecord(cursor, [&](Dulo::ReadBufferItr& r, std::uint32_t field, PbWireType wt) {
    auto number = [&](std::uint32_t& n) {
      if (wt != PbWireType::varint) Dulo::Pb::throwPbReadException();
      n = Dulo::Pb::read<std::uint32_t>(r);
    };
    switch (field) {
      case 1: return number(value.groupId_);
      case 2:
        if (wt != PbWireType::lengthDelimited) Dulo::Pb::throwPbReadException();
        return Obnet::readMessage(r, value.destination_);
      case 3: return number(value.vrfId_);
      default: return Dulo::Pb::skip(r, wt);
    }
  });
}

Dulo::String keyText(DecapGroupCounterKey const& key) { return key.text(); }

}  // namespace Tunnel::Decap
