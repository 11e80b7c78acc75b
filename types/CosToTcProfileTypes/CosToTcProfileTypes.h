// CoS-to-TC profiles of a chip, per system core: on the configuration side
// which profile each interface uses, which interfaces use each profile and
// how many requests each profile has; on the status side which hardware
// profile index each profile was given.
#pragma once

#include "types/CosToTcProfileTypes/CosToTcProfileTypes.gen.h"
