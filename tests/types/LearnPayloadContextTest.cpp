/*
 * Checks how a chip type and a payload item are turned into a code for the export library, and how
 * that function and its enumeration appear through reflection. The HwValue fixture puts a hook in
 * the export library's place that records each question and answers with 1000 plus the code, so a
 * result tells which code was asked for. The hook outlives a single call and is therefore set and
 * removed around each test. The plain tests cover the neighbouring chip mapping, the stateless
 * holder type, the text and number forms of Item, and the module's records.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <vector>

#include "platform/HardwareVede.h"
#include "platform/Tessera.h"
#include "tests/types/UnitSupport.h"
#include "types/LearnPayloadContext/LearnPayloadContext.h"

namespace {

using namespace UnitSupport;
using Hardware::ChipType;
using Hardware::VedeTunnel::LearnPayloadContext;
using Item = LearnPayloadContext::Item;
namespace I = Dulo::Inspect;

// Records what the export library is asked: (chip, code) per call.
struct HwValue : ::testing::Test {
  // Grows with each call, so the tests clear it before a call whose questions they compare.
  std::vector<std::pair<unsigned, int>> asked;
  void SetUp() override {
    // The lambda holds `this`, so it must not stay installed after the fixture is gone; TearDown
    // replaces it with an empty hook.
    Tessera::Impl::valueHookIs([this](ChipType chip, Tessera::learn_payload_context code) {
      asked.emplace_back(static_cast<unsigned>(chip), static_cast<int>(code));
      return 1000 + static_cast<int>(code);
    });
  }
  void TearDown() override { Tessera::Impl::valueHookIs({}); }
};

TEST_F(HwValue, SymmetricBasicDependsOnTheFapGeneration) {
  // The split does not follow the chip number: 26 asks for code 17, 27 and 28 ask for 11, and 29
  // asks for 17 again. Chip 17 asking for code 17 is a coincidence of numbers.
  struct Case {
    unsigned chip;
    int code;
  } cases[] = {{17, 17}, {26, 17}, {29, 17}, {30, 17}, {36, 17},
               {0, 11},  {1, 11},  {8, 11},  {9, 11},  {16, 11}, {27, 11}, {28, 11}};
  for (auto c : cases) {
    asked.clear();
    EXPECT_EQ(LearnPayloadContext::hwValue(ChipType(c.chip), Item::symmetricLifBasic), 1000 + c.code)
        << c.chip;
    // Comparing the whole list proves that there was exactly one question and that the chip was
    // passed on unchanged.
    EXPECT_EQ(asked, (std::vector<std::pair<unsigned, int>>{{c.chip, c.code}})) << c.chip;
  }
}

TEST_F(HwValue, OtherItemsAskForOneCodeOnEveryChip) {
  struct Case {
    Item item;
    int code;
  } cases[] = {{Item::noLifOptimized, 8}, {Item::asymmetricLifBasic, 0}, {Item::noLifExt, 7},
               {Item::symmetricLifExt, 12}, {Item::asymmetricLifExt, 1}};
  for (auto c : cases) {
    // Covers 0 to 36, the whole range of chip types that hwValue accepts; 37 is the first it
    // refuses.
    for (unsigned chip = 0; chip <= 36; ++chip) {
      asked.clear();
      LearnPayloadContext::hwValue(ChipType(chip), c.item);
      // An assertion, because the next line reads the first element and must not run on an empty
      // list.
      ASSERT_EQ(asked.size(), 1u);
      EXPECT_EQ(asked[0].second, c.code) << chip;
    }
  }
}

// A chip type or item the library does not know is a range error, directly
// and through the runtime (never a fatal stop: the value may come from outside), checked
// before the export library is asked.
TEST_F(HwValue, UnhandledChipOrItemRaises) {
  auto t = typeNamed("Hardware::VedeTunnel::LearnPayloadContext");
  // The direct calls to hwValue need no object, but the reflected call takes one, so an instance
  // stands in for it.
  LearnPayloadContext holder;
  // Makes the same call through reflection. The arguments are passed as pointers to locals, in the
  // order of the function's parameters, and must have exactly the parameter types because the
  // array is untyped. The -1 cannot be mistaken for an answer, as the hook gives 1000 or more for
  // the codes used here.
  auto call = [&](unsigned chip, unsigned item) {
    auto c = static_cast<ChipType>(chip);
    auto i = static_cast<Item>(item);
    void* args[] = {&c, &i};
    int result = -1;
    EXPECT_EQ(inspect(t, &result, &holder, 2, I::opCall, nullptr, args), I::resultDone);
    return result;
  };
  // Item 1 is symmetricLifBasic, so chip 30 gives 1000 + 17 and chip 9 gives 1000 + 11.
  EXPECT_EQ(call(30, 1), 1017);
  EXPECT_EQ(call(9, 1), 1011);
  // 37 and 6 are the first chip and item out of range. In the row with 255 and 6 both are wrong
  // and the message names the chip, so the chip is checked first.
  struct Case {
    unsigned chip, item;
    char const* message;
  } cases[] = {{37, 0, "Unhandled chipType chipType37"},
               {255, 6, "Unhandled chipType chipType255"},
               {36, 6, "unhandled LearnPayloadContext 6"},
               {3, 200, "unhandled LearnPayloadContext 200"}};
  for (auto c : cases) {
    asked.clear();
    EXPECT_EQ(errorOf<Dulo::RangeException>([&] {
                LearnPayloadContext::hwValue(ChipType(c.chip), static_cast<Item>(c.item));
              }),
              c.message);
    EXPECT_EQ(errorOf<Dulo::RangeException>([&] { call(c.chip, c.item); }), c.message);
    // Covers both calls above: neither the direct nor the reflected one may have reached the hook.
    EXPECT_TRUE(asked.empty());
  }
  EXPECT_NO_THROW(LearnPayloadContext::hwValue(ChipType(36), Item::noLifOptimized));
  int r;
  // Attribute 2 is a function, so it can be called but not read as a value. Nothing reads r
  // afterwards.
  EXPECT_EQ(inspect(t, &r, &holder, 2, I::opGet), I::resultUnsupported);
}

// The Vede library's own mapping keeps its streamed assertion for a chip
// model it does not know (only direct calls reach it).
TEST(ChipTypeToFapType, LastKnownModelAndTheAssertionAbove) {
  using Hardware::Vede::FapType;
  // A higher chip number does not mean a later generation: 36 maps to generation 4 and 27 to
  // generation 5.
  EXPECT_EQ(Hardware::Vede::chipTypeToFapType(ChipType(36)), FapType::fapTypeGen4_);
  EXPECT_EQ(Hardware::Vede::chipTypeToFapType(ChipType(27)), FapType::fapTypeGen5_);
  // The call ends the process, so gtest runs it in a child and matches what that prints. The
  // pattern's middle part also spans line breaks.
  EXPECT_DEATH(Hardware::Vede::chipTypeToFapType(ChipType(37)),
               "Unhandled chipType chipType37(.|\n)*\"false\" == nullptr");
}

// The type holds no state, so two objects cannot differ and the default is its only value. The
// operations that do not apply fail in two ways: ordering returns a result code, while hashing
// throws.
TEST(LearnPayloadContext, AllValuesAreEqualAndOnlyEmptyTextIsOne) {
  auto t = typeNamed("Hardware::VedeTunnel::LearnPayloadContext");
  LearnPayloadContext a, b;
  bool r = false;
  EXPECT_EQ(inspectWhole(t, &r, &a, I::opEqual, &b), 0);
  EXPECT_TRUE(r);
  EXPECT_EQ(inspectWhole(t, &r, &a, I::opDiffersFromDefault), 0);
  EXPECT_FALSE(r);
  EXPECT_EQ(inspectWhole(t, &r, &a, I::opLess, &b), I::resultUnsupported);
  EXPECT_EQ(textOf(t, a), "");
  EXPECT_NO_THROW(fromText<LearnPayloadContext>(t, ""));
  EXPECT_THROW(fromText<LearnPayloadContext>(t, "x"), Dulo::ParseException);
  EXPECT_THROW(opsOf(t).getHash(&a, t.descriptor()), Dulo::Exception);
}

TEST(LearnPayloadContext, ItemEnumerationFunctions) {
  EXPECT_EQ(LearnPayloadContext::ItemInstance(3), Item::noLifExt);
  EXPECT_EQ(LearnPayloadContext::ItemInstance(Dulo::String("asymmetricLifExt")), Item::asymmetricLifExt);
  // The items are numbered 0 to 5, so 6 is the first number refused.
  EXPECT_THROW(LearnPayloadContext::ItemInstance(6), Dulo::RangeException);
  EXPECT_THROW(LearnPayloadContext::ItemInstance(Dulo::String("other")), Dulo::RangeException);
  std::ostringstream os;
  // A cast can make a value outside the enumeration, and streaming it prints the number instead of
  // raising.
  os << Item::symmetricLifBasic << " " << Item(9);
  EXPECT_EQ(os.str(), "symmetricLifBasic 9");
  EXPECT_EQ(stringValue(Item::noLifOptimized), Dulo::String("noLifOptimized"));
  // The null pointer only selects the overload for Item. The text may be a name or a number: "2"
  // below gives asymmetricLifBasic.
  Vorl::CharRange r(std::string_view("symmetricLifExt"));
  EXPECT_EQ(sequenceToValue(r, static_cast<Item*>(nullptr)), Item::symmetricLifExt);
  Vorl::CharRange n(std::string_view("2"));
  EXPECT_EQ(sequenceToValue(n, static_cast<Item*>(nullptr)), Item::asymmetricLifBasic);

  auto t = typeNamed("Hardware::VedeTunnel::LearnPayloadContext::Item");
  Item v = Item::noLifExt;
  EXPECT_EQ(textOf(t, v), "noLifExt");
  EXPECT_EQ(fromText<Item>(t, "asymmetricLifBasic"), Item::asymmetricLifBasic);
}

TEST(LearnPayloadContext, Module) {
  auto const& m = learnPayloadContextModule;
  // Two types share seven attributes, six enumerators and the function hwValue, and the module's
  // one type reference points back to its own type 0, Item.
  expectModule(m, 2, 7, {{&m, 0}});
  Vorl::VorlType item{&m, 0}, holder{&m, 1};
  EXPECT_EQ(item.name(), "Hardware::VedeTunnel::LearnPayloadContext::Item");
  EXPECT_EQ(holder.name(), "Hardware::VedeTunnel::LearnPayloadContext");
  expectType(item, 0x10025, 6, TypeRecord::kBaseEnum);
  EXPECT_EQ(item.record().size(), 1u);
  EXPECT_EQ(item.record().firstAttr, 0);
  char const* names[] = {"noLifOptimized", "symmetricLifBasic", "asymmetricLifBasic",
                         "noLifExt", "symmetricLifExt", "asymmetricLifExt"};
  // The enumerators take the first six attribute slots, and each one's slot, id and extra are the
  // same number.
  for (std::uint16_t i = 0; i < 6; ++i) {
    auto const& a = m.attrs[i];
    EXPECT_EQ(a.id, i);
    EXPECT_EQ(a.flags, 0x2888);
    EXPECT_EQ(a.valueType, 0);
    EXPECT_EQ(a.extra, i);
    EXPECT_EQ(a.keyType, 0);
    EXPECT_EQ(std::string_view(m.attrNames + a.nameOffset()), names[i]);
  }
  using E = Dulo::Inspect::InspectEnumFnTable<std::uint8_t>;
  // Compares addresses, so the library and this program must resolve to one instance of the
  // runtime's template.
  EXPECT_EQ(item.interface().operations, &E::fnTable);
  EXPECT_EQ(item.interface().inspectOperation, &E::inspectOperation);
  EXPECT_EQ(item.interface().constructFromCtorArgs, nullptr);

  expectType(holder, 0x1, 1, TypeRecord::kBaseNone);
  // The holder's attributes start after the six enumerators, so hwValue stands in slot 6 although
  // its id is 2.
  EXPECT_EQ(holder.record().firstAttr, 6);
  // An object without members still has a size of at least one byte in C++.
  EXPECT_EQ(holder.record().size(), 1u);
  expectAttr(holder, 2, "hwValue", 0x0818, 0);
  EXPECT_EQ(recordOf(holder, 2).valueType, -10);
  expectArgs(m, recordOf(holder, 2).argList,
             {{"chipType", "Hardware::ChipType"},
              {"item", "Hardware::VedeTunnel::LearnPayloadContext::Item"}});
}

}  // namespace
