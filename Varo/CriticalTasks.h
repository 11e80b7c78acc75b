// How a writer's long operations yield to the process's critical-priority
// tasks.
//
// A bucket resize and a compaction hold the writer's thread for as long as
// the table is large. When the writer's criticalTaskCheck() is on, every
// 10 ms of time-stamp-counter ticks they run the process's critical-priority
// tasks (Dulo::TaskSchedulerRoot) on that thread, in the middle of their
// update: the chains half relinked, entries half moved. What a task raises
// does not leave there: ended half done, the update would leave an index
// that is not whole under a write already stored (and reported as done, or
// as failed when it happened). So the exception is handed to the
// operation's trace (level 0) and the operation goes on to its end, running
// the tasks again at its next yield.
#pragma once

#include <cstdint>
#include <exception>

#include "platform/Dulo.h"

namespace Varo {

class CriticalTaskYield {
 public:
  // The tasks are first due one interval from now.
  void start() { deadline_ = Dulo::Rdtsc::now() + interval(); }
  // Runs the tasks when they are due, then sets the next deadline. The text
  // of what a task raised goes to `traced`, called in the catch block.
  template <class Trace>
  void check(Trace&& traced) {
    if (Dulo::Rdtsc::now() < deadline_) return;
    try {
      Dulo::schedulerRootDulo().runCriticalPriorityTasks();
    } catch (...) {
      traced(Dulo::exceptionText(std::current_exception()));
    }
    deadline_ = Dulo::Rdtsc::now() + interval();
  }

 private:
  // 10 ms of ticks at the counter's rate, read anew for every deadline.
  static std::uint64_t interval() {
    return static_cast<std::uint64_t>(Dulo::Rdtsc::calibrationRate * 0.01);
  }
  std::uint64_t deadline_ = 0;
};

}  // namespace Varo
