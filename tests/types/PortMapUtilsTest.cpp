/*
 * Checks the search that turns a FAP and a port into a local core and an interface by trying the
 * port map of a Status core by core. Ports builds such a status and asks both lookup functions;
 * the tests vary the entries, the FAP type and the core count, and compare answers, numbers of map
 * lookups and error messages. The same functions are then called through the runtime by attribute
 * id, 130 for the core and 131 for the interface, with arguments passed as an array of pointers.
 * The last test checks the records that describe the type to the runtime.
 */
#include <gtest/gtest.h>

#include "tests/types/UnitSupport.h"
#include "types/PortMapUtils/PortMapUtils.h"

namespace {

using namespace UnitSupport;
using namespace Hardware::Vede;
using Obnet::IntfId;
namespace I = Dulo::Inspect;

IntfId intf(char const* name) { return IntfId(Dulo::String(name)); }

// A status with FAP 1 (Jericho2, two cores) and the ports it maps.
struct Ports {
  Dulo::Ptr<Status> status = statusFactory();
  FapId fap{1};
  FapPortId port{40};

  Ports() { device(fap, FapType::fapTypeJericho2_, 2); }
  void device(FapId id, FapType type, std::uint16_t cores) {
    status->fapTypeIs(id, type);
    status->fapNumCoresIs(id, cores);
  }
  void map(FapId id, FapPortId p, std::uint16_t core, IntfId intf) {
    status->portMapToIntfIdIs({id, p, LocalCoreId(core)}, intf);
  }
  // Asks both functions, so lookup counts in the tests cover two searches. The core is asked for
  // first: when a status is refused, the error comes from that call and the second is not reached.
  std::pair<unsigned, IntfId> lookUp(FapId id) const {
    Dulo::Ptr<Status const> s(status);
    LocalCoreId core = PortMapUtils::localCoreIdForFapPortId(s, id, port);
    IntfId found = PortMapUtils::intfIdForFapPortId(s, id, port);
    return {core.value(), found};
  }
  std::pair<unsigned, IntfId> lookUp() const { return lookUp(fap); }
};
struct PortMap : ::testing::Test, Ports {};

TEST_F(PortMap, PortOnOneCore) {
  // Core 0 has no entry, so the search has to pass over it and go on to core 1.
  map(fap, port, 1, intf("Ethernet3"));
  EXPECT_EQ(lookUp(), std::make_pair(1u, intf("Ethernet3")));
}

// A hit on core 0 does not end the search for an ordinary interface: core 1 is still read, which
// is how a second, conflicting entry is found.
TEST_F(PortMap, EveryCoreIsSearchedForAnOrdinaryInterface) {
  map(fap, port, 0, intf("Ethernet1"));
  EXPECT_EQ(lookUp(), std::make_pair(0u, intf("Ethernet1")));
  EXPECT_EQ(status->portMapLookups(), 4u);  // cores 0 and 1, for each of the two functions
}

TEST_F(PortMap, SharedEntriesAndUnmappedPorts) {
  // An entry under FAP 2047 also answers for FAP 1, and on core 4, although FAP 1 has only two
  // cores.
  map(FapId(2047), port, 4, intf("Ethernet9"));
  EXPECT_EQ(lookUp(), std::make_pair(4u, intf("Ethernet9")));
  // FAP 2047 itself: neither its FAP type nor its core count is read.
  EXPECT_EQ(lookUp(FapId(2047)), std::make_pair(4u, intf("Ethernet9")));
  status->portMapToIntfIdDel({FapId(2047), port, LocalCoreId(4)});
  // With no entry left, the answer is core 6 with a default IntfId and no error. Core 6 alone
  // therefore does not show that a port is mapped; the interface does.
  EXPECT_EQ(lookUp(), std::make_pair(6u, IntfId()));
  EXPECT_EQ(lookUp(FapId(2047)), std::make_pair(6u, IntfId()));
}

TEST_F(PortMap, RecirculationInterfacesMayShareAPort) {
  map(fap, port, 0, intf("InternalRecirc1"));
  map(fap, port, 1, intf("Ethernet2"));
  // The recirculation interface on core 0 ends each search after one lookup, two in total, so
  // Ethernet2 on core 1 causes no conflict. The other order, with the ordinary interface first, is
  // refused in the next test.
  EXPECT_EQ(lookUp(), std::make_pair(0u, intf("InternalRecirc1")));
  EXPECT_EQ(status->portMapLookups(), 2u);  // core 1 is never looked at
  EXPECT_TRUE(intfKnownToShareFapPortId(intf("InternalRecirc7")));
  EXPECT_FALSE(intfKnownToShareFapPortId(intf("Ethernet7")));
  EXPECT_FALSE(intfKnownToShareFapPortId(IntfId()));
}

// An inconsistent status is refused with an error (not a fatal
// stop), directly and through the runtime.
TEST_F(PortMap, InconsistentStatusesAreRefused) {
  struct Case {
    char const* what;
    // Changes a fresh fixture, including the FAP that is asked for: the case without a type moves
    // on to FAP 3, which was never set up.
    std::function<void(Ports&)> setUp;
    char const* message;
  } cases[] = {
      {"two interfaces", [](Ports& t) { t.map(t.fap, t.port, 0, intf("Ethernet1")); t.map(t.fap, t.port, 1, intf("Ethernet2")); },
       "We found the same fapPortId=40 on fapId=1 to be allocated for intfId=Ethernet1 on "
       "localCoreId=0 and intfId=Ethernet2 on localCoreId=1"},
      {"recirculation second", [](Ports& t) { t.map(t.fap, t.port, 0, intf("Ethernet1")); t.map(t.fap, t.port, 1, intf("InternalRecirc1")); },
       "We found the same fapPortId=40 on fapId=1 to be allocated for intfId=Ethernet1 on "
       "localCoreId=0 and intfId=InternalRecirc1 on localCoreId=1"},
      {"no FAP type", [](Ports& t) { t.fap = FapId(3); }, "Unsupported fapType fapTypeNone_"},
      {"other generation", [](Ports& t) { t.device(t.fap, FapType::fapTypeGen4_, 2); },
       "Unsupported fapType fapTypeGen4_"},
      {"no cores", [](Ports& t) { t.device(t.fap, FapType::fapTypeJericho_, 0); },
       "numCores: no cores for fapId=1"},
  };
  auto t = typeNamed("Hardware::Vede::PortMapUtils");
  for (auto const& c : cases) {
    // A new status for each case, so entries of one case cannot cause the error of the next.
    Ports fixture;
    c.setUp(fixture);
    EXPECT_EQ(errorOf<Dulo::RuntimeException>([&] { fixture.lookUp(); }), c.message) << c.what;
    // One pointer per argument, in the order of the argument list. The status is passed as the
    // node's own pointer, the two ids by their addresses.
    void* args[] = {fixture.status.ptr(), &fixture.fap, &fixture.port};
    LocalCoreId core;
    EXPECT_EQ(errorOf<Dulo::RuntimeException>([&] { inspect(t, &core, nullptr, 130, I::opCall, nullptr, args); }),
              c.message)
        << c.what;
  }
  // No status at all.
  Dulo::Ptr<Status const> none;
  EXPECT_THROW(PortMapUtils::localCoreIdForFapPortId(none, fap, port), Dulo::RuntimeException);
  // A null status must be refused in the same way when it arrives through the runtime.
  void* args[] = {nullptr, &fap, &port};
  IntfId out;
  EXPECT_THROW(inspect(t, &out, nullptr, 131, I::opCall, nullptr, args), Dulo::RuntimeException);
}

TEST_F(PortMap, MoreThanSevenCoresIsARangeError) {
  // Eight cores are not refused as such. Nothing is mapped, so the search passes cores 0 to 6 and
  // fails when it needs a LocalCoreId of 7.
  device(fap, FapType::fapTypeJericho2_, 8);
  EXPECT_EQ(errorOf<Dulo::RangeException>([&] { lookUp(); }), LocalCoreId::kRangeMessage);
  // A recirculation interface found first ends the search before core 7.
  map(fap, port, 2, intf("InternalRecirc2"));
  EXPECT_EQ(lookUp(), std::make_pair(2u, intf("InternalRecirc2")));
  // Seven cores: the search ends after core 6.
  device(fap, FapType::fapTypeJericho2_, 7);
  // This entry would otherwise end the search at core 2 again.
  status->portMapToIntfIdDel({fap, port, LocalCoreId(2)});
  map(fap, port, 6, intf("Ethernet6"));
  // Unmapped ports also give core 6, so it is the interface that proves the entry on the last core
  // was read.
  EXPECT_EQ(lookUp(), std::make_pair(6u, intf("Ethernet6")));
}

TEST_F(PortMap, ThroughTheRuntime) {
  map(fap, port, 1, intf("Ethernet3"));
  auto t = typeNamed("Hardware::Vede::PortMapUtils");
  void* args[] = {status.ptr(), &fap, &port};
  LocalCoreId core;
  // The object pointer is null: the functions need no instance, and the result is written through
  // the second argument.
  EXPECT_EQ(inspect(t, &core, nullptr, 130, I::opCall, nullptr, args), 0);
  EXPECT_EQ(core, LocalCoreId(1));
  IntfId found;
  EXPECT_EQ(inspect(t, &found, nullptr, 131, I::opCall, nullptr, args), 0);
  EXPECT_EQ(found, intf("Ethernet3"));
  EXPECT_EQ(status->useCount(), 1u);  // the call's reference is gone again
  // The attributes are functions, so reading one like a stored value is answered with a result
  // code, not an exception.
  EXPECT_EQ(inspect(t, &found, nullptr, 131, I::opGet, nullptr, args), I::resultUnsupported);
  // The runtime can call the functions but cannot create the type.
  EXPECT_EQ(t.interface().constructFromCtorArgs, nullptr);
  EXPECT_EQ(t.interface().iterator, nullptr);
  // An instance made directly, without the runtime; the call below must work with it just as it
  // does with null.
  auto node = Dulo::ptrIsImpl<PortMapUtils>();
  EXPECT_EQ(node->typeData(), t);
  EXPECT_EQ(inspect(t, &core, node.ptr(), 130, I::opCall, nullptr, args), 0);
  // The id 132 is one past the two functions.
  EXPECT_EQ(t.interface().inspectOperation(&found, node.ptr(), descriptorWithId(132), I::opCall,
                                           nullptr, args),
            I::resultNoAttr);
}

TEST(PortMapUtils, Module) {
  auto const& m = portMapUtilsModule;
  expectModule(m, 1, 2, {{&obnetIntfIdModule, 0}, {&vedeTypesModule, 17}});
  auto t = typeNamed("Hardware::Vede::PortMapUtils");
  expectType(t, 0x40, 2, TypeRecord::kBaseNode);
  expectAttr(t, 130, "localCoreIdForFapPortId", 0x0818, 0);
  expectAttr(t, 131, "intfIdForFapPortId", 0x0818, 0);
  EXPECT_EQ(refName(m, recordOf(t, 130).valueType), "Hardware::Vede::LocalCoreId");
  EXPECT_EQ(refName(m, recordOf(t, 131).valueType), "Obnet::IntfId");
  expectArgs(m, recordOf(t, 130).argList,
             {{"vedeStatus", "Hardware::Vede::Status"}, {"fapId", "Hardware::Vede::FapId"},
              {"fapPortId", "Hardware::Vede::FapPortId"}});
  // Since the list is the same one, the argument check above holds for attribute 131 as well.
  EXPECT_EQ(recordOf(t, 131).argList, recordOf(t, 130).argList);  // one list, shared
}

}  // namespace
