// Test owners of the hash index: a key whose hash a test chooses, an entry
// that tells a torn copy, a writer and a reader that provide exactly the
// members the index templates need (the writer links and unlinks slots in
// the store order of the table writer), a stand-in notification channel and
// a private base directory of shared files per test.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "Varo/Operations.h"
#include "Varo/SlotReader.h"
#include "Varo/SlotWriter.h"
#include "Varo/Validator.h"
#include "Varo/VaroWriter.h"
#include "Varo/helpers/SharedDir.h"
#include "VaroCore/ReaderHashMap.h"
#include "VaroCore/WriterHashMap.h"
#include "base/Trace.h"
#include "platform/Mem.h"

namespace IndexTest {

// A key whose hash with seed 0 is `h`; a seed moves it (h ^ seed). Keys
// order by (h, id).
struct Key {
  std::uint32_t h = 0;
  std::uint32_t id = 0;
  unsigned hash(unsigned seed) const { return h ^ seed; }
  friend auto operator<=>(Key const&, Key const&) = default;
};

struct Entry {
  Key key;
  std::uint32_t value = 0;
  std::uint32_t check = 0;

  Entry() : Entry(Key{0xdddddddd, 0xdddddddd}, 0) {}
  Entry(Key k, std::uint32_t v) : key(k), value(v), check(checkOf(k, v)) {}
  Key fwkKey() const { return key; }
  bool wellFormed() const { return check == checkOf(key, value); }
  static char const* typeName() { return "IndexTest::Entry"; }
  friend bool operator==(Entry const&, Entry const&) = default;

 private:
  static std::uint32_t checkOf(Key k, std::uint32_t v) {
    return k.h * 2654435761u + k.id * 40503u + v * 977u + 0x5a5a5a5au;
  }
};

}  // namespace IndexTest

template <>
struct fmt::formatter<IndexTest::Key> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  template <class Ctx>
  auto format(IndexTest::Key const& k, Ctx& ctx) const {
    return fmt::format_to(ctx.out(), "{:#x}/{}", k.h, k.id);
  }
};

template <>
struct fmt::formatter<IndexTest::Entry> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  template <class Ctx>
  auto format(IndexTest::Entry const& e, Ctx& ctx) const {
    return fmt::format_to(ctx.out(), "{:#x}/{}={}", e.key.h, e.key.id, e.value);
  }
};

namespace IndexTest {

// Hashes fixed by the key (seed 0), with and without a notification channel,
// and hashes moved by the slot file's creationId.
using FixedOps = Varo::Ops<Key, Entry, Varo::Hash<Key, true>>;
using FixedQuietOps = Varo::Ops<Key, Entry, Varo::Hash<Key, true>, Varo::Marshal<Entry>,
                                Varo::DefaultSlotAllocator, false>;
using SeededOps = Varo::Ops<Key, Entry, Varo::Hash<Key, false>>;

// A notification channel with what the validator reads: a slot keeps one
// position, renewed by every notification, until it is tombstoned.
struct TestChannel {
  struct Position {
    unsigned slot;
    std::uint64_t sequence;
  };
  std::vector<Position> ring;
  std::vector<unsigned> map;  // slot -> position + 1
  std::uint64_t sequence = 0;
  std::uint64_t corralStart_ = 0;
  std::uint64_t corralEnd_ = 0;
  unsigned capacity = 1u << 12;
  bool valid = true;
  bool throwOther = false;  // an error the validator does not catch

  void notify(unsigned slot, unsigned = 0) {
    ++sequence;
    if (slot >= map.size()) map.resize(slot + 1, 0);
    if (map[slot]) {
      ring[map[slot] - 1].sequence = sequence;
    } else {
      ring.push_back({slot, sequence});
      map[slot] = static_cast<unsigned>(ring.size());
    }
  }
  void tombstone(unsigned slot) {
    if (slot < map.size() && map[slot]) {
      ring[map[slot] - 1].slot = 0xffffffffu;
      map[slot] = 0;
    }
  }
  void markShrinkStart() {}
  void markShrinkEnd() {}

  bool validate(unsigned, unsigned, Dulo::String& reason) const {
    if (throwOther) throw std::runtime_error("channel failed");
    if (!valid) reason = "test channel rejected";
    return valid;
  }
  unsigned ringCount() const { return static_cast<unsigned>(ring.size()); }
  unsigned ringCapacity() const { return std::max(capacity, ringCount()); }
  unsigned ringSlot(unsigned p) const { return ring[p].slot; }
  std::uint64_t ringSequence(unsigned p) const { return ring[p].sequence; }
  unsigned positionMapSize() const { return static_cast<unsigned>(map.size()); }
  unsigned positionMapValue(unsigned s) const { return map[s]; }
  std::uint64_t corralStart() const { return corralStart_; }
  std::uint64_t corralEnd() const { return corralEnd_; }
};

inline Varo::MapDescriptor descriptor(unsigned size, bool shrinkBuckets = false,
                                      bool shrinkSlots = false) {
  Varo::MapDescriptor d(size);
  d.localMem_ = false;
  d.shrinkBuckets_ = shrinkBuckets;
  d.shrinkSlots_ = shrinkSlots;
  return d;
}

// The owner of a writer's index.
template <class O>
class TestWriter {
 public:
  using OpsType = O;
  using Index = VaroCore::WriterHashMap<TestWriter>;
  using SlotTable = Varo::SlotWriterTable<O>;
  using SlotType = Varo::Slot<Entry>;
  using ValidatorType = Varo::Validator<O, TestWriter>;

  explicit TestWriter(Varo::MapDescriptor desc, char const* name = "t/index",
                      unsigned fenix = 0x10001)
      : handler_(Dulo::String("index-writer")),
        root_(Dulo::String(name)),
        desc_(desc),
        slots_(handler_, root_, desc_, stateful_, counters_),
        index_(handler_, root_, counters_, desc_.localMem_, *this, desc_.shrinkBuckets_),
        criticalTaskCheck_(desc.criticalTaskCheck_),
        fenix_(fenix) {}

  // ------------------------------------------ what the index needs
  typename O::StatefulOps const& statefulOps() const { return stateful_; }
  SlotTable& slotTable() { return slots_; }
  SlotTable const& slotTable() const { return slots_; }
  Varo::Writer::Counters& counters() { return counters_; }
  bool criticalTaskCheck() const { return criticalTaskCheck_; }

  // ------------------------------------- what the validator needs
  Index& index() { return index_; }
  unsigned capacity() const { return slots_.numSlots(); }
  Mem::OxuRootPath const& rootPath() const { return root_; }
  TestChannel& notificationWriter() { return channel_; }
  TestChannel const& notificationWriter() const { return channel_; }
  bool next(Key const& key, Entry& out, Varo::IterHint& hint) {
    return index_.next(key, out, hint);
  }

  // -------------------------------------------------- the writer
  Dulo::Platform::DebugHandler& handler() { return handler_; }
  unsigned fenix() const { return fenix_; }
  void criticalTaskCheckIs(bool on) { criticalTaskCheck_ = on; }
  unsigned members() const { return slots_.header()->occupancy(); }
  VaroCore::BucketWriter<Varo::SlotLink>& buckets() { return index_.bucketWriter(); }

  // The attach results of the slot file and the bucket file.
  std::pair<unsigned, unsigned> attach() {
    counters_.reset();
    unsigned s = slots_.attach(fenix_);
    unsigned b = index_.bucketWriter().attach(fenix_);
    if ((s | b) == 1 || (s | b) == 2) index_.bucketsAttached();
    return {s, b};
  }
  void detach() {
    index_.bucketWriter().detach();
    slots_.detach();
  }

  // Inserts or rewrites; true for a new key.
  bool insert(Entry const& e) {
    Key k = e.fwkKey();
    unsigned h = index_.hashOf(k);
    unsigned b = index_.bucketOf(h);
    auto section = slots_.enterCriticalSection();
    Varo::SlotLink* prev;
    Varo::SlotLink* curr;
    if (index_.find(k, b, &prev, &curr, h)) {
      unsigned s = linkOf(prev) & Varo::kIndexMask;
      slots_.rewrite(s, e);
      channel_.notify(s);
      return false;
    }
    unsigned s = Varo::ChainLinks<O>::linkNew(slots_, prev, curr, h, e);
    if (members() > index_.numBuckets()) index_.growBuckets();
    channel_.notify(s);
    return true;
  }

  // Removes; the search runs before the critical section.
  bool remove(Key const& k) {
    unsigned h = index_.hashOf(k);
    unsigned b = index_.bucketOf(h);
    Varo::SlotLink* prev;
    Varo::SlotLink* curr;
    if (!index_.find(k, b, &prev, &curr, h)) return false;
    auto section = slots_.enterCriticalSection();
    unsigned s = Varo::ChainLinks<O>::unlink(slots_, prev);
    ++counters_.removes;
    channel_.notify(s);
    if (slots_.compactionThreshold()) {
      Compaction c{this};
      slots_.compact(slots_.compactionTarget(), c, channel_);
    }
    if (index_.shrinkBuckets_ && members() < index_.quarter()) index_.shrinkBuckets();
    return true;
  }

  Entry const* lookup(Key const& k, bool& found) {
    ++counters_.lookups;
    return index_.lookup(k, found, nullptr);
  }
  bool first(Entry& out, Varo::IterHint& hint) { return index_.first(0, out, hint); }

  // The writer's validation: the validator is the index's active one for the
  // run, and no longer afterwards whatever happens.
  bool validate() {
    ValidatorType v(handler_, capacity());
    v.writerIs(*this);
    index_.activeValidatorIs(&v);
    struct Clear {
      Index& index;
      ~Clear() { index.activeValidatorIs(nullptr); }
    } clear{index_};
    bool ok = v.validate(fenix_);
    reason_ = v.reason();
    return ok;
  }
  Dulo::String const& reason() const { return reason_; }

  // Raw access for tests that build or damage chains.
  SlotType* slot(unsigned s) { return slots_.slots()[s]; }
  Varo::SlotLink* head(unsigned b) { return buckets().bucket(b); }
  // The slot that holds `k`, or kNoSlot.
  unsigned slotOf(Key const& k) {
    unsigned h = index_.hashOf(k);
    Varo::SlotLink* prev;
    Varo::SlotLink* curr;
    if (!index_.find(k, index_.bucketOf(h), &prev, &curr, h)) return Varo::kNoSlot;
    return linkOf(prev) & Varo::kIndexMask;
  }

  static std::uint32_t linkOf(Varo::SlotLink const* p) {
    return Varo::loadLink(p, std::memory_order_relaxed).link;
  }

 private:
  // What the slot table's compaction asks of the index.
  struct Compaction {
    TestWriter* w;
    Varo::SlotLink* predecessorLink(unsigned slot) {
      Key k = w->slot(slot)->loadEntry().fwkKey();
      unsigned h = w->index_.hashOf(k);
      Varo::SlotLink* prev;
      Varo::SlotLink* curr;
      if (!w->index_.find(k, w->index_.bucketOf(h), &prev, &curr, h)) return nullptr;
      return prev;
    }
  };

  Dulo::Platform::DebugHandler handler_;
  Mem::OxuRootPath root_;
  Varo::MapDescriptor desc_;
  typename O::StatefulOps stateful_;
  Varo::Writer::Counters counters_;
  SlotTable slots_;
  Index index_;
  TestChannel channel_;
  bool criticalTaskCheck_;
  unsigned fenix_;
  Dulo::String reason_;
};

// The owner of a reader's index, with the plain reader's remap-and-retry
// loops around it.
template <class O>
class TestReader {
 public:
  using OpsType = O;
  using Index = VaroCore::ReaderHashMap<TestReader>;
  using Key = typename O::KeyType;
  using Entry = typename O::ValueType;

  explicit TestReader(char const* name = "t/index")
      : handler_(Dulo::String("index-reader")),
        root_(Dulo::String(name)),
        slots_(handler_, root_, stateful_, counters_),
        index_(handler_, root_, counters_, *this) {}

  // ------------------------------------------ what the index needs
  typename O::StatefulOps const& statefulOps() const { return stateful_; }
  Varo::SlotReaderTable<O>& slotTable() { return slots_; }
  Varo::Reader::Counters& counters() { return counters_; }
  // The index sets the anchor right after every stable copy; a test's
  // hook runs there, between a copy and the checks that follow it.
  Mem::VersionAnchor& versionAnchor() {
    if (onCopy) onCopy();
    return slots_.versionAnchor();
  }
  Entry& entryBuffer() { return buffer_; }
  std::function<void()> onCopy;

  // -------------------------------------------------- the reader
  Dulo::Platform::DebugHandler& handler() { return handler_; }
  Index& index() { return index_; }
  VaroCore::BucketReader<Varo::SlotLink>& buckets() { return index_.bucketReader(); }
  unsigned retries() const { return retries_; }

  bool attach() {
    if (!slots_.attach() || !index_.bucketReader().attach()) return false;
    slots_.doResize();
    return true;
  }
  void detach() {
    index_.bucketReader().detach();
    slots_.detach();
  }
  bool doResize() {
    bool changed = slots_.doResize();
    auto& b = index_.bucketReader();
    if (b.mapped() && b.headerVersion() != b.cachedNumBuckets().version) {
      b.doResize();
      changed = true;
    }
    return changed;
  }

  Entry const* lookup(Key const& k, bool& found, Entry* out = nullptr) {
    for (;;) {
      Entry const* p = retrying([&] { return index_.lookup(k, found, out); });
      if (!p) continue;
      if (!found) {
        slots_.versionAnchor() = Mem::VersionAnchor();
        if (out) *out = *p;
      }
      return p;
    }
  }
  bool first(Entry& out, Varo::IterHint& hint) {
    bool r = false;
    while (!retrying([&] {
      r = index_.first(0, out, hint);
      return true;
    })) {
    }
    if (!r) {
      out = Varo::AllocBase<Entry>::type_default;
      slots_.versionAnchor() = Mem::VersionAnchor();
    }
    return r;
  }
  bool next(Key const& k, Entry& out, Varo::IterHint& hint) {
    bool r = false;
    while (!retrying([&] {
      r = index_.next(k, out, hint);
      return true;
    })) {
      hint.bucket = 0xffffffffu;
    }
    if (!r) slots_.versionAnchor() = Mem::VersionAnchor();
    return r;
  }
  // Every entry through first and next.
  std::vector<Entry> all() {
    std::vector<Entry> out;
    Entry e;
    Varo::IterHint hint;
    for (bool more = first(e, hint); more; more = next(e.fwkKey(), e, hint)) out.push_back(e);
    return out;
  }

 private:
  // One call: its result, or a null/false result when a remap (after an
  // error or after the call) means it must be made again.
  template <class F>
  auto retrying(F f) -> decltype(f()) {
    decltype(f()) r{};
    try {
      r = f();
    } catch (Dulo::CorruptionDetectedException const&) {
      if (!doResize()) throw;
      ++retries_;
      return decltype(f()){};
    }
    if (doResize()) {
      ++retries_;
      return decltype(f()){};
    }
    return r;
  }

  Dulo::Platform::DebugHandler handler_;
  Mem::OxuRootPath root_;
  typename O::StatefulOps stateful_;
  Varo::Reader::Counters counters_;
  Varo::SlotReaderTable<O> slots_;
  Index index_;
  Entry buffer_;
  unsigned retries_ = 0;
};

// A table that reuses a slot under a control word it had before: keys of
// three hashes (long chains) fill four times the slot file's minimum size;
// `churn` removes all but every sixteenth and `keep`, so the file compacts
// and shrinks, runs `between`, and puts them back, so it grows and formats
// the dropped slots again.
struct Regrowth {
  static Key keyOf(std::uint32_t i) { return Key{(i % 3) * 0x9e3779b1u, i}; }
  template <class W>
  static unsigned fill(W& w) {
    unsigned count = 4 * w.slotTable().minSize();
    for (std::uint32_t i = 0; i < count; ++i) w.insert(Entry(keyOf(i), 1));
    return count;
  }
  template <class W, class F>
  static void churn(W& w, unsigned count, std::uint32_t keep, F between) {
    auto churned = [&](std::uint32_t i) { return i % 16 != 0 && i != keep; };
    for (std::uint32_t i = 0; i < count; ++i)
      if (churned(i)) w.remove(keyOf(i));
    between();
    for (std::uint32_t i = 0; i < count; ++i)
      if (churned(i)) w.insert(Entry(keyOf(i), 1));
  }
  // Iterates a writer or reader up to its first entry in the upper half of
  // the `count` slots fill() used, which a shrink moves; false when none is.
  template <class R>
  static bool walkToUpperHalf(R& r, unsigned count, Entry& e, Varo::IterHint& hint) {
    bool more = r.first(e, hint);
    while (more && hint.slotIndex < count / 2) more = r.next(e.fwkKey(), e, hint);
    return more;
  }
};

// The split-order position of an entry: (rhash, key).
using Rank = std::pair<std::uint32_t, Key>;
template <class Index>
Rank rankOf(Index const& index, Key const& k) {
  return {VaroCore::rhashOf(index.hashOf(k)), k};
}

// Checks every chain of the writer's index: each slot published, in its
// bucket, strictly ascending by (rhash, key) with its stored rhash right,
// and each chain ending with its bucket's marker. Returns the number of
// entries, or a failure text.
template <class W>
::testing::AssertionResult chainsSound(W& w, unsigned* entries = nullptr) {
  auto& bw = w.buckets();
  unsigned n = bw.count();
  unsigned total = 0;
  for (unsigned b = 0; b < n; ++b) {
    std::uint32_t link = W::linkOf(bw.bucket(b));
    bool havePrev = false;
    Rank prev;
    unsigned steps = 0;
    while (!(link & Varo::kChainEnd)) {
      unsigned s = link & Varo::kIndexMask;
      auto* slot = w.slot(s);
      if (++steps > w.capacity()) return ::testing::AssertionFailure() << "cycle in bucket " << b;
      if (!(Varo::loadControl(&slot->head) & Varo::kPublished))
        return ::testing::AssertionFailure() << "unpublished slot " << s;
      Key k = slot->loadEntry().fwkKey();
      unsigned h = w.index().hashOf(k);
      if (h % n != b) return ::testing::AssertionFailure() << "slot " << s << " not of bucket " << b;
      if (slot->loadRhash() != VaroCore::rhashOf(h))
        return ::testing::AssertionFailure() << "wrong rhash in slot " << s;
      Rank r = rankOf(w.index(), k);
      if (havePrev && !(prev < r)) return ::testing::AssertionFailure() << "bucket " << b << " unsorted";
      prev = r;
      havePrev = true;
      ++total;
      link = W::linkOf(&slot->head);
    }
    std::uint32_t want = VaroCore::markerOf(b, n, bw.log2());
    if ((link & Varo::kUnmarked) != want)
      return ::testing::AssertionFailure()
             << "bucket " << b << " ends with " << std::hex << link << " not " << want;
  }
  if (entries) *entries = total;
  return ::testing::AssertionSuccess();
}

using VaroTest::SharedDir;

// A writer attached to new files in a private directory, with the damage a
// test does to its chains.
template <class O = FixedOps>
class WriterFixture : public SharedDir {
 protected:
  void SetUp() override {
    SharedDir::SetUp();
    w = std::make_unique<TestWriter<O>>(descriptor(1024));
    ASSERT_EQ(w->attach(), std::make_pair(1u, 1u));
  }
  void TearDown() override {
    Dulo::Impl::traceSinkIs({});
    w.reset();
    SharedDir::TearDown();
  }
  void setLink(unsigned slot, std::uint32_t link) { keepControl(&w->slot(slot)->head, link); }
  void setHeadLink(unsigned b, std::uint32_t link) { keepControl(w->head(b), link); }
  void publishedIs(unsigned slot, bool on) {
    Varo::SlotLink* p = &w->slot(slot)->head;
    std::uint32_t c = Varo::loadControl(p);
    Varo::storeControl(p, on ? (c | 1u) : (c & ~1u));
  }
  static void keepControl(Varo::SlotLink* p, std::uint32_t link) {
    Varo::storeLink(p, {Varo::loadLink(p).control, link});
  }
  std::unique_ptr<TestWriter<O>> w;
};

// The message of the corruption error `f` raises, or "<none>".
template <class F>
std::string corruption(F&& f) {
  try {
    f();
  } catch (Dulo::CorruptionDetectedException const& e) {
    return std::string(e.msg().view());
  }
  return "<none>";
}

}  // namespace IndexTest
