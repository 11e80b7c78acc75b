// Symbols of the library as a caller that loads it finds them: looked up by
// name in the library's own scope, not in the test program.
#pragma once

#include <dlfcn.h>

#include <cstring>

namespace LibrarySymbols {

inline char const kLibrary[] = "libvedetypes.so";

// The address `name` resolves to from the loaded library, when the library
// itself defines it; null otherwise.
inline void* definedInLibrary(char const* name) {
  void* handle = dlopen(kLibrary, RTLD_NOW | RTLD_NOLOAD);
  if (!handle) return nullptr;
  void* sym = dlsym(handle, name);
  Dl_info info{};
  bool own = sym && dladdr(sym, &info) && info.dli_fname &&
             std::strstr(info.dli_fname, kLibrary) != nullptr;
  dlclose(handle);
  return own ? sym : nullptr;
}

}  // namespace LibrarySymbols
