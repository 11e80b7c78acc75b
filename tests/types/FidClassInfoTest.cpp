/*
 * Exercises a map from forwarding id to a class entry, where each entry holds a set of secondary
 * VLANs. Entries are made on demand by the map and shared by reference count, so the tests follow
 * who holds a reference through lookup, removal and destruction of the map. The allocation
 * trackers and the slab statistics are process-wide, which is why the release test needs
 * everything made earlier to be gone.
 */
#include <gtest/gtest.h>

#include "platform/ObSlab.h"
#include "types/BridgingCommonTypes/BridgingCommonTypes.h"

namespace {

using Hardware::Vede::FidClassInfo;
using Hardware::Vede::FidClassInfoMap;

TEST(FidClassInfoMap, CreatesEntriesOnDemandWithDefaults) {
  auto map = Hardware::Vede::fidClassInfoMapFactory();
  EXPECT_EQ(map->useCount(), 1u);
  auto e = map->fidClassInfoIs(Bridging::Fid(10));
  EXPECT_EQ(e->fid(), Bridging::Fid(10));
  // No class was set, so 7 is the default of a new entry.
  EXPECT_EQ(e->fidClass(), Bridging::FidClass(7));
  EXPECT_EQ(e->secondaryVlan().count(), 0u);
  EXPECT_EQ(e->useCount(), 2u);  // the map's and ours
  auto again = map->fidClassInfoIs(Bridging::Fid(10));
  EXPECT_EQ(again, e);
  EXPECT_EQ(map->fidClassInfo().count(), 1u);
  EXPECT_EQ(map->fidClassInfo(Bridging::Fid(10)), e);
  // A plain lookup of an absent id answers null and, unlike fidClassInfoIs, creates nothing.
  EXPECT_FALSE(map->fidClassInfo(Bridging::Fid(11)));
}

TEST(FidClassInfoMap, DelAnswersTheEntryWhichKeepsItsData) {
  auto map = FidClassInfoMap::FidClassInfoMapIs();
  // Removing an id that was never added answers null.
  EXPECT_FALSE(map->fidClassInfoDel(Bridging::Fid(3)));
  {
    // This reference ends with the block, leaving the map as sole owner; otherwise the count of 1
    // after the removal would not prove a handover.
    auto e = map->fidClassInfoIs(Bridging::Fid(3));
    e->fidClassIs(Bridging::FidClass(2));
    e->secondaryVlanIs(Bridging::VlanId(100));
  }
  auto removed = map->fidClassInfoDel(Bridging::Fid(3));
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->useCount(), 1u);  // the map's reference was handed over
  EXPECT_EQ(removed->fidClass(), Bridging::FidClass(2));
  EXPECT_TRUE(removed->secondaryVlanHas(Bridging::VlanId(100)));
  EXPECT_EQ(map->fidClassInfo().count(), 0u);
}

TEST(FidClassInfo, SecondaryVlanSet) {
  auto map = Hardware::Vede::fidClassInfoMapFactory();
  auto e = map->fidClassInfoIs(Bridging::Fid(1));
  e->secondaryVlanIs(Bridging::VlanId(5));
  // Adding a member twice leaves one copy, and removal answers whether the member was there.
  e->secondaryVlanIs(Bridging::VlanId(5));
  EXPECT_EQ(e->secondaryVlan().count(), 1u);
  EXPECT_FALSE(e->secondaryVlanDel(Bridging::VlanId(6)));
  EXPECT_TRUE(e->secondaryVlanDel(Bridging::VlanId(5)));
  EXPECT_FALSE(e->secondaryVlanHas(Bridging::VlanId(5)));
  // The set is empty again at this point, so 300 different ids give a count of exactly 300.
  for (std::uint16_t v = 0; v < 300; ++v) e->secondaryVlanIs(Bridging::VlanId(v));
  EXPECT_EQ(e->secondaryVlan().count(), 300u);
  // Removes the even ids, after which each odd one must still be found.
  for (std::uint16_t v = 0; v < 300; v += 2) EXPECT_TRUE(e->secondaryVlanDel(Bridging::VlanId(v)));
  for (std::uint16_t v = 0; v < 300; ++v)
    EXPECT_EQ(e->secondaryVlanHas(Bridging::VlanId(v)), v % 2 == 1) << v;
  e->secondaryVlanDelAll();
  EXPECT_EQ(e->secondaryVlan().count(), 0u);
}

// Sizes and alignments reported to the trackers follow the size rule.
TEST(FidClassInfoMap, AllocationReports) {
  auto map = Hardware::Vede::fidClassInfoMapFactory();
  // Map and entry are both created before the trackers are read, so that the last reports are
  // theirs.
  auto e = map->fidClassInfoIs(Bridging::Fid(1));
  auto* mt = FidClassInfoMap::memAllocationTracker_;
  auto* et = FidClassInfo::memAllocationTracker_;
  ASSERT_TRUE(mt && et);
  EXPECT_EQ(mt->lastSize, sizeof(FidClassInfoMap));
  EXPECT_EQ(et->lastSize, sizeof(FidClassInfo));
#if defined(__i386__)
  EXPECT_EQ(sizeof(FidClassInfoMap), 24u);
  EXPECT_EQ(sizeof(FidClassInfo), 28u);
  // 24 is a multiple of 8, while the entry's 28 is a multiple of 4 only.
  EXPECT_EQ(mt->lastAlignment, 8u);  // although the type record says 4
  EXPECT_EQ(et->lastAlignment, 4u);
#endif
}

// Destroying the directory releases its entries; an entry still held
// elsewhere survives, detached, and goes with its last reference.
TEST(FidClassInfoMap, DestructionReleasesEntriesAndEverythingIsReturned) {
  auto slab = ObSlab::stats();
  Dulo::Ptr<FidClassInfo> kept;
  {
    auto map = Hardware::Vede::fidClassInfoMapFactory();
    // Each of the 50 entries gets a VLAN, so the nested sets have memory to give back as well.
    for (std::uint16_t f = 0; f < 50; ++f) map->fidClassInfoIs(Bridging::Fid(f))->secondaryVlanIs(Bridging::VlanId(f));
    kept = map->fidClassInfo(Bridging::Fid(7));
  }
  // The map's reference went with it, which leaves only the one held here.
  EXPECT_EQ(kept->useCount(), 1u);
  EXPECT_TRUE(kept->secondaryVlanHas(Bridging::VlanId(7)));
  // Of the 50 entries, 49 were released with the map.
  EXPECT_EQ(FidClassInfo::memAllocationTracker_->live(), 1);
  kept = nullptr;
  EXPECT_EQ(FidClassInfo::memAllocationTracker_->live(), 0);
  EXPECT_EQ(FidClassInfoMap::memAllocationTracker_->live(), 0);
  // The collections' own arrays are counted apart from the objects, in the trackers of their node
  // types.
  EXPECT_EQ(FidClassInfoMap::HN_FidClassInfo::memAllocationTracker_->arrayElements, 0);
  EXPECT_EQ(FidClassInfo::HN_SecondaryVlan::memAllocationTracker_->arrayElements, 0);
  EXPECT_EQ(ObSlab::stats().bytesInUse, slab.bytesInUse);
}

TEST(FidClassInfoMap, HashesForwardIdsWithTheSeededForm) {
  Bridging::Fid f(42);
  // The map's hash mixes in a per-process seed, so the expected value is computed here and not
  // written as a literal; the VLAN set uses the fixed seed 0.
  EXPECT_EQ(FidClassInfoMap::FidClassInfoColl::hashOf(f),
            Vorl::Gen::hashSingle(Vorl::Gen::processSeed() ^ 0xBA38CBADu, std::uint16_t(42)));
  EXPECT_EQ(FidClassInfo::SecondaryVlanColl::hashOf(Bridging::VlanId(42)),
            Vorl::Gen::hashSingle(0u, std::uint16_t(42)));
  // Arg selects the hash form at compile time, so a change of form stops the build.
  static_assert(std::is_same_v<FidClassInfoMap::FidClassInfoColl::Arg,
                               Vorl::HashHelper::KeyAndRhashSeedArg>);
  static_assert(std::is_same_v<FidClassInfo::SecondaryVlanColl::Arg,
                               Vorl::HashHelper::KeyAndRhashLegacy>);
}

}  // namespace
