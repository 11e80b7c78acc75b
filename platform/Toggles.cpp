/*
 * Keeps the toggle directory behind a mutex and answers a toggle by searching the file's text for
 * its quoted name, without a JSON parser.
 */
#include "platform/Toggles.h"

#include <fstream>
#include <mutex>
#include <sstream>

namespace Toggles {
namespace {
std::mutex& mu() {
  // Allocated once and never freed, so it can still be locked while static objects are being
  // destroyed.
  static std::mutex* m = new std::mutex;
  return *m;
}
Dulo::String& dirStore() {
  static Dulo::String* d = new Dulo::String("/etc/vede/toggles");
  return *d;
}
}  // namespace

Dulo::String const& directory() {
  std::lock_guard<std::mutex> lock(mu());
  return dirStore();
}
void directoryIs(Dulo::String dir) {
  std::lock_guard<std::mutex> lock(mu());
  dirStore() = std::move(dir);
}
}  // namespace Toggles

bool getToggleState(char const* toggle, char const* file, bool dflt) {
  std::ifstream in(std::string(Toggles::directory().view()) + "/" + file);
  if (!in) return dflt;
  std::stringstream ss;
  ss << in.rdbuf();
  std::string text = ss.str();
  // The quotes keep a search for Ab from stopping at "AbCd"; only the first match is looked at.
  std::string key = std::string("\"") + toggle + "\"";
  std::size_t pos = text.find(key);
  if (pos == std::string::npos) return dflt;
  pos = text.find_first_not_of(" \t\r\n", pos + key.size());
  if (pos == std::string::npos || text[pos] != ':') return dflt;
  pos = text.find_first_not_of(" \t\r\n", pos + 1);
  if (pos == std::string::npos) return dflt;
  if (text.compare(pos, 4, "true") == 0) return true;
  if (text.compare(pos, 5, "false") == 0) return false;
  return dflt;
}
