// The key index of a shadow store, and the shadow slots it chains.
//
// A shadow store keeps one slot per shared slot index in process memory
// (ValueShadowSlot: the whole entry; KeyShadowSlot: the key only). Each slot
// starts with {next, prev, rhash}: slot indexes, so the store may move its
// array without relinking. Varo::ShadowHashMap chains the linked slots from
// a bucket array of its own (a process-local region): the bucket of a key is
// the top bucketFactor_ bits of its bit-reversed hash, every chain is sorted
// by (rhash, key) and ends with all-ones, so the buckets in ascending order
// give the order of the shared index, whatever either bucket count. The
// first slot of bucket b's chain has prev -2 - b; a slot whose next and prev
// are both all-ones is free. Keys hash with the seed word of the embedded
// reader's Ops (the slot file's creationId; 0 in the tables hashed with
// Varo::Hash<Key, true>). The index is private to one store and one thread;
// it never touches shared memory.
#pragma once

#include <cstdint>
#include <cstring>
#include <typeinfo>

#include "Varo/Operations.h"
#include "Varo/SlotTable.h"
#include "VaroCore/HashMapCommon.h"
#include "base/Format.h"
#include "base/Trace.h"
#include "platform/Mem.h"
#include "platform/Varo.h"

#define VARO_TRACE_FILE "Varo/ShadowHashMap"

namespace Varo {

constexpr std::uint32_t kShadowNone = 0xffffffffu;

// Entry equality: the entry type's isEq where it has one (its inline form
// where it has that), else ==, else the bytes.
template <class Value>
inline bool entriesEqual(Value const& a, Value const& b) {
  if (&a == &b) return true;
  if constexpr (requires { { a.slotEquals(b) } -> std::convertible_to<bool>; }) {
    return a.slotEquals(b);
  } else if constexpr (requires { { Value::isEq(&a, &b) } -> std::convertible_to<bool>; }) {
    return Value::isEq(&a, &b);
  } else if constexpr (std::equality_comparable<Value>) {
    return a == b;
  } else {
    return std::memcmp(&a, &b, sizeof(Value)) == 0;
  }
}

template <class Key>
inline bool keysEqual(Key const& a, Key const& b) {
  return &a == &b || VaroCore::sameKey(a, b);
}

// The index words that start every shadow slot; the payload follows them.
struct ShadowSlotLinks {
  std::uint32_t next = kShadowNone;
  std::int32_t prev = -1;
  std::uint32_t rhash = 0;

  bool free() const { return next == kShadowNone && prev == -1; }
};

template <class Ops, class Map>
struct ValueShadowSlot : ShadowSlotLinks {
  using Key = typename Ops::KeyType;
  using Value = typename Ops::ValueType;
  static constexpr bool kKeyOnly = false;

  Value entry = AllocBase<Value>::type_default;

  Key key() const { return entry.fwkKey(); }
  void resetPayload() { entry = AllocBase<Value>::type_default; }
};

template <class Ops, class Map>
struct KeyShadowSlot : ShadowSlotLinks {
  using Key = typename Ops::KeyType;
  using Value = typename Ops::ValueType;
  static constexpr bool kKeyOnly = true;

  Key k = AllocBase<Key>::type_default;

  Key const& key() const { return k; }
  void resetPayload() { k = AllocBase<Key>::type_default; }

  // The entry of this slot's key from shared memory: read by slot index
  // through the reader while the slot still holds the key, else looked up
  // by key. Null when shared memory no longer holds the key.
  template <class Reader>
  Value const* value(Reader& reader, std::uint32_t slotIndex, Value& out, void* buf) const {
    Value& dest = buf ? *static_cast<Value*>(buf) : out;
    if (reader.safeValue(slotIndex, dest, buf)) {
      if (keysEqual(dest.fwkKey(), k)) return &dest;
      ++reader.counters().keyRelookups;
    }
    bool found = false;
    Value const* r = reader.lookup(k, found, buf);
    return found ? r : nullptr;
  }
};

template <class Key, class Value, class Slot, class Ops>
class ShadowHashMap : public Dulo::Debuggable {
 public:
  using StatefulOps = typename Ops::StatefulOps;

  ShadowHashMap(Dulo::Platform::DebugHandler& handler, Reader::Counters& counters,
                SlotCounters& slotCounters, StatefulOps const& ops)
      : Dulo::Debuggable(handler),
        counters_(&counters),
        slotCounters_(&slotCounters),
        ops_(&ops),
        bucketsMem_(Mem::trackerOf<MT::LBT>(), handler, Mem::Local::LOCAL_DEFAULT_FLAGS, false,
                    Mem::kCoreDumpForce) {
    counters_->members = 0;
  }
  ShadowHashMap(ShadowHashMap const&) = delete;
  ShadowHashMap& operator=(ShadowHashMap const&) = delete;

  bool initialize() {
    numBuckets_ = 2;
    bucketFactor_ = 1;
    buckets_ = bucketsMem_.template attachAs<std::uint32_t>(2);
    if (!buckets_) {
      VARO_TRACE(0, "bucketsMem_.attachAs() failed");
      return false;
    }
    buckets_[0] = buckets_[1] = kShadowNone;
    counters_->members = 0;
    return true;
  }

  // The store's slot array, set at every resize of it.
  void slotsIs(Slot* slots) { slots_ = slots; }

  std::uint32_t hashOf(Key const& key) const { return Ops::hash(key, *ops_); }
  std::uint32_t bucketOf(std::uint32_t rhash) const { return rhash >> (32 - bucketFactor_); }

  // Links the slot at `slotIndex`, just filled, under its key; true when the
  // caller must notify the key.
  bool write(std::uint32_t slotIndex, Slot& slot, bool updated) {
    Key const key = slot.key();
    std::uint32_t rhash = bitReverse32(hashOf(key));
    slot.rhash = rhash;
    std::uint32_t b = bucketOf(rhash);
    ++counters_->keyIndexWrites;
    VARO_TRACE(8, "slotIndex:{} key:{}", slotIndex, key);
    std::uint32_t cur = buckets_[b];
    if (cur == kShadowNone) {
      slot.next = kShadowNone;
      slot.prev = -2 - static_cast<std::int32_t>(b);
      buckets_[b] = slotIndex;
      VARO_TRACE(8, "value inserted in fresh bucket");
      return linked(slotIndex);
    }
    for (;;) {
      Slot& c = slots_[cur];
      int order = VaroCore::chainOrder(c.rhash, c.key(), rhash, key);
      if (order < 0) {
        if (c.next == kShadowNone) {
          c.next = slotIndex;
          slot.next = kShadowNone;
          slot.prev = static_cast<std::int32_t>(cur);
          VARO_TRACE(8, "add slot to end of chain");
          return linked(slotIndex);
        }
        cur = c.next;
        continue;
      }
      if (order > 0) {
        slot.prev = c.prev;
        slot.next = cur;
        c.prev = static_cast<std::int32_t>(slotIndex);
        predecessorLink(slot.prev) = slotIndex;
        VARO_TRACE(8, "value inserted");
        return linked(slotIndex);
      }
      if (cur == slotIndex) {
        VARO_TRACE(8, "no index update needed");
        return updated;
      }
      // The writer moved the key from slot cur to slotIndex.
      bool result = true;
      if constexpr (!Slot::kKeyOnly) result = !entriesEqual(c.entry, slot.entry);
      ++counters_->keysMoved;
      slot.next = c.next;
      slot.prev = c.prev;
      predecessorLink(slot.prev) = slotIndex;
      if (slot.next != kShadowNone) slots_[slot.next].prev = static_cast<std::int32_t>(slotIndex);
      slotCounters_->remove(cur);
      slotCounters_->add(slotIndex);
      c.resetPayload();
      c.next = kShadowNone;
      c.prev = -1;
      VARO_TRACE(8, "value updated");
      return result;
    }
  }

  // Unlinks the slot; false for a free one.
  bool remove(std::uint32_t slotIndex, Slot& slot) {
    if (slot.prev == -1) {
      VARO_TRACE(9, "dead slot {}", slotIndex);
      return false;
    }
    std::uint32_t& pred = predecessorLink(slot.prev);
    VARO_TRACE(8, "slot:{} prev->next:{} next:{} occupied:{} key:{}", slotIndex,
               static_cast<std::int32_t>(pred), static_cast<std::int32_t>(slot.next),
               counters_->members, slot.key());
    pred = slot.next;
    if (slot.next != kShadowNone) slots_[slot.next].prev = slot.prev;
    slot.next = kShadowNone;
    slot.prev = -1;
    slotCounters_->remove(slotIndex);
    --counters_->members;
    if (counters_->members <= ((numBuckets_ << loadShift_) >> 2) && bucketFactor_ > 1) shrink();
    return true;
  }

  // An index without buckets (its initialisation failed) holds nothing.
  Slot* lookup(Key const& key) const {
    if (!buckets_) return nullptr;
    std::uint32_t rhash = bitReverse32(hashOf(key));
    std::uint32_t i = buckets_[bucketOf(rhash)];
    while (i != kShadowNone) {
      Slot& s = slots_[i];
      int order = VaroCore::chainOrder(s.rhash, s.key(), rhash, key);
      if (order == 0) return &s;
      if (order > 0) return nullptr;
      i = s.next;
    }
    return nullptr;
  }

  Slot* first(std::uint32_t startBucket) const {
    if (!buckets_) return nullptr;
    for (std::uint32_t b = startBucket; b < numBuckets_; ++b) {
      if (buckets_[b] != kShadowNone) return &slots_[buckets_[b]];
    }
    return nullptr;
  }

  // The slot after `key` in split order, or null.
  Slot* next(Key const& key, Slot const* hint) const {
    if (!buckets_) return nullptr;
    if (hint && !hint->free() && keysEqual(hint->key(), key)) {
      if (hint->next != kShadowNone) return &slots_[hint->next];
      return first(bucketOf(hint->rhash) + 1);
    }
    ++counters_->unusableHints;
    std::uint32_t rhash = bitReverse32(hashOf(key));
    std::uint32_t b = bucketOf(rhash);
    for (std::uint32_t i = buckets_[b]; i != kShadowNone; i = slots_[i].next) {
      Slot& s = slots_[i];
      if (VaroCore::chainOrder(s.rhash, s.key(), rhash, key) > 0) return &s;
    }
    return first(b + 1);
  }

  std::uint32_t indexOf(Slot const* s) const { return static_cast<std::uint32_t>(s - slots_); }

  std::uint32_t numBuckets() const { return numBuckets_; }
  std::uint32_t bucketFactor() const { return bucketFactor_; }
  std::uint32_t const* buckets() const { return buckets_; }
  Slot* slots() const { return slots_; }
  unsigned bucketsMappedSize() const { return bucketsMem_.mappedSize(); }
  Mem::Tracked<Mem::Local>& bucketsMem() { return bucketsMem_; }

 private:
  static constexpr char const* kTraceComponent = "ShadowHashMap";

  // The word that names a linked slot whose prev is `prev`.
  std::uint32_t& predecessorLink(std::int32_t prev) const {
    return prev <= -2 ? buckets_[-2 - prev] : slots_[prev].next;
  }

  bool linked(std::uint32_t slotIndex) {
    ++counters_->members;
    slotCounters_->add(slotIndex);
    if ((numBuckets_ << loadShift_) < counters_->members) grow();
    return true;
  }

  char const* kind() const { return bucketsMem_.useHeap() ? Mem::Local::HEAP : Mem::Local::ANONYMOUS; }

  // Doubles the buckets by cutting each chain once; a refused resize keeps
  // the old array and its chains.
  void grow() {
    std::uint32_t n = numBuckets_;
    std::uint32_t f = bucketFactor_ + 1;
    VARO_TRACE(2, "buckets growing from:{} to:{}", n, 2 * n);
    std::uint32_t* old = buckets_;
    auto* base = static_cast<std::uint32_t*>(bucketsMem_.resize(Mem::multiplyOverflowCheck(2 * n, 4)));
    if (!base) {
      VARO_THROW(Dulo::MemoryResourceException, "failed to resize {} from {} to {} buckets : {}",
                 kind(), n, 2 * n, bucketsMem_.errorText());
    }
    buckets_ = base;
    for (std::uint32_t b = n; b < 2 * n; ++b) buckets_[b] = kShadowNone;
    if (base != old) {
      VARO_TRACE(2, "base address moved from {} to {}", Dulo::DisplayPointer(old),
                 Dulo::DisplayPointer(base));
    }
    for (std::uint32_t i = n; i-- > 0;) {
      std::uint32_t h = buckets_[i];
      if (h == kShadowNone) continue;
      buckets_[i] = kShadowNone;
      buckets_[2 * i] = h;
      slots_[h].prev = -2 - static_cast<std::int32_t>(2 * i);
      std::uint32_t s = h;
      while (s != kShadowNone && (slots_[s].rhash >> (32 - f)) == 2 * i) s = slots_[s].next;
      if (s == kShadowNone) continue;
      VARO_TRACE(8, "splitting bucket {} to buckets {} and {}", i, 2 * i, 2 * i + 1);
      predecessorLink(slots_[s].prev) = kShadowNone;
      buckets_[2 * i + 1] = s;
      slots_[s].prev = -2 - static_cast<std::int32_t>(2 * i + 1);
    }
    numBuckets_ = 2 * n;
    bucketFactor_ = f;
    ++counters_->keyIndexGrows;
  }

  // Halves the buckets by appending each odd chain to its even one. The
  // chains are merged before the resize; a refused resize keeps them, with
  // the halved count, in the old, larger array.
  void shrink() {
    std::uint32_t n = numBuckets_;
    for (std::uint32_t j = 0; j < n / 2; ++j) {
      std::uint32_t a = buckets_[2 * j];
      std::uint32_t b = buckets_[2 * j + 1];
      if (a == kShadowNone) {
        buckets_[j] = b;
        if (b != kShadowNone) slots_[b].prev = -2 - static_cast<std::int32_t>(j);
        continue;
      }
      slots_[a].prev = -2 - static_cast<std::int32_t>(j);
      buckets_[j] = a;
      std::uint32_t t = a;
      while (slots_[t].next != kShadowNone) t = slots_[t].next;
      slots_[t].next = b;
      if (b != kShadowNone) slots_[b].prev = static_cast<std::int32_t>(t);
    }
    numBuckets_ = n / 2;
    bucketFactor_ -= 1;
    auto* base = static_cast<std::uint32_t*>(bucketsMem_.resize(Mem::multiplyOverflowCheck(n / 2, 4)));
    if (!base) {
      VARO_THROW(Dulo::MemoryResourceException, "failed to resize {} from {} to {} buckets : {}",
                 kind(), n, n / 2, bucketsMem_.errorText());
    }
    buckets_ = base;
    ++counters_->keyIndexShrinks;
    VARO_TRACE(2, "shrunk to numBuckets_:{} bucketFactor_:{}", numBuckets_, bucketFactor_);
  }

  Reader::Counters* counters_;
  SlotCounters* slotCounters_;
  StatefulOps const* ops_;
  std::uint32_t loadShift_ = 0;
  std::uint32_t bucketFactor_ = 1;
  std::uint32_t numBuckets_ = 2;
  std::uint32_t* buckets_ = nullptr;
  Mem::Tracked<Mem::Local> bucketsMem_;
  Slot* slots_ = nullptr;
};

}  // namespace Varo

#undef VARO_TRACE_FILE
