#include "platform/Tessera.h"

#include <utility>

namespace Tessera {

namespace {
Impl::ValueHook& hook() {
  static auto* h = new Impl::ValueHook;
  return *h;
}
}  // namespace

int learn_payload_context_value(Hardware::ChipType chip, learn_payload_context code) {
  if (hook()) return hook()(chip, code);
  // The export library numbers the hardware values after its codes.
  return static_cast<int>(code);
}

void Impl::valueHookIs(ValueHook h) { hook() = std::move(h); }

}  // namespace Tessera
