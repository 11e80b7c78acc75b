#include "platform/VorlSharedMem.h"

#include <string>
#include <vector>

namespace VorlSharedMem::Util {

Dulo::String fullName(Dulo::Ptr<Vorl::Entity const> const& entity) {
  std::vector<Dulo::String> names;
  for (Vorl::Entity const* e = entity.ptr(); e; e = e->parent()) names.push_back(Vorl::fetchName(e));
  std::string path;
  for (auto it = names.rbegin(); it != names.rend(); ++it) {
    if (!path.empty()) path += '/';
    path.append(it->data(), it->size());
  }
  return Dulo::String(std::string_view(path));
}

}  // namespace VorlSharedMem::Util
