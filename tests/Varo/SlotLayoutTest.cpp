// The layout of the "slots" file, for the eighteen tables' entry sizes.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <utility>

#include "helpers/SlotTestSupport.h"

namespace {

using namespace SlotTest;

TEST(SlotLayout, SlotLinkAndHeaderWords) {
  EXPECT_EQ(sizeof(Varo::SlotLink), 8u);
  EXPECT_EQ(alignof(Varo::SlotLink), 8u);
  EXPECT_EQ(sizeof(Varo::SlotHeaderCommon), 608u);
  using T = Varo::SlotTable<E>;
  EXPECT_EQ(T::kFenixIdOffset, 16u);
  EXPECT_EQ(T::kRuntimeFlagsOffset, 558u);
  EXPECT_EQ(T::kOccupancyOffset, 564u);
  EXPECT_EQ(T::kFreeListHeadOffset, 568u);
  EXPECT_EQ(T::kMaxNumSlotsOffset, 572u);
  EXPECT_EQ(T::kCreationIdOffset, 576u);
  EXPECT_EQ(T::kNumSlotsOffset, 584u);
  EXPECT_EQ(T::kMaxOccupancyOffset, 592u);
  EXPECT_EQ(T::kScratchpadOffset, 600u);
  EXPECT_EQ(T::kLookasideOffset, 608u);
  EXPECT_EQ(offsetof(T::Header, lookaside), 608u);
  // {control, link} is little-endian control first.
  EXPECT_EQ(Varo::SlotLink::pack({4, Varo::kNoSlot}), 0xbfffffff00000004ull);
}

template <int R>
void checkRow() {
  Row const& row = kRows[R];
  SCOPED_TRACE(row.table);
  using T = Varo::SlotTable<Entry<R>>;
  using O = RowOps<R>;
  EXPECT_EQ(T::kEntrySize, row.X);
  EXPECT_EQ(T::kSlotSize, row.S);
  EXPECT_EQ(T::kHeaderSize, row.H);
  EXPECT_EQ(offsetof(typename T::SlotType, rhash), 8 + row.X);
  EXPECT_EQ(offsetof(typename T::SlotType, reserved), 12 + row.X);
  EXPECT_EQ(O::kSlotFlags, row.flags);
  EXPECT_EQ(O::KeyOpsType::kSeedZero, row.seedZero);
  EXPECT_EQ((Varo::SlotWriterTable<O>::minSizeFor(false, 100000, 4096)), row.minSize);

  // A new file carries the row's flags, sizes and entry type name.
  WriterRig<O> w(descriptor(100000), row.table);
  ASSERT_EQ(w.table.attach(0x10002), 1u);
  EXPECT_EQ(w.table.numSlots(), row.minSize);
  auto const* bytes = reinterpret_cast<unsigned char const*>(w.table.header());
  EXPECT_EQ(bytes[556] & 2, row.flags & 2);
  EXPECT_EQ(w.table.header()->hasNotifications(), row.flags == 2);
  std::uint32_t fenix;
  std::memcpy(&fenix, bytes + 16, 4);
  EXPECT_EQ(fenix, 0x10002u);
  EXPECT_EQ(w.table.mem().memSize(), row.H + row.minSize * row.S);
  EXPECT_NE(w.table.header()->common.toString().view().find(row.entry), std::string_view::npos);
}

template <int... R>
void checkRows(std::integer_sequence<int, R...>) {
  (checkRow<R>(), ...);
}

class SlotLayoutFiles : public SharedDir {};

TEST_F(SlotLayoutFiles, EighteenTables) {
  unsigned page = Mem::pageSize_;
  Mem::pageSize_ = 4096;
  checkRows(std::make_integer_sequence<int, kRowCount>());
  Mem::pageSize_ = page;
}

// Bytes of a new file, by position: what a reader of another build relies on.
TEST_F(SlotLayoutFiles, NewFileBytes) {
  WriterRig<> w(descriptor(1000));
  ASSERT_EQ(w.table.attach(7), 1u);
  auto const* b = reinterpret_cast<unsigned char const*>(w.table.header());
  auto u32 = [&](unsigned off) {
    std::uint32_t v;
    std::memcpy(&v, b + off, 4);
    return v;
  };
  unsigned H = Writer::kHeaderSize, S = Writer::kSlotSize, n = w.table.numSlots();
  EXPECT_EQ(u32(564), 0u);               // occupancy
  EXPECT_EQ(u32(568), 0u);               // freeListHead
  EXPECT_EQ(u32(576), w.stateful.hashSeed_);  // creationId
  EXPECT_LT(u32(576), 0x7fffffffu);
  EXPECT_EQ(u32(588), n);                // count of numSlots
  EXPECT_EQ(b[558] | b[559], 0);         // runtimeFlags
  // Lookaside slot: control 0, link end, default entry, rhash and reserved 0.
  EXPECT_EQ(u32(608), 0u);
  EXPECT_EQ(u32(612), Varo::kNoSlot);
  E d;
  EXPECT_EQ(std::memcmp(b + 616, &d, sizeof d), 0);
  EXPECT_EQ(u32(616 + sizeof(E)), 0u);
  EXPECT_EQ(u32(620 + sizeof(E)), 0u);
  // Slots: control 4, link to the next index, the last to the end.
  for (unsigned i = 0; i < n; ++i) {
    unsigned off = H + i * S;
    EXPECT_EQ(u32(off), 4u) << i;
    EXPECT_EQ(u32(off + 4), i + 1 < n ? i + 1 : Varo::kNoSlot) << i;
    EXPECT_EQ(std::memcmp(b + off + 8, &d, sizeof d), 0) << i;
    EXPECT_EQ(u32(off + 8 + sizeof(E)), 0u) << i;
  }
}

}  // namespace
