// Runs the process's service call until a condition holds, within a
// deadline, or as a process that sleeps on the poll descriptor does.
#pragma once

#include <poll.h>

#include "platform/Nock.h"

namespace TestSupport {

// Services until `until` holds or `seconds` have passed; whether it holds.
// The condition is asked before every call (a reader within its yield time
// makes every call return at once).
template <class F>
bool serviceUntil(F until, double seconds = 20) {
  for (double end = Nock::now() + seconds; Nock::now() < end;) {
    if (until()) return true;
    Nock::service(1);
  }
  return until();
}

// Waits on the poll descriptor, far longer than any wake-up takes, and
// services only when it is readable, until `until` holds; false when the
// descriptor stayed quiet (a wake-up was lost).
template <class F>
bool serviceWhenReadable(F until) {
  while (!until()) {
    pollfd p{Nock::pollFd(), POLLIN, 0};
    if (::poll(&p, 1, 10000) != 1) return false;
    Nock::service(0);
  }
  return true;
}

}  // namespace TestSupport
