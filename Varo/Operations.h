// The parameter pack that specialises the table engine for one table.
//
// `Varo::Ops<Key, Value, KeyOps, ValueOps, SlotAllocator, notifications,
// Extra>` names the key type, the stored entry type, the key hashing, the
// marshalling, whether the table has a reader-notification channel and the
// extra per-entry data of the previous-value tables. Its `StatefulOps` is
// the per-object state of a writer or a reader: the hash seed, which every
// attach to a slot file sets to the file's creationId. Keys hash with that
// seed, except in the tables whose KeyOps is `Hash<Key, true>`, which hash
// with the literal 0. Varo::SlotTableOps is what the engine needs of such a
// pack; Varo::AllocBase holds the default entry a miss answers.
#pragma once

#include <concepts>
#include <cstdint>
#include <utility>

#include "platform/Dulo.h"
#include "platform/Vorl.h"

namespace Varo {

// A key of one unsigned attribute (an out-LIF, a queue-size counter key):
// it hashes as that attribute alone and orders by it, unsigned.
template <class Key>
concept SingleAttrKey = requires(Key const& k) {
  { k.singleAttr() } -> std::unsigned_integral;
};

// Key hashing: with the object's seed, or with the literal 0.
template <class Key, bool seedZero>
struct Hash {
  static constexpr bool kSeedZero = seedZero;
  static unsigned hash(Key const& key, unsigned seed) {
    unsigned s = seedZero ? 0u : seed;
    if constexpr (SingleAttrKey<Key>) {
      return static_cast<unsigned>(Vorl::hashSingleAttr(s, key.singleAttr()));
    } else if constexpr (requires { key.slotHash(s); }) {
      return static_cast<unsigned>(key.slotHash(s));  // the same hash, inline
    } else {
      return static_cast<unsigned>(key.hash(s));
    }
  }
};

// Entries are stored byte for byte.
template <class Value>
struct Marshal {};

struct DefaultSlotAllocator {};
struct NoExtra {};

// What the slot file needs of an entry type beyond its layout: its full name,
// written into a new file. Entry types provide a static typeName().
template <class Value>
struct EntryTraits {
  static Dulo::String typeName() { return Dulo::String(Value::typeName()); }
};

// The static default entry of an entry type, which a miss answers.
template <class Value>
struct AllocBase {
  static inline Value const type_default{};
};

template <class Key, class Value, class KeyOps, class ValueOps = Marshal<Value>,
          class SlotAllocator = DefaultSlotAllocator, bool notifications = true,
          class Extra = NoExtra>
struct Ops : Extra {
  using KeyType = Key;
  using ValueType = Value;
  using KeyOpsType = KeyOps;
  using ExtraType = Extra;

  static constexpr bool kNotifications = notifications;
  // The flags argument of a new slot file: bit 1 marks a notification channel.
  static constexpr unsigned kSlotFlags = notifications ? 2u : 0u;

  // Per-object state of a writer or a reader: the seed, and the Extra
  // words copied from the table's Ops.
  struct StatefulOps : Extra {
    StatefulOps() = default;
    explicit(false) StatefulOps(unsigned seed) : hashSeed_(seed) {}
    unsigned hashSeed_ = 0;
  };

  // The seed the table's Ops carry before any attach.
  unsigned hashSeed_ = 0;

  static unsigned hash(Key const& key, StatefulOps const& state) {
    return KeyOps::hash(key, state.hashSeed_);
  }
  static Dulo::String entryTypeName() { return EntryTraits<Value>::typeName(); }
};

// What the slot tables (and the validator) need of a table's Ops: the key
// and entry types, the per-object state whose seed every attach sets, the
// key hash with that state, the entry type's name and the flags of a new
// file. Varo::Ops models it.
template <class O>
concept SlotTableOps = requires(typename O::StatefulOps& state,
                                typename O::KeyType const& key) {
  typename O::KeyType;
  typename O::ValueType;
  { O::kNotifications } -> std::convertible_to<bool>;
  { O::kSlotFlags } -> std::convertible_to<unsigned>;
  state.hashSeed_ = 0u;
  { O::hash(key, std::as_const(state)) } -> std::convertible_to<unsigned>;
  { O::entryTypeName() } -> std::convertible_to<Dulo::String>;
};

}  // namespace Varo
