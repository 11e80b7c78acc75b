// Feature toggles: named boolean switches kept in small JSON files
// ("Varo.json", "SharedMem.json", ...) in one toggle directory, a process-wide
// setting of the platform layer.
#pragma once

#include "platform/Dulo.h"

namespace Toggles {
Dulo::String const& directory();
void directoryIs(Dulo::String dir);
}  // namespace Toggles

// The state of `toggle` in the toggle file `file`: the value written as
// "toggle": true|false, or `dflt` when the file or the toggle is missing or
// unreadable. Reads the file on every call; callers that read a toggle once
// per process keep the value.
bool getToggleState(char const* toggle, char const* file, bool dflt);
