// Table keys and entries: hashing keys for lookups (beside std::unordered_map
// keyed by a plain 64-bit number holding the same keys), and the
// protocol-buffer round trip of an entry.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <random>
#include <unordered_map>
#include <vector>

#include "tables/VedeCounterHwKey/VedeCounterHwKey.gen.h"

namespace {

using Hardware::Vede::CounterHwKey;
using Hardware::Vede::CounterHwKeyMapEntry;
using Hardware::Vede::FapId;

struct SlotHash {
  std::size_t operator()(CounterHwKey const& k) const { return k.hash(0); }
};

std::vector<CounterHwKey> randomKeys(std::size_t n) {
  std::mt19937 rng(42);
  std::vector<CounterHwKey> keys;
  for (std::size_t i = 0; i < n; ++i)
    keys.emplace_back(static_cast<std::uint32_t>(rng()), FapId(static_cast<std::uint16_t>(rng() % 2049)));
  return keys;
}

std::uint64_t packed(CounterHwKey const& k) { return (std::uint64_t(k.fapId().value()) << 32) | k.index(); }

// Lookups of every key in a map hashed by the slot hash; the same lookups in
// a std::unordered_map of the packed keys are timed once after, and the
// ratio of the two is reported.
void CounterHwKeyLookup(benchmark::State& state) {
  auto const keys = randomKeys(static_cast<std::size_t>(state.range(0)));
  std::unordered_map<CounterHwKey, std::uint32_t, SlotHash> bySlotHash;
  std::unordered_map<std::uint64_t, std::uint32_t> byNumber;
  for (std::uint32_t i = 0; i < keys.size(); ++i) {
    bySlotHash.emplace(keys[i], i);
    byNumber.emplace(packed(keys[i]), i);
  }
  std::uint64_t sum = 0;
  auto const start = std::chrono::steady_clock::now();
  for (auto _ : state)
    for (auto const& k : keys) sum += bySlotHash.find(k)->second;
  auto const slotTime = std::chrono::steady_clock::now() - start;
  auto const start2 = std::chrono::steady_clock::now();
  for (std::int64_t i = 0; i < state.iterations(); ++i)
    for (auto const& k : keys) sum += byNumber.find(packed(k))->second;
  auto const numberTime = std::chrono::steady_clock::now() - start2;
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(keys.size()));
  state.counters["vsUnorderedMap"] = double(slotTime.count()) / double(numberTime.count());
}
BENCHMARK(CounterHwKeyLookup)->Arg(1000)->Arg(100000);

void CounterHwKeyMapEntryRoundTrip(benchmark::State& state) {
  auto const keys = randomKeys(1024);
  Dulo::CircularBuffer buffer(64);
  std::size_t i = 0;
  for (auto _ : state) {
    CounterHwKeyMapEntry e(keys[i++ & 1023]);
    e.counterKeyIs(FlexCounters::CounterIndex(i));
    Dulo::WriteBufferItr w(buffer);
    writePbMessage(&w, e);
    Dulo::ReadBufferItr r(w.data(), w.size());
    CounterHwKeyMapEntry back;
    readMessage(r, back);
    benchmark::DoNotOptimize(back);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(CounterHwKeyMapEntryRoundTrip);

}  // namespace
