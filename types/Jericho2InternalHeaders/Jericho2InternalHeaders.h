// The two-byte PTCH internal header of the Jericho2 devices: a 16-bit value
// in network byte order presented as four bit fields (bit 15 is the most
// significant, carried in the first byte on the wire). Setting a field keeps
// the other bits and drops the argument's bits beyond the field's width.
#pragma once

#include "types/Jericho2InternalHeaders/Jericho2InternalHeaders.gen.h"
