// Fields held as bits of a wider number (a header word, an address).
#pragma once

#include <type_traits>
#include "types/Gen.h"

namespace VedeTypes::Gen {

// The low Width bits of a W.
template <class W, unsigned Width>
inline constexpr W kLowBits = Width >= sizeof(W) * 8 ? W(~W(0)) : W((W(1) << Width) - 1);

// Bits [Shift, Shift + Width) of v.
template <class R, unsigned Shift, unsigned Width, class V>
constexpr R bitsOf(V v) {
  using W = std::make_unsigned_t<V>;
  constexpr W mask = kLowBits<W, Width>;
  return static_cast<R>((W(v) >> Shift) & mask);
}

// v with those bits replaced by the low Width bits of a; the higher bits of
// a are dropped, never reported.
template <unsigned Shift, unsigned Width, class V, class A>
constexpr V bitsIs(V v, A a) {
  using W = std::make_unsigned_t<V>;
  constexpr W mask = kLowBits<W, Width>;
  return static_cast<V>((W(v) & W(~W(mask << Shift))) | W((W(a) & mask) << Shift));
}

}  // namespace VedeTypes::Gen
