// Tessera: the packet-processor export library, as far as this library uses
// it: the hardware values of its learn-payload codes.
#pragma once

#include <functional>

#include "platform/Hardware.h"

namespace Tessera {

// A learn-payload code of the export library; this library passes numbers.
enum learn_payload_context : int {};

// The chip's hardware value of a code.
int learn_payload_context_value(Hardware::ChipType chip, learn_payload_context code);

namespace Impl {
// Replaces the export library's answer (tests); an empty function restores it.
using ValueHook = std::function<int(Hardware::ChipType, learn_payload_context)>;
void valueHookIs(ValueHook hook);
}  // namespace Impl

}  // namespace Tessera
