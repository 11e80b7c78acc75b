// Generated value types: their value operation tables, their whole-value
// reflection, and the accessors of bit fields computed from another field.
//
// A value type's table (eight words, the runtime's layout) constructs,
// destroys, parses, prints and hashes values in storage the runtime owns.
// Every operation knows its own type; the type arguments the runtime passes
// are not used. Imported value types of the platform stand-ins use the same
// tables.
#pragma once

#include <compare>
#include <cstdint>
#include <new>
#include <type_traits>

#include "platform/Dulo.h"
#include "platform/Vorl.h"
#include "types/Collection.h"

namespace Vorl::Gen {

using Dulo::Inspect::InspectAtomicFnTableRecord;
using Dulo::Inspect::TypeDescriptor;

// How a value hashes through its table: not at all (the non-hashable
// error), the runtime's single-attribute hash of its value with seed 0, its
// 32-bit value itself, or its own hash (seeded with 0, or unseeded).
enum class ValueHash { none, single, value, own };

// Traits: static VorlType type(); static constexpr ValueHash kHash;
// static constexpr bool kProtobuf (the slot is present and fatal); and,
// for a type whose records describe no attributes, static text(T const&).
template <class T, class Traits>
struct ValueOps {
  static void construct(void* target, void const* source) {
    if (source)
      ::new (target) T(*static_cast<T const*>(source));
    else
      ::new (target) T();
  }
  static void destroy(void* target) { static_cast<T*>(target)->~T(); }
  static void decode(void* target, Dulo::String const& text, TypeDescriptor, std::uint8_t) {
    *static_cast<T*>(target) = Vorl::strepToValue<T>(text);
  }
  static Dulo::String encode(void const* value, TypeDescriptor, std::uint8_t) {
    // A type described only by its operations renders itself.
    if constexpr (requires(T const& v) { Traits::text(v); })
      return Traits::text(*static_cast<T const*>(value));
    else
      return VorlDulo::Impl::valueToStrep(Traits::type(), value);
  }
  static void protobuf(void*, void*, bool) { Dulo::assertProtoBufMessage(); }
  static std::uint32_t hash(void const* value, TypeDescriptor) {
    T const& v = *static_cast<T const*>(value);
    if constexpr (Traits::kHash == ValueHash::single) {
      return Vorl::hashSingleAttr(0u, v.value());
    } else if constexpr (Traits::kHash == ValueHash::value) {
      return static_cast<std::uint32_t>(v.value());
    } else if constexpr (Traits::kHash == ValueHash::own) {
      if constexpr (requires { v.hash(0u); })
        return v.hash(0u);
      else
        return v.hash();
    } else {
      Dulo::Inspect::throwNonHashableType(Traits::type().descriptor());
    }
  }

  static constexpr InspectAtomicFnTableRecord table = {
      &construct, &destroy,  &decode, &encode, nullptr, Traits::kProtobuf ? &protobuf : nullptr,
      &hash,      &Dulo::Inspect::InspectAtomicFnTableCommon::inspectVerifyType};
};

// Three-way order of one field: its own <=>, or the isEq-consistent order
// of a type that only has operator<.
template <class F>
std::strong_ordering orderOf(F const& a, F const& b) {
  if constexpr (std::is_enum_v<F>) {
    using U = std::underlying_type_t<F>;
    return static_cast<U>(a) <=> static_cast<U>(b);
  } else {
    return a <=> b;
  }
}

// Bits [Shift, Shift + Width) of a number, and the number with those bits
// replaced by the low Width bits of a (the higher bits of a are dropped).
template <class R, unsigned Shift, unsigned Width, class V>
constexpr R bitsOf(V v) {
  using W = std::make_unsigned_t<V>;
  constexpr W mask = Width >= sizeof(W) * 8 ? W(~W(0)) : W((W(1) << Width) - 1);
  return static_cast<R>((W(v) >> Shift) & mask);
}
template <unsigned Shift, unsigned Width, class V, class A>
constexpr V bitsIs(V v, A a) {
  using W = std::make_unsigned_t<V>;
  constexpr W mask = Width >= sizeof(W) * 8 ? W(~W(0)) : W((W(1) << Width) - 1);
  return static_cast<V>((W(v) & W(~W(mask << Shift))) | W((W(a) & mask) << Shift));
}

// Operations on a value as a whole (a null descriptor): 11 differs from the
// default, 12 equal, 13 orders before. Ops is the set the type serves.
enum WholeOps : unsigned { wholeDiffers = 1, wholeEqual = 2, wholeLess = 4 };

template <class T>
bool differsFromDefault(T const& v) {
  if constexpr (std::is_constructible_v<bool, T const&>) {
    return static_cast<bool>(v);
  } else {
    T const d{};
    return !T::isEq(&v, &d);
  }
}

template <class T, unsigned Ops>
std::uint8_t wholeValue(void* result, T const& v, std::uint8_t op, void const* other) {
  using namespace Dulo::Inspect;
  bool& answer = *static_cast<bool*>(result);
  switch (op) {
    case opDiffersFromDefault:
      if constexpr ((Ops & wholeDiffers) != 0) {
        answer = differsFromDefault(v);
        return resultDone;
      }
      break;
    case opEqual:
      if constexpr ((Ops & wholeEqual) != 0) {
        answer = T::isEq(&v, other);
        return resultDone;
      }
      break;
    case opLess:
      if constexpr ((Ops & wholeLess) != 0) {
        answer = (v <=> *static_cast<T const*>(other)) < 0;
        return resultDone;
      }
      break;
    default: break;
  }
  return resultUnsupported;
}

}  // namespace Vorl::Gen

namespace Vorl::Gen::Reflect {

// A constant: get only.
template <class V>
std::uint8_t constant(void* result, std::uint8_t op, V const& v) {
  if (op != Dulo::Inspect::opGet) return Dulo::Inspect::resultUnsupported;
  *static_cast<V*>(result) = v;
  return Dulo::Inspect::resultDone;
}

// A field computed from another: get through its accessor, and set through
// its setter where it has one.
template <auto Get, auto Set, class O>
std::uint8_t computed(void* result, O& o, std::uint8_t op, void* value) {
  using V = std::remove_cvref_t<decltype((o.*Get)())>;
  if (op == Dulo::Inspect::opGet) {
    *static_cast<V*>(result) = (o.*Get)();
    return Dulo::Inspect::resultDone;
  }
  if constexpr (!std::is_same_v<decltype(Set), std::nullptr_t>) {
    if (op == Dulo::Inspect::opSet) {
      (o.*Set)(*static_cast<V const*>(value));
      return Dulo::Inspect::resultDone;
    }
  }
  return Dulo::Inspect::resultUnsupported;
}

// Argument i of a call: a pointer to the value in the argument array.
template <class T>
T const& arg(void* value, unsigned i) {
  return *static_cast<T const*>(static_cast<void* const*>(value)[i]);
}

}  // namespace Vorl::Gen::Reflect

namespace Vorl::Gen {

// The text constructor of a value type that holds a collection: such values
// have no text form, and text given to one is refused with an error rather
// than read.
[[noreturn]] inline void noTextForm(char const* message) {
  Dulo::RuntimeException::throwException(message);
}

}  // namespace Vorl::Gen
