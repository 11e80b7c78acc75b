// The protocol-buffer form of the latency, queue-size, MPLS LFIB, PRGE, SRv6
// and sub-interface out-LIF keys and entries.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "tables/LatencyCounterTable/LatencyCounterTable.gen.h"
#include "tables/MaxQueueSizeCounterTable/MaxQueueSizeCounterTable.gen.h"
#include "tables/MplsLfibVirtualPortMap/MplsLfibVirtualPortMap.gen.h"
#include "tables/Prge/Prge.gen.h"
#include "tables/Srv6CountersHwKeyMapTable/Srv6CountersHwKeyMapTable.gen.h"
#include "tables/SubIntfOutLifVaroTypes/SubIntfOutLifVaroTypes.gen.h"
#include "tables/TableSamples.h"
#include "tables/TableTypesSupport.h"

namespace {

using namespace Hardware::Vede;
using namespace TableTypes;
using Counters::TrafficClass;
using Dulo::Pb::PbReadException;

// The id has bits set in both its top and its bottom byte, so an encoder that kept just the low 32
// bits would turn it into 3 and fail the round trips.
Obnet::IntfId const kIntf(0x0100000000000003ull);

TEST(TableKeysWire, GoldenBytes) {
  // The out-LIF key is a varint, unlike every other key.
  Bytes def = fieldsOf(SubIntfGlobalOutLifEntry());
  // The first three bytes are the tag: 15702 * 8 + wire type 0 = 125616, which is b0 d5 07 as a
  // varint. The other five are 0xffffffff, the out-LIF of a default entry, seven bits to a byte.
  // The interface record that follows is cut off.
  EXPECT_EQ(hex(Bytes(def.begin(), def.begin() + 8)), "b0 d5 07 ff ff ff ff 0f ");
  // 14290 * 8 + 0 = 114320 gives the tag 90 fd 06, and the value 3 fits in one byte.
  EXPECT_EQ(hex(fieldsOf(MplsLfibVirtualPortId(3))), "90 fd 06 03 ");
  // A bool is its one byte.
  SubIntfLocalOutLifKey k(Outlif(1), Obnet::IntfId());
  k.isMcastOutAcIs(true);
  Bytes f = fieldsOf(k);
  // Counting from the end works because the flag is the key's last field: three tag bytes for 4639
  // and the value 1.
  EXPECT_EQ(hex(Bytes(f.end() - 4, f.end())), "f8 a1 02 01 ");
  // A timestamp is a fixed 64-bit double.
  LatencyEndToEndMaxEntry m;
  m.intervalMaxTimestampUtcIs(Dulo::Duration(1.0));
  // The tag b1 f5 01 is 3926 * 8 + 1, where wire type 1 means eight fixed bytes. 1.0 is
  // 0x3ff0000000000000, written low byte first. The search is for a substring because other fields
  // stand around this one.
  EXPECT_NE(hex(fieldsOf(m)).find("b1 f5 01 00 00 00 00 00 00 f0 3f "), std::string::npos);
}

// A round trip cannot notice a mistake that writer and reader share, so here the bytes are
// compared with text that spells out field numbers, nesting and values. Renumbering a field breaks
// this test even where RoundTrips still passes.
TEST(TableKeysWire, IndependentDecoderReadsEveryType) {
  LatencyEndToEndHistogramEntry h = TableSamples::histogramEntry();
  LatencyEndToEndMaxEntry m = TableSamples::maxEntry();
  MaxQueueSizeCounterEntry q = TableSamples::queueEntry();
  // Port 8 is the highest value the range check lets through, and it is still written out, as the
  // nested 14290: 8.
  MplsLfibVirtualPortMapEntry v(MplsLfibVirtualPortMapKey(FapId(2), LocalCoreId(1), MplsLfibVirtualPortId(8)));
  v.sysPhyPortIdIs(SystemPhyPortId(100));
  // The bytes not listed are zero, so the expected text has \374 (0xfc in octal) followed by
  // fifteen \000.
  std::uint8_t const addr[16] = {0xfc, 0};
  SubIntfLocalOutLifKey lk(Outlif(7), Obnet::IntfId(1));
  lk.isMcastOutAcIs(true);
  expectIndependentlyDecoded({
      {"LatencyEndToEndHistogramEntry", fieldsOf(h),
       "15702 {\n  11348 {\n    6769: 72057594037927939\n  }\n  30206: 3\n  156: 9\n}\n4642: 10\n25015: 4\n"},
      {"LatencyEndToEndMaxEntry", fieldsOf(m),
       "5883 {\n  11348 {\n    6769: 72057594037927939\n  }\n  30206: 56\n}\n8111: 5\n"
       "3926: 0x4000000000000000\n10148: 6\n16962: 0x3fe0000000000000\n"},
      {"MaxQueueSizeCounterEntry", fieldsOf(q), "15702 {\n  14290: 1099511627776\n}\n6053: 3\n27704: 7\n"},
      {"MplsLfibVirtualPortMapEntry", fieldsOf(v),
       "15702 {\n  35: 2\n  3575: 1\n  4292 {\n    14290: 8\n  }\n}\n17325: 100\n"},
      {"PrgeProgramEntry", fieldsOf(PrgeProgramEntry(PrgeProgramKey(PrgeProgram(0), FapId(9)), 1ull << 63)),
       "15702 {\n  5077: 0\n  35: 9\n}\n12667: 9223372036854775808\n"},
      {"Srv6EndpointCountersHwKeyMapEntry",
       fieldsOf(Srv6EndpointCountersHwKeyMapEntry(Obnet::Ip6Prefix(addr, 7), 11)),
       "25799 {\n  1: \"\\374\\000\\000\\000\\000\\000\\000\\000\\000\\000\\000\\000\\000\\000\\000\\000\"\n"
       "  2: 7\n}\n23456: 11\n"},
      {"SubIntfGlobalOutLifEntry", fieldsOf(SubIntfGlobalOutLifEntry(Outlif(5), Obnet::IntfId(2))),
       "15702: 5\n31317 {\n  6769: 2\n}\n"},
      {"SubIntfLocalOutLifEntry", fieldsOf(SubIntfLocalOutLifEntry(lk, Obnet::IntfId(2))),
       "15702 {\n  30417: 7\n  12752 {\n    6769: 1\n  }\n  4639: 1\n}\n31317 {\n  6769: 2\n}\n"},
  });
}

// The values sit at the ends of their ranges: zero, all bits set and default-constructed records,
// where a dropped field, a narrowed integer or a lost sign would show.
TEST(TableKeysWire, RoundTrips) {
  auto trip = [](auto const& v) { return roundTrips(v); };
  LatencyEndToEndHistogramEntry h(LatencyEndToEndHistogramKey(kIntf, TrafficClass(0), 0xffff));
  h.packetsIs(~0ull);
  LatencyEndToEndMaxEntry m(LatencyEndToEndMaxKey(kIntf, TrafficClass(55)));
  // -0.0 compares equal to 0.0 and differs in the sign bit alone, while 1e300 below would overflow
  // if it ever passed through a float.
  m.intervalMaxTimestampUtcIs(Dulo::Duration(-0.0));
  m.allTimeMaxLastSeenTimestampUtcIs(Dulo::Duration(1e300));
  SubIntfLocalOutLifKey lk(Outlif(0xffffffff), kIntf);
  lk.isMcastOutAcIs(true);
  std::uint8_t const addr[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_TRUE(trip(LatencyEndToEndHistogramKey()));
  EXPECT_TRUE(trip(h));
  EXPECT_TRUE(trip(LatencyEndToEndMaxKey(kIntf, TrafficClass(1))));
  EXPECT_TRUE(trip(m));
  EXPECT_TRUE(trip(MaxQueueSizeCounterKey(~0ull)));
  EXPECT_TRUE(trip(MaxQueueSizeCounterEntry(MaxQueueSizeCounterKey(5))));
  EXPECT_TRUE(trip(MplsLfibVirtualPortId(0)));
  EXPECT_TRUE(trip(MplsLfibVirtualPortMapKey()));
  EXPECT_TRUE(trip(MplsLfibVirtualPortMapEntry(MplsLfibVirtualPortMapKey(FapId(0), LocalCoreId(0), MplsLfibVirtualPortId(7)))));
  // 2048 is the largest FapId that decodes; the boundary test below expects 2049 to be refused.
  EXPECT_TRUE(trip(PrgeProgramKey(PrgeProgram(0), FapId(2048))));
  EXPECT_TRUE(trip(PrgeProgramEntry(PrgeProgramKey(), 99)));
  EXPECT_TRUE(trip(Srv6EndpointCountersHwKeyMapEntry()));
  EXPECT_TRUE(trip(Srv6EndpointCountersHwKeyMapEntry(Obnet::Ip6Prefix(addr, 32), 0xffffffff)));
  EXPECT_TRUE(trip(SubIntfGlobalOutLifEntry(Outlif(0), kIntf)));
  EXPECT_TRUE(trip(lk));
  EXPECT_TRUE(trip(SubIntfLocalOutLifEntry(lk, kIntf)));
}

// Range checks at each boundary, and the wire types of the fields that
// differ from their neighbours.
TEST(TableKeysWire, MalformedInputAndBoundaries) {
  using Decode = std::function<void(Bytes const&)>;
  // The pointer carries a type and is never dereferenced, which is why null will do. The inner
  // lambda names tag only inside decltype, so it needs no capture, and it drops the decoded record
  // because the table judges by exceptions.
  auto as = [](auto* tag) -> Decode {
    return [](Bytes const& b) { decodeRecord<std::remove_pointer_t<decltype(tag)>>(b); };
  };
  Decode const hist = as((LatencyEndToEndHistogramKey*)nullptr);
  Decode const mpls = as((MplsLfibVirtualPortMapKey*)nullptr);
  Decode const mplsEntry = as((MplsLfibVirtualPortMapEntry*)nullptr);
  Decode const maxEntry = as((LatencyEndToEndMaxEntry*)nullptr);
  Decode const global = as((SubIntfGlobalOutLifEntry*)nullptr);
  Decode const local = as((SubIntfLocalOutLifEntry*)nullptr);
  Decode const port = as((MplsLfibVirtualPortId*)nullptr);
  // ok means that decoding returned, range that it threw Dulo::RangeException, and pb that it
  // threw PbReadException. A well-formed field with a forbidden value is range; a field of the
  // wrong wire type is pb.
  enum Outcome { ok, range, pb };
  struct Case {
    char const* what;
    Decode decode;
    Bytes input;
    Outcome outcome;
    // Null leaves the text unchecked; a range row then passes on the exception's type alone.
    char const* message;
  };
  // Limits come in pairs, the last accepted value beside the first refused one: traffic class 56
  // and 57, core 6 and 7, port 2 and 1, port 32767 and 32768.
  Case const cases[] = {
      {"tc 56", hist, asRecord(varintField(30206, 56)), ok, nullptr},
      {"tc 57", hist, asRecord(varintField(30206, 57)), range, TrafficClass::kRangeMessage},
      {"coreId 6", mpls, asRecord(varintField(3575, 6)), ok, nullptr},
      {"coreId 7", mpls, asRecord(varintField(3575, 7)), range, LocalCoreId::kRangeMessage},
      {"fapId 2049", mpls, asRecord(varintField(35, 2049)), range, FapId::kRangeMessage},
      {"sysPhyPortId 1", mplsEntry, asRecord(varintField(17325, 1)), range, SystemPhyPortId::kRangeMessage},
      {"sysPhyPortId 2", mplsEntry, asRecord(varintField(17325, 2)), ok, nullptr},
      {"sysPhyPortId 32767", mplsEntry, asRecord(varintField(17325, 32767)), ok, nullptr},
      {"sysPhyPortId 32768", mplsEntry, asRecord(varintField(17325, 32768)), range, SystemPhyPortId::kRangeMessage},
      {"virtualPortId 8", port, asRecord(varintField(14290, 8)), ok, nullptr},
      {"virtualPortId 9", port, asRecord(varintField(14290, 9)), range,
       "Hardware::Vede::MplsLfibVirtualPortId::value < Hardware::Vede::MplsLfibVirtualPortId::min or > "
       "Hardware::Vede::MplsLfibVirtualPortId::null not allowed"},
      {"virtualPortId 9 nested", mpls, asRecord(nestedField(4292, varintField(14290, 9))), range, nullptr},
      {"timestamp as a varint", maxEntry, asRecord(varintField(3926, 1)), pb, nullptr},
      {"timestamp as a double", maxEntry, asRecord(doubleField(16962, 1.5)), ok, nullptr},
      {"counter as a double", maxEntry, asRecord(doubleField(8111, 1.5)), pb, nullptr},
      {"out-LIF key as a record", global, asRecord(nestedField(15702, {})), pb, nullptr},
      {"out-LIF key as a varint", global, asRecord(varintField(15702, 7)), ok, nullptr},
      {"nested key as a varint", local, asRecord(varintField(15702, 7)), pb, nullptr},
      {"interface as a varint", global, asRecord(varintField(31317, 7)), pb, nullptr},
      {"interface's own field as a double", global, asRecord(nestedField(31317, doubleField(6769, 1))), pb,
       nullptr},
      {"bool as a double", local, asRecord(nestedField(15702, doubleField(4639, 1))), pb, nullptr},
      {"interface record past its parent", global,
       Bytes{0x04, 0xaa, 0xd2, 0x0f, 0x08, 0x00}, pb, nullptr},
  };
  // Each row ends in exactly one of the three checks. An exception of another type leaves the
  // loop, and gtest fails the test without running the remaining rows.
  for (auto const& c : cases) {
    try {
      c.decode(c.input);
      EXPECT_EQ(c.outcome, ok) << c.what << ": accepted";
    } catch (PbReadException const&) {
      EXPECT_EQ(c.outcome, pb) << c.what;
    } catch (Dulo::RangeException const& e) {
      EXPECT_EQ(c.outcome, range) << c.what << ": " << e.what();
      if (c.message) {
        EXPECT_STREQ(e.what(), c.message) << c.what;
      }
    }
  }
  // The table shows that these inputs are accepted; these two checks show that the decoded value
  // also reaches the field.
  EXPECT_EQ(decodeRecord<LatencyEndToEndMaxEntry>(asRecord(doubleField(16962, 1.5)))
                .allTimeMaxLastSeenTimestampUtc().seconds,
            1.5);
  EXPECT_EQ(decodeRecord<SubIntfGlobalOutLifEntry>(asRecord(varintField(15702, 7))).key(), Outlif(7));
}

// A virtual port refused after its record keeps its former value; the
// cursor stands behind the record.
TEST(TableKeysWire, RefusedVirtualPortKeepsItsValue) {
  // Field 77 follows the refused value, so the cursor can reach the end only if the reader goes on
  // past the bad field before it throws.
  Bytes nine = asRecord(cat({varintField(14290, 9), varintField(77, 1)}));
  Input in(nine);
  auto c = in.cursor();
  MplsLfibVirtualPortId p(3);
  EXPECT_THROW(readMessage(c, p), Dulo::RangeException);
  EXPECT_EQ(p.value(), 3);
  EXPECT_EQ(c.currentIdx_, nine.size());
  // Inside a key, the key keeps its former port too.
  MplsLfibVirtualPortMapKey key(FapId(1), LocalCoreId(1), MplsLfibVirtualPortId(2));
  // The key starts with port 2 and the record offers 9, so finding 2 afterwards proves that the
  // nested refusal did not write through.
  Bytes nested = asRecord(nestedField(4292, varintField(14290, 9)));
  Input in2(nested);
  auto c2 = in2.cursor();
  EXPECT_THROW(readMessage(c2, key), Dulo::RangeException);
  EXPECT_EQ(key.virtualPortId(), MplsLfibVirtualPortId(2));
}

}  // namespace
