// The value operation tables and whole-value reflection of generated value
// types, reached as the runtime reaches them: through the interface records.
#include <gtest/gtest.h>

#include "GenTestTypes.gen.h"

namespace {

using namespace Dulo::Inspect;
using GenTest::Code;
using GenTest::Pair;

Vorl::VorlType typeOf(char const* name) { return Vorl::TypeRegistry::instance().type(name); }

TEST(ValueOps, ConstructCopyDestroy) {
  auto t = typeOf("GenTest::Pair");
  // Raw aligned storage, because construct builds the object in place. No destructor runs for
  // these arrays by themselves, so each construct needs a matching destroy.
  alignas(Pair) unsigned char a[sizeof(Pair)], b[sizeof(Pair)];
  // A null source asks for the default value: first is 0 and second is 7. A non-null source, as in
  // the second construct below, is copied.
  t.valueOps().construct(a, nullptr);
  auto& pa = *reinterpret_cast<Pair*>(a);
  EXPECT_EQ(pa.first(), 0u);
  EXPECT_EQ(pa.second(), 7u);
  pa.secondIs(3);
  t.valueOps().construct(b, a);
  EXPECT_EQ(*reinterpret_cast<Pair*>(b), pa);
  t.valueOps().destroy(a);
  t.valueOps().destroy(b);
  EXPECT_EQ(t.valueOps().unused, nullptr);
}

TEST(ValueOps, TextRoundTrip) {
  auto t = typeOf("GenTest::Pair");
  Pair p(1);
  p.secondIs(2);
  Dulo::String text = t.valueOps().encodeToString(&p, t.descriptor(), 0);
  EXPECT_EQ(text.view(), "GenTest::Pair(first=1, second=2)");
  EXPECT_EQ(fmt::format("{}", p), "GenTest::Pair(first=1, second=2)");
  Pair q;
  t.valueOps().decodeFromString(&q, text, t.descriptor(), 0);
  EXPECT_EQ(q, p);
  // Decoding must consume the whole text and find the attributes in declared order, so both a
  // trailing x and a swapped pair raise an exception.
  EXPECT_ANY_THROW(t.valueOps().decodeFromString(&q, "GenTest::Pair(first=1, second=2) x", t.descriptor(), 0));
  EXPECT_ANY_THROW(t.valueOps().decodeFromString(&q, "GenTest::Pair(second=2, first=1)", t.descriptor(), 0));
  EXPECT_EQ(q, p);  // unchanged by the failures
}

TEST(ValueOps, SingleAttributeTextIsTheValueAlone) {
  auto t = typeOf("GenTest::Code");
  Code c(42);
  EXPECT_EQ(t.valueOps().encodeToString(&c, t.descriptor(), 0).view(), "42");
  t.valueOps().decodeFromString(&c, "43", t.descriptor(), 0);
  EXPECT_EQ(c.value(), 43);
  // Written as try and catch instead of EXPECT_THROW because the message matters too: it has to
  // name the attribute, "value", that was out of range.
  try {
    t.valueOps().decodeFromString(&c, "300", t.descriptor(), 0);
    FAIL() << "out of range";
  } catch (Dulo::RangeException const& e) {
    EXPECT_NE(e.msg().view().find("value"), std::string_view::npos) << e.msg().view();
  }
}

TEST(ValueOps, HashOrNonHashable) {
  auto pt = typeOf("GenTest::Pair");
  Pair p(5);
  // The table's hash equals the type's own hash with seed 0.
  EXPECT_EQ(pt.valueOps().getHash(&p, pt.descriptor()), p.hash(0));
  EXPECT_NE(p.hash(0), Pair(6).hash(0));
  auto ct = typeOf("GenTest::Code");
  Code c(1);
  // A type that cannot be hashed still has a function in this slot, one that throws. Testing the
  // slot for null therefore does not tell whether a type is hashable.
  EXPECT_THROW(ct.valueOps().getHash(&c, ct.descriptor()), Dulo::InvalidArgumentException);
}

TEST(ValueOps, ProtocolBufferSlot) {
  auto pt = typeOf("GenTest::Pair");
  auto ct = typeOf("GenTest::Code");
  EXPECT_EQ(pt.valueOps().encodeDecodeProtobuf, nullptr);
  EXPECT_EQ(pt.record().typeBits(), 0x1u);
  ASSERT_NE(ct.valueOps().encodeDecodeProtobuf, nullptr);
  EXPECT_EQ(ct.record().typeBits(), 0x10401u);
  Code c(1);
  // The slot is filled for this type, yet calling it ends the process with a message. EXPECT_DEATH
  // makes the call in a child process, so the test itself goes on.
  EXPECT_DEATH(ct.valueOps().encodeDecodeProtobuf(nullptr, &c, true), "protocol-buffer");
}

TEST(ValueReflection, WholeValueOperations) {
  auto t = typeOf("GenTest::Pair");
  auto inspect = t.interface().inspectOperation;
  Pair byDefault, other(4);
  // Starts as true, the opposite of the first expected answer, so that a call which writes nothing
  // fails the test.
  bool out = true;
  EXPECT_EQ(inspect(&out, &byDefault, {}, opDiffersFromDefault, nullptr, nullptr), resultDone);
  EXPECT_FALSE(out);
  EXPECT_EQ(inspect(&out, &other, {}, opDiffersFromDefault, nullptr, nullptr), resultDone);
  EXPECT_TRUE(out);
  EXPECT_EQ(inspect(&out, &other, {}, opEqual, &other, nullptr), resultDone);
  EXPECT_TRUE(out);
  // The default has first 0 and the other has first 4, with second 7 in both, so the default is
  // the smaller.
  EXPECT_EQ(inspect(&out, &byDefault, {}, opLess, &other, nullptr), resultDone);
  EXPECT_TRUE(out);
  EXPECT_EQ(inspect(&out, &byDefault, {}, opCall, &other, nullptr), resultUnsupported);
  Code c(1);
  auto cinspect = typeOf("GenTest::Code").interface().inspectOperation;
  // A value type without an order answers resultUnsupported, while a node answers resultNoAttr to
  // a whole-value operation.
  EXPECT_EQ(cinspect(&out, &c, {}, opLess, &c, nullptr), resultUnsupported);  // not ordered
}

TEST(ValueReflection, AttributesAndConstants) {
  auto t = typeOf("GenTest::Pair");
  Pair p(8);
  std::uint8_t limit = 0;
  // Ids of this value type start at 2: first, second and then the constant limit at 4. The
  // constant can be read but not set, and 5 is past the end.
  EXPECT_EQ(Vorl::Generic::inspect(t, &p, 4, opGet, &limit), resultDone);
  EXPECT_EQ(limit, 9);
  EXPECT_EQ(Vorl::Generic::inspect(t, &p, 4, opSet, &limit, nullptr, &limit), resultUnsupported);
  std::uint16_t second = 11;
  EXPECT_EQ(Vorl::Generic::inspect(t, &p, 3, opSet, nullptr, nullptr, &second), resultDone);
  EXPECT_EQ(p.second(), 11u);  // in place
  std::uint32_t first = 0;
  EXPECT_EQ(Vorl::Generic::inspect(t, &p, 2, opGet, &first), resultDone);
  EXPECT_EQ(first, 8u);
  EXPECT_EQ(Vorl::Generic::inspect(t, &p, 5, opGet, &first), resultNoAttr);
}

TEST(ValueReflection, ConstructionFromConstructorArguments) {
  auto t = typeOf("GenTest::Pair");
  std::uint32_t first = 12;
  // The array holds only the arguments in the constructor's list. second is not among them and so
  // cannot be given here.
  void* args[] = {&first};
  alignas(Pair) unsigned char storage[sizeof(Pair)];
  t.interface().constructFromCtorArgs(storage, args);
  auto& p = *reinterpret_cast<Pair*>(storage);
  EXPECT_EQ(p.first(), 12u);
  EXPECT_EQ(p.second(), 7u);  // outside the list: its default
  // The object lives in raw storage, so its destructor has to be called by hand.
  p.~Pair();
}

TEST(ValueRecords, FlagsOfValueAttributes) {
  auto t = typeOf("GenTest::Pair");
  // A module keeps the attributes of its types in one array, and firstAttr is where this type's
  // begin. So a[0], a[1] and a[2] are the attributes with ids 2, 3 and 4.
  auto const* a = t.module->attrs + t.record().firstAttr;
  EXPECT_EQ(a[0].flags, 0x2C00);
  EXPECT_EQ(a[0].attrBits(), 0x4201u);
  EXPECT_EQ(a[1].flags, 0x1C00);
  EXPECT_EQ(a[1].attrBits(), 0x0201u);
  EXPECT_EQ(a[2].flags, 0x2808);
  EXPECT_EQ(a[2].attrBits(), 0u);
  // The constant is not stored in the object, so its record carries 0xFFFF in place of a real
  // offset.
  EXPECT_EQ(a[2].offset, 0xFFFF);
  EXPECT_EQ(a[2].valueType, -5);
}

}  // namespace
