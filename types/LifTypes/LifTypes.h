// LIF types of the Jericho-family FAP devices: the global in-LIF number,
// the in-LIF profile applied when a destination MAC address is not found,
// the in-LIF and out-LIF orientation constants of Jericho and Jericho2, and
// the additional data of an Ethernet segment (an ESI label with a set of
// hardware tunnel ids, packed into one 32-bit word).
#pragma once

#include "types/LifTypes/LifTypes.gen.h"
