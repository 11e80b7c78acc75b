#include <gtest/gtest.h>

#include <vector>

#include "VaroCore/HashMapCommon.h"

namespace {

using VaroCore::markerOf;
using VaroCore::rhashOf;
using VaroCore::splitSuccessor;

TEST(SplitOrder, BitReversal) {
  struct Case {
    std::uint32_t h, r;
  } const cases[] = {{0, 0},
                     {1, 0x80000000u},
                     {2, 0x40000000u},
                     {6, 0x60000000u},
                     {0x0000000fu, 0xf0000000u},
                     {0x80000000u, 1},
                     {0x12345678u, 0x1e6a2c48u},
                     {0xffffffffu, 0xffffffffu}};
  for (auto const& c : cases) {
    EXPECT_EQ(rhashOf(c.h), c.r) << c.h;
    EXPECT_EQ(rhashOf(c.r), c.h) << c.h;
  }
}

// Following successors from bucket 0 visits every bucket once, in split
// order, and the last bucket's successor is 0 (its chain ends the table).
TEST(SplitOrder, SuccessorsVisitEveryBucketInSplitOrder) {
  struct Case {
    unsigned k;
    std::vector<unsigned> order;
  } const cases[] = {
      {1, {0, 1}},
      {2, {0, 2, 1, 3}},
      {3, {0, 4, 2, 6, 1, 5, 3, 7}},
      {4, {0, 8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15}},
  };
  for (auto const& c : cases) {
    std::vector<unsigned> seen{0};
    for (unsigned b = splitSuccessor(0, c.k); b != 0; b = splitSuccessor(b, c.k)) {
      seen.push_back(b);
      ASSERT_LE(seen.size(), c.order.size());
    }
    EXPECT_EQ(seen, c.order) << "k=" << c.k;
    unsigned n = 1u << c.k;
    EXPECT_EQ(splitSuccessor(n - 1, c.k), 0u);
    for (unsigned b = 0; b < n / 2; ++b) EXPECT_EQ(splitSuccessor(b, c.k), b + n / 2);
  }
}

TEST(SplitOrder, MarkersOfEightBuckets) {
  std::uint32_t const want[8] = {0x80000004u, 0x80000005u, 0x80000006u, 0x80000007u,
                                 0x80000002u, 0x80000003u, 0x80000001u, 0xbfffffffu};
  for (unsigned b = 0; b < 8; ++b) EXPECT_EQ(markerOf(b, 8, 3), want[b]) << b;
  EXPECT_EQ(markerOf(0, 2, 1), 0x80000001u);
  EXPECT_EQ(markerOf(1, 2, 1), 0xbfffffffu);
}

// Only the low k bits of a bucket count; out of 1..31 bits there is no
// order.
TEST(SplitOrder, SuccessorUnderFewerBits) {
  EXPECT_EQ(splitSuccessor(4, 2), 2u);  // 4 mod 4 = 0 -> 2
  EXPECT_EQ(splitSuccessor(7, 2), 0u);
  EXPECT_EQ(splitSuccessor(5, 4), 13u);
  // The widest order: the top bit's run, and a lone top bit.
  EXPECT_EQ(splitSuccessor(0x7fffffffu, 31), 0u);
  EXPECT_EQ(splitSuccessor(0x3fffffffu, 31), 0x7fffffffu);
  EXPECT_EQ(splitSuccessor(0x40000000u, 31), 0x20000000u);
  EXPECT_EQ(splitSuccessor(0x60000000u, 31), 0x10000000u);
  EXPECT_EQ(splitSuccessor(0, 0), 0xffffffffu);
  EXPECT_EQ(splitSuccessor(0, 32), 0xffffffffu);
}

// The list of all keys sorted by (rhash, key) is the chains joined in split
// order, for every bucket count.
TEST(SplitOrder, ChainsJoinedInSplitOrderAreSortedByRhash) {
  std::vector<std::uint32_t> hashes;
  for (std::uint32_t i = 0; i < 200; ++i) hashes.push_back(i * 2654435761u);
  for (unsigned k = 1; k <= 6; ++k) {
    unsigned n = 1u << k;
    std::vector<std::uint32_t> joined;
    unsigned b = 0;
    do {
      std::vector<std::uint32_t> chain;
      for (auto h : hashes)
        if (h % n == b) chain.push_back(rhashOf(h));
      std::sort(chain.begin(), chain.end());
      joined.insert(joined.end(), chain.begin(), chain.end());
      b = splitSuccessor(b, k);
    } while (b != 0);
    EXPECT_TRUE(std::is_sorted(joined.begin(), joined.end())) << n;
    EXPECT_EQ(joined.size(), hashes.size());
  }
}

}  // namespace
