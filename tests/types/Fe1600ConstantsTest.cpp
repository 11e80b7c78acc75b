/*
 * Checks the Fe1600 table and update memories, the bases they derive from, their bus address types
 * and their register constants. Most facts are read twice, by a direct C++ call and through the
 * type runtime, so a reflection record that disagrees with the code shows up. The helpers of
 * FeFamilySupport do the runtime calls, using the base's type entry because the derived memories
 * declare no attributes of their own. The last test pins the module's tables, whose order matters
 * because types, bases and attributes refer to one another by index.
 */
#include <gtest/gtest.h>

#include "platform/ObSlab.h"
#include "tests/types/FeFamilySupport.h"

namespace {

using namespace FeFamily;
using namespace Hardware::Vede;

TEST(Fe1600Memories, ConstantsAndTheirOwnAddressRules) {
  auto table = fe1600McastTableMemoryFactory();
  auto update = Fe1600McastTableUpdateMemory::Fe1600McastTableUpdateMemoryIs();
  // Granularity is the base's 0: the Fe1600 rules do not use it.
  expectMemory(table, {65536, 20, 0x1000000, 18, 0});
  // The fields are entries, entry size, base address, block id and granularity; expectMemory
  // derives the table size itself, here 65536 * 16 = 1048576 bytes.
  expectMemory(update, {65536, 16, 0x100000, 18, 0});
  // An address is 0x50200000 plus the array shifted by 16 plus the entry, so array 1, entry 3
  // gives 0x50210003. The last case exceeds 32 bits and wraps to 0x511EFFFF, which shows that
  // indexes are not checked.
  struct TableCase {
    std::uint8_t array;
    std::uint32_t entry;
    std::uint64_t address;
  } tables[] = {{0, 0, 0x50200000},
                {1, 3, 0x50200000u + (1u << 16) + 3},
                {0, 1, 0x50200001},  // one per entry
                {255, 0xFFFFFFFF, (0x50200000u + (255u << 16) + 0xFFFFFFFFu) & 0xFFFFFFFFu}};
  for (auto c : tables) {
    EXPECT_EQ(table->sbusAddress(c.array, c.entry).value(), c.address);
    EXPECT_EQ(tableAddress(table.ptr(), c.array, c.entry), c.address);
  }
  EXPECT_EQ(update->sbusAddress(0).value(), 0x41200000u);
  EXPECT_EQ(update->sbusAddress(7).value(), 0x41200007u);
  EXPECT_EQ(updateAddress(update.ptr(), 0xFFFFFFFF), 0x411FFFFFu);  // wraps, high half 0
}

// The bases can be instantiated from C++ through ptrIsImpl, yet their runtime entries have no
// constructor function. Their address rules ignore the indexes, so even the largest ones give 0.
TEST(FeMemoryBases, AnswerZeroForEverything) {
  auto table = Dulo::ptrIsImpl<FeMcastTableMemory>();
  auto update = Dulo::ptrIsImpl<FeMcastTableUpdateMemory>();
  expectMemory(table, {0, 0, 0, 0, 0});
  expectMemory(update, {0, 0, 0, 0, 0});
  EXPECT_EQ(table->sbusAddress(255, 0xFFFFFFFF).value(), 0u);
  EXPECT_EQ(update->sbusAddress(12345).value(), 0u);
  // The type runtime cannot create the bases.
  EXPECT_EQ(typeNamed("Hardware::Vede::FeMcastTableMemory").interface().constructFromCtorArgs, nullptr);
  EXPECT_EQ(typeNamed("Hardware::Vede::FeMcastTableUpdateMemory").interface().constructFromCtorArgs,
            nullptr);
}

TEST(Fe1600Memories, CreationAndRelease) {
  // Taken before anything is created, for comparison once both memories are gone.
  auto slab = ObSlab::stats();
  {
    auto a = createdByRuntime("Hardware::Vede::Fe1600McastTableMemory");
    auto b = createdByRuntime("Hardware::Vede::Fe1600McastTableUpdateMemory");
    EXPECT_EQ(a->useCount(), 1u);
    // The runtime hands back a plain node, so it must be cast to the table base before blockId can
    // be called.
    EXPECT_EQ(static_cast<FeMcastTableMemory*>(a.ptr())->blockId(), 18u);
    auto* tracker = Fe1600McastTableMemory::memAllocationTracker_;
    ASSERT_NE(tracker, nullptr);
    EXPECT_EQ(tracker->lastSize, sizeof(Fe1600McastTableMemory));
#if defined(__i386__)
    EXPECT_EQ(sizeof(Fe1600McastTableMemory), 8u);  // virtual table and use count
    EXPECT_EQ(tracker->lastAlignment, 8u);
#endif
  }
  // The tracker is a static member shared by the whole process, so 0 also requires that no other
  // test still holds a table memory.
  EXPECT_EQ(Fe1600McastTableMemory::memAllocationTracker_->live(), 0);
  EXPECT_EQ(ObSlab::stats().bytesInUse, slab.bytesInUse);
}

TEST(FeCmicSbusAddr, ValueTextAndOperations) {
  // The object is an Fe1600CmicSbusAddr in both rounds, so the first round applies the base type's
  // operations to a derived object.
  for (char const* name : {"Hardware::Vede::FeCmicSbusAddr", "Hardware::Vede::Fe1600CmicSbusAddr"}) {
    auto t = typeNamed(name);
    SCOPED_TRACE(name);
    // One bit above the low 32 tells the two readings apart: addr() gives only the low half, 5,
    // while the text shows the full value.
    Fe1600CmicSbusAddr a((1ull << 40) + 5);
    EXPECT_EQ(a.addr(), 5u);
    EXPECT_EQ(textOf(t, a), "1099511627781");
    EXPECT_EQ(fromText<Fe1600CmicSbusAddr>(t, "1099511627781"), a);
    // This is 2 to the power of 64, one more than a U64 can hold.
    EXPECT_THROW(fromText<Fe1600CmicSbusAddr>(t, "18446744073709551616"), Dulo::RangeException);
    // The text form is the bare number; the form with type and attribute name is not accepted.
    EXPECT_THROW(fromText<Fe1600CmicSbusAddr>(t, "Hardware::Vede::CmicSbusAddr(value=1)"),
                 Dulo::ParseException);
    EXPECT_EQ(opsOf(t).getHash(&a, t.descriptor()), Vorl::hashSingleAttr(0u, a.value()));
    std::uint64_t v = 77;
    // Constructor arguments are passed as an array of pointers, one for each argument.
    void* args[] = {&v};
    Fe1600CmicSbusAddr built;
    t.interface().constructFromCtorArgs(&built, args);
    EXPECT_EQ(built.value(), 77u);
    bool r = false;
    EXPECT_EQ(inspectWhole(t, &r, &built, I::opLess, &a), 0);
    EXPECT_TRUE(r);
    EXPECT_EQ(inspectWhole(t, &r, &built, I::opDiffersFromDefault), 0);
    EXPECT_TRUE(r);
    EXPECT_EQ(inspectWhole(t, &r, &built, I::opEqual, &built), 0);
    EXPECT_TRUE(r);
    std::uint64_t got = 0;
    EXPECT_EQ(t.interface().inspectOperation(&got, &a, attrOf(typeNamed("Hardware::Vede::CmicSbusAddr"), 2),
                                             I::opGet, nullptr, nullptr),
              I::resultNoAttr);  // declares no attribute of its own
    EXPECT_NE(opsOf(t).encodeDecodeProtobuf, nullptr);
  }
}

// expectConstants numbers the attributes from 2 in the order listed, so the order of the pairs is
// checked along with names and values.
TEST(Fe1600Constants, RegisterSetsAndBlockIds) {
  expectConstants("Hardware::Vede::Fe1600CmicSlamDmaRegs",
                  {{"pciMemStartRegAddr", 0x440}, {"sbusStartRegAddr", 0x444},
                   {"entryCountRegAddr", 0x448}, {"cfgRegAddr", 0x44c}});
  expectConstants("Hardware::Vede::Fe1600CmicTableDmaRegs",
                  {{"pciMemStartRegAddr", 0x420}, {"sbusStartRegAddr", 0x424},
                   {"entryCountRegAddr", 0x428}, {"cfgRegAddr", 0x42c}});
  expectConstants("Hardware::Vede::Fe1600BlockIds",
                  {{"mcastTableUpdateMemoryBlockId", 18}, {"mcastTableMemoryBlockId", 18}});
  EXPECT_EQ(Fe1600BlockIds::mcastTableMemoryBlockId(), fe1600McastTableMemoryFactory()->blockId());
}

TEST(Fe1600Constants, Module) {
  auto const& m = fe1600ConstantsModule;
  // Nine types share 24 attributes (4 + 4 + 2 + 7 + 7), and four references name the types used as
  // bases or results.
  expectModule(m, 9, 24,
               {{&vedeCmicDmaTypesModule, 2}, {&m, 0}, {&m, 6}, {&m, 5}});
  // A base is an index into the reference list above, not a type index: the table memory's 2
  // selects {&m, 6}, which is FeMcastTableMemory. Likewise first is where a type's attributes
  // begin in the shared array; the two derived memories have none and point at its end, 24.
  struct TypeCase {
    char const* name;
    std::uint32_t bits;
    std::uint16_t attrs, first, base;
    bool constructible;
  } types[] = {
      {"Hardware::Vede::FeCmicSbusAddr", 0x10401, 0, 0, 0, true},
      {"Hardware::Vede::Fe1600CmicSbusAddr", 0x10401, 0, 0, 1, true},
      {"Hardware::Vede::Fe1600CmicSlamDmaRegs", 0x1, 4, 0, TypeRecord::kBaseNone, true},
      {"Hardware::Vede::Fe1600CmicTableDmaRegs", 0x1, 4, 4, TypeRecord::kBaseNone, true},
      {"Hardware::Vede::Fe1600BlockIds", 0x1, 2, 8, TypeRecord::kBaseNone, true},
      {"Hardware::Vede::FeMcastTableUpdateMemory", 0x40, 7, 10, TypeRecord::kBaseNode, false},
      {"Hardware::Vede::FeMcastTableMemory", 0x40, 7, 17, TypeRecord::kBaseNode, false},
      {"Hardware::Vede::Fe1600McastTableUpdateMemory", 0x40, 0, 24, 3, true},
      {"Hardware::Vede::Fe1600McastTableMemory", 0x40, 0, 24, 2, true},
  };
  for (std::uint16_t i = 0; i < 9; ++i) {
    // A type is just its module and its position there, so the rows above must keep the module's
    // order.
    Vorl::VorlType t{&m, i};
    EXPECT_EQ(t.name(), types[i].name);
    expectType(t, types[i].bits, types[i].attrs, types[i].base);
    EXPECT_EQ(t.record().firstAttr, types[i].first) << t.name();
    EXPECT_EQ(t.interface().constructFromCtorArgs != nullptr, types[i].constructible) << t.name();
  }
  expectArgs(m, m.types[0].ctorList, {{"value", "U64"}});
  auto table = typeNamed("Hardware::Vede::FeMcastTableMemory");
  char const* names[] = {"tableSizeEntries", "entrySizeBytes", "tableSizeBytes", "baseAddress",
                         "blockId", "granularity", "sbusAddress"};
  for (Dulo::FieldId id = 130; id <= 136; ++id) expectAttr(table, id, names[id - 130], 0x0810, 0);
  // The entry size is an 8-bit result in the table memory but 32-bit in the update memory, hence
  // the different value types.
  EXPECT_EQ(recordOf(table, 131).valueType, -5);
  EXPECT_EQ(recordOf(typeNamed("Hardware::Vede::FeMcastTableUpdateMemory"), 131).valueType, -9);
  EXPECT_EQ(refName(m, recordOf(table, 136).valueType), "Hardware::Vede::CmicSbusAddr");
  // Only the table memory takes an array index; the update memory is addressed by entry alone.
  expectArgs(m, recordOf(table, 136).argList, {{"arrayIndex", "U8"}, {"entryIndex", "U32"}});
  expectArgs(m, recordOf(typeNamed("Hardware::Vede::FeMcastTableUpdateMemory"), 136).argList,
             {{"entryIndex", "U32"}});
}

}  // namespace
