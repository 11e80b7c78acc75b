// The shadow key index over a slot array of its own: links, moves and
// removals, the shapes of a split and a merge, the load rule, iteration in
// (rhash, key) order across resizes, and the state a refused resize leaves.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "Varo/ShadowHashMap.h"
#include "Varo/VaroMap.h"
#include "VaroCore/helpers/IndexTestSupport.h"

namespace {

using IndexTest::Entry;
using IndexTest::Key;
using Ops = IndexTest::FixedOps;
using Slot = Varo::ValueShadowSlot<Ops, Varo::VaroMap<Ops>>;
using Index = Varo::ShadowHashMap<Key, Entry, Slot, Ops>;

// Key i hashes to h; the bucket is the top bits of bitReverse(h).
Key keyWithTop(std::uint32_t topBits, std::uint32_t id) {
  // Bit reversal undoes itself, so the index gets topBits back as the reversed hash. With topBits
  // 0x80000000 the hash is 1, and the key falls into bucket 1 of 2.
  return Key{Varo::bitReverse32(topBits), id};
}

// The fixture owns the slot array and the counters the index works on, so a test can fill slots by
// hand and compare the raw chains with what the index reports.
class ShadowIndex : public ::testing::Test {
 protected:
  void SetUp() override {
    // Sized before data() is handed over, and to stay that size: a reallocation would leave the
    // index with the old address.
    slots.resize(64);
    ASSERT_TRUE(index.initialize());
    index.slotsIs(slots.data());
  }
  // The injected failure count outlives a test, so one left unused would hit the next test.
  void TearDown() override { Mem::Testing::failResizesIs(0); }

  // The entry goes in first because write reads the key from the slot. The flag is returned as
  // given only when the key is already at that slot.
  bool put(unsigned i, Key k, std::uint32_t v = 1) {
    slots[i].entry = Entry(k, v);
    return index.write(i, slots[i], true);
  }
  std::vector<std::uint32_t> walk() {
    std::vector<std::uint32_t> ids;
    for (Slot* s = index.first(0); s; s = index.next(s->key(), s)) ids.push_back(s->key().id);
    return ids;
  }
  // Every chain: prev links back, heads name their bucket, order holds.
  void checkChains() {
    std::uint32_t members = 0;
    for (std::uint32_t b = 0; b < index.numBuckets(); ++b) {
      // The head of bucket 0 carries -2, that of bucket 1 carries -3, so it cannot be taken for a
      // slot index, which is 0 or more.
      std::int32_t prev = -2 - static_cast<std::int32_t>(b);
      std::uint64_t last = 0;
      for (std::uint32_t i = index.buckets()[b]; i != Varo::kShadowNone; i = slots[i].next) {
        EXPECT_EQ(slots[i].prev, prev) << "slot " << i;
        EXPECT_EQ(index.bucketOf(slots[i].rhash), b);
        std::uint64_t rank = (std::uint64_t{slots[i].rhash} << 32) | slots[i].key().id;
        EXPECT_GE(rank, last);
        last = rank;
        prev = static_cast<std::int32_t>(i);
        ++members;
      }
    }
    // A member lost from its chain or reached twice shows up here.
    EXPECT_EQ(members, counters.members);
  }

  Dulo::Platform::DebugHandler handler{Dulo::String("shadow")};
  Varo::Reader::Counters counters;
  Varo::SlotCounters slotCounters{handler, 32};
  Ops::StatefulOps ops;
  // Declared after the four members it is built from, as members are initialised in declaration
  // order.
  Index index{handler, counters, slotCounters, ops};
  std::vector<Slot> slots;
};

TEST_F(ShadowIndex, TheLoadRuleDoublesAndHalvesTheBuckets) {
  struct Step {
    bool add;
    unsigned slot;
    std::uint32_t buckets;
  };
  // The third member doubles 2 buckets to 4 and the fifth 4 to 8. Halving waits until a quarter is
  // used: 3 members keep 8 buckets, 2 bring them to 4, 1 to 2, and an empty index keeps 2.
  std::vector<Step> const steps = {
      {true, 0, 2}, {true, 1, 2}, {true, 2, 4}, {true, 3, 4}, {true, 4, 8},
      {false, 4, 8}, {false, 3, 8}, {false, 2, 4}, {false, 1, 2}, {false, 0, 2},
  };
  for (auto const& s : steps) {
    SCOPED_TRACE(s.slot);
    if (s.add) {
      EXPECT_TRUE(put(s.slot, keyWithTop(s.slot * 0x30000000u, s.slot)));
    } else {
      EXPECT_TRUE(index.remove(s.slot, slots[s.slot]));
    }
    EXPECT_EQ(index.numBuckets(), s.buckets);
    checkChains();
  }
  EXPECT_EQ(counters.keyIndexGrows, 2u);
  EXPECT_EQ(counters.keyIndexShrinks, 2u);
  EXPECT_EQ(slotCounters.largestOccupied(), 0u);
}

TEST_F(ShadowIndex, IterationOrderSurvivesEveryResize) {
  std::vector<std::uint32_t> expected;
  for (unsigned i = 0; i < 40; ++i) {
    put(i, Key{i * 0x9e3779b1u, i});
    auto ids = walk();
    ASSERT_EQ(ids.size(), i + 1);
    checkChains();
  }
  auto full = walk();
  for (unsigned i = 0; i < 40; i += 2) index.remove(i, slots[i]);
  auto half = walk();
  std::vector<std::uint32_t> kept;
  // Ids equal slot numbers here, so the odd ids are the survivors, in the order they had before
  // the removals.
  std::copy_if(full.begin(), full.end(), std::back_inserter(kept), [](std::uint32_t id) { return id % 2; });
  EXPECT_EQ(half, kept);
  checkChains();
}

TEST_F(ShadowIndex, EqualRhashChainsInKeyOrderAndNextSkipsAMissingKey) {
  put(5, Key{7, 30});
  put(6, Key{7, 10});
  put(7, Key{7, 20});
  EXPECT_EQ(walk(), (std::vector<std::uint32_t>{10, 20, 30}));
  // Id 15 is not in the index, so the answer is the next key in order, 20.
  Slot* s = index.next(Key{7, 15}, nullptr);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->key().id, 20u);
  EXPECT_EQ(counters.unusableHints, 1u);
  EXPECT_EQ(index.next(Key{7, 30}, &slots[5]), nullptr);
}

TEST_F(ShadowIndex, AKeyAtAnotherSlotMovesAndTheOldSlotIsReset) {
  put(3, Key{1, 1}, 5);
  slots[7].entry = Entry(Key{1, 1}, 5);
  // The true flag does not count in a move: the entry at the old slot is compared with the new
  // one.
  EXPECT_FALSE(index.write(7, slots[7], true));  // moved, entry equal
  EXPECT_TRUE(slots[3].free());
  EXPECT_EQ(slots[3].entry, Varo::AllocBase<Entry>::type_default);
  slots[9].entry = Entry(Key{1, 1}, 6);
  // Here the flag is false, but 5 became 6, so the move reports a change.
  EXPECT_TRUE(index.write(9, slots[9], false));  // moved, entry differs
  EXPECT_EQ(counters.keysMoved, 2u);
  EXPECT_EQ(counters.members, 1u);
  EXPECT_FALSE(index.write(9, slots[9], false));  // same slot: the caller's word
  EXPECT_TRUE(index.write(9, slots[9], true));
  EXPECT_EQ(index.lookup(Key{1, 1}), &slots[9]);
  // The move already freed slot 3, so there is nothing to remove.
  EXPECT_FALSE(index.remove(3, slots[3]));
}

TEST_F(ShadowIndex, ARefusedResizeLeavesAConsistentIndex) {
  put(0, keyWithTop(0x00000000u, 0));
  put(1, keyWithTop(0x80000000u, 1));
  Mem::Testing::failResizesIs(1);
  // The third member calls for 4 buckets. It is linked before the resize is tried, so it stays in
  // the index despite the exception.
  EXPECT_THROW(put(2, keyWithTop(0x40000000u, 2)), Dulo::MemoryResourceException);
  EXPECT_EQ(index.numBuckets(), 2u);  // the old array, chains unsplit
  checkChains();
  EXPECT_EQ(walk().size(), 3u);
  // The one injected failure is used up, so this insert makes the doubling that was refused.
  put(3, keyWithTop(0xc0000000u, 3));
  ASSERT_EQ(index.numBuckets(), 4u);
  index.remove(3, slots[3]);
  index.remove(2, slots[2]);
  Mem::Testing::failResizesIs(1);
  // One member left in 4 buckets calls for a halving. The chains are merged before the array is
  // shrunk, so the refusal costs only the memory.
  EXPECT_THROW(index.remove(1, slots[1]), Dulo::MemoryResourceException);
  EXPECT_EQ(index.numBuckets(), 2u);  // merged, in the old larger array
  checkChains();
  EXPECT_EQ(walk(), (std::vector<std::uint32_t>{0}));
}

}  // namespace
