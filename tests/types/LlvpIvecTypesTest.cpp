/*
 * Tests a table that is filled on construction and maps a key of profile and tag format to a
 * format, once for plain use and once for tag pop and push. Each direction also has a reverse map
 * from a format to the set of its keys, and the tests check that forward and reverse agree. The
 * same table is then read through the runtime by field id, and its memory is checked after
 * release. The key type, the key set type and the module's records are tested on their own after
 * that.
 */
#include <gtest/gtest.h>

#include "platform/ObSlab.h"
#include "tests/types/UnitSupport.h"
#include "types/LlvpIvecTypes/LlvpIvecTypes.h"

namespace {

using namespace UnitSupport;
using namespace Hardware::Vede;
namespace I = Dulo::Inspect;

// The tag format is narrowed to a byte but not limited to 31 here. AbsentKeys relies on that to
// build keys with 32 and 255, while the text tests below expect 32 to be refused.
LlvpIvecFormatKey key(unsigned profile, unsigned tagFormat) {
  return {VlanClassificationProfile(profile), EthernetTagFormat(static_cast<std::uint8_t>(tagFormat))};
}
// Gives short numbers to the formats the tests expect: 0 is the default format and 1 removes one
// tag. The number indexes the array directly, so it must be 0 to 3.
IvecFormat format(unsigned n) {
  IvecFormat one;
  one.tagsToRemoveIs(1);
  IvecFormat const formats[] = {IvecFormat(), one, IvecFormat(0, 2, 0, 2, 0), IvecFormat(0, 2, 0, 4, 0)};
  return formats[n];
}

// Each test gets a fresh fixture and so its own table; entries changed by one test are not seen by
// the next.
struct Table : ::testing::Test {
  Dulo::Ptr<LlvpIvecFormats> table = llvpIvecFormatsFactory();
};

TEST_F(Table, IsCompleteFromTheConstructor) {
  // 224 is 7 profiles times 32 tag formats. Profile 2 is the one without entries, as AbsentKeys
  // shows.
  EXPECT_EQ(table->ivecFormatDefault().count(), 224u);
  EXPECT_EQ(table->ivecFormatTagPopPush().count(), 224u);
  // The key counts add up to the whole table in both modes, 84 + 12 + 80 + 48 = 224 and 208 + 16 =
  // 224, so no key is missing from the reverse maps or filed under two formats.
  struct Reverse {
    unsigned format, keys;
  } byDefault[] = {{0, 84}, {1, 12}, {2, 80}, {3, 48}}, withPopPush[] = {{0, 208}, {1, 16}};
  EXPECT_EQ(table->ivecFormatKeySetDefault().count(), 4u);
  for (auto r : byDefault)
    EXPECT_EQ(table->ivecFormatKeySetDefault(format(r.format)).ivecFormatKey().count(), r.keys) << r.format;
  EXPECT_EQ(table->ivecFormatKeySetTagPopPush().count(), 2u);
  for (auto r : withPopPush)
    EXPECT_EQ(table->llvpIvecFormatKeySet(format(r.format), true).ivecFormatKey().count(), r.keys)
        << r.format;
  // No key uses format 2 with pop and push. Asking for it is not an error but yields an empty set,
  // which counts as false.
  EXPECT_FALSE(table->llvpIvecFormatKeySet(format(2), true));
  EXPECT_TRUE(table->llvpIvecFormatKeySet(format(3), false).ivecFormatKeyHas(key(3, 8)));
}

TEST_F(Table, FormatsOfKeys) {
  // The last two numbers are arguments for format(). Profile 4 with tag format 9, for example,
  // expects format 0 by default and format 1 with pop and push, so a mix-up of the two maps shows.
  struct Case {
    unsigned profile, tagFormat, byDefault, withPopPush;
  } cases[] = {{4, 8, 1, 1},  {4, 9, 0, 1},  {4, 16, 1, 0}, {4, 11, 1, 1}, {4, 15, 1, 1},
               {1, 12, 0, 1}, {1, 8, 0, 1},  {3, 0, 2, 0},  {3, 8, 3, 0},  {7, 16, 3, 0},
               {7, 0, 2, 0},  {0, 31, 0, 0}, {5, 20, 3, 0}, {6, 8, 3, 0},  {6, 31, 2, 0}};
  for (auto c : cases) {
    auto k = key(c.profile, c.tagFormat);
    EXPECT_EQ(table->ivecFormat(k, false), format(c.byDefault)) << c.profile << "/" << c.tagFormat;
    EXPECT_EQ(table->ivecFormat(k, true), format(c.withPopPush)) << c.profile << "/" << c.tagFormat;
    EXPECT_EQ(table->ivecFormatDefault(k), format(c.byDefault));
  }
  // The default key is in the table.
  EXPECT_EQ(table->ivecFormat(LlvpIvecFormatKey(), false), format(2));
  // The default key is profile 7 with tag format 0, so this agrees with the {7, 0, 2, 0} case
  // above.
  EXPECT_EQ(table->ivecFormat(LlvpIvecFormatKey(), true), format(0));
}

// A key that is not in the table: the accessors answer the zero format, and
// ivecFormat refuses it with an error (not a fatal stop).
TEST_F(Table, AbsentKeys) {
  // The keys are absent for two reasons: the first two have a profile without entries, the last
  // two a tag format above 31.
  for (auto k : {key(2, 0), key(2, 31), key(0, 32), key(7, 255)}) {
    std::string e = errorOf<Dulo::RuntimeException>([&] { table->ivecFormat(k, false); });
    EXPECT_NE(e.find("ivecFormatDefaultHas( ivecFormatKey ): Accessing an LLVP table entry not "
                     "programmed by LlvpSm"),
              std::string::npos)
        << e;
    e = errorOf<Dulo::RuntimeException>([&] { table->ivecFormat(k, true); });
    // The error names the lookup that failed, which shows that the flag chose the pop and push
    // map.
    EXPECT_NE(e.find("ivecFormatTagPopPushHas( ivecFormatKey )"), std::string::npos) << e;
    // The zero format is also a real entry for many keys, so this answer alone does not tell an
    // absent key from a present one.
    EXPECT_EQ(table->ivecFormatDefault(k), IvecFormat());
    EXPECT_EQ(table->ivecFormatTagPopPush(k), IvecFormat());
    EXPECT_EQ(table->ivecFormatDefaultDel(k), IvecFormat());
  }
  EXPECT_EQ(table->ivecFormatDefault().count(), 224u);
}

TEST_F(Table, AddEntryKeepsTheLowBitsAndInitialisingAgainChangesNothing) {
  // 5 keeps its low two bits, 1; 3 keeps its low bit, 1; 6 keeps its low two bits, 2. The tag
  // format is then 1 * 8 + 1 * 4 + 2 = 14.
  table->addEntry(VlanClassificationProfile(0), 5, 3, 6, format(3), format(1));
  EXPECT_EQ(table->ivecFormatDefault(key(0, 14)), format(3));  // outer 1, priority 1, inner 2
  EXPECT_EQ(table->ivecFormatTagPopPush(key(0, 14)), format(1));
  // Key 0/14 was already in the table, so the entry is replaced and the count stays the same.
  EXPECT_EQ(table->ivecFormatDefault().count(), 224u);

  auto fresh = llvpIvecFormatsFactory();
  // auto makes a copy of the set, so it still shows the state before the second initialisation
  // when the two are compared.
  auto before = fresh->ivecFormatKeySetDefault(format(0));
  fresh->handleInitialized();
  EXPECT_EQ(fresh->ivecFormatDefault().count(), 224u);
  EXPECT_EQ(fresh->ivecFormatKeySetDefault().count(), 4u);
  EXPECT_EQ(fresh->ivecFormatKeySetDefault(format(0)), before);
  EXPECT_EQ(fresh->ivecFormatKeySetTagPopPush(format(1)).ivecFormatKey().count(), 16u);
}

TEST_F(Table, ThroughTheRuntime) {
  auto t = typeNamed("Hardware::Vede::LlvpIvecFormats");
  auto k = key(4, 8), absent = key(2, 0);
  IvecFormat f;
  EXPECT_EQ(inspect(t, &f, table.ptr(), 130, I::opGet, &k), 0);
  EXPECT_EQ(f, format(1));
  // f still holds format 1 from the read before, so the zero format must really be written for the
  // absent key. A plain get reports success here; the optional get below is the one that reports
  // absence.
  EXPECT_EQ(inspect(t, &f, table.ptr(), 130, I::opGet, &absent), 0);
  EXPECT_EQ(f, IvecFormat());
  EXPECT_EQ(inspect(t, &f, table.ptr(), 131, I::opGetOptional, &absent), I::resultAbsent);
  // The maps are read-only by id: neither a set nor a delete is accepted, even for a key that
  // exists.
  EXPECT_EQ(inspect(t, nullptr, table.ptr(), 130, I::opSet, &k, &f), I::resultUnsupported);
  EXPECT_EQ(inspect(t, &f, table.ptr(), 130, I::opDel, &k), I::resultUnsupported);
  std::uint32_t n = 0;
  EXPECT_EQ(inspect(t, &n, table.ptr(), 131, I::opCount), 0);
  EXPECT_EQ(n, 224u);
  bool has = false;
  auto three = format(3);
  EXPECT_EQ(inspect(t, &has, table.ptr(), 132, I::opContains, &three), 0);
  EXPECT_TRUE(has);
  LlvpIvecFormatKeySet keys;
  auto two = format(2);
  EXPECT_EQ(inspect(t, &keys, table.ptr(), 133, I::opGet, &two), 0);
  EXPECT_FALSE(keys);

  bool popPush = true;
  // A call takes an array of pointers to its arguments in declared order, so the key and the flag
  // have to be named variables that outlive the call.
  void* args[] = {&k, &popPush};
  EXPECT_EQ(inspect(t, &f, table.ptr(), 134, I::opCall, nullptr, args), 0);
  EXPECT_EQ(f, format(1));
  void* absentArgs[] = {&absent, &popPush};
  EXPECT_THROW(inspect(t, &f, table.ptr(), 134, I::opCall, nullptr, absentArgs), Dulo::RuntimeException);
  auto one = format(1);
  void* setArgs[] = {&one, &popPush};
  EXPECT_EQ(inspect(t, &keys, table.ptr(), 135, I::opCall, nullptr, setArgs), 0);
  EXPECT_EQ(keys.ivecFormatKey().count(), 16u);
  // addEntry has a field id, yet this call is answered as unsupported, whereas handleInitialized
  // at the next id runs and leaves the table at its full size.
  EXPECT_EQ(inspect(t, nullptr, table.ptr(), 136, I::opCall, nullptr, nullptr), I::resultUnsupported);
  EXPECT_EQ(inspect(t, nullptr, table.ptr(), 137, I::opCall), 0);
  EXPECT_EQ(table->ivecFormatDefault().count(), 224u);

  std::vector<std::string> seen;
  // Iterating the reverse map yields one entry for each format in use, which is 2 with pop and
  // push. The key parameter hides the helper function of the same name inside the lambda.
  Vorl::Generic::forEachMember(t, table.ptr(), 133, [&](Vorl::GenericValue& key, Vorl::GenericValue&) {
    seen.push_back(std::string(key.text().view()));
  });
  EXPECT_EQ(seen.size(), 2u);
}

TEST(LlvpIvecFormats, CreationAndRelease) {
  // Taken before anything is created and compared at the end, so memory already in use when the
  // test starts does not count against it.
  auto slab = ObSlab::stats();
  {
    auto t = typeNamed("Hardware::Vede::LlvpIvecFormats");
    Dulo::Ptr<Dulo::Node> p;
    // The new table is placed into the smart pointer, whose address serves as the storage. The
    // inner block ends that pointer's life, and the table must be gone before the counters below
    // are read.
    t.interface().constructFromCtorArgs(&p, nullptr);
    ASSERT_TRUE(p);
    EXPECT_EQ(static_cast<LlvpIvecFormats*>(p.ptr())->ivecFormatTagPopPush().count(), 224u);
  }
  EXPECT_EQ(LlvpIvecFormats::memAllocationTracker_->live(), 0);
  // The reverse map holds sets that have arrays of their own, so both levels are checked for
  // elements left behind.
  EXPECT_EQ(LlvpIvecFormats::HN_IvecFormatKeySetDefault::memAllocationTracker_->arrayElements, 0);
  EXPECT_EQ(LlvpIvecFormatKeySet::HN_IvecFormatKey::memAllocationTracker_->arrayElements, 0);
  EXPECT_EQ(ObSlab::stats().bytesInUse, slab.bytesInUse);
}

// ------------------------------------------------------------------ key

TEST(LlvpIvecFormatKey, HashOrderAndDefault) {
  auto k = key(5, 19);
  // Rebuilds the expected hash step by step: first the profile, then the separately hashed tag
  // format. Swapping the steps or mixing in the raw tag value would give a different result.
  Vorl::Hash h(1234);
  h.hashMix<4>(std::uint32_t(5));
  h.hashMix<4>(Vorl::hashSingleAttr(0u, std::uint8_t(19)));
  EXPECT_EQ(k.hash(1234), h.result());
  auto t = typeNamed("Hardware::Vede::LlvpIvecFormatKey");
  EXPECT_EQ(opsOf(t).getHash(&k, t.descriptor()), k.hash(0));
  // Both collections hash the same key type, but each mixes its own constant into the process
  // seed.
  EXPECT_EQ(LlvpIvecFormats::IvecFormatDefaultColl::hashOf(k), k.hash(Vorl::HashHelper::hashSeed32() ^ 0xd4c12a13u));
  EXPECT_EQ(LlvpIvecFormatKeySet::IvecFormatKeyColl::hashOf(k), k.hash(Vorl::HashHelper::hashSeed32() ^ 0x7b60043cu));

  // The profile decides first and the tag format breaks ties: 1/31 comes before 2/0 although its
  // tag format is larger. Equal keys are not less than each other.
  struct Order {
    unsigned pa, ta, pb, tb;
    bool less;
  } orders[] = {{1, 31, 2, 0, true}, {2, 0, 1, 31, false}, {3, 4, 3, 5, true}, {3, 5, 3, 5, false}};
  for (auto o : orders) {
    auto a = key(o.pa, o.ta), b = key(o.pb, o.tb);
    // Starts as the opposite of the expected answer, so an operation that leaves it untouched
    // fails.
    bool r = !o.less;
    EXPECT_EQ(inspectWhole(t, &r, &a, I::opLess, &b), 0);
    EXPECT_EQ(r, o.less);
  }
  LlvpIvecFormatKey def;
  EXPECT_EQ(def, key(7, 0));
  bool differs = true;
  EXPECT_EQ(inspectWhole(t, &differs, &def, I::opDiffersFromDefault), 0);
  EXPECT_FALSE(differs);
  auto other = key(7, 1);
  EXPECT_EQ(inspectWhole(t, &differs, &other, I::opDiffersFromDefault), 0);
  EXPECT_TRUE(differs);
  VlanClassificationProfile p{};
  EXPECT_EQ(inspect(t, &p, &k, 2, I::opGet), 0);
  EXPECT_EQ(p, VlanClassificationProfile(5));
}

TEST(LlvpIvecFormatKey, TextAndNamedRangeErrors) {
  auto t = typeNamed("Hardware::Vede::LlvpIvecFormatKey");
  auto k = key(4, 9);
  EXPECT_EQ(textOf(t, k), "Hardware::Vede::LlvpIvecFormatKey(vlanClassificationProfile=profile4, ethernetTagFormat=9)");
  // The printed form must read back to the same key. The next check shows that the profile is also
  // accepted as a plain number, though it prints as a name.
  EXPECT_EQ(fromText<LlvpIvecFormatKey>(t, textOf(t, k)), k);
  EXPECT_EQ(fromText<LlvpIvecFormatKey>(
                t, "Hardware::Vede::LlvpIvecFormatKey(vlanClassificationProfile=3, ethernetTagFormat=31)"),
            key(3, 31));
  std::string e = errorOf<Dulo::RangeException>([&] {
    fromText<LlvpIvecFormatKey>(t, "Hardware::Vede::LlvpIvecFormatKey(vlanClassificationProfile=9, ethernetTagFormat=1)");
  });
  // The error must name the argument that was out of range, since both fields are read from one
  // text. The last check wants the field type's own range message in it as well.
  EXPECT_NE(e.find("vlanClassificationProfile"), std::string::npos) << e;
  e = errorOf<Dulo::RangeException>([&] {
    fromText<LlvpIvecFormatKey>(t, "Hardware::Vede::LlvpIvecFormatKey(vlanClassificationProfile=1, ethernetTagFormat=32)");
  });
  EXPECT_NE(e.find("ethernetTagFormat"), std::string::npos) << e;
  EXPECT_NE(e.find("Hardware::Vede::EthernetTagFormat::value"), std::string::npos) << e;
}

// ------------------------------------------------------------------ set

TEST(LlvpIvecFormatKeySet, MembersTruthAndEquality) {
  auto t = typeNamed("Hardware::Vede::LlvpIvecFormatKeySet");
  LlvpIvecFormatKeySet a, b;
  EXPECT_FALSE(a);
  EXPECT_FALSE(a.ivecFormatKeyDel(key(1, 1)));
  a.ivecFormatKeyIs(key(1, 1));
  // Adding the same key again has no effect, so the count below is 1.
  a.ivecFormatKeyIs(key(1, 1));
  EXPECT_TRUE(a);
  EXPECT_EQ(a.ivecFormatKey().count(), 1u);
  // Equal sets are equal whatever their history (membership, not the
  // pairwise walk of two iteration orders).
  for (unsigned f = 0; f < 32; ++f) b.ivecFormatKeyIs(key(6, f));
  // b gains and loses 32 keys before it receives the one that a holds, which gives the two sets
  // different histories but the same members.
  for (unsigned f = 0; f < 32; ++f) b.ivecFormatKeyDel(key(6, f));
  b.ivecFormatKeyIs(key(1, 1));
  EXPECT_TRUE(LlvpIvecFormatKeySet::isEq(&a, &b));
  bool r = false;
  EXPECT_EQ(inspectWhole(t, &r, &a, I::opEqual, &b), 0);
  EXPECT_TRUE(r);
  b.ivecFormatKeyIs(key(1, 2));
  EXPECT_FALSE(LlvpIvecFormatKeySet::isEq(&a, &b));
  LlvpIvecFormatKeySet c = b;
  EXPECT_TRUE(LlvpIvecFormatKeySet::isEq(&c, &b));
  // Self-assignment must leave both members in place.
  c = c;
  EXPECT_EQ(c.ivecFormatKey().count(), 2u);
  c.ivecFormatKeyDelAll();
  EXPECT_FALSE(c);
  EXPECT_EQ(errorOf<Dulo::RuntimeException>([&] { fromText<LlvpIvecFormatKeySet>(t, ""); }),
            "No String constructor for LlvpIvecFormatKeySet - has collection");
  EXPECT_THROW(opsOf(t).getHash(&a, t.descriptor()), Dulo::Exception);
}

TEST(LlvpIvecTypes, Module) {
  auto const& m = llvpIvecTypesModule;
  // The 11 attributes are 2 for the key, 1 for the key set and 8 for the table. References 0 and 1
  // of this module point back at its own first two types.
  expectModule(m, 3, 11,
               {{&vlanTransCommonModule, 35}, {&vlanTransCommonModule, 18}, {&m, 0}, {&m, 1},
                {&vlanTransCommonModule, 1}});
  expectType({&m, 0}, 0x1, 2, TypeRecord::kBaseNone);
  expectType({&m, 1}, 0x1, 1, TypeRecord::kBaseNone);
  expectType({&m, 2}, 0x40, 8, TypeRecord::kBaseNode);
  auto k = typeNamed("Hardware::Vede::LlvpIvecFormatKey");
  expectAttr(k, 2, "vlanClassificationProfile", 0x2C00, 0x4201);
  expectAttr(k, 3, "ethernetTagFormat", 0x2C00, 0x4201);
  auto set = typeNamed("Hardware::Vede::LlvpIvecFormatKeySet");
  expectAttr(set, 2, "ivecFormatKey", 0x1C01, 0x0209);
  auto formats = typeNamed("Hardware::Vede::LlvpIvecFormats");
  // Ids 130 to 133 are the four maps, two forward and two reverse, and share one set of flags.
  for (Dulo::FieldId id = 130; id <= 133; ++id) EXPECT_EQ(recordOf(formats, id).flags, 0x0C01) << id;
  expectAttr(formats, 134, "ivecFormat", 0x0810, 0);
  expectAttr(formats, 135, "llvpIvecFormatKeySet", 0x0810, 0);
  expectAttr(formats, 136, "addEntry", 0x0011, 0);
  expectAttr(formats, 137, "handleInitialized", 0x0811, 0);
  EXPECT_EQ(refName(m, recordOf(formats, 132).keyType), "Hardware::Vede::IvecFormat");
  EXPECT_EQ(refName(m, recordOf(formats, 132).valueType), "Hardware::Vede::LlvpIvecFormatKeySet");
  // The argument names and types are checked in call order. The three numeric arguments are plain
  // bytes, which is why addEntry itself has to cut them to their bit widths.
  expectArgs(m, recordOf(formats, 136).argList,
             {{"vlanClassificationProfile", "Hardware::Vede::VlanClassificationProfile"},
              {"outerTpid", "U8"}, {"isPriority", "U8"}, {"innerTpid", "U8"},
              {"ivecFormatDefault", "Hardware::Vede::IvecFormat"},
              {"ivecFormatTagPopPush", "Hardware::Vede::IvecFormat"}});
  expectArgs(m, k.record().ctorList,
             {{"vlanClassificationProfile", "Hardware::Vede::VlanClassificationProfile"},
              {"ethernetTagFormat", "Hardware::Vede::EthernetTagFormat"}});
  EXPECT_NE(formats.interface().constructFromCtorArgs, nullptr);
  EXPECT_NE(formats.interface().iterator, nullptr);
  // The two forward maps hold the format first, then the key.
  EXPECT_EQ(LlvpIvecFormats::IvecFormatDefaultColl::vt_.payloadSize, 28u);
  EXPECT_EQ(offsetof(LlvpIvecFormats::HN_IvecFormatDefault, value_), 0u);
}

}  // namespace
