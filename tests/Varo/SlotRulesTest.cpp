// Size rules of the slot file: minimum size, shrink threshold, growth steps
// and compaction targets.
#include <gtest/gtest.h>

#include <vector>

#include "helpers/SlotTestSupport.h"

namespace {

using namespace SlotTest;

TEST(SlotRules, MinimumSize) {
  // S 48, H 656.
  struct Case {
    bool fixed;
    unsigned tableSize, page, expected;
  } const cases[] = {
      {false, 100000, 4096, 64},  // (4096 - 656) / 48 = 71
      {false, 100000, 8192, 128},  // 157
      {false, 100000, 656, 1},     // page not larger than the header
      {false, 100000, 600, 1},
      {false, 100000, 703, 1},     // less than one slot after the header
      {false, 100000, 704, 1},     // exactly one slot
      {false, 100000, 752, 2},
      {true, 1000, 4096, 1000},    // fixed size: the maximum size
      {true, 3, 4096, 3},
  };
  for (auto const& c : cases) {
    EXPECT_EQ(Writer::minSizeFor(c.fixed, c.tableSize, c.page), c.expected)
        << c.fixed << " " << c.tableSize << " " << c.page;
  }
}

TEST(SlotRules, ShrinkThreshold) {
  struct Case {
    bool shrink, fixed;
    unsigned n, expected;
  } const cases[] = {
      {true, false, 64, 0},    {true, false, 65, 64},    {true, false, 128, 64},
      {true, false, 129, 128}, {true, false, 1024, 512}, {true, false, 1100, 1024},
      {false, false, 1024, 0}, {true, true, 1024, 0},
  };
  for (auto const& c : cases) {
    EXPECT_EQ(Writer::shrinkThresholdFor(c.shrink, c.fixed, 64, c.n), c.expected)
        << c.shrink << " " << c.fixed << " " << c.n;
  }
}

TEST(SlotRules, GrowthSequences) {
  struct Case {
    unsigned tableSize, from;
    std::vector<unsigned> next;
  } const cases[] = {
      {1000, 64, {128, 256, 512, 1000, 1100, 1210, 1331, 1465}},
      {100, 64, {100, 110, 121, 134, 148}},
      {1, 1, {2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 13}},
  };
  for (auto const& c : cases) {
    unsigned n = c.from;
    for (unsigned expected : c.next) {
      unsigned got = Writer::growthFor(n, c.tableSize);
      EXPECT_EQ(got, expected) << "tableSize " << c.tableSize << " from " << n;
      n = got;
    }
  }
}

// Single precision decides the step: the product is rounded before the
// ceiling, and a doubled count above 2^24 to the nearest float.
TEST(SlotRules, GrowthSinglePrecision) {
  struct Case {
    unsigned n, tableSize, expected;
  } const cases[] = {
      {10, 10, 11},
      {11, 5, 13},
      {3813011, 3813011, 4194312},
      {16777217, 0xffffffffu, 33554432},
      {8388608, 0xffffffffu, 16777216},
      {8388609, 0xffffffffu, 16777218},
      {300, 500, 500},
  };
  for (auto const& c : cases) {
    EXPECT_EQ(Writer::growthFor(c.n, c.tableSize), c.expected) << c.n << " " << c.tableSize;
  }
}

// A compaction starts when the occupancy falls below half the threshold.
TEST(SlotRules, CompactionDecision) {
  struct Case {
    unsigned shrinkThreshold, occupancy, expected;
  } const cases[] = {
      {512, 255, 512}, {512, 256, 0}, {512, 0, 512}, {64, 31, 64},
      {64, 32, 0},     {0, 0, 0},     {1, 0, 0},     {2, 0, 2},
  };
  for (auto const& c : cases) {
    EXPECT_EQ(Writer::compactionThresholdFor(c.shrinkThreshold, c.occupancy), c.expected)
        << c.shrinkThreshold << " " << c.occupancy;
  }
}

TEST(SlotRules, CompactionTarget) {
  struct Case {
    unsigned occupancy, expected;
  } const cases[] = {
      {0, 64}, {1, 64}, {15, 64}, {16, 64}, {20, 64}, {31, 64}, {32, 128},
      {255, 512}, {128, 512}, {1000, 2048},
  };
  for (auto const& c : cases) {
    EXPECT_EQ(Writer::compactionTargetFor(64, c.occupancy), c.expected) << c.occupancy;
  }
}

}  // namespace
