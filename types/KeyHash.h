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

namespace Vorl::Gen {

// The process-wide seed, fixed at the first call.
std::uint32_t processSeed();

std::uint32_t hashScalar(std::uint32_t seed, std::uint64_t value, unsigned bytes);
std::uint32_t hashText(std::uint32_t seed, std::string_view text);

template <class V>
std::uint32_t hashSingle(std::uint32_t seed, V const& v) {
  if constexpr (std::is_integral_v<V> || std::is_enum_v<V>)
    return hashScalar(seed, static_cast<std::uint64_t>(v), sizeof(V));
  else if constexpr (std::is_convertible_v<V const&, std::string_view>)
    return hashText(seed, std::string_view(v));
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

}  // namespace Vorl::Gen
