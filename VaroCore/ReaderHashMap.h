// A reader's hash index over a table's slot file.
//
// VaroCore::ReaderHashMap looks keys up and iterates the split-ordered list
// in a reader process, without any lock, while the table's writer in
// another process keeps relinking, rewriting and resizing. It reads only
// what its reader has mapped, with the bucket count and slot count of the
// last remap (the count read at the start of a call serves the whole call),
// never remaps and never stores into shared memory. Its read protocol:
//   snapshot        one 8-byte load of a {control, link} pair; a walk only
//                   follows links of snapshots
//   stable copy     an entry copied between two equal reads of its slot's
//                   control word, from the lookaside slot while bit 1 is set;
//                   in a walk the second read is the slot's own snapshot,
//                   from which the walk goes on; every copy sets the
//                   reader's version anchor
//   predecessor     before any decision on a copied slot the pair whose
//                   link led to it must still carry its snapshot's control
//                   word, else the walk restarts from the bucket head (a
//                   busy writer causes a restart, not a corruption error);
//                   one check after the copy and the slot's snapshot serves
//                   every decision on that slot
//   forward         each step of an iteration orders after the one before
//   home and marker a key, a next-bucket marker or the end of the table is
//                   accepted when it fits the cached count, its half or its
//                   double (a resize in flight)
// The bucket count is a power of two: buckets and home checks are masks.
// Anything else raises Dulo::CorruptionDetectedException, which the plain
// reader answers by remapping and calling again; a miss while the bucket
// file's version differs from the cached one raises too, so a key moved by
// a resize in flight is looked for again.
//
// What the index needs of its client reader is VaroCore::ReaderIndexClient.
#pragma once

#include <concepts>
#include <cstdint>

#include "Varo/SlotReader.h"
#include "VaroCore/HashMapCommon.h"
#include "base/Trace.h"
#include "platform/VaroCore.h"

#define VARO_TRACE_FILE "VaroCore/ReaderHashMap"

namespace VaroCore {

// The reader that owns a reader's index: the table's Ops, the state whose
// seed keys hash with, its slot table, its statistics block, the version
// anchor every stable copy sets and the entry buffer a lookup copies into
// when the caller gives none.
template <class R>
concept ReaderIndexClient = requires(R& r) {
  typename R::OpsType;
  { r.statefulOps() } -> std::convertible_to<typename R::OpsType::StatefulOps const&>;
  { r.slotTable() } -> std::convertible_to<Varo::SlotReaderTable<typename R::OpsType> const&>;
  { r.counters() } -> std::convertible_to<Varo::Reader::Counters&>;
  { r.versionAnchor() } -> std::convertible_to<Mem::VersionAnchor&>;
  { r.entryBuffer() } -> std::convertible_to<typename R::OpsType::ValueType&>;
};

template <class Reader>
class ReaderHashMap : public Dulo::Debuggable, public ReaderHashMapCommon {
 public:
  using Ops = typename Reader::OpsType;
  using Key = typename Ops::KeyType;
  using Entry = typename Ops::ValueType;
  using SlotType = Varo::Slot<Entry>;
  using Link = Varo::SlotLink;
  using Buckets = BucketReader<Link>;

  ReaderHashMap(Dulo::Platform::DebugHandler& handler, Mem::OxuRootPath const& root,
                Varo::Reader::Counters& counters, Reader& client)
      : Dulo::Debuggable(handler), buckets_(handler, root, counters.buckets, 0), client_(&client) {
    // Checked here, where the client is complete (it holds its index).
    static_assert(ReaderIndexClient<Reader>,
                  "the client does not model VaroCore::ReaderIndexClient");
  }
  ReaderHashMap(ReaderHashMap const&) = delete;
  ReaderHashMap& operator=(ReaderHashMap const&) = delete;

  Buckets& bucketReader() { return buckets_; }
  Buckets const& bucketReader() const { return buckets_; }

  unsigned hashOf(Key const& key) const { return Ops::hash(key, client_->statefulOps()); }

  // The entry of `key`, copied into `out` (the reader's entry buffer when
  // null); on a miss the entry type's default, found false.
  Entry const* lookup(Key const& key, bool& found, void* out) const {
    found = false;
    unsigned n = buckets_.count();
    if (n == 0) {
      VARO_TRACE(5, "bucket table detached");
      return &Varo::AllocBase<Entry>::type_default;
    }
    unsigned h = hashOf(key);
    unsigned b = h & (n - 1);
    std::uint32_t r = rhashOf(h);
    Mapped m = mapped();
    Entry* dst = out ? static_cast<Entry*>(out) : &client_->entryBuffer();
    Walk walk;
    for (;;) {
      start(walk, b);
      bool restart = false;
      while (!(walk.pred.link & Varo::kChainEnd)) {
        Visit v = step(walk, m, *dst);
        if ((restart = changed(walk))) break;
        if (!(v.control & Varo::kPublished)) throwNotOccupied(v.index, &v.key, sizeof(Key));
        int order = chainOrder(v.rhash, v.key, r, key);
        if (order == 0) {
          found = true;
          return dst;
        }
        homeCheck(v.key, b, n);
        if (order > 0) return miss();
        advance(walk, v);
      }
      if (restart) continue;
      if ((walk.pred.link & Varo::kUnmarked) != Varo::kNoSlot) {
        unsigned named = walk.pred.link & Varo::kIndexMask;
        if (named >= n) buckets_.throwOutOfRange(named);
      }
      return miss();
    }
  }

  // The head of the first non-empty bucket at or after startBucket in split
  // order, stably copied; false at an accepted end of the table.
  bool first(unsigned startBucket, Entry& out, Varo::IterHint& hint) const {
    unsigned n = buckets_.count();
    unsigned k = buckets_.log2();
    if (startBucket >= n) buckets_.throwOutOfRange(startBucket);
    unsigned b = startBucket;
    unsigned hops = 0;
    for (;;) {
      Link const* headPtr = buckets_.bucket(b);
      Link head = Varo::loadLink(headPtr);
      if (!(head.link & Varo::kChainEnd)) {
        unsigned s = head.link & Varo::kIndexMask;
        std::uint32_t w = copySlot(slotAt(s), out, nullptr);
        if (changed(headPtr, head)) continue;
        Key copied = out.fwkKey();
        if (!(w & Varo::kPublished)) throwNotOccupied(s, &copied, sizeof(Key));
        homeCheck(copied, b, n);
        hint = Varo::IterHint(w, s, b);
        VARO_TRACE(9, "{} found at bucket {}, saving {}", out, b, hint);
        return true;
      }
      if ((head.link & Varo::kUnmarked) == Varo::kNoSlot) {
        endCheck(b, n, k);
        VARO_TRACE(8, "none found!");
        return false;
      }
      if (++hops >= n) throwHashBucketCycle(hops, n);
      unsigned named = head.link & Varo::kIndexMask;
      markerCheck(b, named, n, k);
      if (named >= n) buckets_.throwOutOfRange(named);
      b = named;
    }
  }

  // The entry after `key` in index order: one step from the hinted slot
  // while its control word is the hint's and it still holds `key`, else a
  // walk from key's bucket.
  //
  // The key test is there because an equal control word does not prove an
  // unchanged slot: a slot dropped by a compaction and formatted again by a
  // later growth starts its control word over, and its first entry reaches
  // the value the hint saved. A reader that remapped meanwhile sees no
  // change of the slot count when it is done, so nothing else would catch it.
  //
  // Every answer orders strictly after `key` in (rhash, key) order, so a
  // damaged chain ends the iteration instead of repeating it: the slow path
  // answers only a slot that orders after `key` (a loop in its walk runs
  // into the slot count), and on the fast path a successor that does not
  // order after the hinted slot (a slot linked to itself or back into its
  // chain) is corruption.
  bool next(Key const& key, Entry& out, Varo::IterHint& hint) const {
    unsigned n = buckets_.count();
    Mapped m = mapped();
    if (hint.slotIndex < m.count && hint.bucket < n) {
      SlotType const* hinted = slotAt(hint.slotIndex);
      Link hp = Varo::loadLink(&hinted->head);
      std::uint32_t hintedRhash;
      if (hp.control == hint.controlWord && holds(hinted, hp.control, key, hintedRhash)) {
        if (hp.link & Varo::kChainEnd) return chainEnd(key, hint.bucket, hp.link, out, hint, true);
        Visit v = copyAt(m, hp.link & Varo::kIndexMask, out);
        if (Varo::loadControl(&hinted->head) == hp.control) {
          if (!(v.control & Varo::kPublished)) throwNotOccupied(v.index, &v.key, sizeof(Key));
          homeCheck(v.key, hint.bucket, n);
          if (chainOrder(v.rhash, v.key, hintedRhash, key) <= 0) {
            throwChainOrder(v.index, hint.slotIndex, &v.key, sizeof(Key));
          }
          VARO_TRACE(9, "{} success {} using {}, saving new slot hint {}", key, out, hint,
                     v.index);
          hint.controlWord = v.control;
          hint.slotIndex = v.index;
          return true;
        }
      }
    }
    ++client_->counters().unusableHints;
    // No bucket file mapped: nothing to divide by.
    if (n == 0) buckets_.throwOutOfRange(0);
    unsigned h = hashOf(key);
    unsigned b = h & (n - 1);
    std::uint32_t r = rhashOf(h);
    Walk walk;
    for (;;) {
      start(walk, b);
      bool restart = false;
      while (!(walk.pred.link & Varo::kChainEnd)) {
        Visit v = step(walk, m, out);
        VARO_TRACE(9, "{} comparing slot {} {}", key, v.index, v.key);
        if ((restart = changed(walk))) break;
        if (!(v.control & Varo::kPublished)) {
          throwSlowPathNotOccupied(v.index, &v.key, sizeof(Key), walk.steps);
        }
        if (chainOrder(v.rhash, v.key, r, key) > 0) {
          homeCheck(v.key, b, n);
          hint = Varo::IterHint(v.control, v.index, b);
          VARO_TRACE(9, "{} success {}, saving {}", key, out, hint);
          return true;
        }
        advance(walk, v);
        VARO_TRACE(9, "{} next slot {} success", key, walk.pred.link & Varo::kIndexMask);
      }
      if (!restart) return chainEnd(key, b, walk.pred.link, out, hint, false);
    }
  }

 private:
  static constexpr char const* kTraceComponent = "ReaderHashMap";
  // The operation its helpers trace as (they serve it).
  static constexpr char const* kNextOperation = "next";

  SlotType const* slotAt(unsigned s) const { return client_->slotTable()[s]; }

  // The slot file as one call reads it, taken once at its start (remaps
  // happen between calls): kept in locals, it is not reloaded after every
  // store into the destination entry.
  struct Mapped {
    SlotType const* slots;
    unsigned count;
    typename Varo::SlotTable<Entry>::Header* header;
  };
  Mapped mapped() const {
    auto& table = client_->slotTable();
    return {table.slotsBase(), table.mappedSlots(), table.header()};
  }

  // The stable copy of a slot's entry into `out`; its control word.
  std::uint32_t stableCopy(SlotType const* slot, Entry& out, std::uint32_t* rhash) const {
    SlotType const* lookaside = client_->slotTable().lookaside();
    std::uint32_t control;
    bool fromLookaside;
    for (;;) {
      bool stable = Varo::copyStable(slot, lookaside, out, control, rhash, &fromLookaside);
      if (fromLookaside) ++client_->counters().lookasideReads;
      if (stable) return control;
    }
  }
  // Every copy points the version anchor at the slot it copied.
  void anchorAt(void* base, SlotType const* slot, std::uint32_t control) const {
    Mem::VersionAnchor& anchor = client_->versionAnchor();
    anchor.version = control;
    anchor.offset = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(slot) -
                                               reinterpret_cast<std::uintptr_t>(base));
    anchor.base = base;
  }
  // The same, pointing the version anchor at the slot.
  std::uint32_t copySlot(SlotType const* slot, Entry& out, std::uint32_t* rhash) const {
    std::uint32_t control = stableCopy(slot, out, rhash);
    anchorAt(client_->slotTable().header(), slot, control);
    return control;
  }

  // A walk of one chain: the predecessor (a bucket head or a slot) with
  // its snapshot, and the slots visited since the walk last started.
  struct Walk {
    Link const* predPtr;
    Link pred;
    unsigned steps;
  };
  // A visited slot, stably copied: its control word, rhash and key, and its
  // own snapshot, the pair read as the copy closed (its control word is the
  // copy's), from which a walk goes on.
  struct Visit {
    unsigned index;
    SlotType const* slot;
    std::uint32_t control;
    std::uint32_t rhash;
    Link own;
    Key key;
  };

  void start(Walk& walk, unsigned b) const {
    walk.predPtr = buckets_.bucket(b);
    walk.pred = Varo::loadLink(walk.predPtr);
    walk.steps = 0;
  }
  // The stable copy of slot s into `out`, with its rhash and snapshot.
  Visit copyAt(Mapped const& m, unsigned s, Entry& out) const {
    Visit v;
    v.index = s;
    // The accessor raises its error for an index out of range.
    v.slot = s < m.count ? m.slots + s : slotAt(s);
    // A slot in reach means a mapped header.
    SlotType const* lookaside = &m.header->lookaside;
    for (;;) {
      bool fromLookaside;
      v.own = Varo::copyStableLinked(v.slot, lookaside, out, v.control, v.rhash, fromLookaside);
      if (fromLookaside) ++client_->counters().lookasideReads;
      if (v.own.control == v.control) break;
    }
    anchorAt(m.header, v.slot, v.control);
    v.key = out.fwkKey();
    return v;
  }
  // The slot the predecessor names, copied into `out`; more slots than the
  // mapped slot count since the start is a cycle.
  Visit step(Walk& walk, Mapped const& m, Entry& out) const {
    if (++walk.steps > m.count) throwHashChainCycle(walk.steps, m.count);
    return copyAt(m, walk.pred.link & Varo::kIndexMask, out);
  }
  // Whether `slot` holds `key` under `control`, with the rhash it stores.
  bool holds(SlotType const* slot, std::uint32_t control, Key const& key,
             std::uint32_t& rhash) const {
    Entry copy;
    if (stableCopy(slot, copy, &rhash) != control) return false;
    return sameKey(copy.fwkKey(), key);
  }
  // Whether the predecessor changed since its snapshot (a restart).
  bool changed(Walk const& walk) const { return changed(walk.predPtr, walk.pred); }
  bool changed(Link const* pred, Link const& snapshot) const {
    if (Varo::loadControl(pred) == snapshot.control) return false;
    ++client_->counters().restarts;
    return true;
  }
  // The visited slot becomes the predecessor with its own snapshot, which
  // its copy took before the old predecessor was checked.
  static void advance(Walk& walk, Visit const& v) {
    walk.predPtr = &v.slot->head;
    walk.pred = v.own;
  }

  // A copied key belongs to bucket b under n, n / 2 or 2n buckets.
  // n is a power of two (the bucket reader maps no other count), so each
  // remainder is a mask; n never exceeds 2^29, so 2n - 1 fits.
  void homeCheck(Key const& copied, unsigned b, unsigned n) const {
    unsigned h = hashOf(copied);
    if ((h & (n - 1)) == b) return;
    if ((n >> 1) && (h & ((n >> 1) - 1)) == b) return;
    if ((h & (2 * n - 1)) == b) return;
    throwCorruptKey(b, &copied, sizeof(Key));
  }

  // Whether m is the split-order successor of b under n = 2^k buckets, n/2
  // or 2n (0 standing for the end of the table).
  static bool successorAccepted(unsigned b, unsigned m, unsigned n, unsigned k) {
    if (m == (splitSuccessor(b, k) & (n - 1))) return true;
    if ((n >> 1) && m == (splitSuccessor(b, k - 1) & ((n >> 1) - 1))) return true;
    return m == (splitSuccessor(b, k + 1) & (2 * n - 1));
  }
  // Bucket 0 is no bucket's successor.
  void markerCheck(unsigned b, unsigned named, unsigned n, unsigned k) const {
    if (named == 0 || !successorAccepted(b, named, n, k)) throwHasBucket(b, named, n);
  }
  void endCheck(unsigned b, unsigned n, unsigned k) const {
    if (!successorAccepted(b, 0, n, k)) throwHasBucket(b, 0, n);
  }

  Entry const* miss() const {
    if (buckets_.versionChanged()) buckets_.throwNumBucketsMismatch(buckets_.headerNumBuckets());
    return &Varo::AllocBase<Entry>::type_default;
  }

  // The end of a chain of bucket b in `next`: false at an accepted end of
  // the table, else `first` of the bucket an accepted marker names.
  bool chainEnd(Key const& key, unsigned b, std::uint32_t link, Entry& out, Varo::IterHint& hint,
                bool fast) const {
    unsigned n = buckets_.count();
    unsigned k = buckets_.log2();
    if ((link & Varo::kUnmarked) == Varo::kNoSlot) {
      endCheck(b, n, k);
      VARO_TRACE_AS(kNextOperation, 9, "{} failed", key);
      return false;
    }
    unsigned named = link & Varo::kIndexMask;
    markerCheck(b, named, n, k);
    if (fast) {
      VARO_TRACE_AS(kNextOperation, 9, "{} next bucket {} using {}", key, named, hint);
    } else {
      VARO_TRACE_AS(kNextOperation, 9, "{} next bucket {}", key, named);
    }
    return first(named, out, hint);
  }

  Buckets buckets_;
  Reader* client_;
};

}  // namespace VaroCore

#undef VARO_TRACE_FILE
