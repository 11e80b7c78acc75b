// Small value types written the way generated types use the text layer:
// text constructors over Vorl::CharRange with the attribute readers, and a
// renderer reached through a type reference, as the registry renders them.
#pragma once

#include <cstdint>

#include <fmt/format.h>

#include "base/Format.h"
#include "platform/Vorl.h"

namespace TextTest {

// Stands in for a type reference {module, index}.
struct Ref {
  int index;
};
void writeStrep(Ref const& ref, void const* value, Vorl::StrepWriter& w);

inline char const* const kFapIdRange =
    "Hardware::Vede::FapId::value < Hardware::Vede::FapId::min or > "
    "Hardware::Vede::FapId::null not allowed";

// A 16-bit id with a range of its own; its text form is the one attribute
// "value" alone.
struct FapId {
  std::uint16_t value = 2048;

  FapId() = default;
  explicit FapId(std::uint16_t v) : value(v) { check(); }
  explicit FapId(Vorl::CharRange& r) : value(Vorl::deserializeAttr<std::uint16_t>(r, "value")) {
    check();
  }
  void check() const {
    if (value > 2048) Dulo::RangeException::throwException(kFapIdRange);
  }
  friend bool operator==(FapId const&, FapId const&) = default;
};

enum class Kind : std::uint8_t { inLifIndex = 1, soid = 2, fec = 5 };

inline constexpr Vorl::Enumerator kKindEnumerators[] = {
    {"inLifIndex", 1}, {"soid", 2}, {"fec", 5}};
inline constexpr Vorl::EnumDescription kKind{"TextTest::Kind", kKindEnumerators, 3};

inline Kind sequenceToValue(Vorl::CharRange& r, Kind*) {
  return static_cast<Kind>(Vorl::EnumType<std::uint8_t>::sequenceToValue(r, kKind));
}

struct Key {
  std::uint32_t index = 0;
  FapId fapId;
  Dulo::String name;
  Kind kind = Kind::soid;

  Key() = default;
  Key(std::uint32_t i, FapId f, Dulo::String n, Kind k)
      : index(i), fapId(f), name(std::move(n)), kind(k) {}
  explicit Key(Vorl::CharRange& r)
      : index(Vorl::desAttrPre<std::uint32_t>(r, "TextTest::Key", "index")),
        fapId(Vorl::desAttrIntra<FapId>(r, "fapId")),
        name(Vorl::desAttrIntra<Dulo::String>(r, "name")),
        kind(Vorl::desAttrPost<Kind>(r, "kind")) {}
  friend bool operator==(Key const&, Key const&) = default;
};

struct Entry {
  Key key;
  double weight = 0;
  bool active = false;

  Entry() = default;
  Entry(Key k, double w, bool a) : key(std::move(k)), weight(w), active(a) {}
  explicit Entry(Vorl::CharRange& r)
      : key(Vorl::desAttrPre<Key>(r, "TextTest::Entry", "key")),
        weight(Vorl::desAttrIntra<double>(r, "weight")),
        active(Vorl::desAttrPost<bool>(r, "active")) {}
  friend bool operator==(Entry const&, Entry const&) = default;
};

// A type that holds only constants: its text form is empty.
struct Constants {
  Constants() = default;
  explicit Constants(Vorl::CharRange&) {}
};

inline Ref vorlTypeOf(FapId const*) { return {0}; }
inline Ref vorlTypeOf(Key const*) { return {1}; }
inline Ref vorlTypeOf(Entry const*) { return {2}; }

inline void writeStrep(Ref const& ref, void const* value, Vorl::StrepWriter& w) {
  switch (ref.index) {
    case 0:
      w.value(static_cast<FapId const*>(value)->value);
      break;
    case 1: {
      auto const& k = *static_cast<Key const*>(value);
      w.open("TextTest::Key", "index");
      w.value(k.index);
      w.sep("fapId");
      writeStrep(Ref{0}, &k.fapId, w);
      w.sep("name");
      w.value(k.name);
      w.sep("kind");
      w.raw(Vorl::EnumType<std::uint8_t>::stringValue(static_cast<std::uint8_t>(k.kind), kKind));
      w.close();
      break;
    }
    case 2: {
      auto const& e = *static_cast<Entry const*>(value);
      w.open("TextTest::Entry", "key");
      writeStrep(Ref{1}, &e.key, w);
      w.sep("weight");
      w.value(e.weight);
      w.sep("active");
      w.value(e.active);
      w.close();
      break;
    }
  }
}

}  // namespace TextTest

template <>
struct fmt::formatter<TextTest::FapId> : ObFmt::ValueFormatter<TextTest::FapId> {};
template <>
struct fmt::formatter<TextTest::Key> : ObFmt::ValueFormatter<TextTest::Key> {};
template <>
struct fmt::formatter<TextTest::Entry> : ObFmt::ValueFormatter<TextTest::Entry> {};
