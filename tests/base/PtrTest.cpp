/*
 * Exercises the reference counting behind Dulo::Ptr and the memory accounting around ptrIsImpl.
 * Static counters in the test types record destructions, while the allocation tracker and ObSlab
 * statistics show whether memory was handed back. These totals outlive a single test, so tests
 * compare them with a value taken beforehand. The counting tests run with the thread switch both
 * off and on.
 */
#include <stdexcept>

#include <gtest/gtest.h>

#include "base/Ptr.h"
#include "platform/ObSlab.h"

namespace {

struct TestNode : Dulo::Node {
  static inline Vorl::AllocTrackTypeInfo* memAllocationTracker_ = nullptr;
  static inline int destroyed = 0;
  // Throwing here means the object never came to exist, so its destructor does not run and
  // destroyed stays unchanged.
  explicit TestNode(bool fail = false) {
    if (fail) throw std::runtime_error("constructor failed");
  }
  ~TestNode() override { ++destroyed; }
  // The destructor is virtual, so deleting through a base pointer also ends up here, and the
  // memory goes back by the route that matches ptrIsImpl.
  static void operator delete(void* p) { Dulo::releaseCreated<TestNode>(p); }
  Vorl::VorlType typeData() const override { return {}; }
};

struct Handler : Dulo::Platform::DebugHandler {
  static inline int deleted = 0;
  Handler() : DebugHandler("counted") {}
  ~Handler() override { ++deleted; }
};

class ThreadSwitch : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { Dulo::ThreadControl::tsp_ = GetParam(); }
  // tsp_ is static and would otherwise stay set for the tests that run after this fixture.
  void TearDown() override { Dulo::ThreadControl::tsp_ = false; }
};

TEST_P(ThreadSwitch, NullPointerChangesNoCount) {
  Dulo::Ptr<TestNode> p(nullptr);
  Dulo::Ptr<TestNode> q(static_cast<TestNode*>(nullptr));
  Dulo::Ptr<TestNode> r = q;
  EXPECT_FALSE(r);
}

TEST_P(ThreadSwitch, IncUseCountLeavesFlagsOut) {
  auto p = Dulo::ptrIsImpl<TestNode>();
  // Flag 29 shares a word with the count: bit 29 is 0x20000000, so with two references the whole
  // word reads 0x20000002 while the count must read 2.
  p->nodeFlagSet(Dulo::Node::kFlag29, true);
  ASSERT_EQ(p->useCount(), 1u);
  EXPECT_EQ(p->incUseCount(), 2u);  // not 0x20000002
  EXPECT_EQ(p->countWord(), 0x20000002u);
  // Gives back the reference taken by hand above; otherwise p would not be the last holder and the
  // node would leak.
  p->decUseImpl();
  EXPECT_EQ(p->countWord(), 0x20000001u);
}

TEST_P(ThreadSwitch, NodeGoesWithItsLastReference) {
  int before = TestNode::destroyed;
  {
    auto p = Dulo::ptrIsImpl<TestNode>();
    // Building from a raw pointer adds a reference, so p and q each hold one and clearing q leaves
    // the node alive.
    Dulo::Ptr<TestNode> q(p.ptr());
    EXPECT_EQ(p->useCount(), 2u);
    q = nullptr;
    EXPECT_EQ(p->useCount(), 1u);
    EXPECT_EQ(TestNode::destroyed, before);
  }
  EXPECT_EQ(TestNode::destroyed, before + 1);
}

TEST_P(ThreadSwitch, DebugHandlerDeletedOnceAtZero) {
  int before = Handler::deleted;
  auto* h = new Handler;  // count 1, owned by the first pointer
  {
    // adopt takes over the count of 1 that the handler starts with. Adding a reference here
    // instead would leave the count at 1 after the scope, and the handler would never be deleted.
    auto first = Dulo::Ptr<Dulo::Platform::DebugHandler>::adopt(h);
    {
      Dulo::Ptr<Dulo::Platform::DebugHandler> second(h);
      EXPECT_EQ(h->useCount(), 2u);
    }
    EXPECT_EQ(Handler::deleted, before);
    EXPECT_EQ(h->useCount(), 1u);
  }
  EXPECT_EQ(Handler::deleted, before + 1);

  // A handler of the process's registry keeps the registry's reference.
  auto& named = Dulo::Platform::debugHandler("ptr-test");
  { Dulo::Ptr<Dulo::Platform::DebugHandler> p(&named); }
  EXPECT_EQ(named.useCount(), 1u);
  EXPECT_EQ(&Dulo::Platform::debugHandler("ptr-test"), &named);
}

INSTANTIATE_TEST_SUITE_P(Plain, ThreadSwitch, ::testing::Values(false));
INSTANTIATE_TEST_SUITE_P(Atomic, ThreadSwitch, ::testing::Values(true));

TEST(PtrIsImpl, ReportsSizeAndTrackerAlignment) {
  auto p = Dulo::ptrIsImpl<TestNode>();
  auto* t = TestNode::memAllocationTracker_;
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->lastSize, sizeof(TestNode));
  // The reported alignment follows from the size: multiples of 8 give 8, the others here give 4.
  // So 24 and 72 report 8, while 28 (3 * 8 + 4) and 36 report 4.
  EXPECT_EQ(t->lastAlignment, sizeof(TestNode) % 8 == 0 ? 8u : 4u);
  EXPECT_EQ(Dulo::Impl::reportedAlignment(24), 8u);
  EXPECT_EQ(Dulo::Impl::reportedAlignment(28), 4u);
  EXPECT_EQ(Dulo::Impl::reportedAlignment(36), 4u);
  EXPECT_EQ(Dulo::Impl::reportedAlignment(72), 8u);
}

TEST(PtrIsImpl, ThrowingConstructorHandsEverythingBack) {
  auto p = Dulo::ptrIsImpl<TestNode>();  // the tracker exists from here on
  auto* t = TestNode::memAllocationTracker_;
  auto live = t->live();
  // Taken after p was created, so the differences below belong to the failed creation alone: one
  // allocation, one free and no change in bytes in use.
  auto slab = ObSlab::stats();
  int destroyed = TestNode::destroyed;
  EXPECT_THROW(Dulo::ptrIsImpl<TestNode>(true), std::runtime_error);
  EXPECT_EQ(t->live(), live);
  auto after = ObSlab::stats();
  EXPECT_EQ(after.slabAllocs - slab.slabAllocs, 1u);
  EXPECT_EQ(after.slabFrees - slab.slabFrees, 1u);
  EXPECT_EQ(after.bytesInUse, slab.bytesInUse);
  EXPECT_EQ(TestNode::destroyed, destroyed);  // never constructed
}

TEST(PtrIsImpl, DeletingDestructorReportsAndFrees) {
  auto p = Dulo::ptrIsImpl<TestNode>();
  auto* t = TestNode::memAllocationTracker_;
  auto live = t->live();
  auto frees = ObSlab::stats().slabFrees;
  // Drops the only reference, which must lower the tracker's live count and free one slab block.
  p = nullptr;
  EXPECT_EQ(t->live(), live - 1);
  EXPECT_EQ(ObSlab::stats().slabFrees, frees + 1);
}

TEST(CollectionIteratorMemory, ComesFromTheMixedAllocator) {
  auto before = ObSlab::stats();
  // Calls the operators directly, so 40 bytes of raw storage are taken and returned without an
  // iterator being constructed.
  void* p = Vorl::CollectionIteratorBase::operator new(40);
  Vorl::CollectionIteratorBase::operator delete(p);
  auto after = ObSlab::stats();
  EXPECT_EQ(after.mixedAllocs - before.mixedAllocs, 1u);
  EXPECT_EQ(after.mixedFrees - before.mixedFrees, 1u);
}

}  // namespace
