/*
 * Pins down a one-byte value type as the runtime sees it. Each test finds the type by name and
 * drives it through its interface record, mostly with the UnitSupport helpers, using the type's
 * own C++ constructor and comparisons as the cross-check. The tests share no objects, so their
 * order does not matter. The last one compares the module's records with literal flags and
 * offsets, so a change to the type's declaration has to be repeated there.
 */
#include <gtest/gtest.h>

#include "tests/types/UnitSupport.h"
#include "types/VedeActionProfileTypes/VedeActionProfileTypes.h"

namespace {

using namespace UnitSupport;
using Hardware::Vede::ActionProfile;
namespace I = Dulo::Inspect;

Vorl::VorlType actionProfile() { return typeNamed("Hardware::Vede::ActionProfile"); }

TEST(ActionProfile, DefaultIsZeroAndNoBoundIsChecked) {
  auto t = actionProfile();
  ActionProfile def;
  EXPECT_EQ(def.value(), 0);
  struct Case {
    std::uint8_t value;
    bool differs;
  } cases[] = {{0, false}, {1, true}, {3, true}, {4, true}, {200, true}, {255, true}};
  for (auto c : cases) {
    ActionProfile v(c.value);  // above max as well: no range check
    // Starts as the opposite of the expected answer, so that a call which leaves the result
    // unwritten fails.
    bool differs = !c.differs;
    EXPECT_EQ(inspectWhole(t, &differs, &v, I::opDiffersFromDefault), 0);
    EXPECT_EQ(differs, c.differs) << int(c.value);
    EXPECT_EQ(fromText<ActionProfile>(t, std::to_string(c.value)), v);
    ActionProfile built;
    std::uint8_t arg = c.value;
    void* args[] = {&arg};
    t.interface().constructFromCtorArgs(&built, args);
    EXPECT_EQ(built, v);
  }
}

TEST(ActionProfile, EqualityAndUnsignedOrder) {
  auto t = actionProfile();
  // The pairs that straddle 127 catch a signed comparison: as a signed byte 128 would be -128, and
  // 127 would no longer be less than it.
  struct Case {
    std::uint8_t a, b;
    bool equal, less;
  } cases[] = {{0, 0, true, false}, {1, 2, false, true}, {2, 1, false, false},
               {3, 200, false, true}, {200, 3, false, false}, {127, 128, false, true}};
  for (auto c : cases) {
    ActionProfile a(c.a), b(c.b);
    bool equal = !c.equal, less = !c.less;
    EXPECT_EQ(inspectWhole(t, &equal, &a, I::opEqual, &b), 0);
    EXPECT_EQ(inspectWhole(t, &less, &a, I::opLess, &b), 0);
    EXPECT_EQ(equal, c.equal) << int(c.a) << " " << int(c.b);
    EXPECT_EQ(less, c.less) << int(c.a) << " " << int(c.b);
  }
  ActionProfile big(200), max(ActionProfile::max());
  EXPECT_GT(big, max);
}

TEST(ActionProfile, ReflectionServesGetOnly) {
  auto t = actionProfile();
  ActionProfile v(2);
  // Id 2 is the object's own value, here 2. Ids 3 to 7 are constants that do not depend on the
  // object.
  struct Case {
    Dulo::FieldId id;
    std::uint8_t value;
  } cases[] = {{2, 2}, {3, 0}, {4, 0}, {5, 3}, {6, 1}, {7, 1}};
  for (auto c : cases) {
    // No attribute has the value 99, so a read that writes nothing is caught.
    std::uint8_t got = 99;
    EXPECT_EQ(inspect(t, &got, &v, c.id, I::opGet), I::resultDone) << c.id;
    EXPECT_EQ(got, c.value) << c.id;
    std::uint8_t next = 1;
    EXPECT_EQ(inspect(t, &got, &v, c.id, I::opSet, nullptr, &next), I::resultUnsupported) << c.id;
  }
  EXPECT_EQ(v.value(), 2);
  std::uint8_t got;
  // Ids 1 and 8 lie just outside the valid range 2 to 7. The descriptors are made by
  // descriptorWithId because attrOf would itself record a failure for an unknown id. That helper
  // reuses one static record, so each descriptor must be used before the next is made.
  for (Dulo::FieldId id : {1, 8, 130})
    EXPECT_EQ(t.interface().inspectOperation(&got, &v, descriptorWithId(id), I::opGet, nullptr, nullptr),
              I::resultNoAttr);
  EXPECT_EQ(inspectWhole(t, &got, &v, I::opCall), I::resultUnsupported);
}

TEST(ActionProfile, TextHashAndOperations) {
  auto t = actionProfile();
  auto const& ops = opsOf(t);
  ActionProfile v(200);
  EXPECT_EQ(textOf(t, v), "200");
  EXPECT_EQ(fmt::format("{}", v), "200");
  EXPECT_EQ(fromText<ActionProfile>(t, textOf(t, v)), v);
  // Numbers may also be given in hexadecimal: 0x0c is 12.
  EXPECT_EQ(fromText<ActionProfile>(t, "0x0c"), ActionProfile(12));
  // 256 is one more than a byte holds and raises a range error, while a second number or an empty
  // text raises a parse error.
  EXPECT_THROW(fromText<ActionProfile>(t, "256"), Dulo::RangeException);
  EXPECT_THROW(fromText<ActionProfile>(t, "7 8"), Dulo::ParseException);
  EXPECT_THROW(fromText<ActionProfile>(t, ""), Dulo::ParseException);
  EXPECT_EQ(ops.getHash(&v, t.descriptor()), Vorl::hashSingleAttr(0u, std::uint8_t(200)));

  alignas(ActionProfile) unsigned char storage[sizeof(ActionProfile)];
  ops.construct(storage, nullptr);
  EXPECT_EQ(*reinterpret_cast<ActionProfile*>(storage), ActionProfile());
  ops.construct(storage, &v);
  EXPECT_EQ(*reinterpret_cast<ActionProfile*>(storage), v);
  ops.destroy(storage);
  EXPECT_NE(ops.encodeDecodeProtobuf, nullptr);
  EXPECT_DEATH(ops.encodeDecodeProtobuf(nullptr, &v, false), "protocol-buffer");
}

TEST(VedeActionProfileTypes, Module) {
  auto const& m = vedeActionProfileTypesModule;
  // The empty list of references requires the module's typeRefs to be null, not merely to have no
  // elements.
  expectModule(m, 1, 6, {});
  auto t = actionProfile();
  EXPECT_EQ(t.module, &m);
  expectType(t, 0x10401, 6, TypeRecord::kBaseNone);
  EXPECT_EQ(t.record().size(), 1u);
  EXPECT_EQ(t.record().alignment(), 1u);
  expectAttr(t, 2, "value", 0x2C00, 0x4201);
  EXPECT_EQ(recordOf(t, 2).valueType, -5);
  EXPECT_EQ(recordOf(t, 2).offset, 0);
  char const* constants[] = {"null", "min", "max", "sflowSubIntfActionProfileId",
                             "reflectorSubIntfActionProfileId"};
  // Names are picked by id - 3, so id 3 is "null" and id 7 is the last in the array.
  for (Dulo::FieldId id = 3; id <= 7; ++id) {
    expectAttr(t, id, constants[id - 3], 0x2808, 0);
    EXPECT_EQ(recordOf(t, id).offset, 0xFFFF);
  }
  expectArgs(m, t.record().ctorList, {{"value", "U8"}});
  // The iterator slot is null for this type, so check it before calling.
  EXPECT_EQ(t.interface().iterator, nullptr);
}

}  // namespace
