// The writer's index over hand-built chains: search outcomes, the corruption
// each walk reports, iteration with its fast and slow paths, and the shapes
// doubling and halving leave.
#include <memory>
#include <set>

#include "VaroCore/helpers/IndexTestSupport.h"

namespace {

using namespace IndexTest;
using Varo::SlotLink;
using W = TestWriter<FixedOps>;

class WriterIndex : public WriterFixture<FixedOps> {
 protected:
  // Grows an empty table to n buckets.
  void bucketsIs(unsigned n) {
    while (w->buckets().count() < n) w->index().growBuckets();
  }
  Entry put(std::uint32_t h, std::uint32_t id, std::uint32_t v = 1) {
    Entry e(Key{h, id}, v);
    w->insert(e);
    return e;
  }
  std::vector<Key> iterate() {
    std::vector<Key> keys;
    Entry e;
    Varo::IterHint hint;
    for (bool more = w->first(e, hint); more; more = w->next(e.fwkKey(), e, hint)) {
      keys.push_back(e.fwkKey());
      if (keys.size() > 1000) break;
    }
    return keys;
  }
  std::vector<std::string> traces;
  void captureTraces(unsigned upToLevel) {
    w->handler().levelUpToIs(upToLevel);
    Dulo::Impl::traceSinkIs([this](Dulo::Impl::TraceRecord const& r) {
      if (std::string_view(r.component ? r.component : "") == "WriterHashMap")
        traces.push_back(std::string(r.message.view()));
    });
  }
};

// ------------------------------------------------------------- find

TEST_F(WriterIndex, FindOutcomes) {
  bucketsIs(8);
  // Bucket 3 in (rhash, key) order: {3,1} {3,2} (rhash 0xc0000000), 19
  // (0xc8000000), 11 (0xd0000000).
  put(11, 0);
  put(3, 2);
  put(19, 0);
  put(3, 1);
  unsigned s31 = w->slotOf({3, 1}), s32 = w->slotOf({3, 2}), s19 = w->slotOf({19, 0}),
           s11 = w->slotOf({11, 0});
  SlotLink* head3 = w->head(3);
  auto at = [&](unsigned s) { return &w->slot(s)->head; };
  struct Case {
    char const* what;
    Key key;
    bool found;
    SlotLink* prev;
    SlotLink* curr;
  } const cases[] = {
      {"empty bucket", {5, 0}, false, w->head(5), w->head(5)},
      {"before every slot", {3, 0}, false, head3, at(s31)},
      {"first slot", {3, 1}, true, head3, at(s31)},
      {"same hash, second by key", {3, 2}, true, at(s31), at(s32)},
      {"between by key, before by rhash", {3, 3}, false, at(s32), at(s19)},
      {"last slot", {11, 0}, true, at(s19), at(s11)},
      {"after every slot", {27, 0}, false, at(s11), at(s11)},
  };
  for (auto const& c : cases) {
    SlotLink* prev = nullptr;
    SlotLink* curr = nullptr;
    unsigned h = c.key.h;
    EXPECT_EQ(w->index().find(c.key, h % 8, &prev, &curr, h), c.found) << c.what;
    EXPECT_EQ(prev, c.prev) << c.what;
    EXPECT_EQ(curr, c.curr) << c.what;
  }
  ASSERT_TRUE(chainsSound(*w));
}

TEST_F(WriterIndex, FindTraces) {
  bucketsIs(8);
  put(3, 1);
  put(11, 0);
  unsigned s11 = w->slotOf({11, 0});
  captureTraces(9);
  SlotLink* prev;
  SlotLink* curr;
  w->index().find({0, 0}, 0, &prev, &curr, 0);
  w->index().find({7, 0}, 7, &prev, &curr, 7);
  w->index().find({27, 0}, 3, &prev, &curr, 27);
  std::vector<std::string> want = {
      "0x0/0 not found curr:4 next:4",
      "0x7/0 not found curr:1073741823 next:1073741823",
      fmt::format("0x1b/0 next curr:{}", s11),
      "0x1b/0 next curr:7",
      "0x1b/0 not found curr:7 next:7",
  };
  EXPECT_EQ(traces, want);
}

TEST_F(WriterIndex, FindReportsCorruptChains) {
  bucketsIs(8);
  put(3, 1);
  put(3, 2);
  put(19, 0);
  put(11, 0);
  unsigned N = w->capacity();
  unsigned s31 = w->slotOf({3, 1}), s32 = w->slotOf({3, 2}), s19 = w->slotOf({19, 0}),
           s11 = w->slotOf({11, 0});
  SlotLink* prev = nullptr;
  SlotLink* curr = nullptr;
  auto findIn3 = [&](Key k) { w->index().find(k, 3, &prev, &curr, k.h); };

  // A bucket at the count: nothing is written to the out-parameters.
  EXPECT_EQ(corruption([&] { w->index().find({8, 0}, 8, &prev, &curr, 8); }).find("bucket:8 out of range"), 0u);
  EXPECT_EQ(prev, nullptr);
  EXPECT_EQ(curr, nullptr);

  struct Case {
    char const* what;
    std::function<void()> damage, repair;
    Key sought;
    std::string message;
  } cases[] = {
      {"unpublished slot",
       [&] { Varo::storeControl(&w->slot(s32)->head, Varo::loadControl(&w->slot(s32)->head) & ~1u); },
       [&] { Varo::storeControl(&w->slot(s32)->head, Varo::loadControl(&w->slot(s32)->head) | 1u); },
       {3, 3},
       fmt::format("slot:{} in a hash chain is not occupied", s32)},
      {"key of another bucket, passed over",
       [&] { w->slot(s19)->storeEntry(Entry(Key{20, 0}, 1)); },
       [&] { w->slot(s19)->storeEntry(Entry(Key{19, 0}, 1)); },
       {27, 0},
       fmt::format("corrupt key: slot:{} holds a key of another bucket", s19)},
      {"key of another bucket, the one sought",
       [&] { w->slot(s31)->storeEntry(Entry(Key{4, 1}, 1)); },
       [&] { w->slot(s31)->storeEntry(Entry(Key{3, 1}, 1)); },
       {3, 1},
       fmt::format("corrupt key: slot:{} holds a key of another bucket", s31)},
      {"cycle", [&] { setLink(s11, s31); }, [&] { setLink(s11, 0x80000007u); }, {27, 0},
       fmt::format("hash chain cycle: {} steps in a table of {} slots", N + 1, N)},
      {"link beyond the slots", [&] { setLink(s11, N); }, [&] { setLink(s11, 0x80000007u); },
       {27, 0}, fmt::format("out-of-range index: {} max:{}", N, N - 1)},
  };
  for (auto& c : cases) {
    c.damage();
    EXPECT_EQ(corruption([&] { findIn3(c.sought); }), c.message) << c.what;
    c.repair();
    ASSERT_TRUE(chainsSound(*w)) << c.what;
  }
}

// A chain of exactly N slots is walked; the slot table holds all of them.
TEST_F(WriterIndex, ChainOfEverySlotIsWalked) {
  unsigned N = w->capacity();
  for (unsigned i = 0; i < N; ++i) put(0, i);  // one hash: one chain
  EXPECT_EQ(w->capacity(), N);
  SlotLink* prev;
  SlotLink* curr;
  unsigned n = w->buckets().count();
  EXPECT_FALSE(w->index().find({0, N}, 0, &prev, &curr, 0));
  EXPECT_EQ(prev, curr);
  bool found;
  EXPECT_NE(w->lookup({0, N - 1}, found), nullptr);
  EXPECT_TRUE(found);
  EXPECT_EQ(n, w->buckets().count());
}

TEST_F(WriterIndex, LookupAnswersTheSlotsEntry) {
  bucketsIs(8);
  put(3, 1, 10);
  put(3, 2, 20);
  put(11, 0, 30);
  bool found = true;
  EXPECT_EQ(w->index().lookup({3, 3}, found, nullptr), nullptr);
  EXPECT_FALSE(found);
  EXPECT_EQ(w->index().lookup({5, 0}, found, nullptr), nullptr);
  Entry buffer;
  Entry const* e = w->index().lookup({3, 2}, found, &buffer);
  ASSERT_TRUE(found);
  EXPECT_EQ(e, &w->slot(w->slotOf({3, 2}))->entry);
  EXPECT_EQ(e->value, 20u);
  EXPECT_EQ(buffer, Entry());  // the third argument is not the index's
  // A passed slot of another bucket is reported even past the sought key.
  w->slot(w->slotOf({3, 1}))->storeEntry(Entry(Key{4, 1}, 1));
  EXPECT_NE(corruption([&] { w->index().lookup({11, 0}, found, nullptr); }).find("corrupt key"),
            std::string::npos);
  EXPECT_FALSE(found);
}

// ------------------------------------------------------------ first

TEST_F(WriterIndex, FirstOverEmptyBucketsAndItsChecks) {
  bucketsIs(8);
  captureTraces(9);
  Entry out(Key{99, 99}, 99);
  Varo::IterHint hint(1, 2, 3);
  EXPECT_FALSE(w->index().first(0, out, hint));
  EXPECT_EQ(traces, std::vector<std::string>{"none found!"});
  EXPECT_EQ(out, Entry(Key{99, 99}, 99));
  EXPECT_EQ(hint, Varo::IterHint(1, 2, 3));
  EXPECT_FALSE(w->index().first(7, out, hint));
  EXPECT_NE(corruption([&] { w->index().first(8, out, hint); }).find("bucket:8 out of range"),
            std::string::npos);

  put(6, 0, 1);
  put(3, 0, 2);
  EXPECT_TRUE(w->index().first(0, out, hint));
  EXPECT_EQ(out.value, 1u);
  EXPECT_EQ(hint.bucket, 6u);
  EXPECT_EQ(hint.slotIndex, w->slotOf({6, 0}));
  EXPECT_EQ(hint.controlWord, Varo::loadControl(&w->slot(hint.slotIndex)->head));
  EXPECT_TRUE(w->index().first(1, out, hint));
  EXPECT_EQ(out.value, 2u);
  EXPECT_EQ(hint.bucket, 3u);

  struct Case {
    char const* what;
    unsigned bucket;
    std::uint32_t link;
    unsigned start;
    std::string message;
  } const cases[] = {
      {"marker out of split order", 4, 0x80000006u, 0,
       "bucket:4 ends with a marker naming bucket:6, not its successor among 8 buckets"},
      {"end of table too early", 2, 0xbfffffffu, 0, "end of table reached in bucket:2 of 8 buckets"},
      {"end of table too early, marked", 2, 0xffffffffu, 0,
       "end of table reached in bucket:2 of 8 buckets"},
      {"the start bucket ends the table", 1, 0xbfffffffu, 1,
       "end of table reached in bucket:1 of 8 buckets"},
      // Bucket 0 is nobody's successor: the last bucket naming it would
      // start the table again.
      {"last bucket names bucket 0", 7, 0x80000000u, 7,
       "bucket:7 ends with a marker naming bucket:0, not its successor among 8 buckets"},
      {"head slot not published", 6, 0, 0, ""},
  };
  for (auto const& c : cases) {
    std::uint32_t before = W::linkOf(w->head(c.bucket));
    std::string message = c.message;
    if (c.link == 0) {
      unsigned s = w->slotOf({6, 0});
      Varo::storeControl(&w->slot(s)->head, Varo::loadControl(&w->slot(s)->head) & ~1u);
      message = fmt::format("slot:{} heading bucket:6 is not occupied", s);
      EXPECT_EQ(corruption([&] { w->index().first(c.start, out, hint); }), message) << c.what;
      Varo::storeControl(&w->slot(s)->head, Varo::loadControl(&w->slot(s)->head) | 1u);
      continue;
    }
    setHeadLink(c.bucket, c.link);
    EXPECT_EQ(corruption([&] { w->index().first(c.start, out, hint); }), message) << c.what;
    setHeadLink(c.bucket, before);
  }
  // A marked head link or marker changes nothing.
  setHeadLink(0, W::linkOf(w->head(0)) | Varo::kMarkBit);
  EXPECT_TRUE(w->index().first(0, out, hint));
  EXPECT_EQ(hint.bucket, 6u);
}

TEST_F(WriterIndex, SlowPathRefusesAnEndOfTableBeforeTheLastBucket) {
  bucketsIs(8);
  put(2, 0);
  put(2, 1);
  unsigned last = w->slotOf({2, 1});
  std::uint32_t marker = W::linkOf(&w->slot(last)->head);
  Entry out;
  Varo::IterHint stale;
  setLink(last, 0xbfffffffu);
  EXPECT_EQ(corruption([&] { w->index().next(Key{2, 1}, out, stale); }),
            "end of table reached in bucket:2 of 8 buckets");
  setLink(last, marker);
  EXPECT_FALSE(w->index().next(Key{2, 1}, out, stale));
}

TEST_F(WriterIndex, MarkerNamingBucketZeroEndsNoIteration) {
  bucketsIs(8);
  setHeadLink(7, 0x80000000u);
  Entry out;
  Varo::IterHint hint;
  // The hop count comes first: n hops from bucket 0.
  EXPECT_EQ(corruption([&] { w->index().first(0, out, hint); }),
            "hash bucket cycle: 8 marker steps among 8 buckets");
  // With an entry in the last bucket, both paths of next refuse the marker.
  setHeadLink(7, 0xbfffffffu);
  put(7, 0);
  unsigned s = w->slotOf({7, 0});
  setLink(s, 0x80000000u);
  ASSERT_TRUE(w->index().first(0, out, hint));
  EXPECT_EQ(corruption([&] { w->index().next(out.fwkKey(), out, hint); }),
            "bucket:7 ends with a marker naming bucket:0, not its successor among 8 buckets");
}

// ------------------------------------------------------------- next

TEST_F(WriterIndex, IterationFollowsSplitOrderOnTheFastPath) {
  bucketsIs(8);
  std::vector<Key> keys = {{0, 0}, {8, 0}, {4, 0}, {4, 1}, {2, 0}, {6, 0}, {14, 0},
                           {1, 0}, {9, 0},  {3, 0}, {7, 0}, {15, 0}};
  for (auto it = keys.rbegin(); it != keys.rend(); ++it) put(it->h, it->id);
  // Split order with (rhash, key) inside each bucket: 8 (0x10000000)
  // follows 0, 14 (0x70000000) follows 6, 9 follows 1, 15 follows 7.
  std::vector<Key> want = {{0, 0}, {8, 0}, {4, 0}, {4, 1}, {2, 0}, {6, 0}, {14, 0},
                           {1, 0}, {9, 0}, {3, 0}, {7, 0}, {15, 0}};
  EXPECT_EQ(iterate(), want);
  EXPECT_EQ(w->counters().slowPaths, 0u);
}

TEST_F(WriterIndex, NextAfterChangesTakesTheSlowPath) {
  bucketsIs(8);
  // Bucket 1 in rhash order: 1 (0x80000000), 17 (0x88000000), 9
  // (0x90000000); bucket 5: 5.
  for (std::uint32_t h : {1u, 9u, 17u, 5u}) put(h, 0, h);
  Entry e;
  Varo::IterHint hint;
  ASSERT_TRUE(w->first(e, hint));
  EXPECT_EQ(e.key.h, 1u);  // bucket 0 and 4 empty, then 2, 6, 1

  // Rewritten in place: the control word moved, same successor.
  w->insert(Entry(Key{1, 0}, 100));
  ASSERT_TRUE(w->next(e.fwkKey(), e, hint));
  EXPECT_EQ(e.key.h, 17u);
  EXPECT_EQ(w->counters().slowPaths, 1u);

  // A new entry right after the returned one: found by the slow path.
  w->insert(Entry(Key{49, 0}, 49));  // rhash 0x8c000000, between 17 and 9
  ASSERT_TRUE(w->next(e.fwkKey(), e, hint));
  EXPECT_EQ(e.key.h, 49u);
  EXPECT_EQ(w->counters().slowPaths, 2u);

  // Removed: the first entry after the removed key.
  w->remove(e.fwkKey());
  ASSERT_TRUE(w->next(e.fwkKey(), e, hint));
  EXPECT_EQ(e.key.h, 9u);
  EXPECT_EQ(w->counters().slowPaths, 3u);

  // The end of the chain: first of bucket 5, on the fast path.
  ASSERT_TRUE(w->next(e.fwkKey(), e, hint));
  EXPECT_EQ(e.key.h, 5u);
  EXPECT_EQ(hint.bucket, 5u);
  EXPECT_EQ(w->counters().slowPaths, 3u);
  Entry last = e;
  Varo::IterHint lastHint = hint;
  EXPECT_FALSE(w->next(e.fwkKey(), e, hint));
  EXPECT_EQ(e, last);
  EXPECT_EQ(hint, lastHint);

  // A fresh hint never takes the fast path; a key not in the table gives
  // the first greater entry.
  Varo::IterHint fresh;
  ASSERT_TRUE(w->next(Key{17, 0}, e, fresh));
  EXPECT_EQ(e.key.h, 9u);
  EXPECT_EQ(w->counters().slowPaths, 4u);
  Varo::IterHint past;
  EXPECT_FALSE(w->next(Key{0xffffffffu, 0}, e, past));
}

// A hint kept across a compaction that drops its slot and a growth that
// formats the slot again: the slot's first new entry brings back the saved
// control word. The slot no longer holds the key, so the answer comes from
// the key, not from the new entry's successor.
TEST_F(WriterIndex, HintOnASlotFormattedAgainDropsToTheSlowPath) {
  w.reset();
  w = std::make_unique<W>(descriptor(1024, false, /*shrinkSlots=*/true), "t/regrow");
  ASSERT_EQ(w->attach(), std::make_pair(1u, 1u));
  unsigned count = Regrowth::fill(*w);
  Entry e;
  Varo::IterHint hint;
  ASSERT_TRUE(Regrowth::walkToUpperHalf(*w, count, e, hint));
  unsigned s = hint.slotIndex;
  Regrowth::churn(*w, count, e.key.id, [&] { ASSERT_LE(w->capacity(), s); });
  ASSERT_EQ(Varo::loadControl(&w->slot(s)->head), hint.controlWord);
  ASSERT_NE(w->slot(s)->loadEntry().fwkKey(), e.fwkKey());

  Entry want;
  Varo::IterHint fresh;
  ASSERT_TRUE(w->next(e.fwkKey(), want, fresh));
  std::uint64_t slow = w->counters().slowPaths;
  Entry got;
  ASSERT_TRUE(w->next(e.fwkKey(), got, hint));
  EXPECT_EQ(got, want);
  EXPECT_EQ(w->counters().slowPaths, slow + 1);
}

// After a doubling a hint's bucket is stale: the fast path's marker check
// fails, is dropped with a level-5 trace, and the slow path answers.
TEST_F(WriterIndex, StaleHintAfterDoublingDropsToTheSlowPath) {
  bucketsIs(4);
  put(1, 0);  // bucket 1 of 4; stays in 1 of 8
  put(5, 0);  // bucket 1 of 4; moves to 5 of 8
  put(3, 0);
  Entry e;
  Varo::IterHint hint;
  ASSERT_TRUE(w->first(e, hint));
  ASSERT_TRUE(w->next(e.fwkKey(), e, hint));
  ASSERT_EQ(e.key.h, 5u);
  ASSERT_EQ(hint.bucket, 1u);
  w->index().growBuckets();
  captureTraces(5);
  // Slot 5's link still names bucket 3, which is not 1's successor among 8.
  ASSERT_TRUE(w->next(e.fwkKey(), e, hint));
  EXPECT_EQ(e.key.h, 3u);
  EXPECT_EQ(w->counters().slowPaths, 1u);
  ASSERT_EQ(traces.size(), 1u);
  EXPECT_EQ(traces[0],
            "saw exception in fast path: bucket:1 ends with a marker naming bucket:3, not its "
            "successor among 8 buckets. This might be okay, dropping to slow path to find out");
}

TEST_F(WriterIndex, SlowPathReportsWhatTheFastPathDropped) {
  bucketsIs(8);
  put(1, 0);
  put(9, 0);
  Entry e;
  Varo::IterHint hint;
  ASSERT_TRUE(w->first(e, hint));
  unsigned s9 = w->slotOf({9, 0});
  Varo::storeControl(&w->slot(s9)->head, Varo::loadControl(&w->slot(s9)->head) & ~1u);
  EXPECT_EQ(corruption([&] { w->next(e.fwkKey(), e, hint); }),
            fmt::format("slot:{} in a hash chain is not occupied", s9));
  Varo::storeControl(&w->slot(s9)->head, Varo::loadControl(&w->slot(s9)->head) | 1u);
  // Outside a validation a wrong rhash is returned by the fast path but
  // raised by a slow path that answers with it.
  w->slot(s9)->storeRhash(0x91000000u);
  ASSERT_TRUE(w->next(e.fwkKey(), e, hint));
  EXPECT_EQ(e.key.h, 9u);
  Varo::IterHint fresh;
  EXPECT_EQ(corruption([&] { w->next(Key{1, 0}, e, fresh); }),
            fmt::format("corrupt rhash: slot:{} stores 0x91000000, its key gives 0x90000000", s9));
}

// -------------------------------------------------------- doubling

struct Shape {
  char const* what;
  std::vector<std::uint32_t> hashes;  // inserted into a table of 4 buckets
};

std::string shapeName(::testing::TestParamInfo<Shape> const& info) {
  std::string n = info.param.what;
  for (char& c : n)
    if (c == ' ') c = '_';
  return n;
}

class DoublingShape : public WriterIndex, public ::testing::WithParamInterface<Shape> {};

TEST_P(DoublingShape, KeepsTheListAndCutsEachChainOnce) {
  bucketsIs(4);
  for (std::uint32_t h : GetParam().hashes) put(h, 0);
  ASSERT_EQ(w->buckets().count(), 4u);
  // Mark every slot: the marks survive every relinking.
  for (std::uint32_t h : GetParam().hashes) {
    unsigned s = w->slotOf({h, 0});
    setLink(s, W::linkOf(&w->slot(s)->head) | Varo::kMarkBit);
  }
  std::vector<Key> before = iterate();
  std::uint32_t headControls[4];
  for (unsigned b = 0; b < 4; ++b) headControls[b] = Varo::loadControl(w->head(b));
  auto v = w->buckets().headerNumBuckets();
  w->index().growBuckets();
  EXPECT_EQ(w->buckets().headerNumBuckets(), (Mem::VersionedRef<std::uint32_t>{v.version + 1, 8}));
  EXPECT_EQ(w->index().numBuckets(), 8u);
  EXPECT_EQ(w->index().quarter(), 2u);
  EXPECT_TRUE(chainsSound(*w));
  EXPECT_EQ(iterate(), before);
  for (std::uint32_t h : GetParam().hashes) {
    unsigned s = w->slotOf({h, 0});
    EXPECT_TRUE(W::linkOf(&w->slot(s)->head) & Varo::kMarkBit) << h;
  }
  for (unsigned b = 0; b < 4; ++b) {
    // A head that is cut (its chain has no staying slot) changes once.
    bool stays = false;
    for (std::uint32_t h : GetParam().hashes) stays |= h % 8 == b;
    EXPECT_EQ(Varo::loadControl(w->head(b)), headControls[b] + (stays ? 0 : 4)) << b;
    EXPECT_FALSE(W::linkOf(w->head(b)) & Varo::kMarkBit);
  }
  EXPECT_GT(w->buckets().counters().lastResize, 0.0);
  EXPECT_GE(w->buckets().counters().longestGrow, w->buckets().counters().lastResize);
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, DoublingShape,
    ::testing::Values(Shape{"empty", {}}, Shape{"all stay", {0, 8, 16}},
                      Shape{"all move", {4, 12, 20}}, Shape{"mixed", {0, 4, 8, 12}},
                      Shape{"last bucket", {3, 7, 11, 15}}, Shape{"every bucket", {0, 5, 2, 7}}),
    shapeName);

TEST_F(WriterIndex, DoublingAndHalvingRejectACyclicChain) {
  bucketsIs(4);
  put(0, 0);
  put(8, 0);
  unsigned s8 = w->slotOf({8, 0});
  setLink(s8, w->slotOf({0, 0}));
  unsigned N = w->capacity();
  std::string cycle = fmt::format("hash chain cycle: {} steps in a table of {} slots", N + 1, N);
  EXPECT_EQ(corruption([&] { w->index().growBuckets(); }), cycle);
  EXPECT_EQ(w->index().numBuckets(), 4u);
  EXPECT_EQ(corruption([&] { w->index().shrinkBuckets(); }), cycle);
}

// --------------------------------------------------------- halving

TEST_F(WriterIndex, HalvingFourToTwoOfAnEmptyTable) {
  bucketsIs(4);
  std::uint32_t c0 = Varo::loadControl(w->head(0)), c1 = Varo::loadControl(w->head(1));
  auto v = w->buckets().headerNumBuckets();
  w->index().shrinkBuckets();
  EXPECT_EQ(W::linkOf(w->head(0)), 0x80000001u);
  EXPECT_EQ(W::linkOf(w->head(1)), 0xbfffffffu);
  EXPECT_EQ(Varo::loadControl(w->head(0)), c0 + 4);
  EXPECT_EQ(Varo::loadControl(w->head(1)), c1 + 4);
  EXPECT_EQ(w->buckets().headerNumBuckets(), (Mem::VersionedRef<std::uint32_t>{v.version + 1, 2}));
  EXPECT_EQ(w->buckets().count(), 2u);
  EXPECT_EQ(w->index().quarter(), 0u);
  EXPECT_TRUE(chainsSound(*w));
}

class HalvingShape : public WriterIndex, public ::testing::WithParamInterface<Shape> {};

TEST_P(HalvingShape, JoinsEachPairOnce) {
  bucketsIs(8);
  for (std::uint32_t h : GetParam().hashes) put(h, 0);
  for (std::uint32_t h : GetParam().hashes) {
    unsigned s = w->slotOf({h, 0});
    setLink(s, W::linkOf(&w->slot(s)->head) | Varo::kMarkBit);
  }
  setHeadLink(5, W::linkOf(w->head(5)) | Varo::kMarkBit);  // never copied
  std::vector<Key> before = iterate();
  std::uint32_t upper[4];
  for (unsigned b = 4; b < 8; ++b) upper[b - 4] = Varo::loadControl(w->head(b));
  w->index().shrinkBuckets();
  EXPECT_EQ(w->buckets().count(), 4u);
  EXPECT_TRUE(chainsSound(*w));
  EXPECT_EQ(iterate(), before);
  for (std::uint32_t h : GetParam().hashes) {
    unsigned s = w->slotOf({h, 0});
    EXPECT_TRUE(W::linkOf(&w->slot(s)->head) & Varo::kMarkBit) << h;
  }
  for (unsigned b = 0; b < 4; ++b) EXPECT_FALSE(W::linkOf(w->head(b)) & Varo::kMarkBit) << b;
  // The upper heads stay in the file as they were.
  for (unsigned b = 4; b < 8; ++b) EXPECT_EQ(Varo::loadControl(w->buckets().heads() + b), upper[b - 4]);
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, HalvingShape,
    ::testing::Values(Shape{"empty", {}}, Shape{"lower only", {0, 1, 2, 3}},
                      Shape{"upper only", {4, 5, 6, 7}}, Shape{"both", {0, 4, 3, 7, 11, 15}}),
    shapeName);

TEST_F(WriterIndex, HalvingTriggers) {
  auto d = descriptor(1024, /*shrinkBuckets=*/true);
  w.reset();
  w = std::make_unique<W>(d, "t/halving");
  w->attach();
  bucketsIs(16);
  for (std::uint32_t i = 0; i < 5; ++i) put(i, 0);
  ASSERT_EQ(w->index().quarter(), 4u);
  struct Step {
    std::uint32_t removed;
    unsigned buckets;
  } const steps[] = {{0, 16}, {1, 8}, {2, 8}, {3, 4}, {4, 2}};
  for (auto const& s : steps) {
    w->remove({s.removed, 0});
    EXPECT_EQ(w->buckets().count(), s.buckets) << "after removing " << s.removed;
    EXPECT_TRUE(chainsSound(*w));
  }
  // Two buckets have a quarter of 0: never below 2.
  put(9, 0);
  w->remove({9, 0});
  EXPECT_EQ(w->buckets().count(), 2u);

  // Without the flag nothing halves.
  W plain(descriptor(1024), "t/plain");
  plain.attach();
  for (std::uint32_t i = 0; i < 40; ++i) plain.insert(Entry(Key{i, 0}, 0));
  unsigned n = plain.buckets().count();
  for (std::uint32_t i = 0; i < 40; ++i) plain.remove({i, 0});
  EXPECT_EQ(plain.buckets().count(), n);
}

// A doubling the system refuses changes nothing: the entry that triggered
// it stays, the update ends, and the next writer finds an intact table.
TEST_F(WriterIndex, RefusedDoublingEndsTheUpdate) {
  unsigned n = w->buckets().count();
  std::uint32_t i = 0;
  while (w->members() < n) put(i++, 0);
  Mem::Testing::failResizesIs(1);
  EXPECT_THROW(put(i, 0), Dulo::MemoryResourceException);
  EXPECT_FALSE(w->slotTable().inCriticalSection());
  EXPECT_EQ(w->buckets().count(), n);
  EXPECT_EQ(w->index().numBuckets(), n);
  EXPECT_EQ(iterate().size(), n + 1);
  EXPECT_TRUE(w->validate()) << w->reason().view();
  w->detach();
  EXPECT_EQ(w->attach(), std::make_pair(2u, 2u));
  EXPECT_TRUE(w->validate()) << w->reason().view();
  put(i + 1, 0);  // doubles now
  EXPECT_EQ(w->buckets().count(), 2 * n);
  EXPECT_TRUE(chainsSound(*w));
}

// With criticalTaskCheck the tasks run once 10 ms of ticks have passed; a
// rate of 0 makes that every bucket.
TEST_F(WriterIndex, ResizesRunCriticalTasks) {
  bucketsIs(8);
  double rate = Dulo::Rdtsc::calibrationRate;
  Dulo::Rdtsc::calibrationRate = 0;
  unsigned runs = 0;
  auto& root = Dulo::schedulerRootDulo();
  unsigned id = root.criticalTaskIs([&] { ++runs; });
  w->index().growBuckets();
  EXPECT_EQ(runs, 0u);
  w->criticalTaskCheckIs(true);
  w->index().growBuckets();  // 16 -> 32: 16 buckets in each pass
  EXPECT_EQ(runs, 32u);
  w->index().shrinkBuckets();  // 32 -> 16: 16 pairs
  EXPECT_EQ(runs, 48u);
  root.criticalTaskDel(id);
  Dulo::Rdtsc::calibrationRate = rate;
  EXPECT_TRUE(chainsSound(*w));
}

}  // namespace
