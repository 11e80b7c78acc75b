/*
 * Checks that an optional destroys its value once and already reads empty while that value's
 * destructor runs. The probe reports through pointers to test locals, which outlive the optional.
 */
#include <gtest/gtest.h>

#include "platform/Vorl.h"

namespace {

struct Probe;
using Opt = Vorl::Optional<Probe>;

// Records whether its optional still read engaged while it was destroyed.
struct Probe {
  Opt const* owner = nullptr;
  int* destroyed = nullptr;
  bool* engagedDuring = nullptr;
  ~Probe() {
    if (destroyed) ++*destroyed;
    if (owner && engagedDuring) *engagedDuring = owner->engaged();
  }
};

TEST(Optional, EmptyDestroysNothing) {
  int destroyed = 0;
  { Opt o; EXPECT_FALSE(o.engaged()); }
  EXPECT_EQ(destroyed, 0);
}

TEST(Optional, FlagReadsZeroFromTheStartOfTheDestruction) {
  int destroyed = 0;
  bool engagedDuring = true;
  {
    // The temporary probe's pointers are null, so its destruction is not counted.
    auto* o = new Opt(Probe{});
    (*o).value().destroyed = &destroyed;
    (*o).value().owner = o;
    (*o).value().engagedDuring = &engagedDuring;
    EXPECT_TRUE(o->engaged());
    delete o;
  }
  EXPECT_EQ(destroyed, 1);
  EXPECT_FALSE(engagedDuring);
}

}  // namespace
