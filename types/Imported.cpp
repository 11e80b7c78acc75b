/*
 * Copies one stored attribute out of an object, finding it by its record's offset and value type,
 * and answers with a status code.
 */
#include "types/Imported.h"

#include <cstring>

namespace VedeTypes::Gen::Imported {

std::uint8_t getStored(void* result, void const* object, Dulo::FieldDescriptor field,
                       std::uint8_t op) {
  using namespace Dulo::Inspect;
  if (field.module == nullptr) return resultNoAttr;
  auto const& a = Vorl::attrRecord(field);
  if (!(a.flags & AttrRecord::kStored)) return resultNoAttr;
  if (op != opGet) return resultUnsupported;
  char const* p = static_cast<char const*>(object) + a.offset;
  switch (a.valueType) {
    case -5: std::memcpy(result, p, 1); return resultDone;
    case -7: std::memcpy(result, p, 2); return resultDone;
    case -9: std::memcpy(result, p, 4); return resultDone;
    case -11: std::memcpy(result, p, 8); return resultDone;
    case -13: *static_cast<bool*>(result) = *reinterpret_cast<bool const*>(p); return resultDone;
    // Assigned rather than copied as bytes, so the string's own copy operator runs. The result
    // must already be a constructed String, while type -9, say, only needs room for 4 bytes.
    case -18:
      *static_cast<Dulo::String*>(result) = *reinterpret_cast<Dulo::String const*>(p);
      return resultDone;
    default: return resultUnsupported;
  }
}

}  // namespace VedeTypes::Gen::Imported
