// The keys and entries of the latency, queue-size, MPLS LFIB, PRGE, SRv6 and
// sub-interface out-LIF tables, and the two constant holders.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "tables/LatencyCounterTable/LatencyCounterTable.gen.h"
#include "tables/MaxQueueSizeCounterTable/MaxQueueSizeCounterTable.gen.h"
#include "tables/MplsLfibVirtualPortMap/MplsLfibVirtualPortMap.gen.h"
#include "tables/Prge/Prge.gen.h"
#include "tables/Srv6CountersHwKeyMapTable/Srv6CountersHwKeyMapTable.gen.h"
#include "tables/SubIntfOutLifVaroTypes/SubIntfOutLifVaroTypes.gen.h"
#include "tables/TableTypesSupport.h"
#include "tables/VedeQosVaroTypes/VedeQosVaroTypes.gen.h"

namespace {

using namespace Hardware::Vede;
using namespace TableTypes;
using namespace Dulo::Inspect;
using Counters::TrafficClass;

// Pins the observable behaviour of the table value types: byte layout, defaults, ordering,
// equality, hashing, range checks, text form and reflection. Values are built through constructors
// and setters, then checked against literals or against a second route to the same result, such as
// a hash mixed by hand or a print followed by a parse. Reflection goes through inspect, which
// takes the value, an attribute id (0 for the whole value), an operation, then pointers for the
// output, the other operand and the input. The tests share only this helper and one expected
// message, so they do not depend on the order in which they run.
Obnet::IntfId intf(char const* name) { return Obnet::IntfId(Dulo::String(name)); }
// Compared in full with the exception text in VirtualPortRange, so a change of wording or spacing
// in the message has to be made here too.
constexpr char const* kPortIdRange =
    "Hardware::Vede::MplsLfibVirtualPortId::value < Hardware::Vede::MplsLfibVirtualPortId::min or > "
    "Hardware::Vede::MplsLfibVirtualPortId::null not allowed";

TEST(TableKeysLayout, SizesAndOffsets) {
  struct Case {
    char const* type;
    Vorl::VorlType recorded;
    // Size, alignment, then the offset of the named attributes.
    Layout expected;
  };
  // Gaps between offsets are padding. In LatencyEndToEndHistogramKey, intf takes bytes 0 to 7, tc
  // takes byte 8 and latencyBin starts at 10, so byte 9 belongs to no attribute.
  // SubIntfLocalOutLifKey ends with a bool at 12 but is 16 bytes long, because its size is rounded
  // up to the alignment of 4.
  Case const cases[] = {
      {"LatencyEndToEndHistogramKey", typeOf<LatencyEndToEndHistogramKey>(),
       {12, 4, {{"intf", 0}, {"tc", 8}, {"latencyBin", 10}}}},
      {"LatencyEndToEndHistogramEntry", typeOf<LatencyEndToEndHistogramEntry>(),
       {28, 4, {{"key", 0}, {"packets", 12}, {"clearPacketsSnapshot", 20}}}},
      {"LatencyEndToEndMaxKey", typeOf<LatencyEndToEndMaxKey>(), {12, 4, {{"intf", 0}, {"tc", 8}}}},
      {"LatencyEndToEndMaxEntry", typeOf<LatencyEndToEndMaxEntry>(),
       {44, 4,
        {{"intfTc", 0}, {"intervalMaxLatencyNs", 12}, {"intervalMaxTimestampUtc", 20},
         {"allTimeMaxLatencyNs", 28}, {"allTimeMaxLastSeenTimestampUtc", 36}}}},
      {"MaxQueueSizeCounterKey", typeOf<MaxQueueSizeCounterKey>(), {8, 4, {{"value", 0}}}},
      {"MaxQueueSizeCounterEntry", typeOf<MaxQueueSizeCounterEntry>(),
       {20, 4, {{"key", 0}, {"queueSize", 8}, {"microseconds", 12}}}},
      {"MplsLfibVirtualPortId", typeOf<MplsLfibVirtualPortId>(), {1, 1, {{"value", 0}}}},
      {"MplsLfibVirtualPortMapKey", typeOf<MplsLfibVirtualPortMapKey>(),
       {6, 2, {{"fapId", 0}, {"coreId", 2}, {"virtualPortId", 4}}}},
      {"MplsLfibVirtualPortMapEntry", typeOf<MplsLfibVirtualPortMapEntry>(),
       {8, 2, {{"key", 0}, {"sysPhyPortId", 6}}}},
      {"PrgeProgramKey", typeOf<PrgeProgramKey>(), {4, 2, {{"program", 0}, {"fapId", 2}}}},
      {"PrgeProgramEntry", typeOf<PrgeProgramEntry>(), {12, 4, {{"key", 0}, {"programVariable", 4}}}},
      {"PrgeConstants", typeOf<PrgeConstants>(), {1, 1, {}}},
      {"EcnCounterConstants", typeOf<EcnCounterConstants>(), {1, 1, {}}},
      {"Srv6EndpointCountersHwKeyMapEntry", typeOf<Srv6EndpointCountersHwKeyMapEntry>(),
       {24, 4, {{"sid", 0}, {"soid", 20}}}},
      {"SubIntfGlobalOutLifEntry", typeOf<SubIntfGlobalOutLifEntry>(), {12, 4, {{"key", 0}, {"subIntfId", 4}}}},
      {"SubIntfLocalOutLifKey", typeOf<SubIntfLocalOutLifKey>(),
       {16, 4, {{"localOutLif", 0}, {"phyIntfId", 4}, {"isMcastOutAc", 12}}}},
      {"SubIntfLocalOutLifEntry", typeOf<SubIntfLocalOutLifEntry>(), {24, 4, {{"key", 0}, {"subIntfId", 16}}}},
  };
  // The type name is streamed so that a failing row can be told from the others in the same loop.
  for (auto const& c : cases) EXPECT_EQ(recordedLayout(c.recorded), c.expected) << c.type;
}

TEST(TableKeysValues, Defaults) {
  LatencyEndToEndHistogramKey const h;
  EXPECT_EQ(h.intf(), intf(""));
  EXPECT_EQ(h.tc(), TrafficClass(56));
  EXPECT_EQ(h.latencyBin(), 0);
  // Traffic class and bin are the defaults here, so the interface alone has to make the two keys
  // unequal.
  EXPECT_FALSE(LatencyEndToEndHistogramKey(intf("Ethernet1"), TrafficClass(56), 0) == h);
  // Spells out the defaults as constructor arguments: fabric id 2048 and virtual port 8, the value
  // that VirtualPortRange shows to be constructible but not valid.
  EXPECT_EQ(MplsLfibVirtualPortMapKey(), MplsLfibVirtualPortMapKey(FapId(2048), LocalCoreId(), MplsLfibVirtualPortId(8)));
  EXPECT_EQ(MplsLfibVirtualPortMapEntry().sysPhyPortId(), SystemPhyPortId(32767));
  EXPECT_EQ(PrgeProgramKey().program(), PrgeProgram::aradPush5MplsLabels);
  EXPECT_EQ(PrgeProgramKey().fapId(), FapId(2048));
  EXPECT_EQ(SubIntfGlobalOutLifEntry().key(), Outlif(0xffffffff));
  EXPECT_EQ(SubIntfLocalOutLifKey().localOutLif(), Outlif(0xffffffff));
  EXPECT_FALSE(SubIntfLocalOutLifKey().isMcastOutAc());
  Srv6EndpointCountersHwKeyMapEntry const s;
  EXPECT_EQ(s.sid(), Obnet::Ip6Prefix());
  EXPECT_EQ(s.sid().length(), 0);
  EXPECT_EQ(s.soid(), 0u);
  // Looks the program up by its name and expects the enumerator with number 0, which ties the
  // spelling used in text to the stored value.
  EXPECT_EQ(PrgeProgramInstance(Dulo::String("aradPush5MplsLabels")), PrgeProgram(0));
}

TEST(TableKeysValues, Ordering) {
  Obnet::IntfId const i = intf("Ethernet2"), j = intf("Ethernet3");
  // The fapId values tie, so coreId 0 against 1 decides, although virtualPortId runs the other way
  // with 7 against 0. This fails if the attributes are compared in another order.
  EXPECT_TRUE((MplsLfibVirtualPortMapKey(FapId(5), LocalCoreId(0), MplsLfibVirtualPortId(7)) <=>
               MplsLfibVirtualPortMapKey(FapId(5), LocalCoreId(1), MplsLfibVirtualPortId(0))) < 0);
  // The constructor takes only the out-LIF and the interface, so the multicast flag needs its
  // setter. With the other two attributes equal, false sorts before true.
  SubIntfLocalOutLifKey mcast(Outlif(7), i);
  mcast.isMcastOutAcIs(true);
  EXPECT_TRUE((SubIntfLocalOutLifKey(Outlif(7), i) <=> mcast) < 0);
  // The interface id orders as its 64-bit number, after the out-LIF.
  EXPECT_TRUE((SubIntfLocalOutLifKey(Outlif(7), j) <=> SubIntfLocalOutLifKey(Outlif(8), i)) < 0);
  // The expected result is computed from the two ids, since nothing here fixes which number an
  // interface name maps to.
  EXPECT_EQ(SubIntfLocalOutLifKey(Outlif(1), i) <=> SubIntfLocalOutLifKey(Outlif(1), j),
            i.value() <=> j.value());
  // The bins 9 and 0 point the opposite way, so the result is right only if the traffic class is
  // compared first.
  EXPECT_TRUE((LatencyEndToEndHistogramKey(i, TrafficClass(3), 9) <=>
               LatencyEndToEndHistogramKey(i, TrafficClass(4), 0)) < 0);
  // The traffic classes 56 and 0 would order these keys the other way if i is the smaller
  // interface, so the interface has to win before tc is looked at.
  EXPECT_EQ((LatencyEndToEndMaxKey(i, TrafficClass(56)) <=> LatencyEndToEndMaxKey(j, TrafficClass(0))) < 0,
            i.value() < j.value());
  EXPECT_TRUE((PrgeProgramKey(PrgeProgram(0), FapId(1)) <=> PrgeProgramKey(PrgeProgram(0), FapId(2))) < 0);
  // The queue-size key orders as an unsigned number, through reflection.
  MaxQueueSizeCounterKey small(1), big(0x8000000000000000ull);
  // As a signed 64-bit number 0x8000000000000000 would be negative and sort before 1. The flag
  // starts false and is true before the reverse comparison, so both answers must really be written
  // by inspect.
  bool less = false;
  EXPECT_EQ(inspect(small, 0, opLess, &less, &big), resultDone);
  EXPECT_TRUE(less);
  EXPECT_EQ(inspect(big, 0, opLess, &less, &small), resultDone);
  EXPECT_FALSE(less);
}

// Timestamps compare as numbers: 0.0 equals -0.0, a NaN equals nothing.
TEST(TableKeysValues, TimestampEquality) {
  LatencyEndToEndMaxKey const k(intf("Ethernet1"), TrafficClass(2));
  // Only the two timestamps vary between entries; the key is shared and the latencies keep their
  // defaults, so a difference in the result can come only from the timestamps.
  auto entry = [&](double interval, double allTime) {
    LatencyEndToEndMaxEntry e(k);
    e.intervalMaxTimestampUtcIs(Dulo::Duration(interval));
    e.allTimeMaxLastSeenTimestampUtcIs(Dulo::Duration(allTime));
    return e;
  };
  double const nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    LatencyEndToEndMaxEntry a, b;
    bool equal;
  };
  // The rows put the special value in one timestamp at a time, which shows that both are compared
  // as numbers. A bytewise comparison would get the zero rows wrong, since 0.0 and -0.0 differ in
  // the sign bit, and would call two identical NaNs equal.
  Case const cases[] = {
      {entry(0.0, 1.0), entry(-0.0, 1.0), true},
      {entry(2.5, 0.0), entry(2.5, -0.0), true},
      {entry(nan, 1.0), entry(nan, 1.0), false},
      {entry(1.0, nan), entry(1.0, nan), false},
      {entry(1.0, 2.0), entry(1.0, 2.5), false},
  };
  // The two sides are separate objects, so a shortcut for equal addresses cannot supply the
  // answer.
  for (auto const& c : cases) EXPECT_EQ(LatencyEndToEndMaxEntry::isEq(&c.a, &c.b), c.equal);
  // Only the same object: an entry holding a NaN is not equal to its copy.
  LatencyEndToEndMaxEntry const withNan = entry(nan, 0.0);
  LatencyEndToEndMaxEntry const copy = withNan;
  // Equal addresses answer true before the timestamps matter; the copy on the next line holds the
  // same NaN but has to go through the comparison.
  EXPECT_TRUE(LatencyEndToEndMaxEntry::isEq(&withNan, &withNan));
  EXPECT_FALSE(LatencyEndToEndMaxEntry::isEq(&withNan, &copy));
}

TEST(TableKeysValues, PaddingIsNeverRead) {
  Obnet::IntfId const i = intf("Ethernet5");
  // Both keys get the same attributes and differ only in the fill byte. Byte 9, between tc and
  // latencyBin, can therefore differ, and comparing or hashing the raw 12 bytes would tell the
  // keys apart.
  Filled<LatencyEndToEndHistogramKey> a(0x00, i, TrafficClass(3), 7), b(0xff, i, TrafficClass(3), 7);
  EXPECT_TRUE(LatencyEndToEndHistogramKey::isEq(&*a, &*b));
  EXPECT_EQ((*a).hash(9), (*b).hash(9));
  // The bytes at risk here are 13 to 15, after the one-byte flag at offset 12.
  Filled<SubIntfLocalOutLifKey> c(0x00, Outlif(1), i), d(0xff, Outlif(1), i);
  EXPECT_TRUE(SubIntfLocalOutLifKey::isEq(&*c, &*d));
  EXPECT_EQ((*c).hash(0), (*d).hash(0));
  Filled<Srv6EndpointCountersHwKeyMapEntry> e(0x00), f(0xaa);
  EXPECT_TRUE(Srv6EndpointCountersHwKeyMapEntry::isEq(&*e, &*f));
}

// Each hash as mixed by hand from Vorl::Hash: an interface id as its own
// unseeded hash, a traffic class and an out-LIF as their single-attribute
// hash from seed 0, a nested key as its hash from seed 0, an enumeration
// widened to 4 bytes, the small Vede ids as their own bytes.
TEST(TableKeysValues, HashesFromTheSeed) {
  Obnet::IntfId const i = intf("Ethernet7/2");
  // The argument's type sets how many bytes are hashed, so callers cast to the stored width: one
  // byte for a traffic class, four for an out-LIF.
  auto single = [](auto v) { return Vorl::hashSingleAttr(0u, v); };
  SubIntfLocalOutLifKey k(Outlif(0x1234), i);
  // Set to true so that the mixed flag differs from its default and cannot be missed.
  k.isMcastOutAcIs(true);
  // Seed 0 alone could not show whether a nested hash wrongly receives the outer seed. The
  // non-zero seed separates the two cases.
  for (std::uint32_t seed : {0u, 0xc0ffee11u}) {
    SCOPED_TRACE(seed);
    {
      // The order and width of the mixes are part of the expected result: interface, traffic
      // class, then the bin as two bytes. Adding or reordering an attribute in the key changes the
      // hash and needs the same change here.
      Vorl::Hash h(seed);
      h.hashMix<4>(i.hash());
      h.hashMix<4>(single(std::uint8_t(3)));
      h.hashMix<2>(std::uint16_t(500));
      EXPECT_EQ(LatencyEndToEndHistogramKey(i, TrafficClass(3), 500).hash(seed), h.result());
    }
    {
      Vorl::Hash h(seed);
      h.hashMix<4>(i.hash());
      h.hashMix<4>(single(std::uint8_t(56)));
      EXPECT_EQ(LatencyEndToEndMaxKey(i, TrafficClass(56)).hash(seed), h.result());
    }
    {
      Vorl::Hash h(seed);
      h.hashMix<2>(std::uint16_t(12));
      h.hashMix<2>(std::uint16_t(1));
      h.hashMix<1>(std::uint8_t(7));
      EXPECT_EQ(MplsLfibVirtualPortMapKey(FapId(12), LocalCoreId(1), MplsLfibVirtualPortId(7)).hash(seed),
                h.result());
    }
    {
      Vorl::Hash h(seed);
      // The program takes at most two bytes in the key, as fapId starts at offset 2, yet it is
      // mixed as four. Mixing the stored width would give another hash.
      h.hashMix<4>(std::uint32_t(0));
      h.hashMix<2>(std::uint16_t(2048));
      EXPECT_EQ(PrgeProgramKey().hash(seed), h.result());
    }
    {
      Vorl::Hash h(seed);
      h.hashMix<4>(single(std::uint32_t(0x1234)));
      h.hashMix<4>(i.hash());
      h.hashMix<1>(true);
      EXPECT_EQ(k.hash(seed), h.result());
    }
    {
      Vorl::Hash h(seed);
      // The key of this entry is a bare out-LIF, so it is mixed as a single attribute and not as a
      // nested key structure.
      h.hashMix<4>(single(std::uint32_t(0x99)));
      h.hashMix<4>(i.hash());
      EXPECT_EQ(SubIntfGlobalOutLifEntry(Outlif(0x99), i).hash(seed), h.result());
    }
    {
      Vorl::Hash h(seed);
      h.hashMix<4>(k.hash(0));  // the nested key from seed 0, whatever the seed
      h.hashMix<4>(i.hash());
      EXPECT_EQ(SubIntfLocalOutLifEntry(k, i).hash(seed), h.result());
    }
  }
  // The runtime's hashes: seed 0; the queue-size key's one number; a
  // virtual port's own byte.
  auto runtimeHash = [](auto const& v) {
    using T = std::remove_cvref_t<decltype(v)>;
    // Goes through the type's operation table, which takes no seed, so the results are compared
    // with the seed 0 hashes.
    return typeOf<T>().valueOps().getHash(&v, typeOf<T>().descriptor());
  };
  EXPECT_EQ(runtimeHash(MaxQueueSizeCounterKey(77)), Vorl::hashSingleAttr(0u, std::uint64_t(77)));
  // The port's byte is returned as it is, without mixing: port 7 hashes to 7.
  EXPECT_EQ(runtimeHash(MplsLfibVirtualPortId(7)), 7u);
  EXPECT_EQ(runtimeHash(k), k.hash(0));
  // Types without a hash throw when asked for one; they do not return a default number.
  EXPECT_ANY_THROW(runtimeHash(LatencyEndToEndMaxEntry()));
  EXPECT_ANY_THROW(runtimeHash(PrgeConstants()));
}

TEST(TableKeysValues, CountersAndBitViews) {
  LatencyEndToEndHistogramEntry e;
  // Starting at the maximum, adding 1 wraps to 0. packetsInc returns the count after the addition,
  // as the later step from 0 to 5 confirms.
  e.packetsIs(std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(e.packetsInc(1), 0u);
  EXPECT_EQ(e.packets(), 0u);
  EXPECT_EQ(e.packetsInc(5), 5u);

  // Puts a different number in each view: 1 from bit 48 up, 2 in bits 32 to 47 and 3 in the low 32
  // bits. Attributes 3, 4 and 5 read them in that order, so a wrong shift shows up as the wrong
  // number.
  MaxQueueSizeCounterKey q((1ull << 48) | (2ull << 32) | 3);
  std::uint16_t u16 = 0;
  std::uint32_t u32 = 0;
  EXPECT_EQ(inspect(q, 3, opGet, &u16), resultDone);
  EXPECT_EQ(u16, 1);
  EXPECT_EQ(inspect(q, 4, opGet, &u16), resultDone);
  EXPECT_EQ(u16, 2);
  EXPECT_EQ(inspect(q, 5, opGet, &u32), resultDone);
  EXPECT_EQ(u32, 3u);
  std::uint16_t five = 5;
  // Writing one view must replace only its own bits: the middle part goes from 2 to 5 while the 1
  // above and the 3 below stay.
  EXPECT_EQ(inspect(q, 4, opSet, nullptr, nullptr, &five), resultDone);
  EXPECT_EQ(q.value(), (1ull << 48) | (5ull << 32) | 3);
  std::uint32_t voq = 0xabcdef01;
  EXPECT_EQ(inspect(q, 5, opSet, nullptr, nullptr, &voq), resultDone);
  // The low half was overwritten with 0xabcdef01, so the upper half must still read 0x00010005.
  EXPECT_EQ(q.value() >> 32, (1ull << 16) | 5);
  Dulo::String name;
  EXPECT_EQ(inspect(q, 6, opGet, &name), resultDone);
  EXPECT_EQ(name.view(), "value");
  // Attribute 6 gives the name of the underlying attribute and can be read but not set.
  EXPECT_EQ(inspect(q, 6, opSet, nullptr, nullptr, &name), resultUnsupported);
}

TEST(TableKeysValues, VirtualPortRange) {
  // There are three cases: 0 is accepted and valid, 8 is accepted but not valid and is also the
  // default, and 9 is refused with an exception.
  EXPECT_FALSE(MplsLfibVirtualPortId(8).valid());
  EXPECT_TRUE(MplsLfibVirtualPortId(0).valid());
  EXPECT_FALSE(MplsLfibVirtualPortId().valid());
  // Caught by hand because the message is checked as well as the type. Reaching the line after the
  // constructor is itself a failure.
  try {
    MplsLfibVirtualPortId bad(9);
    ADD_FAILURE() << "9 accepted";
  } catch (Dulo::RangeException const& e) {
    EXPECT_STREQ(e.what(), kPortIdRange);
  }
  MplsLfibVirtualPortId p(3);
  // The refused set must leave the old 3 in place, so the range check has to come before the
  // store.
  EXPECT_THROW(p.valueIs(9), Dulo::RangeException);
  EXPECT_EQ(p.value(), 3);
  // Reflection sets of value and hash go through the range check.
  std::uint8_t nine = 9, six = 6;
  EXPECT_THROW(inspect(p, 5, opSet, nullptr, nullptr, &nine), Dulo::RangeException);
  EXPECT_THROW(inspect(p, 6, opSet, nullptr, nullptr, &nine), Dulo::RangeException);
  EXPECT_EQ(p.value(), 3);
  // Setting through the hash attribute changes the value itself, because the hash of a port is its
  // own number.
  EXPECT_EQ(inspect(p, 6, opSet, nullptr, nullptr, &six), resultDone);
  EXPECT_EQ(p.value(), 6);
  std::uint8_t got = 0;
  // The port holds 6 at this point, so reading 8 shows that attribute 4 is the fixed null value
  // and not the current one.
  EXPECT_EQ(inspect(p, 4, opGet, &got), resultDone);
  EXPECT_EQ(got, 8);
  bool valid = false;
  EXPECT_EQ(inspect(p, 7, opCall, &valid), resultDone);
  EXPECT_TRUE(valid);
  // Construction from the argument array checks too.
  void* args[] = {&nine};
  alignas(MplsLfibVirtualPortId) unsigned char storage[1];
  EXPECT_THROW(Dulo::HideMe<MplsLfibVirtualPortId>::genericIfConstructFromCtorArgs(storage, args),
               Dulo::RangeException);
}

TEST(TableKeysValues, Constants) {
  struct Case {
    Dulo::FieldId id;
    std::uint64_t value;
  };
  // Pairs of attribute id and expected value. The ids run from 2 to 10 without a gap, and 11 is
  // checked below as the first one that does not exist.
  Case const prge[] = {{2, 0}, {3, 31}, {4, 32}, {5, 47}, {6, 240}, {7, 255}, {8, 128}, {9, 255}, {10, 6}};
  PrgeConstants c;
  for (auto const& k : prge) {
    std::uint64_t v = 0;
    EXPECT_EQ(inspect(c, k.id, opGet, &v), resultDone) << k.id;
    EXPECT_EQ(v, k.value) << k.id;
    // Writes back the value just read, so the refusal is due to the attribute being constant and
    // not to the number offered.
    EXPECT_EQ(inspect(c, k.id, opSet, nullptr, nullptr, &v), resultUnsupported) << k.id;
  }
  std::uint64_t unused = 0;
  EXPECT_EQ(inspect(c, 11, opGet, &unused), resultNoAttr);
  EcnCounterConstants e;
  // These constants are read into 32 bits, unlike the 64-bit reads above; the buffer has to match
  // the attribute's width.
  std::uint32_t v = 0;
  EXPECT_EQ(inspect(e, 4, opGet, &v), resultDone);
  EXPECT_EQ(v, 24576u);
  EXPECT_EQ(inspect(e, 2, opGet, &v), resultDone);
  EXPECT_EQ(v, 32u);
  EXPECT_EQ(inspect(e, 3, opGet, &v), resultDone);
  EXPECT_EQ(v, 256u);
  EXPECT_EQ(inspect(e, 5, opGet, &v), resultNoAttr);
  // Every value equals every other and none differs from the default.
  PrgeConstants other;
  // Starts false so that the true from opEqual has to be written, and the false from
  // opDiffersFromDefault then has to replace it.
  bool answer = false;
  EXPECT_TRUE(PrgeConstants::isEq(&c, &other));
  EXPECT_EQ(inspect(c, 0, opEqual, &answer, &other), resultDone);
  EXPECT_TRUE(answer);
  EXPECT_EQ(inspect(e, 0, opDiffersFromDefault, &answer), resultDone);
  EXPECT_FALSE(answer);
  EXPECT_EQ(typeOf<PrgeConstants>().valueOps().encodeDecodeProtobuf, nullptr);
}

TEST(TableKeysText, PrintAndParse) {
  // Prints the value, parses the text and compares the result with the original. The comparison is
  // between separate objects, so a timestamp holding a NaN would fail here even if the text were
  // right.
  auto back = [](auto const& v) {
    using T = std::remove_cvref_t<decltype(v)>;
    T parsed = Vorl::strepToValue<T>(ObFmt::format("{}", v));
    return T::isEq(&v, &parsed);
  };
  Obnet::IntfId const i = intf("Ethernet9");
  LatencyEndToEndHistogramEntry h(LatencyEndToEndHistogramKey(i, TrafficClass(4), 12));
  h.packetsIs(100);
  h.clearPacketsSnapshotIs(5);
  EXPECT_TRUE(back(h));
  LatencyEndToEndMaxEntry m(LatencyEndToEndMaxKey(i, TrafficClass(0)));
  // 1.25 has an exact binary form, so a difference after parsing cannot be put down to decimal
  // rounding.
  m.intervalMaxTimestampUtcIs(Dulo::Duration(1.25));
  m.allTimeMaxLatencyNsIs(9);
  EXPECT_TRUE(back(m));
  MaxQueueSizeCounterEntry q(MaxQueueSizeCounterKey(1234));
  // The largest unsigned 64-bit number would come back wrong if it were printed or parsed as
  // signed.
  q.microsecondsIs(~0ull);
  EXPECT_TRUE(back(q));
  // Types that wrap a single number print as that bare number, while structured keys print their
  // qualified name and attributes, as the PrgeProgramKey check below shows.
  EXPECT_EQ(std::string(ObFmt::format("{}", MaxQueueSizeCounterKey(1234)).view()), "1234");
  EXPECT_EQ(std::string(ObFmt::format("{}", MplsLfibVirtualPortId(3)).view()), "3");
  EXPECT_TRUE(back(MplsLfibVirtualPortMapEntry(MplsLfibVirtualPortMapKey(FapId(1), LocalCoreId(2), MplsLfibVirtualPortId(3)))));
  EXPECT_TRUE(back(PrgeProgramEntry(PrgeProgramKey(PrgeProgram::aradPush5MplsLabels, FapId(4)), 77)));
  // The remaining twelve bytes are zero-initialised, which makes the prefix 2001:db8::/32.
  std::uint8_t const addr[16] = {0x20, 0x01, 0x0d, 0xb8};
  EXPECT_TRUE(back(Srv6EndpointCountersHwKeyMapEntry(Obnet::Ip6Prefix(addr, 32), 5)));
  SubIntfLocalOutLifKey lk(Outlif(3), i);
  lk.isMcastOutAcIs(true);
  EXPECT_TRUE(back(SubIntfLocalOutLifEntry(lk, intf("Ethernet9/1"))));
  EXPECT_TRUE(back(SubIntfGlobalOutLifEntry(Outlif(3), i)));
  EXPECT_EQ(std::string(ObFmt::format("{}", PrgeProgramKey()).view()),
            "Hardware::Vede::PrgeProgramKey(program=aradPush5MplsLabels, fapId=2048)");

  // Range errors name the attribute; other errors pass unchanged.
  struct Bad {
    std::function<void()> parse;
    char const* names;  // null: a parse error
  };
  // The tag pointer only carries the type to parse and is never dereferenced, so null will do.
  // Parsing is put off until the returned function runs, which keeps the exception inside the try
  // block of the loop.
  auto parse = [](auto* tag, char const* text) {
    return [tag, text] {
      using T = std::remove_pointer_t<decltype(tag)>;
      Vorl::strepToValue<T>(Dulo::String(text));
    };
  };
  // Most rows are well-formed text with one value out of range, such as tc=57 where 56 is the
  // default and accepted. The last two expect a parse error instead: one lacks subIntfId, the
  // other has a prefix length of 200, beyond the 128 bits of an IPv6 address.
  Bad const bad[] = {
      {parse((LatencyEndToEndMaxKey*)nullptr, "Hardware::Vede::LatencyEndToEndMaxKey(intf=\"Ethernet1\", tc=57)"), "tc"},
      {parse((MplsLfibVirtualPortMapKey*)nullptr,
             "Hardware::Vede::MplsLfibVirtualPortMapKey(fapId=1, coreId=7, virtualPortId=1)"), "coreId"},
      {parse((MplsLfibVirtualPortMapKey*)nullptr,
             "Hardware::Vede::MplsLfibVirtualPortMapKey(fapId=1, coreId=1, virtualPortId=9)"), "virtualPortId"},
      {parse((MplsLfibVirtualPortMapEntry*)nullptr,
             "Hardware::Vede::MplsLfibVirtualPortMapEntry(key=Hardware::Vede::MplsLfibVirtualPortMapKey("
             "fapId=1, coreId=1, virtualPortId=1), sysPhyPortId=1)"), "sysPhyPortId"},
      {parse((MplsLfibVirtualPortId*)nullptr, "9"), "value"},
      {parse((PrgeProgramKey*)nullptr, "Hardware::Vede::PrgeProgramKey(program=other, fapId=1)"), "program"},
      {parse((SubIntfGlobalOutLifEntry*)nullptr, "Hardware::Vede::SubIntfGlobalOutLifEntry(key=1)"), nullptr},
      {parse((Srv6EndpointCountersHwKeyMapEntry*)nullptr,
             "Hardware::Vede::Srv6EndpointCountersHwKeyMapEntry(sid=\"2001:db8::/200\", soid=1)"), nullptr},
  };
  for (auto const& b : bad) {
    try {
      b.parse();
      ADD_FAILURE() << (b.names ? b.names : "parse error") << ": accepted";
    } catch (Dulo::ParseException const& e) {
      // The kind of exception must match the row: a parse error is right only where no attribute
      // is named, a range error only where one is.
      EXPECT_EQ(b.names, nullptr) << e.what();
    } catch (Dulo::RangeException const& e) {
      // ASSERT and not EXPECT, because the search on the next line must not be given a null
      // pointer.
      ASSERT_NE(b.names, nullptr) << e.what();
      EXPECT_NE(std::string(e.what()).find(b.names), std::string::npos) << e.what();
    }
  }
}

TEST(TableKeysReflection, WholeValueAndAttributes) {
  LatencyEndToEndHistogramKey def;
  // Starts true, so the false below must have been written by the call.
  bool answer = true;
  EXPECT_EQ(inspect(def, 0, opDiffersFromDefault, &answer), resultDone);
  EXPECT_FALSE(answer);
  // Differs from the default only in the bin, which is enough to make the whole value differ.
  LatencyEndToEndHistogramKey binned(intf(""), TrafficClass(56), 1);
  EXPECT_EQ(inspect(binned, 0, opDiffersFromDefault, &answer), resultDone);
  EXPECT_TRUE(answer);
  // Constructor attributes are read-only, mutable ones settable.
  SubIntfLocalOutLifKey k(Outlif(1), intf("Ethernet1"));
  bool yes = true;
  Outlif other(2);
  // Attribute 4 is the multicast flag, which has a setter; attribute 2 is the out-LIF, fixed at
  // construction, so setting it is refused. An id that does not exist gives resultNoAttr instead,
  // a separate answer.
  EXPECT_EQ(inspect(k, 4, opSet, nullptr, nullptr, &yes), resultDone);
  EXPECT_TRUE(k.isMcastOutAc());
  EXPECT_EQ(inspect(k, 2, opSet, nullptr, nullptr, &other), resultUnsupported);
  EXPECT_EQ(inspect(k, 9, opGet, &other), resultNoAttr);
  // Entries have no order.
  MplsLfibVirtualPortMapEntry e;
  EXPECT_EQ(inspect(e, 0, opLess, &answer, &e), resultUnsupported);
  // Construction from the arguments: the other attributes at their defaults.
  Outlif lif(5);
  Obnet::IntfId id = intf("Ethernet2");
  // The pointers follow the order of the constructor's parameters, out-LIF first. The multicast
  // flag is not among them, hence the check for false below.
  void* args[] = {&lif, &id};
  alignas(SubIntfLocalOutLifKey) unsigned char storage[sizeof(SubIntfLocalOutLifKey)];
  Dulo::HideMe<SubIntfLocalOutLifKey>::genericIfConstructFromCtorArgs(storage, args);
  // The object was created inside a byte array, so std::launder is needed to get a pointer that
  // may be used to reach it.
  auto const& built = *std::launder(reinterpret_cast<SubIntfLocalOutLifKey*>(storage));
  EXPECT_EQ(built.localOutLif(), lif);
  EXPECT_EQ(built.phyIntfId(), id);
  EXPECT_FALSE(built.isMcastOutAc());
  // Null-source construction builds the default.
  alignas(MplsLfibVirtualPortMapEntry) unsigned char es[sizeof(MplsLfibVirtualPortMapEntry)];
  // The second argument is the source to copy from. The storage is uninitialised, so the
  // construction has to set the attributes for the comparison with a default entry to hold.
  typeOf<MplsLfibVirtualPortMapEntry>().valueOps().construct(es, nullptr);
  EXPECT_EQ(*std::launder(reinterpret_cast<MplsLfibVirtualPortMapEntry*>(es)), MplsLfibVirtualPortMapEntry());
}

}  // namespace
