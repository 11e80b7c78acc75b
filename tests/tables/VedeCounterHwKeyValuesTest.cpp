/*
 * Checks how the counter key types and their entries behave as values in memory, as text and
 * through reflection. The layout test compares the offsets recorded in the type tables with fixed
 * numbers. The tests after it cover defaults, ordering, equality and hashing, where keys order and
 * hash by their attributes while entries offer equality but neither order nor hash. The text tests
 * print a value, parse it back and compare, then feed in malformed text and check which kind of
 * error comes out. The last test drives get, set, comparison and construction through the generic
 * entry points that take untyped pointers.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "tables/TableTypesSupport.h"
#include "tables/VedeCounterHwKey/VedeCounterHwKey.gen.h"

namespace {

using namespace Hardware::Vede;
using namespace TableTypes;

// The slot layout is the 32-bit one on both targets: 8-byte members at
// 4-byte alignment, so a record written by one build reads the same in the
// other.
TEST(CounterHwKeyLayout, SizesAndOffsets) {
  // One row per type: the runtime's type record, and the size, alignment and attribute offsets
  // expected in it.
  struct Case {
    char const* type;
    Vorl::VorlType recorded;
    Layout expected;
  };
  // SubIntfCounterHwKeyMapEntry shows the effect of the 4-byte alignment: key takes bytes 0 to 7,
  // version 8 to 11, and the 8-byte intfId follows at 12, for a size of 20. With 8-byte alignment
  // intfId would move to 16 and the size to 24. In EncryptedPfcCounterHwKeyMapEntry the last
  // attribute starts at 16, and the size is rounded up to 20.
  Case const cases[] = {
      {"CounterHwKey", typeOf<CounterHwKey>(), {8, 4, {{"index", 0}, {"fapId", 4}}}},
      {"DecapGroupCounterHwKey", typeOf<DecapGroupCounterHwKey>(), {8, 4, {{"index", 0}, {"counterPtrType", 4}}}},
      {"VtepDecapCounterHwKey", typeOf<VtepDecapCounterHwKey>(), {8, 4, {{"index", 0}, {"counterPtrType", 4}}}},
      {"CounterHwKeyMapEntry", typeOf<CounterHwKeyMapEntry>(), {16, 4, {{"key", 0}, {"counterKey", 8}}}},
      {"LfibCounterHwKeyMapEntry", typeOf<LfibCounterHwKeyMapEntry>(), {16, 4, {{"key", 0}, {"routeKey", 8}}}},
      {"SubIntfCounterHwKeyMapEntry", typeOf<SubIntfCounterHwKeyMapEntry>(),
       {20, 4, {{"key", 0}, {"version", 8}, {"intfId", 12}}}},
      {"DecapGroupCounterHwKeyMapEntry", typeOf<DecapGroupCounterHwKeyMapEntry>(),
       {36, 4, {{"key", 0}, {"counterKey", 8}}}},
      {"EncryptedPfcCounterHwKeyMapEntry", typeOf<EncryptedPfcCounterHwKeyMapEntry>(),
       {20, 4, {{"key", 0}, {"intfId", 8}, {"pauseEnableVector", 16}}}},
      {"GreTunnelIntfCounterHwKeyMapEntry", typeOf<GreTunnelIntfCounterHwKeyMapEntry>(),
       {16, 4, {{"key", 0}, {"intfId", 8}}}},
      {"NexthopCbfCounterHwKeyMapEntry", typeOf<NexthopCbfCounterHwKeyMapEntry>(),
       {20, 4, {{"cbfOverrideKey", 0}, {"statObjectId", 16}}}},
      {"SampFlowTrackCounterHwKeyMapEntry", typeOf<SampFlowTrackCounterHwKeyMapEntry>(),
       {40, 4, {{"key", 0}, {"hoIpFlowKey", 8}, {"hoFlowCounterType", 36}}}},
      {"SviEgressCounterHwKeyMapEntry", typeOf<SviEgressCounterHwKeyMapEntry>(),
       {12, 4, {{"key", 0}, {"vlanId", 8}}}},
      {"VtepDecapCounterHwKeyMapEntry", typeOf<VtepDecapCounterHwKeyMapEntry>(),
       {28, 4, {{"key", 0}, {"vtepIp", 8}}}},
  };
  for (auto const& c : cases) EXPECT_EQ(recordedLayout(c.recorded), c.expected) << c.type;
  // The loop above reads recorded numbers only; this ties one of them to the layout the compiler
  // really uses.
  static_assert(sizeof(CounterHwKeyMapEntry) == 16 && alignof(CounterHwKeyMapEntry) == 4);
  static_assert(std::is_trivially_copyable_v<SubIntfCounterHwKeyMapEntry>);
}

TEST(CounterHwKeyValues, Defaults) {
  EXPECT_EQ(CounterHwKey().index(), 0u);
  // The default is the highest valid fapId, not 0, so a default key differs from CounterHwKey(0,
  // FapId(0)).
  EXPECT_EQ(CounterHwKey().fapId(), FapId(2048));
  EXPECT_EQ(DecapGroupCounterHwKey().counterPtrType(), CounterPtrType::invalidType);
  EXPECT_EQ(VtepDecapCounterHwKey().counterPtrType(), CounterPtrType::invalidType);
  CounterHwKeyMapEntry e(CounterHwKey(1, FapId(2)));
  // The constructor takes only the key, so counterKey starts at zero until its mutator is called.
  EXPECT_EQ(e.counterKey(), FlexCounters::CounterIndex(0));
  // Zero is outside the VLAN range of 1 to 4094, so the default is the lowest valid id.
  EXPECT_EQ(SviEgressCounterHwKeyMapEntry().vlanId(), Bridging::VlanId(1));
  EXPECT_EQ(SubIntfCounterHwKeyMapEntry().intfId(), Obnet::IntfId(Dulo::String("")));
  EXPECT_EQ(VtepDecapCounterHwKeyMapEntry().vtepIp().family(), Obnet::IpGenAddr::none);
  EXPECT_EQ(SampFlowTrackCounterHwKeyMapEntry().hoFlowCounterType(), FlowTracking::HoFlowCounterType(0));
}

// Keys order by their attributes in declaration order, unsigned.
TEST(CounterHwKeyValues, Ordering) {
  struct Case {
    CounterHwKey a, b;
    std::strong_ordering order;
  };
  // The fapId decides only between equal indexes: with index 1 on both sides 2048 beats 5, but
  // index 1 stays below index 2 whatever the fapIds are. The row with 0xffffffff fails if the
  // index is compared as signed, since it would then be -1 and below 0.
  Case const cases[] = {
      {CounterHwKey(1, FapId(2048)), CounterHwKey(1, FapId(5)), std::strong_ordering::greater},
      {CounterHwKey(1, FapId(2048)), CounterHwKey(2, FapId(0)), std::strong_ordering::less},
      {CounterHwKey(0xffffffff, FapId(0)), CounterHwKey(0, FapId(2048)), std::strong_ordering::greater},
      {CounterHwKey(3, FapId(3)), CounterHwKey(3, FapId(3)), std::strong_ordering::equal},
  };
  for (auto const& c : cases) EXPECT_EQ(c.a <=> c.b, c.order) << c.a.index() << " " << c.b.index();
  DecapGroupCounterHwKey const soid(7, CounterPtrType::soid), lif(7, CounterPtrType::inLifIndex);
  // The enumeration orders by its number, and soid is 2 where inLifIndex is 1.
  EXPECT_TRUE((soid <=> lif) > 0);
  // A byte no enumerator has orders after soid.
  EXPECT_TRUE((DecapGroupCounterHwKey(7, CounterPtrType(3)) <=> soid) > 0);
}

// Equality and hashing read no padding byte.
TEST(CounterHwKeyValues, PaddingIsNeverRead) {
  // The key has 8 bytes: 4 for index, 2 for fapId at offset 4, and 2 of padding at the end. The
  // two buffers get different fill bytes before equal keys are constructed in them.
  alignas(CounterHwKey) unsigned char a[sizeof(CounterHwKey)], b[sizeof(CounterHwKey)];
  std::memset(a, 0x00, sizeof a);
  std::memset(b, 0xee, sizeof b);
  auto* x = ::new (a) CounterHwKey(9, FapId(4));
  auto* y = ::new (b) CounterHwKey(9, FapId(4));
  // Proves that the padding really differs. If the constructors had overwritten it, the checks
  // below would pass without showing anything, so the test stops here in that case.
  ASSERT_NE(std::memcmp(a, b, sizeof a), 0);
  EXPECT_TRUE(CounterHwKey::isEq(x, y));
  EXPECT_EQ(*x <=> *y, std::strong_ordering::equal);
  EXPECT_EQ(x->hash(0), y->hash(0));
  EXPECT_EQ(x->hash(77), y->hash(77));
  EXPECT_TRUE(CounterHwKey::isEq(x, x));
  // Entries compare all their attributes.
  CounterHwKeyMapEntry e1(*x), e2(*x);
  e2.counterKeyIs(FlexCounters::CounterIndex(1));
  EXPECT_FALSE(CounterHwKeyMapEntry::isEq(&e1, &e2));
  // Setting counterKey must leave the key beside it untouched.
  EXPECT_EQ(e2.key(), *x);
}

// A key's hash mixes its attributes in order from the seed: the index as 4
// bytes, the FAP id as its 2 bytes, an enumeration widened to 4.
TEST(CounterHwKeyValues, HashFromTheSeed) {
  // Rebuilds the hash by hand with the same mixing steps. Both the order of the steps and the byte
  // counts affect the result, so a new or reordered key attribute needs the same change here.
  auto expectedKey = [](std::uint32_t seed, std::uint32_t index, std::uint16_t fap) {
    Vorl::Hash h(seed);
    h.hashMix<4>(index);
    h.hashMix<2>(fap);
    return h.result();
  };
  auto expectedPtr = [](std::uint32_t seed, std::uint32_t index, std::uint8_t type) {
    Vorl::Hash h(seed);
    h.hashMix<4>(index);
    // The type is widened from its byte before mixing, so soid goes in as the 4-byte value 2.
    h.hashMix<4>(std::uint32_t(type));
    return h.result();
  };
  // A zero and a nonzero seed are both tried, so a hash that ignored its seed would fail on the
  // second.
  for (std::uint32_t seed : {0u, 0x5eed1234u}) {
    EXPECT_EQ(CounterHwKey(5, FapId(3)).hash(seed), expectedKey(seed, 5, 3)) << seed;
    EXPECT_EQ(CounterHwKey().hash(seed), expectedKey(seed, 0, 2048)) << seed;
    EXPECT_EQ(DecapGroupCounterHwKey(7, CounterPtrType::soid).hash(seed), expectedPtr(seed, 7, 2));
    EXPECT_EQ(VtepDecapCounterHwKey(7, CounterPtrType::soid).hash(seed), expectedPtr(seed, 7, 2));
  }
  EXPECT_NE(CounterHwKey(5, FapId(3)).hash(0), CounterHwKey(5, FapId(3)).hash(1));
  // The runtime's hash of a key is its hash from seed 0.
  CounterHwKey k(5, FapId(3));
  // The runtime passes an untyped pointer and a type descriptor, and has no seed argument.
  EXPECT_EQ(typeOf<CounterHwKey>().valueOps().getHash(&k, typeOf<CounterHwKey>().descriptor()),
            k.hash(0));
}

TEST(CounterHwKeyValues, EnumerationByNameAndNumber) {
  EXPECT_EQ(CounterPtrTypeInstance(Dulo::String("soid")), CounterPtrType::soid);
  EXPECT_EQ(CounterPtrTypeInstance(1u), CounterPtrType::inLifIndex);
  EXPECT_EQ(stringValue(CounterPtrType::inLifIndex).view(), "inLifIndex");
  // An unknown name has no number to stand for it, so it raises instead of giving invalidType.
  EXPECT_THROW(CounterPtrTypeInstance(Dulo::String("bogus")), Dulo::RangeException);
}

// Text forms print from the records and parse back; range errors name the
// attribute.
TEST(CounterHwKeyText, PrintAndParse) {
  CounterHwKey const k(5, FapId(3));
  EXPECT_EQ(fmt::format("{}", k), "Hardware::Vede::CounterHwKey(index=5, fapId=3)");
  auto text = [](auto const& v) { return std::string(ObFmt::format("{}", v).view()); };
  // Formats a value, parses the text as the same type and compares the two with isEq. An attribute
  // that is missing from the text or printed inexactly makes it return false or raise.
  auto back = [](auto const& v) {
    using T = std::remove_cvref_t<decltype(v)>;
    // The lambda's parameter is a const reference, so T is stripped of both before it names the
    // type to parse.
    T parsed = Vorl::strepToValue<T>(ObFmt::format("{}", v));
    return T::isEq(&v, &parsed);
  };
  EXPECT_TRUE(back(k));
  EXPECT_TRUE(back(DecapGroupCounterHwKey(1, CounterPtrType::soid)));
  CounterHwKeyMapEntry e(k);
  e.counterKeyIs(FlexCounters::CounterIndex(12));
  EXPECT_TRUE(back(e));
  EXPECT_TRUE(back(LfibCounterHwKeyMapEntry(k, Mpls::RouteKey(16, 1))));
  EXPECT_TRUE(back(SubIntfCounterHwKeyMapEntry(k, 3, Obnet::IntfId(Dulo::String("Ethernet4")))));
  EXPECT_TRUE(back(DecapGroupCounterHwKeyMapEntry(
      DecapGroupCounterHwKey(2, CounterPtrType::inLifIndex),
      Tunnel::Decap::DecapGroupCounterKey(1, Obnet::IpGenAddr::v4(0x0a000001), 2))));
  EXPECT_TRUE(back(EncryptedPfcCounterHwKeyMapEntry(k, Obnet::IntfId(), 3)));
  EXPECT_TRUE(back(GreTunnelIntfCounterHwKeyMapEntry(k, Obnet::IntfId(Dulo::String("Ethernet1")))));
  EXPECT_TRUE(back(NexthopCbfCounterHwKeyMapEntry(Qos::Varo::OverrideKey(1, 2, 3, 4), 9)));
  // This entry has no protobuf encoding, but it still has to survive the trip through text.
  SampFlowTrackCounterHwKeyMapEntry s(k, FlowTracking::HoIpFlowKey(1, 2, 3, 4, 5, 6, 7));
  // Set by its mutator because the constructor takes only the key and the flow key. The value must
  // also come back from its printed name.
  s.hoFlowCounterTypeIs(FlowTracking::HoFlowCounterType::bytes);
  EXPECT_TRUE(back(s));
  EXPECT_TRUE(back(SviEgressCounterHwKeyMapEntry(k, Bridging::VlanId(100))));
  EXPECT_TRUE(back(VtepDecapCounterHwKeyMapEntry(VtepDecapCounterHwKey(1, CounterPtrType::soid),
                                                 Obnet::IpGenAddr::fromText("2001:db8::1"))));
  EXPECT_EQ(text(VtepDecapCounterHwKeyMapEntry()),
            "Hardware::Vede::VtepDecapCounterHwKeyMapEntry(key=Hardware::Vede::VtepDecapCounterHwKey("
            "index=0, counterPtrType=invalidType), vtepIp=\"\")");

  // Text that must be refused. The range flag separates a well-formed value outside its limits, a
  // RangeException, from text that does not follow the grammar, a ParseException.
  struct Bad {
    char const* text;
    bool range;
    char const* names;  // the attribute the range error names
  };
  // Attribute names are case-sensitive, so fapid is a parse error, and so is anything left after
  // the closing parenthesis. An unknown enumerator counts as a range error. In the last row the
  // fault lies inside the nested key, and the message has to name fapId, not key.
  Bad const bad[] = {
      {"Hardware::Vede::CounterHwKey(index=1, fapId=2049)", true, "fapId"},
      {"Hardware::Vede::CounterHwKey(index=1, fapid=3)", false, nullptr},
      {"Hardware::Vede::CounterHwKey(index=1, fapId=3) x", false, nullptr},
      {"Hardware::Vede::DecapGroupCounterHwKey(index=1, counterPtrType=bogus)", true, "counterPtrType"},
      {"Hardware::Vede::SviEgressCounterHwKeyMapEntry(key=Hardware::Vede::CounterHwKey(index=1, "
       "fapId=2), vlanId=4095)",
       true, "vlanId"},
      {"Hardware::Vede::CounterHwKeyMapEntry(key=Hardware::Vede::CounterHwKey(index=1, fapId=9999), "
       "counterKey=0)",
       true, "fapId"},
  };
  // Picks the type to parse from a substring of the text, so the order matters: the SviEgress text
  // also contains MapEntry and has to be matched first. Any text with Decap in it is parsed as
  // DecapGroupCounterHwKey, so a row for another Decap type needs its own branch ahead of that
  // one.
  auto parse = [](std::string const& t) {
    if (t.find("Decap") != std::string::npos)
      Vorl::strepToValue<DecapGroupCounterHwKey>(Dulo::String(t));
    else if (t.find("SviEgress") != std::string::npos)
      Vorl::strepToValue<SviEgressCounterHwKeyMapEntry>(Dulo::String(t));
    else if (t.find("MapEntry") != std::string::npos)
      Vorl::strepToValue<CounterHwKeyMapEntry>(Dulo::String(t));
    else
      Vorl::strepToValue<CounterHwKey>(Dulo::String(t));
  };
  for (auto const& b : bad) {
    try {
      parse(b.text);
      ADD_FAILURE() << b.text << ": accepted";
    } catch (Dulo::ParseException const& e) {
      // Each handler checks the flag, so an error of the wrong kind fails even though the text was
      // refused.
      EXPECT_FALSE(b.range) << b.text << ": " << e.what();
    } catch (Dulo::RangeException const& e) {
      EXPECT_TRUE(b.range) << b.text;
      EXPECT_NE(std::string(e.what()).find(b.names), std::string::npos) << b.text << ": " << e.what();
    }
  }
}

// Reflection by attribute id: constructor attributes answer get only,
// mutable ones get and set; ids of other types answer "no attribute".
TEST(CounterHwKeyReflection, Attributes) {
  using namespace Dulo::Inspect;
  // Turns an attribute id into a field descriptor. The attributes of a module's types share one
  // array, and a type owns the numAttrs elements from firstAttr on, so only that slice is
  // searched. The descriptor holds the position in the array, not the id.
  auto field = [](Vorl::VorlType t, Dulo::FieldId id) {
    auto const& r = t.record();
    for (unsigned i = r.firstAttr; i < unsigned(r.firstAttr) + r.numAttrs; ++i)
      if (t.module->attrs[i].id == id) return Dulo::FieldDescriptor::of(t.module, std::uint16_t(i));
    // Position 0xFFFF stands for an attribute the type does not have.
    return Dulo::FieldDescriptor::of(t.module, 0xFFFF);
  };
  CounterHwKeyMapEntry e(CounterHwKey(4, FapId(1)));
  // As used here, the arguments are the place for the answer, the value, the field, the operation,
  // the other value of a comparison, and the new value for a set. Arguments an operation does not
  // need are null.
  auto inspect = Dulo::HideMe<CounterHwKeyMapEntry>::inspectOperation;
  auto t = typeOf<CounterHwKeyMapEntry>();
  CounterHwKey newKey(9, FapId(9));
  CounterHwKey gotKey;
  // Id 2 is key, fixed at construction; id 3 is counterKey, which has a mutator.
  EXPECT_EQ(inspect(&gotKey, &e, field(t, 2), opGet, nullptr, nullptr), resultDone);
  EXPECT_EQ(gotKey, CounterHwKey(4, FapId(1)));
  EXPECT_EQ(inspect(nullptr, &e, field(t, 2), opSet, nullptr, &newKey), resultUnsupported);
  // A refused set must not have written anything before it returned.
  EXPECT_EQ(e.key(), CounterHwKey(4, FapId(1)));
  FlexCounters::CounterIndex idx(77), got;
  EXPECT_EQ(inspect(nullptr, &e, field(t, 3), opSet, nullptr, &idx), resultDone);
  EXPECT_EQ(e.counterKey(), idx);
  EXPECT_EQ(inspect(&got, &e, field(t, 3), opGet, nullptr, nullptr), resultDone);
  EXPECT_EQ(got, idx);
  // Whole value: differs from the default, equal, and no order for entries.
  bool answer = true;
  CounterHwKeyMapEntry def;
  // An empty field descriptor addresses the whole value. The answer starts as true, so the false
  // expected here must really have been written.
  EXPECT_EQ(inspect(&answer, &def, {}, opDiffersFromDefault, nullptr, nullptr), resultDone);
  EXPECT_FALSE(answer);
  EXPECT_EQ(inspect(&answer, &e, {}, opEqual, &e, nullptr), resultDone);
  EXPECT_TRUE(answer);
  EXPECT_EQ(inspect(&answer, &e, {}, opLess, &e, nullptr), resultUnsupported);
  // Keys order.
  CounterHwKey a(1, FapId(1)), b(2, FapId(0));
  // Index 1 is below index 2, so the larger fapId of the first key does not count.
  EXPECT_EQ(Dulo::HideMe<CounterHwKey>::inspectOperation(&answer, &a, {}, opLess, &b, nullptr),
            resultDone);
  EXPECT_TRUE(answer);
  // An entry has no hash of its own.
  EXPECT_ANY_THROW(t.valueOps().getHash(&e, t.descriptor()));
  // Construction from the argument array: the key alone, counterKey zero.
  CounterHwKey arg(3, FapId(4));
  // One pointer per constructor argument, in order; this entry's constructor has just the key.
  void* args[] = {&arg};
  alignas(CounterHwKeyMapEntry) unsigned char storage[sizeof(CounterHwKeyMapEntry)];
  // Constructs the entry inside the raw storage, which has to match its size and alignment.
  Dulo::HideMe<CounterHwKeyMapEntry>::genericIfConstructFromCtorArgs(storage, args);
  auto const& built = *std::launder(reinterpret_cast<CounterHwKeyMapEntry*>(storage));
  EXPECT_EQ(built.key(), arg);
  EXPECT_EQ(built.counterKey(), FlexCounters::CounterIndex(0));
}

}  // namespace
