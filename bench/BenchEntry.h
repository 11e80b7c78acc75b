// The key and entry types of the engine benchmarks: a key of a random hash
// word and an id, and an entry of the key and N payload words.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>

#include <cstdlib>
#include <string>

#include <fmt/format.h>
#include <stdlib.h>

#include "platform/Mem.h"

namespace Bench {

// A private base directory of shared files under /dev/shm for the whole
// run, removed at exit.
inline void sharedDirectory() {
  static bool done = [] {
    char tmpl[] = "/dev/shm/vede-bench-XXXXXX";
    char* d = ::mkdtemp(tmpl);
    Mem::sharedRootIs(Dulo::String(d ? d : "/tmp"));
    if (d) {
      static std::string dir = d;
      std::atexit([] { (void)std::system(("rm -rf '" + dir + "'").c_str()); });
    }
    return true;
  }();
  (void)done;
}

struct Key {
  std::uint32_t h = 0;
  std::uint32_t id = 0;
  unsigned hash(unsigned seed) const { return (h ^ seed) * 0x9e3779b1u; }
  friend auto operator<=>(Key const&, Key const&) = default;
};

// The key's hash for the std::unordered_map the benchmarks compare with.
struct KeyHash {
  std::size_t operator()(Key const& k) const { return k.hash(0); }
};

template <unsigned N>
struct Entry {
  Key key;
  std::uint32_t value[N] = {};
  Key fwkKey() const { return key; }
  static char const* typeName() { return "Bench::Entry"; }
};

// A 4-byte key with a well-mixed hash and a 16-byte entry.
struct SmallKey {
  std::uint32_t v = 0;
  static std::uint32_t mix(std::uint32_t h) {
    h ^= h >> 16;
    h *= 0x85ebca6bu;
    h ^= h >> 13;
    h *= 0xc2b2ae35u;
    h ^= h >> 16;
    return h;
  }
  unsigned hash(unsigned seed) const { return mix(v ^ seed); }
  friend auto operator<=>(SmallKey const&, SmallKey const&) = default;
};
struct SmallEntry {
  SmallKey key;
  std::uint32_t value[3] = {};
  SmallKey fwkKey() const { return key; }
  static char const* typeName() { return "Bench::Entry"; }
};
static_assert(sizeof(SmallKey) == 4 && sizeof(SmallEntry) == 16);

}  // namespace Bench

template <>
struct fmt::formatter<Bench::Key> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  template <class Ctx>
  auto format(Bench::Key const& k, Ctx& ctx) const {
    return fmt::format_to(ctx.out(), "{}/{}", k.h, k.id);
  }
};
template <unsigned N>
struct fmt::formatter<Bench::Entry<N>> : fmt::formatter<Bench::Key> {
  template <class Ctx>
  auto format(Bench::Entry<N> const& e, Ctx& ctx) const {
    return fmt::formatter<Bench::Key>::format(e.key, ctx);
  }
};
template <>
struct fmt::formatter<Bench::SmallKey> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  template <class Ctx>
  auto format(Bench::SmallKey const& k, Ctx& ctx) const {
    return fmt::format_to(ctx.out(), "{}", k.v);
  }
};
template <>
struct fmt::formatter<Bench::SmallEntry> : fmt::formatter<Bench::SmallKey> {
  template <class Ctx>
  auto format(Bench::SmallEntry const& e, Ctx& ctx) const {
    return fmt::formatter<Bench::SmallKey>::format(e.key, ctx);
  }
};
