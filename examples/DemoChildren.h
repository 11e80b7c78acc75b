// Child processes of the demos: waiting for one and saying when it ended
// badly.
#pragma once

#include <sys/wait.h>

#include <cstdio>

namespace Demo {

// Waits for `pid`; false (and a line naming it) unless it exited with 0.
inline bool endedWell(pid_t pid, char const* name) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return true;
  std::printf("%s ended badly (status %d)\n", name, status);
  return false;
}

}  // namespace Demo
