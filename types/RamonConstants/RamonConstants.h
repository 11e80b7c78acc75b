// The Ramon device's multicast table memories (their constants; addresses by
// the base rules), CMIC SBUS DMA register sets of its two channels and the
// block ids of its two memories.
#pragma once

#include "types/RamonConstants/RamonConstants.gen.h"
