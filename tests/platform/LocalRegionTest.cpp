// Process-local regions: attach, resizes that keep min(old, new) bytes in
// place or moved, refused resizes, the empty region, the accounting of the
// tracked form and the overflow check of byte sizes.
#include <gtest/gtest.h>

#include <cstring>

#include "platform/Dulo.h"
#include "platform/Mem.h"

namespace {

struct Tag {};

// Gives each test a fresh, unattached region. The handler is declared first because the region's
// initializer uses it.
class LocalRegion : public ::testing::Test {
 protected:
  // The resize switches are global, so they are reset even when a failed ASSERT leaves a test
  // early.
  void TearDown() override {
    Mem::Testing::failResizesIs(0);
    Mem::Testing::moveOnResizeIs(false);
  }
  Dulo::Platform::DebugHandler handler{Dulo::String("local")};
  Mem::Tracked<Mem::Local> region{Mem::trackerOf<Tag>(), handler, Mem::Local::LOCAL_DEFAULT_FLAGS,
                                  false, Mem::kCoreDumpForce};
};

TEST_F(LocalRegion, ResizesKeepTheSmallerContentWhereverTheRegionGoes) {
  // The count is in elements: 1024 four-byte values make the 4096 bytes checked below.
  auto* p = region.attachAs<std::uint32_t>(1024);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(region.mappedSize(), 4096u);
  for (std::uint32_t i = 0; i < 1024; ++i) p[i] = i * 7;
  struct Case {
    bool move;
    unsigned bytes;
  };
  for (auto c : {Case{false, 65536}, Case{true, 131072}, Case{true, 2048}, Case{false, 8192}}) {
    SCOPED_TRACE(c.bytes);
    Mem::Testing::moveOnResizeIs(c.move);
    // Taken before the resize, while mappedSize still gives the old size; shrinking 131072 to 2048
    // bytes keeps 512 values.
    unsigned keep = std::min(region.mappedSize(), c.bytes) / 4;
    auto* q = static_cast<std::uint32_t*>(region.resize(c.bytes));
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(region.mappedSize(), c.bytes);
    // Capped at 512, since growth past the written values adds words with no known content and the
    // 2048-byte step leaves just 512.
    for (std::uint32_t i = 0; i < std::min(keep, 512u); ++i) ASSERT_EQ(q[i], i * 7);
  }
}

TEST_F(LocalRegion, ARefusedResizeKeepsTheRegionAndSaysWhy) {
  auto* p = static_cast<char*>(region.attach(4096, Mem::kReadWrite, nullptr));
  ASSERT_NE(p, nullptr);
  p[10] = 'x';
  Mem::Testing::failResizesIs(1);
  EXPECT_EQ(region.resize(8192), nullptr);
  EXPECT_FALSE(region.errorText().empty());
  EXPECT_EQ(region.base(), p);
  EXPECT_EQ(region.mappedSize(), 4096u);
  EXPECT_EQ(p[10], 'x');
  // Null is also the result of a successful resize to nothing; the mapped size tells the two
  // apart, 0 here against 4096 after the refusal.
  EXPECT_EQ(region.resize(0), nullptr);  // the empty region
  EXPECT_EQ(region.mappedSize(), 0u);
  EXPECT_NE(region.resize(4096), nullptr);  // and from empty again
  EXPECT_STREQ(region.useHeap() ? Mem::Local::HEAP : Mem::Local::ANONYMOUS, "ANONYMOUS");
}

TEST(LocalSizes, MultiplyOverflowCheckRefusesWhatDoesNotFit) {
  EXPECT_EQ(Mem::multiplyOverflowCheck(1u << 20, 4), 4u << 20);
  EXPECT_EQ(Mem::multiplyOverflowCheck(0, 0xffffffffu), 0u);
  // The product is 2^33, which would wrap to 0 in 32 bits.
  EXPECT_THROW(Mem::multiplyOverflowCheck(1u << 30, 8), Dulo::RangeException);
}

}  // namespace
