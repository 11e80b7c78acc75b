// The imported libraries' type modules: each type stands at the index its
// vorlTypeOf names, under its own name, in a module exported and registered
// under its export name; reflection reads its stored attributes where the
// records say, on either target.
#include <dlfcn.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/Bridging.h"
#include "platform/HardwareVede.h"
#include "platform/Obnet.h"
#include "platform/Qos.h"
#include "platform/Zell.h"

namespace {

using namespace Hardware::Vede;

// One expectation: the type as vorlTypeOf reports it, the name its record must carry, and the
// exported symbol that must be its module.
struct Placed {
  Vorl::VorlType type;
  char const* name;
  char const* exportName;
};

// The null pointer only selects the vorlTypeOf overload by its static type, so no T is built. The
// call is unqualified, which lets argument-dependent lookup find the overload in T's own
// namespace.
template <class T>
Vorl::VorlType typeOf() {
  return vorlTypeOf(static_cast<T const*>(nullptr));
}

TEST(ImportedModules, EachTypeStandsWhereItsVorlTypeOfSays) {
  std::vector<Placed> const cases = {
      {typeOf<Bridging::Fid>(), "Bridging::Fid", "_Bridging_b64bc750_vorlModule"},
      {typeOf<Bridging::VlanId>(), "Bridging::VlanId", "_VlanId_64a4baeb_vorlModule"},
      {typeOf<Bridging::FidClass>(), "Bridging::FidClass", "_BridgingCommon_9e81e9a5_vorlModule"},
      {typeOf<Obnet::IntfId>(), "Obnet::IntfId", "_IntfId_2da7d77e_vorlModule"},
      {typeOf<Obnet::NetU16>(), "Obnet::NetU16", "_NetU_6005ef1f_vorlModule"},
      {typeOf<Obnet::MplsLabel>(), "Obnet::MplsLabel", "_MplsLabel_9f1f7ad9_vorlModule"},
      {typeOf<Status>(), "Hardware::Vede::Status", "_VedeTypes_1566870b_vorlModule"},
      {typeOf<SystemCoreId>(), "Hardware::Vede::SystemCoreId", "_VedeTypes_1566870b_vorlModule"},
      {typeOf<LocalCoreId>(), "Hardware::Vede::LocalCoreId", "_VedeTypes_1566870b_vorlModule"},
      {typeOf<CosToTcHwProfileIndex>(), "Hardware::Vede::CosToTcHwProfileIndex",
       "_VedeQosTypes_feaad16_vorlModule"},
      {typeOf<VlanClassificationProfile>(), "Hardware::Vede::VlanClassificationProfile",
       "_VlanTransCommon_5da5373a_vorlModule"},
      {typeOf<IvecFormat>(), "Hardware::Vede::IvecFormat", "_VlanTransCommon_5da5373a_vorlModule"},
      {typeOf<EthernetTagFormat>(), "Hardware::Vede::EthernetTagFormat",
       "_VlanTransCommon_5da5373a_vorlModule"},
      {typeOf<Qos::CosToTcProfileName>(), "Qos::CosToTcProfileName", "_QosTypes_986bc056_vorlModule"},
      {typeOf<Zell::HwTunnelId>(), "Zell::HwTunnelId", "_ZellHwTunnelId_9614131f_vorlModule"},
  };
  // Each row is checked in both directions: from the type to its module, and from the export name
  // and the type name back to that same module.
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    // Asserted first, so that an index past the module's count ends the test before name() and
    // interface() use it.
    ASSERT_LT(c.type.index, c.type.module->numTypes());
    EXPECT_EQ(c.type.name(), c.name);
    // Compares addresses, not contents: the symbol found in the running program must be the very
    // record that vorlTypeOf points into. A second copy of the module would fail here.
    EXPECT_EQ(dlsym(RTLD_DEFAULT, c.exportName), c.type.module);
    EXPECT_TRUE(Vorl::TypeRegistry::instance().isLoaded(c.type.module));
    EXPECT_EQ(Vorl::TypeRegistry::instance().type(c.name).module, c.type.module);
    EXPECT_NE(c.type.interface().operations, nullptr);
  }
}

// Every index no type is given for holds a placeholder without attributes.
TEST(ImportedModules, OtherIndexesHoldPlaceholders) {
  // IvecFormat serves only as a handle to its module; the placeholders are then reached by
  // building VorlType values from that module and a bare index.
  auto const vlan = typeOf<IvecFormat>();
  for (std::uint16_t i : {0, 2, 17, 19, 34}) {
    Vorl::VorlType t{vlan.module, i};
    EXPECT_EQ(t.name(), "Hardware::Vede::Unused") << i;
    EXPECT_EQ(t.record().numAttrs, 0) << i;
    // The null operations entry tells a placeholder from a type that is given, for which the first
    // test requires a non-null one.
    EXPECT_EQ(t.interface().operations, nullptr) << i;
  }
  // With 36 types the last index is 35, so each index sampled above lies within the module.
  EXPECT_EQ(vlan.module->numTypes(), 36);
}

// Reads attribute `id` of `object` through the type's records.
template <class V, class T>
V get(T const& object, Dulo::FieldId id) {
  // The type leads to the registry, the registry to the descriptor of attribute `id`, and the
  // type's own inspectOperation then writes the value into v. V must be the attribute's stored
  // type, because the address of v is passed untyped.
  auto const t = typeOf<T>();
  auto f = Vorl::TypeRegistry::instance().attribute(t, id);
  EXPECT_TRUE(f.module) << t.name() << " " << id;
  V v{};
  auto r = t.interface().inspectOperation(&v, const_cast<T*>(&object), f, Dulo::Inspect::opGet,
                                          nullptr, nullptr);
  EXPECT_EQ(r, Dulo::Inspect::resultDone) << t.name() << " " << id;
  return v;
}

// Each case is a callable because the object type and the value type differ from row to row, which
// one table of plain values could not hold.
TEST(ImportedModules, StoredAttributesAreReadWhereTheRecordsSay) {
  struct Case {
    char const* what;
    std::function<void()> check;
  };
  std::vector<Case> const cases = {
      {"NetU16 bytes as stored", [] {
         // The two attributes are the stored bytes, high byte first: 0x1234 reads as 0x12 from id
         // 2 and 0x34 from id 3, whatever the host's byte order.
         Obnet::NetU16 n(0x1234);
         EXPECT_EQ(get<std::uint8_t>(n, 2), 0x12);
         EXPECT_EQ(get<std::uint8_t>(n, 3), 0x34);
       }},
      {"MplsLabel", [] { EXPECT_EQ(get<std::uint32_t>(Obnet::MplsLabel(77), 2), 77u); }},
      {"HwTunnelId past its padding", [] {
         // A 32-bit member after a single byte is normally aligned, so the second value does not
         // directly follow the first. A wrong offset in the record would mix padding into
         // 0x11223344.
         Zell::HwTunnelId id(3, 0x11223344);
         EXPECT_EQ(get<std::uint8_t>(id, 2), 3);
         EXPECT_EQ(get<std::uint32_t>(id, 3), 0x11223344u);
       }},
      {"CosToTcProfileName", [] {
         Qos::CosToTcProfileName p(Dulo::String("gold"));
         EXPECT_EQ(get<Dulo::String>(p, 2).view(), "gold");
       }},
      {"SystemCoreId", [] { EXPECT_EQ(get<std::uint16_t>(SystemCoreId(513), 2), 513); }},
      {"LocalCoreId", [] { EXPECT_EQ(get<std::uint16_t>(LocalCoreId(5), 2), 5); }},
      {"CosToTcHwProfileIndex", [] { EXPECT_EQ(get<std::uint8_t>(CosToTcHwProfileIndex(9), 2), 9); }},
      {"EthernetTagFormat", [] { EXPECT_EQ(get<std::uint8_t>(EthernetTagFormat(17), 2), 17); }},
      {"IvecFormat in field order", [] {
         // Five different values make a swap of two fields visible: id 2 must read 1, and so on up
         // to id 6, which must read 5.
         IvecFormat f(1, 2, 3, 4, 5);
         for (std::uint32_t k = 0; k < 5; ++k)
           EXPECT_EQ(get<std::uint32_t>(f, static_cast<Dulo::FieldId>(2 + k)), k + 1) << k;
       }},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.what);
    c.check();
  }
}

// The hand-written operations the records point at: text forms.
TEST(ImportedModules, HandWrittenTextForms) {
  // The operations entry is untyped, so the cast holds only for types whose entry is an atomic
  // function table, and v must point to an object of type t.
  auto text = [](Vorl::VorlType t, void const* v) {
    auto const& ops = *static_cast<Dulo::Inspect::InspectAtomicFnTableRecord const*>(
        t.interface().operations);
    return std::string(ops.encodeToString(v, t.descriptor(), 0).view());
  };
  Bridging::Fid fid(4094);
  EXPECT_EQ(text(typeOf<Bridging::Fid>(), &fid), "4094");
  // The value is made by a cast from the number, and the expected text carries that number: 6
  // becomes profile6.
  auto profile = static_cast<VlanClassificationProfile>(6);
  EXPECT_EQ(text(typeOf<VlanClassificationProfile>(), &profile), "profile6");
  // The quotation marks belong to the encoded text, unlike the bare digits of Fid above.
  Obnet::IntfId intf(Dulo::String("Ethernet3/1"));
  EXPECT_EQ(text(typeOf<Obnet::IntfId>(), &intf), "\"Ethernet3/1\"");
}

}  // namespace
