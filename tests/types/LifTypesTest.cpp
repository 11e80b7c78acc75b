/*
 * Exercises small value types both through their C++ members and through the runtime's type
 * records, so that the two views have to agree. Many tests fetch a type by its full name and then
 * read, set or call its fields by numeric id on an object built directly in C++. One helper builds
 * the objects that pair a label with a set of tunnel ids, on which encoding, equality and copying
 * are tried. The last test pins the module's tables, so a field that is added or moved changes
 * both the numbers there and the ids used in the earlier tests.
 */
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "tests/types/UnitSupport.h"
#include "types/LifTypes/LifTypes.h"

namespace {

using namespace UnitSupport;
using Hardware::Vede::EsiAdditionalData;
using Hardware::Vede::GlobalInLif;
using Hardware::Vede::InlifDaNotFoundProfile;
using Obnet::MplsLabel;
using Zell::HwTunnelId;
namespace I = Dulo::Inspect;

// The whole message is compared, so the constructor and the text reader must both raise exactly
// this wording.
char const* const kProfileRange =
    "Hardware::Vede::InlifDaNotFoundProfile::value < Hardware::Vede::InlifDaNotFoundProfile::min or "
    "> Hardware::Vede::InlifDaNotFoundProfile::null not allowed";

// ------------------------------------------------------------ profile

TEST(InlifDaNotFoundProfile, AcceptsUpToNullAndRaisesAbove) {
  auto t = typeNamed("Hardware::Vede::InlifDaNotFoundProfile");
  EXPECT_EQ(InlifDaNotFoundProfile().value(), 4);
  // 0 to 4 is the full accepted range, and its top value 4 is also what a default-constructed
  // profile holds.
  for (std::uint8_t v = 0; v <= 4; ++v) {
    EXPECT_EQ(InlifDaNotFoundProfile(v).value(), v);
    EXPECT_EQ(fromText<InlifDaNotFoundProfile>(t, std::to_string(v)).value(), v);
  }
  // 5 is the first refused value and 255 the largest the byte can hold. The loop variable is a
  // named byte because the runtime constructor below takes its address.
  for (std::uint8_t v : {5, 6, 255}) {
    EXPECT_EQ(errorOf<Dulo::RangeException>([&] { InlifDaNotFoundProfile p(v); }), kProfileRange);
    // Read at the top, the type's own range error keeps its fixed text.
    EXPECT_EQ(errorOf<Dulo::RangeException>(
                  [&] { fromText<InlifDaNotFoundProfile>(t, std::to_string(v)); }),
              kProfileRange);
    // The runtime constructor takes an array of pointers to the arguments and builds into raw
    // storage. Since it throws here, no object comes to exist in the storage and there is nothing
    // to destroy.
    void* args[] = {&v};
    alignas(InlifDaNotFoundProfile) unsigned char storage[1];
    EXPECT_THROW(t.interface().constructFromCtorArgs(storage, args), Dulo::RangeException);
  }
  // 256 does not fit a byte. If the reader cut it to eight bits it would become 0 and pass as a
  // valid profile, so the error has to come before any narrowing.
  EXPECT_THROW(fromText<InlifDaNotFoundProfile>(t, "256"), Dulo::RangeException);
}

TEST(InlifDaNotFoundProfile, Reflection) {
  auto t = typeNamed("Hardware::Vede::InlifDaNotFoundProfile");
  InlifDaNotFoundProfile p(2);
  std::uint8_t b = 0;
  struct U8Case {
    Dulo::FieldId id;
    // Id 2 reads back the 2 that p was built with; the other ids answer 0, 3 and 4, which do not
    // match p's value.
    std::uint8_t value;
  } bytes[] = {{2, 2}, {3, 0}, {4, 3}, {5, 4}};
  for (auto c : bytes) {
    EXPECT_EQ(inspect(t, &b, &p, c.id, I::opGet), 0);
    EXPECT_EQ(b, c.value) << c.id;
  }
  // These ids answer whole profiles rather than bytes: id 6 gives profile 0, id 7 profile 1, and
  // so on up to id 9 with profile 3.
  for (Dulo::FieldId id = 6; id <= 9; ++id) {
    InlifDaNotFoundProfile got;
    EXPECT_EQ(inspect(t, &got, &p, id, I::opGet), 0);
    EXPECT_EQ(got.value(), id - 6) << id;
  }
  EXPECT_EQ(InlifDaNotFoundProfile::vxlanInLifDaNotFoundProfile(), InlifDaNotFoundProfile(1));
  // The value can be read by id but not written by id: a set is answered with a result code, not
  // an exception.
  EXPECT_EQ(inspect(t, &b, &p, 2, I::opSet, nullptr, &b), I::resultUnsupported);
  bool r = false;
  // q is a separate object with the same value, so equality has to compare contents and not
  // addresses.
  InlifDaNotFoundProfile q(2);
  EXPECT_EQ(inspectWhole(t, &r, &p, I::opEqual, &q), 0);
  EXPECT_TRUE(r);
  // Of the whole-object operations tried here, only equality is provided. The comparison with the
  // default and the ordering answer a result code, while asking for a hash throws.
  EXPECT_EQ(inspectWhole(t, &r, &p, I::opDiffersFromDefault), I::resultUnsupported);
  EXPECT_EQ(inspectWhole(t, &r, &p, I::opLess, &q), I::resultUnsupported);
  EXPECT_THROW(opsOf(t).getHash(&p, t.descriptor()), Dulo::Exception);
  EXPECT_EQ(textOf(t, p), "2");
}

// -------------------------------------------------------- orientations

struct Orientation {
  char const* type;
  std::vector<std::uint64_t> values;  // ids 2, 3, ...
};

TEST(LifOrientations, ConstantsAndValueSemantics) {
  Orientation all[] = {
      {"Hardware::Vede::Jericho2InLifOrientation", {0, 0, 0, 1, 2, 2, 3, 4, 4, 4, 4, 5, 5, 6, 6, 7, 7, 8}},
      {"Hardware::Vede::JerichoInLifOrientation", {0, 1, 2, 3, 3}},
      {"Hardware::Vede::Jericho2OutLifOrientation", {0, 0, 0, 1, 2, 3, 4, 4, 5, 5, 5, 4, 6, 6, 7, 7, 8}},
      {"Hardware::Vede::JerichoOutLifOrientation", {0, 0, 1, 1, 2, 3}},
  };
  for (auto const& o : all) {
    auto t = typeNamed(o.type);
    // A single zeroed byte serves as the object, which is enough because the module test below
    // checks that these types have size 1.
    unsigned char a[1] = {}, b[1] = {};
    for (std::size_t i = 0; i < o.values.size(); ++i) {
      // 99 appears in none of the lists, so a get that reports success without writing its output
      // is caught.
      std::uint64_t got = 99;
      // For the first type, i = 3 gives id 5, whose expected constant is 1.
      auto id = static_cast<Dulo::FieldId>(2 + i);
      EXPECT_EQ(inspect(t, &got, a, id, I::opGet), 0) << o.type << " " << id;
      EXPECT_EQ(got, o.values[i]) << o.type << " " << id;
      EXPECT_EQ(recordOf(t, id).flags, 0x2808);
      EXPECT_EQ(recordOf(t, id).valueType, -11);
      EXPECT_EQ(inspect(t, &got, a, id, I::opSet, nullptr, &got), I::resultUnsupported);
    }
    // The list length must equal the field count, so a constant added to a type fails here until
    // the list is extended.
    EXPECT_EQ(t.record().numAttrs, o.values.size()) << o.type;
    bool r = false;
    EXPECT_EQ(inspectWhole(t, &r, a, I::opEqual, b), 0);
    EXPECT_TRUE(r);
    EXPECT_EQ(inspectWhole(t, &r, a, I::opDiffersFromDefault), 0);
    EXPECT_FALSE(r);
    // These types carry no value of their own in text: they print as nothing, empty text is
    // accepted, and even "0" is a parse error.
    EXPECT_EQ(textOf(t, a[0]), "");
    EXPECT_NO_THROW(opsOf(t).decodeFromString(a, Dulo::String(""), t.descriptor(), 0));
    EXPECT_THROW(opsOf(t).decodeFromString(a, Dulo::String("0"), t.descriptor(), 0),
                 Dulo::ParseException);
    EXPECT_THROW(opsOf(t).getHash(a, t.descriptor()), Dulo::Exception);
  }
  EXPECT_EQ(Hardware::Vede::Jericho2OutLifOrientation::splitHorizonGroupMaxWithVxlan(), 5u);
  EXPECT_EQ(Hardware::Vede::JerichoInLifOrientation::evpnMplsArpSuppression(), 3u);
}

// ----------------------------------------------------------------- ESI

EsiAdditionalData esi(std::uint32_t label, std::vector<HwTunnelId> ids) {
  EsiAdditionalData d{MplsLabel(label)};
  for (auto id : ids) d.hwTunnelIdIs(id);
  return d;
}

TEST(EsiAdditionalData, Encoding) {
  // The label fills the low 20 bits and the encoded tunnels start at bit 20. With a leading field
  // of 1, a tunnel value v sets bit v - 1 beside 0x80: {1, 3} gives 0x84, so with label 100 the
  // result is 0x08400064. With a leading field of 0 the value itself is shifted up, so 200 becomes
  // 0x0C800000 before the label is added.
  struct Case {
    std::uint32_t label;
    std::vector<HwTunnelId> ids;
    std::uint32_t encoded;
  } cases[] = {
      {100, {}, 100},
      {0x100000, {}, 0x100000},  // the null label unchanged when there is nothing to encode
      {100, {{1, 3}}, ((0x80u | 0x04) << 20) | 100},
      {100, {{1, 1}, {1, 6}}, ((0x80u | 0x01 | 0x20) << 20) | 100},
      {100, {{0, 200}}, (200u << 20) | 100},
      {0xFFFFF, {{0, 255}}, (255u << 20) | 0xFFFFF},
      // Every member counts in bitmap form, whatever its own leading field.
      {7, {{1, 2}, {5, 4}}, ((0x80u | 0x02 | 0x08) << 20) | 7},
      // The null label adds no bits to the encoded part (mended).
      {0x100000, {{1, 2}}, (0x82u << 20)},
      {0x100000, {{0, 1}}, (1u << 20)},
  };
  for (auto const& c : cases) {
    auto d = esi(c.label, c.ids);
    EXPECT_EQ(d.additionalData(), c.encoded) << c.label;
  }
}

// The member that decides the form is the least one, not the first one the
// set yields (which depends on the process's hash seed): mended, so that
// every process encodes one set alike.
TEST(EsiAdditionalData, TheLeastMemberDecidesNotTheFirstYielded) {
  // Each flag records that a set was found whose first yielded member is not the least. Only such
  // a set can tell the two rules apart.
  bool plainSeen = false, bitmapSeen = false;
  // The iteration order cannot be chosen, so up to 399 sets are tried and the loop ends as soon as
  // both forms have been seen.
  for (std::uint32_t v = 1; v < 400 && !(plainSeen && bitmapSeen); ++v) {
    // Plain form: only the deciding member's value is encoded.
    auto plain = esi(1, {{0, v}, {0, v + 1000}, {0, v + 2000}});
    // When the least member happens to come first, a wrong encoder would give the right answer
    // too, so that set is passed over.
    if (plain.hwTunnelId().first()->key() != HwTunnelId(0, v)) {
      plainSeen = true;
      EXPECT_EQ(plain.additionalData(), (v << 20) | 1) << v;
    }
    // The least member, of leading field 1, puts every member in bitmap
    // form, the plain ones too.
    std::uint32_t bit = v % 6 + 1, other = v / 6 % 6 + 1;
    // For v = 8, bit is 3 and other is 2, so the set is {1, 3}, {2, 4}, {3, 2} and the expected
    // bits are 0x80 | 4 | 8 | 2 = 0x8E. All the values stay within 1 to 6, so none is refused.
    auto mixed = esi(0, {{1, bit}, {2, 7 - bit}, {3, other}});
    if (mixed.hwTunnelId().first()->key() != HwTunnelId(1, bit)) {
      bitmapSeen = true;
      std::uint32_t bits = 0x80u | (1u << (bit - 1)) | (1u << (6 - bit)) | (1u << (other - 1));
      EXPECT_EQ(mixed.additionalData(), bits << 20) << v;
    }
  }
  // Without this check the test could pass having compared nothing.
  EXPECT_TRUE(plainSeen && bitmapSeen) << "no set yielded another member first";
}

// A set that cannot be encoded is refused with a range error, directly and
// through the runtime (not a fatal assertion: the set may come from
// outside input).
TEST(EsiAdditionalData, UnencodableSetsRaiseRangeErrors) {
  // 256 is 1 << 8, the first value too wide for eight bits, and 7 is the first above the six
  // bitmap positions. The mixed cases show that one bad member spoils a set that also holds a good
  // one.
  struct Case {
    std::vector<HwTunnelId> ids;
    char const* message;
  } cases[] = {
      {{{0, 256}}, "encodedHwTunnelId < ( 1 << hwTunnelIdLength() ): encoded tunnel id 256 does not fit 8 bits"},
      {{{1, 7}}, "hwTunnelIdValue <= maxHwTunnelId: tunnel id 7 above 6 in bitmap form"},
      {{{1, 2}, {1, 7}}, "hwTunnelIdValue <= maxHwTunnelId: tunnel id 7 above 6 in bitmap form"},
      // 0 has no bit in bitmap form: refused with the encoding's own check,
      // never shifted by -1 (mended).
      {{{1, 0}}, "encodedHwTunnelId < ( 1 << hwTunnelIdLength() ): tunnel id 0 in bitmap form has no bit"},
      {{{1, 0}, {1, 3}}, "encodedHwTunnelId < ( 1 << hwTunnelIdLength() ): tunnel id 0 in bitmap form has no bit"},
  };
  auto t = typeNamed("Hardware::Vede::EsiAdditionalData");
  for (auto const& c : cases) {
    auto d = esi(100, c.ids);
    EXPECT_EQ(errorOf<Dulo::RangeException>([&] { d.additionalData(); }), c.message);
    std::uint32_t out = 0;
    // The same encoding called by id must let the exception through unchanged, rather than turn it
    // into a result code.
    EXPECT_EQ(errorOf<Dulo::RangeException>([&] { inspect(t, &out, &d, 5, I::opCall); }), c.message);
  }
  // The error does not depend on the order the set yields its members in: a
  // value above 6 is reported before a 0, and the highest such value.
  for (std::uint32_t v = 8; v < 60; ++v) {
    // With v = 8 the set holds 0, 7, 8 and 2, and the message must name 8: neither the 7, which is
    // also too large, nor the 0.
    auto d = esi(100, {{1, 0}, {1, 7}, {1, v}, {1, 2}});
    EXPECT_EQ(errorOf<Dulo::RangeException>([&] { d.additionalData(); }),
              "hwTunnelIdValue <= maxHwTunnelId: tunnel id " + std::to_string(v) + " above 6 in bitmap form");
  }
  // A set that can be encoded shows that the call by id does work and that the errors above come
  // from the members.
  auto ok = esi(100, {{1, 3}});
  std::uint32_t out = 0;
  EXPECT_EQ(inspect(t, &out, &ok, 5, I::opCall), 0);
  EXPECT_EQ(out, ok.additionalData());
}

TEST(EsiAdditionalData, TruthEqualityAndCopies) {
  auto t = typeNamed("Hardware::Vede::EsiAdditionalData");
  // A default object has the null label and no tunnels and counts as false. The next lines show
  // that a tunnel alone, or another label alone, is enough to make it true.
  EsiAdditionalData def;
  EXPECT_EQ(def.esiLabel(), MplsLabel(0x100000));
  EXPECT_FALSE(def);
  EXPECT_TRUE(esi(0x100000, {{0, 1}}));
  EXPECT_TRUE(esi(5, {}));
  bool r = true;
  EXPECT_EQ(inspectWhole(t, &r, &def, I::opDiffersFromDefault), 0);
  EXPECT_FALSE(r);

  // Equal sets are equal whatever their history (mended: membership, not the
  // pairwise walk of two iteration orders).
  auto a = esi(9, {});
  auto b = esi(9, {});
  // a grows to 300 members and shrinks back to 0 to 9, while b receives just those ten in
  // descending order. The test v-- > 0 runs the body for 9 down to 0 and stops before the unsigned
  // counter's wrapped value can be used.
  for (std::uint32_t v = 0; v < 300; ++v) a.hwTunnelIdIs({0, v});
  for (std::uint32_t v = 10; v < 300; ++v) a.hwTunnelIdDel({0, v});
  for (std::uint32_t v = 10; v-- > 0;) b.hwTunnelIdIs({0, v});
  EXPECT_TRUE(EsiAdditionalData::isEq(&a, &b));
  EXPECT_EQ(inspectWhole(t, &r, &a, I::opEqual, &b), 0);
  EXPECT_TRUE(r);
  // Swapping one member keeps both sets at ten, so equality cannot rest on the count alone.
  b.hwTunnelIdDel({0, 3});
  b.hwTunnelIdIs({1, 3});
  EXPECT_FALSE(EsiAdditionalData::isEq(&a, &b));
  EXPECT_FALSE(EsiAdditionalData::isEq(&a, &def));

  EsiAdditionalData c = a;
  EXPECT_TRUE(EsiAdditionalData::isEq(&a, &c));
  // Self-assignment must keep the ten members; an assignment that emptied the target before
  // copying would lose them.
  c = c;
  EXPECT_EQ(c.hwTunnelId().count(), 10u);
  c = def;
  EXPECT_FALSE(c);
  EXPECT_TRUE(a.hwTunnelIdHas({0, 4}));
  // 11 was added and removed again above, so deleting it now finds nothing and answers false.
  EXPECT_FALSE(a.hwTunnelIdDel({0, 11}));
  a.hwTunnelIdDelAll();
  EXPECT_EQ(a.hwTunnelId().count(), 0u);
}

// The type holds a collection: it has no text form to read, and text given
// to it is refused with an error (not an assertion) through the runtime.
TEST(EsiAdditionalData, HasNoTextFormAndOperationsReleaseTheSet) {
  auto t = typeNamed("Hardware::Vede::EsiAdditionalData");
  auto const& ops = opsOf(t);
  EsiAdditionalData d = esi(100, {{1, 2}});
  EXPECT_EQ(textOf(t, d),
            "Hardware::Vede::EsiAdditionalData(esiLabel=100, hwTunnelId={Zell::HwTunnelId(idType=1, value=2)})");
  EXPECT_EQ(errorOf<Dulo::RuntimeException>([&] { fromText<EsiAdditionalData>(t, textOf(t, d)); }),
            "No String constructor for EsiAdditionalData - has collection");
  EXPECT_THROW(fromText<EsiAdditionalData>(t, ""), Dulo::RuntimeException);
  EXPECT_THROW(ops.getHash(&d, t.descriptor()), Dulo::Exception);

  auto* tracker = EsiAdditionalData::HN_HwTunnelId::memAllocationTracker_;
  ASSERT_NE(tracker, nullptr);
  // Taken while d already holds its set, so the later comparisons measure just what the copy adds
  // and gives back.
  auto before = tracker->arrayElements.load();
  alignas(EsiAdditionalData) unsigned char storage[sizeof(EsiAdditionalData)];
  // With a source object this copies into raw storage. Nothing destroys that object automatically,
  // so each construct here is paired with a destroy before the storage is used again.
  ops.construct(storage, &d);
  auto& copy = *reinterpret_cast<EsiAdditionalData*>(storage);
  EXPECT_TRUE(EsiAdditionalData::isEq(&copy, &d));
  EXPECT_GT(tracker->arrayElements.load(), before);
  ops.destroy(storage);
  EXPECT_EQ(tracker->arrayElements.load(), before);
  // A null source asks for a default object instead of a copy.
  ops.construct(storage, nullptr);
  EXPECT_FALSE(*reinterpret_cast<EsiAdditionalData*>(storage));
  ops.destroy(storage);

  MplsLabel label(77);
  void* args[] = {&label};
  t.interface().constructFromCtorArgs(storage, args);
  EXPECT_EQ(reinterpret_cast<EsiAdditionalData*>(storage)->esiLabel(), label);
  ops.destroy(storage);
}

TEST(EsiAdditionalData, ReflectionAndIteration) {
  auto t = typeNamed("Hardware::Vede::EsiAdditionalData");
  EsiAdditionalData d(MplsLabel(3));
  HwTunnelId id{1, 4};
  bool yes = true, no = false;
  // On a set, the id is the key and the flag says whether it is to be a member. True inserts it;
  // false is refused with an exception and does not act as a delete.
  EXPECT_EQ(inspect(t, nullptr, &d, 4, I::opSet, &id, &yes), 0);
  EXPECT_TRUE(d.hwTunnelIdHas(id));
  EXPECT_THROW(inspect(t, nullptr, &d, 4, I::opSet, &id, &no), Dulo::Exception);
  std::uint32_t n = 0;
  EXPECT_EQ(inspect(t, &n, &d, 4, I::opCount), 0);
  EXPECT_EQ(n, 1u);
  std::uint32_t length = 0;
  EXPECT_EQ(inspect(t, &length, &d, 3, I::opGet), 0);
  // The length in bits matches the limit met in the encoding tests, where 255 fits and 256 does
  // not.
  EXPECT_EQ(length, 8u);
  MplsLabel label;
  EXPECT_EQ(inspect(t, &label, &d, 2, I::opGet), 0);
  EXPECT_EQ(label, MplsLabel(3));

  void const* callbacks = nullptr;
  // The start array points at the key to begin from, here the one member, so a single step brings
  // the iterator to its end.
  void* start[] = {&id};
  void* it = t.interface().iterator(&d, start, attrOf(t, 4), &callbacks);
  ASSERT_NE(it, nullptr);
  auto const* cb = static_cast<Dulo::Inspect::IteratorCallbacks const*>(callbacks);
  EXPECT_TRUE(cb->iterNonnull(attrOf(t, 4), it));
  HwTunnelId key;
  EXPECT_TRUE(cb->iterKey(attrOf(t, 4), it, &key));
  EXPECT_EQ(key, id);
  cb->iterInc(attrOf(t, 4), it);
  EXPECT_FALSE(cb->iterNonnull(attrOf(t, 4), it));
  cb->iterDel(attrOf(t, 4), it);
  // Attribute 2 is the single label and not a collection, so there is nothing to iterate and the
  // answer is null.
  EXPECT_EQ(t.interface().iterator(&d, nullptr, attrOf(t, 2), &callbacks), nullptr);
}

// -------------------------------------------------------- global in-LIF

TEST(GlobalInLif, HashOrderAndText) {
  auto t = typeNamed("Hardware::Vede::GlobalInLif");
  // 0x80000000 has just the top bit set. Handled as a signed number it would be negative, sort
  // below 7 and print with a minus sign.
  GlobalInLif seven(7), big(0x80000000u), zero;
  EXPECT_EQ(seven.hash(), 7u);
  EXPECT_EQ(opsOf(t).getHash(&seven, t.descriptor()), 7u);
  EXPECT_EQ(opsOf(t).getHash(&big, t.descriptor()), 0x80000000u);
  std::uint32_t h = 0;
  EXPECT_EQ(inspect(t, &h, &seven, 3, I::opGet), 0);
  EXPECT_EQ(h, 7u);
  EXPECT_EQ(inspect(t, &h, &seven, 3, I::opSet, nullptr, &h), I::resultUnsupported);
  bool r = false;
  EXPECT_EQ(inspectWhole(t, &r, &seven, I::opLess, &big), 0);
  EXPECT_TRUE(r);
  EXPECT_EQ(inspectWhole(t, &r, &big, I::opLess, &seven), 0);
  EXPECT_FALSE(r);
  EXPECT_EQ(inspectWhole(t, &r, &zero, I::opDiffersFromDefault), 0);
  EXPECT_FALSE(r);
  EXPECT_EQ(inspectWhole(t, &r, &seven, I::opDiffersFromDefault), 0);
  EXPECT_TRUE(r);
  EXPECT_EQ(textOf(t, big), "2147483648");
  EXPECT_EQ(fromText<GlobalInLif>(t, "2147483648"), big);
  // 4294967296 is 2 to the 32nd, one more than the value can hold.
  EXPECT_THROW(fromText<GlobalInLif>(t, "4294967296"), Dulo::RangeException);
}

TEST(LifTypes, Module) {
  auto const& m = lifTypesModule;
  // The 60 attributes are the sum of the per-type counts in the table below: 8 + 18 + 5 + 17 + 6 +
  // 4 + 2.
  expectModule(m, 7, 60, {{&zellHwTunnelIdModule, 1}, {&obnetMplsLabelModule, 1}, {&m, 0}});
  struct TypeCase {
    char const* name;
    std::uint32_t bits;
    std::uint16_t attrs;
  } types[] = {{"Hardware::Vede::InlifDaNotFoundProfile", 0x10401, 8},
               {"Hardware::Vede::Jericho2InLifOrientation", 0x1, 18},
               {"Hardware::Vede::JerichoInLifOrientation", 0x1, 5},
               {"Hardware::Vede::Jericho2OutLifOrientation", 0x1, 17},
               {"Hardware::Vede::JerichoOutLifOrientation", 0x1, 6},
               {"Hardware::Vede::EsiAdditionalData", 0x1, 4},
               {"Hardware::Vede::GlobalInLif", 0x10401, 2}};
  // The table is in module order because the loop index is also the type index. Index 5, the type
  // with the tunnel set, is the one expected to offer an iterator.
  for (std::uint16_t i = 0; i < 7; ++i) {
    Vorl::VorlType t{&m, i};
    EXPECT_EQ(t.name(), types[i].name);
    expectType(t, types[i].bits, types[i].attrs, TypeRecord::kBaseNone);
    EXPECT_EQ(t.interface().iterator != nullptr, i == 5) << t.name();
    EXPECT_NE(t.interface().constructFromCtorArgs, nullptr);
  }
  // Indexes 1 to 4 are the orientation types; a constructor list of 0 means that they take no
  // arguments.
  for (std::uint16_t i = 1; i <= 4; ++i) {
    EXPECT_EQ(Vorl::VorlType({&m, i}).record().size(), 1u);
    EXPECT_EQ(Vorl::VorlType({&m, i}).record().ctorList, 0);
  }
  auto profile = typeNamed("Hardware::Vede::InlifDaNotFoundProfile");
  expectAttr(profile, 2, "value", 0x2C00, 0x4201);
  expectAttr(profile, 6, "defaultInlifDaNotFoundProfile", 0x2808, 0);
  EXPECT_EQ(refName(m, recordOf(profile, 6).valueType), "Hardware::Vede::InlifDaNotFoundProfile");
  auto e = typeNamed("Hardware::Vede::EsiAdditionalData");
  expectAttr(e, 2, "esiLabel", 0x2C00, 0x4201);
  expectAttr(e, 3, "hwTunnelIdLength", 0x2808, 0);
  expectAttr(e, 4, "hwTunnelId", 0x1C01, 0x0209);
  expectAttr(e, 5, "additionalData", 0x0810, 0);
  EXPECT_EQ(refName(m, recordOf(e, 2).valueType), "Obnet::MplsLabel");
  EXPECT_EQ(refName(m, recordOf(e, 4).keyType), "Zell::HwTunnelId");
  // This type is a negative number and is compared as it stands, unlike the two above, which are
  // looked up by name through the module's references.
  EXPECT_EQ(recordOf(e, 4).valueType, -13);
  EXPECT_EQ(recordOf(e, 5).valueType, -9);
  auto g = typeNamed("Hardware::Vede::GlobalInLif");
  expectAttr(g, 2, "value", 0x2C00, 0x4201);
  expectAttr(g, 3, "hash", 0x2800, 0);
  EXPECT_EQ(EsiAdditionalData::HwTunnelIdColl::vt_.alignWord, 0x104u);
  EXPECT_EQ(EsiAdditionalData::HwTunnelIdColl::vt_.payloadSize, 8u);
  // The expected hash is rebuilt from the process seed and this collection's own constant, so it
  // holds in any process although the number itself varies.
  EXPECT_EQ(EsiAdditionalData::HwTunnelIdColl::hashOf({1, 2}),
            HwTunnelId(1, 2).hash(Vorl::Gen::processSeed() ^ 0x9d5f74eeu));
}

}  // namespace
