// A reader's index over chains a writer in the same process builds or
// damages: stable copies, restarts, the checks that tolerate a resize in
// flight, and the errors that make the plain reader remap.
#include <memory>

#include "VaroCore/helpers/IndexTestSupport.h"

namespace {

using namespace IndexTest;
using Varo::SlotLink;
using W = TestWriter<FixedOps>;
using R = TestReader<FixedOps>;

class ReaderIndex : public WriterFixture<FixedOps> {
 protected:
  void TearDown() override {
    r.reset();
    WriterFixture::TearDown();
  }
  // A writer of n empty buckets and a reader that maps them.
  void bucketsIs(unsigned n) {
    while (w->buckets().count() < n) w->index().growBuckets();
    attachReader();
  }
  void attachReader() {
    r = std::make_unique<R>();
    ASSERT_TRUE(r->attach());
  }
  void put(std::uint32_t h, std::uint32_t id = 0, std::uint32_t v = 1) {
    w->insert(Entry(Key{h, id}, v));
    r->doResize();
  }
  void bump(SlotLink* p) {  // a relinking to the same place
    SlotLink l = Varo::loadLink(p);
    Varo::storeLink(p, {l.control + 4, l.link});
  }

  std::unique_ptr<R> r;
};

TEST_F(ReaderIndex, DetachedBucketTable) {
  R detached;
  std::vector<std::string> traces;
  detached.handler().levelUpToIs(5);
  Dulo::Impl::traceSinkIs([&](Dulo::Impl::TraceRecord const& t) {
    traces.push_back(std::string(t.message.view()));
  });
  bool found = true;
  EXPECT_EQ(detached.index().lookup({1, 0}, found, nullptr), &Varo::AllocBase<Entry>::type_default);
  EXPECT_FALSE(found);
  EXPECT_EQ(traces, std::vector<std::string>{"bucket table detached"});
  Entry e;
  Varo::IterHint hint(0, 0, 0);
  EXPECT_NE(corruption([&] { detached.index().first(0, e, hint); }).find("bucket:0 out of range"),
            std::string::npos);
  // No bucket count to divide by: an error, not a crash.
  EXPECT_NE(corruption([&] { detached.index().next({1, 0}, e, hint); }).find("out of range"),
            std::string::npos);
}

TEST_F(ReaderIndex, LookupHitsMissesAndTheVersionAnchor) {
  bucketsIs(8);
  put(3, 1, 10);
  put(3, 2, 20);
  put(11, 0, 30);
  Entry buffer;
  bool found = false;
  Entry const* e = r->index().lookup({3, 2}, found, &buffer);
  ASSERT_TRUE(found);
  EXPECT_EQ(e, &buffer);
  EXPECT_EQ(buffer, Entry(Key{3, 2}, 20));
  unsigned s = w->slotOf({3, 2});
  Mem::VersionAnchor const& a = r->slotTable().versionAnchor();
  EXPECT_EQ(a.version, Varo::loadControl(&w->slot(s)->head));
  EXPECT_EQ(a.offset, static_cast<std::int32_t>(608 + 32 * (s + 1)));
  EXPECT_EQ(a.base, r->slotTable().header());
  // Without a buffer the reader's own entry buffer is filled.
  e = r->index().lookup({11, 0}, found, nullptr);
  EXPECT_TRUE(found);
  EXPECT_EQ(e, &r->entryBuffer());
  EXPECT_EQ(e->value, 30u);
  // Misses: an absent key between two, and an empty bucket.
  unsigned restarts = r->counters().restarts;
  EXPECT_EQ(r->index().lookup({3, 3}, found, nullptr), &Varo::AllocBase<Entry>::type_default);
  EXPECT_FALSE(found);
  EXPECT_EQ(r->index().lookup({5, 0}, found, nullptr), &Varo::AllocBase<Entry>::type_default);
  EXPECT_EQ(r->counters().restarts, restarts);
}

// A miss after the writer resized raises, so the caller remaps; a hit does
// not look at the version.
TEST_F(ReaderIndex, MissAfterAResizeRaisesTheMismatch) {
  bucketsIs(4);
  put(1, 0);
  put(9, 0);
  put(5, 0);
  w->index().growBuckets();  // 5 moves to bucket 5, beyond the reader's 4
  bool found = false;
  EXPECT_NE(r->index().lookup({1, 0}, found, nullptr), nullptr);
  EXPECT_TRUE(found);
  // Key 5's walk from bucket 1 meets the cut: the marker names bucket 5.
  EXPECT_NE(corruption([&] { r->index().lookup({5, 0}, found, nullptr); })
                .find("bucket:5 out of range numBuckets:4"),
            std::string::npos);
  // Key 17 (rhash 0x88000000) stops at 9 (0x90000000): a miss, but the
  // count has changed.
  EXPECT_EQ(corruption([&] { r->index().lookup({17, 0}, found, nullptr); })
                .rfind("numBuckets changed to {value:8 version:", 0),
            0u);
  // The plain reader's loop remaps and answers.
  EXPECT_NE(r->lookup({5, 0}, found), nullptr);
  EXPECT_TRUE(found);
  EXPECT_EQ(r->buckets().count(), 8u);
  r->lookup({17, 0}, found);
  EXPECT_FALSE(found);
}

TEST_F(ReaderIndex, RewriteInProgressIsReadFromTheLookasideSlot) {
  bucketsIs(8);
  put(3, 1, 10);
  unsigned s = w->slotOf({3, 1});
  auto* la = &w->slotTable().header()->lookaside;
  la->storeEntry(Entry(Key{3, 1}, 9));
  la->storeRhash(VaroCore::rhashOf(3));
  SlotLink* p = &w->slot(s)->head;
  std::uint32_t c = Varo::loadControl(p);
  Varo::storeControl(p, c + 2);  // the writer is copying
  w->slot(s)->storeEntry(Entry(Key{3, 1}, 0xbad));
  bool found = false;
  unsigned before = r->counters().lookasideReads;
  Entry const* e = r->index().lookup({3, 1}, found, nullptr);
  ASSERT_TRUE(found);
  EXPECT_EQ(e->value, 9u);
  EXPECT_EQ(r->counters().lookasideReads, before + 1);
  EXPECT_EQ(r->slotTable().versionAnchor().version, c + 2);
  Entry out;
  Varo::IterHint hint;
  ASSERT_TRUE(r->index().first(3, out, hint));
  EXPECT_EQ(out.value, 9u);
  EXPECT_EQ(hint.controlWord, c + 2);
}

// A predecessor that changes between the copy and its check restarts the
// walk from the bucket head; so does one that changed while its successor
// was not yet published: a busy writer is no corruption.
TEST_F(ReaderIndex, ChangedPredecessorRestarts) {
  bucketsIs(8);
  put(3, 1, 10);
  put(3, 2, 20);
  unsigned s1 = w->slotOf({3, 1}), s2 = w->slotOf({3, 2});
  int copies = 0;
  r->onCopy = [&] {
    if (++copies == 2) bump(&w->slot(s1)->head);
  };
  bool found = false;
  unsigned restarts = r->counters().restarts;
  EXPECT_EQ(r->index().lookup({3, 2}, found, nullptr)->value, 20u);
  EXPECT_EQ(r->counters().restarts, restarts + 1);

  publishedIs(s2, false);
  copies = 0;
  r->onCopy = [&] {
    if (++copies == 2) {
      publishedIs(s2, true);
      bump(&w->slot(s1)->head);
    }
  };
  EXPECT_EQ(r->index().lookup({3, 2}, found, nullptr)->value, 20u);
  EXPECT_EQ(r->counters().restarts, restarts + 2);

  // Reached through an unchanged predecessor an unpublished slot is
  // corruption.
  r->onCopy = nullptr;
  publishedIs(s2, false);
  EXPECT_EQ(corruption([&] { r->index().lookup({3, 2}, found, nullptr); }).rfind(fmt::format("slot:{} (key:", s2), 0), 0u);
  Entry e;
  Varo::IterHint hint;
  ASSERT_TRUE(r->index().first(3, e, hint));
  EXPECT_EQ(corruption([&] { r->index().next(e.fwkKey(), e, hint); }).rfind(fmt::format("slot:{} (key:", s2), 0), 0u);
  Varo::IterHint fresh;
  EXPECT_NE(corruption([&] { r->index().next(Key{3, 1}, e, fresh); }).find("2 steps from its bucket"),
            std::string::npos);
}

TEST_F(ReaderIndex, LookupChecks) {
  bucketsIs(8);
  put(2, 0);
  put(10, 0);
  put(18, 0);
  unsigned s2 = w->slotOf({2, 0}), s10 = w->slotOf({10, 0}), s18 = w->slotOf({18, 0});
  unsigned N = r->slotTable().mappedSlots();
  bool found;
  // A passed key that fits bucket 2 only under 4 buckets is accepted (a
  // halving in flight); one of neither count names bucket 2.
  w->slot(s2)->storeEntry(Entry(Key{6, 0}, 1));
  w->slot(s2)->storeRhash(VaroCore::rhashOf(2));
  EXPECT_NE(r->index().lookup({10, 0}, found, nullptr), nullptr);
  EXPECT_TRUE(found);
  w->slot(s2)->storeEntry(Entry(Key{5, 0}, 1));
  EXPECT_NE(corruption([&] { r->index().lookup({10, 0}, found, nullptr); })
                .find("does not belong to bucket:2"),
            std::string::npos);
  w->slot(s2)->storeEntry(Entry(Key{2, 0}, 1));
  // A cycle, counted per walk.
  setLink(s18, s2);
  EXPECT_EQ(corruption([&] { r->index().lookup({26, 0}, found, nullptr); }),
            fmt::format("hash chain cycle: {} steps in a table of {} slots", N + 1, N));
  // A link beyond the mapped slots.
  setLink(s18, N);
  EXPECT_EQ(corruption([&] { r->index().lookup({26, 0}, found, nullptr); }),
            fmt::format("out-of-range index:{} numSlots:{}", N, N));
  // A marker below the count ends the search as a miss, one at or beyond it
  // is out of range.
  setLink(s18, 0x80000003u);
  EXPECT_EQ(r->index().lookup({26, 0}, found, nullptr), &Varo::AllocBase<Entry>::type_default);
  setLink(s18, 0x80000008u);
  EXPECT_NE(corruption([&] { r->index().lookup({26, 0}, found, nullptr); }).find("bucket:8 out of range"),
            std::string::npos);
  setLink(s18, 0x80000006u);
  (void)s10;
}

TEST_F(ReaderIndex, FirstAcceptsHalfAndDoubleTheCount) {
  bucketsIs(8);
  Entry e;
  Varo::IterHint hint(1, 2, 3);
  std::vector<std::string> traces;
  r->handler().levelUpToIs(8);
  Dulo::Impl::traceSinkIs([&](Dulo::Impl::TraceRecord const& t) {
    traces.push_back(std::string(t.message.view()));
  });
  EXPECT_FALSE(r->index().first(0, e, hint));
  EXPECT_EQ(traces, std::vector<std::string>{"none found!"});
  EXPECT_EQ(hint, Varo::IterHint(1, 2, 3));
  EXPECT_NE(corruption([&] { r->index().first(8, e, hint); }).find("bucket:8 out of range"),
            std::string::npos);

  struct Case {
    char const* what;
    unsigned bucket;
    std::uint32_t link;
    std::string error;  // empty: false, the end accepted
  } const cases[] = {
      {"marker of the halved count", 0, 0x80000002u, ""},
      {"marker of the doubled count", 0, 0x80000008u, "bucket:8 out of range"},
      {"marker of no count", 0, 0x80000006u,
       "bucket:0 ends with a marker naming bucket:6, not its successor among 8 buckets"},
      {"marker naming bucket 0", 7, 0x80000000u,
       "bucket:7 ends with a marker naming bucket:0, not its successor among 8 buckets"},
      {"end of the halved table", 3, 0xbfffffffu, ""},
      {"end too early", 5, 0xbfffffffu,
       "bucket:5 ends with a marker naming bucket:0, not its successor among 8 buckets"},
  };
  for (auto const& c : cases) {
    std::uint32_t before = W::linkOf(w->head(c.bucket));
    setHeadLink(c.bucket, c.link);
    unsigned start = c.bucket == 5 ? 1 : c.bucket == 3 ? 1 : c.bucket;
    if (c.error.empty()) {
      EXPECT_FALSE(r->index().first(start, e, hint)) << c.what;
    } else {
      EXPECT_NE(corruption([&] { r->index().first(start, e, hint); }).find(c.error),
                std::string::npos)
          << c.what;
    }
    setHeadLink(c.bucket, before);
  }
  // A head key of bucket 2 whose hash is 6 fits 2 under 4 buckets; 5 fits
  // no count.
  put(2, 0);
  unsigned s = w->slotOf({2, 0});
  w->slot(s)->storeEntry(Entry(Key{6, 0}, 1));
  ASSERT_TRUE(r->index().first(2, e, hint));
  EXPECT_EQ(hint, Varo::IterHint(Varo::loadControl(&w->slot(s)->head), s, 2));
  w->slot(s)->storeEntry(Entry(Key{5, 0}, 1));
  EXPECT_NE(corruption([&] { r->index().first(2, e, hint); }).find("does not belong to bucket:2"),
            std::string::npos);
  EXPECT_EQ(e.key.h, 5u);  // the copy is in out
}

TEST_F(ReaderIndex, TwoBucketsEndEitherBucket) {
  attachReader();
  ASSERT_EQ(r->buckets().count(), 2u);
  setHeadLink(0, 0xbfffffffu);
  Entry e;
  Varo::IterHint hint;
  EXPECT_FALSE(r->index().first(0, e, hint));
  setHeadLink(0, 0x80000001u);
  EXPECT_FALSE(r->index().first(0, e, hint));
}

TEST_F(ReaderIndex, IterationFastAndSlowPaths) {
  bucketsIs(8);
  for (std::uint32_t h : {0u, 8u, 4u, 2u, 6u, 1u, 9u, 5u, 3u, 7u}) put(h, 0, h);
  std::vector<std::uint32_t> want = {0, 8, 4, 2, 6, 1, 9, 5, 3, 7};
  std::vector<std::uint32_t> got;
  for (auto const& e : r->all()) got.push_back(e.key.h);
  EXPECT_EQ(got, want);
  EXPECT_EQ(r->counters().unusableHints, 0u);

  Entry e;
  Varo::IterHint hint;
  ASSERT_TRUE(r->first(e, hint));  // 0
  ASSERT_TRUE(r->next(e.fwkKey(), e, hint));  // 8
  // A rewrite of the returned entry: slow path, same successor.
  w->insert(Entry(Key{8, 0}, 88));
  ASSERT_TRUE(r->next(e.fwkKey(), e, hint));
  EXPECT_EQ(e.key.h, 4u);
  EXPECT_EQ(r->counters().unusableHints, 1u);
  // A key the hinted slot does not hold is followed, not the hint.
  Entry other;
  Varo::IterHint otherHint = hint;
  ASSERT_TRUE(r->next(Key{6, 0}, other, otherHint));
  EXPECT_EQ(other.key.h, 1u);
  EXPECT_EQ(r->counters().unusableHints, 2u);
  ASSERT_TRUE(r->next(e.fwkKey(), e, hint));
  EXPECT_EQ(e.key.h, 2u);
  // A removed key: the first entry after it.
  w->remove({2, 0});
  ASSERT_TRUE(r->next(e.fwkKey(), e, hint));
  EXPECT_EQ(e.key.h, 6u);
  EXPECT_EQ(r->counters().unusableHints, 3u);
  // A default hint: slow path.
  Varo::IterHint fresh;
  ASSERT_TRUE(r->next(Key{5, 0}, e, fresh));
  EXPECT_EQ(e.key.h, 3u);
  EXPECT_EQ(r->counters().unusableHints, 4u);
  // The last entry: false, the hint unchanged, and again false.
  ASSERT_TRUE(r->next(e.fwkKey(), e, fresh));
  EXPECT_EQ(e.key.h, 7u);
  Varo::IterHint last = fresh;
  EXPECT_FALSE(r->next(e.fwkKey(), e, fresh));
  EXPECT_EQ(fresh, last);
  EXPECT_FALSE(r->next(e.fwkKey(), e, fresh));
}

// The reader keeps a hint while the writer compacts its slot away and a
// growth formats the slot again, and remaps in between (its lookups do):
// the slot's new entry carries the saved control word, but not the key, so
// the answer comes from the key.
TEST_F(ReaderIndex, HintOnASlotFormattedAgainDropsToTheSlowPath) {
  w.reset();
  w = std::make_unique<W>(descriptor(1024, false, /*shrinkSlots=*/true), "t/regrow");
  ASSERT_EQ(w->attach(), std::make_pair(1u, 1u));
  unsigned count = Regrowth::fill(*w);
  r = std::make_unique<R>("t/regrow");
  ASSERT_TRUE(r->attach());
  Entry e;
  Varo::IterHint hint;
  ASSERT_TRUE(Regrowth::walkToUpperHalf(*r, count, e, hint));
  unsigned s = hint.slotIndex;
  bool found;
  Regrowth::churn(*w, count, e.key.id, [&] {
    r->lookup(e.fwkKey(), found);  // remaps to the smaller file
    ASSERT_LE(r->slotTable().mappedSlots(), s);
  });
  r->lookup(e.fwkKey(), found);  // and to the larger one
  ASSERT_GT(r->slotTable().mappedSlots(), s);
  ASSERT_EQ(Varo::loadControl(&w->slot(s)->head), hint.controlWord);
  ASSERT_NE(w->slot(s)->loadEntry().fwkKey(), e.fwkKey());

  Entry want;
  Varo::IterHint fresh;
  ASSERT_TRUE(r->next(e.fwkKey(), want, fresh));
  unsigned slow = r->counters().unusableHints;
  Entry got;
  ASSERT_TRUE(r->next(e.fwkKey(), got, hint));
  EXPECT_EQ(got, want);
  EXPECT_EQ(r->counters().unusableHints, slow + 1);
}

// A reader of 4 buckets meets a doubling to 8 that cut chain 1 with the
// marker of bucket 5: accepted as the successor under 8, out of range for
// `first`, and the plain reader remaps and goes on from the key.
TEST_F(ReaderIndex, NextAcrossADoublingTheReaderHasNotMapped) {
  bucketsIs(4);
  put(1, 0, 1);
  put(5, 0, 5);
  put(3, 0, 3);
  Entry e;
  Varo::IterHint hint;
  ASSERT_TRUE(r->first(e, hint));
  ASSERT_EQ(e.key.h, 1u);
  w->index().growBuckets();
  EXPECT_NE(corruption([&] { r->index().next(e.fwkKey(), e, hint); }).find("bucket:5 out of range"),
            std::string::npos);
  ASSERT_TRUE(r->next(Key{1, 0}, e, hint));
  EXPECT_EQ(e.key.h, 5u);
  EXPECT_EQ(hint.bucket, 5u);
  ASSERT_TRUE(r->next(e.fwkKey(), e, hint));
  EXPECT_EQ(e.key.h, 3u);
}

// A reader of 8 buckets walks a halving to 4 that joined chain 5 to chain
// 1: the joined keys fit bucket 1 under 4 buckets, and the joined chain's
// end names 3, the successor of 1 under 4.
TEST_F(ReaderIndex, NextAcrossAHalvingTheReaderHasNotMapped) {
  bucketsIs(8);
  put(1, 0);
  put(5, 0);
  put(13, 0);
  put(3, 0);
  std::vector<std::uint32_t> before;
  for (auto const& e : r->all()) before.push_back(e.key.h);
  w->index().shrinkBuckets();
  ASSERT_EQ(r->buckets().count(), 8u);
  Entry e;
  Varo::IterHint fresh;
  ASSERT_TRUE(r->index().next(Key{1, 0}, e, fresh));
  EXPECT_EQ(e.key.h, 5u);
  EXPECT_EQ(fresh.bucket, 1u);
  std::vector<std::uint32_t> rest = {5};
  while (r->index().next(e.fwkKey(), e, fresh)) rest.push_back(e.key.h);
  EXPECT_EQ(rest, std::vector<std::uint32_t>({5, 13, 3}));
  EXPECT_EQ(before, std::vector<std::uint32_t>({1, 5, 13, 3}));
}

}  // namespace
