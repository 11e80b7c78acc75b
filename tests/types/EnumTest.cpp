// One-byte enumerations: their records, the runtime's generic operations
// and their text inside a value type.
#include <sstream>

#include <gtest/gtest.h>

#include "GenTestTypes.gen.h"

namespace {

using namespace Dulo::Inspect;
using GenTest::Color;
using GenTest::Paint;

Vorl::VorlType colorType() { return Vorl::TypeRegistry::instance().type("GenTest::Color"); }

TEST(Enumeration, Records) {
  auto t = colorType();
  ASSERT_TRUE(t);
  EXPECT_EQ(t.record().typeBits(), 0x10025u);
  EXPECT_EQ(t.record().base, TypeRecord::kBaseEnum);
  EXPECT_EQ(t.record().size(), 1u);
  EXPECT_EQ(t.record().ctorList, 0);
  EXPECT_EQ(t.interface().operations, &InspectEnumFnTable<std::uint8_t>::fnTable);
  EXPECT_EQ(t.interface().constructFromCtorArgs, nullptr);
  // The enumerators' records lie side by side in the module's shared attribute array, starting at
  // firstAttr.
  for (unsigned i = 0; i < 3; ++i) {
    unsigned index = t.record().firstAttr + i;
    auto const& a = t.module->attrs[index];
    EXPECT_EQ(a.id, index);  // the record's index in the module
    EXPECT_EQ(a.flags, 0x2888);
    EXPECT_EQ(a.keyType, 0);
    // An enumerator's value type refers back to the enumeration itself.
    EXPECT_EQ(Vorl::referencedType(t.module, a.valueType), t);
  }
  // The third record carries its enumerator's number, 5 for blue, in extra.
  EXPECT_EQ(t.module->attrs[t.record().firstAttr + 2].extra, 5u);
  auto const& d = Vorl::enumDescriptionOf(t);
  ASSERT_EQ(d.count, 3u);
  EXPECT_STREQ(d.enumerators[1].name, "green");
  EXPECT_EQ(d.enumerators[1].value, 2u);
}

TEST(Enumeration, EnumerationSupportThroughTheTypeReference) {
  EXPECT_EQ(Vorl::EnumType<std::uint8_t>::instance(std::string_view("blue"), colorType()), 5);
  // Green is 2 and blue is 5, so 3 lies between them but belongs to no enumerator and is refused.
  EXPECT_THROW(Vorl::EnumType<std::uint8_t>::instance(3u, colorType()), Dulo::RangeException);
  EXPECT_EQ(GenTest::stringValue(Color::green), "green");
  std::ostringstream os;
  os << Color::red;
  EXPECT_EQ(os.str(), "red");
  EXPECT_EQ(fmt::format("{}", Color::blue), "blue");
}

TEST(Enumeration, GenericOperations) {
  auto t = colorType();
  auto const& ops = InspectEnumFnTable<std::uint8_t>::fnTable;
  // Starts at 9 so that the 0 expected below can only have been written by construct.
  std::uint8_t v = 9;
  ops.construct(&v, nullptr);
  EXPECT_EQ(v, 0);
  ops.decodeFromString(&v, "green", t.descriptor(), 0);
  EXPECT_EQ(v, 2);
  // Decoding takes a number as well as a name.
  ops.decodeFromString(&v, "5", t.descriptor(), 0);
  EXPECT_EQ(v, 5);
  EXPECT_ANY_THROW(ops.decodeFromString(&v, "purple", t.descriptor(), 0));
  // A valid name followed by more text is refused as a whole, and after both failures v still
  // holds the earlier 5.
  EXPECT_ANY_THROW(ops.decodeFromString(&v, "red x", t.descriptor(), 0));
  EXPECT_EQ(v, 5);
  EXPECT_EQ(ops.encodeToString(&v, t.descriptor(), 0), "blue");
  std::uint8_t red = 1;
  bool out = false;
  // The empty descriptor selects the whole value: red is 1 and v is 5, so less-than answers true.
  EXPECT_EQ(InspectEnumFnTable<std::uint8_t>::inspectOperation(&out, &red, {}, opLess, &v, nullptr),
            resultDone);
  EXPECT_TRUE(out);
  std::uint8_t value = 0;
  auto green = Dulo::FieldDescriptor::of(t.module, static_cast<std::uint16_t>(t.record().firstAttr + 1));
  // Getting an enumerator's attribute gives that enumerator's constant and not the object's value:
  // the object is 1, the answer 2.
  EXPECT_EQ(InspectEnumFnTable<std::uint8_t>::inspectOperation(&value, &red, green, opGet, nullptr, nullptr),
            resultDone);
  EXPECT_EQ(value, 2);
}

TEST(Enumeration, InsideAValueType) {
  // Only the color is given; coats takes its default of 1, as the text below shows.
  Paint p(Color::green);
  EXPECT_EQ(fmt::format("{}", p), "GenTest::Paint(color=green, coats=1)");
  auto q = Vorl::strepToValue<Paint>("GenTest::Paint(color=blue, coats=2)");
  EXPECT_EQ(q.color(), Color::blue);
  EXPECT_EQ(q.coats(), 2);
  // Both attributes of p are smaller (2 against 5, 1 against 2), so the order in which they are
  // compared does not matter.
  EXPECT_TRUE(p < q);
  // An unknown enumerator name makes the parse of the enclosing value fail too.
  EXPECT_ANY_THROW(Vorl::strepToValue<Paint>("GenTest::Paint(color=teal, coats=2)"));
}

}  // namespace
