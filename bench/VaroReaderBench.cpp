// The plain reader of a table a VaroWriter keeps: lookups that hit and that
// miss and a full iteration, at 64 thousand and 1 million entries, with the
// writer idle in the reader's own process and with the writer rewriting
// entries at full speed in a second process; beside std::unordered_map
// lookups and iteration over the same keys in the same run. The closing note
// gives each reader figure as a ratio to the map's.
#include <benchmark/benchmark.h>

#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "Varo/VaroReader.h"
#include "Varo/VaroWriter.h"
#include "bench/BenchEntry.h"

namespace {

using Bench::Key;
// 28 bytes, as the latency histogram's entry.
using Entry = Bench::Entry<5>;
using Bench::KeyHash;

using Ops = Varo::Ops<Key, Entry, Varo::Hash<Key, false>>;
using Writer = Varo::VaroWriter<Ops>;
using Reader = Varo::VaroReader<Ops>;

Dulo::Platform::DebugHandler& handler() {
  static auto* h = new Dulo::Platform::DebugHandler(Dulo::String("bench-reader"));
  return *h;
}

using Bench::sharedDirectory;

// One table of n random keys, its writer, a reader over it, and the same
// keys in a std::unordered_map; keys not in the table for the misses.
struct Table {
  std::string name;
  std::unique_ptr<Writer> writer;
  std::unique_ptr<Reader> reader;
  std::unordered_map<Key, Entry, KeyHash> map;
  std::vector<Key> present, absent;

  explicit Table(unsigned n) : name("bench/reader" + std::to_string(n)) {
    sharedDirectory();
    Varo::MapDescriptor d(n);
    d.localMem_ = false;
    d.coreDump_ = Mem::kCoreDumpOff;
    writer = std::make_unique<Writer>(handler(), name.c_str(), d, Ops(),
                                      Dulo::String("Bench::Table"), nullptr);
    writer->initialize("none");
    std::mt19937 rng(n);
    while (present.size() < n) {
      Key k{static_cast<std::uint32_t>(rng()), static_cast<std::uint32_t>(present.size())};
      Entry e;
      e.key = k;
      e.value[0] = k.id;
      writer->write(e, true);
      map.emplace(k, e);
      present.push_back(k);
    }
    for (unsigned i = 0; i < n; ++i) absent.push_back(Key{static_cast<std::uint32_t>(rng()), n + i});
    std::shuffle(present.begin(), present.end(), rng);
    reader = std::make_unique<Reader>(handler(), name.c_str(), Ops(), nullptr);
    reader->initialize("bench");
    bool found;
    reader->lookup(present[0], found, nullptr);  // maps the slots
  }
  ~Table() { writer->cleanup(); }
};

Table& table(unsigned n) {
  static std::map<unsigned, std::unique_ptr<Table>> tables;
  auto& t = tables[n];
  if (!t) t = std::make_unique<Table>(n);
  return *t;
}

// The writer rewriting random entries at full speed in a child process,
// until told to stop between two writes (a writer killed inside a write
// would leave the table to be wiped).
struct BusyWriter {
  pid_t pid = -1;
  std::atomic<int>* stop = nullptr;
  explicit BusyWriter(Table& t) {
    void* p = ::mmap(nullptr, sizeof(std::atomic<int>), PROT_READ | PROT_WRITE,
                     MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return;
    stop = new (p) std::atomic<int>(0);
    pid = ::fork();
    if (pid == 0) {
      std::mt19937 rng(7);
      Entry e;
      for (std::uint32_t round = 1; !stop->load(std::memory_order_relaxed); ++round) {
        e.key = t.present[rng() % t.present.size()];
        e.value[0] = round;
        t.writer->write(e, true);
      }
      ::_exit(0);
    }
  }
  ~BusyWriter() {
    if (pid > 0) {
      stop->store(1);
      ::waitpid(pid, nullptr, 0);
    }
    if (stop) ::munmap(stop, sizeof(std::atomic<int>));
  }
};

// ns per operation of each measurement, for the closing note.
struct Note {
  std::map<std::string, double> ns;
  ~Note() {
    std::printf("\nreader / std::unordered_map, time per operation:\n");
    for (char const* op : {"hit", "miss", "iterate"}) {
      for (unsigned n : {1u << 16, 1u << 20}) {
        std::string base = std::string(op) + "/" + std::to_string(n);
        auto m = ns.find("map " + base);
        if (m == ns.end()) continue;
        for (char const* mode : {"idle", "busy"}) {
          auto r = ns.find(std::string("reader ") + mode + " " + base);
          if (r == ns.end()) continue;
          std::printf("  %-8s %8u entries, writer %-4s: %7.1f ns vs %7.1f ns, ratio %.2f\n", op, n,
                      mode, r->second, m->second, r->second / m->second);
        }
      }
    }
  }
};
Note& note() {
  static Note n;
  return n;
}

template <class F>
void measure(benchmark::State& state, std::string const& what, unsigned perIteration, F step) {
  auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) step();
  auto t1 = std::chrono::steady_clock::now();
  double ops = static_cast<double>(state.iterations()) * perIteration;
  if (ops > 0) note().ns[what] = std::chrono::duration<double, std::nano>(t1 - t0).count() / ops;
  state.SetItemsProcessed(static_cast<std::int64_t>(ops));
}

std::string label(char const* op, unsigned n) { return std::string(op) + "/" + std::to_string(n); }

void ReaderLookup(benchmark::State& state, bool hit, bool busy) {
  unsigned n = static_cast<unsigned>(state.range(0));
  Table& t = table(n);
  std::unique_ptr<BusyWriter> w;
  if (busy) w = std::make_unique<BusyWriter>(t);
  auto const& keys = hit ? t.present : t.absent;
  std::size_t i = 0;
  measure(state, std::string("reader ") + (busy ? "busy " : "idle ") + label(hit ? "hit" : "miss", n),
          1, [&] {
            bool found;
            benchmark::DoNotOptimize(t.reader->lookup(keys[i], found, nullptr));
            if (++i == keys.size()) i = 0;
          });
}

void MapLookup(benchmark::State& state, bool hit) {
  unsigned n = static_cast<unsigned>(state.range(0));
  Table& t = table(n);
  auto const& keys = hit ? t.present : t.absent;
  std::size_t i = 0;
  measure(state, "map " + label(hit ? "hit" : "miss", n), 1, [&] {
    auto it = t.map.find(keys[i]);
    benchmark::DoNotOptimize(it == t.map.end() ? nullptr : &it->second);
    if (++i == keys.size()) i = 0;
  });
}

void ReaderIterate(benchmark::State& state, bool busy) {
  unsigned n = static_cast<unsigned>(state.range(0));
  Table& t = table(n);
  std::unique_ptr<BusyWriter> w;
  if (busy) w = std::make_unique<BusyWriter>(t);
  measure(state, std::string("reader ") + (busy ? "busy " : "idle ") + label("iterate", n), n,
          [&] {
            Entry e;
            Varo::IterHint hint;
            unsigned seen = 0;
            for (bool more = t.reader->first(e, hint); more;
                 more = t.reader->next(e.fwkKey(), e, hint)) {
              ++seen;
            }
            benchmark::DoNotOptimize(seen);
          });
}

void MapIterate(benchmark::State& state) {
  unsigned n = static_cast<unsigned>(state.range(0));
  Table& t = table(n);
  measure(state, "map " + label("iterate", n), n, [&] {
    std::uint32_t sum = 0;
    for (auto const& [k, e] : t.map) sum += e.value[0];
    benchmark::DoNotOptimize(sum);
  });
}

#define SIZES ->Arg(1 << 16)->Arg(1 << 20)

BENCHMARK_CAPTURE(MapLookup, hit, true) SIZES;
BENCHMARK_CAPTURE(ReaderLookup, hit_writer_idle, true, false) SIZES;
BENCHMARK_CAPTURE(ReaderLookup, hit_writer_busy, true, true) SIZES;
BENCHMARK_CAPTURE(MapLookup, miss, false) SIZES;
BENCHMARK_CAPTURE(ReaderLookup, miss_writer_idle, false, false) SIZES;
BENCHMARK_CAPTURE(ReaderLookup, miss_writer_busy, false, true) SIZES;
BENCHMARK(MapIterate) SIZES;
BENCHMARK_CAPTURE(ReaderIterate, writer_idle, false) SIZES;
BENCHMARK_CAPTURE(ReaderIterate, writer_busy, true) SIZES;

}  // namespace
