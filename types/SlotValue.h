// Members of records that live in the slots of a shared table file.
//
// A slot record has the layout of the 32-bit target on every target: its
// 64-bit and 8-byte members are aligned to 4, so that a record written by one
// build reads the same in another. A member whose type wants more than 4 is
// held in a Packed4, which stores the value's bytes at alignment 4 and is
// read and written whole through memcpy (never through a reference of the
// wider type). Everything else is stored as it is.
//
// The hashing rules of slot keys live here too, since every process mapping a
// table must mix the same bytes: built-in numbers and the 16-bit Vede ids go
// in as their own bytes, an enumeration widened to 4 bytes, and a value that
// has its own hash (an interface id, a nested key, a traffic class or an
// out-LIF) as the 4 bytes of that hash. A generated slot record also has
// inline forms of its isEq and hash (slotEquals, slotHash) with the same
// answers, which the table engine calls.
#pragma once

#include <compare>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "platform/Vorl.h"
#include "types/Gen.h"

namespace VedeTypes::Gen {

template <class T>
class Packed4 {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  Packed4() : Packed4(T()) {}
  Packed4(T const& v) { std::memcpy(bytes_, &v, sizeof(T)); }  // NOLINT: stands for a T
  Packed4& operator=(T const& v) {
    std::memcpy(bytes_, &v, sizeof(T));
    return *this;
  }
  T get() const {
    T v;
    std::memcpy(&v, bytes_, sizeof(T));
    return v;
  }
  operator T() const { return get(); }  // NOLINT

  friend bool operator==(Packed4 const& a, Packed4 const& b) { return a.get() == b.get(); }
  friend auto operator<=>(Packed4 const& a, Packed4 const& b)
    requires std::three_way_comparable<T>
  {
    return a.get() <=> b.get();
  }

 private:
  alignas(4) unsigned char bytes_[sizeof(T)];
};

// How a slot record holds a member of type T.
template <class T>
using SlotMember = std::conditional_t<(alignof(T) > 4), Packed4<T>, T>;

template <class T>
struct UnpackedOf {
  using type = T;
};
template <class T>
struct UnpackedOf<Packed4<T>> {
  using type = T;
};
template <class T>
using Unpacked = typename UnpackedOf<T>::type;

template <class T>
T const& unpack(T const& v) {
  return v;
}
template <class T>
T unpack(Packed4<T> const& v) {
  return v.get();
}

template <class K>
bool equal(K const& a, K const& b);

template <class T>
bool equal(Packed4<T> const& a, Packed4<T> const& b) {
  return equal(a.get(), b.get());
}

// Equality of one attribute of a slot record: a nested slot record through
// its inline form, anything else as equal() answers.
template <class V>
[[gnu::always_inline]] inline bool slotEqual(V const& a, V const& b) {
  if constexpr (requires { a.slotEquals(b); })
    return a.slotEquals(b);
  else
    return equal(a, b);
}

template <class V>
[[gnu::always_inline]] inline bool slotEqual(Packed4<V> const& a, Packed4<V> const& b) {
  return slotEqual(a.get(), b.get());
}

// ------------------------------------------------------------- hashing

// Mixes one attribute of a slot key into h, by the rules above.
template <class V>
[[gnu::always_inline]] inline void slotHashMix(Hash& h, V const& v) {
  if constexpr (std::is_enum_v<V>) {
    h.hashMix<4>(static_cast<std::uint32_t>(v));
  } else if constexpr (std::is_integral_v<V>) {
    h.hashMix<sizeof(V)>(v);
  } else if constexpr (requires { V::kHashAsOwnBytes; }) {
    h.hashMix<sizeof(v.value())>(v.value());
  } else if constexpr (requires { V::kSingleKey; }) {
    h.hashMix<4>(hashSingleAttr(0u, v.value()));
  } else if constexpr (requires { v.slotHash(0u); }) {
    h.hashMix<4>(v.slotHash(0u));  // a nested key: its hash from seed 0, whatever h's seed
  } else if constexpr (requires { v.hash(0u); }) {
    h.hashMix<4>(v.hash(0u));
  } else if constexpr (requires { v.hash(); }) {
    h.hashMix<4>(v.hash());  // a value with an unseeded hash of its own
  } else {
    h.hashMix<4>(hashSingleAttr(0u, v.value()));
  }
}

template <class V>
[[gnu::always_inline]] inline void slotHashMix(Hash& h, Packed4<V> const& v) {
  slotHashMix(h, v.get());
}

}  // namespace VedeTypes::Gen
