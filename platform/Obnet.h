// Obnet: value types of the network library (interface ids, MPLS labels,
// numbers in network byte order). Its type modules (IntfId, NetU,
// MplsLabel) are generated from platform/Obnet/Obnet.json; the generated
// header, included at the end, declares them and each type's vorlTypeOf.
#pragma once

#include <compare>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>

#include "platform/Dulo.h"
#include "platform/DuloPb.h"
#include "platform/Vorl.h"

namespace Obnet {

// An interface, named by its interface name ("Ethernet3/1", "Port-Channel10")
// and held as one 64-bit number: the kind of interface in the top byte, the
// count of its numbers in bits 48-49 and up to three 16-bit numbers below.
// The id made from the empty name, 0, stands for no interface.
class IntfId {
 public:
  constexpr IntfId() = default;
  explicit constexpr IntfId(std::uint64_t v) : value_(v) {}
  explicit IntfId(Dulo::String const& name) { handleInitialized(name); }

  // Takes the id of the name; raises Dulo::ParseException for a name that
  // is no interface name.
  void handleInitialized(Dulo::String const& name);

  std::uint64_t value() const { return value_; }
  Dulo::String name() const;
  bool empty() const { return value_ == 0; }
  std::uint32_t hash() const { return Vorl::hashSingleAttr(0u, value_); }

  static bool isEq(void const* a, void const* b) {
    return static_cast<IntfId const*>(a)->value_ == static_cast<IntfId const*>(b)->value_;
  }
  friend bool operator==(IntfId const&, IntfId const&) = default;
  friend std::strong_ordering operator<=>(IntfId const&, IntfId const&) = default;

 private:
  friend struct InternalRecircIntfId;
  std::uint64_t value_ = 0;
};

std::ostream& operator<<(std::ostream& os, IntfId const& id);
// An interface id in its text form: its name as a quoted string.
IntfId sequenceToValue(Vorl::CharRange& range, IntfId*);

// Internal recirculation interfaces ("InternalRecirc1"), which may share one
// FAP port id across the cores of a device.
struct InternalRecircIntfId {
  static bool isInternalRecircIntfId(IntfId id);
};

// A 16-bit number in network byte order: the first byte is the most
// significant.
class NetU16 {
 public:
  constexpr NetU16() = default;
  explicit constexpr NetU16(std::uint16_t hostOrder) { valueIs(hostOrder); }
  explicit NetU16(Vorl::CharRange& range) { readBytes(range, "Obnet::NetU16"); }

  constexpr std::uint16_t value() const {
    return static_cast<std::uint16_t>((bytes_[0] << 8) | bytes_[1]);
  }
  constexpr void valueIs(std::uint16_t v) {
    bytes_[0] = static_cast<std::uint8_t>(v >> 8);
    bytes_[1] = static_cast<std::uint8_t>(v);
  }
  std::uint8_t byte(unsigned i) const { return bytes_[i]; }
  std::uint32_t hash(std::uint32_t seed) const { return Vorl::hashSingleAttr(seed, value()); }

  static bool isEq(void const* a, void const* b) {
    return static_cast<NetU16 const*>(a)->value() == static_cast<NetU16 const*>(b)->value();
  }
  friend bool operator==(NetU16 const& a, NetU16 const& b) { return a.value() == b.value(); }
  friend std::strong_ordering operator<=>(NetU16 const& a, NetU16 const& b) {
    return a.value() <=> b.value();
  }

 protected:
  // The text form is the two stored bytes, "v0" then "v1", read as they
  // stand in the object (no byte-order conversion).
  void readBytes(Vorl::CharRange& range, char const* typeName) {
    bytes_[0] = Vorl::desAttrPre<std::uint8_t>(range, typeName, "v0");
    bytes_[1] = Vorl::desAttrPost<std::uint8_t>(range, "v1");
  }

 private:
  std::uint8_t bytes_[2] = {0, 0};
};
static_assert(sizeof(NetU16) == 2 && alignof(NetU16) == 1);

// An MPLS label: 20 bits, or 0x100000, the null label (also the default).
class MplsLabel {
 public:
  static constexpr std::uint32_t kNull = 0x100000;

  constexpr MplsLabel() = default;
  explicit MplsLabel(std::uint32_t v) : value_(v) { check(); }
  explicit MplsLabel(Vorl::CharRange& range)
      : value_(Vorl::deserializeAttr<std::uint32_t>(range, "value")) {
    check();
  }

  constexpr std::uint32_t value() const { return value_; }
  static bool isEq(void const* a, void const* b) {
    return static_cast<MplsLabel const*>(a)->value_ == static_cast<MplsLabel const*>(b)->value_;
  }
  friend bool operator==(MplsLabel const&, MplsLabel const&) = default;
  friend std::strong_ordering operator<=>(MplsLabel const&, MplsLabel const&) = default;

 private:
  void check() const {
    if (value_ > kNull)
      Dulo::RangeException::throwException(
          "Obnet::MplsLabel::value < Obnet::MplsLabel::min or > Obnet::MplsLabel::null not allowed");
  }
  std::uint32_t value_ = kNull;
};

// An IP address of either family, or none: 20 bytes, the family (0 none, 1
// IPv4, 2 IPv6) and then the address bytes in network order (4 or 16 of
// them, the rest zero). The default is the address of family 0. Its text
// form is the address quoted in the usual notation, "" for none.
class IpGenAddr {
 public:
  enum Family : std::uint32_t { none = 0, ipv4 = 1, ipv6 = 2 };

  IpGenAddr() = default;
  // The address in its usual notation; raises Dulo::ParseException for
  // text that is no address.
  static IpGenAddr fromText(std::string_view text);
  static IpGenAddr v4(std::uint32_t hostOrder);
  static IpGenAddr v6(std::uint8_t const (&bytes)[16]);

  Family family() const { return static_cast<Family>(family_); }
  std::uint8_t const* bytes() const { return bytes_; }
  // The number of address bytes of its family.
  std::size_t byteCount() const { return family_ == ipv4 ? 4 : family_ == ipv6 ? 16 : 0; }
  std::string text() const;

  static bool isEq(void const* a, void const* b);
  friend bool operator==(IpGenAddr const& a, IpGenAddr const& b) { return isEq(&a, &b); }

 private:
  friend void readMessage(Dulo::ReadBufferItr& cursor, IpGenAddr& value);
  std::uint32_t family_ = none;
  std::uint8_t bytes_[16] = {};
};
static_assert(sizeof(IpGenAddr) == 20 && alignof(IpGenAddr) == 4);
IpGenAddr sequenceToValue(Vorl::CharRange& range, IpGenAddr*);

// An IPv6 prefix: 16 address bytes in network order, then the prefix length
// (17 bytes, alignment 1). The all-zero prefix is the default. Its text form
// is "address/length", quoted.
class Ip6Prefix {
 public:
  Ip6Prefix() = default;
  Ip6Prefix(std::uint8_t const (&address)[16], std::uint8_t length);
  static Ip6Prefix fromText(std::string_view text);

  std::uint8_t const* address() const { return address_; }
  std::uint8_t length() const { return length_; }
  std::string text() const;
  // A length of at most 128 with no address bit set past it; the all-zero
  // prefix is valid.
  bool validAsPrefix() const;

  static bool isEq(void const* a, void const* b);
  friend bool operator==(Ip6Prefix const& a, Ip6Prefix const& b) { return isEq(&a, &b); }
  // Address bytes first, then the length; no operator<=>, so that the
  // table index orders prefixes by this.
  friend bool operator<(Ip6Prefix const& a, Ip6Prefix const& b);
  // The 17 bytes as they stand, from the seed (a table keyed by prefixes).
  std::uint32_t hash(std::uint32_t seed) const;

 private:
  friend void readMessage(Dulo::ReadBufferItr& cursor, Ip6Prefix& value);
  std::uint8_t address_[16] = {};
  std::uint8_t length_ = 0;
};
static_assert(sizeof(Ip6Prefix) == 17 && alignof(Ip6Prefix) == 1);
Ip6Prefix sequenceToValue(Vorl::CharRange& range, Ip6Prefix*);

// The protocol-buffer fields of the network values; the record's length
// prefix is the caller's when writing and is read here when reading. A known
// field of another wire type raises Dulo::Pb::PbReadException, unknown
// fields are skipped.
//   IntfId      1: intfId (6769, varint of the 64-bit id)
//   IpGenAddr   family 0: 1 (varint 0); IPv4: 2 (4 bytes); IPv6: 3 (16 bytes)
//   Ip6Prefix   1: address (16 bytes), 2: length (varint, at most 128)
void writeMessage(Dulo::WriteBufferItr& cursor, IntfId const& value);
void readMessage(Dulo::ReadBufferItr& cursor, IntfId& value);
void writeMessage(Dulo::WriteBufferItr& cursor, IpGenAddr const& value);
void readMessage(Dulo::ReadBufferItr& cursor, IpGenAddr& value);
void writeMessage(Dulo::WriteBufferItr& cursor, Ip6Prefix const& value);
void readMessage(Dulo::ReadBufferItr& cursor, Ip6Prefix& value);

}  // namespace Obnet

#include "platform/Obnet/Obnet.gen.h"
