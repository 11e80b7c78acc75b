// Fe-family multicast table memories: the two node bases every device's
// memories derive from (concrete, answering 0 for every constant), the
// Fe1600 device's memories, its SBUS address types, CMIC DMA register sets
// and block ids. A memory reports its constants through virtual accessors
// and computes the SBUS address of an entry.
#pragma once

#include "types/Fe1600Constants/Fe1600Constants.gen.h"
