// Operations of the bridging library's numbers (forwarding ids, VLAN ids,
// FID classes), which the records of its type modules point at: their text
// is the decimal number, their hash the number itself.
#pragma once

#include <charconv>
#include <cstdint>
#include <limits>
#include <new>

#include <fmt/format.h>

#include "platform/Bridging.h"

namespace Bridging::Glue {

// T needs a value_ member: U is taken from it, so the range check in decode and the argument read
// by constructFromArgs follow the width of each type.
template <class T>
struct NumberOps {
  using U = decltype(T().value_);

  // The target is raw memory, so the value is built in place; a null source gives the default, 0.
  static void construct(void* target, void const* source) {
    ::new (target) T(source ? *static_cast<T const*>(source) : T());
  }
  static void destroy(void*) {}
  static void decode(void* target, Dulo::String const& text, Dulo::Inspect::TypeDescriptor,
                     std::uint8_t) {
    // Parsed wider than U so that too large a number is noticed, not cut: for a 16-bit U, 70000 is
    // refused where a plain cast would give 4464.
    unsigned long v = 0;
    auto sv = text.view();
    auto [end, ec] = std::from_chars(sv.data(), sv.data() + sv.size(), v);
    // from_chars stops at the first character it cannot use, so the end is compared too: "12x" is
    // refused, as are " 12" and "-1".
    if (ec != std::errc() || end != sv.data() + sv.size() || sv.empty())
      Dulo::InvalidArgumentException::throwException(
          Dulo::String(fmt::format("not a number: \"{}\"", sv)));
    if (v > std::numeric_limits<U>::max())
      Dulo::RangeException::throwException(Dulo::String(fmt::format("{} is out of range", sv)));
    *static_cast<T*>(target) = T(static_cast<U>(v));
  }
  static Dulo::String encode(void const* value, Dulo::Inspect::TypeDescriptor, std::uint8_t) {
    return Dulo::String(fmt::format("{}", static_cast<T const*>(value)->value_));
  }
  static std::uint32_t hash(void const* value, Dulo::Inspect::TypeDescriptor) {
    return static_cast<T const*>(value)->value_;
  }
  static void constructFromArgs(void* result, void* const* args) {
    ::new (result) T(*static_cast<U const*>(args[0]));
  }
  static std::uint8_t inspect(void* result, void* object, Dulo::FieldDescriptor field,
                              std::uint8_t op, void* key, void*) {
    using namespace Dulo::Inspect;
    // A set module names an attribute, and these numbers have none.
    if (field.module) return resultNoAttr;
    T const& a = *static_cast<T const*>(object);
    switch (op) {
      case opDiffersFromDefault: *static_cast<bool*>(result) = a.value_ != 0; return resultDone;
      case opEqual: *static_cast<bool*>(result) = a == *static_cast<T const*>(key); return resultDone;
      case opLess: *static_cast<bool*>(result) = a < *static_cast<T const*>(key); return resultDone;
      default: return resultUnsupported;
    }
  }

  // Entries follow the field order of the record; the two nulls are its unused word and its
  // protocol-buffer entry.
  static constexpr Dulo::Inspect::InspectAtomicFnTableRecord table = {
      &construct, &destroy, &decode, &encode, nullptr, nullptr, &hash,
      &Dulo::Inspect::InspectAtomicFnTableCommon::inspectVerifyType};
};

}  // namespace Bridging::Glue
