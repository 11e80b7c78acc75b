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
// as failed when it happened). So each task's exception is handed to the
// operation's trace (level 0), the tasks after it still run, and the
// operation goes on to its end, running the tasks again at its next yield.
// A yield met while the tasks already run on the thread (a task's update of
// another table resizes it) runs nothing: that operation goes on without
// them. While the tasks run, the yield sets its table's mark
// (SlotWriterTable::tasksInUpdate), by which the writer refuses to be ended
// from inside its own update (Varo/VaroWriter.h).
#pragma once

#include <cstdint>
#include <exception>

#include "platform/Dulo.h"

namespace Varo {

class CriticalTaskYield {
 public:
  // The tasks are first due one interval from now.
  void start() { deadline_ = Dulo::Rdtsc::now() + interval(); }
  // Runs the tasks when they are due, then sets the next deadline; `inTasks`
  // is set while they run. The text of what each task raised goes to
  // `traced`.
  template <class Trace>
  void check(bool& inTasks, Trace&& traced) {
    if (Dulo::Rdtsc::now() < deadline_) return;
    {
      Mark mark(inTasks);
      Dulo::schedulerRootDulo().runCriticalPriorityTasks(
          [&](std::exception_ptr const& raised) { traced(Dulo::exceptionText(raised)); });
    }
    deadline_ = Dulo::Rdtsc::now() + interval();
  }

 private:
  // 10 ms of ticks at the counter's rate, read anew for every deadline.
  static std::uint64_t interval() {
    return static_cast<std::uint64_t>(Dulo::Rdtsc::calibrationRate * 0.01);
  }
  // Set while alive, then as it was.
  struct Mark {
    bool& flag;
    bool was;
    explicit Mark(bool& f) : flag(f), was(f) { flag = true; }
    ~Mark() { flag = was; }
  };
  std::uint64_t deadline_ = 0;
};

}  // namespace Varo
