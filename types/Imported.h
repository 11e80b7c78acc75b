// Reflection glue of the imported value types: the operations the records
// of an imported library's type modules point at (the records themselves
// are generated from the library's description, platform/<Lib>/<Lib>.json).
// The types are the runtime's, written by hand; reflection reads their
// stored attributes where the records say and serves their whole-value
// operations.
#pragma once

#include <cstdint>

#include "platform/Dulo.h"
#include "platform/Vorl.h"
#include "types/Records.h"
#include "types/Reflect.h"

namespace VedeTypes::Gen::Imported {

// Get of a stored built-in attribute, read where its record says.
std::uint8_t getStored(void* result, void const* object, Dulo::FieldDescriptor field,
                       std::uint8_t op);

// The inspect operation of an imported value type: its whole-value
// operations and get of its stored attributes.
template <class T>
struct Glue {
  static std::uint8_t inspect(void* result, void* object, Dulo::FieldDescriptor field,
                              std::uint8_t op, void* key, void*) {
    if (!field.module)
      return Reflect::wholeValue(result, *static_cast<T const*>(object), op, key);
    return getStored(result, object, field, op);
  }
};

// The operation table of a type that has no attribute records to render
// it: it renders itself with Text.
template <class T, Dulo::String (*Text)(T const&)>
struct SelfRendered {
  using Table = Dulo::Inspect::InspectAtomicFnTable<T, false, false, 0>;
  static Dulo::String encode(void const* value, Dulo::Inspect::TypeDescriptor, std::uint8_t) {
    return Text(*static_cast<T const*>(value));
  }
  static constexpr Dulo::Inspect::InspectAtomicFnTableRecord fnTable = {
      &Table::inspectConstruct, &Table::inspectDestroy, &Table::inspectDecodeFromString, &encode,
      nullptr, nullptr, &Table::inspectGetHash,
      &Dulo::Inspect::InspectAtomicFnTableCommon::inspectVerifyType};
};

}  // namespace VedeTypes::Gen::Imported
