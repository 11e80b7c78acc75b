// The shadow stores: a notifying reader's private copy of one table.
//
// Shadow slot i copies shared slot i of the writer's "slots" file (the whole
// entry, or the key alone in the key-only store). The slot array lives in a
// process-local region and grows in one step to the whole slot file the
// embedded plain reader maps when a notification names a slot beyond it; it
// shrinks after deletions once at most a quarter of it is linked and the
// writer's file is no larger than the target. The key index
// (Varo/ShadowHashMap.h) chains the linked slots in the shared table's order.
//
// doSlot turns one notified slot into the store's update and per-key
// callbacks of the facade's Mem::Notify: a key new, changed or moved in
// (valueNotify, or keyNotify in the key-only store) and a key gone or
// replaced (keyValueNotify). Only a notification with a real sequence that
// would take a key out of the copy is tested against the channel ring; a
// tombstoned record is refused (false) and changes nothing. While a callback
// runs, a lookup of its key answers the notified entry, or not found for a
// key being deleted. A callback may end the table, destroying the store, or
// detach it, which ends the store's calls (endCalls): nothing of what the
// call was doing is touched after that callback returns. What a callback
// raises passes on with the notification applied: what it reported stays
// done, and a key that took over the slot of the one whose delete callback
// raised is linked and reported before the exception leaves.
//
// The stores never write shared memory: they read shared slots and remap the
// shared files only through the embedded plain reader. One store is used by
// one thread: the one driving its shadow reader.
#pragma once

#include <cstdint>
#include <cstring>
#include <typeindex>

#include "Varo/ShadowHashMap.h"
#include "Varo/VaroMap.h"
#include "Varo/VaroReader.h"
#include "VorlVaro/Notify.h"
#include "VorlVaro/ValWrap.h"
#include "platform/Baldo.h"
#include "platform/Mem.h"
#include "platform/Nock.h"
#include "platform/SharedMem.h"
#include "platform/Toggles.h"
#include "platform/Varo.h"
#include "platform/Vorl.h"

#define VARO_TRACE_FILE "Varo/VaroShadow"

namespace Varo {

constexpr Nock::Sequence kNoSequence = ~Nock::Sequence{0};

template <class Key, class Value, class Slot>
class ShadowStoreBase {
 public:
  virtual ~ShadowStoreBase() = default;
  virtual bool initialize() = 0;
  virtual bool doSlot(Slot slot, Nock::Sequence sequence, bool compare) = 0;
  virtual void doFlushSlot(std::uint32_t slotIndex) = 0;
  virtual std::uint32_t shadowMappedSize() const = 0;
  virtual std::uint32_t fenixMappedSize() const = 0;
  virtual Value const* directLookup(Key const& key, bool& found, void* buffer) const = 0;
  virtual Value const* lookup(Key const& key, bool& found, void* buffer) const = 0;
  virtual bool first(std::uint32_t startBucket, Value& out, IterHint& hint) const = 0;
  virtual bool next(Key const& key, Value& out, IterHint& hint) const = 0;
  virtual std::uint32_t numSlots() const = 0;
  virtual void validateVersionAnchor() const = 0;
  virtual Mem::CacheVersionAnchor getCacheVersionAnchor() const = 0;
  virtual void disable() = 0;
  // The reader detaches: every doSlot under way stops where it stands.
  virtual void endCalls() = 0;
};

template <class Ops>
struct ValueShadowCache {
  using Key = typename Ops::KeyType;
  using Value = typename Ops::ValueType;
  typename Ops::StatefulOps const* ops;
  Reader::Counters* counters;
  Value const* notifyingValue_ = nullptr;
  Key const* notifyingDeletedKey_ = nullptr;
};

template <class Ops>
struct KeyShadowCache : ValueShadowCache<Ops> {
  typename Ops::ValueType valueBuffer_;
  std::uint32_t valueSize_ = 0;
};

// The slot count the writer published in the mapped slot-file header; 0
// while none is mapped.
template <class Reader>
inline std::uint32_t publishedSlots(Reader const& reader) {
  auto const* h = reader.slotTable().header();
  return h ? h->numSlots().value : 0;
}

template <class Slot, class Ops, class Cache, class Map>
class ShadowStore : public ShadowStoreBase<typename Ops::KeyType, typename Ops::ValueType,
                                           Baldo::BasicSlot>,
                    public Dulo::Debuggable {
 public:
  using Key = typename Ops::KeyType;
  using Value = typename Ops::ValueType;
  using StatefulOps = typename Ops::StatefulOps;
  using Extra = typename Ops::ExtraType;
  using ReaderType = VaroReader<Ops>;
  using Baldo = ::Baldo::BaldoReader<::Baldo::BasicSlot>;
  using Index = ShadowHashMap<Key, Value, Slot, Ops>;
  using SharedSlots = SlotTable<Value>;
  static constexpr bool kKeyOnly = Slot::kKeyOnly;
  static constexpr bool kCapture = VorlVaro::kIsEpvu<Extra> && !kKeyOnly;
  // What a previous-value scope names: the table's entry class.
  using EntryClass = VorlVaro::EntryClass<Value>;

  ShadowStore(Dulo::Platform::DebugHandler& handler, ReaderType& reader, Baldo& baldo, Map* map,
              bool notifyOnFlush)
      : Dulo::Debuggable(handler),
        reader_(reader),
        ops_(&reader.statefulOps()),
        baldo_(baldo),
        slotCounters_(handler, perPageSlots()),
        map_(map),
        index_(handler, reader.counters(), slotCounters_, reader.statefulOps()),
        slotsMem_(slotTracker(), handler, Mem::Local::LOCAL_DEFAULT_FLAGS, false,
                  Mem::kCoreDumpForce),
        notifyOnFlush_(notifyOnFlush),
        sharedAnchor_(&reader.versionAnchor()),
        localAnchor_(&reader.slotTable().secondAnchor()),
        currentAnchor_(sharedAnchor_) {
    cache_.ops = ops_;
    cache_.counters = &reader.counters();
  }
  ShadowStore(ShadowStore const&) = delete;
  ShadowStore& operator=(ShadowStore const&) = delete;
  ~ShadowStore() override = default;

  // The number of whole shared slots in the first page after the header.
  static std::uint32_t perPageSlots() {
    unsigned p = Mem::pageSize_;
    unsigned h = SharedSlots::kHeaderSize;
    return p > h ? (p - h) / SharedSlots::kSlotSize : 0;
  }

  bool initialize() override {
    if (initialized_) return true;
    if (!index_.initialize()) return false;
    setSlots(nullptr, 0);
    initialized_ = true;
    return true;
  }

  // ------------------------------------------------------ notifications

  bool doSlot(::Baldo::BasicSlot slot, Nock::Sequence sequence, bool compare) override {
    if (slot >= numSlots_) {
      std::uint32_t shared = publishedSlots(reader_);
      if (shared <= slot) {
        VARO_TRACE(5,
                   "skip growing of shadow table to accomodate slotIndex:{} because shared memory "
                   "has shrunk to {} slots",
                   slot, shared);
        return true;
      }
      if (!grow(slot)) {
        VARO_TRACE(5, "discarding notification for slotIndex:{}", slot);
        return true;
      }
    }
    Dulo::Util::Lifetime::Call call(life_);
    CacheScope scope(cache_, call);
    return apply(slot, sequence, compare, call);
  }

  void doFlushSlot(std::uint32_t slotIndex) override {
    if (slotIndex >= numSlots_) return;
    Slot& p = shadowSlots_[slotIndex];
    if (p.free()) return;
    Key const key = p.key();
    VARO_TRACE(9, "slotIndex {} key:{}", slotIndex, key);
    index_.remove(slotIndex, p);
    if (!notifyOnFlush_) return;
    if constexpr (kCapture) {
      if (ops_->capture_) {
        Vorl::Impl::NotifyValuesAnchor anchor(ops_->entity_, ops_->attr_, &p.entry, nullptr,
                                              typeid(EntryClass));
        Mem::callOut(map_->notify_.keyValueNotify, key, nullptr);
        return;
      }
    }
    Mem::callOut(map_->notify_.keyValueNotify, key, nullptr);
  }

  // -------------------------------------------------------------- queries

  Value const* directLookup(Key const& key, bool& found, void* buffer) const override {
    currentAnchor_ = sharedAnchor_;
    return reader_.lookup(key, found, buffer);
  }

  Value const* lookup(Key const& key, bool& found, void* buffer) const override {
    Reader::Counters& c = *cache_.counters;
    ++c.lookups;
    found = false;
    if (cache_.notifyingDeletedKey_) {
      if (keysEqual(key, *cache_.notifyingDeletedKey_)) {
        ++c.cacheHits;
        currentAnchor_ = localAnchor_;
        if (kKeyOnly && buffer) std::memcpy(buffer, &AllocBase<Value>::type_default, sizeof(Value));
        return &AllocBase<Value>::type_default;
      }
      ++c.cacheMisses;
    } else if (cache_.notifyingValue_) {
      if (keysEqual(key, cache_.notifyingValue_->fwkKey())) {
        found = true;
        ++c.cacheHits;
        currentAnchor_ = localAnchor_;
        if constexpr (kKeyOnly) {
          if (buffer) {
            std::memcpy(buffer, &cache_.valueBuffer_, cache_.valueSize_);
            return static_cast<Value const*>(buffer);
          }
          reader_.entryBuffer() = cache_.valueBuffer_;
          return &reader_.entryBuffer();
        } else {
          return cache_.notifyingValue_;
        }
      }
      ++c.cacheMisses;
    }
    currentAnchor_ = sharedAnchor_;
    Slot* s = index_.lookup(key);
    if (!s) return &AllocBase<Value>::type_default;
    if constexpr (kKeyOnly) {
      Value const* r = s->value(reader_, index_.indexOf(s), reader_.entryBuffer(), buffer);
      if (!r) return &AllocBase<Value>::type_default;
      found = true;
      return r;
    } else {
      found = true;
      return &s->entry;
    }
  }

  bool first(std::uint32_t startBucket, Value& out, IterHint& hint) const override {
    currentAnchor_ = sharedAnchor_;
    Slot* s = startBucket < index_.numBuckets() ? index_.first(startBucket) : nullptr;
    return answer(s, out, hint);
  }

  bool next(Key const& key, Value& out, IterHint& hint) const override {
    currentAnchor_ = sharedAnchor_;
    Slot const* h = nullptr;
    if (hint.slotIndex < numSlots_) {
      h = &shadowSlots_[hint.slotIndex];
    } else {
      ++cache_.counters->unusableHints;
    }
    Key const k = key;  // `key` may live in `out`
    return answer(index_.next(k, h), out, hint);
  }

  std::uint32_t numSlots() const override { return numSlots_; }

  void validateVersionAnchor() const override {
    reader_.slotTable().checkAnchor(*currentAnchor_);
  }
  Mem::CacheVersionAnchor getCacheVersionAnchor() const override {
    return {currentAnchor_->version, currentAnchor_->offset};
  }

  std::uint32_t shadowMappedSize() const override {
    return slotsMem_.mappedSize() + index_.bucketsMappedSize();
  }
  std::uint32_t fenixMappedSize() const override { return 0; }

  void disable() override {
    initialized_ = false;
    shrink(0);
  }
  void endCalls() override { life_.endCalls(); }

  // ------------------------------------------------ the slot array

  // Sizes the array to the reader's whole mapping; false when `slotIndex`
  // lies beyond it even after a remap.
  bool grow(std::uint32_t slotIndex) {
    VARO_TRACE(5, "for slotIndex:{}", slotIndex);
    reader_.doResize();
    std::uint32_t cap = reader_.capacity();
    if (slotIndex >= cap) {
      VARO_TRACE(5, "complete. Never learned of slotIndex:{} so it is safe to ignore.", slotIndex);
      return false;
    }
    std::uint32_t old = numSlots_;
    VARO_TRACE(2, "resize shadow slots from {} to {} due to out of range slot {}", old, cap,
               slotIndex);
    auto* base = static_cast<Slot*>(slotsMem_.resize(Mem::multiplyOverflowCheck(cap, sizeof(Slot))));
    if (!base) {
      VARO_THROW(Dulo::MemoryResourceException, "failed to resize {} from {} to {} slots - {}",
                 kind(), old, cap, slotsMem_.errorText());
    }
    VARO_TRACE(5, "Passed resize {} and got {} back.", cap, Dulo::DisplayPointer(base));
    for (std::uint32_t i = old; i < cap; ++i) new (&base[i]) Slot();
    setSlots(base, cap);
    ++cache_.counters->shadowGrows;
    VARO_TRACE(5, "complete.");
    return true;
  }

  // Cuts the array to `newNumSlots`; the caller keeps every linked slot
  // below it. A refused resize keeps the old array.
  void shrink(std::uint32_t newNumSlots) {
    VARO_TRACE(5, "newNumSlots:{}", newNumSlots);
    std::uint32_t old = numSlots_;
    VARO_TRACE(2, "resize shadow slots from {} to {}", old, newNumSlots);
    auto* base = static_cast<Slot*>(
        slotsMem_.resize(Mem::multiplyOverflowCheck(newNumSlots, sizeof(Slot))));
    if (!base && newNumSlots) {
      VARO_THROW(Dulo::MemoryResourceException, "failed to resize {} from {} to {} slots - {}",
                 kind(), old, newNumSlots, slotsMem_.errorText());
    }
    setSlots(base, newNumSlots);
    VARO_TRACE(5, "Passed resize {} and got {} back.", newNumSlots, Dulo::DisplayPointer(base));
    ++cache_.counters->shadowShrinks;
    VARO_TRACE(5, "complete.");
  }

  bool initialized() const { return initialized_; }
  Index const& index() const { return index_; }
  Slot const* slotAt(std::uint32_t i) const { return i < numSlots_ ? &shadowSlots_[i] : nullptr; }
  SlotCounters const& slotCounters() const { return slotCounters_; }
  Mem::Tracked<Mem::Local>& slotsMem() { return slotsMem_; }
  Index& indexForTest() { return index_; }

 protected:
  static constexpr char const* kTraceComponent = "ShadowStore";

  static Mem::Tracker const& slotTracker() {
    if constexpr (kKeyOnly) {
      return Mem::trackerOf<MT::LKT<Key>>();
    } else {
      return Mem::trackerOf<MT::LST<Value>>();
    }
  }

  char const* kind() const { return slotsMem_.useHeap() ? Mem::Local::HEAP : Mem::Local::ANONYMOUS; }

  void setSlots(Slot* base, std::uint32_t n) {
    shadowSlots_ = base;
    numSlots_ = n;
    index_.slotsIs(base);
  }

  // Clears both cache pointers on every way out of doSlot (that leaves the
  // store in place).
  struct CacheScope {
    Cache& c;
    Dulo::Util::Lifetime::Call const& call;
    CacheScope(Cache& cache, Dulo::Util::Lifetime::Call const& alive) : c(cache), call(alive) {}
    ~CacheScope() {
      if (!call.exists()) return;
      c.notifyingValue_ = nullptr;
      c.notifyingDeletedKey_ = nullptr;
    }
  };

  // The channel still holds the record being applied. A ring its writer
  // has retired (wiped or removed) fails at its header; one replaced by
  // another process is the shadow reader's bounded-rate file check's.
  bool tombstoneCheckPasses() const {
    if (!baldo_.headerMatches()) return false;
    return baldo_.recordWord(baldo_.position()) != 0xffffffffu;
  }

  bool refuseTombstoned(Nock::Sequence sequence) {
    if (sequence == kNoSequence) return false;
    if (tombstoneCheckPasses()) {
      cache_.counters->lastSequence = sequence;
      return false;
    }
    VARO_TRACE_AS("doSlot", 5, "failed because sequence:{} may have been tombstoned", sequence);
    return true;
  }

  // The delete callback of `oldKey`, with its previous entry when captured.
  void notifyGone(Key const& oldKey, Value const* previous) {
    cache_.notifyingDeletedKey_ = &oldKey;
    if constexpr (kCapture) {
      if (ops_->capture_) {
        Vorl::Impl::NotifyValuesAnchor anchor(ops_->entity_, ops_->attr_, previous, nullptr,
                                              typeid(EntryClass));
        Mem::callOut(map_->notify_.keyValueNotify, oldKey, nullptr);
        return;
      }
    }
    (void)previous;
    Mem::callOut(map_->notify_.keyValueNotify, oldKey, nullptr);
  }

  // Compares slot `i` in shared memory with `mine` under the copy rule of
  // the slot table; true when it is published and equal, with its anchor in
  // `anchor`. A slot count that moved meanwhile proves nothing: false.
  bool unchangedInPlace(std::uint32_t i, Value const& mine, Mem::VersionAnchor& anchor) {
    auto& table = reader_.slotTable();
    if (i >= table.mappedSlots()) {
      Dulo::fmthrow<Dulo::CorruptionDetectedException>(nullptr, "Varo/SlotReader", "operator[]",
                                                       __LINE__, "out-of-range index:{} numSlots:{}",
                                                       i, table.mappedSlots());
    }
    Value copy;
    std::uint32_t control = 0;
    bool fromLookaside = false;
    bool stable;
    do {
      stable = table.copySlot(i, copy, control, nullptr, &fromLookaside);
      if (fromLookaside) ++cache_.counters->lookasideReads;
      if (!stable && table.numSlots().version !=
                         table.header()->numSlotsVersion(std::memory_order_acquire)) {
        return false;  // resized meanwhile: read through getValue
      }
    } while (!stable);
    if (!(control & kPublished) || !entriesEqual(copy, mine)) return false;
    anchor.version = control;
    anchor.offset = SharedSlots::kHeaderSize + i * SharedSlots::kSlotSize;
    anchor.base = table.header();
    table.noteAnchor(anchor);
    return true;
  }

  // A callback may destroy the store (its table ended): `call` then says so
  // and nothing of it is touched again.
  bool apply(std::uint32_t slot, Nock::Sequence sequence, bool compare,
             Dulo::Util::Lifetime::Call const& call) {
    Slot& p = shadowSlots_[slot];
    bool const wasFree = p.free();
    bool const real = sequence != kNoSequence;
    Key const oldKey = p.key();
    Slot local;
    Slot& target = (wasFree || !real) ? p : local;
    *localAnchor_ = Mem::VersionAnchor();
    bool capture = false;
    [[maybe_unused]] Value previousCopy;
    if constexpr (kCapture) {
      capture = ops_->capture_;
      if (capture && !wasFree) previousCopy = p.entry;
    }
    bool found = false;
    bool updated = false;
    Mem::VersionAnchor saved;
    try {
      if constexpr (kKeyOnly) {
        cache_.notifyingValue_ = &cache_.valueBuffer_;
        found = reader_.getValue(slot, &cache_.valueBuffer_, cache_.valueSize_);
        updated = true;
        if (found) target.k = cache_.valueBuffer_.fwkKey();
        saved = *sharedAnchor_;
      } else {
        if (&target == &p && compare && !wasFree && unchangedInPlace(slot, p.entry, saved)) {
          found = true;
          cache_.notifyingValue_ = &p.entry;
        } else {
          found = reader_.getValue(slot, target.entry, nullptr);
          updated = true;
          cache_.notifyingValue_ = &target.entry;
          saved = *sharedAnchor_;
        }
      }
    } catch (Dulo::CorruptionDetectedException const&) {
      found = false;
      updated = false;
      cache_.notifyingValue_ = nullptr;
    }
    VARO_TRACE_AS("doSlot", 9, "updated: {} compare: {} slotIndex:{}{}", updated, compare, slot,
                  found ? " found" : " not found");

    if (!found) {
      if (wasFree) return true;
      if (refuseTombstoned(sequence)) return false;
      if (!index_.remove(slot, p)) return true;
      notifyGone(oldKey, kCapture && capture ? &previousCopy : nullptr);
      if (!call.alive() || !initialized_) return true;
      p.resetPayload();
      tryShrink();
      return true;
    }

    if (!wasFree && !keysEqual(target.key(), oldKey)) {
      if (refuseTombstoned(sequence)) return false;
      if (index_.remove(slot, p)) {
        try {
          notifyGone(oldKey, kCapture && capture ? &previousCopy : nullptr);
        } catch (...) {
          // A callback that detached the table has released the slot array:
          // nothing of it may be touched on the way out.
          if (!call.alive() || !initialized_) throw;
          // The notification counts as applied: the new key is linked and
          // reported before the error leaves (a callback of that report
          // that raises as well is traced).
          std::exception_ptr raised = std::current_exception();
          cache_.notifyingDeletedKey_ = nullptr;
          try {
            linkNew(slot, p, target, compare, updated, saved, capture, previousCopy);
          } catch (...) {
            if (call.alive()) VARO_TRACE_AS("doSlot", 0, "callback raised: {}",
                                            Dulo::exceptionText(std::current_exception()));
          }
          Nock::rethrowCallback(raised);
        }
        if (!call.alive() || !initialized_) return true;
        cache_.notifyingDeletedKey_ = nullptr;
      }
    } else if (real) {
      cache_.counters->lastSequence = sequence;
    }
    linkNew(slot, p, target, compare, updated, saved, capture, previousCopy);
    return true;
  }

  // The key now read into P linked (taking over its slot elsewhere) and,
  // when new or changed, reported.
  void linkNew(std::uint32_t slot, Slot& p, Slot& target, bool compare, bool updated,
               Mem::VersionAnchor const& saved, [[maybe_unused]] bool capture,
               [[maybe_unused]] Value& previousCopy) {
    install(p, target, compare, updated);
    *localAnchor_ = saved;
    Value const* previous = nullptr;
    if constexpr (kCapture) {
      if (capture) {
        Slot* at = index_.lookup(p.key());
        if (at == &p) {
          previous = &previousCopy;
        } else if (at) {
          previousCopy = at->entry;
          previous = &previousCopy;
        }
      }
    }
    if (!index_.write(slot, p, updated)) return;
    if constexpr (kKeyOnly) {
      Mem::callOut(map_->notify_.keyNotify, p.k);
    } else if constexpr (kCapture) {
      if (capture) {
        Vorl::Impl::NotifyValuesAnchor anchor(ops_->entity_, ops_->attr_, previous, &p.entry,
                                              typeid(EntryClass));
        Mem::callOut(map_->notify_.valueNotify, p.entry, nullptr);
      } else {
        Mem::callOut(map_->notify_.valueNotify, p.entry, nullptr);
      }
    } else {
      (void)previous;
      Mem::callOut(map_->notify_.valueNotify, p.entry, nullptr);
    }
  }

  // Moves the payload read into the local slot over into P.
  void install(Slot& p, Slot& target, bool compare, bool& updated) {
    if (&target == &p) return;
    if constexpr (kKeyOnly) {
      p.k = target.k;
      updated = true;
    } else {
      if (compare && entriesEqual(p.entry, target.entry)) {
        updated = false;
      } else {
        p.entry = target.entry;
        updated = true;
      }
      cache_.notifyingValue_ = &p.entry;
    }
  }

  void tryShrink() {
    if (cache_.counters->members > numSlots_ / 4) return;
    std::uint32_t t = slotCounters_.largestOccupied();
    if (t >= numSlots_) return;
    VARO_TRACE_AS("tryShrink", 5, "shadow slot occupancy <= 25% and can shrink to {} slots.", t);
    std::uint32_t shared = publishedSlots(reader_);
    if (t != 0 && t < shared) {
      VARO_TRACE_AS("tryShrink", 5,
                    "skip shrinking of shadow table to {} slots because shared memory has grown "
                    "to {} slots",
                    t, shared);
      return;
    }
    shrink(t);
  }

  bool answer(Slot* s, Value& out, IterHint& hint) const {
    while (s) {
      std::uint32_t i = index_.indexOf(s);
      if constexpr (kKeyOnly) {
        Value const* r = s->value(reader_, i, out, nullptr);
        if (r) {
          hint.slotIndex = i;
          if (r != &out) out = *r;
          return true;
        }
        s = index_.next(s->k, s);
      } else {
        hint.slotIndex = i;
        if (&s->entry != &out) out = s->entry;
        return true;
      }
    }
    out = AllocBase<Value>::type_default;
    return false;
  }

  ReaderType& reader_;
  StatefulOps const* ops_;
  Baldo& baldo_;
  SlotCounters slotCounters_;
  Map* map_;
  Index index_;
  std::uint32_t numSlots_ = 0;
  Slot* shadowSlots_ = nullptr;
  Mem::Tracked<Mem::Local> slotsMem_;
  mutable Cache cache_{};
  bool notifyOnFlush_;
  bool initialized_ = false;
  Mem::VersionAnchor* sharedAnchor_;
  Mem::VersionAnchor* localAnchor_;
  mutable Mem::VersionAnchor* currentAnchor_;
  Dulo::Util::Lifetime life_;
};

// Whether the key-only store's "fenix" mapping goes into core dumps: the
// "CoreDumpSharedFiles" toggle of "SharedMem.json", read once per process.
inline bool toggleCoreDumpSharedFilesEnabled() {
  static bool const on = getToggleState("CoreDumpSharedFiles", "SharedMem.json", true) & 1;
  return on;
}

template <class Ops, class Map>
class KeyShadowStore
    : public ShadowStore<KeyShadowSlot<Ops, Map>, Ops, KeyShadowCache<Ops>, Map> {
  using Base = ShadowStore<KeyShadowSlot<Ops, Map>, Ops, KeyShadowCache<Ops>, Map>;

 public:
  KeyShadowStore(Dulo::Platform::DebugHandler& handler, Mem::OxuRootPath const& rootPath,
                 typename Base::ReaderType& reader, typename Base::Baldo& baldo, Map* map,
                 bool notifyOnFlush)
      : Base(handler, reader, baldo, map, notifyOnFlush),
        fenix_(Mem::trackerOf<KeyShadowStore>(), handler, rootPath, Dulo::String("fenix"), false,
               toggleCoreDumpSharedFilesEnabled() ? Mem::kCoreDumpOn : Mem::kCoreDumpOff) {}
  ~KeyShadowStore() override { fenix_.detach(); }

  bool initialize() override {
    if (!fenix_.attach(Mem::pageSize_, Mem::kReadOnly, nullptr)) {
      VARO_TRACE(0, "failed to map fenix: {}", fenix_.getFilename());
      return false;
    }
    return Base::initialize();
  }
  std::uint32_t fenixMappedSize() const override { return fenix_.mappedSize(); }
  void disable() override {
    VARO_TRACE(5, "");
    fenix_.detach();
    Base::disable();
  }

  Mem::Tracked<Mem::SharedMemWrapper> const& fenix() const { return fenix_; }

 private:
  static constexpr char const* kTraceComponent = "KeyShadowStore";
  Mem::Tracked<Mem::SharedMemWrapper> fenix_;
};

// ------------------------------------------------------- shadow reader

// The notifying reader of one table (table modes 1 and 3): an embedded plain
// reader of the writer's files, a store (value or key-only, bit 0 of the
// options), the channel reader and the synchroniser of its base. The facade
// builds it, initialises it with the mounter's event and drives it through
// the process-wide service call; the base calls doSlot for every applied
// notification and doFlushSlot for every slot of the flush that detach
// starts. A store whose flush is still running when the reader is
// initialised again is kept apart until that flush has reached it. A
// callback that destroys the reader (re-initialising or destroying its
// facade) ends every call of it on the stack where it stands; so does a
// detach (the reader's own pass stops: nothing it would read is mapped any
// more). A forced detach ends its flush whatever the flush's callbacks
// raise, and passes the first exception on once detached.
template <class Ops>
class VaroShadow : public VaroShadowBase<::Baldo::BaldoReader<::Baldo::BasicSlot>>,
                   public VaroInterface<Ops> {
 public:
  using Key = typename Ops::KeyType;
  using ValWrap = typename Ops::ValueType;
  using Base = VaroShadowBase<::Baldo::BaldoReader<::Baldo::BasicSlot>>;
  using Map = VaroMap<Ops>;
  using Store = ShadowStoreBase<Key, ValWrap, ::Baldo::BasicSlot>;
  using ValueStore = ShadowStore<ValueShadowSlot<Ops, Map>, Ops, ValueShadowCache<Ops>, Map>;
  using KeyStore = KeyShadowStore<Ops, Map>;
  static constexpr unsigned kKeyOnly = 1;
  static constexpr unsigned kResync = 2;
  static constexpr unsigned kNotifyOnFlush = 4;

  VaroShadow(Map* map, Dulo::Platform::DebugHandler& handler, char const* name, Ops const& ops,
             unsigned options)
      : Base(handler, name, options),
        VaroInterface<Ops>(ops),
        reader_(handler, name, ops, &this->counters_),
        map_(map) {}
  VaroShadow(VaroShadow const&) = delete;
  VaroShadow& operator=(VaroShadow const&) = delete;

  ~VaroShadow() override {
    delete flushingStore_;
    delete store_;
  }

  // ------------------------------------------------------------ start-up

  bool initialize(Dulo::String const& event) override {
    try {
      return doInitialize(event);
    } catch (Dulo::CorruptionDetectedException const& e) {
      if (Nock::raisedByCallback(std::current_exception())) throw;  // the application's
      VARO_TRACE(0, "corruption detected: {}", e.msg());
      corruptionDetected(e.msg());
      return false;
    }
  }

  bool doInitialize(Dulo::String const& event) {
    if (this->initialized()) {
      this->maybeConnect();
      return true;
    }
    if (!reader_.initialize(event)) {
      VARO_TRACE(0, "varo.initialize() Failed");
      return false;
    }
    bool notifyOnFlush = (this->options_ & kNotifyOnFlush) != 0;
    Store* fresh;
    if (this->options_ & kKeyOnly) {
      fresh = new KeyStore(this->debugHandler(), this->rootPath_, reader_, this->baldo_, map_,
                           notifyOnFlush);
    } else {
      fresh = new ValueStore(this->debugHandler(), reader_, this->baldo_, map_, notifyOnFlush);
    }
    if (flushing_ && !flushingStore_) {
      // The old flush goes on over the store it started with.
      flushingStore_ = store_;
    } else {
      delete store_;
    }
    store_ = fresh;
    if (!store_->initialize()) return false;
    if (!this->baldo_.initialize()) {
      VARO_TRACE(0, "baldo_.initialize() Failed");
      return false;
    }
    Dulo::Util::Lifetime::Call call(this->life_);
    Raised reinitializing{reinitializing_, call};
    // Marked initialised first: the first synchronisation completes inside
    // startSync, and its mount-status callback must report it synced.
    this->initializedIs(true);
    this->startSync();
    return true;
  }

  // ------------------------------------------------------ synchronisation

  bool doSlot(::Baldo::BasicSlot slot, Nock::Sequence sequence, bool compare) override {
    Dulo::Util::Lifetime::Call call(this->life_);
    bool ok = store_->doSlot(slot, sequence, compare);
    if (call.alive() && !ok) ++this->counters_.failedSlots;
    return ok;
  }
  void doFlushSlot(unsigned slotIndex) override {
    Store* s = flushingStore_ ? flushingStore_ : store_;
    if (slotIndex < s->numSlots()) s->doFlushSlot(slotIndex);
  }
  unsigned localCapacity() const override { return store_ ? store_->numSlots() : 0; }

  void syncComplete() override {
    this->counters_.lastSequence = this->syncedSequence_;
    this->counters_.syncedSequence = this->syncedSequence_;
    VARO_TRACE(1, "Synchronization complete, seq:{}", this->syncedSequence_);
    // Both reports come, the second also when the first raised (whose
    // exception then passes on), unless the first ended the reader.
    Dulo::Util::Lifetime::Call call(this->life_);
    std::exception_ptr raised;
    if (!this->firstSyncDone_) {
      this->firstSyncDone_ = true;
      map_->notify_.restore();
      try {
        Mem::callOut(map_->notify_.mountStatusNotify);
      } catch (...) {
        if (!call.alive()) throw;
        raised = std::current_exception();
      }
      if (!call.alive()) return;
    }
    this->maybeEnableBaldo();
    try {
      handleQuiesced(quiesced());
    } catch (...) {
      if (!call.alive() || !raised) throw;
      this->keepRaised(raised);
    }
    Nock::rethrowCallback(raised);
  }
  void handleQuiesced(bool q) override { Mem::callOut(map_->notify_.quiescedNotify, q); }
  void corruptionDetected(Dulo::String const& message) override {
    if (flushing_) return;
    map_->doCorruptionDetected(message);
  }
  void notifyingIs(bool on) override {
    VARO_TRACE(5, "notifying:{}", on);
    this->notifying_ = on;
    this->syncer_.notifyingIs(on);
    this->nockSm_.notifyingIs(on);
  }
  void yieldTimeIs(double const& t) override {
    this->nockSm_.yieldTimeIs(t);
    this->syncer_.yieldTimeIs(t);
  }
  bool resize() const override { return reader_.doResize(); }

  // ------------------------------------------------ detach and flush

  void detach(bool force) override {
    // What the reader was doing when a callback of it detached the table
    // (its pass, the store's notification) stops where it stands.
    this->life_.endCalls();
    if (store_) store_->endCalls();
    Dulo::Util::Lifetime::Call call(this->life_);
    if (this->initialized()) {
      std::exception_ptr raised;
      // A flush of an earlier store ends before this one starts.
      if (flushingStore_) {
        raised = this->completeFlush();
        if (!call.alive()) return Nock::rethrowCallback(raised);
      }
      this->baldo_.detach();
      reader_.detach(false);
      flushing_ = true;
      {
        Raised detaching{detaching_, call};
        try {
          this->syncer_.sync(store_->numSlots(), kSyncFlush, !force);
        } catch (...) {
          if (!call.alive() || !Nock::raisedByCallback(std::current_exception())) throw;
          this->keepRaised(raised);
        }
        if (force && call.alive()) raised = this->completeFlush(raised);
      }
      if (!call.alive()) return Nock::rethrowCallback(raised);
      this->initializedIs(false);
      VARO_TRACE(2, "detached");
      return Nock::rethrowCallback(raised);
    }
    VARO_TRACE(5, "already detached");
    if (mountStatus() == Mem::MountStatus::flushPending) {
      if (this->syncer_.mode() != kSyncFlush) {
        VARO_ASSERT("expected Syncer in flush mode during asynchronous flush");
      }
      if (!force) VARO_ASSERT("expected only forced detach during asynchronous flush");
      Nock::rethrowCallback(this->completeFlush());
    }
  }

  void flushComplete() override {
    VARO_TRACE(1, "Flush complete");
    if (flushingStore_) {
      // The flush of a store replaced by a re-initialisation: only it goes.
      flushingStore_->disable();
      delete flushingStore_;
      flushingStore_ = nullptr;
      flushing_ = false;
    } else {
      store_->disable();
      flushing_ = false;
    }
    // Ended inside detach's own call of the synchroniser: the facade's
    // detach, still to come, installs its placeholder and reports the
    // status itself.
    if (detaching_) return;
    // Initialised again meanwhile: the reader stays installed, and the
    // facade still reports the end of the flush.
    if (this->initialized() || reinitializing_) {
      map_->flushCompleteMounted();
      return;
    }
    map_->flushComplete();
  }

  void handleDisconnect() override {
    if (!this->nockSm_.processing(0) && !this->nockSm_.processing(1) &&
        Dulo::traceEnabled(this->debugHandler(), 1)) {
      VARO_TRACE(1, "disconnected while nock processing is disabled, syncer mode:{} done:{}",
                 static_cast<unsigned>(this->syncer_.mode()), this->syncer_.done());
    }
    if (mountStatus() == Mem::MountStatus::flushPending) return;
    map_->handleDisconnect();
  }

  Mem::MountStatus mountStatus() const override {
    if (flushing_) return Mem::MountStatus::flushPending;
    Mem::MountStatus m = !this->initialized() ? Mem::MountStatus::notMounted
                         : this->firstSyncDone_ ? Mem::MountStatus::synced
                                                : Mem::MountStatus::mounted;
    VARO_TRACE(5, "{}", static_cast<unsigned>(m));
    return m;
  }

  // ---------------------------------------------------------- queries

  std::uint32_t members() const override { return this->counters_.members; }
  std::uint32_t buckets() const override { return reader_.buckets(); }
  std::uint32_t minSize() const override { return 0; }
  // Read through the embedded reader, which answers 0 while it maps
  // nothing (after detach, during a flush).
  std::uint32_t maxSize() const override { return reader_.maxSize(); }
  std::uint32_t capacity() const override { return reader_.capacity(); }
  VaroType type() const override { return VaroType::shadow; }
  bool quiesced() const override { return this->baldo_.quiesced(); }
  bool connected() const override { return this->nockSm_.connected(); }
  bool runtime() const override { return this->initialized(); }
  Nock::Sequence sequence(::Baldo::Priority) const override { return this->counters_.lastSequence; }
  Reader::Counters readerCounters() const override {
    auto& c = const_cast<Reader::Counters&>(this->counters_);
    c.shadowMappedSize = store_ ? store_->shadowMappedSize() : 0;
    c.fenixMappedSize = store_ ? store_->fenixMappedSize() : 0;
    c.primaryMappedSize = this->baldo_.primaryMappedSize();
    c.secondaryMappedSize = this->baldo_.secondaryMappedSize();
    c.sequencesSent = const_cast<Nock::ReaderNockSm&>(this->nockSm_).sequencesSent();
    reader_.readerCounters();
    return c;
  }
  Mem::OxuRootPath rootPath() const override { return this->rootPath_; }
  Dulo::String varoName() const override { return this->rootPath_.dirName(); }
  SharedMem::FenixId fenixId() const override { return reader_.fenixId(); }
  std::uint64_t scratchpad() const override { return reader_.scratchpad(); }

  ValWrap const* lookup(Key const& key, bool& found, void* buffer) const override {
    return store_->lookup(key, found, buffer);
  }
  ValWrap const* directLookup(Key const& key, bool& found, void* buffer) const override {
    return store_->directLookup(key, found, buffer);
  }
  bool first(ValWrap& out, IterHint& hint) const override { return store_->first(0, out, hint); }
  bool next(Key const& key, ValWrap& out, IterHint& hint) const override {
    return store_->next(key, out, hint);
  }
  void validateVersionAnchor() const override { store_->validateVersionAnchor(); }
  Mem::CacheVersionAnchor getCacheVersionAnchor() const override {
    return store_->getCacheVersionAnchor();
  }

  // The embedded reader's headers, the bucket file's first, then the
  // channel's. Nothing is read through a mapping that is gone.
  Dulo::String dumpHeaders() const override {
    Dulo::String slots;
    if (auto const* h = reader_.slotTable().header()) {
      slots = Dulo::fmtracestr(false, "SlotTable::Header", "Varo/SlotTable", "toString", __LINE__,
                               "{}", h->common.toString());
    }
    Dulo::String buckets = reader_.index().bucketReader().headerToString();
    Dulo::String r = ObFmt::format("Varo table \"{}\"\n\n\n{}\n\n{}\n\n", this->rootPath_,
                                   buckets, slots);
    return ObFmt::format("{}{}", r, this->baldo_.headersToString());
  }

  Store* store() const { return store_; }
  Store* flushingStore() const { return flushingStore_; }
  VaroReader<Ops>& reader() { return reader_; }

 private:
  static constexpr char const* kTraceComponent = "VaroShadow";

  // Holds a flag raised for the extent of a call, whichever way it leaves
  // (that leaves the reader in place).
  struct Raised {
    bool& f;
    Dulo::Util::Lifetime::Call const& call;
    Raised(bool& flag, Dulo::Util::Lifetime::Call const& alive) : f(flag), call(alive) {
      f = true;
    }
    ~Raised() {
      if (call.exists()) f = false;
    }
  };

  VaroReader<Ops> reader_;
  Dulo::Platform::DebugHandler notifierHandler_{Dulo::String("Varo-DummyShadowNotifier")};
  Dulo::Debuggable notifier_{notifierHandler_};
  Map* map_;
  Store* store_ = nullptr;
  Store* flushingStore_ = nullptr;
  bool flushing_ = false;
  bool reinitializing_ = false;
  bool detaching_ = false;  // inside detach's start of the flush
};

}  // namespace Varo

#undef VARO_TRACE_FILE
