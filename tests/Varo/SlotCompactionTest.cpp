// Compaction of the slot file: purging the free list, moving entries and
// shrinking, and the order a compaction runs them in.
#include <gtest/gtest.h>

#include <set>

#include "helpers/SlotTestSupport.h"

namespace {

using namespace SlotTest;
using Varo::kMarkBit;
using Varo::kNoSlot;

class SlotCompaction : public SharedDir {
 protected:
  // A 64-slot file with every slot taken, then `freed` freed in this order
  // (the last freed heads the list).
  void fillAndFree(Writer& t, std::vector<unsigned> const& freed) {
    ASSERT_EQ(t.attach(4), 1u);
    for (unsigned i = 0; i < 64; ++i) t.publishNew(t.alloc(i), makeEntry(i, 0));
    for (unsigned s : freed) t.freeSlot(s);
  }
  static std::uint32_t control(Writer const& t, unsigned s) {
    return Varo::loadControl(&t.slots()[s]->head);
  }
};

TEST_F(SlotCompaction, PurgeKeepsTheLowSlotsInOrder) {
  struct Case {
    std::vector<unsigned> freed;  // pushed in this order
    unsigned threshold;
    std::vector<unsigned> after;
    std::set<unsigned> relinked;  // slots whose control rose by 4
  } const cases[] = {
      {{1, 7, 2, 5}, 4, {2, 1}, {2}},              // list 5 -> 2 -> 7 -> 1
      {{40, 50}, 32, {}, {}},                       // every slot dropped
      {{3, 40, 2, 41, 1}, 32, {1, 2, 3}, {1, 2}},   // 1 -> 41 -> 2 -> 40 -> 3
      {{1, 2, 3}, 32, {3, 2, 1}, {}},               // nothing dropped
  };
  int n = 0;
  for (auto const& c : cases) {
    WriterRig<> w(descriptor(1000), fmt::format("p/{}", n++).c_str());
    fillAndFree(w.table, c.freed);
    std::vector<std::uint32_t> before;
    for (unsigned i = 0; i < 64; ++i) before.push_back(control(w.table, i));
    w.table.purgeFreeSlots(c.threshold);
    EXPECT_EQ(freeListOf(w.table), c.after);
    for (unsigned i = 0; i < 64; ++i) {
      EXPECT_EQ(control(w.table, i), before[i] + (c.relinked.count(i) ? 4u : 0u)) << i;
    }
  }
}

// A purged slot's mark flag is not carried to its predecessor, whose own
// flag stays.
TEST_F(SlotCompaction, PurgeKeepsThePredecessorsMarkFlag) {
  WriterRig<> w(descriptor(1000));
  fillAndFree(w.table, {1, 40, 2});  // 2 -> 40 -> 1
  auto* l2 = &w.table.slots()[2]->head;
  Varo::relink(l2, Varo::loadLink(l2).link | kMarkBit);
  auto* l40 = &w.table.slots()[40]->head;
  Varo::relink(l40, Varo::loadLink(l40).link | kMarkBit);
  w.table.purgeFreeSlots(32);
  EXPECT_EQ(Varo::loadLink(l2).link, kMarkBit | 1u);
  EXPECT_EQ(freeListOf(w.table), (std::vector<unsigned>{2, 1}));
}

// The walk is bounded by the slot count: a cyclic list is reported, not
// followed for ever.
TEST_F(SlotCompaction, CyclicFreeListIsCorruption) {
  WriterRig<> w(descriptor(1000));
  fillAndFree(w.table, {2, 5});  // 5 -> 2
  Varo::relink(&w.table.slots()[2]->head, 5);  // 5 -> 2 -> 5 -> ...
  EXPECT_EQ(exceptionText([&] { w.table.purgeFreeSlots(32); }),
            "numSlots mismatch, length of freeList: 65, occupiedSlots: 62 do not add up to "
            "numSlots: {value:64 version:0}");
}

TEST_F(SlotCompaction, FreeListThatDoesNotAddUp) {
  WriterRig<> w(descriptor(1000));
  fillAndFree(w.table, {2, 5});
  w.table.header()->occupancyIs(61);
  EXPECT_EQ(exceptionText([&] { w.table.purgeFreeSlots(4); }),
            "numSlots mismatch, length of freeList: 2, occupiedSlots: 61 do not add up to "
            "numSlots: {value:64 version:0}");
  EXPECT_EQ(freeListOf(w.table), (std::vector<unsigned>{2}));  // rewritten before the check
}

TEST_F(SlotCompaction, PurgePreconditionsAreFatal) {
  WriterRig<> w(descriptor(1000));
  fillAndFree(w.table, {});
  EXPECT_DEATH(w.table.purgeFreeSlots(64), "bad threshold: 64 numSlots:64");
  EXPECT_DEATH(w.table.purgeFreeSlots(4), "free-list is empty");
}

TEST_F(SlotCompaction, MoveCopiesPublishesAndTakesTheSuccessor) {
  struct Case {
    std::uint32_t fromLink;  // link of the moved slot
    bool freeMarked;         // the free slot's own mark flag
    std::uint32_t expectedLink;
    std::uint32_t freeControl = 8;  // bit 1 in it must not reach the published copy
  } const cases[] = {
      {17, false, 17},
      {kMarkBit | 17, false, kMarkBit | 17},
      {17, true, 17},                                 // the entry's flag, not the free slot's
      {0x80000003u, false, 0x80000003u},              // chain end marker handed over
      {kMarkBit | 0x80000003u, true, kMarkBit | 0x80000003u},
      {17, false, 17, 10},
  };
  int n = 0;
  for (auto const& c : cases) {
    WriterRig<> w(descriptor(1000), fmt::format("m/{}", n++).c_str());
    fillAndFree(w.table, {4});
    auto* to = &w.table.slots()[4]->head;
    Varo::storeLink(to, {c.freeControl, (c.freeMarked ? kMarkBit : 0u) | kNoSlot});
    auto* from = &w.table.slots()[40]->head;
    Varo::storeLink(from, {13, c.fromLink});
    w.table.slots()[40]->storeRhash(0x1234);
    EXPECT_EQ(w.table.move(40), 4u);
    EXPECT_EQ(Varo::loadLink(to), (Varo::SlotLink{21, c.expectedLink}));
    EXPECT_EQ(Varo::loadLink(from), (Varo::SlotLink{13, c.fromLink}));
    EXPECT_EQ(w.table.slots()[4]->loadRhash(), 0x1234u);
    E moved = w.table.slots()[4]->loadEntry();
    EXPECT_EQ(moved.w[0], 40u);
    EXPECT_EQ(w.table.header()->freeListHead(), kNoSlot);
    EXPECT_EQ(w.table.header()->occupancy(), 63u);
  }
}

TEST_F(SlotCompaction, MoveUpwardsIsFatal) {
  WriterRig<> w(descriptor(1000));
  fillAndFree(w.table, {40});
  EXPECT_DEATH(w.table.move(40), "should always move entries to lower section fromSlotId:40 toSlotId:40");
  EXPECT_DEATH(w.table.move(10), "should always move entries to lower section fromSlotId:10 toSlotId:40");
  WriterRig<> full(descriptor(1000), "m/full");
  fillAndFree(full.table, {});
  EXPECT_DEATH(full.table.move(10), "fromSlotId:10 toSlotId:3221225471");
}

// A 1024-slot table that keeps 255 entries compacts to 512; the entries and
// the chain survive the moves, and the channel hears of each in order.
TEST_F(SlotCompaction, CompactionInTheWritersOrder) {
  WriterRig<> w(descriptor(1024, false, true));
  ASSERT_EQ(w.table.attach(4), 1u);
  ChainIndex<Writer> index(w.table);
  std::vector<unsigned> slotOf(1024);
  for (unsigned k = 0; k < 1024; ++k) slotOf[k] = index.insert(makeEntry(k, 0));
  ASSERT_EQ(w.table.numSlots(), 1024u);
  EXPECT_EQ(w.table.shrinkThreshold(), 512u);
  // Keep every fourth key but one: 255 entries.
  std::set<unsigned> kept;
  for (unsigned k = 0; k < 1024; ++k) {
    if (k % 4 == 0 && k != 0) {
      kept.insert(k);
      continue;
    }
    EXPECT_EQ(w.table.compactionThreshold(), 0u);
    index.remove(slotOf[k]);
  }
  ASSERT_EQ(w.table.header()->occupancy(), 255u);
  ASSERT_EQ(w.table.compactionThreshold(), 512u);
  ASSERT_EQ(w.table.compactionTarget(), 512u);

  RecordingChannel channel;
  std::string lastMove;
  unsigned checkedMoves = 0;
  channel.onEvent = [&](std::string const& e) {
    unsigned to, from;
    if (std::sscanf(e.c_str(), "tombstone %u", &from) == 1) {
      // The new slot is published and linked before the old one goes.
      std::sscanf(lastMove.c_str(), "notify %u", &to);
      EXPECT_NE(Varo::loadControl(&w.table.slots()[to]->head) & Varo::kPublished, 0u);
      EXPECT_NE(Varo::loadControl(&w.table.slots()[from]->head) & Varo::kPublished, 0u);
      EXPECT_EQ(index.predecessorLink(to) != nullptr, true);
      ++checkedMoves;
    }
    lastMove = e;
  };
  auto ns = w.table.header()->numSlots();
  w.table.compact(512, index, channel);

  EXPECT_EQ(w.table.numSlots(), 512u);
  EXPECT_EQ(w.table.header()->numSlots(), (Mem::VersionedRef<std::uint32_t>{ns.version + 1, 512}));
  EXPECT_EQ(w.table.header()->maxNumSlots(), 1024u);
  EXPECT_EQ(w.table.shrinkThreshold(), 256u);
  EXPECT_EQ(w.counters.slotShrinks, 1u);
  EXPECT_EQ(w.table.mem().mappedSize(), Writer::fileSize(512));
  EXPECT_EQ(w.table.mem().memSize(), Writer::fileSize(1024));  // the file keeps its length
  unsigned movedCount = 0;
  for (unsigned k : kept) movedCount += slotOf[k] >= 512;
  EXPECT_EQ(w.counters.movedEntries, movedCount);
  EXPECT_EQ(index.moves, movedCount);
  EXPECT_EQ(checkedMoves, movedCount);
  ASSERT_EQ(channel.events.size(), 2 + 3 * movedCount);
  EXPECT_EQ(channel.events.front(), "start");
  EXPECT_EQ(channel.events.back(), "end");
  // Moves run from the highest slot down, each notify(to), tombstone(from),
  // notify(from).
  unsigned prevFrom = 1024;
  for (unsigned m = 0; m < movedCount; ++m) {
    unsigned to, from, from2, prio;
    ASSERT_EQ(std::sscanf(channel.events[1 + 3 * m].c_str(), "notify %u %u", &to, &prio), 2);
    ASSERT_EQ(std::sscanf(channel.events[2 + 3 * m].c_str(), "tombstone %u", &from), 1);
    ASSERT_EQ(std::sscanf(channel.events[3 + 3 * m].c_str(), "notify %u", &from2), 1);
    EXPECT_EQ(from, from2);
    EXPECT_LT(to, 512u);
    EXPECT_GE(from, 512u);
    EXPECT_LT(from, prevFrom);
    EXPECT_EQ(prio, 0u);
    prevFrom = from;
  }
  // Every kept entry is still chained, in the same order, below the new end.
  std::set<unsigned> seen;
  for (unsigned s : index.chain()) {
    ASSERT_LT(s, 512u);
    E e = w.table.slots()[s]->loadEntry();
    EXPECT_TRUE(wellFormed(e));
    EXPECT_EQ(w.table.slots()[s]->loadRhash(), Varo::bitReverse32(e.w[0]));
    seen.insert(e.w[0]);
  }
  EXPECT_EQ(seen, kept);
  EXPECT_EQ(freeListOf(w.table).size(), 512u - 255u);
  Dulo::String reason;
  EXPECT_TRUE(w.table.validate(4, reason)) << reason.view();

  // Down to 20 entries: straight to the minimum size.
  for (unsigned s : index.chain()) {
    if (w.table.header()->occupancy() == 20) break;
    index.remove(s);
  }
  EXPECT_EQ(w.table.compactionThreshold(), 256u);
  EXPECT_EQ(w.table.compactionTarget(), 64u);
  w.table.compact(64, index, channel);
  EXPECT_EQ(w.table.numSlots(), 64u);
  EXPECT_EQ(w.table.shrinkThreshold(), 0u);
  EXPECT_EQ(index.chain().size(), 20u);
  EXPECT_EQ(freeListOf(w.table).size(), 44u);
}

TEST_F(SlotCompaction, EmptyTableCompactsToMinimumSize) {
  WriterRig<> w(descriptor(1024, false, true));
  ASSERT_EQ(w.table.attach(4), 1u);
  ChainIndex<Writer> index(w.table);
  std::vector<unsigned> slots;
  for (unsigned k = 0; k < 65; ++k) slots.push_back(index.insert(makeEntry(k, 0)));
  for (unsigned s : slots) index.remove(s);
  EXPECT_EQ(w.table.compactionThreshold(), 64u);
  EXPECT_EQ(w.table.compactionTarget(), 64u);
  RecordingChannel channel;
  w.table.compact(w.table.compactionTarget(), index, channel);
  EXPECT_EQ(w.table.numSlots(), 64u);
  EXPECT_EQ(channel.events, (std::vector<std::string>{"start", "end"}));
  EXPECT_EQ(w.table.compactionThreshold(), 0u);
  // Attaching again maps the smaller count and leaves the file's length.
  unsigned length = w.table.mem().memSize();
  w.table.detach();
  ASSERT_EQ(w.table.attach(4), 2u);
  EXPECT_EQ(w.table.numSlots(), 64u);
  EXPECT_EQ(w.table.mem().memSize(), length);
  EXPECT_EQ(length, Writer::fileSize(128));
}

TEST_F(SlotCompaction, NoCompactionWithoutShrinkingOrWhenFixed) {
  for (auto d : {descriptor(1024, false, false), descriptor(128, true, true)}) {
    WriterRig<> w(d, d.fixedSize_ ? "n/fixed" : "n/plain");
    ASSERT_EQ(w.table.attach(4), 1u);
    for (unsigned k = 0; k < 65 && w.table.header()->freeListHead() != kNoSlot; ++k) w.table.alloc(k);
    EXPECT_EQ(w.table.shrinkThreshold(), 0u);
    EXPECT_EQ(w.table.compactionThreshold(), 0u);
  }
}

}  // namespace
