// The header check shared by writer and readers, and the writer's file check,
// with their exact reason texts.
#include <gtest/gtest.h>

#include "helpers/SlotTestSupport.h"

namespace {

using namespace SlotTest;

// Tampers with a live table's header, or passes false arguments, and compares the reason text that
// comes back. A writer rig first attaches, creating the file in the fixture's shared directory, so
// each check starts from a real header. Most tests call the header's own check, which takes the
// file size as an argument; the last goes through the writer table, which adds conditions of its
// own.
class SlotHeaderCheck : public SharedDir {
 protected:
  static constexpr unsigned H = Writer::kHeaderSize;
  static constexpr unsigned S = Writer::kSlotSize;
};

// With a 656-byte header and 48-byte slots, 64 slots need 656 + 64 * 48 = 3728 bytes. A longer
// file passes, one byte less fails, and zero slots need just the header.
TEST_F(SlotHeaderCheck, FileSizesAndCounts) {
  WriterRig<> w(descriptor(1000));
  ASSERT_EQ(w.table.attach(3), 1u);
  auto* h = w.table.header();
  auto ns = h->numSlots();
  struct Case {
    unsigned count, fileSize;
    char const* reason;  // null: passes
  } const cases[] = {
      {64, H - 1, "bad header file size: 655 wanted:656"},
      {64, H + 64 * S, nullptr},
      {64, H + 64 * S + 4096, nullptr},
      {64, H + 64 * S - 1, "bad shmem size:3727 wanted:3728 for 64 slots"},
      {0, H, nullptr},
      {1, H, "bad shmem size:656 wanted:704 for 1 slots"},
      {0xffffffffu, H + 64 * S,
       "bad numSlots: 4294967295 message: file size overflow: 4294967295 records of 48 bytes "
       "after 656 header bytes"},
      {64, 607, "file of 607 bytes holds no header of 608 bytes"},
  };
  for (auto const& c : cases) {
    // Only the count in the header changes; the file keeps its real length, since the check judges
    // the size it is passed.
    h->numSlotsIs({ns.version, c.count});
    // The preset text shows that a passing check leaves the reason untouched.
    Dulo::String reason("unchanged");
    bool ok = h->validate(w.handler, c.fileSize, 3, reason);
    EXPECT_EQ(ok, c.reason == nullptr) << c.count << " " << c.fileSize;
    EXPECT_EQ(reason.view(), c.reason ? c.reason : "unchanged") << c.count << " " << c.fileSize;
  }
  h->numSlotsIs(ns);
}

TEST_F(SlotHeaderCheck, CommonPart) {
  WriterRig<> w(descriptor(1000));
  ASSERT_EQ(w.table.attach(0x20005), 1u);
  auto* h = w.table.header();
  unsigned size = w.table.mem().memSize();
  Dulo::String reason;
  EXPECT_FALSE(h->validate(w.handler, size, 0x20006, reason));
  EXPECT_EQ(reason.view(), "fenix id of file:2.5 expected:2.6");
  EXPECT_TRUE(h->validate(w.handler, size, 0x20005, reason));
  // The id and size just passed, so the flipped bit is the sole cause of the next failure.
  h->common.magic_ ^= 1;
  EXPECT_FALSE(h->validate(w.handler, size, 0x20005, reason));
  EXPECT_EQ(reason.view(), "bad magic:0x544f4c5345444557");
}

TEST_F(SlotHeaderCheck, FailureTracedAtLevel0) {
  WriterRig<> w(descriptor(1000));
  ASSERT_EQ(w.table.attach(3), 1u);
  // Capturing starts after attach, so attach's own traces do not count towards the single record
  // expected.
  Captured cap;
  Dulo::String reason;
  EXPECT_FALSE(w.table.header()->validate(w.handler, H - 1, 3, reason));
  ASSERT_EQ(cap.records.size(), 1u);
  EXPECT_EQ(cap.records[0].level, 0u);
  EXPECT_EQ(cap.records[0].message, reason);
  EXPECT_EQ(cap.records[0].component, nullptr);
  EXPECT_STREQ(cap.records[0].function, "validate");
  // An empty mask silences the trace, but the check must still fail.
  w.handler.maskIs(0);
  cap.records.clear();
  EXPECT_FALSE(w.table.header()->validate(w.handler, H - 1, 3, reason));
  EXPECT_TRUE(cap.records.empty());
}

// The writer's own check: critical section first, then fenix id, then the
// capacity of a fixed-size table, then the header check.
TEST_F(SlotHeaderCheck, WriterValidate) {
  {
    // This writer grows the file to 256 slots and goes away; the file stays for the writers below,
    // whose attach returns 2 for an existing one.
    WriterRig<> w(descriptor(256));
    ASSERT_EQ(w.table.attach(7), 1u);
    while (w.table.numSlots() < 256) w.table.alloc(1);
  }
  // Attach accepts the larger file; the capacity mismatch shows only in validate.
  WriterRig<> fixed(descriptor(128, true));
  ASSERT_EQ(fixed.table.attach(7), 2u);
  Dulo::String reason;
  EXPECT_FALSE(fixed.table.validate(7, reason));
  EXPECT_EQ(reason.view(),
            "wanted capacity:128 for fixed-size table, but existing file has capacity:{value:256 "
            "version:2}");
  fixed.table.detach();

  WriterRig<> w(descriptor(256));
  ASSERT_EQ(w.table.attach(7), 2u);
  EXPECT_TRUE(w.table.validate(7, reason));
  // 0x10007 is printed as plain 65543, the file's id in its dotted form.
  EXPECT_FALSE(w.table.validate(0x10007, reason));
  EXPECT_EQ(reason.view(), "mismatching fenix:65543, oldFenix:0.7");
  // The id is still wrong while the update is open, so the reason given proves which check runs
  // first.
  auto anchor = w.table.enterCriticalSection();
  EXPECT_FALSE(w.table.validate(0x10007, reason));
  EXPECT_EQ(reason.view(), "bad critical section runtimeFlags:1");
}

}  // namespace
