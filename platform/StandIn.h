// Type modules of the imported type libraries, as far as our records use
// them.
//
// Each imported library exports its modules; our records name their types
// by (module, index). The stand-ins hold the referenced types at exactly
// those indexes, with the attribute and enumerator records the runtime reads
// to render and parse their values, and placeholders at the other indexes.
// A stand-in module is built once at load, lives as long as the process and
// registers itself with the runtime.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/Dulo.h"
#include "platform/Vorl.h"
#include "types/Reflect.h"
#include "types/ValueOps.h"

namespace StandIn {

using Dulo::Inspect::InspectAtomicFnTableRecord;
using Dulo::Inspect::InterfaceRecord;
using Dulo::Inspect::TypeRecord;

// A stored attribute: its name, built-in type code and offset.
struct Attr {
  char const* name;
  std::int16_t valueType;
  std::uint16_t offset;
};

struct Type {
  std::uint16_t index;
  char const* name;
  std::uint32_t typeBits;  // 0x1 value, 0x10025 enumeration, 0x40 node
  std::uint32_t size;
  std::uint32_t alignment;
  std::vector<Attr> attrs;
  std::vector<Vorl::Enumerator> enumerators;  // enumerations only
  InterfaceRecord interface;
};

// The module record of `count` types: those given at their indexes, a
// value-type placeholder named `placeholder` at every other index. `self`
// is the record being initialised (enumerators refer to their own type).
Dulo::ModuleInspectData module(Dulo::ModuleInspectData const* self, char const* placeholder,
                               std::uint16_t count, std::vector<Type> types);

// Get of a stored built-in attribute, read where its record says.
std::uint8_t getStored(void* result, void const* object, Dulo::FieldDescriptor field,
                       std::uint8_t op);

// The reflection entry and operation table of an imported value type: its
// whole-value operations and get of its stored attributes.
template <class T>
struct Glue {
  static std::uint8_t inspect(void* result, void* object, Dulo::FieldDescriptor field,
                              std::uint8_t op, void* key, void*) {
    if (!field.module)
      return VedeTypes::Gen::Reflect::wholeValue(result, *static_cast<T const*>(object), op, key);
    return getStored(result, object, field, op);
  }
  static constexpr InterfaceRecord interface(InspectAtomicFnTableRecord const* ops) {
    return {nullptr, nullptr, ops, nullptr, &inspect, nullptr};
  }
  static constexpr InterfaceRecord interface() {
    return interface(&Dulo::Inspect::InspectAtomicFnTable<T, false, false, 0>::fnTable);
  }
};

// The operation table of a type that has no attribute records: it renders
// itself with Text.
template <class T, Dulo::String (*Text)(T const&)>
struct SelfRendered {
  using Table = Dulo::Inspect::InspectAtomicFnTable<T, false, false, 0>;
  static Dulo::String encode(void const* value, Dulo::Inspect::TypeDescriptor, std::uint8_t) {
    return Text(*static_cast<T const*>(value));
  }
  static constexpr InspectAtomicFnTableRecord fnTable = {
      &Table::inspectConstruct, &Table::inspectDestroy, &Table::inspectDecodeFromString, &encode,
      nullptr, nullptr, &Table::inspectGetHash,
      &Dulo::Inspect::InspectAtomicFnTableCommon::inspectVerifyType};
};

}  // namespace StandIn
