/*
 * Exercises the slice, core and profile nodes that hold the mappings between interfaces, profiles
 * and hardware indexes, first through their typed methods and then through reflection. A slice
 * creates its cores on request, and a config core creates its profile children the same way. A
 * Recorder subscribed to a node's publisher logs each change by attribute id, so tests check what
 * was announced as well as what was stored. It has to be unsubscribed before it is destroyed,
 * unless the node goes first. The last tests check the module's type records and drive the same
 * nodes by attribute id.
 */
#include <gtest/gtest.h>

#include "platform/ObSlab.h"
#include "tests/types/Recorder.h"
#include "tests/types/UnitSupport.h"
#include "types/CosToTcProfileTypes/CosToTcProfileTypes.h"

namespace {

using namespace UnitSupport;
using Halite::CosToTcProfileCoreConfig;
using Halite::CosToTcProfileCoreStatus;
using Halite::CosToTcProfileSliceConfig;
using Halite::CosToTcProfileSliceStatus;
using Halite::CosToTcProfileToIntf;
using Hardware::Vede::CosToTcHwProfileIndex;
using Hardware::Vede::SystemCoreId;
using Name = Qos::CosToTcProfileName;
using TestSupport::Recorder;

Obnet::IntfId intf(char const* name) { return Obnet::IntfId(Dulo::String(name)); }

// A core-config node of a slice, with a recorder subscribed to it.
struct CoreConfig : ::testing::Test {
  Dulo::Ptr<CosToTcProfileSliceConfig> slice = Halite::cosToTcProfileSliceConfigFactory();
  Dulo::Ptr<CosToTcProfileCoreConfig> core = slice->cosToTcProfileCoreConfigIs(SystemCoreId(1));
  Recorder rec;
  void SetUp() override {
    // The previous value arrives as an untyped pointer whose type depends on the attribute, so the
    // fixture notes only whether there was one.
    rec.capture = [](Recorder::Event& e, void const*, void const* previous) {
      e.previousValue = previous ? 1 : 0;
    };
    core->publisher()->subscriberIs(&rec);
  }
  // Members are destroyed in reverse order, so rec goes before core. Without this call the
  // publisher would be left pointing at a destroyed recorder.
  void TearDown() override { core->publisher()->subscriberDel(&rec); }
};

TEST_F(CoreConfig, ProfileToIntfCreatesOnceAndPublishesOnce) {
  auto child = core->profileToIntfIs(Name("gold"));
  ASSERT_TRUE(child);
  EXPECT_EQ(child->profileName(), Name("gold"));
  ASSERT_EQ(rec.events.size(), 1u);
  EXPECT_EQ(rec.events[0].attr, 132);
  EXPECT_TRUE(rec.events[0].hasKey);
  EXPECT_TRUE(rec.events[0].hasKeyEqual);
  // Asking again for an existing name must return the same child and stay silent, hence still one
  // event.
  auto again = core->profileToIntfIs(Name("gold"));
  EXPECT_EQ(again, child);
  EXPECT_EQ(rec.events.size(), 1u);
  EXPECT_EQ(core->profileToIntf(Name("gold")), child);
  EXPECT_FALSE(core->profileToIntf(Name("silver")));
}

TEST_F(CoreConfig, IntfToProfilePublishesChangesWithThePreviousName) {
  Name previous;
  rec.capture = [&](Recorder::Event&, void const*, void const* p) {
    previous = p ? *static_cast<Name const*>(p) : Name("<none>");
  };
  core->intfToProfileIs(intf("Ethernet1"), Name("gold"));
  EXPECT_EQ(previous, Name("<none>"));
  // Writing the value already stored is not a change, so the event count stays at 1.
  core->intfToProfileIs(intf("Ethernet1"), Name("gold"));
  EXPECT_EQ(rec.events.size(), 1u);
  core->intfToProfileIs(intf("Ethernet1"), Name("silver"));
  ASSERT_EQ(rec.events.size(), 2u);
  EXPECT_EQ(rec.events[1].attr, 131);
  EXPECT_EQ(previous, Name("gold"));
  EXPECT_EQ(core->intfToProfile(intf("Ethernet1")), Name("silver"));
  EXPECT_EQ(core->intfToProfile(intf("Ethernet2")), Name());
}

// Del of an absent key answers the value type's default and publishes
// nothing; of a present key the removed value, published.
TEST_F(CoreConfig, DelAnswersDefaultsForAbsentKeys) {
  EXPECT_EQ(core->profileReqCountDel(Name("gold")), 0);
  EXPECT_EQ(core->intfToProfileDel(intf("Ethernet1")), Name());
  EXPECT_FALSE(core->profileToIntfDel(Name("gold")));
  EXPECT_TRUE(rec.events.empty());
  core->profileReqCountIs(Name("gold"), 3);
  EXPECT_EQ(core->profileReqCountDel(Name("gold")), 3);
  // One event for the set and one for the removal; the three removals of absent keys above added
  // none.
  ASSERT_EQ(rec.events.size(), 2u);
  EXPECT_EQ(rec.events[1].attr, 133);
  EXPECT_TRUE(rec.events[1].hasPrevious);
}

TEST(CosToTcProfileCoreConfig, DelAllOfCountsIsBulkWhileThePublisherIsInitial) {
  auto slice = CosToTcProfileSliceConfig::CosToTcProfileSliceConfigIs();
  auto core = slice->cosToTcProfileCoreConfigIs(SystemCoreId(0));
  core->profileReqCountIs(Name("a"), 1);
  core->profileReqCountIs(Name("b"), 2);
  // Nobody has subscribed yet, so there is no one to tell about single removals. The second half
  // repeats the call with a subscriber and expects one event per key.
  ASSERT_TRUE(core->publisher()->initialState());
  core->profileReqCountDelAll();
  EXPECT_EQ(core->profileReqCount().count(), 0u);

  Recorder rec;
  core->publisher()->subscriberIs(&rec);
  core->profileReqCountIs(Name("a"), 1);
  core->profileReqCountIs(Name("b"), 2);
  // Drops the two events of the insertions, so that only the removals are counted.
  rec.clear();
  core->profileReqCountDelAll();
  EXPECT_EQ(core->profileReqCount().count(), 0u);
  ASSERT_EQ(rec.events.size(), 2u);
  for (auto const& e : rec.events) EXPECT_EQ(e.attr, 133);
  core->publisher()->subscriberDel(&rec);
}

TEST(CosToTcProfileCoreConfig, DestructionPublishesEachProfileRemovalFirst) {
  // Declared outside the block so that it outlives the core and can still receive the final
  // "gone".
  Recorder rec;
  {
    // Created directly rather than through a slice, so the end of the block drops the last
    // reference and runs the destructor.
    auto core = Dulo::ptrIsImpl<CosToTcProfileCoreConfig>(SystemCoreId(2));
    core->publisher()->subscriberIs(&rec);
    core->profileToIntfIs(Name("gold"))->intfsIs(intf("Ethernet1"));
    core->profileToIntfIs(Name("silver"));
    core->intfToProfileIs(intf("Ethernet1"), Name("gold"));
    rec.clear();
  }
  // One 132 for each of the two profiles, then the publisher's end. The intfToProfile entry,
  // attribute 131, is dropped without an event.
  EXPECT_EQ(rec.log, (std::vector<std::string>{"pub 132", "pub 132", "gone"}));
}

TEST(CosToTcProfileToIntf, IntfsIsASetThatNeverPublishes) {
  auto core = Dulo::ptrIsImpl<CosToTcProfileCoreConfig>(SystemCoreId(0));
  Recorder rec;
  core->publisher()->subscriberIs(&rec);
  auto child = core->profileToIntfIs(Name("gold"));
  // Creating the child was published by the core; clearing that leaves the log empty for the
  // changes to the set.
  rec.clear();
  EXPECT_EQ(child->publisher(), nullptr);
  child->intfsIs(intf("Ethernet1"));
  child->intfsIs(intf("Ethernet1"));
  EXPECT_EQ(child->intfs().count(), 1u);
  EXPECT_TRUE(child->intfsHas(intf("Ethernet1")));
  EXPECT_FALSE(child->intfsDel(intf("Ethernet2")));
  EXPECT_TRUE(child->intfsDel(intf("Ethernet1")));
  EXPECT_TRUE(rec.events.empty());
  core->publisher()->subscriberDel(&rec);
}

TEST(CosToTcProfileCoreStatus, ProfileToIndexDefaultsToFour) {
  auto slice = Halite::cosToTcProfileSliceStatusFactory();
  auto core = slice->cosToTcProfileCoreStatusIs(SystemCoreId(3));
  EXPECT_EQ(core->systemCoreId(), SystemCoreId(3));
  // An absent name reads as 4, not 0, and removing it answers the same. The test then stores 1, so
  // a stored value cannot be mistaken for the default.
  EXPECT_EQ(core->profileToIndex(Name("gold")), CosToTcHwProfileIndex(4));
  EXPECT_EQ(core->profileToIndexDel(Name("gold")), CosToTcHwProfileIndex(4));
  core->profileToIndexIs(Name("gold"), CosToTcHwProfileIndex(1));
  EXPECT_EQ(core->profileToIndex(Name("gold")), CosToTcHwProfileIndex(1));
  EXPECT_EQ(core->profileToIndexDel(Name("gold")), CosToTcHwProfileIndex(1));
  EXPECT_EQ(slice->cosToTcProfileCoreStatusIs(SystemCoreId(3)), core);
  EXPECT_EQ(slice->cosToTcProfileCoreStatusDel(SystemCoreId(3)), core);
  EXPECT_EQ(core->useCount(), 1u);  // detached, held by us alone
}

// A slice removes and publishes every core before its publisher goes; a core
// still held elsewhere survives.
TEST(CosToTcProfileSlice, DestructionReleasesCoresAndReturnsMemory) {
  // Taken before any node exists, so the last check can ask for exactly the same number of bytes
  // in use.
  auto slab = ObSlab::stats();
  Dulo::Ptr<CosToTcProfileCoreConfig> kept;
  Recorder rec;
  {
    auto slice = Halite::cosToTcProfileSliceConfigFactory();
    slice->publisher()->subscriberIs(&rec);
    for (std::uint16_t c = 0; c < 4; ++c)
      slice->cosToTcProfileCoreConfigIs(SystemCoreId(c))->profileToIntfIs(Name("p"));
    kept = slice->cosToTcProfileCoreConfig(SystemCoreId(2));
    rec.clear();
  }
  // All four cores are announced as removed, including the one still held by kept: being held
  // elsewhere keeps a core alive but not in the slice.
  EXPECT_EQ(rec.log, (std::vector<std::string>{"pub 130", "pub 130", "pub 130", "pub 130", "gone"}));
  EXPECT_EQ(kept->useCount(), 1u);
  EXPECT_TRUE(kept->profileToIntf(Name("p")));
  // The last core and its profile child must go before the memory checks, which would otherwise
  // still count them.
  kept = nullptr;
  // The tracker belongs to the type, not to this test, so zero also needs every earlier test to
  // have released its cores.
  EXPECT_EQ(CosToTcProfileCoreConfig::memAllocationTracker_->live(), 0);
  EXPECT_EQ(CosToTcProfileToIntf::memAllocationTracker_->live(), 0);
  EXPECT_EQ(ObSlab::stats().bytesInUse, slab.bytesInUse);
}

TEST(CosToTcProfileTypes, Module) {
  auto const& m = cosToTcProfileTypesModule;
  expectModule(m, 5, 10,
               {{&obnetIntfIdModule, 0}, {&vedeQosTypesModule, 31}, {&vedeTypesModule, 16},
                {&qosTypesModule, 55}, {&m, 1}, {&m, 3}, {&m, 0}});
  // The order matters: a name's position is the type's index in the module.
  char const* names[] = {"Halite::CosToTcProfileToIntf", "Halite::CosToTcProfileCoreConfig",
                         "Halite::CosToTcProfileSliceConfig", "Halite::CosToTcProfileCoreStatus",
                         "Halite::CosToTcProfileSliceStatus"};
  for (std::uint16_t i = 0; i < 5; ++i) {
    Vorl::VorlType t{&m, i};
    EXPECT_EQ(t.name(), names[i]);
    EXPECT_EQ(t.record().base, TypeRecord::kBaseNode);
    EXPECT_EQ(t.record().typeBits(), 0x40u);
    EXPECT_NE(t.interface().iterator, nullptr);
    // Only the two slice types, at indexes 2 and 4, can be constructed by the runtime without a
    // parent. The other three must have no constructor entry here.
    EXPECT_EQ(t.interface().constructFromCtorArgs != nullptr, i == 2 || i == 4) << names[i];
  }
  auto core = typeNamed("Halite::CosToTcProfileCoreConfig");
  expectAttr(core, 130, "systemCoreId", 0x2C00, 0x4201);
  expectAttr(core, 131, "intfToProfile", 0x5C01, 0x0201);
  expectAttr(core, 132, "profileToIntf", 0x5D21, 0x0201);
  expectAttr(core, 133, "profileReqCount", 0x5C01, 0x0201);
  EXPECT_EQ(refName(m, recordOf(core, 132).valueType), "Halite::CosToTcProfileToIntf");
  EXPECT_EQ(refName(m, recordOf(core, 132).keyType), "Qos::CosToTcProfileName");
  // For a collection of children, extra is an offset into the module's attribute names and leads
  // to the child attribute that serves as the key.
  EXPECT_EQ(std::string_view(m.attrNames + recordOf(core, 132).extra), "profileName");
  auto toIntf = typeNamed("Halite::CosToTcProfileToIntf");
  expectAttr(toIntf, 131, "intfs", 0x1C01, 0x0009);
  EXPECT_EQ(refName(m, recordOf(toIntf, 131).keyType), "Obnet::IntfId");
  // Constructor list of the profile node: "profileName" of its imported type.
  expectArgs(m, toIntf.record().ctorList, {{"profileName", "Qos::CosToTcProfileName"}});
}

// The runtime creates a slice, creates a core through the collection's
// get-or-create, and reads and changes a core's map by attribute id.
TEST(CosToTcProfileTypes, ReflectionThroughTheRegistry) {
  auto slice = typeNamed("Halite::CosToTcProfileSliceConfig");
  Dulo::Ptr<Dulo::Node> created;
  // A slice takes no constructor arguments, hence the null. The result comes back as a plain Node,
  // so its real type is checked through typeData.
  slice.interface().constructFromCtorArgs(&created, nullptr);
  ASSERT_TRUE(created);
  EXPECT_EQ(created->typeData(), slice);

  SystemCoreId coreId(5);
  // Setting a collection of children takes an array of pointers to the constructor arguments, here
  // just the core id, and the new child is written to the result.
  void* args[] = {&coreId};
  Dulo::Ptr<Dulo::Node> core;
  EXPECT_EQ(inspect(slice, &core, created.ptr(), 130, Dulo::Inspect::opSet, nullptr, args), 0);
  ASSERT_TRUE(core);
  std::uint32_t count = 0;
  EXPECT_EQ(inspect(slice, &count, created.ptr(), 130, Dulo::Inspect::opCount), 0);
  EXPECT_EQ(count, 1u);

  auto coreType = typeNamed("Halite::CosToTcProfileCoreConfig");
  Name gold("gold");
  std::uint8_t reqs = 9;
  // For a map of plain values, the key and the value are each passed by pointer, and no result is
  // asked for.
  EXPECT_EQ(inspect(coreType, nullptr, core.ptr(), 133, Dulo::Inspect::opSet, &gold, &reqs), 0);
  std::uint8_t read = 0;
  EXPECT_EQ(inspect(coreType, &read, core.ptr(), 133, Dulo::Inspect::opGet, &gold), 0);
  EXPECT_EQ(read, 9);
  Name silver("silver");
  // The optional read reports a missing key through its return code, so a caller can tell it from
  // a stored default.
  EXPECT_EQ(inspect(coreType, &read, core.ptr(), 133, Dulo::Inspect::opGetOptional, &silver),
            Dulo::Inspect::resultAbsent);
  SystemCoreId id;
  EXPECT_EQ(inspect(coreType, &id, core.ptr(), 130, Dulo::Inspect::opGet), 0);
  EXPECT_EQ(id, coreId);
  // The id is fixed when the core is constructed, so it can be read by attribute but a write is
  // refused.
  EXPECT_EQ(inspect(coreType, &id, core.ptr(), 130, Dulo::Inspect::opSet, nullptr, &id),
            Dulo::Inspect::resultUnsupported);
}

}  // namespace
