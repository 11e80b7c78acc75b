// Forwarding-id class information: a per-process directory that gives each
// forwarding id a class value and a set of secondary VLANs.
#pragma once

#include "types/BridgingCommonTypes/BridgingCommonTypes.gen.h"
