// Random inserts, rewrites, removals, doublings and halvings against a model
// ordered by (rhash, key): the chains stay sorted, lookups are exact and a
// full iteration, by the writer and by a reader, visits every key once in
// split order whatever the bucket count.
#include <map>
#include <random>

#include "VaroCore/helpers/IndexTestSupport.h"

namespace {

using namespace IndexTest;
using W = TestWriter<SeededOps>;
using R = TestReader<SeededOps>;

class ModelProperty : public SharedDir {};

// Keys of a few hash classes: some share a hash, so equal rhash values are
// ordered by key.
Key keyOf(unsigned id) {
  std::uint32_t h = id % 7 == 0 ? 0x5bd1e995u * (id % 3) : id * 0x9e3779b1u;
  return Key{h, id};
}

TEST_F(ModelProperty, IndexMatchesTheModel) {
  W w(descriptor(64, /*shrinkBuckets=*/true, /*shrinkSlots=*/true));
  ASSERT_EQ(w.attach(), std::make_pair(1u, 1u));
  R r;
  ASSERT_TRUE(r.attach());
  // Writer and reader hash with the file's creationId.
  std::uint32_t seed = w.slotTable().header()->creationId();
  EXPECT_EQ(w.index().hashOf(Key{5, 0}), 5u ^ seed);
  EXPECT_EQ(r.index().hashOf(Key{5, 0}), 5u ^ seed);
  std::map<Rank, Entry> model;
  std::mt19937 rng(20261226);
  unsigned maxBuckets = 0;
  unsigned halvings = 0;

  auto check = [&](unsigned op, bool full) {
    SCOPED_TRACE(::testing::Message() << "op " << op);
    unsigned entries = 0;
    ASSERT_TRUE(chainsSound(w, &entries));
    ASSERT_EQ(entries, model.size());
    ASSERT_EQ(w.members(), model.size());
    std::vector<Entry> want;
    for (auto const& [rank, e] : model) want.push_back(e);
    std::vector<Entry> got;
    Entry e;
    Varo::IterHint hint;
    for (bool more = w.first(e, hint); more; more = w.next(e.fwkKey(), e, hint)) {
      got.push_back(e);
      ASSERT_LE(got.size(), model.size());
    }
    ASSERT_EQ(got, want);
    ASSERT_EQ(r.all(), want);
    if (!full) return;
    for (unsigned id = 0; id < 320; id += 3) {
      Key k = keyOf(id);
      auto it = model.find(rankOf(w.index(), k));
      bool found = false;
      Entry const* p = w.lookup(k, found);
      ASSERT_EQ(found, it != model.end()) << id;
      if (found) {
        ASSERT_EQ(*p, it->second);
      }
      Entry out;
      r.lookup(k, found, &out);
      ASSERT_EQ(found, it != model.end()) << id;
      if (found) {
        ASSERT_EQ(out, it->second);
      }
    }
    ASSERT_TRUE(w.validate()) << w.reason().view();
  };

  for (unsigned op = 0; op < 2500; ++op) {
    // Phases that fill the table and drain it, so both resizes and the
    // slot file's compaction come round.
    unsigned dice = rng() % 100;
    unsigned inserts = (op / 400) % 2 ? 5 : 80;
    Key k = keyOf(rng() % 320);
    if (dice < inserts) {
      Entry e(k, op);
      w.insert(e);
      model[rankOf(w.index(), k)] = e;
    } else if (dice < 97) {
      // Mostly keys that are there.
      if (!model.empty() && rng() % 4) {
        auto it = model.begin();
        std::advance(it, rng() % model.size());
        k = it->second.fwkKey();
      }
      bool removed = w.remove(k);
      ASSERT_EQ(removed, model.erase(rankOf(w.index(), k)) == 1);
    } else if (dice < 99) {
      w.index().growBuckets();
    } else if (w.buckets().count() >= 4) {
      w.index().shrinkBuckets();
    }
    if (w.buckets().count() < maxBuckets) ++halvings;
    maxBuckets = std::max(maxBuckets, w.buckets().count());
    check(op, op % 25 == 0);
    if (HasFatalFailure()) return;
  }
  // The run went through both resizes many times.
  EXPECT_GE(maxBuckets, 256u);
  EXPECT_GT(halvings, 10u);
  EXPECT_GT(w.counters().slotShrinks, 0u);
  EXPECT_GT(r.retries(), 0u);
}

}  // namespace
