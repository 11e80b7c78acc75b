// What the tests of the value-type units share: reading a unit's module
// through the registry, and reaching its types the way the runtime does.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/Dulo.h"
#include "platform/Vorl.h"

namespace UnitSupport {

using Dulo::Inspect::AttrRecord;
using Dulo::Inspect::InspectAtomicFnTableRecord;
using Dulo::Inspect::TypeRecord;

inline Vorl::VorlType typeNamed(std::string_view name) {
  Vorl::VorlType t = Vorl::TypeRegistry::instance().type(name);
  EXPECT_TRUE(t) << name;
  return t;
}

inline Dulo::FieldDescriptor attrOf(Vorl::VorlType t, Dulo::FieldId id) {
  auto f = Vorl::TypeRegistry::instance().attribute(t, id);
  EXPECT_TRUE(f.module) << t.name() << " has no attribute " << id;
  return f;
}

inline AttrRecord const& recordOf(Vorl::VorlType t, Dulo::FieldId id) {
  return Vorl::attrRecord(attrOf(t, id));
}

// The count word, the number of attribute records and the type references
// of a module: {module, index} of each reference in order.
struct Ref {
  Dulo::ModuleInspectData const* module;
  std::uint32_t index;
};
inline void expectModule(Dulo::ModuleInspectData const& m, std::uint16_t types,
                         std::uint16_t attrs, std::vector<Ref> refs) {
  EXPECT_EQ(m.count, 0x10000u | types);
  EXPECT_EQ(m.zero, 0u);
  EXPECT_TRUE(Vorl::TypeRegistry::instance().isLoaded(&m));
  unsigned total = 0;
  for (unsigned i = 0; i < types; ++i) total += m.types[i].numAttrs;
  EXPECT_EQ(total, attrs);
  if (refs.empty()) {
    EXPECT_EQ(m.typeRefs, nullptr);
    return;
  }
  ASSERT_NE(m.typeRefs, nullptr);
  for (std::size_t i = 0; i < refs.size(); ++i) {
    EXPECT_EQ(m.typeRefs[i].module, refs[i].module) << "reference " << i;
    EXPECT_EQ(m.typeRefs[i].index, refs[i].index) << "reference " << i;
  }
}

// The name of the type a reference of `m` names.
inline std::string refName(Dulo::ModuleInspectData const& m, std::int16_t code) {
  Vorl::VorlType t = Vorl::referencedType(&m, code);
  return t ? std::string(t.name()) : std::string();
}

// One type's records, checked against the expected bits and counts.
inline void expectType(Vorl::VorlType t, std::uint32_t bits, std::uint16_t numAttrs,
                       std::uint16_t base) {
  EXPECT_EQ(t.record().typeBits(), bits) << t.name();
  EXPECT_EQ(t.record().numAttrs, numAttrs) << t.name();
  EXPECT_EQ(t.record().base, base) << t.name();
}

inline void expectAttr(Vorl::VorlType t, Dulo::FieldId id, char const* name, std::uint16_t flags,
                       std::uint32_t bits) {
  auto f = attrOf(t, id);
  if (!f.module) return;
  EXPECT_EQ(Vorl::attrName(f), name) << t.name() << " " << id;
  EXPECT_EQ(Vorl::attrRecord(f).flags, flags) << name;
  EXPECT_EQ(Vorl::attrRecord(f).attrBits(), bits) << name;
}

// A constructor-argument or function-argument list of a module: (name,
// type name) of each argument, in order.
using Args = std::vector<std::pair<std::string_view, std::string_view>>;
inline void expectArgs(Dulo::ModuleInspectData const& m, std::uint16_t list, Args const& expected) {
  std::vector<Vorl::CtorArg> args = Vorl::ctorArgs(&m, list);
  ASSERT_EQ(args.size(), expected.size()) << "list " << list;
  for (std::size_t i = 0; i < args.size(); ++i) {
    EXPECT_EQ(args[i].name, expected[i].first) << "argument " << i;
    EXPECT_EQ(args[i].typeName, expected[i].second) << "argument " << i;
  }
}

// A descriptor of an attribute with the given id that no type of the units
// declares as such (a record of a module of its own).
inline Dulo::FieldDescriptor descriptorWithId(Dulo::FieldId id) {
  static AttrRecord records[1];
  static Dulo::ModuleInspectData module{nullptr, records, nullptr, "", "", nullptr, nullptr, 0x10000, 0};
  records[0] = {};
  records[0].id = id;
  return Dulo::FieldDescriptor::of(&module, 0);
}

// The runtime's view of a value type.
inline InspectAtomicFnTableRecord const& opsOf(Vorl::VorlType t) {
  return *static_cast<InspectAtomicFnTableRecord const*>(t.interface().operations);
}

template <class T>
std::string textOf(Vorl::VorlType t, T const& v) {
  return std::string(opsOf(t).encodeToString(&v, t.descriptor(), 0).view());
}

template <class T>
T fromText(Vorl::VorlType t, std::string const& text) {
  T v{};
  opsOf(t).decodeFromString(&v, Dulo::String(text), t.descriptor(), 0);
  return v;
}

// The message of the exception E that `f` raises.
template <class E, class F>
std::string errorOf(F&& f) {
  try {
    f();
  } catch (E const& e) {
    return std::string(e.msg().view());
  } catch (...) {
    ADD_FAILURE() << "another exception";
    return {};
  }
  ADD_FAILURE() << "no exception";
  return {};
}

// Reflection on an object: operation `op` of attribute `id`.
inline std::uint8_t inspect(Vorl::VorlType t, void* result, void* object, Dulo::FieldId id,
                            std::uint8_t op, void* key = nullptr, void* value = nullptr) {
  return t.interface().inspectOperation(result, object, attrOf(t, id), op, key, value);
}
// The same on the value as a whole.
inline std::uint8_t inspectWhole(Vorl::VorlType t, void* result, void* object, std::uint8_t op,
                                 void* other = nullptr) {
  return t.interface().inspectOperation(result, object, {}, op, other, nullptr);
}

}  // namespace UnitSupport
