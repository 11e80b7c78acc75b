// Walks of a bound table in its index order, lookups that answer an entry
// or nothing, and corruption met on the way: reported once per error and
// answered as a miss.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "Varo/helpers/WriterTestSupport.h"
#include "VorlVaro/helpers/TestTable.h"

namespace {

using namespace BindingTest;
using BoundMap = decltype(CounterTable::map_);
using Iterator = BoundMap::IteratorConst;

// A temporary writer whose first, lookup or next raises the corruption
// error while armed (`failures` times), and otherwise answers as it would.
struct FaultyWriter : Varo::Tmp<Ops> {
  enum Op { kNone, kFirst, kLookup, kNext };
  FaultyWriter(Dulo::String const& name, Ops const& ops)
      : Varo::Tmp<Ops>(Dulo::Platform::debugHandler("VaroTemp"), name.c_str(), Varo::MapDescriptor(100), ops,
                       Dulo::String(), std::function<void(bool)>(Dulo::noop)) {
    EXPECT_TRUE(initialize(Dulo::String("none")));
  }
  void fail(Op o, unsigned n = 1) const { failures[o] = n; }
  void maybeRaise(Op o) const {
    if (failures[o] > 0) {
      --failures[o];
      Dulo::CorruptionDetectedException::throwException("injected corruption");
    }
  }
  Entry const* lookup(Key const& k, bool& found, void* out) const override {
    found = false;
    maybeRaise(kLookup);
    return Varo::Tmp<Ops>::lookup(k, found, out);
  }
  bool first(Entry& e, Varo::IterHint& h) const override {
    maybeRaise(kFirst);
    return Varo::Tmp<Ops>::first(e, h);
  }
  bool next(Key const& k, Entry& e, Varo::IterHint& h) const override {
    maybeRaise(kNext);
    return Varo::Tmp<Ops>::next(k, e, h);
  }
  mutable unsigned failures[4] = {};
};

class IterationTest : public WriterTest::WriterDir {
 protected:
  void SetUp() override {
    WriterDir::SetUp();
    static unsigned tables = 0;
    name_ = "it" + std::to_string(++tables);
    table_ = std::make_unique<CounterTable>(name_.c_str());
  }
  void TearDown() override {
    table_.reset();
    WriterDir::TearDown();
  }
  BoundMap& map() { return table_->map_; }
  // The table's keys in index order, as a walk from the first entry meets
  // them.
  std::vector<unsigned> walk(Iterator it) {
    std::vector<unsigned> out;
    while (it.valid()) {
      out.push_back(it->fwkKey().index());
      it.advance();
    }
    return out;
  }
  void fill(std::vector<unsigned> const& keys) {
    for (unsigned k : keys) map().safeWrite(entry(k));
  }
  FaultyWriter& faulty() {
    auto* w = new FaultyWriter(map().name(), map().ops_);
    map().implIs(w);
    return *w;
  }
  std::string name_;
  std::unique_ptr<CounterTable> table_;
};

TEST_F(IterationTest, EmptyTableAndNullBindingStandOnNothing) {
  EXPECT_FALSE(Iterator(&map()).valid());
  EXPECT_FALSE(Iterator(&map(), key(4)).valid());
  EXPECT_FALSE(Iterator(nullptr).valid());
  EXPECT_FALSE(Iterator(nullptr, key(4)).valid());
  EXPECT_FALSE(map().lookupOptional(key(4)).engaged());
}

// From the first entry, a present key, an absent key and the last key, the
// walk meets exactly the entries from that place on in index order.
TEST_F(IterationTest, WalksFromEachStartingPlace) {
  fill({1, 2, 3, 4, 5, 6});
  std::vector<unsigned> const order = walk(Iterator(&map()));
  ASSERT_EQ(order.size(), 6u);
  EXPECT_TRUE(std::is_permutation(order.begin(), order.end(), std::vector<unsigned>{1, 2, 3, 4, 5, 6}.begin()));
  for (std::size_t i = 0; i < order.size(); ++i) {
    std::vector<unsigned> rest(order.begin() + i, order.end());
    EXPECT_EQ(walk(Iterator(&map(), key(order[i]))), rest) << "from key " << order[i];
  }
  // An absent key: the walk goes on after the key's place, so it meets a
  // tail of the full order, and the same tail once the key is removed.
  for (unsigned absent : {0u, 7u, 1000u}) {
    auto tail = walk(Iterator(&map(), key(absent)));
    ASSERT_LE(tail.size(), order.size());
    EXPECT_TRUE(std::equal(tail.begin(), tail.end(), order.end() - tail.size())) << absent;
  }
  unsigned const middle = order[2];
  ASSERT_TRUE(map().safeRemove(key(middle)));
  EXPECT_EQ(walk(Iterator(&map(), key(middle))), std::vector<unsigned>(order.begin() + 3, order.end()));
  // From the last key: on it, then nothing.
  Iterator last(&map(), key(order.back()));
  ASSERT_TRUE(last.valid());
  last.advance();
  EXPECT_FALSE(last.valid());
}

// Removing the current entry before advancing (as DelAll does) goes on with
// the entry after the removed key's place.
TEST_F(IterationTest, RemovingTheCurrentEntryBeforeAdvancing) {
  fill({10, 11, 12, 13});
  std::vector<unsigned> const order = walk(Iterator(&map()));
  std::vector<unsigned> met;
  for (Iterator it(&map()); it.valid(); it.advance()) {
    met.push_back(it->fwkKey().index());
    EXPECT_TRUE(map().safeRemove(it->fwkKey()));
  }
  EXPECT_EQ(met, order);
  EXPECT_EQ(map().impl()->members(), 0u);
}

TEST_F(IterationTest, LookupOptionalCopiesTheEntry) {
  Entry e = entry(7);
  e.counterKeyIs(FlexCounters::CounterIndex(33));
  map().safeWrite(e);
  auto found = map().lookupOptional(key(7));
  ASSERT_TRUE(found.engaged());
  EXPECT_TRUE(*found == e);
  map().safeRemove(key(7));
  EXPECT_TRUE(*found == e);  // a copy, not the slot
}

// Corruption from each operation in turn: reported once per raise, then a
// miss; the table is left as it was.
TEST_F(IterationTest, CorruptionIsReportedAndAnsweredAsAMiss) {
  enum Start { kFromFirst, kFromPresent, kFromAbsent, kLookupOptional };
  struct Case {
    char const* what;
    Start start;
    unsigned firstFails, lookupFails, nextFails;
    unsigned reports;
    int metFrom;  // the walk is the order from this index up to metTo; -1: nothing
    int metTo;
  };
  Case const cases[] = {
      {"first raises", kFromFirst, 1, 0, 0, 1, -1, 0},
      {"next raises on the first advance", kFromFirst, 0, 0, 1, 1, 0, 1},
      {"lookup of a present key raises, next goes on after the key", kFromPresent, 0, 1, 0, 1, 2, 4},
      {"lookup and the next after it raise", kFromPresent, 0, 1, 1, 2, -1, 0},
      {"next after an absent key raises", kFromAbsent, 0, 0, 1, 1, -1, 0},
      {"lookupOptional's lookup raises", kLookupOptional, 0, 1, 0, 1, -1, 0},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.what);
    auto& w = faulty();
    fill({1, 2, 3, 4});
    std::vector<unsigned> const order = walk(Iterator(&map()));
    ASSERT_EQ(order.size(), 4u);
    unsigned const before = map().corruptionReports();
    w.fail(FaultyWriter::kFirst, c.firstFails);
    w.fail(FaultyWriter::kLookup, c.lookupFails);
    w.fail(FaultyWriter::kNext, c.nextFails);
    std::vector<unsigned> met;
    switch (c.start) {
      case kFromFirst: met = walk(Iterator(&map())); break;
      case kFromPresent: met = walk(Iterator(&map(), key(order[1]))); break;
      case kFromAbsent: met = walk(Iterator(&map(), key(1000))); break;
      case kLookupOptional: EXPECT_FALSE(map().lookupOptional(key(order[1])).engaged()); break;
    }
    EXPECT_EQ(map().corruptionReports() - before, c.reports);
    EXPECT_EQ(map().lastCorruption(), "injected corruption");
    std::vector<unsigned> expected;
    if (c.metFrom >= 0) expected.assign(order.begin() + c.metFrom, order.begin() + c.metTo);
    EXPECT_EQ(met, expected);
    EXPECT_EQ(walk(Iterator(&map())), order) << "the table is unchanged";
    EXPECT_EQ(map().corruptionReports() - before, c.reports) << "no further report";
  }
}

// Every step reads the facade's current implementation: a walk begun on the
// temporary writer goes on on whatever replaced it, from the current key.
TEST_F(IterationTest, WalkAcrossAnImplementationSwap) {
  fill({1, 2, 3});
  Iterator it(&map());
  ASSERT_TRUE(it.valid());
  // To a shared writer holding other entries: the walk meets only those,
  // each once.
  map().init(WriterTest::shared());
  ASSERT_TRUE(map().initialized());
  for (unsigned k : {20u, 21u, 22u, 23u}) map().safeWrite(entry(k));
  std::vector<unsigned> met;
  for (it.advance(); it.valid(); it.advance()) met.push_back(it->fwkKey().index());
  std::vector<unsigned> sorted = met;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_TRUE(std::adjacent_find(sorted.begin(), sorted.end()) == sorted.end());
  for (unsigned k : met) EXPECT_GE(k, 20u);
  // To an implementation that raises: the report comes from the new one and
  // the walk ends.
  Iterator again(&map());
  ASSERT_TRUE(again.valid());
  map().controlDetach();
  auto& w = faulty();
  fill({30, 31});
  w.fail(FaultyWriter::kNext, 1);
  unsigned const before = map().corruptionReports();
  again.advance();
  EXPECT_FALSE(again.valid());
  EXPECT_EQ(map().corruptionReports() - before, 1u);
}

}  // namespace
