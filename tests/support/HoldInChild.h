// A child process that runs a body and then holds on to what it made (a
// lock, a listener, connections) until it is killed.
#pragma once

#include <unistd.h>

#include <functional>

namespace TestSupport {

// Runs `body` in a child that holds on until killed; the parent learns from
// a pipe that the body ran (-1 when it raised or the child died).
inline pid_t holdInChild(std::function<void()> body) {
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    try {
      body();
    } catch (...) {
      ::_exit(1);
    }
    char c = 'r';
    if (::write(fds[1], &c, 1) != 1) ::_exit(2);
    for (;;) ::pause();
  }
  ::close(fds[1]);
  char c;
  if (::read(fds[0], &c, 1) != 1) pid = -1;
  ::close(fds[0]);
  return pid;
}

}  // namespace TestSupport
