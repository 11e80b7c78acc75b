// A chain damaged into a loop: its last slot linked to itself or back to the
// chain's first slot. Lookups stay bounded by the slot count; an iteration,
// the writer's or a reader's, must end with the corruption error instead of
// yielding the same entries again and again.
#include <memory>
#include <string>

#include "VaroCore/helpers/IndexTestSupport.h"

namespace {

using namespace IndexTest;
using R = TestReader<FixedOps>;

struct LoopCase {
  char const* name;
  bool toItself;  // else to the chain's first slot
  bool reader;    // else the writer iterates
};

class ChainLoop : public WriterFixture<FixedOps>, public ::testing::WithParamInterface<LoopCase> {
 protected:
  // Buckets 0 .. 7; bucket 3 holds {3,1} {3,2} {3,3} and bucket 5 one entry.
  void SetUp() override {
    WriterFixture::SetUp();
    while (w->buckets().count() < 8) w->index().growBuckets();
    for (std::uint32_t id = 1; id <= 3; ++id) w->insert(Entry(Key{3, id}, id));
    w->insert(Entry(Key{5, 0}, 5));
  }

  // Entries yielded by first and next, at most `limit`, and the message of
  // the corruption error that ended the iteration ("<none>" if none did).
  template <class Side>
  std::pair<unsigned, std::string> iterate(Side& side, unsigned limit) {
    unsigned yielded = 0;
    std::string error = corruption([&] {
      Entry e;
      Varo::IterHint hint;
      for (bool more = side.first(e, hint); more && yielded < limit;
           more = side.next(e.fwkKey(), e, hint)) {
        ++yielded;
      }
    });
    return {yielded, error};
  }
};

TEST_P(ChainLoop, EndsTheIterationWithTheCorruptionError) {
  LoopCase const& c = GetParam();
  unsigned head = w->slotOf({3, 1}), last = w->slotOf({3, 3});
  unsigned target = c.toItself ? last : head;
  setLink(last, target);
  unsigned limit = 4 * w->capacity();
  std::pair<unsigned, std::string> run;
  std::string want;
  if (c.reader) {
    R r;
    ASSERT_TRUE(r.attach());
    run = iterate(r, limit);
    // The fast path meets the successor of {3,3} that does not order after it.
    want = fmt::format("hash chain out of order: slot:{} (key:", target);
  } else {
    run = iterate(*w, limit);
    // The fast path's order error drops to the slow path, whose walk from
    // {3,3}'s bucket runs around the loop into the slot count.
    unsigned N = w->capacity();
    want = fmt::format("hash chain cycle: {} steps in a table of {} slots", N + 1, N);
  }
  EXPECT_LT(run.first, limit) << "the iteration did not end";
  EXPECT_EQ(run.second.rfind(want, 0), 0u) << run.second;
  // Each entry up to the loop was yielded once: bucket 5's, then bucket 3's
  // (5 comes before 3 in the split order of 8 buckets).
  EXPECT_EQ(run.first, 4u);
  // Lookups still answer: each walk is bounded by the slot count.
  bool found = false;
  EXPECT_NE(w->lookup({3, 2}, found), nullptr);
  EXPECT_TRUE(found);
}

INSTANTIATE_TEST_SUITE_P(Links, ChainLoop,
                         ::testing::Values(LoopCase{"writer_self_link", true, false},
                                           LoopCase{"writer_back_link", false, false},
                                           LoopCase{"reader_self_link", true, true},
                                           LoopCase{"reader_back_link", false, true}),
                         [](auto const& info) { return std::string(info.param.name); });

}  // namespace
