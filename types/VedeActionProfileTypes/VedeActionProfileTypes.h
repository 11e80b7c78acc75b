// Action profiles: an 8-bit action-profile id with the constants that bound
// it and the profile ids sub-interfaces use for sFlow sampling and for the
// reflector. No operation checks a value against the bounds.
#pragma once

#include "types/VedeActionProfileTypes/VedeActionProfileTypes.gen.h"
