// Reflection by attribute id, reached through the registry and the records
// as the type runtime reaches it.
#include <gtest/gtest.h>

#include "GenTestTypes.gen.h"
#include "Recorder.h"
#include "types/BridgingCommonTypes/BridgingCommonTypes.h"

namespace {

using namespace Dulo::Inspect;
using Hardware::Vede::FidClassInfo;
using Hardware::Vede::FidClassInfoMap;
using NodePtr = Dulo::Ptr<Dulo::Node>;
using Vorl::Generic::inspect;

Vorl::TypeRegistry& registry() { return Vorl::TypeRegistry::instance(); }

// A type is found by its full name, and an attribute by id or name within one type. Ids are
// numbered per type: 130 is fidClassInfo on the map but the fid on an entry, so an id means
// nothing without its type.
TEST(Registry, FindsTypesByNameAndAttributesById) {
  auto map = registry().type("Hardware::Vede::FidClassInfoMap");
  ASSERT_TRUE(map);
  EXPECT_EQ(map.module, &bridgingCommonTypesModule);
  EXPECT_EQ(map.index, 1);
  auto f = registry().attribute(map, 130);
  ASSERT_TRUE(f.module);
  EXPECT_EQ(Vorl::attrName(f), "fidClassInfo");
  // A failed lookup comes back as a descriptor with a null module, so test the module before
  // reading the record.
  EXPECT_FALSE(registry().attribute(map, 131).module);
  auto info = registry().type("Hardware::Vede::FidClassInfo");
  EXPECT_EQ(Vorl::attrName(registry().attribute(info, 132)), "secondaryVlan");
  EXPECT_EQ(registry().attribute(info, "fidClass").fieldId(), 131);
  // Names of imported types in the text are not types of this module.
  EXPECT_EQ(registry().type("Bridging::Fid").module, &bridgingModule);
  EXPECT_FALSE(registry().type("Hardware::Vede::NoSuchType"));
}

TEST(Registry, CreationFromConstructorArguments) {
  auto map = Vorl::Generic::create("Hardware::Vede::FidClassInfoMap");
  ASSERT_TRUE(map);
  EXPECT_EQ(map->typeData(), registry().type("Hardware::Vede::FidClassInfoMap"));
  // The returned pointer is the sole owner. A reference leaked during creation would show here as
  // a count of 2.
  EXPECT_EQ(map->useCount(), 1u);
  // An entry exists only inside a directory.
  EXPECT_THROW(Vorl::Generic::create("Hardware::Vede::FidClassInfo"), Dulo::InvalidArgumentException);
}

// GoogleTest builds a new fixture object for each test, so every test starts with an empty map of
// its own and may reuse the same ids.
class DirectoryReflection : public ::testing::Test {
 protected:
  NodePtr map = Vorl::Generic::create("Hardware::Vede::FidClassInfoMap");
  Vorl::VorlType infoType = registry().type("Hardware::Vede::FidClassInfo");

  // Creates through opSet without a key: the fid travels as a constructor argument, in an array of
  // pointers passed in the value slot, and the entry comes back through the result slot. The array
  // points at locals, so it is good for this call only.
  NodePtr createEntry(std::uint16_t id) {
    Bridging::Fid fid(id);
    void* args[] = {&fid};
    NodePtr out;
    EXPECT_EQ(inspect(*map, 130, opSet, &out, nullptr, args), resultDone);
    return out;
  }
};

TEST_F(DirectoryReflection, CreatingCollection) {
  NodePtr e = createEntry(5);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->typeData(), infoType);
  EXPECT_EQ(createEntry(5), e);  // get or create
  Bridging::Fid five(5), six(6);
  std::uint32_t n = 0;
  EXPECT_EQ(inspect(*map, 130, opCount, &n), resultDone);
  EXPECT_EQ(n, 1u);
  bool has = false;
  EXPECT_EQ(inspect(*map, 130, opContains, &has, &five), resultDone);
  EXPECT_TRUE(has);
  NodePtr got;
  // Fills got with the entry first, so that the read of the absent member 6 has something to
  // overwrite with an empty pointer.
  EXPECT_EQ(inspect(*map, 130, opGet, &got, &five), resultDone);
  EXPECT_EQ(got, e);
  // An absent member: an empty pointer, answered as done for get and get-optional.
  EXPECT_EQ(inspect(*map, 130, opGet, &got, &six), resultDone);
  EXPECT_FALSE(got);
  EXPECT_EQ(inspect(*map, 130, opGetOptional, &got, &six), resultDone);
  EXPECT_FALSE(got);
  // Versions are compared only for being different. The test promises nothing about how far or in
  // which direction the number moves when a member is added.
  std::uint32_t v0 = 0, v1 = 0;
  inspect(*map, 130, opVersion, &v0);
  createEntry(6);
  inspect(*map, 130, opVersion, &v1);
  EXPECT_NE(v0, v1);
  NodePtr removed;
  EXPECT_EQ(inspect(*map, 130, opDel, &removed, &five), resultDone);
  EXPECT_EQ(removed, e);
  // removed still holds the entry from the first delete, so finding it empty afterwards proves
  // that deleting an absent member also writes its result.
  EXPECT_EQ(inspect(*map, 130, opDel, &removed, &five), resultDone);
  EXPECT_FALSE(removed);
  EXPECT_EQ(inspect(*map, 130, opCall, &removed), resultUnsupported);
}

// Covers three kinds of attribute on one entry: 130 is the key and can only be read, 131 is a
// plain field, and 132 is a set whose members go in the key slot.
TEST_F(DirectoryReflection, EntryFieldsAndSet) {
  NodePtr e = createEntry(7);
  Bridging::Fid fid;
  EXPECT_EQ(inspect(*e, 130, opGet, &fid), resultDone);
  EXPECT_EQ(fid, Bridging::Fid(7));
  // The directory files the entry under this fid. Changing it in place would leave the entry under
  // its old key, and the set is refused.
  EXPECT_EQ(inspect(*e, 130, opSet, &fid, nullptr, &fid), resultUnsupported);
  Bridging::FidClass cls(3), read;
  EXPECT_EQ(inspect(*e, 131, opSet, nullptr, nullptr, &cls), resultDone);
  EXPECT_EQ(inspect(*e, 131, opGet, &read), resultDone);
  EXPECT_EQ(read, Bridging::FidClass(3));
  // Reading through the typed accessor shows that reflection wrote to the object itself and not to
  // a copy.
  EXPECT_EQ(static_cast<FidClassInfo&>(*e).fidClass(), Bridging::FidClass(3));

  Bridging::VlanId vlan(100);
  bool yes = true, no = false, out = false;
  // For a set, the value is a bool that states membership, and only true is accepted. Passing
  // false throws instead of removing the member; removal goes through opDel.
  EXPECT_EQ(inspect(*e, 132, opSet, nullptr, &vlan, &yes), resultDone);
  EXPECT_EQ(inspect(*e, 132, opGet, &out, &vlan), resultDone);
  EXPECT_TRUE(out);
  EXPECT_THROW(inspect(*e, 132, opSet, nullptr, &vlan, &no), Dulo::InvalidArgumentException);
  EXPECT_EQ(inspect(*e, 132, opContains, &out, &vlan), resultDone);
  EXPECT_TRUE(out);  // unchanged
  EXPECT_EQ(inspect(*e, 132, opGetOptional, &out, &vlan), resultUnsupported);
  std::uint32_t n = 0;
  EXPECT_EQ(inspect(*e, 132, opCount, &n), resultDone);
  EXPECT_EQ(n, 1u);
  // Reset to false so that a true written by the delete would be noticed.
  out = false;
  EXPECT_EQ(inspect(*e, 132, opDel, &out, &vlan), resultDone);
  EXPECT_FALSE(out) << "a set's delete writes no result";
  EXPECT_EQ(inspect(*e, 132, opContains, &out, &vlan), resultDone);
  EXPECT_FALSE(out);
}

TEST_F(DirectoryReflection, UnknownAttributesAndWholeValues) {
  NodePtr e = createEntry(1);
  std::uint32_t dummy = 0;
  EXPECT_EQ(inspect(*e, 133, opGet, &dummy), resultNoAttr);
  EXPECT_EQ(inspect(*map, 131, opGet, &dummy), resultNoAttr);
  // The directory's glue with a descriptor of the entry's attribute 131.
  auto foreign = registry().attribute(infoType, 131);
  // Going through the interface record lets the test hand in a descriptor of its own choice, which
  // the inspect that takes an id has no parameter for. The map's function must reject an attribute
  // that belongs to another type.
  auto mapType = map->typeData();
  EXPECT_EQ(mapType.interface().inspectOperation(&dummy, map.ptr(), foreign, opGet, nullptr, nullptr),
            resultNoAttr);
  // Nodes have no whole-value operations.
  EXPECT_EQ(mapType.interface().inspectOperation(&dummy, map.ptr(), {}, opEqual, nullptr, nullptr),
            resultNoAttr);
}

// An iterator started at a key stands on that key: the start key is hashed
// as insertion hashed it (process seed exclusive-or the constant).
TEST_F(DirectoryReflection, IteratorsFromTheFirstMemberAndFromAKey) {
  // Forty members give the second pass something to skip. The expected order is whatever the first
  // pass produced, not sorted order, so the map must not change between the two passes.
  for (std::uint16_t id = 0; id < 40; ++id) createEntry(id);
  std::vector<std::uint16_t> all;
  Vorl::Generic::forEachMember(map->typeData(), map.ptr(), 130,
                               [&](Vorl::GenericValue& k, Vorl::GenericValue& v) {
                                 all.push_back(k.as<Bridging::Fid>().value());
                                 EXPECT_EQ(static_cast<FidClassInfo&>(*v.as<NodePtr>()).fid(),
                                           k.as<Bridging::Fid>());
                               });
  EXPECT_EQ(all.size(), 40u);
  // Starts at the 26th member seen, so the tail must hold 40 - 25 = 15 ids, the start key first.
  // If the start key were hashed differently from insertion, the second pass would not line up
  // with the first.
  Bridging::Fid start(all[25]);
  std::vector<std::uint16_t> tail;
  Vorl::Generic::forEachMember(
      map->typeData(), map.ptr(), 130,
      [&](Vorl::GenericValue& k, Vorl::GenericValue&) { tail.push_back(k.as<Bridging::Fid>().value()); },
      &start);
  EXPECT_EQ(tail, std::vector<std::uint16_t>(all.begin() + 25, all.end()));
  void const* callbacks = nullptr;
  auto d = registry().attribute(infoType, 131);
  // A plain field has nothing to walk, so its iterator is null. createEntry(0) adds nothing here,
  // because id 0 already exists and the existing entry is returned.
  EXPECT_EQ(infoType.interface().iterator(createEntry(0).ptr(), nullptr, d, &callbacks), nullptr);
}

// Maps, counters and publications through reflection.
TEST(GenTestReflection, MapAndCounterOperations) {
  auto owner = GenTest::Owner::OwnerIs();
  TestSupport::Recorder rec;
  owner->publisher()->subscriberIs(&rec);
  std::uint16_t k = 4;
  // out starts at 1 so that the two reads of an absent key can be told apart: opGetOptional
  // reports resultAbsent and leaves 1, while opGet reports done and writes 0. Only the optional
  // form distinguishes a missing key from a stored zero.
  std::uint32_t v = 40, out = 1;
  EXPECT_EQ(inspect(*owner, 133, opGetOptional, &out, &k), resultAbsent);
  EXPECT_EQ(out, 1u);  // untouched
  EXPECT_EQ(inspect(*owner, 133, opGet, &out, &k), resultDone);
  EXPECT_EQ(out, 0u);
  // The event counts below are running totals: one for this set, two after the delete, three after
  // the counter and four after the set insertion. Inserting a member that is already present adds
  // none.
  EXPECT_EQ(inspect(*owner, 133, opSet, nullptr, &k, &v), resultDone);
  EXPECT_EQ(rec.events.size(), 1u);  // through the setter
  EXPECT_EQ(inspect(*owner, 133, opGetOptional, &out, &k), resultDone);
  EXPECT_EQ(out, 40u);
  // Deleting from a map hands back the removed value, here 40, whereas deleting from a set writes
  // nothing.
  EXPECT_EQ(inspect(*owner, 133, opDel, &out, &k), resultDone);
  EXPECT_EQ(out, 40u);
  EXPECT_EQ(rec.events.size(), 2u);
  std::uint32_t hits = 9;
  EXPECT_EQ(inspect(*owner, 131, opSet, nullptr, nullptr, &hits), resultDone);
  EXPECT_EQ(owner->hits(), 9u);
  EXPECT_EQ(rec.events.size(), 3u);
  bool yes = true;
  EXPECT_EQ(inspect(*owner, 132, opSet, nullptr, &k, &yes), resultDone);
  EXPECT_EQ(inspect(*owner, 132, opSet, nullptr, &k, &yes), resultDone);  // present: no change
  EXPECT_EQ(rec.events.size(), 4u);
  // rec is declared after owner and so is destroyed first. Unsubscribing here keeps the owner from
  // holding a pointer to a dead recorder.
  owner->publisher()->subscriberDel(&rec);
}

TEST(GenTestReflection, FunctionAttributes) {
  auto owner = GenTest::Owner::OwnerIs();
  std::uint32_t a = 2, b = 3, out = 0;
  // Function arguments use the same form as constructor arguments: one pointer for each, in
  // declared order, passed in the value slot.
  void* args[] = {&a, &b};
  EXPECT_EQ(inspect(*owner, 136, opCall, &out, nullptr, args), resultDone);
  EXPECT_EQ(out, 2u + 3u + 5u);
  EXPECT_EQ(inspect(*owner, 136, opGet, &out), resultUnsupported);
  EXPECT_EQ(inspect(*owner, 137, opCall, &out, nullptr, args), resultDone);
  EXPECT_EQ(out, 4u);
  out = 77;
  EXPECT_EQ(inspect(*owner, 138, opCall, &out, nullptr, nullptr), resultDone);
  EXPECT_EQ(out, 77u);  // returns nothing, writes nothing
  EXPECT_EQ(owner->level(), 0u);
  // Attribute 139 is known but cannot be called, hence resultUnsupported and not resultNoAttr. Its
  // flags, checked below, differ from those of 138 by the bit 0x0800.
  EXPECT_EQ(inspect(*owner, 139, opCall, &out, nullptr, nullptr), resultUnsupported);

  auto type = owner->typeData();
  auto flags = [&](Dulo::FieldId id) { return Vorl::attrRecord(registry().attribute(type, id)).flags; };
  EXPECT_EQ(flags(136), 0x0810);
  EXPECT_EQ(flags(137), 0x0818);
  EXPECT_EQ(flags(138), 0x0811);
  EXPECT_EQ(flags(139), 0x0011);
  auto list = Vorl::ctorArgs(type.module, Vorl::attrRecord(registry().attribute(type, 136)).argList);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].name, "a");
  EXPECT_EQ(list[0].typeName, "U32");
  EXPECT_EQ(list[1].name, "b");
  // A function without arguments carries list index 0.
  EXPECT_EQ(Vorl::attrRecord(registry().attribute(type, 138)).argList, 0);
}

// Created by the runtime by name, changed through reflection from text,
// printed, and its values read back from their text.
TEST(BridgingCommonTypesEndToEnd, CreateChangePrintParse) {
  NodePtr map = Vorl::Generic::create("Hardware::Vede::FidClassInfoMap");
  auto mapType = map->typeData();
  auto fidAttr = registry().attribute(mapType, 130);
  // A GenericValue gets its type at run time from a module and a type code. Keys take the code
  // from the record's keyType, results and values from valueCode.
  Vorl::GenericValue fid(fidAttr.module, Vorl::attrRecord(fidAttr).keyType);
  fid.parse("5");
  void* args[] = {fid.data()};
  Vorl::GenericValue entry(mapType.module, Vorl::Generic::valueCode(fidAttr));
  // This has to be an ASSERT, since the next line dereferences the pointer that the call stores in
  // entry.
  ASSERT_EQ(inspect(*map, 130, opSet, entry.data(), nullptr, args), resultDone);
  Dulo::Node& e = *entry.as<NodePtr>();
  auto infoType = e.typeData();

  auto clsAttr = registry().attribute(infoType, "fidClass");
  Vorl::GenericValue cls(clsAttr.module, Vorl::Generic::valueCode(clsAttr));
  cls.parse("3");
  ASSERT_EQ(inspect(e, clsAttr.fieldId(), opSet, nullptr, nullptr, cls.data()), resultDone);
  auto vlanAttr = registry().attribute(infoType, "secondaryVlan");
  Vorl::GenericValue vlan(vlanAttr.module, Vorl::attrRecord(vlanAttr).keyType);
  bool yes = true;
  // One vlan object is parsed over for both members. Finding 10 and 20 together in the printed set
  // shows that the set keeps its own copies.
  for (char const* text : {"10", "20"}) {
    vlan.parse(text);
    ASSERT_EQ(inspect(e, vlanAttr.fieldId(), opSet, nullptr, vlan.data(), &yes), resultDone);
  }
  Dulo::String printed = entry.text();
  // The set promises no order, so either order of its two members is accepted.
  EXPECT_TRUE(printed == "Hardware::Vede::FidClassInfo(fid=5, fidClass=3, secondaryVlan={10, 20})" ||
              printed == "Hardware::Vede::FidClassInfo(fid=5, fidClass=3, secondaryVlan={20, 10})")
      << printed.view();
  Vorl::StrepWriter w;
  Vorl::writeStrep(mapType, map.ptr(), w);
  // In the format string the doubled braces are literal, so {{{}}} prints one pair of braces
  // around the entry's whole text.
  EXPECT_EQ(w.text(), fmt::format("Hardware::Vede::FidClassInfoMap(fidClassInfo={{{}}})",
                                  printed.view()));
  // Every printed value reads back to the same value.
  Vorl::GenericValue read(clsAttr.module, Vorl::Generic::valueCode(clsAttr));
  ASSERT_EQ(inspect(e, clsAttr.fieldId(), opGet, read.data()), resultDone);
  // A second, fresh value, so that the 3 found in it can only have come from the parsed text.
  Vorl::GenericValue back(clsAttr.module, Vorl::Generic::valueCode(clsAttr));
  back.parse(read.text());
  EXPECT_EQ(back.as<Bridging::FidClass>(), Bridging::FidClass(3));
  EXPECT_THROW(cls.parse("300"), Dulo::RangeException);
  EXPECT_THROW(cls.parse("3x"), Dulo::Exception);
  EXPECT_EQ(cls.as<Bridging::FidClass>(), Bridging::FidClass(3));  // kept on error
}

}  // namespace
