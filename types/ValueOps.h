// The value operation table of a generated value type: how the type
// runtime constructs, destroys, parses, prints, hashes and (for the table
// units) encodes values it knows only by their type reference.
#pragma once

#include <cstdint>
#include <new>

#include "platform/Dulo.h"
#include "platform/Vorl.h"

namespace Dulo::Inspect {

// Pb: 0 no protocol-buffer slot, 1 a codec (T::pbEncodeDecode), 2 a slot
// that only asserts (the type has no protocol-buffer form). The slot's
// pointers: to decode, the value's storage and the read cursor; to encode,
// the write cursor and the value.
template <class T, bool F1, bool F2, int Pb>
struct InspectAtomicFnTable {
  static void inspectConstruct(void* target, void const* source) {
    if (source)
      ::new (target) T(*static_cast<T const*>(source));
    else
      ::new (target) T();
  }
  static void inspectDestroy(void* target) { static_cast<T*>(target)->~T(); }
  static void inspectDecodeFromString(void* target, String const& text, TypeDescriptor, std::uint8_t) {
    *static_cast<T*>(target) = Vorl::strepToValue<T>(text);
  }
  static String inspectEncodeToString(void const* value, TypeDescriptor, std::uint8_t) {
    return VorlDulo::Impl::valueToStrep(vorlTypeOf(static_cast<T const*>(nullptr)), value);
  }
  static void inspectEncodeDecodeProtobuf(void* first, void* second, bool decode) {
    if constexpr (Pb == 1)
      T::pbEncodeDecode(first, second, decode);
    else
      assertProtoBufMessage();
  }
  static std::uint32_t inspectGetHash(void const* value, TypeDescriptor) {
    T const& v = *static_cast<T const*>(value);
    if constexpr (requires { T::kSingleKey; })
      return Vorl::hashSingleAttr(0u, v.value());
    else if constexpr (requires { v.hash(0u); })
      return v.hash(0u);
    else if constexpr (requires { v.hash(); })
      return v.hash();
    else
      throwNonHashableType(vorlTypeOf(static_cast<T const*>(nullptr)).descriptor());
  }

  static constexpr InspectAtomicFnTableRecord fnTable = {
      &inspectConstruct,
      &inspectDestroy,
      &inspectDecodeFromString,
      &inspectEncodeToString,
      nullptr,
      Pb ? &inspectEncodeDecodeProtobuf : nullptr,
      &inspectGetHash,
      &InspectAtomicFnTableCommon::inspectVerifyType};
};

// Get optional: 4 when nothing was found, else the value moved into result.
template <class O>
std::uint8_t opResultEncodeGetOpt(O&& found, void* result) {
  if (!found.engaged()) return resultAbsent;
  using V = std::remove_reference_t<decltype(*found)>;
  *static_cast<V*>(result) = std::move(*found);
  return resultDone;
}

}  // namespace Dulo::Inspect
