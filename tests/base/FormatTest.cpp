/*
 * Checks the text that pointers, strings and typed values produce through fmt, ObFmt::format and
 * DTRACESTR. Typed values must print the same text as valueToStrep and parse back to an equal
 * value. Failures take two routes: a bad specification given to fmt::vformat throws to the caller,
 * while an exception inside a value's formatter or inside ObFmt::format ends the process.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>

#include "base/Format.h"
#include "base/Trace.h"
#include "support/TextTypes.h"

namespace {

using TextTest::Entry;
using TextTest::FapId;
using TextTest::Key;

std::string str(Dulo::String const& s) { return std::string(s.view()); }

TEST(DisplayPointer, NullShortAndFullAddresses) {
  struct Case {
    std::uintptr_t address;
    char const* text;
  };
  // Null prints as a word; other addresses are padded with zeros to at least eight digits, so 0x10
  // gains six.
  Case cases[] = {
      {0, "NULL"},
      {0x1234, "0x00001234"},
      {0xdeadbeef, "0xdeadbeef"},
      {0x10, "0x00000010"},
  };
  for (auto const& c : cases) {
    Dulo::DisplayPointer p(reinterpret_cast<void const*>(c.address));
    EXPECT_EQ(fmt::format("{}", p), c.text);
  }
  // The address below needs 47 bits and prints as twelve digits, showing that eight is a minimum
  // width and not a limit.
  if constexpr (sizeof(void*) == 8) {
    // The whole address, never its low half.
    Dulo::DisplayPointer p(reinterpret_cast<void const*>(std::uintptr_t(0x7ffd12345678ull)));
    EXPECT_EQ(fmt::format("{}", p), "0x7ffd12345678");
  }
}

TEST(ObFmtFormat, JoinsNames) {
  Dulo::String a("a"), b("b"), empty;
  EXPECT_EQ(ObFmt::format("{}/{}", a, b), "a/b");
  // An empty string adds nothing, but the separator from the format stays.
  EXPECT_EQ(ObFmt::format("{}/{}", empty, b), "/b");
  EXPECT_EQ(ObFmt::format("{}/{}", Dulo::String("entity"), b), "entity/b");
  EXPECT_EQ(ObFmt::format("mounted {} mountStatus:{}", a, 2u), "mounted a mountStatus:2");
}

TEST(ValueFormatter, PrintsTheTextThatParsesBack) {
  Key k{3, FapId(17), Dulo::String("x"), TextTest::Kind::soid};
  Entry e{k, 1.5, false};
  std::string keyText = fmt::format("{}", k);
  // Comparing with valueToStrep ties the formatter to the serializer, so the two cannot drift
  // apart unnoticed.
  EXPECT_EQ(keyText, str(VorlDulo::Impl::valueToStrep(TextTest::vorlTypeOf(&k), &k)));
  EXPECT_EQ(Vorl::strepToValue<Key>(Dulo::String(keyText)), k);

  // A value inside an entry prints as it does alone.
  std::string entryText = fmt::format("{}", e);
  EXPECT_NE(entryText.find(keyText), std::string::npos);
  EXPECT_EQ(Vorl::strepToValue<Entry>(Dulo::String(entryText)), e);

  // Through the front ends, with other arguments around it.
  EXPECT_EQ(str(DTRACESTR("C", "{} found bucket:{:x}", k, 26u)), keyText + " found bucket:1a");
  EXPECT_EQ(str(ObFmt::format("{} and {}", FapId(5), Dulo::String("b"))), "5 and b");
}

// vformat reads its format string at run time, so a refused specification arrives as an exception
// the test can catch instead of stopping the build.
TEST(ValueFormatter, RefusesFormatSpecifications) {
  FapId id(5);
  EXPECT_THROW((void)fmt::vformat("{:x}", fmt::make_format_args(id)), fmt::format_error);
  EXPECT_THROW((void)fmt::vformat("{:>8}", fmt::make_format_args(id)), fmt::format_error);
  Dulo::DisplayPointer p(nullptr);
  EXPECT_THROW((void)fmt::vformat("{:x}", fmt::make_format_args(p)), fmt::format_error);
}

// A value whose text cannot be built.
struct Broken {};
Dulo::String brokenText(Broken const&) { throw std::runtime_error("no text"); }

}  // namespace

// A specialization of fmt's template cannot be declared inside the unnamed namespace, which is why
// that is closed here and reopened below. It must also precede the first formatting of Broken.
template <>
struct fmt::formatter<Broken> : ObFmt::ValueFormatter<Broken, &brokenText> {};

namespace {

// EXPECT_DEATH fails if the exception merely escapes the statement, so this proves termination;
// the pattern is matched against the child's stderr.
TEST(ValueFormatterDeathTest, ExceptionInsideAFormatterEndsTheProcess) {
  EXPECT_DEATH((void)fmt::format("{}", Broken{}), "no text");
  EXPECT_DEATH((void)ObFmt::format("value {}", Broken{}), "no text");
}

TEST(ObFmtFormatDeathTest, ExceptionInsideFormatEndsTheProcess) {
  // An integer specification does not fit a string; fmt::runtime defers that check until the call
  // runs.
  Dulo::String a("a");
  EXPECT_DEATH((void)ObFmt::format(fmt::runtime("{:d}"), a), "format_error");
}

}  // namespace
