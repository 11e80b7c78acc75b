// The writer's hash index over a table's slot file.
//
// VaroCore::WriterHashMap owns the table's bucket file (through its bucket
// writer) and the chains that run from the bucket heads through the link
// words of the slots. It searches a chain for a key's place, looks keys up,
// iterates the split-ordered list and doubles or halves the buckets by
// relinking. Only the table's single writer calls it, on the writer's
// thread; the table writer itself links and unlinks slots at the places
// `find` hands back. Readers in other processes walk the same chains
// without locks, so every change is one 8-byte store of
// {control + 4, link} (a link keeps its own mark flag, bit 30) and the
// resizes store in the order that keeps the list whole for a reader of the
// old or the new count: doubling points the new heads into the old chains,
// publishes the doubled count and only then cuts the old chains; halving
// joins the chains, publishes the halved count and only then lowers the
// bucket writer's count. Between resizes every index operation works modulo
// the bucket writer's count, never the cached count the writer's triggers
// compare with.
//
// A resize of a large table yields to the process's critical-priority tasks
// between buckets, and those run on the writer's thread: they may read the
// table through this index while it is half relinked. The index keeps how
// far the resize has got, and while it is in flight each chain is walked
// under the count it is whole under (doubling: the old count until the
// chain is cut, the doubled one after; halving: the old count until the
// chain is joined, the halved one after), so the writer's own lookups,
// searches and iterations answer as they do between updates.
//
// A task that raises does not stop the resize: what it raises is traced at
// level 0 and the resize goes on to its end (Varo/CriticalTasks.h). The
// update that asked for the resize then completes as it would have, and the
// index is whole whenever the writer's update returns or raises. Finishing
// first and then handing the task's exception on instead would report as
// failed an update that happened, with the writer's critical section left
// open.
//
// What the index needs of its client writer is VaroCore::WriterIndexClient.
#pragma once

#include <algorithm>
#include <concepts>
#include <cstdint>

#include "Varo/CriticalTasks.h"
#include "Varo/SlotWriter.h"
#include "Varo/Validator.h"
#include "VaroCore/HashMapCommon.h"
#include "base/Trace.h"
#include "platform/VaroCore.h"

#define VARO_TRACE_FILE "VaroCore/WriterHashMap"

namespace VaroCore {

// The table writer that owns a writer's index: the table's Ops, the state
// whose seed keys hash with, its slot table, its statistics block and
// whether resizes run the critical-priority tasks.
template <class W>
concept WriterIndexClient = requires(W& w) {
  typename W::OpsType;
  { w.statefulOps() } -> std::convertible_to<typename W::OpsType::StatefulOps const&>;
  { w.slotTable() } -> std::convertible_to<Varo::SlotWriterTable<typename W::OpsType>&>;
  { w.counters() } -> std::convertible_to<Varo::Writer::Counters&>;
  { w.criticalTaskCheck() } -> std::convertible_to<bool>;
};

template <class Writer>
class WriterHashMap : public Dulo::Debuggable, public WriterHashMapCommon {
 public:
  using Ops = typename Writer::OpsType;
  using Key = typename Ops::KeyType;
  using Entry = typename Ops::ValueType;
  using SlotType = Varo::Slot<Entry>;
  using Link = Varo::SlotLink;
  using Buckets = BucketWriter<Link>;
  using ValidatorType = Varo::Validator<Ops, Writer>;

  WriterHashMap(Dulo::Platform::DebugHandler& handler, Mem::OxuRootPath const& root,
                Varo::Writer::Counters& counters, bool local, Writer& client, bool shrinkBuckets)
      : Dulo::Debuggable(handler),
        buckets_(handler, root, counters.buckets, local, 0),
        client_(&client),
        shrinkBuckets_(shrinkBuckets) {
    // Checked here, where the client is complete (it holds its index).
    static_assert(WriterIndexClient<Writer>,
                  "the client does not model VaroCore::WriterIndexClient");
  }
  WriterHashMap(WriterHashMap const&) = delete;
  WriterHashMap& operator=(WriterHashMap const&) = delete;

  Buckets& bucketWriter() { return buckets_; }
  Buckets const& bucketWriter() const { return buckets_; }

  // The cached count and quarter the writer's triggers compare with: set
  // after the bucket writer attached, and by every resize.
  unsigned numBuckets() const { return numBuckets_; }
  unsigned quarter() const { return quarter_; }
  void bucketsAttached() {
    numBuckets_ = buckets_.count();
    quarter_ = numBuckets_ >> 2;
    resize_ = Resize();
  }

  // The bucket whose chain holds the keys of `hash` now (0 with no bucket
  // file, which every operation then refuses as out of range).
  unsigned bucketOf(unsigned hash) const {
    unsigned n = buckets_.count();
    if (n == 0) return 0;
    if (!resize_.from) return hash & (n - 1);
    unsigned from = hash & (resize_.from - 1);
    unsigned to = hash & (resize_.to - 1);
    if (resize_.to > resize_.from) return resize_.cutting && from < resize_.done ? to : from;
    return to < resize_.done ? to : from;
  }

  // While set, iteration checks the rhash of every slot it returns and
  // marks the slot through it.
  ValidatorType* activeValidator() const { return validator_; }
  void activeValidatorIs(ValidatorType* v) { validator_ = v; }

  // The key's hash with the table's seed.
  unsigned hashOf(Key const& key) const { return Ops::hash(key, client_->statefulOps()); }

  // ------------------------------------------------------- searches

  // Walks the chain of `bucket` (hash mod the bucket count) for `key`. True
  // when it is there: *curr is its slot and *prev the link that names it.
  // False: *prev is where a new slot for the key belongs (it takes over
  // (*prev)'s link, then *prev is linked to it), *curr the slot the walk
  // stopped at (or *prev). Changes nothing.
  bool find(Key const& key, unsigned bucket, Link** prev, Link** curr, unsigned hash) const {
    if (bucket >= span()) buckets_.throwOutOfRange(bucket);
    bool found = search(key, bucket, countOf(bucket), hash, prev, curr, true);
    if (found) {
      VARO_TRACE(9, "{} found curr:{} next:{}", key, linkOf(*prev) & Varo::kIndexMask,
                 linkOf(*curr) & Varo::kIndexMask);
    } else {
      VARO_TRACE(9, "{} not found curr:{} next:{}", key, linkOf(*prev) & Varo::kIndexMask,
                 linkOf(*curr) & Varo::kIndexMask);
    }
    return found;
  }

  // The entry of `key` inside its slot, or null.
  Entry const* lookup(Key const& key, bool& found, void*) const {
    found = false;
    if (buckets_.count() == 0) buckets_.throwOutOfRange(0);
    unsigned h = hashOf(key);
    unsigned b = bucketOf(h);
    Link* prev;
    Link* curr;
    if (!search(key, b, countOf(b), h, &prev, &curr, false)) {
      VARO_TRACE(8, "{} not found bucket:{}", key, b);
      return nullptr;
    }
    auto* slot = reinterpret_cast<SlotType*>(curr);
    VARO_TRACE(9, "{} found bucket:{} slotId:{}", slot->loadEntry(), b,
               linkOf(prev) & Varo::kIndexMask);
    found = true;
    return &slot->entry;
  }

  // ------------------------------------------------------ iteration

  // The head of the first non-empty bucket at or after startBucket in split
  // order; false at the end of the table (out and hint untouched).
  bool first(unsigned startBucket, Entry& out, Varo::IterHint& hint) const {
    unsigned total = buckets_.count();
    if (startBucket >= span()) buckets_.throwOutOfRange(startBucket);
    unsigned b = startBucket;
    unsigned n = countOf(b);
    std::uint32_t link = linkOf(buckets_.bucket(b));
    unsigned steps = 0;
    while (link & Varo::kChainEnd) {
      if ((link & Varo::kUnmarked) == Varo::kNoSlot) {
        if (b != n - 1) throwReachedEnd(b, n);
        VARO_TRACE(8, "none found!");
        return false;
      }
      if (++steps == total) throwHashBucketCycle(steps, steps);
      unsigned named = link & Varo::kIndexMask;
      checkMarker(b, named, n, log2Of(n));
      b = named;
      n = countOf(b);
      link = linkOf(buckets_.bucket(b));
    }
    unsigned s = link & Varo::kIndexMask;
    SlotType* slot = slotAt(s);
    std::uint32_t control = Varo::loadControl(&slot->head, std::memory_order_relaxed);
    if (!(control & Varo::kPublished)) throwNotOccupied(s, b);
    out = slot->loadEntry();
    unsigned h = hashOf(out.fwkKey());
    if ((h & (n - 1)) != b) throwCorruptKey(s);
    checkAndMark(s, slot, h);
    hint = Varo::IterHint(control, s, b);
    VARO_TRACE(9, "{} found at bucket {}", out, b);
    return true;
  }

  // The entry after `key` in index order: from the hinted slot while its
  // control word is the hint's and it still holds `key` (a corruption error
  // there drops to the slow path), else from key's hash. False at the end of
  // the table.
  //
  // The key test is there because an equal control word does not prove an
  // unchanged slot: a slot dropped by a compaction and formatted again by a
  // later growth starts its control word over, and its first entry reaches
  // the value the hint saved. Holding `key`, published, the slot's link is
  // key's successor whatever happened in between.
  //
  // Every answer orders strictly after `key` in (rhash, key) order, so a
  // damaged chain ends the iteration instead of repeating it: the slow path
  // answers only a slot that orders after `key` (a loop in its walk runs
  // into the slot count), and on the fast path a successor that does not
  // order after the hinted slot (a slot linked to itself or back into its
  // chain) is corruption.
  bool next(Key const& key, Entry& out, Varo::IterHint& hint) const {
    if (hint.slotIndex < slotCount() && hint.bucket < span()) {
      SlotType* hinted = slotAt(hint.slotIndex);
      if (Varo::loadControl(&hinted->head, std::memory_order_relaxed) == hint.controlWord &&
          sameKey(keyAt(hinted), key)) {
        try {
          return fastNext(key, hinted, out, hint);
        } catch (Dulo::CorruptionDetectedException const& e) {
          VARO_TRACE(5,
                     "saw exception in fast path: {}. This might be okay, dropping to slow "
                     "path to find out",
                     e.msg());
        }
      }
    }
    return slowNext(key, out, hint);
  }

  // -------------------------------------------------------- resizes

  // Doubles the buckets: new heads into the old chains, publish, cut.
  void growBuckets() {
    unsigned n = buckets_.count();
    unsigned twice = 2 * n;
    VARO_TRACE(2, "growing from: {} to: {}", n, twice);
    Varo::CriticalTaskYield yield;
    yield.start();
    double start = Dulo::time();
    try {
      buckets_.resize(twice);
    } catch (Dulo::MemoryResourceException const&) {
      // Refused before anything changed: the index keeps n buckets and the
      // entry just added stays, so the update ends here and the next writer
      // finds an intact table instead of wiping it.
      client_->slotTable().leaveCriticalSection();
      throw;
    }
    // Kept after an exception too: it describes the chains as they are.
    resize_ = Resize{n, twice, false, 0};
    bool check = client_->criticalTaskCheck();
    for (unsigned i = 0; i < n; ++i) {
      if (i >= buckets_.count()) buckets_.throwOutOfRange(i);
      if (i + n >= buckets_.count()) buckets_.throwOutOfRange(i + n);
      Split sp = split(i, twice);
      Varo::relinkKeepingMark(buckets_.bucket(i + n), linkOf(sp.holder) & Varo::kUnmarked);
      resize_.done = i + 1;
      yieldCheck(check, yield, kGrowOperation);
    }
    auto v = buckets_.headerNumBuckets();
    buckets_.headerNumBucketsIs({v.version + 1, twice});
    resize_.cutting = true;
    resize_.done = 0;
    for (unsigned i = 0; i < n; ++i) {
      if (i >= buckets_.count()) buckets_.throwOutOfRange(i);
      Split sp = split(i, twice);
      unsigned target = sp.moving != Varo::kNoSlot ? sp.movingHash & (twice - 1) : i + n;
      Varo::relinkKeepingMark(sp.holder, Varo::kChainEnd | target);
      resize_.done = i + 1;
      yieldCheck(check, yield, kGrowOperation);
    }
    resize_ = Resize();
    double duration = Dulo::time() - start;
    auto& c = buckets_.counters();
    c.lastResize = duration;
    if (duration > c.longestGrow) c.longestGrow = duration;
    numBuckets_ = twice;
    quarter_ = twice >> 2;
  }

  // Halves the buckets: join each upper chain to its lower one, publish,
  // lower the bucket writer's count.
  void shrinkBuckets() {
    bool check = client_->criticalTaskCheck();
    double start = Dulo::time();
    unsigned n = buckets_.count();
    unsigned half = n >> 1;
    Varo::CriticalTaskYield yield;
    yield.start();
    resize_ = Resize{n, half, false, 0};
    for (unsigned i = 0; i < half; ++i) {
      if (half + i >= buckets_.count()) buckets_.throwOutOfRange(half + i);
      if (i >= buckets_.count()) buckets_.throwOutOfRange(i);
      Link* tail = chainTail(i);
      Varo::relinkKeepingMark(tail, linkOf(buckets_.bucket(i + half)) & Varo::kUnmarked);
      resize_.done = i + 1;
      yieldCheck(check, yield, kShrinkOperation);
    }
    auto v = buckets_.headerNumBuckets();
    buckets_.headerNumBucketsIs({v.version + 1, half});
    buckets_.resize(half);
    resize_ = Resize();
    double duration = Dulo::time() - start;
    auto& c = buckets_.counters();
    c.lastResize = duration;
    if (duration > c.longestShrink) c.longestShrink = duration;
    VARO_TRACE(2, "shrunk from:{} to:{} shrinkBuckets_:{} time:{}", n, half, shrinkBuckets_,
               duration);
    numBuckets_ = half;
    quarter_ = half >> 2;
  }

 private:
  static constexpr char const* kTraceComponent = "WriterHashMap";
  // The operations its helpers trace as (they serve them).
  static constexpr char const* kFindOperation = "find";
  static constexpr char const* kNextOperation = "next";
  static constexpr char const* kGrowOperation = "growBuckets";
  static constexpr char const* kShrinkOperation = "shrinkBuckets";

  static std::uint32_t linkOf(Link const* p) {
    return Varo::loadLink(p, std::memory_order_relaxed).link;
  }
  SlotType* slotAt(unsigned s) const { return client_->slotTable().slots()[s]; }
  unsigned slotCount() const { return client_->slotTable().numSlots(); }
  // The key of a slot's entry, read in place: this process alone stores
  // into the slots, so the copy of the whole entry a reader needs would buy
  // nothing here.
  static Key keyAt(SlotType const* slot) { return slot->entry.fwkKey(); }

  // A marker of bucket b must name its successor among n = 2^k buckets;
  // bucket 0 is no bucket's successor.
  void checkMarker(unsigned b, unsigned named, unsigned n, unsigned k) const {
    if (named == 0 || named != splitSuccessor(b, k)) throwHasBucket(b, named, n);
  }

  // While validating: the slot's rhash must be its key's, then it is marked.
  void checkAndMark(unsigned s, SlotType const* slot, unsigned hash) const {
    if (!validator_) return;
    std::uint32_t stored = slot->loadRhash();
    std::uint32_t expected = rhashOf(hash);
    if (stored != expected) throwCorruptRhash(s, stored, expected);
    validator_->markOccupied(s);
  }

  // One slot of a chain walk of `bucket`: counted against the slot count,
  // fetched through the bound check, published, its key of the bucket, and
  // placed against (r, key). `hash` is the hash of `key`; when it lies in
  // `bucket`, a slot that holds `key` does too, and its key is not hashed
  // again.
  struct Step {
    unsigned index;
    SlotType* slot;
    std::uint32_t link;
    std::uint32_t rhash;
    Key key;
    unsigned hash;
    int order;
  };
  Step visit(std::uint32_t link, unsigned bucket, unsigned n, unsigned N, std::uint32_t r,
             Key const& key, unsigned hash, unsigned& visits) const {
    if (++visits > N) throwHashChainCycle(visits, N);
    Step st;
    st.index = link & Varo::kIndexMask;
    st.slot = slotAt(st.index);
    Link pair = Varo::loadLink(&st.slot->head, std::memory_order_relaxed);
    if (!(pair.control & Varo::kPublished)) throwNotOccupied(st.index);
    st.link = pair.link;
    st.key = keyAt(st.slot);
    st.rhash = st.slot->loadRhash();
    st.order = chainOrder(st.rhash, st.key, r, key);
    if (st.order == 0 && (hash & (n - 1)) == bucket) {
      st.hash = hash;
      return st;
    }
    st.hash = hashOf(st.key);
    if ((st.hash & (n - 1)) != bucket) throwCorruptKey(st.index);
    return st;
  }

  // The walk of find and lookup.
  bool search(Key const& key, unsigned bucket, unsigned n, unsigned hash, Link** prev, Link** curr,
              bool traced) const {
    std::uint32_t r = rhashOf(hash);
    *prev = *curr = buckets_.bucket(bucket);
    std::uint32_t link = linkOf(*prev);
    unsigned visits = 0;
    unsigned N = slotCount();
    while (!(link & Varo::kChainEnd)) {
      Step st = visit(link, bucket, n, N, r, key, hash, visits);
      *curr = &st.slot->head;
      if (st.order == 0) return true;
      if (st.order > 0) return false;
      *prev = *curr;
      link = st.link;
      if (traced) VARO_TRACE_AS(kFindOperation, 9, "{} next curr:{}", key, link & Varo::kIndexMask);
    }
    return false;
  }

  // From `hinted`, the slot of the hint, which holds `key`.
  bool fastNext(Key const& key, SlotType const* hinted, Entry& out, Varo::IterHint& hint) const {
    unsigned n = countOf(hint.bucket);
    std::uint32_t link = linkOf(&hinted->head);
    if (!(link & Varo::kChainEnd)) {
      unsigned s = link & Varo::kIndexMask;
      SlotType* slot = slotAt(s);
      if (!(Varo::loadControl(&slot->head, std::memory_order_relaxed) & Varo::kPublished)) {
        throwNotOccupied(s);
      }
      Key successor = keyAt(slot);
      unsigned h = hashOf(successor);
      if (((h ^ hashOf(key)) & (n - 1)) != 0) throwCorruptKey(s);
      if (chainOrder(slot->loadRhash(), successor, hinted->loadRhash(), key) <= 0) {
        throwChainOrder(s, hint.slotIndex);
      }
      checkAndMark(s, slot, h);
      out = slot->loadEntry();
      VARO_TRACE_AS(kNextOperation, 9, "{} success {} using {}, saving new slot hint {}", key, out,
                    hint, s);
      hint.slotIndex = s;
      hint.controlWord = Varo::loadControl(&slot->head, std::memory_order_relaxed);
      return true;
    }
    if ((link & Varo::kUnmarked) == Varo::kNoSlot) {
      if (hint.bucket != n - 1) throwReachedEnd(hint.bucket, n);
      VARO_TRACE_AS(kNextOperation, 8, "{} failed", key);
      return false;
    }
    unsigned named = link & Varo::kIndexMask;
    checkMarker(hint.bucket, named, n, log2Of(n));
    VARO_TRACE_AS(kNextOperation, 9, "{} next bucket {} using {}", key, named, hint);
    return first(named, out, hint);
  }

  bool slowNext(Key const& key, Entry& out, Varo::IterHint& hint) const {
    ++client_->counters().slowPaths;
    if (buckets_.count() == 0) buckets_.throwOutOfRange(0);
    unsigned h = hashOf(key);
    unsigned b = bucketOf(h);
    unsigned n = countOf(b);
    unsigned k = log2Of(n);
    std::uint32_t link = linkOf(buckets_.bucket(b));
    if (link & Varo::kChainEnd) {
      if ((link & Varo::kUnmarked) == Varo::kNoSlot) {
        if (b != n - 1) throwReachedEnd(b, n);
        VARO_TRACE_AS(kNextOperation, 8, "{} failed", key);
        return false;
      }
      unsigned named = link & Varo::kIndexMask;
      checkMarker(b, named, n, k);
      VARO_TRACE_AS(kNextOperation, 8, "{} next bucket {}", key, named);
      return first(named, out, hint);
    }
    std::uint32_t r = rhashOf(h);
    unsigned visits = 0;
    unsigned N = slotCount();
    do {
      Step st = visit(link, b, n, N, r, key, h, visits);
      VARO_TRACE_AS(kNextOperation, 9, "{} comparing slot {} {}", key, st.index, st.key);
      if (st.order > 0) {
        std::uint32_t expected = rhashOf(st.hash);
        if (st.rhash != expected) throwCorruptRhash(st.index, st.rhash, expected);
        if (validator_) validator_->markOccupied(st.index);
        out = st.slot->loadEntry();
        hint = Varo::IterHint(Varo::loadControl(&st.slot->head, std::memory_order_relaxed),
                              st.index, b);
        VARO_TRACE_AS(kNextOperation, 9, "{} success {}", key, out);
        return true;
      }
      VARO_TRACE_AS(kNextOperation, 9, "{} next slotId {} success {}", key,
                    st.link & Varo::kIndexMask, st.key);
      link = st.link;
    } while (!(link & Varo::kChainEnd));
    if ((link & Varo::kUnmarked) == Varo::kNoSlot) {
      // Only the last bucket's chain ends the table, as first and the fast
      // path require.
      if (b != n - 1) throwReachedEnd(b, n);
      VARO_TRACE_AS(kNextOperation, 8, "{} failed", key);
      return false;
    }
    unsigned named = link & Varo::kIndexMask;
    checkMarker(b, named, n, k);
    VARO_TRACE_AS(kNextOperation, 9, "{} next bucket {}", key, named);
    return first(named, out, hint);
  }

  // A walk of chain b from its head while `stays(slot)` holds: the last
  // link passed (bucket b itself when none) and the first slot that does not
  // stay (kNoSlot at the chain's end). Bounded by the slot count.
  template <class Stays>
  std::pair<Link*, unsigned> walkWhile(unsigned b, Stays stays) const {
    Link* holder = buckets_.bucket(b);
    unsigned steps = 0;
    for (std::uint32_t link = linkOf(holder); !(link & Varo::kChainEnd); link = linkOf(holder)) {
      unsigned N = slotCount();
      if (++steps > N) throwHashChainCycle(steps, N);
      unsigned s = link & Varo::kIndexMask;
      SlotType* slot = slotAt(s);
      if (!stays(slot)) return {holder, s};
      holder = &slot->head;
    }
    return {holder, Varo::kNoSlot};
  }

  // The split of chain b under `count` buckets: the last link that stays
  // and the first slot that moves, with its hash.
  struct Split {
    Link* holder;
    unsigned moving;
    unsigned movingHash;
  };
  Split split(unsigned b, unsigned count) const {
    unsigned h = 0;
    auto [holder, moving] = walkWhile(b, [&](SlotType const* slot) {
      h = hashOf(keyAt(slot));
      return (h & (count - 1)) == b;
    });
    return {holder, moving, h};
  }

  // The last link of chain b (bucket b itself when it is empty).
  Link* chainTail(unsigned b) const {
    return walkWhile(b, [](SlotType const*) { return true; }).first;
  }

  // After each bucket of a resize, when the writer asked for it: the
  // critical-priority tasks, what they raise traced as the resize's.
  void yieldCheck(bool check, Varo::CriticalTaskYield& yield, char const* operation) const {
    if (!check) return;
    yield.check(client_->slotTable().tasksInUpdate(), [&](Dulo::String const& raised) {
      VARO_TRACE_AS(operation, 0, "a critical-priority task raised, the resize goes on: {}",
                    raised);
    });
  }

  // A resize in flight: the counts it goes from and to, and how many
  // chains its current pass has finished (doubling: new heads set up in
  // the split pass, chains cut in the cut pass; halving: chains joined).
  // `from` is 0 outside a resize.
  struct Resize {
    unsigned from = 0;
    unsigned to = 0;
    bool cutting = false;
    unsigned done = 0;
  };

  // The count under which chain b is whole now: its keys hash to b modulo
  // it and its end marker names b's successor under it.
  unsigned countOf(unsigned b) const {
    if (!resize_.from) return buckets_.count();
    if (resize_.to > resize_.from) {
      if (b >= resize_.from) return resize_.to;
      return resize_.cutting && b < resize_.done ? resize_.to : resize_.from;
    }
    return b < resize_.done ? resize_.to : resize_.from;
  }
  // The buckets that head a chain now: while a doubling's split pass runs,
  // the upper heads it has not set up yet hold nothing of the index.
  unsigned span() const {
    unsigned n = buckets_.count();
    if (resize_.to > resize_.from && !resize_.cutting) {
      return std::min(n, resize_.from + resize_.done);
    }
    return n;
  }

  unsigned numBuckets_ = 0;
  unsigned quarter_ = 0;
  Resize resize_;
  Buckets buckets_;
  Writer* client_;

 public:
  // The descriptor's bucket-shrinking flag; the writer's halving trigger
  // tests it.
  bool shrinkBuckets_;

 private:
  ValidatorType* validator_ = nullptr;
};

}  // namespace VaroCore

#undef VARO_TRACE_FILE
