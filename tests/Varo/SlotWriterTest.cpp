// The writer's slot table: attach, formatting, the critical section, slot
// allocation, growth, the table-full error and remap failures.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include "helpers/SlotTestSupport.h"

namespace {

using namespace SlotTest;
using Varo::kNoSlot;

class SlotWriter : public SharedDir {
 protected:
  std::string slotsPath(char const* table = "t/entry") const {
    return dir_ + "/" + table + "/slots";
  }
  std::string fileBytes(char const* table = "t/entry") const {
    std::ifstream in(slotsPath(table), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

TEST_F(SlotWriter, NewFileIsFormattedFree) {
  Captured cap;
  WriterRig<> w(descriptor(1000));
  w.handler.levelUpToIs(2);
  ASSERT_EQ(w.table.attach(9), 1u);
  EXPECT_TRUE(cap.has("to new file " + slotsPath()));
  auto* h = w.table.header();
  EXPECT_EQ(h->occupancy(), 0u);
  EXPECT_EQ(h->creationId(), w.stateful.hashSeed_);
  EXPECT_EQ(w.table.numSlots(), 64u);
  EXPECT_EQ(w.table.slots().maxIndex(), 63u);
  std::vector<unsigned> expected;
  for (unsigned i = 0; i < 64; ++i) {
    expected.push_back(i);
    EXPECT_EQ(Varo::loadControl(&w.table.slots()[i]->head), 4u);
  }
  EXPECT_EQ(freeListOf(w.table), expected);
  EXPECT_EQ(Varo::loadLink(&h->lookaside.head), (Varo::SlotLink{0, kNoSlot}));
  // The lowest free index is taken first.
  for (unsigned i = 0; i < 5; ++i) EXPECT_EQ(w.table.alloc(i), i);
  EXPECT_EQ(h->occupancy(), 5u);
  EXPECT_EQ(h->maxOccupancy(), 5u);
  EXPECT_EQ(w.counters.inserts, 5u);
  EXPECT_EQ(w.table.slots()[3]->loadRhash(), Varo::bitReverse32(3));
}

TEST_F(SlotWriter, EmptyExistingFileIsNew) {
  ASSERT_EQ(::mkdir((dir_ + "/t").c_str(), 0777), 0);
  ASSERT_EQ(::mkdir((dir_ + "/t/entry").c_str(), 0777), 0);
  int fd = ::open(slotsPath().c_str(), O_CREAT | O_RDWR, 0666);
  ASSERT_GE(fd, 0);
  ::close(fd);
  WriterRig<> w(descriptor(1000));
  EXPECT_EQ(w.table.attach(1), 1u);
  EXPECT_EQ(w.table.header()->freeListHead(), 0u);
}

TEST_F(SlotWriter, ExistingFileIsRemappedToItsCount) {
  unsigned creation;
  {
    WriterRig<> w(descriptor(300));
    ASSERT_EQ(w.table.attach(4), 1u);
    for (unsigned i = 0; i < 300; ++i) w.table.publishNew(w.table.alloc(i), makeEntry(i, 0));
    EXPECT_EQ(w.table.numSlots(), 300u);
    creation = w.stateful.hashSeed_;
  }
  Captured cap;
  WriterRig<> w(descriptor(300));
  w.handler.levelUpToIs(2);
  ASSERT_EQ(w.table.attach(4), 2u);
  EXPECT_TRUE(cap.has("to existing " + slotsPath()));
  EXPECT_EQ(w.stateful.hashSeed_, creation);
  EXPECT_EQ(w.table.numSlots(), 300u);
  EXPECT_EQ(w.table.slots().maxIndex(), 299u);
  EXPECT_EQ(w.table.mem().mappedSize(), Writer::fileSize(300));
  E e = w.table.slots()[299]->loadEntry();
  EXPECT_EQ(e.w[0], 299u);
  EXPECT_TRUE(wellFormed(e));
}

// A rejected file is left exactly as it was; its view is empty.
TEST_F(SlotWriter, RejectedFileIsUnchanged) {
  {
    WriterRig<> w(descriptor(1000));
    ASSERT_EQ(w.table.attach(4), 1u);
  }
  std::string before = fileBytes();
  WriterRig<> w(descriptor(1000));
  EXPECT_EQ(w.table.attach(5), 8u);  // another incarnation
  EXPECT_NE(w.table.header(), nullptr);
  EXPECT_EQ(w.table.numSlots(), 0u);
  EXPECT_THROW(w.table.slots()[0], Dulo::CorruptionDetectedException);
  w.table.detach();
  EXPECT_EQ(fileBytes(), before);
}

// A file shorter than its header says is rejected, never extended.
TEST_F(SlotWriter, TruncatedFileIsRejectedAndKeepsItsSize) {
  {
    WriterRig<> w(descriptor(1000));
    ASSERT_EQ(w.table.attach(4), 1u);
  }
  ASSERT_EQ(::truncate(slotsPath().c_str(), Writer::kHeaderSize + 10), 0);
  WriterRig<> w(descriptor(1000));
  EXPECT_EQ(w.table.attach(4), 8u);
  struct stat st;
  ASSERT_EQ(::stat(slotsPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_size, Writer::kHeaderSize + 10);
}

TEST_F(SlotWriter, DetachAndCleanup) {
  WriterRig<> w(descriptor(1000));
  ASSERT_EQ(w.table.attach(4), 1u);
  auto* h = w.table.header();
  w.table.cleanup();
  EXPECT_NE(::access(slotsPath().c_str(), F_OK), 0);
  EXPECT_EQ(w.table.header(), h);
  EXPECT_EQ(w.table.numSlots(), 64u);
  w.table.detach();
  w.table.detach();
  EXPECT_EQ(w.table.header(), nullptr);
  EXPECT_EQ(w.table.numSlots(), 0u);
  EXPECT_EQ(w.table.attach(4), 1u);  // the wipe's re-attach creates a new file
}

// A table name stays inside the base directory and is the table's only
// name: a name that leaves it, or that reaches the files of another name,
// is refused.
TEST_F(SlotWriter, TableNamesStayInsideTheBaseDirectory) {
  struct Case {
    std::string_view name;
    char const* why;
  } const cases[] = {
      {"../x", "\"..\" component"},     {"a/../../x", "\"..\" component"},
      {"a/..", "\"..\" component"},     {"/etc/x", "absolute path"},
      {"", "empty name"},               {".", "\".\" component"},
      {"./a", "\".\" component"},       {"a/./b", "\".\" component"},
      {"a/.", "\".\" component"},       {"a/", "empty component"},
      {"a//b", "empty component"},      {{"a\0b", 3}, "NUL byte in name"},
  };
  for (auto const& c : cases) {
    std::string shown(c.name);
    for (char& ch : shown) ch = ch ? ch : '?';
    EXPECT_EQ(exceptionText([&] { Mem::OxuRootPath{Dulo::String(c.name)}; }),
              fmt::format("invalid table name \"{}\": {}", shown, c.why));
  }
  EXPECT_EQ(Mem::OxuRootPath(Dulo::String("a/..b/c")).path().view(), dir_ + "/a/..b/c");
  EXPECT_EQ(Mem::OxuRootPath(Dulo::String(".a/b.")).path().view(), dir_ + "/.a/b.");
  // The base directory: never empty (that would be "/"); trailing "/" dropped.
  EXPECT_EQ(exceptionText([] { Mem::OxuRootPath(Dulo::String("a"), Dulo::String("")); }),
            "invalid base directory \"\": empty path");
  EXPECT_EQ(exceptionText([] { Mem::sharedRootIs(Dulo::String("")); }),
            "invalid base directory \"\": empty path");
  EXPECT_EQ(Mem::sharedRoot().view(), dir_);
  EXPECT_EQ(Mem::OxuRootPath(Dulo::String("a"), Dulo::String("/")).path().view(), "/a");
  EXPECT_EQ(Mem::OxuRootPath(Dulo::String("a"), Dulo::String("/x//")).path().view(), "/x/a");
}

// A slot freed with its mark flag keeps it in the free-list link; taking it
// again masks the flag off.
TEST_F(SlotWriter, MarkFlagOnTheFreeList) {
  WriterRig<> w(descriptor(1000));
  ASSERT_EQ(w.table.attach(4), 1u);
  for (unsigned i = 0; i < 3; ++i) w.table.publishNew(w.table.alloc(i), makeEntry(i, 0));
  auto* s1 = &w.table.slots()[1]->head;
  Varo::relink(s1, Varo::loadLink(s1).link | Varo::kMarkBit);
  w.table.freeSlot(1);
  EXPECT_EQ(Varo::loadLink(s1).link, Varo::kMarkBit | 3u);
  EXPECT_EQ(Varo::loadControl(s1) & Varo::kPublished, 0u);
  EXPECT_EQ(freeListOf(w.table).size(), 62u);
  EXPECT_EQ(w.table.alloc(1), 1u);
  EXPECT_EQ(w.table.header()->freeListHead(), 3u);
}

TEST_F(SlotWriter, CreationIdSeedsKeyHashing) {
  std::uint32_t seeds[2];
  for (int i = 0; i < 2; ++i) {
    WriterRig<> w(descriptor(1000), i ? "a/one" : "a/two");
    ASSERT_EQ(w.table.attach(4), 1u);
    seeds[i] = w.stateful.hashSeed_;
  }
  ASSERT_NE(seeds[0], seeds[1]);
  Ops::StatefulOps a{seeds[0]}, b{seeds[1]};
  bool moved = false;
  for (std::uint32_t k = 0; k < 16; ++k) moved |= Ops::hash(Key{k}, a) % 16 != Ops::hash(Key{k}, b) % 16;
  EXPECT_TRUE(moved);
  using Zero = RowOps<13>;  // hashes with the literal 0
  Zero::StatefulOps za{seeds[0]}, zb{seeds[1]};
  for (std::uint32_t k = 0; k < 16; ++k) EXPECT_EQ(Zero::hash(Key{k}, za), Zero::hash(Key{k}, zb));
}

// ------------------------------------------------------ critical section

TEST_F(SlotWriter, CriticalSection) {
  WriterRig<> w(descriptor(1000));
  ASSERT_EQ(w.table.attach(4), 1u);
  {
    auto a = w.table.enterCriticalSection();
    EXPECT_TRUE(w.table.inCriticalSection());
  }
  EXPECT_FALSE(w.table.inCriticalSection());
  // An update left by its own exception keeps the flag.
  try {
    auto a = w.table.enterCriticalSection();
    throw std::runtime_error("update failed");
  } catch (std::runtime_error const&) {
  }
  EXPECT_TRUE(w.table.inCriticalSection());
  w.table.leaveCriticalSection();
  // An update made while another exception unwinds ends normally.
  struct UpdateInDestructor {
    Writer& t;
    ~UpdateInDestructor() { auto a = t.enterCriticalSection(); }
  };
  try {
    UpdateInDestructor u{w.table};
    throw std::runtime_error("unwinding");
  } catch (std::runtime_error const&) {
  }
  EXPECT_FALSE(w.table.inCriticalSection());
}

TEST_F(SlotWriter, ReentrancyIsFatal) {
  WriterRig<> w(descriptor(1000));
  ASSERT_EQ(w.table.attach(4), 1u);
  auto a = w.table.enterCriticalSection();
  EXPECT_DEATH(w.table.enterCriticalSection(), "Varo reentrancy detected: " + dir_ + "/t/entry");
}

// The same rule for an update handed in as a function.
TEST_F(SlotWriter, CriticalSectionAroundAFunction) {
  WriterRig<> w(descriptor(1000));
  ASSERT_EQ(w.table.attach(4), 1u);
  EXPECT_EQ(w.table.withCriticalSection([&] { return w.table.inCriticalSection() ? 7 : 0; }), 7);
  EXPECT_FALSE(w.table.inCriticalSection());
  EXPECT_THROW(w.table.withCriticalSection([] { throw std::runtime_error("update failed"); }),
               std::runtime_error);
  EXPECT_TRUE(w.table.inCriticalSection());
  w.table.leaveCriticalSection();
  // Made while another exception unwinds, it ends normally.
  struct UpdateInDestructor {
    Writer& t;
    ~UpdateInDestructor() { t.withCriticalSection([] {}); }
  };
  try {
    UpdateInDestructor u{w.table};
    throw std::runtime_error("unwinding");
  } catch (std::runtime_error const&) {
  }
  EXPECT_FALSE(w.table.inCriticalSection());
  auto a = w.table.enterCriticalSection();
  EXPECT_DEATH(w.table.withCriticalSection([] {}),
               "Varo reentrancy detected: " + dir_ + "/t/entry");
}

// ------------------------------------------------------------- growth

TEST_F(SlotWriter, GrowthFormatsThenPublishes) {
  WriterRig<> w(descriptor(100));
  ASSERT_EQ(w.table.attach(4), 1u);
  auto a = w.table.enterCriticalSection();
  for (unsigned i = 0; i < 64; ++i) w.table.publishNew(w.table.alloc(i), makeEntry(i, 0));
  auto before = w.table.header()->numSlots();
  EXPECT_EQ(w.table.alloc(64), 64u);
  auto* h = w.table.header();
  EXPECT_EQ(h->numSlots(), (Mem::VersionedRef<std::uint32_t>{before.version + 1, 100}));
  EXPECT_EQ(h->maxNumSlots(), 100u);
  EXPECT_EQ(w.table.numSlots(), 100u);
  EXPECT_EQ(h->freeListHead(), 65u);
  EXPECT_EQ(freeListOf(w.table).size(), 35u);
  EXPECT_EQ(Varo::loadControl(&w.table.slots()[99]->head), 4u);
  EXPECT_EQ(w.counters.slotGrows, 1u);
  for (unsigned i = 0; i < 64; ++i) EXPECT_EQ(w.table.slots()[i]->loadEntry().w[0], i);
  // Beyond the table size: 10 % steps.
  for (unsigned i = 65; i < 101; ++i) w.table.alloc(i);
  EXPECT_EQ(w.table.numSlots(), 110u);
  EXPECT_EQ(w.counters.slotGrows, 2u);
}

TEST_F(SlotWriter, GrowthThatMovesTheMappingCountsARemap) {
  WriterRig<> w(descriptor(1000));
  ASSERT_EQ(w.table.attach(4), 1u);
  Mem::Testing::moveOnResizeIs(true);
  void* base = w.table.header();
  for (unsigned i = 0; i < 65; ++i) w.table.alloc(i);
  EXPECT_NE(static_cast<void*>(w.table.header()), base);
  EXPECT_EQ(w.counters.slotGrows, 1u);
  EXPECT_EQ(w.counters.slotRemaps, 1u);
}

TEST_F(SlotWriter, FixedSizeTableFull) {
  WriterRig<> w(descriptor(4, true));
  ASSERT_EQ(w.table.attach(4), 1u);
  for (unsigned i = 0; i < 4; ++i) w.table.alloc(i);
  unsigned size = w.table.mem().memSize();
  auto ns = w.table.header()->numSlots();
  auto a = w.table.enterCriticalSection();
  try {
    w.table.alloc(9);
    ADD_FAILURE() << "no table-full error";
  } catch (Varo::TableFullException const& e) {
    EXPECT_EQ(e.msg().view(), "Varo table full (occupancy:4 tableSize:4) " + dir_ + "/t/entry");
  }
  EXPECT_FALSE(w.table.inCriticalSection());
  EXPECT_EQ(w.table.header()->numSlots(), ns);
  EXPECT_EQ(w.table.mem().memSize(), size);
}

TEST_F(SlotWriter, FullListWithMissingEntryIsCorruption) {
  for (bool fixed : {false, true}) {
    WriterRig<> w(descriptor(64, fixed), fixed ? "c/fixed" : "c/grow");
    ASSERT_EQ(w.table.attach(4), 1u);
    for (unsigned i = 0; i < 64; ++i) w.table.alloc(i);
    w.table.header()->occupancyIs(63);
    EXPECT_EQ(exceptionText([&] { w.table.alloc(1); }),
              "the slot table is full but numSlots: {value:64 version:0} and occupiedSlots: 63 "
              "are not equal");
    EXPECT_EQ(w.table.numSlots(), 64u);
  }
}

TEST_F(SlotWriter, VersionAnchorAcrossRemaps) {
  WriterRig<> w(descriptor(1000, false, true));
  ASSERT_EQ(w.table.attach(4), 1u);
  for (unsigned i = 0; i < 65; ++i) w.table.alloc(i);  // 128 slots
  auto cases = anchorCases(Writer::kHeaderSize + 3 * Writer::kSlotSize,
                           Writer::kHeaderSize + 100 * Writer::kSlotSize);
  cases.push_back({0xfffffff9u, Mem::VersionAnchor::kNoEntry, false});
  for (auto const& c : cases) {
    w.table.versionAnchor() = {5, c.offset, nullptr};
    Mem::Testing::moveOnResizeIs(true);
    w.table.resize(64);  // the view is refreshed by shrink; here only the anchor matters
    EXPECT_EQ(w.table.versionAnchor().offset, c.expected) << c.offset;
    EXPECT_EQ(w.table.versionAnchor().base, c.rebased ? w.table.header() : nullptr) << c.offset;
    EXPECT_EQ(w.table.versionAnchor().version, 5u);
    w.table.resize(128);
  }
}

// A growth the system refuses changes nothing: the entry is not taken, the
// update ends, the table stays usable, and the next writer attaches to the
// intact file.
TEST_F(SlotWriter, RefusedGrowthChangesNothing) {
  {
    WriterRig<> w(descriptor(1000));
    ASSERT_EQ(w.table.attach(4), 1u);
    auto* h = w.table.header();
    std::string before;
    {
      auto a = w.table.enterCriticalSection();
      for (unsigned i = 0; i < 64; ++i) w.table.publishNew(w.table.alloc(i), makeEntry(i, 0));
    }
    before = fileBytes();
    Mem::Testing::failResizesIs(1);
    {
      auto a = w.table.enterCriticalSection();
      EXPECT_EQ(exceptionText([&] { w.table.alloc(64); }),
                "failed to resize " + slotsPath() +
                    " from 64 to 128 slots, needed 6800 bytes. Reason: injected failure");
      EXPECT_FALSE(w.table.inCriticalSection());
    }
    EXPECT_EQ(fileBytes(), before);
    EXPECT_EQ(w.table.header(), h);
    EXPECT_EQ(w.table.numSlots(), 64u);
    EXPECT_EQ(w.table.slots().maxIndex(), 63u);
    EXPECT_EQ(h->freeListHead(), kNoSlot);
    EXPECT_EQ(w.counters.slotGrows, 0u);
    EXPECT_EQ(w.counters.inserts, 64u);
    Dulo::String reason;
    EXPECT_TRUE(w.table.validate(4, reason)) << reason.view();
    // Once the system gives the memory, the same writer grows.
    {
      auto a = w.table.enterCriticalSection();
      EXPECT_EQ(w.table.alloc(64), 64u);
    }
    EXPECT_EQ(w.table.numSlots(), 128u);
    w.table.freeSlot(64);
  }
  WriterRig<> next(descriptor(1000));
  ASSERT_EQ(next.table.attach(4), 2u);
  Dulo::String reason;
  EXPECT_TRUE(next.table.validate(4, reason)) << reason.view();
  EXPECT_EQ(next.table.header()->occupancy(), 64u);
  for (unsigned i = 0; i < 64; ++i) EXPECT_EQ(next.table.slots()[i]->loadEntry().w[0], i);
}

// After a failed remap outside a growth (the truncation of a shrink) the
// table holds no header and an empty view: every path fails cleanly instead
// of reaching through a null header.
TEST_F(SlotWriter, FailedRemapLeavesAnUnusableTable) {
  WriterRig<> w(descriptor(1000));
  ASSERT_EQ(w.table.attach(4), 1u);
  auto a = w.table.enterCriticalSection();
  for (unsigned i = 0; i < 65; ++i) w.table.alloc(i);
  Mem::Testing::failResizesIs(1);
  EXPECT_EQ(exceptionText([&] { w.table.resize(64); }),
            "failed to resize " + slotsPath() +
                " from 128 to 64 slots, needed 3728 bytes. Reason: injected failure");
  EXPECT_EQ(w.table.header(), nullptr);
  EXPECT_THROW(w.table.slots()[0], Dulo::CorruptionDetectedException);
  EXPECT_THROW(w.table.alloc(1), Dulo::MemoryResourceException);
  EXPECT_THROW(w.table.enterCriticalSection(), Dulo::MemoryResourceException);
  EXPECT_THROW(w.table.purgeFreeSlots(0), Dulo::MemoryResourceException);
  Dulo::String reason;
  EXPECT_FALSE(w.table.validate(4, reason));
  // The file kept its count and the update's flag: the next check rejects it.
  ASSERT_EQ(w.table.attach(4), 2u);
  EXPECT_EQ(w.table.numSlots(), 128u);
  EXPECT_FALSE(w.table.validate(4, reason));
  EXPECT_EQ(reason.view(), "bad critical section runtimeFlags:1");
}

// A value copy ends with bit 0 set and bit 1 clear, also over a control
// word that already carries bit 1 (damage the file check did not see), so
// readers copy the slot itself and never the lookaside slot.
TEST_F(SlotWriter, CopiesNeverPublishBit1) {
  struct Case {
    std::uint32_t control;  // before the copy
    bool rewrite;           // rewrite a published entry, else publish a new one
    std::uint32_t expected;
  } const cases[] = {
      {4, false, 9},    // +2, then (+2) | 1
      {6, false, 13},   // carried past bit 1 first
      {9, true, 13},
      {11, true, 17},
  };
  for (auto const& c : cases) {
    WriterRig<> w(descriptor(1000), fmt::format("c/{}", c.control).c_str());
    ASSERT_EQ(w.table.attach(4), 1u);
    unsigned s = w.table.alloc(7);
    Varo::storeControl(&w.table.slots()[s]->head, c.control);
    if (c.rewrite) {
      w.table.rewrite(s, makeEntry(7, 2));
    } else {
      w.table.publishNew(s, makeEntry(7, 2));
    }
    EXPECT_EQ(Varo::loadControl(&w.table.slots()[s]->head), c.expected) << c.control;
    E copy;
    std::uint32_t control;
    bool fromLookaside = true;
    ASSERT_TRUE(Varo::copyStable(w.table.slots()[s], w.table.lookaside(), copy, control, nullptr,
                                 &fromLookaside));
    EXPECT_FALSE(fromLookaside) << c.control;
    EXPECT_EQ(copy.w[1], makeEntry(7, 2).w[1]) << c.control;
  }
}

// A damaged file that names no slots still grows (doubling 0 gives 0).
TEST_F(SlotWriter, FileWithoutSlotsGrowsByOne) {
  {
    WriterRig<> w(descriptor(1000));
    ASSERT_EQ(w.table.attach(4), 1u);
    w.table.header()->numSlotsIs({1, 0});
    w.table.header()->freeListHeadIs(kNoSlot);
  }
  WriterRig<> w(descriptor(1000));
  ASSERT_EQ(w.table.attach(4), 2u);
  EXPECT_EQ(w.table.numSlots(), 0u);
  EXPECT_THROW(w.table.slots()[0], Dulo::CorruptionDetectedException);
  EXPECT_EQ(w.table.alloc(1), 0u);
  EXPECT_EQ(w.table.numSlots(), 1u);
}

TEST_F(SlotWriter, InitializeSlotsPreconditionsAreFatal) {
  WriterRig<> w(descriptor(1000));
  ASSERT_EQ(w.table.attach(4), 1u);
  EXPECT_DEATH(w.table.initializeSlots(5, 5), "bad index range, start: 5 end: 5");
  EXPECT_DEATH(w.table.initializeSlots(0, 4), "free-list is not empty");
}

}  // namespace
