// A shadow reader following a VaroWriter in a second process: the latency
// from a write (stamped with the monotonic clock in the entry) to its change
// callback in the reader, p50 and p99, with the reader spinning on the
// process service call and with the reader asleep on its poll descriptor
// until the writer's post wakes it, at 1 thousand and 1 million entries;
// and the first synchronisation's throughput, beside building a
// std::unordered_map of the same random keys in the same run. The closing
// note prints the figures and the ratio. A spinning reader has a yield time
// of a second (awake between samples, no wake-ups), a waiting one 0 (asleep
// as soon as it has caught up).
//
// ShadowApply times the reader's apply path alone, writer and reader in one
// process: each round the writer changes 1000 random entries of 100
// thousand, then one service call applies the 1000 records. Its per-record
// instruction count comes from callgrind:
//   valgrind --tool=callgrind --toggle-collect='*VaroShadowBase*follow*' \
//     build/bench/bench/vede_bench --benchmark_filter=ShadowApply
#include <benchmark/benchmark.h>

#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "Varo/VaroShadow.h"
#include "Varo/VaroWriter.h"
#include "bench/BenchEntry.h"

namespace {

using Bench::Key;
using Entry = Bench::Entry<5>;
using Ops = Varo::Ops<Key, Entry, Varo::Hash<Key, false>>;
using Writer = Varo::VaroWriter<Ops>;
using Shadow = Varo::VaroShadow<Ops>;
using Bench::KeyHash;

constexpr unsigned kSamples = 3000;

Dulo::Platform::DebugHandler& handler() {
  static auto* h = new Dulo::Platform::DebugHandler(Dulo::String("bench-shadow"));
  return *h;
}

std::uint64_t nowNs() {
  timespec t;
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<std::uint64_t>(t.tv_sec) * 1000000000u + static_cast<std::uint64_t>(t.tv_nsec);
}

std::vector<Key> const& keys(unsigned n) {
  static std::map<unsigned, std::vector<Key>> all;
  auto& v = all[n];
  if (v.empty()) {
    std::mt19937 rng(n);
    for (unsigned i = 0; i < n; ++i) v.push_back(Key{static_cast<std::uint32_t>(rng()), i});
  }
  return v;
}

// One entry of each key, with a zero payload.
void fill(Writer& w, std::vector<Key> const& ks) {
  for (auto const& k : ks) {
    Entry e;
    e.key = k;
    w.write(e, true);
  }
}

struct SharedWords {
  std::atomic<int> phase{0};
  std::atomic<int> done{0};
};
SharedWords* words() {
  static auto* w = new (::mmap(nullptr, sizeof(SharedWords), PROT_READ | PROT_WRITE,
                               MAP_SHARED | MAP_ANONYMOUS, -1, 0)) SharedWords;
  return w;
}

struct Map : Varo::VaroMap<Ops> {
  std::vector<double> latenciesUs;
  bool timing = false;
  Map() {
    notify_.valueNotify = [this](Entry const& e, Entry const*) {
      if (!timing || !e.value[2]) return;
      std::uint64_t stamp = (std::uint64_t{e.value[1]} << 32) | e.value[0];
      latenciesUs.push_back(static_cast<double>(nowNs() - stamp) / 1000.0);
    };
    notify_.keyNotify = Dulo::noop;
    notify_.keyValueNotify = Dulo::noop;
    notify_.mountStatusNotify = Dulo::noop;
    notify_.quiescedNotify = Dulo::noop;
  }
};

// Figures for the closing note.
struct Note {
  std::map<std::string, std::string> lines;
  ~Note() {
    if (lines.empty()) return;
    std::printf("\nshadow reader, write in one process to callback in another:\n");
    for (auto const& [k, l] : lines) std::printf("  %s\n", l.c_str());
  }
};
Note& note() {
  static Note n;
  return n;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// One run: a writer child with `n` entries, a shadow reader here.
void Latency(benchmark::State& state, bool spinning) {
  Bench::sharedDirectory();
  unsigned n = static_cast<unsigned>(state.range(0));
  std::string table = fmt::format("bench/shadow{}{}", n, spinning ? "s" : "w");
  auto const& ks = keys(n);
  for (auto _ : state) {
    words()->phase = 0;
    words()->done = 0;
    pid_t child = ::fork();
    if (child == 0) {
      Varo::MapDescriptor d(std::max(1024u, n * 2));
      d.localMem_ = false;
      Writer w(handler(), table.c_str(), d, Ops(), Dulo::String("Bench::Table"), {});
      if (!w.initialize("none")) ::_exit(2);
      fill(w, ks);
      words()->phase = 1;
      while (words()->phase.load() < 2 || w.notificationWriter().nockSm().readers() == 0) {
        Nock::service(1);
      }
      std::mt19937 rng(7);
      for (unsigned s = 0; s < kSamples; ++s) {
        Entry e;
        e.key = ks[rng() % n];
        std::uint64_t t = nowNs();
        e.value[0] = static_cast<std::uint32_t>(t);
        e.value[1] = static_cast<std::uint32_t>(t >> 32);
        e.value[2] = s + 1;
        w.write(e, true);
        while (!w.notificationWriter().quiesced()) Nock::service(0);
      }
      words()->done = 1;
      Entry last;
      last.key = ks[0];
      w.write(last, true);  // wakes a sleeping reader for the end
      while (words()->phase.load() < 3) Nock::service(1);
      ::_exit(0);
    }
    Map map;
    auto shadow = std::make_unique<Shadow>(&map, handler(), table.c_str(), Ops(), 0);
    shadow->yieldTimeIs(spinning ? 1.0 : 0.0);
    while (words()->phase.load() < 1) ::usleep(100);
    auto t0 = std::chrono::steady_clock::now();
    if (!shadow->initialize(Dulo::String("VaroMap::init"))) state.SkipWithError("initialize");
    double syncS = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // The same keys into a std::unordered_map, for the first synchronisation.
    auto m0 = std::chrono::steady_clock::now();
    std::unordered_map<Key, Entry, KeyHash> copy;
    for (auto const& k : ks) copy[k].key = k;
    double mapS = std::chrono::duration<double>(std::chrono::steady_clock::now() - m0).count();
    benchmark::DoNotOptimize(copy.size());
    map.timing = true;
    words()->phase = 2;
    while (!words()->done.load()) Nock::service(spinning ? 0 : 100);
    for (int i = 0; i < 10; ++i) Nock::service(1);
    words()->phase = 3;
    ::waitpid(child, nullptr, 0);
    double p50 = percentile(map.latenciesUs, 0.50);
    double p99 = percentile(map.latenciesUs, 0.99);
    state.counters["p50_us"] = p50;
    state.counters["p99_us"] = p99;
    state.counters["sync_Mentries_s"] = n / syncS / 1e6;
    note().lines[fmt::format("{:8} {}", n, spinning ? "spinning" : "waiting ")] = fmt::format(
        "{:8} entries, reader {}: p50 {:6.2f} us, p99 {:6.2f} us ({} samples); first sync {:.3f} s "
        "({:.2f} M entries/s) vs std::unordered_map build {:.3f} s, ratio {:.2f}",
        n, spinning ? "spinning" : "waiting ", p50, p99, map.latenciesUs.size(), syncS,
        n / syncS / 1e6, mapS, syncS / mapS);
  }
}

// The apply path of records already in the ring: one service call applies a
// round of 1000 changes, beside std::unordered_map assignments of the same
// entries.
void ShadowApply(benchmark::State& state) {
  Bench::sharedDirectory();
  constexpr unsigned n = 100000, round = 1000;
  auto const& ks = keys(n);
  Varo::MapDescriptor d(n * 2);
  d.localMem_ = false;
  Writer w(handler(), "bench/apply", d, Ops(), Dulo::String("Bench::Table"), {});
  if (!w.initialize("none")) {
    state.SkipWithError("writer");
    return;
  }
  fill(w, ks);
  Map map;
  Shadow shadow(&map, handler(), "bench/apply", Ops(), 0);
  if (!shadow.initialize(Dulo::String("VaroMap::init"))) {
    state.SkipWithError("initialize");
    return;
  }
  std::unordered_map<Key, Entry, KeyHash> copy;
  for (auto const& k : ks) copy[k].key = k;
  std::mt19937 rng(11);
  std::vector<Entry> changes(round);
  std::uint32_t version = 0;
  double mapNs = 0;
  std::uint64_t applied = 0;
  for (auto _ : state) {
    state.PauseTiming();
    ++version;
    for (auto& e : changes) {
      e.key = ks[rng() % n];
      e.value[0] = version;
      w.write(e, true);
    }
    state.ResumeTiming();
    Nock::service(0);
    state.PauseTiming();
    applied += round;
    auto m0 = std::chrono::steady_clock::now();
    for (auto const& e : changes) copy[e.key] = e;
    mapNs += std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - m0).count();
    state.ResumeTiming();
  }
  benchmark::DoNotOptimize(copy.size());
  state.SetItemsProcessed(static_cast<std::int64_t>(applied));
  state.counters["unordered_map_ns_per_record"] = mapNs / static_cast<double>(applied);
}

}  // namespace

BENCHMARK(ShadowApply)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(Latency, spinning, true)->Arg(1000)->Arg(1000000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Latency, waiting, false)->Arg(1000)->Arg(1000000)->Iterations(1)->Unit(benchmark::kMillisecond);
