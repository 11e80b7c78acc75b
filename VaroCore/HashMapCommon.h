// What the writer's and the readers' hash index share: the split order of
// the buckets, the key order and the entry default a miss answers.
//
// The index is a split-ordered list: a key hashes to h, lies in bucket
// h mod n (n a power of two) and is kept in its chain by (rhash, key), rhash
// being the 32-bit bit reversal of h. Taken in split order (the buckets by
// their bit-reversed index) the chains form one list sorted by (rhash, key),
// whatever n is. The last link of chain b is the next-bucket marker
// 0x80000000 | successor(b), or 0xbfffffff (end of table) in bucket n - 1.
#pragma once

#include <compare>
#include <concepts>
#include <cstdint>

#include "Varo/SlotTable.h"

namespace Varo {

// The static default entry of an entry type, which a miss answers.
template <class Value>
struct AllocBase {
  static inline Value const type_default{};
};

}  // namespace Varo

namespace VaroCore {

inline std::uint32_t rhashOf(std::uint32_t hash) { return Varo::bitReverse32(hash); }

inline bool isPowerOfTwo(std::uint32_t n) { return n && !(n & (n - 1)); }

// log2 of a power of two.
inline unsigned log2Of(std::uint32_t n) {
  unsigned k = 0;
  while (n > 1) {
    n >>= 1;
    ++k;
  }
  return k;
}

// The successor of bucket b (its low k bits) in the split order of 2^k
// buckets: its reversed index plus one, reversed back, the carry out of the
// top bit dropped, so the last bucket (all k bits set) gives 0. Adding one
// to the reversed index clears the run of ones at the top of b and sets the
// clear bit below it, which is what is computed here, without reversing.
// Below 1 or above 31 bits there is no split order: 0xffffffff.
inline std::uint32_t splitSuccessor(std::uint32_t b, unsigned k) {
  if (k < 1 || k > 31) return 0xffffffffu;
  std::uint32_t clear = ~b & ((1u << k) - 1);
  if (!clear) return 0;
  std::uint32_t below = 1u << (31 - __builtin_clz(clear));
  return (b & (below - 1)) | below;
}

// The next-bucket marker of bucket b among n = 2^k buckets.
inline std::uint32_t markerOf(std::uint32_t b, std::uint32_t n, unsigned k) {
  return b == n - 1 ? Varo::kNoSlot : (Varo::kChainEnd | splitSuccessor(b, k));
}

// Key order: the key type's three-way order where it has one, else its
// operator<. A key type that orders otherwise specialises this.
template <class Key>
struct KeyOrder {
  static bool less(Key const& a, Key const& b) {
    if constexpr (std::three_way_comparable<Key>) {
      return (a <=> b) < 0;
    } else {
      return a < b;
    }
  }
};

// Two keys are the same key when neither orders before the other.
template <class Key>
inline bool sameKey(Key const& a, Key const& b) {
  return !KeyOrder<Key>::less(a, b) && !KeyOrder<Key>::less(b, a);
}

// Where a slot's (rhash, key) lies against a sought (rhash, key): below 0
// before it, 0 the same key, above 0 after it. The stored key is the left
// operand of the first comparison.
template <class Key>
inline int chainOrder(std::uint32_t storedRhash, Key const& stored, std::uint32_t rhash,
                      Key const& key) {
  if (storedRhash != rhash) return storedRhash < rhash ? -1 : 1;
  if (KeyOrder<Key>::less(stored, key)) return -1;
  if (KeyOrder<Key>::less(key, stored)) return 1;
  return 0;
}

}  // namespace VaroCore
