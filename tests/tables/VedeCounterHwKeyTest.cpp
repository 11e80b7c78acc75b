/*
 * Checks the protobuf wire form of the counter key types and their map entries. fieldsOf gives the
 * encoded fields of a value, recordOf puts a length prefix before them, and decodeRecord or
 * readMessage turns a record back into a value. The tests go from exact bytes, through the reading
 * of a separate decoder, to round trips, and then to hand-built records that vary field order,
 * wire types and value ranges. The last test reaches the same encoding through the runtime's value
 * operations, where one function pointer serves both directions.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "tables/TableTypesSupport.h"
#include "tables/VedeCounterHwKey/VedeCounterHwKey.gen.h"

namespace {

using namespace Hardware::Vede;
using namespace TableTypes;
using Dulo::Pb::PbReadException;

Obnet::IntfId intf(char const* name) { return Obnet::IntfId(Dulo::String(name)); }

// Both values differ from the defaults (index 0, fapId 2048), so a field lost in encoding or
// decoding shows up in a comparison with this key.
CounterHwKey const k53(5, FapId(3));

TEST(CounterHwKeyWire, GoldenBytes) {
  // A tag is the field number shifted left by 3 plus the wire type, in groups of 7 bits with the
  // lowest first. Field 28135 as a varint gives 225080, written b8 de 0d, and field 35 gives 280,
  // written 98 02. The default fapId 2048 needs two bytes, 80 10, so the default key is one byte
  // longer than this one.
  EXPECT_EQ(hex(fieldsOf(k53)), "b8 de 0d 05 98 02 03 ");
  // Every field is written, the defaults too.
  EXPECT_EQ(hex(fieldsOf(CounterHwKey())), "b8 de 0d 00 98 02 80 10 ");
  // The whole record: a length prefix, then the same fields.
  Bytes rec = recordOf(k53);
  // The 7 bytes are a 3-byte tag and 1-byte value for index, then a 2-byte tag and 1-byte value
  // for fapId.
  ASSERT_EQ(rec.size(), Dulo::Pb::kLenPrefixBytes + 7);
  EXPECT_EQ(Bytes(rec.begin() + Dulo::Pb::kLenPrefixBytes, rec.end()), fieldsOf(k53));
}

// What an independent decoder reads in each type's fields.
TEST(CounterHwKeyWire, IndependentDecoderReadsEveryType) {
  std::uint8_t const v6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  // The constructor takes the key alone, so counterKey has to be set afterwards.
  CounterHwKeyMapEntry withCounter(k53);
  withCounter.counterKeyIs(FlexCounters::CounterIndex(9));
  // Each row holds a label, the encoded fields and the text expected from them, with fields shown
  // by number. Enumerations appear as numbers: invalidType is 0, inLifIndex 1 and soid 2. An
  // address is a nested record whose field number tells its family: 1 with value 0 for no address,
  // 2 for the four IPv4 bytes, 3 for the sixteen IPv6 bytes. An interface id is a nested record
  // too, which is why 6769 appears inside 6769.
  expectIndependentlyDecoded({
      {"CounterHwKey", fieldsOf(k53), "28135: 5\n35: 3\n"},
      {"CounterHwKeyMapEntry", fieldsOf(withCounter),
       "15702 {\n  28135: 5\n  35: 3\n}\n23154: 9\n"},
      {"LfibCounterHwKeyMapEntry", fieldsOf(LfibCounterHwKeyMapEntry(k53, Mpls::RouteKey(16, 2))),
       "15702 {\n  28135: 5\n  35: 3\n}\n1807 {\n  1: 16\n  2: 2\n}\n"},
      {"SubIntfCounterHwKeyMapEntry",
       fieldsOf(SubIntfCounterHwKeyMapEntry(k53, 7, Obnet::IntfId(0x10))),
       "15702 {\n  28135: 5\n  35: 3\n}\n20859: 7\n6769 {\n  6769: 16\n}\n"},
      {"DecapGroupCounterHwKey", fieldsOf(DecapGroupCounterHwKey(7, CounterPtrType::soid)),
       "28135: 7\n25563: 2\n"},
      {"DecapGroupCounterHwKeyMapEntry",
       fieldsOf(DecapGroupCounterHwKeyMapEntry(
           DecapGroupCounterHwKey(7, CounterPtrType::inLifIndex),
           Tunnel::Decap::DecapGroupCounterKey(4, Obnet::IpGenAddr::v4(0x0a000001), 1))),
       "15702 {\n  28135: 7\n  25563: 1\n}\n23154 {\n  1: 4\n  2 {\n    2: \"\\n\\000\\000\\001\"\n  }\n"
       "  3: 1\n}\n"},
      {"EncryptedPfcCounterHwKeyMapEntry",
       fieldsOf(EncryptedPfcCounterHwKeyMapEntry(k53, Obnet::IntfId(1), 0x81)),
       "15702 {\n  28135: 5\n  35: 3\n}\n6769 {\n  6769: 1\n}\n7091: 129\n"},
      {"GreTunnelIntfCounterHwKeyMapEntry",
       fieldsOf(GreTunnelIntfCounterHwKeyMapEntry(k53, Obnet::IntfId(2))),
       "15702 {\n  28135: 5\n  35: 3\n}\n6769 {\n  6769: 2\n}\n"},
      {"NexthopCbfCounterHwKeyMapEntry",
       fieldsOf(NexthopCbfCounterHwKeyMapEntry(Qos::Varo::OverrideKey(1, 2, 3, 4), 300)),
       "14357 {\n  1: 1\n  2: 2\n  3: 3\n  4: 4\n}\n13939: 300\n"},
      {"VtepDecapCounterHwKey", fieldsOf(VtepDecapCounterHwKey(1, CounterPtrType::invalidType)),
       "28135: 1\n25563: 0\n"},
      {"VtepDecapCounterHwKeyMapEntry (no address)",
       fieldsOf(VtepDecapCounterHwKeyMapEntry(VtepDecapCounterHwKey(1, CounterPtrType::soid),
                                              Obnet::IpGenAddr())),
       "15702 {\n  28135: 1\n  25563: 2\n}\n28871 {\n  1: 0\n}\n"},
      {"VtepDecapCounterHwKeyMapEntry (IPv6)",
       fieldsOf(VtepDecapCounterHwKeyMapEntry(VtepDecapCounterHwKey(1, CounterPtrType::soid),
                                              Obnet::IpGenAddr::v6(v6))),
       "15702 {\n  28135: 1\n  25563: 2\n}\n28871 {\n  3: \" \\001\\r\\270\\000\\000\\000\\000\\000"
       "\\000\\000\\000\\000\\000\\000\\001\"\n}\n"},
      {"SviEgressCounterHwKeyMapEntry",
       fieldsOf(SviEgressCounterHwKeyMapEntry(k53, Bridging::VlanId(4094))),
       "15702 {\n  28135: 5\n  35: 3\n}\n7057: 4094\n"},
  });
}

TEST(CounterHwKeyWire, VtepAddressCarriesItsOwnLengthByte) {
  struct Case {
    Obnet::IpGenAddr addr;
    std::uint8_t length;
  };
  std::uint8_t const v6[16] = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  // The lengths count the nested address record. No address is a tag and a zero, 2 bytes. IPv4 is
  // a tag, a length and 4 bytes, so 6, and IPv6 is the same with 16 bytes, so 18.
  Case const cases[] = {
      {Obnet::IpGenAddr(), 2}, {Obnet::IpGenAddr::v4(0xc0a80101), 6}, {Obnet::IpGenAddr::v6(v6), 18}};
  for (auto const& c : cases) {
    VtepDecapCounterHwKeyMapEntry e(VtepDecapCounterHwKey(1, CounterPtrType::soid), c.addr);
    Bytes f = fieldsOf(e);
    // The key record's prefix is the padded one; find the address's tag
    // behind it and check the single length byte and what follows it.
    Bytes const keyRecord = recordOf(e.key());
    // The entry starts with the tag of its key and the whole key record, prefix included, so the
    // sum is the offset of the next tag.
    std::size_t at = 3 + keyRecord.size();  // tag of `key` is 3 bytes
    // Stops the test here if the entry is too short, because the lines below index up to at + 3.
    ASSERT_GT(f.size(), at + 3);
    EXPECT_EQ(hex(Bytes(f.begin() + at, f.begin() + at + 3)), "ba 8c 0e ") << "tag of vtepIp";
    EXPECT_EQ(f[at + 3], c.length);
    // Three tag bytes, one length byte and the address itself: nothing may follow the address,
    // which is the last field.
    EXPECT_EQ(f.size(), at + 4 + c.length);
    // isEq takes pointers, and the cast to a const reference gives the decoded result an address
    // that stays valid until the end of this expression.
    EXPECT_TRUE(VtepDecapCounterHwKeyMapEntry::isEq(&e, &static_cast<VtepDecapCounterHwKeyMapEntry const&>(
                                                        decodeRecord<VtepDecapCounterHwKeyMapEntry>(recordOf(e)))));
  }
}

// Every encodable type decodes what it wrote, and the cursor ends behind it.
TEST(CounterHwKeyWire, RoundTrips) {
  std::uint8_t const v6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9};
  // Both values sit at their upper limit: the index fills 32 bits and takes five varint bytes, and
  // 2048 is the highest fapId the decoder accepts.
  CounterHwKeyMapEntry withCounter(CounterHwKey(0xffffffff, FapId(2048)));
  // All 64 bits are set, which needs the longest varint, ten bytes.
  withCounter.counterKeyIs(FlexCounters::CounterIndex(~0ull));
  auto trip = [](auto const& v) { return roundTrips(v); };
  EXPECT_TRUE(trip(k53));
  EXPECT_TRUE(trip(CounterHwKey()));
  EXPECT_TRUE(trip(withCounter));
  EXPECT_TRUE(trip(LfibCounterHwKeyMapEntry(k53, Mpls::RouteKey(0xfffff, 7))));
  EXPECT_TRUE(trip(SubIntfCounterHwKeyMapEntry(k53, 0xffffffff, intf("Ethernet3/1"))));
  EXPECT_TRUE(trip(DecapGroupCounterHwKey(1, CounterPtrType::soid)));
  EXPECT_TRUE(trip(DecapGroupCounterHwKeyMapEntry(
      DecapGroupCounterHwKey(1, CounterPtrType::soid),
      Tunnel::Decap::DecapGroupCounterKey(3, Obnet::IpGenAddr::v6(v6), 4))));
  EXPECT_TRUE(trip(EncryptedPfcCounterHwKeyMapEntry(k53, intf("Ethernet1"), 0xff)));
  EXPECT_TRUE(trip(GreTunnelIntfCounterHwKeyMapEntry(k53, intf("Port-Channel10"))));
  EXPECT_TRUE(trip(NexthopCbfCounterHwKeyMapEntry(Qos::Varo::OverrideKey(1, 2, 3, 4), 5)));
  EXPECT_TRUE(trip(VtepDecapCounterHwKey(9, CounterPtrType::inLifIndex)));
  EXPECT_TRUE(trip(VtepDecapCounterHwKeyMapEntry(VtepDecapCounterHwKey(9, CounterPtrType::soid),
                                                 Obnet::IpGenAddr::v4(0x01020304))));
  EXPECT_TRUE(trip(SviEgressCounterHwKeyMapEntry(k53, Bridging::VlanId(1))));
  // The defaults have to pass the decoder's range checks as well: vlanId starts at 1, since 0
  // would be refused on reading.
  EXPECT_TRUE(trip(SviEgressCounterHwKeyMapEntry()));
}

TEST(CounterHwKeyWire, DecodingRules) {
  // An empty record: the default from nothing, the former value kept by
  // readMessage; the cursor moves past the prefix either way.
  Bytes empty{0x00};
  std::size_t consumed = 0;
  EXPECT_EQ(decodeRecord<CounterHwKey>(empty, &consumed), CounterHwKey(0, FapId(2048)));
  EXPECT_EQ(consumed, 1u);
  {
    Input in(empty);
    auto c = in.cursor();
    CounterHwKey k = k53;
    readMessage(c, k);
    EXPECT_EQ(k, k53);
    EXPECT_EQ(c.currentIdx_, 1u);
  }
  // Later fields win, order does not matter, unknown fields of each wire
  // type are skipped.
  Bytes shuffled = asRecord(cat({varintField(35, 7), varintField(1, 99), varintField(28135, 1),
                                 doubleField(2, 1.5), nestedField(3, varintField(1, 1)),
                                 varintField(28135, 4)}));
  // Field 28135 comes first as 1 and later as 4, so 4 stays. Field 35 stands before both and still
  // gives 7. Fields 1, 2 and 3 belong to no attribute of the key and leave no trace.
  EXPECT_EQ(decodeRecord<CounterHwKey>(shuffled), CounterHwKey(4, FapId(7)));
  // Enumerations outside their enumerators are stored as read.
  Bytes odd = asRecord(cat({varintField(28135, 1), varintField(25563, 200)}));
  EXPECT_EQ(static_cast<unsigned>(decodeRecord<DecapGroupCounterHwKey>(odd).counterPtrType()), 200u);
  // A nested record merges into the key it replaces only field by field.
  CounterHwKeyMapEntry e(k53);
  // The nested record carries only the index. The entry's fapId must stay 3; decoding into a fresh
  // key and assigning it would give 2048.
  Bytes onlyIndex = asRecord(nestedField(15702, varintField(28135, 8)));
  Input in(onlyIndex);
  auto c = in.cursor();
  readMessage(c, e);
  EXPECT_EQ(e.key(), CounterHwKey(8, FapId(3)));
}

// Malformed input raises before reading outside it and leaves what decoded
// before the fault.
TEST(CounterHwKeyWire, MalformedInput) {
  using Check = std::function<void(Bytes const&)>;
  auto asKey = [](Bytes const& b) { decodeRecord<CounterHwKey>(b); };
  auto asEntry = [](Bytes const& b) { decodeRecord<CounterHwKeyMapEntry>(b); };
  auto asSvi = [](Bytes const& b) { decodeRecord<SviEgressCounterHwKeyMapEntry>(b); };
  struct Case {
    char const* what;
    Check decode;
    Bytes input;
    bool range;  // a RangeException, else a PbReadException
    // Compared with the exact text of a RangeException; null in the other rows, where only the
    // exception type is checked.
    char const* message;
  };
  Bytes keyFields = fieldsOf(k53);
  Bytes truncated = asRecord(keyFields);
  // Drops the fapId value but keeps its tag, while the prefix still announces 7 bytes.
  truncated.pop_back();
  Bytes nestedTooLong = Bytes{0x05, 0xd2, 0xd5, 0x07, 0x09, 0x00};  // key record claims 9 of 2 bytes
  // Some rows are close neighbours on purpose. In the truncated varint, 0x85 announces another
  // byte but the record of 4 ends there. The field number past 29 bits has a tag whose low 32 bits
  // equal the tag of index, so a reader that cut the tag to 32 bits would accept it. A fapId of
  // 0x10000 fails on its width with a PbReadException, whereas 2049 fits 16 bits and fails only
  // the range check.
  Case const cases[] = {
      {"empty input", asKey, {}, false, nullptr},
      {"truncated record", asKey, truncated, false, nullptr},
      {"truncated varint", asKey, Bytes{0x04, 0xb8, 0xde, 0x0d, 0x85}, false, nullptr},
      {"prefix past the end", asKey, Bytes{0x7f, 0xb8, 0xde, 0x0d, 0x05}, false, nullptr},
      {"nested record longer than its parent", asEntry, nestedTooLong, false, nullptr},
      {"key as a varint", asEntry, asRecord(varintField(15702, 5)), false, nullptr},
      {"index as a record", asKey, asRecord(nestedField(28135, {})), false, nullptr},
      {"fapId as a double", asKey, asRecord(doubleField(35, 1.0)), false, nullptr},
      {"field number past 29 bits", asKey,
       asRecord(Bytes{0xb8, 0xde, 0x8d, 0x80, 0x80, 0x01, 0x05}), false, nullptr},
      {"fapId above a 16-bit varint", asKey, asRecord(varintField(35, 0x10000)), false, nullptr},
      {"fapId 2049", asKey, asRecord(varintField(35, 2049)), true, FapId::kRangeMessage},
      {"vlanId 0", asSvi, asRecord(varintField(7057, 0)), true, Bridging::kVlanIdRangeMessage},
      {"vlanId 4095", asSvi, asRecord(varintField(7057, 4095)), true, Bridging::kVlanIdRangeMessage},
  };
  for (auto const& c : cases) {
    if (c.range) {
      // EXPECT_THROW would check only the type, so the message is compared in a handler. Reaching
      // the line after the call means that the input was accepted.
      try {
        c.decode(c.input);
        ADD_FAILURE() << c.what << ": accepted";
      } catch (Dulo::RangeException const& e) {
        EXPECT_STREQ(e.what(), c.message) << c.what;
      }
    } else {
      EXPECT_THROW(c.decode(c.input), PbReadException) << c.what << ": " << hex(c.input);
    }
  }
  // The accepted boundaries.
  EXPECT_EQ(decodeRecord<CounterHwKey>(asRecord(varintField(35, 2048))).fapId(), FapId(2048));
  EXPECT_EQ(decodeRecord<SviEgressCounterHwKeyMapEntry>(asRecord(varintField(7057, 4094))).vlanId(),
            Bridging::VlanId(4094));
  // A fault leaves the fields read before it and the cursor behind the
  // prefix.
  Bytes late = asRecord(cat({varintField(28135, 6), doubleField(35, 2.0)}));
  Input in(late);
  auto cur = in.cursor();
  CounterHwKey k = k53;
  // The index 6 is stored before the double in field 35 raises, and fapId keeps the 3 it had from
  // k53.
  EXPECT_THROW(readMessage(cur, k), PbReadException);
  EXPECT_EQ(k, CounterHwKey(6, FapId(3)));
  EXPECT_EQ(cur.currentIdx_, 1u);
}

// The value operations' slot encodes and decodes generically; the sampled
// flow entry has none.
TEST(CounterHwKeyWire, ValueOperationsSlot) {
  auto const& ops = typeOf<CounterHwKey>().valueOps();
  // Has to stop the test, since the pointer is called below.
  ASSERT_NE(ops.encodeDecodeProtobuf, nullptr);
  Dulo::CircularBuffer buffer(4);
  Dulo::WriteBufferItr w(buffer);
  CounterHwKey k = k53;
  // The first argument is the destination and the second the source. With false the key is written
  // to the buffer iterator; with true, as below, a value is read from the cursor into storage.
  ops.encodeDecodeProtobuf(&w, &k, false);
  Bytes written(w.data(), w.data() + w.size());
  EXPECT_EQ(written, recordOf(k53));
  Input in(written);
  auto r = in.cursor();
  // Raw bytes with the key's size and alignment and no key in them yet, so the result can come
  // only from the decode call. std::launder then gives a valid pointer to the key made there.
  alignas(CounterHwKey) unsigned char storage[sizeof(CounterHwKey)];
  ops.encodeDecodeProtobuf(storage, &r, true);
  EXPECT_EQ(*std::launder(reinterpret_cast<CounterHwKey*>(storage)), k53);
  EXPECT_EQ(typeOf<SampFlowTrackCounterHwKeyMapEntry>().valueOps().encodeDecodeProtobuf, nullptr);
}

}  // namespace
