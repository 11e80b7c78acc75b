// What every generated unit includes: counted creation, collections,
// mutator families, reflection templates and record builders.
#pragma once

#include <cstdint>

#include "base/Format.h"
#include "base/Ptr.h"
#include "platform/Dulo.h"
#include "platform/Vorl.h"
#include "types/Collection.h"
#include "types/Mutators.h"
#include "types/Records.h"
#include "types/Reflect.h"
#include "types/ValueOps.h"
