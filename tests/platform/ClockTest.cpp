#include <gtest/gtest.h>

#include <vector>

#include "platform/Dulo.h"

namespace {

TEST(Clock, TimeAndCounterAdvance) {
  double t0 = Dulo::time();
  std::uint64_t c0 = Dulo::Rdtsc::now();
  EXPECT_GT(t0, 1.6e9);  // seconds since 1970, after 2020
  EXPECT_GT(Dulo::Rdtsc::calibrationRate, 1e6);
  EXPECT_GE(Dulo::time(), t0);
  EXPECT_GT(Dulo::Rdtsc::now(), c0);
}

TEST(CriticalTasks, RunUntilRemoved) {
  auto& root = Dulo::schedulerRootDulo();
  std::vector<int> ran;
  unsigned a = root.criticalTaskIs([&] { ran.push_back(1); });
  unsigned b = 0, c = 0;
  // A task that removes itself and adds another while the tasks run.
  b = root.criticalTaskIs([&] {
    ran.push_back(2);
    root.criticalTaskDel(b);
    c = root.criticalTaskIs([&] { ran.push_back(3); });
  });
  std::uint64_t runs = root.runs();
  root.runCriticalPriorityTasks();
  root.runCriticalPriorityTasks();
  EXPECT_EQ(root.runs(), runs + 2);
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 1, 3}));
  root.criticalTaskDel(a);
  root.criticalTaskDel(c);
  root.runCriticalPriorityTasks();
  EXPECT_EQ(ran.size(), 4u);
}

}  // namespace
