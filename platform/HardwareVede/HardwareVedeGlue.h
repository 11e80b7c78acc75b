// Hand-written operations of the Vede type library's types that the
// records of its type modules point at: a VLAN classification profile is an
// enumeration held in 32 bits, which the runtime's one-byte enumeration
// glue does not serve.
#pragma once

#include "platform/HardwareVede.h"

namespace Hardware::Vede::Glue {

// Whole-value operations of a profile.
inline std::uint8_t profileInspect(void* result, void* object, Dulo::FieldDescriptor field,
                                   std::uint8_t op, void* key, void*) {
  using namespace Dulo::Inspect;
  if (field.module) return resultNoAttr;
  auto v = static_cast<std::uint32_t>(*static_cast<VlanClassificationProfile const*>(object));
  auto other = [&] {
    return static_cast<std::uint32_t>(*static_cast<VlanClassificationProfile const*>(key));
  };
  switch (op) {
    case opDiffersFromDefault: *static_cast<bool*>(result) = v != 0; return resultDone;
    case opEqual: *static_cast<bool*>(result) = v == other(); return resultDone;
    case opLess: *static_cast<bool*>(result) = v < other(); return resultDone;
    default: return resultUnsupported;
  }
}

// A profile's text is its enumerator's name.
inline Dulo::String profileText(VlanClassificationProfile const& p) {
  return Vorl::EnumType<std::uint8_t>::stringValue(
      static_cast<std::uint8_t>(p), vorlTypeOf(static_cast<VlanClassificationProfile*>(nullptr)));
}

}  // namespace Hardware::Vede::Glue
