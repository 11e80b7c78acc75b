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

}  // namespace
