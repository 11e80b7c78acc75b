// How collection keys are hashed.
//
// A collection with a non-zero constant seeds the key's hash with the
// process seed exclusive-or the constant; the others hash with seed 0, or by
// the key type's own unseeded hash() where it has one. Single-attribute keys
// (numbers, names) hash their one attribute.
#pragma once

#include <cstdint>
#include <string_view>
#include <type_traits>

#include "platform/Vorl.h"
#include "types/Gen.h"

namespace VedeTypes::Gen {

// The process seed, taken anew at every hashing.
inline std::uint32_t processSeed() { return HashHelper::hashSeed32(); }

// The hash of a key's single attribute: a number, a name's characters, or
// the value of a one-attribute key.
template <class V>
std::uint32_t hashSingle(std::uint32_t seed, V const& v) {
  if constexpr (std::is_enum_v<V>)
    return hashSingle(seed, static_cast<std::underlying_type_t<V>>(v));
  else if constexpr (std::is_integral_v<V>)
    return hashSingleAttr(seed, static_cast<std::make_unsigned_t<V>>(v));
  else if constexpr (std::is_convertible_v<V const&, std::string_view>)
    return hashSingleAttr(seed, std::string_view(v));
  else
    return hashSingle(seed, v.value());
}

template <std::uint32_t Constant, class Key>
std::uint32_t keyHash(Key const& k) {
  if constexpr (Constant != 0) {
    std::uint32_t seed = processSeed() ^ Constant;
    if constexpr (requires { k.hash(seed); })
      return k.hash(seed);
    else
      return hashSingle(seed, k);
  } else if constexpr (requires { k.hash(); }) {
    return k.hash();
  } else {
    return hashSingle(0, k);
  }
}

template <std::uint32_t Constant>
using KeyArg = std::conditional_t<Constant != 0, HashHelper::KeyAndRhashSeedArg,
                                  HashHelper::KeyAndRhashLegacy>;

}  // namespace VedeTypes::Gen
