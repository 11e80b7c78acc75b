// Vorl: the type runtime the generated types are registered with.
//
// Process-local stand-in for the runtime: the text cursor and parse guards,
// value rendering, enumerations, hashing, allocation tracking, type
// references and the registry that type modules are loaded into, entities
// and the generic in-process hash maps.
#pragma once

#include "platform/Dulo.h"

namespace Vorl {

// ------------------------------------------- text cursor and parse guards

// ----------------------------------------------------- value rendering

// -------------------------------------------------------- enumerations

// ------------------------------------------------------------- hashing

// ------------------------------------------------ allocation tracking

// ----------------------------------- type references, modules, registry

// ------------------------------------------------------------ entities

// ------------------------------------------------- generic hash maps

}  // namespace Vorl
