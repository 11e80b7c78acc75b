/*
 * Checks the slab allocator's counters, its refusal to mix entry points, and the per-type
 * allocation records. Counters are compared as differences from a snapshot, so allocations made
 * earlier in the process do not disturb the results.
 */
#include <cstring>

#include <gtest/gtest.h>

#include "platform/ObSlab.h"
#include "platform/Vorl.h"

namespace {

struct Tag {};

TEST(ObSlab, CountsEveryCallAndBytesInUse) {
  auto before = ObSlab::stats();
  void* a = ObSlab::slabAlloc(24);
  void* b = ObSlab::slabAllocOrStdMalloc(100, 1);
  std::memset(a, 0xab, 24);
  std::memset(b, 0xcd, 100);
  auto mid = ObSlab::stats();
  EXPECT_EQ(mid.slabAllocs - before.slabAllocs, 1u);
  EXPECT_EQ(mid.mixedAllocs - before.mixedAllocs, 1u);
  // 24 + 100 = 124: the counter follows the requested sizes, with no rounding to a block size.
  EXPECT_EQ(mid.bytesInUse - before.bytesInUse, 124);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(a) % 16, 0u);
  ObSlab::slabFree(a, typeid(Tag));
  ObSlab::slabFreeOrStdFree(b, typeid(Tag));
  auto after = ObSlab::stats();
  EXPECT_EQ(after.slabFrees - before.slabFrees, 1u);
  EXPECT_EQ(after.mixedFrees - before.mixedFrees, 1u);
  EXPECT_EQ(after.bytesInUse, before.bytesInUse);
}

TEST(ObSlabDeathTest, ReleaseThroughTheWrongEntryPointStops) {
  void* a = ObSlab::slabAlloc(8);
  // The death statement runs in a child process, so the block is still allocated here and needs
  // its matching release below.
  EXPECT_DEATH(ObSlab::slabFreeOrStdFree(a), "wrong entry point");
  ObSlab::slabFree(a, typeid(Tag));
}

TEST(AllocTracking, SingleAndArrayReportsBalance) {
  Vorl::AllocTrackTypeInfo* t = nullptr;
  Vorl::AllocTrackTypeInfo::_trackAllocation(&t, typeid(Tag), 24, 8);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(Vorl::AllocTrackTypeInfo::find(typeid(Tag)), t);
  // Starting from null forces a lookup by type rather than reuse of a cached pointer.
  Vorl::AllocTrackTypeInfo* again = nullptr;
  Vorl::AllocTrackTypeInfo::_trackAllocation(&again, typeid(Tag), 24, 8);
  EXPECT_EQ(again, t);  // one record per type
  EXPECT_EQ(t->live(), 2);
  // Two reports of 24 bytes; the last argument, 8, adds nothing.
  EXPECT_EQ(t->bytes, 48);
  Vorl::AllocTrackTypeInfo::trackDeallocation(t);
  Vorl::AllocTrackTypeInfo::trackDeallocation(t);
  EXPECT_EQ(t->live(), 0);
  EXPECT_EQ(t->bytes, 0);
  Vorl::AllocTrackTypeInfo::trackArrayAllocation(&t, typeid(Tag), 8, 7);
  EXPECT_EQ(t->arrayElements, 7);
  Vorl::AllocTrackTypeInfo::trackArrayDeallocation(t, 7);
  EXPECT_EQ(t->arrayElements, 0);
  Vorl::AllocTrackTypeInfo::trackDeallocation(nullptr);  // nothing to report to
}

}  // namespace
