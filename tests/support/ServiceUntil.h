// Runs the process's service call until a condition holds, within a
// deadline: calling it in a loop, or as an application that waits on the
// poll descriptor does.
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

// The same, waiting on the poll descriptor for the rest of the time and
// calling the service (without a timeout of its own) only when it is
// readable: work the descriptor does not announce is never done, and the
// wait ends at the deadline (false: a wake-up was lost). `until` must turn
// true through service calls.
// Counts the calls into `calls` when given.
template <class F>
bool serviceWhenReadable(F until, double seconds = 20, unsigned* calls = nullptr) {
  for (double end = Nock::now() + seconds;;) {
    if (until()) return true;
    double left = end - Nock::now();
    if (left <= 0) return false;
    pollfd p{Nock::pollFd(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left * 1000) + 1) == 1) {
      Nock::service(0);
      if (calls) ++*calls;
    }
  }
}

}  // namespace TestSupport
