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
// from inside its own update (Varo/VaroWriter.h). A writer destroyed
// meanwhile leaves its assertion in the mark, and the yield stops the
// process with it when the tasks return, before the update touches the
// writer again; a process that exits from a task never returns to the
// update and ends as it asked. A task that ends its thread unwinds through
// the yield, which clears the mark on its way.
#pragma once

#include <cstdint>
#include <exception>

#include "platform/Dulo.h"

namespace Varo {

// A table's mark while the tasks run inside its update.
struct TasksInUpdate {
  // Set by the writer's destructor: the assertion the update stops with
  // when the tasks return to it.
  Dulo::String destroyed;
};

class CriticalTaskYield {
 public:
  // The tasks are first due one interval from now.
  void start() { deadline_ = Dulo::Rdtsc::now() + interval(); }
  // Runs the tasks when they are due, then sets the next deadline; `inTasks`
  // points to a mark while they run. The text of what each task raised goes
  // to `traced`.
  template <class Trace>
  void check(TasksInUpdate*& inTasks, Trace&& traced) {
    if (Dulo::Rdtsc::now() < deadline_) return;
    {
      Mark mark(inTasks);
      // A trace after its writer went would go to a freed handler.
      Dulo::schedulerRootDulo().runCriticalPriorityTasks([&](std::exception_ptr const& raised) {
        if (mark.here.destroyed.empty()) traced(Dulo::exceptionText(raised));
      });
    }
    deadline_ = Dulo::Rdtsc::now() + interval();
  }

 private:
  // 10 ms of ticks at the counter's rate, read anew for every deadline.
  static std::uint64_t interval() {
    return static_cast<std::uint64_t>(Dulo::Rdtsc::calibrationRate * 0.01);
  }
  // Set while alive, then as it was; once its writer is destroyed, the slot
  // went with it and the process stops.
  struct Mark {
    TasksInUpdate*& slot;
    TasksInUpdate* was;
    TasksInUpdate here;
    explicit Mark(TasksInUpdate*& s) : slot(s), was(s) { slot = &here; }
    ~Mark() {
      if (!here.destroyed.empty()) Dulo::Impl::fatal(here.destroyed);
      slot = was;
    }
  };
  std::uint64_t deadline_ = 0;
};

}  // namespace Varo
