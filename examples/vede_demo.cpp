// Demo of the library: for now, the diagnostics of the base utilities.
#include <cstdio>

#include "base/Trace.h"

int main() {
  auto& h = Dulo::Platform::debugHandler("demo");
  h.levelUpToIs(9);
  DTRACE(h, 1, "Demo", "vede types demo: {} {:#0{}x}", "trace", 0x2au, 6);
  std::printf("%s\n", DTRACESTR(nullptr, "formatted {}", 42).c_str());
  return 0;
}
