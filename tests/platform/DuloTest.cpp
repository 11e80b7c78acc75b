#include <gtest/gtest.h>

#include <string>

#include "platform/Dulo.h"

namespace {

TEST(FileSize, HeaderPlusRecordsUpToThirtyTwoBits) {
  struct Case {
    unsigned count, record, header, size;
  };
  Case cases[] = {
      {0, 40, 648, 648},
      {1, 40, 648, 688},
      {1024, 40, 648, 41608},
      {0xffffffffu / 8, 8, 7, 0xffffffffu},  // the largest size that fits
  };
  for (auto const& c : cases)
    EXPECT_EQ(Dulo::Util::fileSizeHelper(c.count, c.record, c.header), c.size) << c.count;
  EXPECT_THROW(Dulo::Util::fileSizeHelper(0xffffffffu / 8, 8, 8), Dulo::RuntimeException);
  EXPECT_THROW(Dulo::Util::fileSizeHelper(0x80000000u, 40, 648), Dulo::RuntimeException);
}

// A file grows at most to the smaller of the format's limit (4 GiB less a
// byte) and the build's largest file (2 GiB less a byte in a 32-bit
// process): the largest count of 64-byte records after 672 header bytes.
TEST(FileSize, TheLargestCountFitsTheFormatAndTheBuild) {
  std::uint64_t build = sizeof(void*) < 8 ? 0x7fffffffu : 0xffffffffu;
  EXPECT_EQ(Dulo::Util::maxRecordCount(64, 672), (build - 672) / 64);
  EXPECT_EQ(Dulo::Util::maxRecordCount(64, 0x80000000u), sizeof(void*) < 8 ? 0u : 0x7fffffffu / 64);
}

TEST(String, AssignViewAndTerminator) {
  Dulo::String s("abc");
  s = std::string();
  EXPECT_TRUE(s.empty());
  EXPECT_EQ(s.data()[0], '\0');
  s = std::string("x\0y", 3);
  EXPECT_EQ(s.size(), 3u);
  EXPECT_EQ(s.view(), std::string_view("x\0y", 3));
  EXPECT_EQ(s.data()[3], '\0');
  s.assign("longer than any small-string buffer of the library");
  EXPECT_EQ(s, "longer than any small-string buffer of the library");
  Dulo::Impl::StrB const& b = s;
  EXPECT_TRUE(b == Dulo::String("longer than any small-string buffer of the library"));
}

// A string is one word, as collection payloads and object layouts count it;
// a moved-from string is empty, and a copy owns its own characters.
TEST(String, OneWordMovedFromEmptyCopiesIndependent) {
  static_assert(sizeof(Dulo::String) == sizeof(void*));
  Dulo::String a("a text longer than any small-string buffer");
  Dulo::String b(a);
  b += '!';
  EXPECT_EQ(a, "a text longer than any small-string buffer");
  EXPECT_EQ(b, "a text longer than any small-string buffer!");
  Dulo::String c(std::move(b));
  EXPECT_TRUE(b.empty());
  EXPECT_EQ(b.data()[0], '\0');
  EXPECT_EQ(c.size(), a.size() + 1);
  a = std::move(c);
  EXPECT_TRUE(c.empty());
  EXPECT_EQ(a.view().back(), '!');
  a = a;  // self-assignment keeps the text
  EXPECT_EQ(a.size(), 43u);
  EXPECT_LT(Dulo::String("ab").compare(Dulo::String("b")), 0);
  EXPECT_TRUE((Dulo::String("b") <=> Dulo::String("")) > 0);
  Dulo::String e;
  e.append("");
  EXPECT_TRUE(e.empty());
  e.clear();
  EXPECT_EQ(e.str(), "");
}

}  // namespace
