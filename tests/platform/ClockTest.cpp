#include <gtest/gtest.h>

#include <pthread.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "Varo/helpers/InChild.h"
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

// Tasks added while alive, removed at its end (a failed check leaves no
// task behind for the next test to run).
struct Tasks {
  std::vector<unsigned> ids;
  unsigned add(Dulo::TaskSchedulerRoot::Task task) {
    ids.push_back(Dulo::schedulerRootDulo().criticalTaskIs(std::move(task)));
    return ids.back();
  }
  ~Tasks() {
    for (unsigned id : ids) Dulo::schedulerRootDulo().criticalTaskDel(id);
  }
};

// A task's exception is that task's: the tasks after it still run, each
// exception goes to the run's handler, and a run without one raises the
// first once every task has run.
TEST(CriticalTasks, OneTasksExceptionLeavesTheOthersRunning) {
  auto& root = Dulo::schedulerRootDulo();
  std::vector<int> ran;
  Tasks tasks;
  tasks.add([&] {
    ran.push_back(1);
    throw std::runtime_error("first failed");
  });
  tasks.add([&] {
    ran.push_back(2);
    throw std::runtime_error("second failed");
  });
  tasks.add([&] { ran.push_back(3); });
  std::vector<std::string> failed;
  root.runCriticalPriorityTasks([&](std::exception_ptr const& raised) {
    failed.emplace_back(Dulo::exceptionText(raised).view());
  });
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(failed, (std::vector<std::string>{"first failed", "second failed"}));
  ran.clear();
  try {
    root.runCriticalPriorityTasks();
    ADD_FAILURE() << "no exception";
  } catch (std::runtime_error const& e) {
    EXPECT_STREQ(e.what(), "first failed");
  }
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
}

// A run asked for from inside a run on the same thread runs nothing, so a
// task never runs inside itself; the next run at the top runs it again.
TEST(CriticalTasks, ARunInsideARunRunsNothing) {
  auto& root = Dulo::schedulerRootDulo();
  unsigned depth = 0, deepest = 0, runs = 0;
  Tasks tasks;
  tasks.add([&] {
    ++runs;
    deepest = std::max(deepest, ++depth);
    if (depth < 3) root.runCriticalPriorityTasks();
    --depth;
  });
  std::uint64_t before = root.runs();
  root.runCriticalPriorityTasks();
  EXPECT_EQ(deepest, 1u);
  EXPECT_EQ(runs, 1u);
  EXPECT_EQ(root.runs(), before + 1);
  root.runCriticalPriorityTasks();
  EXPECT_EQ(runs, 2u);
}

// A task that ends its thread ends the run there and that thread only (the
// unwind goes through the run, which lets it pass); the process goes on,
// and the next run runs the tasks. In a child: a run that swallowed the
// unwind would abort it.
TEST(CriticalTasks, ATaskThatEndsItsThreadEndsOnlyThatThread) {
  VaroTest::ChildEnd end = VaroTest::inChild([](VaroTest::ChildLog& log) {
    auto& root = Dulo::schedulerRootDulo();
    unsigned after = 0;
    bool ending = true;
    Tasks tasks;
    tasks.add([&] {
      if (ending) ::pthread_exit(nullptr);
    });
    tasks.add([&] { ++after; });
    pthread_t t;
    if (::pthread_create(&t, nullptr, [](void* r) -> void* {
          static_cast<Dulo::TaskSchedulerRoot*>(r)->runCriticalPriorityTasks();
          return r;
        }, &root) != 0) {
      return VaroTest::kChildUnsupported;
    }
    void* ended = nullptr;
    ::pthread_join(t, &ended);
    ending = false;
    root.runCriticalPriorityTasks();
    log.check(ended == nullptr && after == 1, "the thread ended in its task, the next run ran");
    return 0;
  });
  EXPECT_TRUE(end.exited && end.code == 0) << end.describe();
}

}  // namespace
