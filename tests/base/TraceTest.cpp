#include <gtest/gtest.h>

#include <vector>

#include "base/Trace.h"

namespace {

struct Captured {
  std::vector<Dulo::Impl::TraceRecord> records;
  Captured() {
    Dulo::Impl::traceSinkIs([this](Dulo::Impl::TraceRecord const& r) { records.push_back(r); });
  }
  ~Captured() { Dulo::Impl::traceSinkIs({}); }
};

int computed = 0;
int costly() { return ++computed; }

TEST(TraceLevels, BitOfByteSelectsLevel) {
  Dulo::Platform::DebugHandler h("levels");
  for (unsigned level = 0; level <= 9; ++level) {
    h.maskIs(0);
    EXPECT_FALSE(Dulo::traceEnabled(h, level)) << level;
    h.levelIs(level, true);
    for (unsigned other = 0; other <= 9; ++other)
      EXPECT_EQ(Dulo::traceEnabled(h, other), other == level) << level << " " << other;
    auto const* mask = h.levelMask();
    EXPECT_EQ(mask[level >> 3], 1u << (level & 7)) << level;
  }
}

TEST(TraceLevels, DisabledTraceComputesNoArgument) {
  Captured cap;
  Dulo::Platform::DebugHandler h("gated");
  h.maskIs(0);
  computed = 0;
  DTRACE(h, 8, "Comp", "value {}", costly());
  EXPECT_EQ(computed, 0);
  EXPECT_TRUE(cap.records.empty());
  h.levelIs(8, true);
  DTRACE(h, 8, "Comp", "value {}", costly());
  EXPECT_EQ(computed, 1);
  ASSERT_EQ(cap.records.size(), 1u);
  EXPECT_EQ(cap.records[0].message, "value 1");
  EXPECT_EQ(cap.records[0].level, 8u);
  EXPECT_STREQ(cap.records[0].component, "Comp");
  EXPECT_STREQ(cap.records[0].function, "TestBody");
}

TEST(FrontEnds, NullComponentAndNoArguments) {
  Captured cap;
  Dulo::Platform::DebugHandler h("plain");
  Dulo::fmtrace(h, 0, "file.h", "fn", 12, nullptr, "no args {{}}");
  ASSERT_EQ(cap.records.size(), 1u);
  EXPECT_EQ(cap.records[0].component, nullptr);
  EXPECT_EQ(cap.records[0].message, "no args {}");
  EXPECT_STREQ(cap.records[0].file, "file.h");
  EXPECT_EQ(cap.records[0].line, 12);
}

TEST(FrontEnds, FormatSpecifications) {
  EXPECT_EQ(DTRACESTR(nullptr, "{} {:x} {:#0{}x}", 7u, 255u, 0xabu, 6), "7 ff 0x00ab");
  EXPECT_EQ(DTRACESTR("C", "{}:{}", Dulo::String("a"), true), "a:true");
}

TEST(FrontEnds, ThrowIgnoresMaskAndKeepsMessage) {
  Dulo::Platform::DebugHandler h("silent");
  h.maskIs(0);
  try {
    DTHROW_H(Dulo::InvalidInitializeException, h, 0, "X", "failed {}", 3);
    FAIL();
  } catch (Dulo::InvalidInitializeException const& e) {
    EXPECT_EQ(e.msg(), "failed 3");
  }
  try {
    DTHROW(Dulo::CorruptionDetectedException, "SlotWriterTable::Slots",
           "out-of-range index: {} max:{}", 9u, 4u);
    FAIL();
  } catch (Dulo::CorruptionDetectedException const& e) {
    EXPECT_EQ(e.msg(), DTRACESTR("SlotWriterTable::Slots", "out-of-range index: {} max:{}", 9u, 4u));
  }
}

TEST(FrontEnds, AssertReachesHook) {
  Dulo::Impl::assertHookIs([](Dulo::String const& m) { throw std::runtime_error(m.c_str()); });
  try {
    DASSERT("Comp", "Varo reentrancy detected: {}", "t");
    FAIL();
  } catch (std::runtime_error const& e) {
    EXPECT_NE(std::string(e.what()).find("Varo reentrancy detected: t"), std::string::npos);
  }
  Dulo::Impl::assertHookIs({});
}

TEST(FrontEndsDeathTest, AssertAborts) {
  EXPECT_DEATH(DASSERT(nullptr, "boom {}", 1), "boom 1");
}

}  // namespace
