// VorlSharedMem: the type runtime's view of entities that own shared memory.
//
// Util::fullName answers an entity's path through its parents: the names
// from the topmost ancestor down to the entity, joined by '/', with no
// leading slash, so that a table named after it stays a relative name under
// the base directory.
#pragma once

#include "platform/Dulo.h"
#include "platform/Vorl.h"

namespace VorlSharedMem::Util {

Dulo::String fullName(Dulo::Ptr<Vorl::Entity const> const& entity);

}  // namespace VorlSharedMem::Util
