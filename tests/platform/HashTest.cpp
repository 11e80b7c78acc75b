#include <gtest/gtest.h>

#include <cstdint>

#include "platform/Vorl.h"

namespace {

// Shared tables order their chains by these hashes, so a writer and its
// readers must agree on them in every build: the values are fixed.
TEST(Hash, FixedValuesOnEveryTarget) {
  Vorl::Hash key(0);
  key.hashMix<4>(std::uint32_t(7));
  key.hashMix<2>(std::uint16_t(12));
  EXPECT_EQ(key.result(), 0xd5341713u);
  EXPECT_EQ(Vorl::hashSingleAttr(0u, std::uint8_t(1)), 0x14f966f9u);
  EXPECT_EQ(Vorl::hashSingleAttr(0x12345678u, std::uint64_t(0x0102030405060708ull)), 0xad4f1e0eu);
  EXPECT_EQ(Vorl::hashSingleAttr(0u, std::string_view("hello, world")), 0x2fb4d598u);
  EXPECT_EQ(Vorl::hashSingleAttr(0u, Dulo::String("hello, world")), 0x2fb4d598u);
}

TEST(Hash, DependsOnSeedWidthAndOrder) {
  auto two = [](std::uint32_t seed, std::uint32_t a, std::uint32_t b) {
    Vorl::Hash h(seed);
    h.hashMix<4>(a);
    h.hashMix<4>(b);
    return h.result();
  };
  EXPECT_NE(two(0, 1, 2), two(0, 2, 1));
  EXPECT_NE(two(0, 1, 2), two(1, 1, 2));
  EXPECT_EQ(two(5, 1, 2), two(5, 1, 2));

  // A narrower value mixed over more bytes is zero-extended: an 8-bit
  // enumeration widened to 4 bytes hashes as the 32-bit number.
  Vorl::Hash narrow(9), wide(9), short2(9);
  narrow.hashMix<4>(std::uint8_t(200));
  wide.hashMix<4>(std::uint32_t(200));
  short2.hashMix<2>(std::uint32_t(200));
  EXPECT_EQ(narrow.result(), wide.result());
  EXPECT_NE(short2.result(), wide.result());

  // One value alone is the single-attribute hash of its width.
  Vorl::Hash one(3);
  one.hashMix<2>(std::uint16_t(0xbeef));
  EXPECT_EQ(one.result(), Vorl::hashSingleAttr(3u, std::uint16_t(0xbeef)));
  EXPECT_NE(Vorl::hashSingleAttr(3u, std::uint16_t(0xbeef)),
            Vorl::hashSingleAttr(3u, std::uint32_t(0xbeef)));
}

TEST(Hash, TextOfEveryLengthAroundTheWord) {
  std::string text = "0123456789abcdefghij";
  std::uint32_t previous = 0;
  for (std::size_t n = 0; n <= text.size(); ++n) {
    std::uint32_t h = Vorl::hashSingleAttr(0u, std::string_view(text.data(), n));
    if (n > 0) {
      EXPECT_NE(h, previous) << n;
    }
    previous = h;
  }
  // Text that differs only in its last byte past a full word.
  EXPECT_NE(Vorl::hashSingleAttr(0u, std::string_view("abcdefgh1")),
            Vorl::hashSingleAttr(0u, std::string_view("abcdefgh2")));
}

TEST(Hash, ProcessSeedIsStable) {
  EXPECT_EQ(Vorl::HashHelper::hashSeed32(), Vorl::HashHelper::hashSeed32());
}

}  // namespace
