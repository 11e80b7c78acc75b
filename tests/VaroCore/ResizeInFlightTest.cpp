// Readers run at every intermediate state of a doubling and a halving (the
// writer's yield check runs them, with a calibration rate of 0 so it yields
// after every bucket): each answer is right, or the error is one that makes
// the plain reader remap and call again; with that loop every answer is
// right. The writer's own reads, which the critical-priority tasks make on
// its thread in the middle of its resize, are right at every state without
// any retry.
#include <map>
#include <memory>

#include "VaroCore/helpers/IndexTestSupport.h"

namespace {

using namespace IndexTest;
using W = TestWriter<SeededOps>;
using R = TestReader<SeededOps>;

class ResizeInFlight : public SharedDir {
 protected:
  void SetUp() override {
    SharedDir::SetUp();
    rate_ = Dulo::Rdtsc::calibrationRate;
    Dulo::Rdtsc::calibrationRate = 0;
    w = std::make_unique<W>(descriptor(1024, /*shrinkBuckets=*/true));
    ASSERT_EQ(w->attach(), std::make_pair(1u, 1u));
    for (std::uint32_t id = 0; id < 40; ++id) {
      Entry e(Key{id * 0x9e3779b1u, id}, id);
      w->insert(e);
      model[rankOf(w->index(), e.fwkKey())] = e;
    }
    for (auto const& [rank, e] : model) inOrder.push_back(e);
    w->criticalTaskCheckIs(true);
  }
  void TearDown() override {
    if (task_) Dulo::schedulerRootDulo().criticalTaskDel(task_);
    Dulo::Rdtsc::calibrationRate = rate_;
    stale.reset();
    fresh.reset();
    w.reset();
    SharedDir::TearDown();
  }

  // Whether the plain reader would remap: the bucket file's version moved.
  static bool wouldRemap(R& r) {
    return r.buckets().headerVersion() != r.buckets().cachedNumBuckets().version;
  }

  // Every check of one intermediate state.
  void checkState() {
    ++states;
    // A reader still on the count it mapped before the resize began.
    for (std::uint32_t id = 0; id < 50; ++id) {
      Key k{id * 0x9e3779b1u, id};
      auto it = model.find(rankOf(stale->index(), k));
      Entry out;
      bool found = false;
      try {
        stale->index().lookup(k, found, &out);
        EXPECT_EQ(found, it != model.end()) << "state " << states << " key " << id;
        if (found) {
          EXPECT_EQ(out, it->second);
        }
      } catch (Dulo::CorruptionDetectedException const& e) {
        ++staleErrors;
        EXPECT_TRUE(wouldRemap(*stale)) << "state " << states << ": " << e.msg().view();
      }
    }
    try {
      std::vector<Entry> got;
      Entry e;
      Varo::IterHint hint;
      for (bool more = stale->index().first(0, e, hint); more;
           more = stale->index().next(e.fwkKey(), e, hint)) {
        got.push_back(e);
        ASSERT_LE(got.size(), inOrder.size());
      }
      EXPECT_EQ(got, inOrder) << "state " << states;
    } catch (Dulo::CorruptionDetectedException const& e) {
      ++staleErrors;
      EXPECT_TRUE(wouldRemap(*stale)) << "state " << states << ": " << e.msg().view();
    }
    // A reader that remaps and retries as the plain reader does.
    EXPECT_EQ(fresh->all(), inOrder) << "state " << states;
    for (std::uint32_t id = 0; id < 50; id += 7) {
      Key k{id * 0x9e3779b1u, id};
      bool found = false;
      Entry out;
      fresh->lookup(k, found, &out);
      EXPECT_EQ(found, model.count(rankOf(fresh->index(), k)) == 1) << id;
    }
    // The writer itself: lookup, its search, and the iteration.
    try {
      for (std::uint32_t id = 0; id < 50; ++id) {
        Key k{id * 0x9e3779b1u, id};
        auto it = model.find(rankOf(w->index(), k));
        bool found = false;
        Entry const* got = w->lookup(k, found);
        EXPECT_EQ(found, it != model.end()) << "state " << states << " key " << id;
        if (found && it != model.end()) {
          EXPECT_EQ(*got, it->second);
        }
        EXPECT_EQ(w->slotOf(k) != Varo::kNoSlot, it != model.end()) << "state " << states;
      }
      std::vector<Entry> got;
      Entry e;
      Varo::IterHint hint;
      for (bool more = w->first(e, hint); more; more = w->next(e.fwkKey(), e, hint)) {
        got.push_back(e);
        ASSERT_LE(got.size(), inOrder.size());
      }
      EXPECT_EQ(got, inOrder) << "state " << states;
    } catch (Dulo::CorruptionDetectedException const& e) {
      ADD_FAILURE() << "state " << states << ", the writer's read: " << e.msg().view();
    }
  }

  void readersAttach() {
    stale = std::make_unique<R>();
    fresh = std::make_unique<R>();
    ASSERT_TRUE(stale->attach());
    ASSERT_TRUE(fresh->attach());
    task_ = Dulo::schedulerRootDulo().criticalTaskIs([this] { checkState(); });
  }

  std::unique_ptr<W> w;
  std::unique_ptr<R> stale, fresh;
  std::map<Rank, Entry> model;
  std::vector<Entry> inOrder;
  unsigned states = 0;
  unsigned staleErrors = 0;
  double rate_ = 0;
  unsigned task_ = 0;
};

TEST_F(ResizeInFlight, Doubling) {
  ASSERT_EQ(w->buckets().count(), 64u);
  readersAttach();
  w->index().growBuckets();
  EXPECT_EQ(states, 128u);  // 64 buckets in each pass
  // Once the doubled count is out, the stale reader met cut chains.
  EXPECT_GT(staleErrors, 0u);
  EXPECT_TRUE(chainsSound(*w));
}

TEST_F(ResizeInFlight, Halving) {
  readersAttach();
  w->index().shrinkBuckets();
  EXPECT_EQ(states, 32u);
  // Nothing is announced before every pair is joined.
  EXPECT_EQ(staleErrors, 0u);
  EXPECT_TRUE(chainsSound(*w));
}

// The halving a removal triggers, then the doubling an insertion triggers,
// read by readers that keep the count they had at the start.
TEST_F(ResizeInFlight, TriggeredByTheWriter) {
  for (std::uint32_t id = 39; id >= 16; --id) {
    Key k{id * 0x9e3779b1u, id};
    w->remove(k);
    model.erase(rankOf(w->index(), k));
  }
  ASSERT_EQ(w->buckets().count(), 64u);
  inOrder.clear();
  for (auto const& [rank, e] : model) inOrder.push_back(e);
  readersAttach();
  // The entry is unlinked before the halving starts.
  Key k{15 * 0x9e3779b1u, 15};
  model.erase(rankOf(w->index(), k));
  inOrder.clear();
  for (auto const& [rank, e] : model) inOrder.push_back(e);
  w->remove(k);  // 15 entries, below the quarter of 64
  ASSERT_EQ(w->buckets().count(), 32u);
  EXPECT_EQ(states, 32u);
  Dulo::schedulerRootDulo().criticalTaskDel(task_);
  task_ = 0;
  // Back up past the count: the insertion that outnumbers the buckets
  // doubles them while the readers look.
  for (std::uint32_t id = 15; id < 40; ++id) {
    Entry e(Key{id * 0x9e3779b1u, id}, id);
    if (w->members() == w->index().numBuckets()) {
      model[rankOf(w->index(), e.fwkKey())] = e;
      inOrder.clear();
      for (auto const& [rank, x] : model) inOrder.push_back(x);
      stale = std::make_unique<R>();
      ASSERT_TRUE(stale->attach());
      states = 0;
      task_ = Dulo::schedulerRootDulo().criticalTaskIs([this] { checkState(); });
      w->insert(e);
      EXPECT_EQ(states, 64u);
      Dulo::schedulerRootDulo().criticalTaskDel(task_);
      task_ = 0;
      continue;
    }
    w->insert(e);
    model[rankOf(w->index(), e.fwkKey())] = e;
  }
  EXPECT_EQ(w->buckets().count(), 64u);
  EXPECT_TRUE(chainsSound(*w));
}

}  // namespace
