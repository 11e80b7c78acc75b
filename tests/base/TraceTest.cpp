/*
 * Checks the tracing front ends, macros and functions alike, by catching what their back ends
 * receive. Process-wide hooks stand in for the outside world: a sink stores trace records, an
 * assert hook throws so that a test survives a failed assertion, and a string hook sees the
 * formatted-text calls. A test installs its hook, makes the calls, then clears the hook with an
 * empty function, because hooks outlive the test body and hold references to its locals. Levels
 * are gated through the handler's bit mask, which tests clear before they enable what they need.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "base/Trace.h"

namespace {

// Collects trace records for the length of a scope. The sink holds this object's address, so the
// object must stay where it was built until its destructor clears the sink.
struct Captured {
  std::vector<Dulo::Impl::TraceRecord> records;
  Captured() {
    Dulo::Impl::traceSinkIs([this](Dulo::Impl::TraceRecord const& r) { records.push_back(r); });
  }
  ~Captured() { Dulo::Impl::traceSinkIs({}); }
};

int computed = 0;
// The side effect shows whether a macro evaluated its argument; the first call after a reset to 0
// returns 1.
int costly() { return ++computed; }

TEST(TraceLevels, BitOfByteSelectsLevel) {
  Dulo::Platform::DebugHandler h("levels");
  for (unsigned level = 0; level <= 9; ++level) {
    // Clearing the mask each round leaves a single bit set afterwards, which the exact byte
    // comparison below relies on.
    h.maskIs(0);
    EXPECT_FALSE(Dulo::traceEnabled(h, level)) << level;
    h.levelIs(level, true);
    for (unsigned other = 0; other <= 9; ++other)
      EXPECT_EQ(Dulo::traceEnabled(h, other), other == level) << level << " " << other;
    auto const* mask = h.levelMask();
    // Level 9, for example, is bit 1 of byte 1, so mask[1] is 2; level 7 is bit 7 of byte 0, so
    // mask[0] is 128.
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
  // The macro records the enclosing function, and googletest compiles a TEST body as a member
  // function named TestBody.
  EXPECT_STREQ(cap.records[0].function, "TestBody");
}

TEST(FrontEnds, NullComponentAndNoArguments) {
  Captured cap;
  Dulo::Platform::DebugHandler h("plain");
  // Doubled braces collapse to single ones even with no arguments, so the text still goes through
  // the formatter.
  Dulo::fmtrace(h, 0, "file.h", "fn", 12, nullptr, "no args {{}}");
  ASSERT_EQ(cap.records.size(), 1u);
  EXPECT_EQ(cap.records[0].component, nullptr);
  EXPECT_EQ(cap.records[0].message, "no args {}");
  EXPECT_STREQ(cap.records[0].file, "file.h");
  EXPECT_EQ(cap.records[0].line, 12);
}

TEST(FrontEnds, FormatSpecifications) {
  // The inner braces take the width from the next argument: 0xab with width 6 gives 0x00ab, the
  // prefix counting towards the six characters.
  EXPECT_EQ(DTRACESTR(nullptr, "{} {:x} {:#0{}x}", 7u, 255u, 0xabu, 6), "7 ff 0x00ab");
  EXPECT_EQ(DTRACESTR("C", "{}:{}", Dulo::String("a"), true), "a:true");
}

TEST(FrontEnds, ThrowIgnoresMaskAndKeepsMessage) {
  Dulo::Platform::DebugHandler h("silent");
  h.maskIs(0);
  try {
    DTHROW_H(Dulo::InvalidInitializeException, h, 0, "X", "failed {}", 3);
    // Reached only when nothing was thrown.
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
  // Throwing from the hook carries control out of the assertion; without a hook a failed assertion
  // ends the process, as the death test expects.
  Dulo::Impl::assertHookIs([](Dulo::String const& m) { throw std::runtime_error(m.c_str()); });
  try {
    DASSERT("Comp", "Varo reentrancy detected: {}", "t");
    FAIL();
  } catch (std::runtime_error const& e) {
    // A substring search, because the assertion puts the source location ahead of the message.
    EXPECT_NE(std::string(e.what()).find("Varo reentrancy detected: t"), std::string::npos);
  }
  Dulo::Impl::assertHookIs({});
}

// Each front end hands its arguments to its back end: fmtrace moves the
// component ahead of the location, the others keep their order.
TEST(FrontEnds, ArgumentsReachTheBackEndsInOrder) {
  Captured cap;
  Dulo::Platform::DebugHandler h("order");
  h.maskIs(0);
  h.levelIs(0, true);
  h.levelIs(5, true);

  Dulo::fmtrace(h, 5, "SlotWriter.h", "attach", 42, "SlotWriterTable", "{} {:#0{}x}", "base",
                0xabcu, 10);
  ASSERT_EQ(cap.records.size(), 1u);
  auto const& t = cap.records[0];
  EXPECT_EQ(t.handler, "order");
  EXPECT_EQ(t.level, 5u);
  EXPECT_STREQ(t.component, "SlotWriterTable");
  EXPECT_STREQ(t.file, "SlotWriter.h");
  EXPECT_STREQ(t.function, "attach");
  EXPECT_EQ(t.line, 42);
  EXPECT_EQ(t.message, "base 0x00000abc");

  // The handler form of fmthrow formats through the handler; with level 0
  // enabled its back end traces the message too.
  try {
    // The null-free component comes before the file here, whereas fmtrace above takes it after the
    // line number.
    Dulo::fmthrow<Dulo::InvalidInitializeException>(h, 0, "VaroWriter", "VaroWriter.h", "init",
                                                    7, "failed initial validation of {}",
                                                    Dulo::String("t/entry"));
    FAIL();
  } catch (Dulo::InvalidInitializeException const& e) {
    EXPECT_EQ(e.msg(), "failed initial validation of t/entry");
  }
  ASSERT_EQ(cap.records.size(), 2u);
  // A new reference is taken because storing the second record may have reallocated the vector,
  // which would invalidate t.
  auto const& th = cap.records[1];
  EXPECT_EQ(th.level, 0u);
  EXPECT_STREQ(th.component, "VaroWriter");
  EXPECT_STREQ(th.file, "VaroWriter.h");
  EXPECT_STREQ(th.function, "init");
  EXPECT_EQ(th.line, 7);

  // Both assertion forms, whatever the mask holds.
  h.maskIs(0);
  std::vector<std::string> asserted;
  Dulo::Impl::assertHookIs([&](Dulo::String const& m) {
    asserted.emplace_back(m.view());
    throw std::runtime_error("asserted");
  });
  EXPECT_THROW(Dulo::fmassert("Comp", "a.h", "fn", 3, "boom {:x}", 255u), std::runtime_error);
  EXPECT_THROW(Dulo::fmassert(h, "Comp", "a.h", "fn", 4, "boom {}", 2), std::runtime_error);
  EXPECT_THROW(Dulo::fmassert(h, nullptr, "a.h", "fn", 5, "bare"), std::runtime_error);
  Dulo::Impl::assertHookIs({});
  // The handler form adds the handler's name in front, and a null component drops its "::"
  // separator too.
  EXPECT_EQ(asserted, (std::vector<std::string>{"Comp::fn [a.h:3] boom ff",
                                                "order: Comp::fn [a.h:4] boom 2",
                                                "order: fn [a.h:5] bare"}));
  EXPECT_EQ(cap.records.size(), 2u);  // asserting traces nothing through the sink
}

// fmtracestr and the plain fmthrow reach vtracestr with the flag and the
// component ahead of the location, as they received them.
TEST(FrontEnds, TextFormsReachTheirBackEndInOrder) {
  struct Seen {
    bool flag;
    std::string component, file, function;
    int line;
    std::string message;
  };
  std::vector<Seen> seen;
  Dulo::Impl::traceStrHookIs([&](bool flag, Dulo::Impl::TraceRecord const& r) {
    // A null component is replaced first, since a std::string cannot be built from a null pointer.
    seen.push_back({flag, r.component ? r.component : "(null)", r.file, r.function, r.line,
                    std::string(r.message.view())});
  });
  Dulo::String text = Dulo::fmtracestr(false, "SlotTable::Header", "SlotTable.h", "toString", 21,
                                       "bad header file size: {} wanted:{}", 10u, 20u);
  EXPECT_THROW(Dulo::fmthrow<Dulo::NoPermissionException>(nullptr, "VaroWriter.h", "write", 33,
                                                          "write to read-only Varo table"),
               Dulo::NoPermissionException);
  // Cleared before the ASSERT below, which could return early and leave a hook referring to the
  // destroyed vector.
  Dulo::Impl::traceStrHookIs({});
  EXPECT_EQ(text, "bad header file size: 10 wanted:20");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_FALSE(seen[0].flag);
  EXPECT_EQ(seen[0].component, "SlotTable::Header");
  EXPECT_EQ(seen[0].file, "SlotTable.h");
  EXPECT_EQ(seen[0].function, "toString");
  EXPECT_EQ(seen[0].line, 21);
  // The plain fmthrow was given no flag; its back end receives false.
  EXPECT_FALSE(seen[1].flag);
  EXPECT_EQ(seen[1].component, "(null)");
  EXPECT_EQ(seen[1].file, "VaroWriter.h");
  EXPECT_EQ(seen[1].function, "write");
  EXPECT_EQ(seen[1].line, 33);
  EXPECT_EQ(seen[1].message, "write to read-only Varo table");
}

// EXPECT_DEATH runs the statement in a child process and matches its error output, so no throwing
// assert hook may be installed here.
TEST(FrontEndsDeathTest, AssertAborts) {
  EXPECT_DEATH(DASSERT(nullptr, "boom {}", 1), "boom 1");
}

}  // namespace
