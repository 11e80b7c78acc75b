// The table writer's updates on real shared files: inserting, overwriting
// and removing random keys, beside std::unordered_map doing the same with
// the same keys in the same run. Each run reports nanoseconds per operation
// of both and their ratio (writer / map).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "Varo/VaroWriter.h"
#include "bench/BenchEntry.h"

namespace {

using Key = Bench::Key;
// 28 bytes, the size of the latency histogram entries.
using Entry = Bench::Entry<5>;
using Bench::KeyHash;
using Ops = Varo::Ops<Key, Entry, Varo::Hash<Key, false>>;
using Writer = Varo::VaroWriter<Ops>;
using Bench::sharedDirectory;

std::vector<Key> randomKeys(unsigned n, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<Key> keys(n);
  for (auto& k : keys) k = Key{static_cast<std::uint32_t>(rng()), static_cast<std::uint32_t>(rng())};
  return keys;
}

Entry entryOf(Key k, std::uint32_t v) {
  Entry e;
  e.key = k;
  for (auto& w : e.value) w = v++;
  return e;
}

using Clock = std::chrono::steady_clock;
// Out of line, so that callgrind can count each timed loop alone
// (--toggle-collect='*nanosPerOp*').
template <class F>
[[gnu::noinline]] double nanosPerOp(unsigned n, F f) {
  auto start = Clock::now();
  f();
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / n;
}

// One phase (0 insert, 1 overwrite, 2 remove) of n random keys.
void Updates(benchmark::State& state) {
  sharedDirectory();
  int phase = static_cast<int>(state.range(0));
  unsigned n = static_cast<unsigned>(state.range(1));
  std::vector<Key> keys = randomKeys(n, 12345);
  static Dulo::Platform::DebugHandler handler(Dulo::String("bench-writer"));
  Varo::MapDescriptor d(2 * n);
  d.localMem_ = false;
  d.shrinkBuckets_ = true;
  double writerNs = 0, mapNs = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto w = std::make_unique<Writer>(handler, "bench/writer", d, Ops(), Dulo::String(), nullptr);
    w->initialize("none");
    std::unordered_map<Key, Entry, KeyHash> map;
    if (phase > 0) {
      for (Key k : keys) {
        w->write(entryOf(k, 1), true);
        map[k] = entryOf(k, 1);
      }
    }
    state.ResumeTiming();
    double wn = 0, mn = 0;
    Entry out;
    switch (phase) {
      case 0:
      case 1:
        wn = nanosPerOp(n, [&] {
          for (Key k : keys) w->write(entryOf(k, 2), true);
        });
        mn = nanosPerOp(n, [&] {
          for (Key k : keys) map[k] = entryOf(k, 2);
        });
        break;
      default:
        wn = nanosPerOp(n, [&] {
          for (Key k : keys) benchmark::DoNotOptimize(w->remove(k, out));
        });
        mn = nanosPerOp(n, [&] {
          for (Key k : keys) benchmark::DoNotOptimize(map.erase(k));
        });
        break;
    }
    state.PauseTiming();
    writerNs += wn;
    mapNs += mn;
    w->cleanup();
    w->detach(true);
    w.reset();
    state.ResumeTiming();
  }
  double runs = static_cast<double>(state.iterations());
  state.counters["writer_ns"] = writerNs / runs;
  state.counters["map_ns"] = mapNs / runs;
  state.counters["ratio"] = mapNs > 0 ? writerNs / mapNs : 0;
  static char const* const names[] = {"insert", "overwrite", "remove"};
  state.SetLabel(names[phase]);
}
BENCHMARK(Updates)
    ->ArgsProduct({{0, 1, 2}, {1 << 16}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10);
BENCHMARK(Updates)
    ->ArgsProduct({{0, 1, 2}, {1 << 20}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2);

}  // namespace
