// What the writer's and the readers' hash index share: the key order over
// the split order of the buckets (whose arithmetic is the runtime's, in
// platform/VaroCore.h).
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

#include "Varo/Operations.h"
#include "platform/VaroCore.h"

namespace VaroCore {

// Key order: the key type's three-way order where it has one, else its
// operator<. A key type that orders otherwise specialises this.
template <class Key>
struct KeyOrder {
  static bool less(Key const& a, Key const& b) {
    if constexpr (Varo::SingleAttrKey<Key>) {
      return a.singleAttr() < b.singleAttr();
    } else if constexpr (std::three_way_comparable<Key>) {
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
