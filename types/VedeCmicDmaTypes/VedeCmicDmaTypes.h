// CMIC DMA transfers over the SBUS between a host buffer and a run of
// consecutive table entries on the chip: the request and its key, the
// configured requests kept by key in a directory, and the status of each
// (version, start time, result) kept by key in another.
#pragma once

#include "types/VedeCmicDmaTypes/VedeCmicDmaTypes.gen.h"
