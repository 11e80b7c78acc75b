// The LLVP table of VLAN-edit command formats: for every VLAN
// classification profile and Ethernet tag format, the format that applies by
// default and the one that applies with tag pop/push, and the reverse view
// from a format to the keys that use it. A table is complete from the end of
// its constructor.
#pragma once

#include "types/LlvpIvecTypes/LlvpIvecTypes.gen.h"
