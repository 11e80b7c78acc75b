/*
 * Checks a two-byte header value whose 16 bits are shared by four fields: one bit of ppc, three of
 * opaqueAttributes, two of reserved and ten of inPpPort. The direct accessors are tested first,
 * then the same object through its text form, the reflection entry points and the operations
 * table. The last test pins the module's records, on which the reflected paths depend. Each test
 * builds its own objects and looks the type up by name, so their order does not matter.
 */
#include <gtest/gtest.h>

#include "tests/types/UnitSupport.h"
#include "types/Jericho2InternalHeaders/Jericho2InternalHeaders.h"

namespace {

using namespace UnitSupport;
using Hardware::Vede::Ptch2B;
namespace I = Dulo::Inspect;

// A function and not a global, so the lookup runs inside a test and not during static
// initialisation.
Vorl::VorlType ptch() { return typeNamed("Hardware::Vede::Ptch2B"); }

// A snapshot of all four fields, so that one comparison shows both the field that was set and the
// ones that must not move.
struct Fields {
  unsigned ppc, opaque, reserved, port;
  friend bool operator==(Fields const&, Fields const&) = default;
};
// The order must follow the members of Fields, because the braces fill them by position.
Fields fieldsOf(Ptch2B const& p) {
  return {p.ppc(), p.opaqueAttributes(), p.reserved(), p.inPpPort()};
}

TEST(Ptch2B, DefaultIsAllZero) {
  Ptch2B p;
  EXPECT_EQ(p.value(), 0);
  EXPECT_EQ(p.byte(0), 0);
  EXPECT_EQ(p.byte(1), 0);
  // Starts as true, so the false expected below can only come from the operation having written
  // it.
  bool differs = true;
  EXPECT_EQ(inspectWhole(ptch(), &differs, &p, I::opDiffersFromDefault), 0);
  EXPECT_FALSE(differs);
}

// Each setter masks its argument to the field's width and keeps the other
// fields; no argument is refused.
TEST(Ptch2B, SettersMaskAndKeepTheOtherFields) {
  // The stored value is the argument cut to the field's width: 9 is binary 1001 and leaves 1 in
  // three bits, while 1025 is 0x401 and leaves 1 in ten bits.
  enum Field { ppc, opaque, reserved, port };
  struct Case {
    Field field;
    unsigned argument, stored;
  } cases[] = {{ppc, 2, 0},      {ppc, 3, 1},      {opaque, 9, 1},    {opaque, 7, 7},
               {reserved, 7, 3}, {reserved, 4, 0}, {port, 1025, 1},   {port, 0x3ff, 0x3ff},
               {port, 0xffff, 0x3ff}};
  for (auto c : cases) {
    // Starts from mixed bits, with ppc 0 and inPpPort 0x25a, and changes only one expected field,
    // so a setter that spills into its neighbours is noticed.
    Ptch2B p(0x5a5a);
    Fields expected = fieldsOf(p);
    switch (c.field) {
      case ppc: p.ppcIs(static_cast<std::uint8_t>(c.argument)); expected.ppc = c.stored; break;
      case opaque: p.opaqueAttributesIs(static_cast<std::uint8_t>(c.argument)); expected.opaque = c.stored; break;
      case reserved: p.reservedIs(static_cast<std::uint8_t>(c.argument)); expected.reserved = c.stored; break;
      case port: p.inPpPortIs(static_cast<std::uint16_t>(c.argument)); expected.port = c.stored; break;
    }
    EXPECT_EQ(fieldsOf(p), expected) << c.field << " " << c.argument;
  }
}

TEST(Ptch2B, FieldsComposeTheWireBytes) {
  Ptch2B p;
  // Each field at its maximum gives 0xffff, which shows that the 1, 3, 2 and 10 bits fill the word
  // without a gap.
  p.inPpPortIs(0x3ff);
  p.ppcIs(1);
  p.opaqueAttributesIs(7);
  p.reservedIs(3);
  EXPECT_EQ(p.value(), 0xffff);
  EXPECT_EQ(p.byte(0), 0xff);

  // Only the top and bottom bits are set, which places ppc in bit 15 and the low end of inPpPort
  // in bit 0. The high byte comes first, so byte 0 is 128.
  Ptch2B q(0x8001);
  EXPECT_EQ(q.ppc(), 1);
  EXPECT_EQ(q.inPpPort(), 1);
  EXPECT_EQ(q.opaqueAttributes(), 0);
  EXPECT_EQ(q.byte(0), 128);
  EXPECT_EQ(q.byte(1), 1);
  EXPECT_EQ(textOf(ptch(), q), "Hardware::Vede::Ptch2B(v0=128, v1=1)");
}

TEST(Ptch2B, TextRoundTripAndErrors) {
  auto t = ptch();
  for (std::uint16_t v : {0x0000, 0x8001, 0x1234, 0xffff}) {
    Ptch2B p(v);
    EXPECT_EQ(fromText<Ptch2B>(t, textOf(t, p)), p) << v;
  }
  // Numbers may be hexadecimal or decimal, and spaces inside the parentheses are accepted: 0x12
  // and 52, which is 0x34, give 0x1234.
  EXPECT_EQ(fromText<Ptch2B>(t, "Hardware::Vede::Ptch2B( v0 = 0x12 , v1=52 )").value(), 0x1234);
  std::string e = errorOf<Dulo::RangeException>(
      [&] { fromText<Ptch2B>(t, "Hardware::Vede::Ptch2B(v0=256, v1=0)"); });
  EXPECT_NE(e.find("v0"), std::string::npos) << e;
  e = errorOf<Dulo::RangeException>([&] { fromText<Ptch2B>(t, "Hardware::Vede::Ptch2B(v0=1, v1=300)"); });
  EXPECT_NE(e.find("v1"), std::string::npos) << e;
  // Text after the closing parenthesis is refused, even a single space.
  EXPECT_THROW(fromText<Ptch2B>(t, "Hardware::Vede::Ptch2B(v0=1, v1=3) "), Dulo::ParseException);
  EXPECT_NO_THROW(fromText<Ptch2B>(t, "Hardware::Vede::Ptch2B(v0=1, v1=3)"));
  EXPECT_THROW(fromText<Ptch2B>(t, "Hardware::Vede::Ptch2B(v0=1, v1=3)x"), Dulo::ParseException);
  // The name must be the type's own; that of its base, Obnet::NetU16, is not accepted.
  EXPECT_THROW(fromText<Ptch2B>(t, "Obnet::NetU16(v0=1, v1=3)"), Dulo::ParseException);
}

TEST(Ptch2B, ReflectionOfTheBitFields) {
  auto t = ptch();
  Ptch2B p(0x8001);
  std::uint8_t b = 0;
  std::uint16_t w = 0;
  EXPECT_EQ(inspect(t, &b, &p, 130, I::opGet), 0);
  EXPECT_EQ(b, 1);
  EXPECT_EQ(inspect(t, &w, &p, 133, I::opGet), 0);
  EXPECT_EQ(w, 1);
  // A reflected write masks like the direct setter: 9 is stored as 1, and 0x7ff below as 0x3ff.
  std::uint8_t nine = 9;
  EXPECT_EQ(inspect(t, nullptr, &p, 131, I::opSet, nullptr, &nine), 0);
  EXPECT_EQ(p.opaqueAttributes(), 1);
  std::uint16_t port = 0x7ff;
  EXPECT_EQ(inspect(t, nullptr, &p, 133, I::opSet, nullptr, &port), 0);
  EXPECT_EQ(p.inPpPort(), 0x3ff);
  EXPECT_EQ(p.ppc(), 1);
  EXPECT_EQ(inspect(t, &b, &p, 132, I::opDel), I::resultUnsupported);
  // 129 and 134 lie just outside the fields' ids 130 to 133. Id 2 is an attribute of the base
  // type, for which this type's entry does not answer.
  for (Dulo::FieldId id : {2, 129, 134})
    EXPECT_EQ(t.interface().inspectOperation(&b, &p, descriptorWithId(id), I::opGet, nullptr, nullptr),
              I::resultNoAttr);

  // The pair tells numeric order from raw memory order: the stored bytes are 01 00 and 00 ff,
  // which a little-endian host would load as 0x0001 and 0xff00 and so order the other way.
  Ptch2B a(0x0100), c(0x00ff);
  bool r = false;
  EXPECT_EQ(inspectWhole(t, &r, &a, I::opLess, &c), 0);
  EXPECT_FALSE(r);  // 0x0100 orders after 0x00ff
  EXPECT_EQ(inspectWhole(t, &r, &c, I::opLess, &a), 0);
  EXPECT_TRUE(r);
  EXPECT_EQ(inspectWhole(t, &r, &a, I::opEqual, &a), 0);
  EXPECT_TRUE(r);
  EXPECT_EQ(inspectWhole(t, &r, &a, I::opCount), I::resultUnsupported);
}

TEST(Ptch2B, OperationsAndConstructionFromArguments) {
  auto t = ptch();
  std::uint16_t v = 0x8001;
  void* args[] = {&v};
  Ptch2B built(0x1111);
  t.interface().constructFromCtorArgs(&built, args);
  EXPECT_EQ(built.value(), 0x8001);
  auto const& ops = opsOf(t);
  EXPECT_EQ(ops.getHash(&built, t.descriptor()), built.Obnet::NetU16::hash(0));
  EXPECT_EQ(ops.encodeDecodeProtobuf, nullptr);
  // Filled with 9 so that the zeros must have been written. A null source builds the default
  // value, a non-null one is copied, high byte first.
  alignas(Ptch2B) unsigned char storage[2] = {9, 9};
  ops.construct(storage, nullptr);
  EXPECT_EQ(storage[0], 0);
  EXPECT_EQ(storage[1], 0);
  ops.construct(storage, &built);
  EXPECT_EQ(storage[0], 0x80);
  EXPECT_EQ(storage[1], 0x01);
}

TEST(Jericho2InternalHeaders, Module) {
  auto const& m = jericho2InternalHeadersModule;
  expectModule(m, 1, 4, {{&obnetNetUModule, 1}});
  auto t = ptch();
  expectType(t, 0x1, 4, 0);  // base: type reference 0, Obnet::NetU16
  EXPECT_EQ(t.record().size(), 2u);
  EXPECT_EQ(t.record().alignment(), 1u);
  EXPECT_EQ(refName(m, 0), "Obnet::NetU16");
  char const* names[] = {"ppc", "opaqueAttributes", "reserved", "inPpPort"};
  // The ids run without a gap in the order of names, so id - 130 is the index. Only inPpPort, the
  // one 16-bit field, has a different value type.
  for (Dulo::FieldId id = 130; id <= 133; ++id) {
    expectAttr(t, id, names[id - 130], 0x1800, 0);
    EXPECT_EQ(recordOf(t, id).offset, 0xFFFF);
    EXPECT_EQ(recordOf(t, id).valueType, id == 133 ? -7 : -5);
  }
  expectArgs(m, t.record().ctorList, {{"value", "U16"}});
}

}  // namespace
