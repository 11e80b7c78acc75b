// A reader's slot table: attach, check, following the writer's resizes,
// the slot accessor and the version anchor.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "helpers/SlotTestSupport.h"

namespace {

using namespace SlotTest;

class SlotReader : public SharedDir {
 protected:
  std::string slotsPath() const { return dir_ + "/t/entry/slots"; }
  // A new file and a reader that has mapped its slots.
  void open(Varo::MapDescriptor d) {
    w_ = std::make_unique<WriterRig<>>(d);
    ASSERT_EQ(w_->table.attach(1), 1u);
    r_ = std::make_unique<ReaderRig<>>();
    ASSERT_TRUE(r_->table.attach());
    ASSERT_TRUE(r_->table.doResize());
  }
  std::unique_ptr<WriterRig<>> w_;
  std::unique_ptr<ReaderRig<>> r_;
};

TEST_F(SlotReader, NothingToMapWithoutAFile) {
  Captured cap;
  ReaderRig<> r;
  EXPECT_FALSE(r.table.doResize());
  EXPECT_FALSE(r.table.attach());
  EXPECT_TRUE(cap.has("no shared memory region"));
  EXPECT_EQ(r.table.header(), nullptr);
  EXPECT_FALSE(r.table.doResize());
}

TEST_F(SlotReader, AttachThenFirstResizeMapsTheSlots) {
  WriterRig<> w(descriptor(1000));
  ASSERT_EQ(w.table.attach(0x30001), 1u);
  for (unsigned k = 0; k < 10; ++k) w.table.publishNew(w.table.alloc(k), makeEntry(k, 1));

  ReaderRig<> r;
  ASSERT_TRUE(r.table.attach());
  EXPECT_EQ(r.stateful.hashSeed_, w.table.header()->creationId());
  EXPECT_EQ(r.table.numSlots(), (Mem::VersionedRef<std::uint32_t>{0xffffffffu, 0}));
  EXPECT_EQ(r.table.mem().mappedSize(), Writer::kHeaderSize);
  EXPECT_EQ(exceptionText([&] { r.table[0]; }), "out-of-range index:0 numSlots:0");

  Dulo::String reason;
  EXPECT_TRUE(r.table.validate(0x30001, reason));
  EXPECT_FALSE(r.table.validate(0x30002, reason));
  EXPECT_EQ(reason.view(), "fenix id of file:3.1 expected:3.2");

  EXPECT_TRUE(r.table.doResize());  // the writer has not resized since
  EXPECT_EQ(r.table.mappedSlots(), 64u);
  EXPECT_EQ(r.table.numSlots(), w.table.header()->numSlots());
  EXPECT_EQ(r.counters.slotRemaps, 1u);
  EXPECT_FALSE(r.table.doResize());
  EXPECT_EQ(r.counters.slotRemaps, 1u);

  E e;
  std::uint32_t control, rhash;
  ASSERT_TRUE(Varo::copyStable(r.table[7], r.table.lookaside(), e, control, &rhash));
  EXPECT_EQ(e.w[0], 7u);
  EXPECT_TRUE(wellFormed(e));
  EXPECT_EQ(control, 9u);  // 4, +2, (+2) | 1
  EXPECT_EQ(rhash, Varo::bitReverse32(7));
  EXPECT_EQ(exceptionText([&] { r.table[64]; }), "out-of-range index:64 numSlots:64");

  r.table.detach();
  EXPECT_EQ(r.table.header(), nullptr);
  EXPECT_EQ(r.table.numSlots(), (Mem::VersionedRef<std::uint32_t>{0, 0}));
  EXPECT_FALSE(r.table.doResize());
  EXPECT_THROW(r.table[0], Dulo::CorruptionDetectedException);
}

// A rewrite in progress sends the reader to the lookaside copy of the old
// value.
TEST_F(SlotReader, CopyDuringARewriteTakesTheLookaside) {
  WriterRig<> w(descriptor(1000));
  ASSERT_EQ(w.table.attach(1), 1u);
  unsigned s = w.table.alloc(5);
  w.table.publishNew(s, makeEntry(5, 1));
  ReaderRig<> r;
  ASSERT_TRUE(r.table.attach());
  ASSERT_TRUE(r.table.doResize());
  // Freeze a rewrite half-way: the lookaside holds the old value, bit 1 set.
  auto* la = w.table.lookaside();
  la->storeEntry(makeEntry(5, 1));
  auto* head = &w.table.slots()[s]->head;
  std::uint32_t c = Varo::loadControl(head);
  Varo::storeControl(head, c + 2);
  w.table.slots()[s]->storeEntry(makeEntry(9, 9));  // half-written garbage
  E e;
  std::uint32_t control;
  bool fromLookaside;
  ASSERT_TRUE(Varo::copyStable(r.table[s], r.table.lookaside(), e, control, nullptr, &fromLookaside));
  EXPECT_TRUE(fromLookaside);
  EXPECT_EQ(e.w[0], 5u);
  Varo::storeControl(head, c);
  w.table.rewrite(s, makeEntry(5, 2));
  ASSERT_TRUE(Varo::copyStable(r.table[s], r.table.lookaside(), e, control, nullptr, &fromLookaside));
  EXPECT_FALSE(fromLookaside);
  EXPECT_EQ(e.w[1], makeEntry(5, 2).w[1]);
  EXPECT_EQ(control, c + 4);
}

TEST_F(SlotReader, FollowsGrowthAndShrink) {
  ASSERT_NO_FATAL_FAILURE(open(descriptor(1000, false, true)));
  auto& w = *w_;
  auto& r = *r_;
  Captured cap;
  r.handler.levelUpToIs(5);
  for (unsigned k = 0; k < 65; ++k) w.table.alloc(k);
  EXPECT_TRUE(r.table.doResize());
  EXPECT_EQ(r.table.mappedSlots(), 128u);
  EXPECT_TRUE(cap.has(fmt::format("{} from {{value:64 version:0}} slots to 128", dir_ + "/t/entry")));
  EXPECT_TRUE(cap.has("successful"));
  // Shrinking keeps the base: counted as a remap, not as a moved mapping.
  w.table.freeSlot(64);
  w.table.purgeFreeSlots(64);
  w.table.shrink(64);
  unsigned moves = r.counters.slotMapMoves;
  EXPECT_TRUE(r.table.doResize());
  EXPECT_EQ(r.table.mappedSlots(), 64u);
  EXPECT_EQ(r.table.mem().mappedSize(), Writer::fileSize(64));
  EXPECT_EQ(r.counters.slotMapMoves, moves);
  EXPECT_EQ(r.counters.slotRemaps, 3u);
  // A remap that moves the base is counted as one.
  Mem::Testing::moveOnResizeIs(true);
  for (unsigned k = 0; k < 1; ++k) w.table.alloc(k);
  EXPECT_TRUE(r.table.doResize());
  EXPECT_EQ(r.counters.slotMapMoves, moves + 1);
}

// "Not mapped yet" is no version value: a file may hold any version word,
// 0xffffffff included, and its slots are mapped and followed all the same.
TEST_F(SlotReader, EveryVersionWordIsMappedAndFollowed) {
  for (std::uint32_t version : {0u, 0xfffffffeu, 0xffffffffu}) {
    std::string table = fmt::format("v/{}", version);
    WriterRig<> w(descriptor(1000), table.c_str());
    ASSERT_EQ(w.table.attach(1), 1u);
    w.table.publishNew(w.table.alloc(3), makeEntry(3, 1));
    w.table.header()->numSlotsIs({version, 64});
    ReaderRig<> r(table.c_str());
    ASSERT_TRUE(r.table.attach());
    ASSERT_TRUE(r.table.doResize()) << version;
    EXPECT_EQ(r.table.numSlots(), (Mem::VersionedRef<std::uint32_t>{version, 64}));
    E e;
    std::uint32_t control;
    ASSERT_TRUE(r.table.copySlot(0, e, control));
    EXPECT_EQ(e.w[0], 3u);
    EXPECT_FALSE(r.table.doResize());
    for (unsigned k = 1; k < 65; ++k) w.table.alloc(k);  // grows, the version wraps
    ASSERT_TRUE(r.table.doResize()) << version;
    EXPECT_EQ(r.table.numSlots(), (Mem::VersionedRef<std::uint32_t>{version + 1, 128}));
  }
}

// A count the file cannot hold is corruption and changes nothing; the next
// call tries again.
TEST_F(SlotReader, CorruptCountIsReportedAndChangesNothing) {
  ASSERT_NO_FATAL_FAILURE(open(descriptor(1000)));
  auto& w = *w_;
  auto& r = *r_;
  auto* h = w.table.header();
  auto good = h->numSlots();
  unsigned fileSize = w.table.mem().memSize();
  struct Case {
    std::uint32_t count;
    std::string message;
  } const cases[] = {
      {1000, fmt::format("requesting to map {} 1000 slots. Requested file resize to {} but real "
                         "file size is {}",
                         slotsPath(), Writer::fileSize(1000), fileSize)},
      {0xffffffffu, "bad newNumSlots:4294967295 message:file size overflow: 4294967295 records "
                    "of 48 bytes after 656 header bytes"},
  };
  void* base = r.table.header();
  for (auto const& c : cases) {
    h->numSlotsIs({good.version + 1, c.count});
    for (int attempt = 0; attempt < 2; ++attempt) {
      EXPECT_EQ(exceptionText([&] { r.table.doResize(); }), c.message);
      EXPECT_EQ(r.table.numSlots(), good);
      EXPECT_EQ(r.table.mappedSlots(), 64u);
      EXPECT_EQ(static_cast<void*>(r.table.header()), base);
    }
  }
  h->numSlotsIs({good.version + 2, good.value});
  EXPECT_TRUE(r.table.doResize());
}

// A refused remap keeps the old mapping and window, whose slots still read
// the writer's entries, and every later doResize tries the remap again.
TEST_F(SlotReader, ARefusedRemapKeepsTheOldMappingAndIsTriedAgain) {
  ASSERT_NO_FATAL_FAILURE(open(descriptor(1000)));
  auto& w = *w_;
  auto& r = *r_;
  unsigned first = w.table.alloc(0);
  w.table.publishNew(first, makeEntry(0, 1));
  for (unsigned k = 1; k < 65; ++k) w.table.alloc(k);
  auto const mapped = r.table.numSlots();
  void* base = r.table.header();
  std::string const refusal = fmt::format(
      "failed to resize {} from {{value:64 version:0}} to 128 slots, needed 6800 bytes. Reason: "
      "injected failure",
      slotsPath());
  for (int attempt = 0; attempt < 2; ++attempt) {
    Mem::Testing::failResizesIs(1);
    EXPECT_EQ(exceptionText([&] { r.table.doResize(); }), refusal);
    EXPECT_EQ(static_cast<void*>(r.table.header()), base);
    EXPECT_EQ(r.table.numSlots(), mapped);
    EXPECT_EQ(r.table.mappedSlots(), 64u);
    E e;
    std::uint32_t control = 0;
    ASSERT_TRUE(r.table.copySlot(first, e, control));
    EXPECT_EQ(e.w[0], 0u);
    EXPECT_TRUE(wellFormed(e));
    EXPECT_TRUE(control & Varo::kPublished);
    EXPECT_EQ(exceptionText([&] { r.table[64]; }), "out-of-range index:64 numSlots:64");
  }
  EXPECT_TRUE(r.table.doResize());
  EXPECT_EQ(r.table.mappedSlots(), 128u);
  EXPECT_FALSE(r.table.doResize());
}

// Attaching again drops the old mapping first; when the new header cannot be
// mapped, no slot of the old mapping stays reachable.
TEST_F(SlotReader, FailedReattachLeavesNoSlotsReachable) {
  ASSERT_NO_FATAL_FAILURE(open(descriptor(1000)));
  ASSERT_EQ(r_->table.mappedSlots(), 64u);
  w_->table.cleanup();
  ASSERT_EQ(::mkdir(slotsPath().c_str(), 0777), 0);  // exists, but cannot be mapped
  Captured cap;
  EXPECT_FALSE(r_->table.attach());
  EXPECT_TRUE(cap.has(fmt::format("cannot attach to shmem size:{}", Writer::kHeaderSize)));
  EXPECT_EQ(r_->table.header(), nullptr);
  EXPECT_EQ(r_->table.mappedSlots(), 0u);
  EXPECT_EQ(exceptionText([&] { r_->table[0]; }), "out-of-range index:0 numSlots:0");
  EXPECT_FALSE(r_->table.doResize());
}

// The anchor is carried over against the mapped size, so it never names a
// place past the mapping.
TEST_F(SlotReader, VersionAnchorCarriedAgainstTheMapping) {
  WriterRig<> w(descriptor(1000, false, true));
  ASSERT_EQ(w.table.attach(1), 1u);
  for (unsigned k = 0; k < 65; ++k) w.table.alloc(k);  // 128 slots
  ReaderRig<> r;
  ASSERT_TRUE(r.table.attach());
  ASSERT_TRUE(r.table.doResize());
  // The far offset lies inside the file but past the new mapping.
  auto cases = anchorCases(Writer::kHeaderSize + 10 * Writer::kSlotSize,
                           Writer::kHeaderSize + 100 * Writer::kSlotSize);
  Mem::Testing::moveOnResizeIs(true);
  for (auto const& c : cases) {
    r.table.versionAnchor() = {3, c.offset, nullptr};
    w.table.freeSlot(64);  // slots 0 .. 63 stay taken
    w.table.purgeFreeSlots(64);
    w.table.shrink(64);
    ASSERT_TRUE(r.table.doResize());
    ASSERT_EQ(r.table.mappedSlots(), 64u);
    EXPECT_EQ(r.table.versionAnchor().offset, c.expected) << c.offset;
    EXPECT_EQ(r.table.versionAnchor().base, c.rebased ? r.table.header() : nullptr) << c.offset;
    EXPECT_EQ(r.table.versionAnchor().version, 3u);
    w.table.alloc(64);  // back to 128 slots
    ASSERT_TRUE(r.table.doResize());
  }
}

TEST_F(SlotReader, TruncatedFileFailsTheCheck) {
  {
    WriterRig<> w(descriptor(1000));
    ASSERT_EQ(w.table.attach(1), 1u);
  }
  ASSERT_EQ(::truncate(slotsPath().c_str(), Writer::kHeaderSize - 1), 0);
  ReaderRig<> r;
  ASSERT_TRUE(r.table.attach());
  Dulo::String reason;
  EXPECT_FALSE(r.table.validate(1, reason));
  EXPECT_EQ(reason.view(), "bad header file size: 655 wanted:656");
  EXPECT_EQ(exceptionText([&] { r.table.doResize(); }),
            fmt::format("requesting to map {} 64 slots. Requested file resize to 3728 but real "
                        "file size is 655",
                        slotsPath()));
}

// A page of the reader's mapping that, on its first touch, runs a piece of
// the writer and then becomes readable: the writer's steps land exactly
// between two loads of one copy.
struct MidCopyWriter {
  static inline MidCopyWriter* active = nullptr;
  char* page;
  std::size_t pageSize;
  std::function<void()> writerSteps;
  struct sigaction previous {};

  MidCopyWriter(void const* p, std::size_t size, std::function<void()> steps)
      : page(static_cast<char*>(const_cast<void*>(p))), pageSize(size), writerSteps(std::move(steps)) {
    struct sigaction sa {};
    sa.sa_sigaction = &onFault;
    sa.sa_flags = SA_SIGINFO;
    sigemptyset(&sa.sa_mask);
    active = this;
    ::sigaction(SIGSEGV, &sa, &previous);
    ::mprotect(page, pageSize, PROT_NONE);
  }
  ~MidCopyWriter() {
    ::mprotect(page, pageSize, PROT_READ);
    ::sigaction(SIGSEGV, &previous, nullptr);
    active = nullptr;
  }
  static void onFault(int, siginfo_t* info, void*) {
    MidCopyWriter* w = active;
    char* at = static_cast<char*>(info->si_addr);
    if (!w || at < w->page || at >= w->page + w->pageSize) {
      ::signal(SIGSEGV, SIG_DFL);  // a real fault: let it end the process
      return;
    }
    ::mprotect(w->page, w->pageSize, PROT_READ);
    w->writerSteps();
  }
};

// A slot dropped by a shrink and formatted again by a growth restarts its
// control word: a copy made across both can find the control word it
// started with over a different entry. The control word alone accepts that
// torn copy; the reader's copy also checks the slot count's version.
TEST_F(SlotReader, CopyAcrossAShrinkAndRegrowIsRejected) {
  ASSERT_NO_FATAL_FAILURE(open(descriptor(1000, false, true)));
  auto& w = *w_;
  auto& r = *r_;
  unsigned const H = Writer::kHeaderSize, S = Writer::kSlotSize, X = Writer::kEntrySize;
  std::size_t const page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  // A slot above the minimum size whose control word and last entry word lie
  // on different pages.
  unsigned victim = 0;
  for (unsigned i = 64; i < 128 && !victim; ++i) {
    if ((H + i * S) / page != (H + i * S + 8 + X - 4) / page) victim = i;
  }
  if (!victim) GTEST_SKIP() << "no slot straddles a page of " << page << " bytes";
  for (unsigned k = 0; k <= victim; ++k) w.table.publishNew(w.table.alloc(k), makeEntry(k, 0));
  ASSERT_EQ(w.table.numSlots(), 128u);
  ASSERT_TRUE(r.table.doResize());
  ASSERT_EQ(Varo::loadControl(&r.table[victim]->head), 9u);

  // Free everything from the minimum size up, shrink to it, grow back and
  // publish a new entry in the victim slot: its control word is 9 again.
  std::uint32_t round = 0;
  auto shrinkAndRegrow = [&] {
    ++round;
    for (unsigned s = 64; s <= victim; ++s) w.table.freeSlot(s);
    w.table.purgeFreeSlots(64);
    w.table.shrink(64);
    for (unsigned s = 64; s <= victim; ++s) {
      w.table.publishNew(w.table.alloc(s), makeEntry(s == victim ? 1000 + round : s, round));
    }
  };
  char const* lastWord = reinterpret_cast<char const*>(r.table[victim]) + 8 + X - 4;
  void const* secondPage = reinterpret_cast<void const*>(
      reinterpret_cast<std::uintptr_t>(lastWord) / page * page);

  E e;
  std::uint32_t control;
  {
    MidCopyWriter mid(secondPage, page, shrinkAndRegrow);
    EXPECT_TRUE(Varo::copyStable(r.table[victim], r.table.lookaside(), e, control));
  }
  EXPECT_EQ(round, 1u);
  EXPECT_EQ(control, 9u);
  EXPECT_FALSE(wellFormed(e));  // the old key with words of the new entry
  {
    MidCopyWriter mid(secondPage, page, shrinkAndRegrow);
    EXPECT_FALSE(r.table.copySlot(victim, e, control));
  }
  EXPECT_EQ(round, 2u);
  // Undisturbed, the copy holds.
  ASSERT_TRUE(r.table.copySlot(victim, e, control));
  EXPECT_EQ(e.w[0], 1002u);
  EXPECT_TRUE(wellFormed(e));
}

// Both tables hashing with the literal 0 still take the creation id.
TEST_F(SlotReader, SeedZeroTablesGetTheCreationIdToo) {
  using Z = RowOps<14>;  // PrgeConfig
  WriterRig<Z> w(descriptor(1000));
  ASSERT_EQ(w.table.attach(1), 1u);
  ReaderRig<Z> r;
  ASSERT_TRUE(r.table.attach());
  EXPECT_EQ(r.stateful.hashSeed_, w.table.header()->creationId());
  EXPECT_EQ(Z::hash(Key{3}, r.stateful), Key{3}.hash(0));
}

}  // namespace
