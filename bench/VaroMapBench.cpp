// Writes and lookups of random keys through a table's facade (the table
// code's path: safeWrite, and lookup on the facade's implementation) beside
// the same calls on a writer held directly, lookups through a shadow reader
// facade of the same table (answered from its private copy), and
// std::unordered_map on the same keys, at 1 thousand and 1 million entries.
// The closing note gives each one's time per operation as a ratio to the
// map's.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "Varo/VaroMap.h"
#include "bench/BenchEntry.h"

namespace {

using Bench::Key;
using Entry = Bench::Entry<5>;
using Ops = Varo::Ops<Key, Entry, Varo::Hash<Key, false>>;
using Bench::KeyHash;

using Bench::sharedDirectory;

std::vector<Key> randomKeys(unsigned n) {
  std::mt19937 rng(n);
  std::vector<Key> keys(n);
  for (unsigned i = 0; i < n; ++i) keys[i] = Key{static_cast<std::uint32_t>(rng()), i};
  return keys;
}

// ns per operation, by (measurement, entries).
std::map<std::pair<std::string, unsigned>, double>& results() {
  static auto* r = new std::map<std::pair<std::string, unsigned>, double>;
  return *r;
}
struct Note {
  ~Note() {
    auto& r = results();
    if (r.empty()) return;
    std::printf("\nfacade, direct writer and shadow facade / std::unordered_map, time per operation:\n");
    for (char const* op : {"write", "lookup"}) {
      for (unsigned n : {1000u, 1000000u}) {
        auto map = r.find({std::string("map_") + op, n});
        if (map == r.end() || map->second == 0) continue;
        for (char const* who : {"facade", "writer", "shadow"}) {
          auto it = r.find({std::string(who) + "_" + op, n});
          if (it == r.end()) continue;
          std::printf("  %-6s %-6s %8u entries: %7.1f ns vs %7.1f ns, ratio %.2f\n", who, op, n,
                      it->second, map->second, it->second / map->second);
        }
      }
    }
  }
} note;

template <class F>
void timed(benchmark::State& state, std::string const& name, unsigned n, F&& body) {
  auto start = std::chrono::steady_clock::now();
  std::size_t ops = 0;
  for (auto _ : state) {
    body();
    ++ops;
  }
  double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
  if (ops) results()[{name, n}] = ns / static_cast<double>(ops);
}

struct Table {
  Varo::VaroMap<Ops> facade;
  Varo::VaroMap<Ops> shadow;
  std::unique_ptr<Varo::VaroWriter<Ops>> direct;
  std::vector<Key> keys;
  explicit Table(unsigned n) : keys(randomKeys(n)) {
    sharedDirectory();
    facade.nameIs(Dulo::String(fmt::format("bench/facade{}", n)));
    facade.implIs(facade.createDefaultLocalWriter(facade.debugHandler()));
    Varo::MapDescriptor d(2 * n);
    d.localMem_ = false;
    facade.init(d);
    direct = std::make_unique<Varo::VaroWriter<Ops>>(
        facade.debugHandler(), fmt::format("bench/direct{}", n).c_str(), d, Ops(), Dulo::String(),
        std::function<void(bool)>(Dulo::noop));
    direct->initialize(Dulo::String("none"));
    Entry e;
    for (auto const& k : keys) {
      e.key = k;
      facade.safeWrite(e);
      direct->write(e, true);
    }
    // The writer is up: the shadow facade's init attaches and copies the
    // table at once.
    shadow.nameIs(facade.name());
    shadow.implIs(shadow.createDefaultLocalWriter(shadow.debugHandler()));
    Varo::MapDescriptor s = d;
    s.type_ = Varo::VaroType::shadow;
    s.synchronousStart_ = true;
    shadow.init(s);
    if (shadow.mountStatus() != Mem::MountStatus::synced)
      std::fprintf(stderr, "shadow facade not synchronised\n");
  }
  ~Table() {
    shadow.controlDetach();
    facade.cleanupAndDetach();
    direct->cleanup();
  }
};

Table& table(unsigned n) {
  static std::map<unsigned, std::unique_ptr<Table>> tables;
  auto& t = tables[n];
  if (!t) t = std::make_unique<Table>(n);
  return *t;
}

// Writes of the table's keys with a new value each, through `write`.
template <class Write>
void writes(benchmark::State& state, char const* name, Write write) {
  unsigned n = static_cast<unsigned>(state.range(0));
  Table& t = table(n);
  std::size_t i = 0;
  Entry e;
  timed(state, name, n, [&] {
    e.key = t.keys[i++ % n];
    e.value[0] = static_cast<std::uint32_t>(i);
    write(t, e);
  });
}
void FacadeWrite(benchmark::State& state) {
  writes(state, "facade_write", [](Table& t, Entry const& e) { t.facade.safeWrite(e); });
}
void WriterWrite(benchmark::State& state) {
  writes(state, "writer_write", [](Table& t, Entry const& e) { t.direct->write(e, true); });
}
// Lookups of the table's keys through the implementation `of` answers,
// asked at every call as the table code asks its facade.
template <class Of>
void lookups(benchmark::State& state, char const* name, Of of) {
  unsigned n = static_cast<unsigned>(state.range(0));
  Table& t = table(n);
  std::size_t i = 0;
  timed(state, name, n, [&] {
    bool found;
    benchmark::DoNotOptimize(of(t).lookup(t.keys[i++ % n], found, nullptr));
  });
}
void FacadeLookup(benchmark::State& state) {
  lookups(state, "facade_lookup", [](Table& t) -> auto const& { return *t.facade.impl(); });
}
void WriterLookup(benchmark::State& state) {
  lookups(state, "writer_lookup", [](Table& t) -> auto const& { return *t.direct; });
}
void ShadowLookup(benchmark::State& state) {
  lookups(state, "shadow_lookup", [](Table& t) -> auto const& { return *t.shadow.impl(); });
}
std::unordered_map<Key, Entry, KeyHash>& mapOf(unsigned n) {
  static std::map<unsigned, std::unordered_map<Key, Entry, KeyHash>> maps;
  auto& m = maps[n];
  if (m.empty()) {
    for (auto const& k : table(n).keys) m[k] = Entry{k, {}};
  }
  return m;
}
void MapWrite(benchmark::State& state) {
  unsigned n = static_cast<unsigned>(state.range(0));
  auto& m = mapOf(n);
  auto const& keys = table(n).keys;
  std::size_t i = 0;
  timed(state, "map_write", n, [&] {
    Key const& k = keys[i++ % n];
    m[k] = Entry{k, {static_cast<std::uint32_t>(i)}};
  });
}
void MapLookup(benchmark::State& state) {
  unsigned n = static_cast<unsigned>(state.range(0));
  auto& m = mapOf(n);
  auto const& keys = table(n).keys;
  std::size_t i = 0;
  timed(state, "map_lookup", n, [&] { benchmark::DoNotOptimize(m.find(keys[i++ % n])); });
}

#define SIZES ->Arg(1000)->Arg(1000000)
BENCHMARK(MapWrite) SIZES;
BENCHMARK(FacadeWrite) SIZES;
BENCHMARK(WriterWrite) SIZES;
BENCHMARK(MapLookup) SIZES;
BENCHMARK(FacadeLookup) SIZES;
BENCHMARK(WriterLookup) SIZES;
BENCHMARK(ShadowLookup) SIZES;

}  // namespace
