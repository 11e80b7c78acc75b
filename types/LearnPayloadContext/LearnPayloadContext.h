// Learn-payload contexts: the six kinds of learn payload a tunnel
// termination can carry, and the hardware value of each on a given chip,
// through the chip's FAP generation and a code of the packet-processor
// export library.
#pragma once

#include "types/LearnPayloadContext/LearnPayloadContext.gen.h"
