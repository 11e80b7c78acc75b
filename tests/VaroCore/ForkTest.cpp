// One writer process inserts, rewrites, removes, compacts, doubles and
// halves while reader processes look keys up and iterate the whole table,
// checking every answer against what the writer can have held.
#include "VaroCore/helpers/IndexTestSupport.h"
#include "support/ForkChurn.h"

namespace {

using namespace IndexTest;
using W = TestWriter<SeededOps>;
using R = TestReader<SeededOps>;

Key keyOf(std::uint32_t id) { return ForkChurn::keyOf<Key>(id); }

// The index reader's side of the rounds.
struct ReaderSide {
  using Key = IndexTest::Key;
  using Rank = IndexTest::Rank;
  R& r;

  int lookup(std::uint32_t id, bool& found, bool) {
    Entry out;
    r.lookup(keyOf(id), found, &out);
    return out.wellFormed() && out.key == keyOf(id) ? ForkChurn::kOk : ForkChurn::kTornEntry;
  }
  template <class F>
  int walk(F each) {
    for (auto const& e : r.all()) {
      if (int f = each(e)) return f;
    }
    return ForkChurn::kOk;
  }
  int check(Entry const& e) const { return e.wellFormed() ? ForkChurn::kOk : ForkChurn::kTornEntry; }
  Rank rank(Key const& k) const { return rankOf(r.index(), k); }
};

// The reader's side, in a child process: exits with a failure code.
int readerRounds(unsigned seed) {
  try {
    R r("t/fork");
    if (!r.attach()) return ForkChurn::kNoAttach;
    ReaderSide side{r};
    return ForkChurn::readerRounds(side, 1200, seed, 8);
  } catch (...) {
    return ForkChurn::kError;
  }
}

// The index writer's side of the cycles.
struct WriterSide {
  W& w;
  void put(std::uint32_t id, std::uint32_t value) { w.insert(Entry(keyOf(id), value)); }
  void remove(std::uint32_t id, std::uint32_t) { w.remove(keyOf(id)); }
  void endCycle() {}
  unsigned buckets() const { return w.buckets().count(); }
  std::uint64_t grows() const { return w.counters().slotGrows; }
};

class ForkTest : public SharedDir {};

TEST_F(ForkTest, ReadersCheckEveryAnswerWhileTheWriterChurns) {
  W w(descriptor(64, /*shrinkBuckets=*/true, /*shrinkSlots=*/true), "t/fork");
  ASSERT_EQ(w.attach(), std::make_pair(1u, 1u));
  for (std::uint32_t id = 0; id < ForkChurn::kStable; ++id) w.insert(Entry(keyOf(id), 0));
  WriterSide side{w};
  ForkChurn::Churned churned;
  ForkChurn::churn(side, readerRounds, churned);
  if (HasFatalFailure()) return;
  // The writer went through doublings, halvings and compactions.
  EXPECT_GE(churned.maxBuckets, 256u);
  EXPECT_LE(w.buckets().count(), 64u);
  EXPECT_GT(churned.grows, 0u);
  EXPECT_GT(w.counters().slotShrinks, 0u);
  EXPECT_TRUE(w.validate()) << w.reason().view();
  EXPECT_TRUE(chainsSound(w));
}

}  // namespace
