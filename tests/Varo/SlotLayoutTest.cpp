#include <gtest/gtest.h>

#include "Varo/SlotTable.h"

namespace {

template <unsigned X>
struct Entry {
  std::uint32_t w[X / 4];
};

TEST(SlotLayout, Sizes) {
  using T = Varo::SlotTable<Entry<28>>;
  EXPECT_EQ(T::kEntrySize, 28u);
  EXPECT_EQ(T::kSlotSize, 48u);
  EXPECT_EQ(T::kHeaderSize, 656u);
}

}  // namespace
