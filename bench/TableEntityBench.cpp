// What a table entity adds over its own facade: CounterHwKeyMapTable
// mounted as a shared writer, random keys, 1 thousand and 1 million
// entries. Lookups through the entity (its binding's lookupOptional) beside
// the facade's implementation (impl()->lookup) on the same table, and
// overwrites through the entity's mutator (counterHwKeyMapEntryIs) beside the
// facade's safeWrite, with every entry built before the loop; all four beside
// std::unordered_map on the same keys in the same run. The closing note
// prints the time per operation and the ratios.
//
// Each pass over the keys is one call of a function whose name starts with
// `pass`, so that callgrind counts the instructions of each alone; every
// pass runs the same instructions once the symbols are bound, so that
//   LD_BIND_NOW=1 valgrind --tool=callgrind --toggle-collect='*passEntityLookup*'
//     build/bench/bench/vede_bench --benchmark_filter='TableEntity.*/1000$'
// gives the count per operation exactly: the total divided by the calls of
// the pass (callgrind_annotate --tree=caller) and by 1000. The overwrites
// write the values the table holds, so that every pass is the same.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "bench/BenchEntry.h"
#include "tables/VedeCounterHwKey/VedeCounterHwKey.gen.h"

namespace {

using Hardware::Vede::CounterHwKey;
using Hardware::Vede::CounterHwKeyMapEntry;
using Hardware::Vede::CounterHwKeyMapTable;
using Hardware::Vede::FapId;
using Value = CounterHwKeyMapTable::Value;

struct SlotHash {
  std::size_t operator()(CounterHwKey const& k) const { return k.hash(0); }
};

struct Data {
  Dulo::Ptr<CounterHwKeyMapTable> table;
  std::vector<CounterHwKey> keys;
  std::vector<CounterHwKeyMapEntry> entries;  // the entry of every key
  std::vector<Value> values;                  // the same, as stored
  std::unordered_map<CounterHwKey, CounterHwKeyMapEntry, SlotHash> map;

  explicit Data(unsigned n) {
    Bench::sharedDirectory();
    std::mt19937 rng(n);
    std::map<std::pair<std::uint32_t, std::uint16_t>, bool> seen;
    while (keys.size() < n) {
      auto index = static_cast<std::uint32_t>(rng());
      auto fap = static_cast<std::uint16_t>(rng() % 2048);
      if (!seen.emplace(std::pair(index, fap), true).second) continue;
      keys.emplace_back(index, FapId(fap));
    }
    table = Hardware::Vede::counterHwKeyMapTableFactory(
        Dulo::String(fmt::format("entityBench{}", n)));
    Varo::MapDescriptor d(2 * n);
    d.localMem_ = false;
    table->binding().init(d);
    for (auto const& k : keys) {
      CounterHwKeyMapEntry e(k);
      e.counterKeyIs(FlexCounters::CounterIndex(static_cast<std::uint32_t>(rng())));
      table->counterHwKeyMapEntryIs(e);
      map.emplace(k, e);
      entries.push_back(e);
      values.push_back(Value(e));
    }
  }
  ~Data() { table->binding().cleanupAndDetach(); }
};

Data& data(unsigned n) {
  static std::map<unsigned, std::unique_ptr<Data>> all;
  auto& d = all[n];
  if (!d) d = std::make_unique<Data>(n);
  return *d;
}

// One pass over the keys per call.
[[gnu::noinline]] void passEntityLookup(Data& d) {
  for (auto const& k : d.keys) benchmark::DoNotOptimize(d.table->binding().lookupOptional(k));
}
[[gnu::noinline]] void passFacadeLookup(Data& d) {
  for (auto const& k : d.keys) {
    bool found;
    benchmark::DoNotOptimize(d.table->binding().impl()->lookup(k, found, nullptr));
  }
}
[[gnu::noinline]] void passMapLookup(Data& d) {
  for (auto const& k : d.keys) benchmark::DoNotOptimize(d.map.find(k));
}
[[gnu::noinline]] void passEntityOverwrite(Data& d) {
  for (auto const& e : d.entries) d.table->counterHwKeyMapEntryIs(e);
}
[[gnu::noinline]] void passFacadeOverwrite(Data& d) {
  for (auto const& v : d.values) benchmark::DoNotOptimize(d.table->binding().safeWrite(v));
}
[[gnu::noinline]] void passMapOverwrite(Data& d) {
  for (auto const& e : d.entries) d.map[e.key()] = e;
}

// The closing note: ns per operation by (measurement, entries), printed
// when the run ends.
struct Note {
  std::map<std::pair<std::string, unsigned>, double> nsPerOp;
  double const* find(std::string const& name, unsigned n) const {
    auto it = nsPerOp.find({name, n});
    return it == nsPerOp.end() ? nullptr : &it->second;
  }
  ~Note() {
    if (nsPerOp.empty()) return;
    std::printf("\nCounterHwKeyMapTable, time per operation (ratio to std::unordered_map; "
                "entity to facade):\n");
    for (std::string op : {"lookup", "overwrite"}) {
      for (unsigned n : {1000u, 1000000u}) {
        double const* map = find("map_" + op, n);
        double const* facade = find("facade_" + op, n);
        double const* entity = find("entity_" + op, n);
        if (!map || !facade || !entity) continue;
        std::printf("  %-9s %8u entries: entity %6.1f ns (%.2f), facade %6.1f ns (%.2f), "
                    "map %6.1f ns; entity / facade %.2f\n",
                    op.c_str(), n, *entity, *entity / *map, *facade, *facade / *map, *map,
                    *entity / *facade);
      }
    }
  }
} note;

void timedPasses(benchmark::State& state, std::string const& name, void (*pass)(Data&)) {
  unsigned n = static_cast<unsigned>(state.range(0));
  Data& d = data(n);
  pass(d);  // warm
  auto start = std::chrono::steady_clock::now();
  std::size_t passes = 0;
  for (auto _ : state) {
    pass(d);
    ++passes;
  }
  double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
  state.SetItemsProcessed(static_cast<std::int64_t>(passes) * n);
  if (passes) note.nsPerOp[{name, n}] = ns / static_cast<double>(passes * n);
}

void TableEntityLookup(benchmark::State& s) { timedPasses(s, "entity_lookup", passEntityLookup); }
void TableEntityFacadeLookup(benchmark::State& s) { timedPasses(s, "facade_lookup", passFacadeLookup); }
void TableEntityMapLookup(benchmark::State& s) { timedPasses(s, "map_lookup", passMapLookup); }
void TableEntityOverwrite(benchmark::State& s) {
  timedPasses(s, "entity_overwrite", passEntityOverwrite);
}
void TableEntityFacadeOverwrite(benchmark::State& s) {
  timedPasses(s, "facade_overwrite", passFacadeOverwrite);
}
void TableEntityMapOverwrite(benchmark::State& s) { timedPasses(s, "map_overwrite", passMapOverwrite); }

#define SIZES ->Arg(1000)->Arg(1000000)
BENCHMARK(TableEntityMapLookup) SIZES;
BENCHMARK(TableEntityFacadeLookup) SIZES;
BENCHMARK(TableEntityLookup) SIZES;
BENCHMARK(TableEntityMapOverwrite) SIZES;
BENCHMARK(TableEntityFacadeOverwrite) SIZES;
BENCHMARK(TableEntityOverwrite) SIZES;

}  // namespace
