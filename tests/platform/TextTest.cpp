/*
 * Checks that values turned into text read back as equal values, and that bad text raises the
 * right exception with the exact message. Built-in types come first, then generated types that
 * nest one another, then the cursor and its scope guards, and last the enumerations. The tests go
 * through a few small helpers that render, parse or capture a message, so an expected string here
 * pins both the text format and the wording of errors. Malformed text is expected as a
 * ParseException with an offset, while a well-formed value that does not fit is expected as a
 * RangeException without one.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <sstream>
#include <string>

#include "platform/Vorl.h"
#include "support/TextTypes.h"

namespace {

using TextTest::Entry;
using TextTest::FapId;
using TextTest::Key;
using TextTest::Kind;
using U8Enum = Vorl::EnumType<std::uint8_t>;

// Takes the type-erased route: vorlTypeOf picks the type description from the pointer, and the
// value is passed by address beside it. Built-ins use the one-argument valueToStrep in
// expectRoundTrip instead.
template <class T>
std::string render(T const& v) {
  return std::string(VorlDulo::Impl::valueToStrep(TextTest::vorlTypeOf(&v), &v).view());
}

template <class T>
T parse(std::string const& text) {
  return Vorl::strepToValue<T>(Dulo::String(text));
}

// E must be named by the caller, while F is deduced. Only E is caught, so an exception of an
// unrelated type escapes and fails the test. If f does not throw, the failure is recorded and an
// empty string returned, so the caller's comparison with a non-empty message fails as well.
template <class E, class F>
std::string messageOf(F&& f) {
  try {
    f();
  } catch (E const& e) {
    return std::string(e.msg().view());
  }
  ADD_FAILURE() << "no exception";
  return {};
}

// ------------------------------------------------------------ built-ins

template <class T>
void expectRoundTrip(T v, std::string const& text) {
  EXPECT_EQ(std::string(VorlDulo::Impl::valueToStrep(v).view()), text);
  T back = parse<T>(text);
  // The branch has to be discarded at compile time, because T can be Dulo::String, for which
  // std::isnan has no overload. NaN needs its own check since it compares unequal even to itself.
  if constexpr (std::is_floating_point_v<T>) {
    if (std::isnan(v)) {
      EXPECT_TRUE(std::isnan(back)) << text;
      return;
    }
  }
  EXPECT_EQ(back, v) << text;
}

TEST(TextBuiltins, RenderedTextReadsBack) {
  expectRoundTrip<std::uint8_t>(0, "0");
  expectRoundTrip<std::uint8_t>(255, "255");
  expectRoundTrip<std::uint16_t>(65535, "65535");
  expectRoundTrip<std::uint32_t>(0xffffffffu, "4294967295");
  expectRoundTrip<std::uint64_t>(std::numeric_limits<std::uint64_t>::max(), "18446744073709551615");
  expectRoundTrip<std::int8_t>(-128, "-128");
  expectRoundTrip<std::int16_t>(-32768, "-32768");
  expectRoundTrip<std::int32_t>(std::numeric_limits<std::int32_t>::min(), "-2147483648");
  expectRoundTrip<std::int64_t>(std::numeric_limits<std::int64_t>::min(), "-9223372036854775808");
  expectRoundTrip(true, "true");
  expectRoundTrip(false, "false");
  expectRoundTrip(0.1, "0.1");
  expectRoundTrip(-1e300, "-1e+300");
  expectRoundTrip(std::numeric_limits<double>::infinity(), "inf");
  expectRoundTrip(std::numeric_limits<double>::quiet_NaN(), "nan");
  expectRoundTrip(1.5f, "1.5");
  expectRoundTrip(Dulo::String(""), "\"\"");
  expectRoundTrip(Dulo::String("a \"quoted\" \\ word"), R"("a \"quoted\" \\ word")");
  // The text holds a NUL in the middle, so its length comes from sizeof, less one for the
  // terminator; construction from a plain pointer would stop after "nul". The expected text is a
  // raw string, so its \t and \x00 are backslash sequences and not control bytes.
  static char const kControls[] = "tab\tnl\ncr\rnul\0del\x7f";
  expectRoundTrip(Dulo::String(std::string(kControls, sizeof kControls - 1)),
                  R"("tab\tnl\ncr\rnul\x00del\x7f")");
  // Bytes above 0x7f are written as they are, so UTF-8 text stays readable, whereas 0x7f itself is
  // escaped in the case before.
  expectRoundTrip(Dulo::String("caf\xc3\xa9"), "\"caf\xc3\xa9\"");
}

TEST(TextBuiltins, ParsersAcceptHexAndSpaces) {
  EXPECT_EQ(parse<std::uint32_t>("0xdeadBEEF"), 0xdeadbeefu);
  EXPECT_EQ(parse<std::uint8_t>("  7"), 7);
  EXPECT_EQ(parse<std::int16_t>("-0x10"), -16);
  // A minus sign alone does not rule out an unsigned type: -0 is zero and fits, while -1 is a
  // range error in the next test.
  EXPECT_EQ(parse<std::uint8_t>("-0"), 0);
}

// A text, the message its parse raises, and the parse.
struct ErrorCase {
  std::string text;
  std::string message;
  // Type-erased so that one array can hold parses into different types; each generic lambda is
  // instantiated with std::string const&.
  std::function<void(std::string const&)> run;
};

TEST(TextBuiltins, NumbersOutsideTheirTypeAreRangeErrors) {
  // Most inputs lie one step past a limit, such as 256 for 0 to 255 or -129 for -128 to 127.
  // 18446744073709551616 is 2^64, which not even the widest type used here can hold. The message
  // repeats the number as it was written, so 0x1ffff stays hexadecimal.
  ErrorCase cases[] = {
      {"256", "256 is out of range for an unsigned 8-bit number", [](auto& t) { parse<std::uint8_t>(t); }},
      {"-1", "-1 is out of range for an unsigned 32-bit number", [](auto& t) { parse<std::uint32_t>(t); }},
      {"128", "128 is out of range for a signed 8-bit number", [](auto& t) { parse<std::int8_t>(t); }},
      {"-129", "-129 is out of range for a signed 8-bit number", [](auto& t) { parse<std::int8_t>(t); }},
      {"18446744073709551616", "18446744073709551616 is out of range for an unsigned 64-bit number",
       [](auto& t) { parse<std::uint64_t>(t); }},
      {"0x1ffff", "0x1ffff is out of range for an unsigned 16-bit number", [](auto& t) { parse<std::uint16_t>(t); }},
      {"1e999", "1e999 is out of range for a floating-point number", [](auto& t) { parse<double>(t); }},
  };
  for (auto& c : cases) {
    EXPECT_EQ(messageOf<Dulo::RangeException>([&] { c.run(c.text); }), c.message) << c.text;
  }
}

TEST(TextBuiltins, MalformedTextIsAParseError) {
  // A bad number is reported where it starts, after any spaces: "12ab" gives offset 0, not 2, and
  // "  x" gives 2. String errors point past what was read: in "\q" the quote, backslash and q take
  // offsets 0 to 2, so the error is at 3. The input is quoted in the message without escaping,
  // hence the doubled quotes.
  ErrorCase cases[] = {
      {"", "expected a number at offset 0 of \"\"", [](auto& t) { parse<std::uint8_t>(t); }},
      {"12ab", "expected a number at offset 0 of \"12ab\"", [](auto& t) { parse<std::uint32_t>(t); }},
      {"  x", "expected a number at offset 2 of \"  x\"", [](auto& t) { parse<double>(t); }},
      {"yes", "expected true or false at offset 0 of \"yes\"", [](auto& t) { parse<bool>(t); }},
      {"abc", "expected '\"' at offset 0 of \"abc\"", [](auto& t) { parse<Dulo::String>(t); }},
      {"\"abc", "expected the closing '\"' of a string at offset 4 of \"\"abc\"",
       [](auto& t) { parse<Dulo::String>(t); }},
      {R"("\q")", R"(expected an escape (\" \\ \n \r \t \xHH) at offset 3 of ""\q"")",
       [](auto& t) { parse<Dulo::String>(t); }},
      {R"("\x4")", R"(expected two hexadecimal digits after \x at offset 5 of ""\x4"")",
       [](auto& t) { parse<Dulo::String>(t); }},
  };
  for (auto& c : cases) {
    EXPECT_EQ(messageOf<Dulo::ParseException>([&] { c.run(c.text); }), c.message) << c.text;
  }
}

// ------------------------------------------------------ generated values

Key const kKey{7, FapId(12), Dulo::String("eth \"1\""), Kind::fec};
// FapId is written as a bare number and the enumerator by its name, and quotes inside the string
// are escaped.
char const* const kKeyText = R"(TextTest::Key(index=7, fapId=12, name="eth \"1\"", kind=fec))";

TEST(TextValues, RenderedTextReadsBackEqual) {
  EXPECT_EQ(render(kKey), kKeyText);
  EXPECT_EQ(parse<Key>(kKeyText), kKey);

  Entry e{kKey, 0.25, true};
  std::string text = render(e);
  EXPECT_EQ(text, std::string("TextTest::Entry(key=") + kKeyText + ", weight=0.25, active=true)");
  EXPECT_EQ(parse<Entry>(text), e);

  EXPECT_EQ(render(FapId(2048)), "2048");
  EXPECT_EQ(parse<FapId>("2048"), FapId(2048));
}

TEST(TextValues, SpacesAroundDelimitersAreAccepted) {
  // The kind is given here by number; 5 is the value of fec, so the result still equals kKey.
  EXPECT_EQ(parse<Key>(R"(  TextTest::Key ( index = 7 ,fapId= 12,  name ="eth \"1\"" , kind = 5 ))"),
            kKey);
}

TEST(TextValues, TrailingTextIsReportedAfterTheValueWasRead) {
  // The name is long enough to live on the heap: the value read before the
  // check must be released when the check fails.
  Key k{1, FapId(2), Dulo::String(std::string(100, 'n')), Kind::soid};
  std::string text = render(k);
  EXPECT_EQ(parse<Key>(text), k);
  // The offset is that of the space, not of the x: the check reports everything left unread, and
  // the space after the closing parenthesis belongs to it.
  EXPECT_EQ(messageOf<Dulo::ParseException>([&] { parse<Key>(text + " x"); }),
            fmt::format("unexpected text after the value at offset {}: \" x\"", text.size()));
  EXPECT_EQ(messageOf<Dulo::ParseException>([&] { parse<FapId>("12)"); }),
            "unexpected text after the value at offset 2: \")\"");
  // A type without stored attributes accepts only the empty text.
  parse<TextTest::Constants>("");
  EXPECT_EQ(messageOf<Dulo::ParseException>([&] { parse<TextTest::Constants>(" "); }),
            "unexpected text after the value at offset 0: \" \"");
}

// The offset counts from the start of the whole text: "TextTest::Key(" takes 14 characters,
// "index=1, " 9 more and "fapId=" 6 more, which puts x at 29.
TEST(TextValues, FirstErrorWinsOverTrailingText) {
  // A malformed value followed by more text: the guards skip their own
  // checks while the value's error leaves.
  EXPECT_EQ(messageOf<Dulo::ParseException>(
                [] { parse<Key>("TextTest::Key(index=1, fapId=x, name=\"\", kind=soid) tail"); }),
            "expected a number at offset 29 of \"TextTest::Key(index=1, fapId=x, name=\"\", "
            "kind=soid) tail\"");
}

TEST(TextValues, DelimiterErrorsPassUnnamed) {
  struct Case {
    char const* text;
    char const* expected;
  };
  // Each text breaks one delimiter or name, and the offset shows where reading stopped. "fapIdx"
  // is reported at 23, the start of the name, so names are compared whole; matching just the
  // prefix would have failed later, at the '='. Offset 50 is the end of the text, where the
  // closing parenthesis was due.
  Case cases[] = {
      {"TextTest::Kay(index=1, fapId=2, name=\"\", kind=soid)", "\"TextTest::Key\" at offset 0"},
      {"TextTest::Key[index=1, fapId=2, name=\"\", kind=soid)", "'(' at offset 13"},
      {"TextTest::Key(index=1; fapId=2, name=\"\", kind=soid)", "',' at offset 21"},
      {"TextTest::Key(index=1, fapIdx=2, name=\"\", kind=soid)", "\"fapId\" at offset 23"},
      {"TextTest::Key(index=1, fapId 2, name=\"\", kind=soid)", "'=' at offset 29"},
      {"TextTest::Key(index=1, fapId=2, name=\"\", kind=soid", "')' at offset 50"},
      {"TextTest::Key(index=1, fapId=2, name=\"\", kind=)", "an enumerator of TextTest::Kind at offset 46"},
  };
  for (auto const& c : cases) {
    std::string m = messageOf<Dulo::ParseException>([&] { parse<Key>(c.text); });
    // rfind with position 0 can match only at the start, so this is a prefix test. The quoted
    // input that ends the message is left unchecked.
    EXPECT_EQ(m.rfind(std::string("expected ") + c.expected, 0), 0u) << m;
  }
}

TEST(TextValues, RangeErrorsNameTheAttribute) {
  std::string const range = TextTest::kFapIdRange;
  struct Case {
    char const* text;
    std::string message;
  };
  // 2049 fits the 16-bit number inside FapId and fails only FapId's own check, since 2048 is
  // accepted elsewhere. 70000 already fails as a 16-bit number, which is why its message carries
  // the extra "attribute value:" level.
  Case cases[] = {
      // The type's own range check, alone and inside a key.
      {"2049", range},
      {"TextTest::Key(index=1, fapId=2049, name=\"\", kind=soid)", "attribute fapId: " + range},
      // A number beyond the attribute's built-in type, in the first and in
      // a later attribute.
      {"TextTest::Key(index=4294967296, fapId=1, name=\"\", kind=soid)",
       "attribute index: 4294967296 is out of range for an unsigned 32-bit number"},
      {"TextTest::Key(index=1, fapId=70000, name=\"\", kind=soid)",
       "attribute fapId: attribute value: 70000 is out of range for an unsigned 16-bit number"},
      {"TextTest::Key(index=1, fapId=1, name=\"\", kind=3)",
       "attribute kind: 3 is not a value of TextTest::Kind"},
      {"TextTest::Key(index=1, fapId=1, name=\"\", kind=ecmp)",
       "attribute kind: \"ecmp\" is not an enumerator of TextTest::Kind"},
      // Inside a nested value: each enclosing reader names its attribute.
      {"TextTest::Entry(key=TextTest::Key(index=1, fapId=2049, name=\"\", kind=soid), weight=0, "
       "active=false)",
       "attribute key: attribute fapId: " + range},
  };
  for (auto const& c : cases) {
    std::string text = c.text;
    std::string m = messageOf<Dulo::RangeException>([&] {
      // The target type is chosen from the start of the text. Only "2049" begins with a 2, and
      // whatever matches neither test is parsed as an Entry, so a new bare number with another
      // first digit would need its own branch.
      if (text[0] == '2') parse<FapId>(text);
      else if (text.rfind("TextTest::Key", 0) == 0) parse<Key>(text);
      else parse<Entry>(text);
    });
    EXPECT_EQ(m, c.message) << text;
  }
}

TEST(TextCursor, GuardsCheckOnlyWhenNoExceptionLeaves) {
  std::string text = "1 rest";
  {
    Vorl::CharRangeCheckAllDataConsumed all(text.data(), text.data() + text.size());
    // The null pointer only conveys the type to read; the number comes back as the return value.
    EXPECT_EQ(Vorl::sequenceToValue(all.range(), static_cast<std::uint8_t*>(nullptr)), 1);
    all.range().advance(100);  // bounded by the end
    EXPECT_TRUE(all.range().atEnd());
  }
  // The inner braces make the guard's destructor run inside the checked statement. Here one
  // character is consumed and " rest" remains, so leaving the block throws; such a destructor must
  // be declared noexcept(false), or the program would terminate.
  EXPECT_THROW(
      {
        Vorl::CharRangeCheckAllDataConsumed all(text.data(), text.data() + text.size());
        all.range().advance(1);
      },
      Dulo::ParseException);
  // Destroyed while another exception leaves: no second throw, no terminate.
  EXPECT_THROW(
      {
        Vorl::CharRange r(text);
        Vorl::DesAttrPost closing(&r);
        Vorl::CharRangeCheckAllDataConsumed all(text.data(), text.data() + text.size());
        throw std::runtime_error("first");
      },
      std::runtime_error);
}

// ---------------------------------------------------------- enumerations

TEST(TextEnums, ByNumberByNameAndText) {
  EXPECT_EQ(U8Enum::instance(2u, TextTest::kKind), 2);
  EXPECT_EQ(U8Enum::instance(std::string_view("fec"), TextTest::kKind), 5);
  EXPECT_EQ(U8Enum::stringValue(1, TextTest::kKind), "inLifIndex");
  // A value without an enumerator prints as its number and reads back as
  // a range error rather than as another value.
  EXPECT_EQ(U8Enum::stringValue(9, TextTest::kKind), "9");
  EXPECT_EQ(messageOf<Dulo::RangeException>([] { U8Enum::instance(9u, TextTest::kKind); }),
            "9 is not a value of TextTest::Kind");
  // "soi" is a proper prefix of "soid", which shows that names have to match in full.
  EXPECT_EQ(messageOf<Dulo::RangeException>(
                [] { U8Enum::instance(std::string_view("soi"), TextTest::kKind); }),
            "\"soi\" is not an enumerator of TextTest::Kind");
  std::ostringstream os;
  // The stream is returned, so output can be chained. 200 has no enumerator and must appear as
  // digits, although streaming a std::uint8_t directly would print a character.
  U8Enum::operatorLessLess(os, 2, TextTest::kKind) << "|";
  U8Enum::operatorLessLess(os, 200, TextTest::kKind);
  EXPECT_EQ(os.str(), "soid|200");

  // Reading skips the leading space and stops at the comma, which need() then consumes. The second
  // read starts at "2" and gives the same value by number.
  Vorl::CharRange r(std::string_view(" soid,2"));
  EXPECT_EQ(U8Enum::sequenceToValue(r, TextTest::kKind), 2);
  r.need(',');
  EXPECT_EQ(U8Enum::sequenceToValue(r, TextTest::kKind), 2);
  EXPECT_TRUE(r.atEnd());
}

}  // namespace
