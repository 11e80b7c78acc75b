// The type-module records: the worked example byte for byte on the 32-bit
// target, and the structure of every registered module on both targets.
#include <dlfcn.h>

#include <cstring>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "types/BridgingCommonTypes/BridgingCommonTypes.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Copies an object's storage as it lies in memory, padding included, so the result can be compared
// exactly just for records whose layout leaves no byte undefined.
template <class T>
Bytes bytesOf(T const& v) {
  auto const* p = reinterpret_cast<unsigned char const*>(&v);
  return Bytes(p, p + sizeof(T));
}

// Shortens the tests below; it answers a reference to the one module object, so addresses can be
// compared through it.
Dulo::ModuleInspectData const& bct() { return bridgingCommonTypesModule; }

#if defined(__i386__)
TEST(BridgingCommonTypesModule, GoldenBytes) {
  // This record holds pointers, so its size depends on the target; that is why the test is built
  // for 32-bit only.
  EXPECT_EQ(sizeof(Dulo::ModuleInspectData), 36u);
  EXPECT_EQ(bytesOf(bct().types[0]),
            (Bytes{0x40, 0x00, 0x80, 0x03, 0x00, 0xe2, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x01,
                   0x00, 0xfe, 0xff}));
  EXPECT_EQ(bytesOf(bct().types[1]),
            (Bytes{0x40, 0x00, 0xc0, 0x0a, 0x00, 0xc2, 0x00, 0x00, 0x01, 0x00, 0x03, 0x00, 0x00,
                   0x00, 0xfe, 0xff}));
  EXPECT_EQ(bytesOf(bct().attrs[0]),
            (Bytes{0x82, 0x00, 0x00, 0x2c, 0x01, 0x42, 0x00, 0x08, 0x00, 0x00, 0x00, 0x00,
                   0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xff, 0xff, 0x08, 0x00, 0x00, 0x00}));
  EXPECT_EQ(bytesOf(bct().attrs[1]),
            (Bytes{0x83, 0x00, 0x00, 0x1c, 0x01, 0x00, 0x00, 0x28, 0x00, 0x00, 0x02, 0x00,
                   0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xff, 0xff, 0x0a, 0x00, 0x00, 0x00}));
  EXPECT_EQ(bytesOf(bct().attrs[2]),
            (Bytes{0x84, 0x00, 0x01, 0x1c, 0x09, 0x00, 0x00, 0xd8, 0x00, 0x00, 0xf3, 0xff,
                   0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0xff, 0xff, 0x00, 0x00}));
  EXPECT_EQ(bytesOf(bct().attrs[3]),
            (Bytes{0x82, 0x00, 0x21, 0x1d, 0x01, 0x00, 0x00, 0x70, 0x00, 0x00, 0x03, 0x00,
                   0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0xff, 0xff, 0x00, 0x00}));
  // Entry 0 ends an empty list, so a type that refers to it has no constructor arguments. The real
  // list starts at entry 1 and is closed by entry 2.
  EXPECT_EQ(bytesOf(bct().ctorArgs[0]), (Bytes{0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(bytesOf(bct().ctorArgs[1]), (Bytes{0x00, 0x00, 0x01, 0x00, 0x00, 0x00}));
  EXPECT_EQ(bytesOf(bct().ctorArgs[2]), (Bytes{0, 0, 0, 0, 0, 0}));
}
#endif

// Offsets too wide for one byte or one half of a field, as the table units'
// larger texts produce them; the records hold no pointers, so the bytes are
// those of both targets.
TEST(RecordBuilders, WideOffsetsSpanTheirFields) {
  namespace R = Vorl::Gen::Records;
  // 1055 needs eleven bits. Besides the raw bytes, the offset, size and alignment are read back
  // through the accessors, so an error in packing and one in unpacking can be told apart.
  auto t = R::type(0x10001, 1055, 4, 28, 0, 0, 0, Dulo::Inspect::TypeRecord::kBaseNone);
  Bytes tb = bytesOf(t);
  EXPECT_EQ(Bytes(tb.begin(), tb.begin() + 8), (Bytes{0x01, 0x00, 0xc1, 0x07, 0x01, 0xe2, 0x00, 0x00}));
  EXPECT_EQ(t.nameOffset(), 1055u);
  EXPECT_EQ(t.size(), 28u);
  EXPECT_EQ(t.alignment(), 4u);
  // 463 needs nine bits, one more than a single byte holds.
  auto e = R::ctorArg(463, 12);
  EXPECT_EQ(bytesOf(e), (Bytes{0x01, 0x00, 0xcf, 0x00, 0x0c, 0x00}));
  EXPECT_EQ(e.nameOffset(), 463u);
  // 3000 needs twelve bits. The attribute bits are read back as well, to show that the wide name
  // offset has not spilled into them.
  auto a = R::attr(130, 0x1C00, 0x0201, 3000, -9, 0, 0, -1, 8);
  EXPECT_EQ(a.nameOffset(), 3000u);
  EXPECT_EQ(a.attrBits(), 0x0201u);
}

TEST(BridgingCommonTypesModule, TextsAndReferences) {
  static char const types[] = "Bridging::Fid\0Hardware::Vede::FidClassInfo\0Hardware::Vede::FidClassInfoMap";
  // The attribute text opens with an empty name, which leaves offset 0 free to mean that no
  // attribute is named.
  static char const attrs[] = "\0fid\0fidClass\0fidClassInfo\0secondaryVlan";
  // The names are separated by zero bytes, so a string compare would stop after the first one.
  // memcmp over the full array size covers them all, with the final terminator.
  EXPECT_EQ(std::memcmp(bct().typeNames, types, sizeof types), 0);
  EXPECT_EQ(std::memcmp(bct().attrNames, attrs, sizeof attrs), 0);
  // The low half is the number of types, here 2; the high half is 1 in every registered module, as
  // the Structure test checks.
  EXPECT_EQ(bct().count, 0x10002u);
  EXPECT_EQ(bct().zero, 0u);
  auto const* r = bct().typeRefs;
  EXPECT_EQ(r[0].module, &bridgingModule);
  EXPECT_EQ(r[0].index, 34u);
  EXPECT_EQ(r[1].module, &bridgingVlanIdModule);
  EXPECT_EQ(r[1].index, 0u);
  EXPECT_EQ(r[2].module, &bridgingCommonModule);
  EXPECT_EQ(r[2].index, 0u);
  EXPECT_EQ(r[3].module, &bridgingCommonTypesModule);
  EXPECT_EQ(r[3].index, 0u);
  // The stand-ins hold the referenced types at those indices.
  EXPECT_EQ(Vorl::referencedType(&bct(), 0).name(), "Bridging::Fid");
  // Looks the references up as the runtime does, so a correct index into the wrong type table
  // would still show as a wrong name.
  EXPECT_EQ(Vorl::referencedType(&bct(), 1).name(), "Bridging::VlanId");
  EXPECT_EQ(Vorl::referencedType(&bct(), 3).name(), "Hardware::Vede::FidClassInfo");
}

TEST(BridgingCommonTypesModule, InterfaceRecords) {
  auto const& info = bct().interfaces[0];
  auto const& map = bct().interfaces[1];
  // Both types are nodes handled through pointers, so they share this one operations table instead
  // of having their own.
  auto const* nodeIf = &Vorl::GenericIfImpl::GenericIfPtrInterfaceMethods<Dulo::Node>::vtable_;
  for (auto const* i : {&info, &map}) {
    EXPECT_EQ(i->newEntityForDir, nullptr);
    EXPECT_EQ(i->reserved, nullptr);
    EXPECT_EQ(i->operations, nodeIf);
    EXPECT_NE(i->inspectOperation, nullptr);
    EXPECT_NE(i->iterator, nullptr);
  }
  EXPECT_EQ(info.constructFromCtorArgs, nullptr);  // exists only inside a directory
  // The map can be created on its own through the runtime, unlike the entry type above.
  EXPECT_NE(map.constructFromCtorArgs, nullptr);
}

TEST(BridgingCommonTypesModule, ExportedAndRegisteredUnderItsName) {
  // Looks the symbol up by its exact text among the globally visible ones. The address must be
  // that of the object this test links to, so a second copy of the module would fail.
  EXPECT_EQ(dlsym(RTLD_DEFAULT, "_BridgingCommonTypes_2c559e10_vorlModule"), &bct());
  EXPECT_EQ(dlsym(RTLD_DEFAULT, "_Bridging_b64bc750_vorlModule"), &bridgingModule);
  EXPECT_TRUE(Vorl::TypeRegistry::instance().isLoaded(&bct()));
}

TEST(BridgingCommonTypesModule, StorageOffsetsAreTheTargetsOwn) {
  Hardware::Vede::FidClassInfo info(Bridging::Fid(0x1234));
  auto const* base = reinterpret_cast<unsigned char const*>(&info);
  // The bytes are copied out instead of reading through a cast pointer, which keeps the access
  // free of alignment and aliasing assumptions.
  std::uint16_t fid;
  std::memcpy(&fid, base + bct().attrs[0].offset, 2);
  EXPECT_EQ(fid, 0x1234);
  // The object was built from the fid alone, so the 7 is the default class.
  EXPECT_EQ(base[bct().attrs[1].offset], 7);  // fidClass
  EXPECT_EQ(bct().types[0].size(), sizeof(Hardware::Vede::FidClassInfo));
  EXPECT_EQ(bct().types[0].alignment(), alignof(Hardware::Vede::FidClassInfo));
}

// Structure of every module the registry holds.
bool sortedTexts(char const* text, unsigned count, bool leadingEmpty) {
  std::string_view prev;
  char const* p = text;
  for (unsigned i = 0; i < count; ++i) {
    std::string_view name(p);
    // Attribute texts must open with an empty name; type texts need not.
    if (i == 0 && leadingEmpty && !name.empty()) return false;
    // The order is strict, so a repeated name fails as well as a misplaced one.
    if (i > 0 && !(prev < name)) return false;
    prev = name;
    // Steps over the name and its terminator. The count passed in has to be right, since nothing
    // else stops the walk at the end of the text.
    p += name.size() + 1;
  }
  return true;
}

// Counts terminators in the first end bytes. The callers pass a length that includes the last
// terminator: for "a", "bc" the last name starts at 2, ends at 4, and a length of 5 gives 2 names.
unsigned namesIn(char const* text, std::size_t end) {
  unsigned n = 0;
  for (std::size_t i = 0; i < end; ++i)
    if (text[i] == '\0') ++n;
  return n;
}

TEST(EveryModule, Structure) {
  for (auto const* m : Vorl::TypeRegistry::instance().modules()) {
    // Names the module by its first type, so a failure in this loop over all modules can be
    // traced.
    SCOPED_TRACE(std::string(m->typeNames + m->types[0].nameOffset()));
    EXPECT_EQ(m->count >> 16, 1u);
    EXPECT_EQ(m->zero, 0u);
    EXPECT_TRUE(m->ctorArgs[0].isEnd());
    // Runs along the attribute table. Each type's attributes must begin where those of the
    // previous type ended, without gaps or overlaps.
    unsigned attrsSeen = 0;
    std::uint32_t maxTypeName = 0, maxAttrName = 0;
    // Stays at -1 when the module refers to no type, in which case the reference table is not
    // looked at.
    int maxRef = -1;
    for (unsigned t = 0; t < m->numTypes(); ++t) {
      auto const& tr = m->types[t];
      maxTypeName = std::max(maxTypeName, tr.nameOffset());
      // This also skips the interface checks below, so a type without attributes may have an empty
      // interface record.
      if (tr.numAttrs == 0) continue;  // placeholders and attribute-less types
      EXPECT_EQ(tr.firstAttr, attrsSeen) << "type " << t;
      for (unsigned a = tr.firstAttr; a < unsigned(tr.firstAttr) + tr.numAttrs; ++a) {
        auto const& ar = m->attrs[a];
        if (a > tr.firstAttr) {
          // Ids rise strictly within one type; the first attribute of a type is not compared with
          // the last of the type before.
          EXPECT_LT(m->attrs[a - 1].id, ar.id);
        }
        maxAttrName = std::max(maxAttrName, ar.nameOffset());
        // Negative types do not index the reference table and cannot raise the maximum.
        maxRef = std::max<int>(maxRef, std::max<int>(ar.valueType, ar.keyType));
        EXPECT_EQ(ar.zero, 0);
        if (ar.flags & Dulo::Inspect::AttrRecord::kCollection) {
          // The flag alone is tested here, without ruling out functions as isCollection does
          // below, so a function that answers nothing must carry this offset too.
          EXPECT_EQ(ar.offset, 0xFFFF);
        }
      }
      attrsSeen += tr.numAttrs;
      auto const& i = m->interfaces[t];
      EXPECT_NE(i.operations, nullptr);
      EXPECT_NE(i.inspectOperation, nullptr);
      // Base values from 0xFFFB up are not taken as reference indexes.
      if (tr.base < 0xFFFB) maxRef = std::max<int>(maxRef, tr.base);
    }
    // The end of the text is worked out from the name with the highest offset that is in use.
    std::size_t typeTextEnd = maxTypeName + std::strlen(m->typeNames + maxTypeName);
    EXPECT_TRUE(sortedTexts(m->typeNames, namesIn(m->typeNames, typeTextEnd + 1), false));
    if (attrsSeen) {
      std::size_t attrTextEnd = maxAttrName + std::strlen(m->attrNames + maxAttrName);
      EXPECT_TRUE(sortedTexts(m->attrNames, namesIn(m->attrNames, attrTextEnd + 1), true));
    }
    if (maxRef >= 0) {
      // These two checks stop the test at once, because the lines after them read through the
      // pointers.
      ASSERT_NE(m->typeRefs, nullptr);
      for (int r = 0; r <= maxRef; ++r) {
        ASSERT_NE(m->typeRefs[r].module, nullptr);
        EXPECT_LT(m->typeRefs[r].index, m->typeRefs[r].module->numTypes());
      }
    }
  }
}

// Bit 0 of the flags marks a collection, except on a function (there it
// says that the function answers nothing).
bool isCollection(Dulo::Inspect::AttrRecord const& r) {
  using R = Dulo::Inspect::AttrRecord;
  // For example, the flags 0x0C01 of a map pass, while handleInitialized with 0x0811 has bit 0 set
  // but is a function.
  return (r.flags & R::kCollection) && !(r.flags & R::kFunction);
}

// A collection that names a key attribute names an attribute of its entry
// (or member) type whose type is the collection's key type; a key set names
// none.
TEST(EveryModule, KeyAttributesNameAnAttributeOfTheEntry) {
  for (auto const* m : Vorl::TypeRegistry::instance().modules()) {
    for (unsigned t = 0; t < m->numTypes(); ++t) {
      auto const& tr = m->types[t];
      for (unsigned a = tr.firstAttr; a < unsigned(tr.firstAttr) + tr.numAttrs; ++a) {
        auto const& ar = m->attrs[a];
        if (!isCollection(ar)) continue;
        std::string where = std::string(m->typeNames + tr.nameOffset()) + "." +
                            (m->attrNames + ar.nameOffset());
        // The members of a key set are the keys themselves, so there is no entry to hold a key
        // attribute.
        if (ar.attrBits() & Dulo::Inspect::AttrRecord::kBitSet) {
          EXPECT_EQ(ar.extra, 0u) << where;
          continue;
        }
        // Offset 0 is the empty name, meaning that the values do not carry their key.
        if (ar.extra == 0) continue;
        Vorl::VorlType entry = Vorl::referencedType(m, ar.valueType);
        ASSERT_TRUE(entry) << where;
        auto key = Vorl::TypeRegistry::instance().attribute(entry, m->attrNames + ar.extra);
        ASSERT_TRUE(key.module) << where << " names " << (m->attrNames + ar.extra);
        auto const& kr = Vorl::attrRecord(key);
        // Negative types mean the same in every module and are compared as numbers. Other types
        // are indexes into their own module's reference table, so the two have to be resolved
        // before they can be compared.
        if (ar.keyType < 0) {
          EXPECT_EQ(kr.valueType, ar.keyType) << where;
        } else {
          EXPECT_EQ(Vorl::referencedType(key.module, kr.valueType), Vorl::referencedType(m, ar.keyType))
              << where;
        }
      }
    }
  }
}

// Every collection of the value-type units, with the key attribute a keyed
// one names ("" for maps whose values do not carry their key, and sets).
TEST(ValueTypeModules, EveryCollectionsKeyAttribute) {
  // An id is unique just within its type, so each case gives both. A wrong type name or id ends
  // the test instead of skipping the case.
  struct Case { char const* type; Dulo::FieldId id; char const* keyAttr; };
  static Case const cases[] = {
      {"Hardware::Vede::FidClassInfo", 132, ""},
      {"Hardware::Vede::FidClassInfoMap", 130, "fid"},
      {"Halite::CosToTcProfileToIntf", 131, ""},
      {"Halite::CosToTcProfileCoreConfig", 131, ""},
      {"Halite::CosToTcProfileCoreConfig", 132, "profileName"},
      {"Halite::CosToTcProfileCoreConfig", 133, ""},
      {"Halite::CosToTcProfileSliceConfig", 130, "systemCoreId"},
      {"Halite::CosToTcProfileCoreStatus", 131, ""},
      {"Halite::CosToTcProfileSliceStatus", 130, "systemCoreId"},
      {"Hardware::Vede::EsiAdditionalData", 4, ""},
      {"Hardware::Vede::LlvpIvecFormatKeySet", 2, ""},
      {"Hardware::Vede::LlvpIvecFormats", 130, ""},
      {"Hardware::Vede::LlvpIvecFormats", 131, ""},
      {"Hardware::Vede::LlvpIvecFormats", 132, ""},
      {"Hardware::Vede::LlvpIvecFormats", 133, ""},
      {"Hardware::Vede::CmicDmaRequestConfigDir", 258, "key"},
      {"Hardware::Vede::CmicDmaRequestStatusDir", 258, "key"},
  };
  std::set<Dulo::ModuleInspectData const*> units;
  // Holds each listed collection as its module and its position in that module's attribute table,
  // the same pair the final loop forms.
  std::set<std::pair<Dulo::ModuleInspectData const*, unsigned>> listed;
  for (Case const& c : cases) {
    Vorl::VorlType t = Vorl::TypeRegistry::instance().type(c.type);
    ASSERT_TRUE(t) << c.type;
    auto f = Vorl::TypeRegistry::instance().attribute(t, c.id);
    ASSERT_TRUE(f.module) << c.type << " " << c.id;
    auto const& r = Vorl::attrRecord(f);
    ASSERT_TRUE(isCollection(r)) << c.type << " " << c.id;
    if (*c.keyAttr) {
      // The offset is looked up in the module that owns the attribute, since it means nothing in
      // another module's text.
      EXPECT_EQ(std::string_view(f.module->attrNames + r.extra), c.keyAttr) << c.type << " " << c.id;
    } else {
      EXPECT_EQ(r.extra, 0u) << c.type << " " << c.id;
    }
    units.insert(f.module);
    listed.insert({f.module, f.index()});
  }
  // The list is complete for the units it reaches.
  for (auto const* m : units) {
    // Walks every type of the modules reached above, including types without a case, so a new
    // collection there fails until it is added to the list.
    for (unsigned t = 0; t < m->numTypes(); ++t) {
      auto const& tr = m->types[t];
      for (unsigned i = tr.firstAttr; i < unsigned(tr.firstAttr) + tr.numAttrs; ++i) {
        if (isCollection(m->attrs[i])) {
          EXPECT_TRUE(listed.count({m, i})) << (m->typeNames + tr.nameOffset()) << " " << m->attrs[i].id;
        }
      }
    }
  }
}

}  // namespace
