// The protocol-buffer form as the type runtime reaches it: through the value
// operations that each unit's type module records. Every encodable type's
// default and one value with every field off its default are written by
// the module's entry, read back by an independent decoder, and decoded by
// the module's entry again; types without the form have no entry.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "support/Protoc.h"
#include "tables/LatencyCounterTable/LatencyCounterTable.gen.h"
#include "tables/MaxQueueSizeCounterTable/MaxQueueSizeCounterTable.gen.h"
#include "tables/MplsLfibVirtualPortMap/MplsLfibVirtualPortMap.gen.h"
#include "tables/Prge/Prge.gen.h"
#include "tables/Srv6CountersHwKeyMapTable/Srv6CountersHwKeyMapTable.gen.h"
#include "tables/SubIntfOutLifVaroTypes/SubIntfOutLifVaroTypes.gen.h"
#include "tables/TableSamples.h"
#include "tables/TableTypesSupport.h"
#include "tables/VedeCounterHwKey/VedeCounterHwKey.gen.h"
#include "tables/VedeQosVaroTypes/VedeQosVaroTypes.gen.h"
#include "tables/VedeRecircPortTypes/VedeRecircPortTypes.gen.h"

namespace {

using namespace Hardware::Vede;
using namespace TableTypes;

// T is named only through the static type of a null pointer, which selects the vorlTypeOf
// overload; no T object exists behind it.
template <class T>
Vorl::VorlType typeOf() {
  return vorlTypeOf(static_cast<T const*>(nullptr));
}

// The whole record the module's entry writes for a value.
Bytes writtenByModule(Vorl::VorlType t, void const* value) {
  // A missing entry is recorded as a non-fatal failure, because gtest's ASSERT macros cannot be
  // used in a function that returns a value. The caller then gets an empty record.
  auto entry = t.valueOps().encodeDecodeProtobuf;
  if (!entry) {
    ADD_FAILURE() << t.name() << " has no protocol-buffer entry";
    return {};
  }
  // The entry takes its destination first and its source second, and the last argument gives the
  // direction: false writes the value to the cursor, true fills storage from one. One signature
  // serves both, so the source pointer is not const and the cast is needed.
  return PbTest::encode([&](Dulo::WriteBufferItr& c) { entry(&c, const_cast<void*>(value), false); });
}

// The fields of a record: what follows its length prefix.
Bytes fieldsOfRecord(Bytes const& rec) {
  // The prefix is a varint, whose bytes have the high bit set except the last. The loop stops on
  // that last byte and i + 1 steps past it: prefix 07 skips one byte, prefix 80 01 (128) skips
  // two. The min keeps an empty record, or one made only of continuation bytes, from running past
  // the end.
  std::size_t i = 0;
  while (i < rec.size() && (rec[i] & 0x80)) ++i;
  return Bytes(rec.begin() + std::min(i + 1, rec.size()), rec.end());
}

// One encodable type: its default and an off-default value, each with what
// the independent decoder prints for its fields.
struct WireCase {
  std::string name;
  Vorl::VorlType type;
  std::function<std::shared_ptr<void>(bool offDefault)> make;
  std::function<bool(void const*, void const*)> equal;
  // An empty text means that the default's printed form is not compared; the default is still
  // decoded and round-tripped.
  std::string defaultText;
  std::string valueText;
};

// Erases T so that differing types share one parameter list. T must be default-constructible and
// copyable and offer isEq over untyped pointers. The closure keeps its own copy of the value, and
// the deleter casts back to T because a void pointer cannot be deleted.
template <class T>
WireCase wireCase(char const* name, T value, std::string defaultText, std::string valueText) {
  return {name, typeOf<T>(),
          [value](bool off) { return std::shared_ptr<void>(new T(off ? value : T()), [](void* p) { delete static_cast<T*>(p); }); },
          [](void const* a, void const* b) { return T::isEq(a, b); }, std::move(defaultText),
          std::move(valueText)};
}

// The list is built on the first call and lives until the process ends, so the returned reference
// stays valid.
std::vector<WireCase> const& wireCases() {
  static std::vector<WireCase> const cases = [] {
    CounterHwKey k53(5, FapId(3));
    CounterHwKeyMapEntry withCounter(k53);
    withCounter.counterKeyIs(FlexCounters::CounterIndex(9));
    LatencyEndToEndHistogramEntry h = TableSamples::histogramEntry();
    LatencyEndToEndMaxEntry m = TableSamples::maxEntry();
    MaxQueueSizeCounterEntry q = TableSamples::queueEntry();
    MplsLfibVirtualPortMapEntry v(MplsLfibVirtualPortMapKey(FapId(2), LocalCoreId(1), MplsLfibVirtualPortId(7)));
    v.sysPhyPortIdIs(SystemPhyPortId(100));
    SubIntfLocalOutLifKey lk(Outlif(7), Obnet::IntfId(1));
    lk.isMcastOutAcIs(true);
    // The set bits, 1111110, lie within the prefix length of 7 used below. The decoder prints the
    // first byte in octal, so 0xfc appears as \374.
    std::uint8_t const addr[16] = {0xfc, 0};
    // The key (5, 3) as a nested message, shared by the entries that embed it; hence the extra
    // indentation compared with the bare CounterHwKey text.
    std::string const k53Text = "15702 {\n  28135: 5\n  35: 3\n}\n";
    // The decoder has no schema, so texts show field numbers and raw values. Eight-byte fixed
    // fields print as hex: 0x4000000000000000 is the double 2.0 and 0x3fe0000000000000 is 0.5.
    // Several values need long varints, such as 72057594037927939, which is 2^56 + 3, and 1ull <<
    // 63. Defaults need not be zero: field 35 starts at 2048 and field 7057 at 1.
    return std::vector<WireCase>{
        wireCase("CounterHwKey", k53, "28135: 0\n35: 2048\n", "28135: 5\n35: 3\n"),
        wireCase("CounterHwKeyMapEntry", withCounter, "15702 {\n  28135: 0\n  35: 2048\n}\n23154: 0\n",
                 k53Text + "23154: 9\n"),
        wireCase("SubIntfCounterHwKeyMapEntry", SubIntfCounterHwKeyMapEntry(k53, 7, Obnet::IntfId(0x10)),
                 "15702 {\n  28135: 0\n  35: 2048\n}\n20859: 0\n6769 {\n  6769: 0\n}\n",
                 k53Text + "20859: 7\n6769 {\n  6769: 16\n}\n"),
        wireCase("DecapGroupCounterHwKey", DecapGroupCounterHwKey(7, CounterPtrType::soid),
                 "28135: 0\n25563: 0\n", "28135: 7\n25563: 2\n"),
        wireCase("EncryptedPfcCounterHwKeyMapEntry", EncryptedPfcCounterHwKeyMapEntry(k53, Obnet::IntfId(1), 0x81),
                 "15702 {\n  28135: 0\n  35: 2048\n}\n6769 {\n  6769: 0\n}\n7091: 0\n",
                 k53Text + "6769 {\n  6769: 1\n}\n7091: 129\n"),
        wireCase("SviEgressCounterHwKeyMapEntry", SviEgressCounterHwKeyMapEntry(k53, Bridging::VlanId(4094)),
                 "15702 {\n  28135: 0\n  35: 2048\n}\n7057: 1\n", k53Text + "7057: 4094\n"),
        wireCase("LatencyEndToEndHistogramEntry", h, "",
                 "15702 {\n  11348 {\n    6769: 72057594037927939\n  }\n  30206: 3\n  156: 9\n}\n4642: 10\n25015: 4\n"),
        wireCase("LatencyEndToEndMaxEntry", m, "",
                 "5883 {\n  11348 {\n    6769: 72057594037927939\n  }\n  30206: 56\n}\n8111: 5\n"
                 "3926: 0x4000000000000000\n10148: 6\n16962: 0x3fe0000000000000\n"),
        wireCase("MaxQueueSizeCounterEntry", q, "", "15702 {\n  14290: 1099511627776\n}\n6053: 3\n27704: 7\n"),
        wireCase("MplsLfibVirtualPortMapEntry", v, "",
                 "15702 {\n  35: 2\n  3575: 1\n  4292 {\n    14290: 7\n  }\n}\n17325: 100\n"),
        wireCase("PrgeProgramEntry", PrgeProgramEntry(PrgeProgramKey(PrgeProgram(0), FapId(9)), 1ull << 63), "",
                 "15702 {\n  5077: 0\n  35: 9\n}\n12667: 9223372036854775808\n"),
        wireCase("Srv6EndpointCountersHwKeyMapEntry", Srv6EndpointCountersHwKeyMapEntry(Obnet::Ip6Prefix(addr, 7), 11), "",
                 "25799 {\n  1: \"\\374\\000\\000\\000\\000\\000\\000\\000\\000\\000\\000\\000\\000\\000\\000\\000\"\n"
                 "  2: 7\n}\n23456: 11\n"),
        wireCase("SubIntfGlobalOutLifEntry", SubIntfGlobalOutLifEntry(Outlif(5), Obnet::IntfId(2)), "",
                 "15702: 5\n31317 {\n  6769: 2\n}\n"),
        wireCase("SubIntfLocalOutLifEntry", SubIntfLocalOutLifEntry(lk, Obnet::IntfId(2)), "",
                 "15702 {\n  30417: 7\n  12752 {\n    6769: 1\n  }\n  4639: 1\n}\n31317 {\n  6769: 2\n}\n"),
    };
  }();
  return cases;
}

class ModuleWire : public testing::TestWithParam<WireCase> {};

// gtest finds this by argument type when it prints a parameter; without it a failure would show
// the raw bytes of the struct.
void PrintTo(WireCase const& c, std::ostream* os) { *os << c.name; }

// The round trip alone would pass if writing and reading shared a mistake, so the text from the
// other decoder is checked first.
TEST_P(ModuleWire, DefaultAndValueDecodeIndependentlyAndRoundTrip) {
  WireCase const& c = GetParam();
  EXPECT_TRUE(c.type.record().typeBits() & 0x10000u) << c.name;
  for (bool off : {false, true}) {
    SCOPED_TRACE(off ? "off default" : "default");
    auto value = c.make(off);
    Bytes rec = writtenByModule(c.type, value.get());
    // The raw decoder expects a bare message, so the length prefix is removed here; the module's
    // entry below reads the record with its prefix.
    auto r = PbTest::protocDecodeRaw(fieldsOfRecord(rec));
    EXPECT_TRUE(r.parsed) << r.text;
    std::string const& expected = off ? c.valueText : c.defaultText;
    // Every stored attribute is written, defaults included.
    if (!expected.empty()) {
      EXPECT_EQ(r.text, expected) << hex(rec);
    }
    if (off) {
      // The two encodings must differ, or a sample equal to the default would make the second pass
      // prove nothing. This matters most where no default text is given.
      EXPECT_NE(r.text, PbTest::protocDecodeRaw(fieldsOfRecord(writtenByModule(c.type, c.make(false).get()))).text);
    }
    // Decoded by the module's entry into raw storage: the value comes back.
    Input in(rec);
    Dulo::ReadBufferItr cursor = in.cursor();
    // A byte vector promises no alignment for the type. For alignments up to 8 the start moves by
    // at most 7 bytes, which the 8 spare bytes cover.
    std::vector<std::uint8_t> storage(c.type.record().size() + 8);
    void* at = storage.data();
    // std::align needs a variable here, as it reduces the space by the padding it used; it returns
    // null if the object would not fit.
    std::size_t space = storage.size();
    at = std::align(c.type.record().alignment(), c.type.record().size(), at, space);
    c.type.valueOps().encodeDecodeProtobuf(at, &cursor, true);
    // The cursor must end exactly at the record's end, prefix included, so a decode that stops
    // early is caught even if the value matches.
    EXPECT_EQ(cursor.currentIdx_, rec.size());
    EXPECT_TRUE(c.equal(at, value.get()));
    // The vector knows only bytes, so the decoded object must be destroyed by hand before the
    // storage goes. The checks above are EXPECTs, which do not return early and skip this.
    c.type.valueOps().destroy(at);
  }
}

// The case name becomes part of the test name, so it must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(TableUnits, ModuleWire, testing::ValuesIn(wireCases()),
                         [](auto const& info) { return info.param.name; });

// The example bytes of a counter hardware key, both ways through its module.
TEST(ModuleWireGolden, CounterHwKeyRecord) {
  Vorl::VorlType t = typeOf<CounterHwKey>();
  CounterHwKey k(5, FapId(3));
  Bytes rec = writtenByModule(t, &k);
  // Each field is a varint tag, the field number times 8 plus wire type 0, then its value. b8 de
  // 0d is 225080 = 28135 * 8, followed by 5; 98 02 is 280 = 35 * 8, followed by 3.
  EXPECT_EQ(hex(fieldsOfRecord(rec)), "b8 de 0d 05 98 02 03 ");
  Input in(rec);
  Dulo::ReadBufferItr cursor = in.cursor();
  alignas(CounterHwKey) unsigned char storage[sizeof(CounterHwKey)];
  t.valueOps().encodeDecodeProtobuf(storage, &cursor, true);
  EXPECT_TRUE(CounterHwKey::isEq(storage, &k));
}

// Types without the form: flag clear, no entry.
TEST(ModuleWireGolden, TypesWithoutTheFormHaveNoEntry) {
  for (Vorl::VorlType t : {typeOf<SampFlowTrackCounterHwKeyMapEntry>(), typeOf<PrgeConstants>(),
                           typeOf<EcnCounterConstants>(), typeOf<RecircPortKey>(),
                           typeOf<RecircPortStatusEntry>()}) {
    // The flag bit and the entry pointer are stored separately and must agree, so both are
    // checked. The type's name goes into the message because the loop sets no trace.
    EXPECT_EQ(t.record().typeBits() & 0x10000u, 0u) << t.name();
    EXPECT_EQ(t.valueOps().encodeDecodeProtobuf, nullptr) << t.name();
  }
}

}  // namespace
