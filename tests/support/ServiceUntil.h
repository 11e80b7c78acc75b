// Runs the process's service call until a condition holds, within a
// deadline.
#pragma once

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

}  // namespace TestSupport
