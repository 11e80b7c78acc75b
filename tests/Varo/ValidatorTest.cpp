// The validator over a writer's files: each planted corruption fails the
// run with the diagnostic that names it; a sound table passes.
#include <fcntl.h>
#include <unistd.h>

#include "VaroCore/helpers/IndexTestSupport.h"

namespace {

using namespace IndexTest;
using Varo::SlotLink;
using W = TestWriter<FixedOps>;

class ValidatorRun : public WriterFixture<FixedOps> {
 protected:
  void SetUp() override {
    WriterFixture::SetUp();
    // Bucket 3 of 8: {3,1} {3,2} 19 11; bucket 6: 6.
    while (w->buckets().count() < 8) w->index().growBuckets();
    for (auto k : {Key{11, 0}, Key{3, 2}, Key{19, 0}, Key{3, 1}, Key{6, 0}}) {
      w->insert(Entry(k, k.h));
    }
    ASSERT_TRUE(w->validate()) << w->reason().view();
  }
  bool fails(std::string const& reason) {
    bool ok = w->validate();
    EXPECT_EQ(w->index().activeValidator(), nullptr);
    EXPECT_EQ(std::string(w->reason().view()), reason);
    return !ok;
  }
  unsigned slotOf(std::uint32_t h, std::uint32_t id = 0) { return w->slotOf({h, id}); }
  SlotLink* at(unsigned s) { return &w->slot(s)->head; }
  auto* header() { return w->slotTable().header(); }
};

TEST_F(ValidatorRun, SoundTablesPass) {
  // The free walk leaves its last index in the slot table.
  unsigned last = w->slotTable().lastFreeSlot();
  EXPECT_LT(last, w->capacity());
  // An empty table, and one without a notification channel.
  for (auto k : {Key{11, 0}, Key{3, 2}, Key{19, 0}, Key{3, 1}, Key{6, 0}}) w->remove(k);
  EXPECT_TRUE(w->validate()) << w->reason().view();
  TestWriter<FixedQuietOps> quiet(descriptor(1024), "t/quiet");
  quiet.attach();
  for (std::uint32_t i = 0; i < 100; ++i) quiet.insert(Entry(Key{i * 7919u, i}, i));
  EXPECT_TRUE(quiet.validate()) << quiet.reason().view();
}

TEST_F(ValidatorRun, CriticalSectionLeftOpen) {
  header()->runtimeFlagsIs(1);
  EXPECT_TRUE(fails("bad critical section runtimeFlags:1"));
}

TEST_F(ValidatorRun, CycleInAChain) {
  // 11 ends bucket 3; send it back to the chain's first slot.
  setLink(slotOf(11), slotOf(3, 1));
  // The fast path meets {3,1} again (a duplicate, dropped), the slow path
  // from 11's key walks the loop until the slot count runs out.
  unsigned N = w->capacity();
  EXPECT_TRUE(fails(fmt::format("hash chain cycle: {} steps in a table of {} slots", N + 1, N)));
}

TEST_F(ValidatorRun, UnpublishedSlotInAChain) {
  unsigned s19 = slotOf(19), s31 = slotOf(3, 1);
  publishedIs(s19, false);
  EXPECT_TRUE(fails(fmt::format("slot:{} in a hash chain is not occupied", s19)));
  publishedIs(s19, true);
  publishedIs(s31, false);  // a chain head, reached by first
  EXPECT_TRUE(fails(fmt::format("slot:{} heading bucket:3 is not occupied", s31)));
}

TEST_F(ValidatorRun, WrongRhash) {
  unsigned s = slotOf(6);
  w->slot(s)->storeRhash(0x60000001u);
  EXPECT_TRUE(fails(fmt::format("corrupt rhash: slot:{} stores 0x60000001, its key gives 0x60000000", s)));
  w->slot(s)->storeRhash(0x60000000u);
  s = slotOf(11);  // found on next's fast path, then by the slow path
  w->slot(s)->storeRhash(0xd0000001u);
  EXPECT_TRUE(fails(fmt::format("corrupt rhash: slot:{} stores 0xd0000001, its key gives 0xd0000000", s)));
}

TEST_F(ValidatorRun, SlotStuckInARewrite) {
  unsigned s = slotOf(6);  // the first entry of the walk
  std::uint32_t c = Varo::loadControl(at(s));
  Varo::storeControl(at(s), c | 2u);
  EXPECT_TRUE(fails(fmt::format("slot in the hash index is stuck in a rewrite, control:{:#x}", c | 2u)));
  Varo::storeControl(at(s), c);
  // Met on next's fast path, the slot is marked before the check fails, so
  // the slow path finds it marked.
  s = slotOf(19);
  c = Varo::loadControl(at(s));
  Varo::storeControl(at(s), c | 2u);
  EXPECT_TRUE(fails(fmt::format("duplicate slot:{} in the hash index", s)));
}

TEST_F(ValidatorRun, CountsThatDoNotAddUp) {
  unsigned N = w->capacity();
  // A slot dropped from the free list is neither chained nor free.
  unsigned head = header()->freeListHead();
  header()->freeListHeadIs(W::linkOf(at(head)) & Varo::kUnmarked);
  EXPECT_TRUE(fails(fmt::format("occupied and free slots:{} do not add up to capacity:{}", N - 1, N)));
  header()->freeListHeadIs(head);
  // An occupancy below what the chains hold, and above it.
  header()->occupancyIs(4);
  EXPECT_TRUE(fails("hash index holds at least 5 entries, occupancy:4"));
  header()->occupancyIs(0);
  EXPECT_TRUE(fails("hash index holds at least 1 entries, occupancy:0"));
  header()->occupancyIs(6);
  EXPECT_TRUE(fails("hash index holds 5 entries, occupancy:6"));
  header()->occupancyIs(5);
  EXPECT_TRUE(w->validate());
}

TEST_F(ValidatorRun, FreeListCyclesAndBounds) {
  unsigned head = header()->freeListHead();
  unsigned second = W::linkOf(at(head)) & Varo::kUnmarked;
  std::uint32_t link = W::linkOf(at(second));
  setLink(second, head | Varo::kMarkBit);  // the mark flag is masked off
  EXPECT_TRUE(fails(fmt::format("free list meets slot:{} twice", head)));
  setLink(second, w->capacity());
  EXPECT_TRUE(fails(fmt::format("free list slot:{} out of bounds", w->capacity())));
  setLink(second, link);
  // A chained slot on the free list.
  setLink(second, slotOf(6));
  EXPECT_TRUE(fails(fmt::format("free list slot:{} is occupied", slotOf(6))));
  setLink(second, link);
  EXPECT_TRUE(w->validate());
}

// A free slot's control word has bits 0 and 1 clear: any other is refused,
// wherever on the free list the slot lies.
TEST_F(ValidatorRun, FreeSlotControlWords) {
  std::vector<unsigned> list;
  for (unsigned i = header()->freeListHead(); i != Varo::kNoSlot; i = W::linkOf(at(i)) & Varo::kUnmarked) {
    list.push_back(i);
  }
  ASSERT_GE(list.size(), 3u);
  struct Case {
    std::uint32_t bits;
    char const* reason;  // {0} the slot, {1} its control word
  } const cases[] = {
      {1, "free list slot:{0} is occupied"},
      {2, "free list slot:{0} has control:{1:#x}, which no free slot has"},
      {3, "free list slot:{0} is occupied"},
  };
  for (unsigned s : {list.front(), list[list.size() / 2], list.back()}) {
    for (auto const& c : cases) {
      std::uint32_t control = Varo::loadControl(at(s));
      Varo::storeControl(at(s), control | c.bits);
      EXPECT_TRUE(fails(fmt::format(fmt::runtime(c.reason), s, control | c.bits))) << s << " " << c.bits;
      Varo::storeControl(at(s), control);
    }
  }
  EXPECT_TRUE(w->validate()) << w->reason().view();
}

// A header that announces more slots than the writer mapped (the file is
// long enough) must not make the free walk mark past its arrays.
TEST_F(ValidatorRun, FreeWalkStaysInsideItsMarks) {
  unsigned N = w->capacity();
  std::string path = dir_ + "/t/index/slots";
  ASSERT_EQ(::truncate(path.c_str(), Varo::SlotTable<Entry>::fileSize(4 * N)), 0);
  auto ns = header()->numSlots();
  header()->numSlotsIs({ns.version, 4 * N});
  unsigned head = header()->freeListHead();
  header()->freeListHeadIs(2 * N);
  EXPECT_TRUE(fails(fmt::format("free list slot:{} out of bounds", 2 * N)));
  header()->freeListHeadIs(head);
  header()->numSlotsIs(ns);
}

TEST_F(ValidatorRun, FileChecksAllRunAndTheSlotTablesReasonStands) {
  w->notificationWriter().valid = false;
  EXPECT_TRUE(fails("test channel rejected"));
  w->notificationWriter().valid = true;
  Varo::storeShared(&w->buckets().heads()[-1].link, 4u);  // the bucket count
  EXPECT_TRUE(fails("bucket file announces {value:4 version:2} buckets, the table holds 8"));
  header()->runtimeFlagsIs(1);
  EXPECT_TRUE(fails("bad critical section runtimeFlags:1"));
}

TEST_F(ValidatorRun, NotificationPositions) {
  auto& ch = w->notificationWriter();
  unsigned s6 = slotOf(6), s11 = slotOf(11);
  // An occupied slot whose position names another slot.
  unsigned p6 = ch.map[s6] - 1;
  ch.ring[p6].slot = s11;
  EXPECT_TRUE(fails(fmt::format("slot:{} has notification position:{}, which names slot:{}", s6, p6, s11)));
  ch.ring[p6].slot = s6;
  // A position nobody claims that names an occupied slot.
  ch.ring.push_back({s6, ++ch.sequence});
  unsigned extra = ch.ringCount() - 1;
  EXPECT_TRUE(fails(fmt::format("unclaimed position:{} names occupied slot:{}", extra, s6)));
  // Inside a corral open upwards it is accepted.
  ch.corralStart_ = ch.sequence;
  EXPECT_TRUE(w->validate()) << w->reason().view();
  ch.corralStart_ = 0;
  ch.ring.back().slot = 0xffffffffu;  // a tombstone nobody claims
  EXPECT_TRUE(w->validate()) << w->reason().view();
  // A slot without a position is only traced.
  ch.ring[p6].slot = 0xffffffffu;
  ch.map[s6] = 0;
  EXPECT_TRUE(w->validate()) << w->reason().view();
}

TEST_F(ValidatorRun, OtherErrorsPassAndTheIndexForgetsTheValidator) {
  w->notificationWriter().throwOther = true;
  EXPECT_THROW(w->validate(), std::runtime_error);
  EXPECT_EQ(w->index().activeValidator(), nullptr);
  w->notificationWriter().throwOther = false;
  // Outside a run the index checks no rhash of what first returns.
  w->slot(slotOf(6))->storeRhash(1);
  Entry e;
  Varo::IterHint hint;
  EXPECT_TRUE(w->first(e, hint));
}

}  // namespace
