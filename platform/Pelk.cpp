/*
 * Finds or creates metrics writers by name and, inside each, counts by name; each of the two
 * levels has its own mutex.
 */
#include "platform/Pelk.h"

#include <memory>

namespace Pelk {

std::uint64_t* Writer::counter(Dulo::String const& name) {
  // Held over both lookup and insertion, so two threads asking for a new name get one count.
  std::lock_guard<std::mutex> guard(lock_);
  auto at = byName_.find(name.view());
  if (at != byName_.end()) return at->second;
  std::uint64_t* count = &counts_.emplace_back(0);
  byName_.emplace(std::string(name.view()), count);
  return count;
}

std::uint64_t const* Writer::find(std::string_view name) const {
  std::lock_guard<std::mutex> guard(lock_);
  auto at = byName_.find(name);
  return at == byName_.end() ? nullptr : at->second;
}

namespace Detail {

Dulo::String defaultPelkNameHelper() { return "standard"; }

Writer* writerStandard(Dulo::String name, std::uint32_t schema) {
  static std::mutex lock;
  // Writers live as long as the process: counters keep their addresses.
  static auto* writers = new std::map<std::string, std::unique_ptr<Writer>, std::less<>>;
  std::lock_guard<std::mutex> guard(lock);
  auto at = writers->find(name.view());
  // `schema` matters only on creation: a later call with the same name and another schema gets the
  // existing writer unchanged.
  if (at == writers->end())
    at = writers->emplace(std::string(name.view()), std::make_unique<Writer>(name, schema)).first;
  return at->second.get();
}

}  // namespace Detail

}  // namespace Pelk
