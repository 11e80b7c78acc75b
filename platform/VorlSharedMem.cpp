/*
 * Joins entity names into paths, keeps one manager per name in a process-wide map, and defines how
 * the collection controls end.
 */
#include "platform/VorlSharedMem.h"

#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace VorlSharedMem {

namespace Util {

Dulo::String fullName(Dulo::Ptr<Vorl::Entity const> const& entity) {
  std::vector<Dulo::String> names;
  // The walk runs from the entity up to its root, so the names are joined in reverse: c, b, a
  // becomes "a/b/c". A null entity gives an empty path.
  for (Vorl::Entity const* e = entity.ptr(); e; e = e->parent()) names.push_back(Vorl::fetchName(e));
  std::string path;
  for (auto it = names.rbegin(); it != names.rend(); ++it) {
    if (!path.empty()) path += '/';
    path.append(it->data(), it->size());
  }
  return Dulo::String(std::string_view(path));
}

}  // namespace Util

Dulo::Ptr<EntityManager> EntityManager::getEntityManager(Dulo::String const& name, bool shadow) {
  if (name.view().empty()) return nullptr;
  static std::mutex lock;
  // Held for the process's lifetime: one reference per name.
  static auto* managers = new std::map<std::string, Dulo::Ptr<EntityManager>, std::less<>>;
  // Lookup and insertion share one lock, so two threads asking for a new name cannot both create
  // its manager.
  std::lock_guard<std::mutex> guard(lock);
  auto at = managers->find(name.view());
  if (at == managers->end())
    at = managers->emplace(std::string(name.view()),
                           Dulo::Ptr<EntityManager>::adopt(new EntityManager(name, shadow)))
             .first;
  // An existing manager keeps the shadow setting of its first request; a different `shadow` passed
  // later has no effect.
  return at->second;
}

}  // namespace VorlSharedMem

namespace VorlSharedMem {

CollectionControl::~CollectionControl() = default;

}  // namespace VorlSharedMem

namespace VorlVaro {

CollectionControl::~CollectionControl() { nodeFlagSet(Dulo::Node::kFlag29, false); }

void CollectionControl::operator delete(void* p) {
  Dulo::Impl::releaseCreated<CollectionControl>(p);
}

Vorl::VorlType CollectionControl::typeData() const { return vorlTypeOf(this); }

}  // namespace VorlVaro
