// Checks shared by the tests of the four Fe-family units: a device's two
// memories, its register sets and its block ids, each read directly and
// through the runtime.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "tests/types/UnitSupport.h"
#include "types/Fe1600Constants/Fe1600Constants.h"

namespace FeFamily {

using namespace UnitSupport;
namespace I = Dulo::Inspect;
using Hardware::Vede::CmicSbusAddr;
using Hardware::Vede::FeMcastTableMemory;
using Hardware::Vede::FeMcastTableUpdateMemory;

struct Constants {
  std::uint32_t entries, entrySize, baseAddress, blockId, granularity;
};

// A call through the runtime: the base declares the attribute, so the base's
// reflection entry serves it for every device. The result starts as a
// pattern, so that an answer narrower than R shows.
template <class R>
R call(Vorl::VorlType declaredBy, Dulo::Node* object, Dulo::FieldId id, void* args = nullptr) {
  R out;
  std::memset(static_cast<void*>(&out), 0xA5, sizeof out);
  EXPECT_EQ(inspect(declaredBy, &out, object, id, I::opCall, nullptr, args), I::resultDone) << id;
  return out;
}

// A table memory (entry size U8) or an update memory (U32) against its
// constants, directly and through the base's reflection; the device's own
// reflection entry declares nothing.
template <class M>
void expectMemory(Dulo::Ptr<M> const& m, Constants const& c) {
  constexpr bool table = std::is_base_of_v<FeMcastTableMemory, M>;
  auto base = typeNamed(table ? "Hardware::Vede::FeMcastTableMemory"
                              : "Hardware::Vede::FeMcastTableUpdateMemory");
  SCOPED_TRACE(std::string(m->typeData().name()));
  EXPECT_EQ(m->tableSizeEntries(), c.entries);
  EXPECT_EQ(m->entrySizeBytes(), c.entrySize);
  EXPECT_EQ(m->tableSizeBytes(), c.entries * c.entrySize);
  EXPECT_EQ(m->baseAddress(), c.baseAddress);
  EXPECT_EQ(m->blockId(), c.blockId);
  EXPECT_EQ(m->granularity(), c.granularity);
  Dulo::Node* object = m.ptr();
  EXPECT_EQ(call<std::uint32_t>(base, object, 130), c.entries);
  if constexpr (table)
    EXPECT_EQ(call<std::uint8_t>(base, object, 131), c.entrySize);  // an 8-bit result
  else
    EXPECT_EQ(call<std::uint32_t>(base, object, 131), c.entrySize);
  EXPECT_EQ(call<std::uint32_t>(base, object, 132), c.entries * c.entrySize);
  EXPECT_EQ(call<std::uint32_t>(base, object, 133), c.baseAddress);
  EXPECT_EQ(call<std::uint32_t>(base, object, 134), c.blockId);
  EXPECT_EQ(call<std::uint32_t>(base, object, 135), c.granularity);
  std::uint32_t got = 0;
  EXPECT_EQ(inspect(base, &got, object, 130, I::opGet), I::resultUnsupported);
  Vorl::VorlType own = m->typeData();
  if (own != base) {
    EXPECT_EQ(own.interface().inspectOperation(&got, object, attrOf(base, 130), I::opCall, nullptr,
                                               nullptr),
              I::resultNoAttr);
  }
}

// sbusAddress of a table memory through the runtime, from (array, entry).
inline std::uint64_t tableAddress(Dulo::Node* m, std::uint8_t arrayIndex, std::uint32_t entryIndex) {
  void* args[] = {&arrayIndex, &entryIndex};
  return call<CmicSbusAddr>(typeNamed("Hardware::Vede::FeMcastTableMemory"), m, 136, args).value();
}
inline std::uint64_t updateAddress(Dulo::Node* m, std::uint32_t entryIndex) {
  void* args[] = {&entryIndex};
  return call<CmicSbusAddr>(typeNamed("Hardware::Vede::FeMcastTableUpdateMemory"), m, 136, args)
      .value();
}

// A type of U32 constants only (ids from 2), read through the runtime, with
// the value semantics of such a type.
inline void expectConstants(char const* typeName,
                            std::vector<std::pair<char const*, std::uint32_t>> const& constants) {
  auto t = typeNamed(typeName);
  SCOPED_TRACE(typeName);
  EXPECT_EQ(t.record().numAttrs, constants.size());
  EXPECT_EQ(t.record().size(), 1u);
  unsigned char a[1] = {}, b[1] = {};
  for (std::size_t i = 0; i < constants.size(); ++i) {
    auto id = static_cast<Dulo::FieldId>(2 + i);
    expectAttr(t, id, constants[i].first, 0x2808, 0);
    std::uint32_t got = 0;
    EXPECT_EQ(inspect(t, &got, a, id, I::opGet), I::resultDone);
    EXPECT_EQ(got, constants[i].second) << constants[i].first;
    EXPECT_EQ(inspect(t, &got, a, id, I::opSet, nullptr, &got), I::resultUnsupported);
  }
  bool r = false;
  EXPECT_EQ(inspectWhole(t, &r, a, I::opEqual, b), I::resultDone);
  EXPECT_TRUE(r);
  EXPECT_EQ(inspectWhole(t, &r, a, I::opDiffersFromDefault), I::resultDone);
  EXPECT_FALSE(r);
  EXPECT_EQ(inspectWhole(t, &r, a, I::opLess, b), I::resultUnsupported);
  EXPECT_EQ(textOf(t, a[0]), "");
  EXPECT_NO_THROW(opsOf(t).decodeFromString(a, Dulo::String(""), t.descriptor(), 0));
  EXPECT_THROW(opsOf(t).decodeFromString(a, Dulo::String("1"), t.descriptor(), 0),
               Dulo::ParseException);
  EXPECT_THROW(opsOf(t).getHash(a, t.descriptor()), Dulo::Exception);
}

// A device module: its register sets and block ids (constants only), its
// update and table memories derived from the Fe1600 module's bases.
inline void expectDeviceModule(Dulo::ModuleInspectData const& m, std::uint16_t attrs,
                               std::vector<std::string> names) {
  expectModule(m, 5, attrs, {{&fe1600ConstantsModule, 6}, {&fe1600ConstantsModule, 5}});
  for (std::uint16_t i = 0; i < 5; ++i) {
    Vorl::VorlType t{&m, i};
    EXPECT_EQ(t.name(), names[i]);
    bool memory = i >= 3;
    EXPECT_EQ(t.record().typeBits(), memory ? 0x40u : 0x1u);
    EXPECT_NE(t.interface().constructFromCtorArgs, nullptr);
  }
  // The update memory derives from reference 1, the table memory from 0.
  EXPECT_EQ(m.types[3].base, 1);
  EXPECT_EQ(m.types[4].base, 0);
  EXPECT_EQ(m.types[3].numAttrs, 0);
  EXPECT_EQ(m.types[4].firstAttr, attrs);
}

// A memory created by the runtime from its (empty) argument list.
inline Dulo::Ptr<Dulo::Node> createdByRuntime(char const* typeName) {
  auto t = typeNamed(typeName);
  Dulo::Ptr<Dulo::Node> p;
  t.interface().constructFromCtorArgs(&p, nullptr);
  EXPECT_TRUE(p);
  if (p) {
    EXPECT_EQ(p->typeData(), t);
  }
  return p;
}

}  // namespace FeFamily

namespace FeFamily {

// One device unit: its memories' constants, a worked address of each, its
// two DMA channels' registers and its module.
struct Device {
  char const* name;  // "Fe3200"
  Dulo::ModuleInspectData const* module;
  std::uint16_t attrs;
  Constants table, update;
  std::uint8_t array;
  std::uint32_t entry;
  std::uint64_t tableAddress;
  std::uint32_t updateEntry;
  std::uint64_t updateAddress;
  std::vector<std::pair<char const*, std::uint32_t>> ch0, ch1;
};

inline void expectDevice(Device const& d) {
  std::string n = std::string("Hardware::Vede::") + d.name;
  SCOPED_TRACE(d.name);
  auto tableNode = createdByRuntime((n + "McastTableMemory").c_str());
  auto updateNode = createdByRuntime((n + "McastTableUpdateMemory").c_str());
  Dulo::Ptr<FeMcastTableMemory> table(static_cast<FeMcastTableMemory*>(tableNode.ptr()));
  Dulo::Ptr<FeMcastTableUpdateMemory> update(static_cast<FeMcastTableUpdateMemory*>(updateNode.ptr()));
  expectMemory(table, d.table);
  expectMemory(update, d.update);
  EXPECT_EQ(table->sbusAddress(d.array, d.entry).value(), d.tableAddress);
  EXPECT_EQ(tableAddress(table.ptr(), d.array, d.entry), d.tableAddress);
  EXPECT_EQ(update->sbusAddress(d.updateEntry).value(), d.updateAddress);
  EXPECT_EQ(updateAddress(update.ptr(), d.updateEntry), d.updateAddress);
  // No index is checked: the address wraps in 32 bits, the high half stays 0.
  std::uint64_t wrapped =
      (std::uint64_t(d.table.baseAddress) + 255ull * d.table.entries + d.table.granularity * 0xFFFFFFFFull) &
      0xFFFFFFFFu;
  EXPECT_EQ(tableAddress(table.ptr(), 255, 0xFFFFFFFF), wrapped);

  expectConstants((n + "CmicSbusDmaCh0Regs").c_str(), d.ch0);
  expectConstants((n + "CmicSbusDmaCh1Regs").c_str(), d.ch1);
  // The block ids are those of the device's memories.
  expectConstants((n + "BlockIds").c_str(), {{"mcastTableUpdateMemoryBlockId", d.update.blockId},
                                             {"mcastTableMemoryBlockId", d.table.blockId}});
  expectDeviceModule(*d.module, d.attrs,
                     {(n + "CmicSbusDmaCh1Regs").c_str(), (n + "CmicSbusDmaCh0Regs").c_str(),
                      (n + "BlockIds").c_str(), (n + "McastTableUpdateMemory").c_str(),
                      (n + "McastTableMemory").c_str()});
}

}  // namespace FeFamily
