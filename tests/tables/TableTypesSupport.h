// Helpers of the table type tests: a value's wire form and its decoding, the
// recorded layout of a type, and hand-built wire input.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "platform/DuloPb.h"
#include "platform/Vorl.h"
#include "support/PbBytes.h"
#include "support/Protoc.h"

namespace TableTypes {

using PbTest::Bytes;
using PbTest::hex;
using PbTest::Input;
using Dulo::Pb::PbWireType;

// The fields of a value (writeMessage) and its whole record (writePbMessage).
template <class T>
Bytes fieldsOf(T const& v) {
  return PbTest::encode([&](Dulo::WriteBufferItr& c) { writeMessage(c, v); });
}
template <class T>
Bytes recordOf(T const& v) {
  return PbTest::encode([&](Dulo::WriteBufferItr& c) { writePbMessage(&c, v); });
}

// A record of the given fields, with a one-byte length prefix.
inline Bytes asRecord(Bytes fields) {
  Bytes out{static_cast<std::uint8_t>(fields.size())};
  out.insert(out.end(), fields.begin(), fields.end());
  return out;
}

// Hand-built fields.
inline Bytes varintField(std::uint32_t field, std::uint64_t v) {
  return PbTest::encode([&](Dulo::WriteBufferItr& c) {
    Dulo::Pb::writeTag(c, field, PbWireType::varint);
    Dulo::Pb::writeVarint(c, v);
  });
}
inline Bytes doubleField(std::uint32_t field, double v) {
  return PbTest::encode([&](Dulo::WriteBufferItr& c) {
    Dulo::Pb::writeTag(c, field, PbWireType::fixed64);
    Dulo::Pb::writeDouble(c, v);
  });
}
inline Bytes nestedField(std::uint32_t field, Bytes const& inner) {
  Bytes out = PbTest::encode([&](Dulo::WriteBufferItr& c) { Dulo::Pb::writeTag(c, field, PbWireType::lengthDelimited); });
  Bytes rec = asRecord(inner);
  out.insert(out.end(), rec.begin(), rec.end());
  return out;
}
inline Bytes cat(std::vector<Bytes> const& parts) {
  Bytes out;
  for (auto const& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// What an independent decoder (protoc --decode_raw) prints for the fields of
// one value of a type.
struct DecodedCase {
  char const* type;
  Bytes fields;
  std::string text;
};

inline void expectIndependentlyDecoded(std::vector<DecodedCase> const& cases) {
  for (auto const& c : cases) {
    auto r = PbTest::protocDecodeRaw(c.fields);
    EXPECT_TRUE(r.parsed) << c.type << ": " << r.text;
    EXPECT_EQ(r.text, c.text) << c.type << ": " << hex(c.fields);
  }
}

// Decodes a whole record from nothing; `consumed` answers where the cursor
// stopped.
template <class T>
T decodeRecord(Bytes const& bytes, std::size_t* consumed = nullptr) {
  Input in(bytes);
  Dulo::ReadBufferItr c = in.cursor();
  alignas(T) unsigned char storage[sizeof(T)];
  constructFromPbMessage(reinterpret_cast<T*>(storage), &c);
  if (consumed) *consumed = c.currentIdx_;
  return *std::launder(reinterpret_cast<T*>(storage));
}

// Whether a value decodes to itself from its whole record, with the cursor
// behind the record.
template <class T>
bool roundTrips(T const& v) {
  Bytes rec = recordOf(v);
  std::size_t consumed = 0;
  T back = decodeRecord<T>(rec, &consumed);
  EXPECT_EQ(consumed, rec.size());
  return T::isEq(&v, &back);
}

// The recorded layout of a type: size, alignment and each stored
// attribute's name and offset, as the type module records them.
struct Layout {
  std::uint32_t size;
  std::uint32_t alignment;
  std::vector<std::pair<std::string, std::uint16_t>> offsets;
  friend bool operator==(Layout const&, Layout const&) = default;
};

inline std::ostream& operator<<(std::ostream& os, Layout const& l) {
  os << l.size << "/" << l.alignment << " {";
  for (auto const& [n, o] : l.offsets) os << " " << n << "@" << o;
  return os << " }";
}

inline Layout recordedLayout(Vorl::VorlType t) {
  auto const& r = t.record();
  Layout l{r.size(), r.alignment(), {}};
  for (unsigned i = r.firstAttr; i < unsigned(r.firstAttr) + r.numAttrs; ++i) {
    auto const& a = t.module->attrs[i];
    if (a.offset == 0xFFFF) continue;
    l.offsets.emplace_back(std::string(t.module->attrNames + a.nameOffset()), a.offset);
  }
  return l;
}

template <class T>
Vorl::VorlType typeOf() {
  return vorlTypeOf(static_cast<T const*>(nullptr));
}

// A descriptor of an attribute record that no type of ours holds, with the
// given id (as the runtime hands one of another type).
inline Dulo::FieldDescriptor foreignField(Dulo::FieldId id) {
  static Dulo::Inspect::AttrRecord attrs[1];
  static Dulo::ModuleInspectData module{};
  attrs[0] = {};
  attrs[0].id = id;
  module.attrs = attrs;
  return Dulo::FieldDescriptor::of(&module, 0);
}

// The field descriptor of attribute `id` of T, or a foreign one when T has
// no such attribute.
inline Dulo::FieldDescriptor fieldIn(Vorl::VorlType t, Dulo::FieldId id) {
  auto const& r = t.record();
  for (unsigned i = r.firstAttr; i < unsigned(r.firstAttr) + r.numAttrs; ++i)
    if (t.module->attrs[i].id == id) return Dulo::FieldDescriptor::of(t.module, std::uint16_t(i));
  return foreignField(id);
}
template <class T>
Dulo::FieldDescriptor fieldOf(Dulo::FieldId id) {
  return fieldIn(typeOf<T>(), id);
}

// Reflection of one value: inspectOperation on attribute `id`, or on the
// whole value with id 0.
template <class T>
std::uint8_t inspect(T& object, Dulo::FieldId id, std::uint8_t op, void* result, void* key = nullptr,
                     void* value = nullptr) {
  Dulo::FieldDescriptor f = id ? fieldOf<T>(id) : Dulo::FieldDescriptor{};
  return Dulo::HideMe<T>::inspectOperation(result, &object, f, op, key, value);
}

// Every byte of a T's storage set to `fill` before T is built there, so that
// tests see whether padding is read.
template <class T>
struct Filled {
  template <class... A>
  Filled(unsigned char fill, A&&... args) {
    std::memset(bytes, fill, sizeof bytes);
    ::new (bytes) T(std::forward<A>(args)...);
  }
  T const& operator*() const { return *std::launder(reinterpret_cast<T const*>(bytes)); }
  alignas(T) unsigned char bytes[sizeof(T)];
};

}  // namespace TableTypes
