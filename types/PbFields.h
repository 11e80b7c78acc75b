// The protocol-buffer form of one field of a generated codec, by the field's
// type: its wire type, how its value is written after the tag, and how it is
// read back (with the range check of its type).
//
//   unsigned numbers     varint of the number's own width; reading a varint
//                        wider than the type raises
//   bool                 varint, written as its one byte
//   enumerations         varint of the enumerator widened to 64 bits, read
//                        back as one byte and stored unchecked
//   Dulo::Duration       fixed 64-bit double
//   the small Vede ids,  varint of their number, range-checked when read
//   VLAN ids, out-LIFs,
//   traffic classes,
//   counter indexes
//   Obnet::IpGenAddr     a one-byte length (2, 6 or 18 by address family),
//                        then the address's fields
//   any other class      a nested record: a length prefix, then the fields
//                        its namespace's writeMessage writes; read by its
//                        namespace's readMessage, which reads the prefix
//
// Generated codecs call pbWriteField and pbReadField once per attribute;
// both accept a slot record's packed member.
#pragma once

#include <cstdint>
#include <type_traits>

#include "platform/Bridging.h"
#include "platform/DuloPb.h"
#include "platform/FlexCounters.h"
#include "platform/HardwareVede.h"
#include "platform/Obnet.h"
#include "types/SlotValue.h"

namespace VedeTypes::Gen {

using Dulo::Pb::PbWireType;

template <class T, class Enable = void>
struct PbField;

template <class T>
struct PbField<T, std::enable_if_t<Dulo::Pb::isPbUnsigned<T>>> {
  static constexpr PbWireType wire = PbWireType::varint;
  static void write(Dulo::WriteBufferItr& c, T v) { Dulo::Pb::write<T>(c, v); }
  static void read(Dulo::ReadBufferItr& c, T& v) { v = Dulo::Pb::read<T>(c); }
};

template <>
struct PbField<bool> {
  static constexpr PbWireType wire = PbWireType::varint;
  static void write(Dulo::WriteBufferItr& c, bool v) { c.putByte(v ? 1 : 0); }
  static void read(Dulo::ReadBufferItr& c, bool& v) { v = Dulo::Pb::read<bool>(c); }
};

template <class E>
struct PbField<E, std::enable_if_t<std::is_enum_v<E>>> {
  static constexpr PbWireType wire = PbWireType::varint;
  static void write(Dulo::WriteBufferItr& c, E v) {
    Dulo::Pb::write<unsigned long long>(c, static_cast<std::uint8_t>(v));
  }
  static void read(Dulo::ReadBufferItr& c, E& v) { v = static_cast<E>(Dulo::Pb::read<unsigned char>(c)); }
};

template <>
struct PbField<Dulo::Duration> {
  static constexpr PbWireType wire = PbWireType::fixed64;
  static void write(Dulo::WriteBufferItr& c, Dulo::Duration v) { Dulo::Pb::write<double>(c, v.seconds); }
  static void read(Dulo::ReadBufferItr& c, Dulo::Duration& v) {
    v = Dulo::Duration(Dulo::Pb::read<double>(c));
  }
};

// A number type whose value is a varint of U; T::checked(U) answers the
// value or raises its range error.
template <class T, class U>
struct PbNumber {
  static constexpr PbWireType wire = PbWireType::varint;
  static void write(Dulo::WriteBufferItr& c, T const& v) { Dulo::Pb::write<U>(c, v.value()); }
  static void read(Dulo::ReadBufferItr& c, T& v) {
    U const n = Dulo::Pb::read<U>(c);
    if constexpr (requires { T::checked(n); })
      v = T::checked(n);
    else
      v = T(n);
  }
};

template <>
struct PbField<Hardware::Vede::FapId> : PbNumber<Hardware::Vede::FapId, std::uint16_t> {};
template <>
struct PbField<Hardware::Vede::LocalCoreId> : PbNumber<Hardware::Vede::LocalCoreId, std::uint16_t> {};
template <>
struct PbField<Hardware::Vede::SystemPhyPortId>
    : PbNumber<Hardware::Vede::SystemPhyPortId, std::uint16_t> {};
template <>
struct PbField<Hardware::Vede::Counters::TrafficClass>
    : PbNumber<Hardware::Vede::Counters::TrafficClass, std::uint8_t> {};
template <>
struct PbField<Hardware::Vede::Outlif> : PbNumber<Hardware::Vede::Outlif, std::uint32_t> {};
template <>
struct PbField<FlexCounters::CounterIndex> : PbNumber<FlexCounters::CounterIndex, std::uint64_t> {};

template <>
struct PbField<Bridging::VlanId> {
  static constexpr PbWireType wire = PbWireType::varint;
  static void write(Dulo::WriteBufferItr& c, Bridging::VlanId v) {
    Dulo::Pb::write<std::uint16_t>(c, v.value());
  }
  static void read(Dulo::ReadBufferItr& c, Bridging::VlanId& v) {
    std::uint16_t const n = Dulo::Pb::read<std::uint16_t>(c);
    if (n < 1 || n > 4094)
      Dulo::RangeException::throwException(Bridging::kVlanIdRangeMessage);
    v = Bridging::VlanId(n);
  }
};

// The address's own length byte stands in for a length prefix: the count
// its family's fields take. A writer that wrote another count would leave a
// record no reader can split, so that raises.
template <>
struct PbField<Obnet::IpGenAddr> {
  static constexpr PbWireType wire = PbWireType::lengthDelimited;
  static void write(Dulo::WriteBufferItr& c, Obnet::IpGenAddr const& v);
  static void read(Dulo::ReadBufferItr& c, Obnet::IpGenAddr& v) { Obnet::readMessage(c, v); }
};

// A nested record.
template <class T>
struct PbField<T, std::enable_if_t<std::is_class_v<T>>> {
  static constexpr PbWireType wire = PbWireType::lengthDelimited;
  static void write(Dulo::WriteBufferItr& c, T const& v) {
    Dulo::Pb::writeRecord(c, [&](Dulo::WriteBufferItr& inner) { writeMessage(inner, v); });
  }
  static void read(Dulo::ReadBufferItr& c, T& v) { readMessage(c, v); }
};

// One field: its tag, then its value.
template <class M>
void pbWriteField(Dulo::WriteBufferItr& c, std::uint32_t field, M const& member) {
  using F = PbField<Unpacked<M>>;
  Dulo::Pb::writeTag(c, field, F::wire);
  F::write(c, unpack(member));
}

// One field whose tag has been read: a wire type other than the field's
// raises. The value is read over a copy of the member (a nested record
// keeps the fields it does not hold) and stored only once it has been read
// and checked.
template <class M>
void pbReadField(Dulo::ReadBufferItr& c, PbWireType wireType, M& member) {
  using F = PbField<Unpacked<M>>;
  if (wireType != F::wire) Dulo::Pb::throwPbReadException();
  Unpacked<M> v = unpack(member);
  F::read(c, v);
  member = v;
}

}  // namespace VedeTypes::Gen
