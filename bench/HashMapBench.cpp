// The hash index against std::unordered_map and absl::flat_hash_map on the
// same uniform random key set and the same probe sequence, at 64K and 1M
// entries:
//   lookup_hit, lookup_miss   a reader in this process over a table whose
//                             writer is another process, quiet or
//                             overwriting random keys at full speed; the
//                             writer's own lookup; the maps' find
//   remap_check               the check a reader makes after every call
//   iterate                   first/next over every entry (reader, writer)
//   insert_grow               n inserts into an empty table (both grow)
//   overwrite, remove         a writer's rewrite in place and removal
// Files live in /dev/shm. After the runs a table gives every result as
// nanoseconds per operation and as a ratio to std::unordered_map.
#include <benchmark/benchmark.h>

#include <absl/container/flat_hash_map.h>

#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "Varo/Operations.h"
#include "Varo/SlotReader.h"
#include "Varo/SlotWriter.h"
#include "Varo/VaroWriter.h"
#include "VaroCore/ReaderHashMap.h"
#include "VaroCore/WriterHashMap.h"
#include "bench/BenchEntry.h"

namespace {

using Key = Bench::SmallKey;
using Entry = Bench::SmallEntry;
struct MapHash {
  std::size_t operator()(std::uint32_t v) const { return Key::mix(v); }
};

using Bench::sharedDirectory;

// No notification channel: the validator the writer's iteration may mark through
// then needs none.
using Ops = Varo::Ops<Key, Entry, Varo::Hash<Key, false>, Varo::Marshal<Entry>,
                      Varo::DefaultSlotAllocator, false>;
using StdMap = std::unordered_map<std::uint32_t, Entry, MapHash>;
using AbslMap = absl::flat_hash_map<std::uint32_t, Entry, MapHash>;

constexpr unsigned kProbes = 1u << 20;  // probe sequence length, a power of two

Entry entryOf(std::uint32_t k, std::uint32_t v) {
  Entry e;
  e.key.v = k;
  e.value[0] = v;
  return e;
}

// n distinct random keys, as many random keys outside them, and the probe
// sequences (uniform picks) of both; fixed seeds, so every run and every
// implementation sees the same keys in the same order.
struct KeySet {
  std::vector<std::uint32_t> keys;
  std::vector<std::uint32_t> hits;
  std::vector<std::uint32_t> misses;

  static KeySet const& of(unsigned n) {
    static std::map<unsigned, std::unique_ptr<KeySet>> sets;
    auto& s = sets[n];
    if (!s) s = std::make_unique<KeySet>(n);
    return *s;
  }
  explicit KeySet(unsigned n) {
    std::mt19937 gen(n);
    std::unordered_set<std::uint32_t> seen;
    while (keys.size() < n) {
      std::uint32_t k = gen();
      if (seen.insert(k).second) keys.push_back(k);
    }
    std::vector<std::uint32_t> absent;
    while (absent.size() < n) {
      std::uint32_t k = gen();
      if (seen.insert(k).second) absent.push_back(k);
    }
    std::uniform_int_distribution<unsigned> pick(0, n - 1);
    for (unsigned i = 0; i < kProbes; ++i) {
      hits.push_back(keys[pick(gen)]);
      misses.push_back(absent[pick(gen)]);
    }
  }
  std::vector<std::uint32_t> shuffled() const {
    std::vector<std::uint32_t> out = keys;
    std::shuffle(out.begin(), out.end(), std::mt19937(7));
    return out;
  }
};

// ------------------------------------------------------------ owners

// The entries first and next yield from the start of the table.
template <class Index>
unsigned iterateAll(Index const& index) {
  unsigned count = 0;
  Entry e;
  Varo::IterHint hint;
  for (bool more = index.first(0, e, hint); more; more = index.next(e.fwkKey(), e, hint)) {
    ++count;
  }
  return count;
}

// A table writer reduced to what the index needs, with the table writer's
// order of stores for an insert, a rewrite and a removal.
struct Writer {
  using OpsType = Ops;
  Dulo::Platform::DebugHandler handler{Dulo::String("bench")};
  Mem::OxuRootPath root;
  Varo::MapDescriptor desc = [] {
    Varo::MapDescriptor d(1u << 21);
    d.localMem_ = false;
    return d;
  }();
  Ops::StatefulOps stateful;
  Varo::Writer::Counters stats;
  Varo::SlotWriterTable<Ops> slots{handler, root, desc, stateful, stats};
  VaroCore::WriterHashMap<Writer> index{handler, root, stats, false, *this, true};

  Ops::StatefulOps const& statefulOps() const { return stateful; }
  Varo::SlotWriterTable<Ops>& slotTable() { return slots; }
  Varo::Writer::Counters& counters() { return stats; }
  bool criticalTaskCheck() const { return false; }

  explicit Writer(char const* name) : root(Dulo::String(name)) {
    sharedDirectory();
    slots.attach(1);
    index.bucketWriter().attach(1);
    index.bucketsAttached();
  }
  ~Writer() {
    index.bucketWriter().cleanup();
    slots.cleanup();
  }
  unsigned members() const { return slots.header()->occupancy(); }

  [[gnu::noinline]] void write(Entry const& e) {
    Key k = e.fwkKey();
    unsigned h = index.hashOf(k);
    slots.withCriticalSection([&] {
      Varo::SlotLink* prev;
      Varo::SlotLink* curr;
      if (index.find(k, h & (index.bucketWriter().count() - 1), &prev, &curr, h)) {
        slots.rewrite(Varo::loadLink(prev).link & Varo::kIndexMask, e);
        return;
      }
      Varo::ChainLinks<Ops>::linkNew(slots, prev, curr, h, e);
      if (members() > index.numBuckets()) index.growBuckets();
    });
  }
  void remove(Key k) {
    unsigned h = index.hashOf(k);
    Varo::SlotLink* prev;
    Varo::SlotLink* curr;
    if (!index.find(k, h & (index.bucketWriter().count() - 1), &prev, &curr, h)) return;
    slots.withCriticalSection([&] {
      Varo::ChainLinks<Ops>::unlink(slots, prev);
      if (members() < index.quarter()) index.shrinkBuckets();
    });
  }
  void fill(KeySet const& ks) {
    for (std::uint32_t k : ks.keys) write(entryOf(k, 1));
  }
  [[gnu::noinline]] Entry const* lookup(Key k, bool& found) {
    return index.lookup(k, found, nullptr);
  }
  [[gnu::noinline]] unsigned iterate() { return iterateAll(index); }
};

// A reader with the plain reader's loop: a corruption error or a remap after
// the call makes it call again.
struct Reader {
  using OpsType = Ops;
  Dulo::Platform::DebugHandler handler{Dulo::String("bench-reader")};
  Mem::OxuRootPath root;
  Ops::StatefulOps stateful;
  Varo::Reader::Counters stats;
  Varo::SlotReaderTable<Ops> slots{handler, root, stateful, stats};
  VaroCore::ReaderHashMap<Reader> index{handler, root, stats, *this};
  Entry buffer;

  Ops::StatefulOps const& statefulOps() const { return stateful; }
  Varo::SlotReaderTable<Ops>& slotTable() { return slots; }
  Varo::Reader::Counters& counters() { return stats; }
  Mem::VersionAnchor& versionAnchor() { return slots.versionAnchor(); }
  Entry& entryBuffer() { return buffer; }

  explicit Reader(char const* name) : root(Dulo::String(name)) {
    if (!slots.attach() || !index.bucketReader().attach()) std::abort();
    slots.doResize();
  }
  bool remapped() {
    bool changed = slots.doResize();
    auto& b = index.bucketReader();
    if (b.versionChanged()) {
      b.doResize();
      changed = true;
    }
    return changed;
  }
  // Out of line, so an instruction count can name them: the index's lookup
  // alone, and with the plain reader's loop and remap check around it.
  [[gnu::noinline]] Entry const* indexLookup(Key k, bool& found, Entry* out) {
    return index.lookup(k, found, out);
  }
  [[gnu::noinline]] Entry const* lookup(Key k, bool& found, Entry* out) {
    for (;;) {
      Entry const* p;
      try {
        p = indexLookup(k, found, out);
      } catch (Dulo::CorruptionDetectedException const&) {
        if (!remapped()) throw;
        continue;
      }
      if (!remapped()) return p;
    }
  }
  [[gnu::noinline]] unsigned iterate() { return iterateAll(index); }
};

// The table's writer in a child process: it fills the table, reports ready
// and then waits, or overwrites random keys as fast as it can, until it is
// told to stop.
class WriterProcess {
 public:
  static constexpr char const* kName = "bench/shared";

  WriterProcess(unsigned n, bool busy) : n_(n), busy_(busy) {
    stop_ = static_cast<std::atomic<int>*>(
        ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    new (stop_) std::atomic<int>(0);
    int ready[2];
    if (::pipe(ready) != 0) std::abort();
    KeySet const& ks = KeySet::of(n);
    sharedDirectory();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      {
        Writer w(kName);
        w.fill(ks);
        char c = 1;
        if (::write(ready[1], &c, 1) != 1) ::_exit(1);
        std::uint32_t i = 0;
        while (!stop_->load(std::memory_order_relaxed)) {
          if (!busy) {
            ::usleep(1000);
            continue;
          }
          for (unsigned j = 0; j < 256; ++j, ++i) {
            w.write(entryOf(ks.hits[i & (kProbes - 1)], i));
          }
        }
      }
      ::_exit(0);
    }
    ::close(ready[1]);
    char c;
    if (::read(ready[0], &c, 1) != 1) std::abort();
    ::close(ready[0]);
    reader_ = std::make_unique<Reader>(kName);
  }
  ~WriterProcess() {
    reader_.reset();
    stop_->store(1);
    int status;
    ::waitpid(pid_, &status, 0);
    ::munmap(stop_, 4096);
  }
  bool matches(unsigned n, bool busy) const { return n == n_ && busy == busy_; }
  Reader& reader() { return *reader_; }

  // The one child that serves the reader benchmarks now.
  static WriterProcess& of(unsigned n, bool busy) {
    static std::unique_ptr<WriterProcess> current;
    if (!current || !current->matches(n, busy)) {
      current.reset();
      current = std::make_unique<WriterProcess>(n, busy);
      std::atexit([] { current.reset(); });
    }
    return *current;
  }

 private:
  unsigned n_;
  bool busy_;
  pid_t pid_ = -1;
  std::atomic<int>* stop_ = nullptr;
  std::unique_ptr<Reader> reader_;
};

// Filled tables and maps of this process, one of each per size.
template <class T>
T& filled(unsigned n) {
  static std::map<unsigned, std::unique_ptr<T>> all;
  auto& p = all[n];
  if (!p) {
    KeySet const& ks = KeySet::of(n);
    if constexpr (std::is_same_v<T, Writer>) {
      p = std::make_unique<Writer>("bench/local");
      p->fill(ks);
    } else {
      p = std::make_unique<T>();
      for (std::uint32_t k : ks.keys) p->insert_or_assign(k, entryOf(k, 1));
    }
  }
  return *p;
}

void opsPerIteration(benchmark::State& state, double ops) { state.counters["ops_per_iter"] = ops; }

// ---------------------------------------------------------- lookups

enum class Impl { kReaderQuiet, kReaderBusy, kWriter, kStd, kAbsl };

char const* implName(Impl i) {
  switch (i) {
    case Impl::kReaderQuiet: return "reader_quiet";
    case Impl::kReaderBusy: return "reader_busy";
    case Impl::kWriter: return "writer";
    case Impl::kStd: return "std";
    case Impl::kAbsl: return "absl";
  }
  return "?";
}

template <class Map>
void mapLookups(benchmark::State& state, Map& m, std::vector<std::uint32_t> const& probes) {
  unsigned i = 0;
  for (auto _ : state) {
    auto it = m.find(probes[i++ & (kProbes - 1)]);
    benchmark::DoNotOptimize(it == m.end() ? nullptr : &it->second);
  }
}

void Lookup(benchmark::State& state, Impl impl, unsigned n, bool hit) {
  KeySet const& ks = KeySet::of(n);
  std::vector<std::uint32_t> const& probes = hit ? ks.hits : ks.misses;
  unsigned i = 0;
  bool found = false;
  Entry out;
  switch (impl) {
    case Impl::kReaderQuiet:
    case Impl::kReaderBusy: {
      Reader& r = WriterProcess::of(n, impl == Impl::kReaderBusy).reader();
      for (auto _ : state) {
        benchmark::DoNotOptimize(r.lookup(Key{probes[i++ & (kProbes - 1)]}, found, &out));
      }
      break;
    }
    case Impl::kWriter: {
      Writer& w = filled<Writer>(n);
      for (auto _ : state) {
        benchmark::DoNotOptimize(w.lookup(Key{probes[i++ & (kProbes - 1)]}, found));
      }
      break;
    }
    case Impl::kStd:
      mapLookups(state, filled<StdMap>(n), probes);
      break;
    case Impl::kAbsl:
      mapLookups(state, filled<AbslMap>(n), probes);
      break;
  }
  benchmark::DoNotOptimize(found);
  opsPerIteration(state, 1);
}

// The remap check a reader makes after every call, spaced by about a
// lookup's time of private work: the slot count's version shares a cache
// line with the lookaside slot, which the writer stores into on every
// rewrite, so with a busy writer the check meets that line changed. The
// difference between the quiet and the busy writer is what the line costs.
void RemapCheck(benchmark::State& state, Impl impl, unsigned n) {
  Reader& r = WriterProcess::of(n, impl == Impl::kReaderBusy).reader();
  std::uint32_t x = 1;
  for (auto _ : state) {
    for (unsigned i = 0; i < 16; ++i) x = Key::mix(x);
    benchmark::DoNotOptimize(x);
    benchmark::DoNotOptimize(r.remapped());
  }
  opsPerIteration(state, 1);
}

void Iterate(benchmark::State& state, Impl impl, unsigned n) {
  for (auto _ : state) {
    unsigned count = 0;
    if (impl == Impl::kReaderQuiet) {
      count = WriterProcess::of(n, false).reader().iterate();
    } else if (impl == Impl::kWriter) {
      count = filled<Writer>(n).iterate();
    } else if (impl == Impl::kStd) {
      for (auto const& kv : filled<StdMap>(n)) count += kv.second.value[0];
    } else {
      for (auto const& kv : filled<AbslMap>(n)) count += kv.second.value[0];
    }
    benchmark::DoNotOptimize(count);
  }
  opsPerIteration(state, n);
}

// ----------------------------------------------------- writer updates

// A table (in this process) or a map of the implementation measured, with
// the same update on each.
struct Subject {
  std::unique_ptr<Writer> w;
  std::unique_ptr<StdMap> sm;
  std::unique_ptr<AbslMap> am;

  Subject(Impl impl, char const* name) {
    if (impl == Impl::kWriter) w = std::make_unique<Writer>(name);
    if (impl == Impl::kStd) sm = std::make_unique<StdMap>();
    if (impl == Impl::kAbsl) am = std::make_unique<AbslMap>();
  }
  void write(std::uint32_t k, std::uint32_t v) {
    if (w) w->write(entryOf(k, v));
    if (sm) sm->insert_or_assign(k, entryOf(k, v));
    if (am) am->insert_or_assign(k, entryOf(k, v));
  }
  void remove(std::uint32_t k) {
    if (w) w->remove(Key{k});
    if (sm) sm->erase(k);
    if (am) am->erase(k);
  }
};

// Each iteration times `timed` on a subject that `setup` prepared untimed.
template <class Setup, class Timed>
void freshSubjects(benchmark::State& state, Impl impl, char const* name, unsigned n,
                   Setup setup, Timed timed) {
  for (auto _ : state) {
    state.PauseTiming();
    auto subject = std::make_unique<Subject>(impl, name);
    setup(*subject);
    state.ResumeTiming();
    timed(*subject);
    state.PauseTiming();
    subject.reset();
    state.ResumeTiming();
  }
  opsPerIteration(state, n);
}

void InsertGrow(benchmark::State& state, Impl impl, unsigned n) {
  KeySet const& ks = KeySet::of(n);
  freshSubjects(
      state, impl, "bench/grow", n, [](Subject&) {},
      [&](Subject& s) {
        for (std::uint32_t k : ks.keys) s.write(k, 1);
      });
}

void Remove(benchmark::State& state, Impl impl, unsigned n) {
  KeySet const& ks = KeySet::of(n);
  std::vector<std::uint32_t> order = ks.shuffled();
  freshSubjects(
      state, impl, "bench/remove", n,
      [&](Subject& s) {
        for (std::uint32_t k : ks.keys) s.write(k, 1);
      },
      [&](Subject& s) {
        for (std::uint32_t k : order) s.remove(k);
      });
}

// Out of line, so an instruction count can name it.
template <class Target, class Write>
[[gnu::noinline]] void overwrites(benchmark::State& state, KeySet const& ks, Target& target,
                                  Write write) {
  unsigned i = 0;
  for (auto _ : state) {
    std::uint32_t k = ks.hits[i & (kProbes - 1)];
    write(target, k, i++);
  }
}

void Overwrite(benchmark::State& state, Impl impl, unsigned n) {
  KeySet const& ks = KeySet::of(n);
  auto mapWrite = [](auto& m, std::uint32_t k, std::uint32_t v) {
    m.insert_or_assign(k, entryOf(k, v));
  };
  if (impl == Impl::kWriter) {
    overwrites(state, ks, filled<Writer>(n),
               [](Writer& w, std::uint32_t k, std::uint32_t v) { w.write(entryOf(k, v)); });
  } else if (impl == Impl::kStd) {
    overwrites(state, ks, filled<StdMap>(n), mapWrite);
  } else {
    overwrites(state, ks, filled<AbslMap>(n), mapWrite);
  }
  opsPerIteration(state, 1);
}

// ------------------------------------------------------ registration

std::string sizeName(unsigned n) { return n >= (1u << 20) ? "1M" : "64K"; }

void registerAll() {
  for (unsigned n : {1u << 16, 1u << 20}) {
    for (Impl impl : {Impl::kReaderQuiet, Impl::kReaderBusy, Impl::kWriter, Impl::kStd,
                      Impl::kAbsl}) {
      for (bool hit : {true, false}) {
        std::string name = std::string(hit ? "lookup_hit/" : "lookup_miss/") + implName(impl) +
                           "/" + sizeName(n);
        benchmark::RegisterBenchmark(name.c_str(), Lookup, impl, n, hit)->MinWarmUpTime(0.2);
      }
    }
    for (Impl impl : {Impl::kReaderQuiet, Impl::kReaderBusy}) {
      std::string name = std::string("remap_check/") + implName(impl) + "/" + sizeName(n);
      benchmark::RegisterBenchmark(name.c_str(), RemapCheck, impl, n)->MinWarmUpTime(0.2);
    }
    for (Impl impl : {Impl::kReaderQuiet, Impl::kWriter, Impl::kStd, Impl::kAbsl}) {
      std::string name = std::string("iterate/") + implName(impl) + "/" + sizeName(n);
      benchmark::RegisterBenchmark(name.c_str(), Iterate, impl, n)->MinWarmUpTime(0.2);
    }
    for (Impl impl : {Impl::kWriter, Impl::kStd, Impl::kAbsl}) {
      std::string tail = std::string("/") + implName(impl) + "/" + sizeName(n);
      benchmark::RegisterBenchmark(("insert_grow" + tail).c_str(), InsertGrow, impl, n)
          ->Iterations(n > (1u << 16) ? 3 : 30);
      benchmark::RegisterBenchmark(("overwrite" + tail).c_str(), Overwrite, impl, n)
          ->MinWarmUpTime(0.2);
      benchmark::RegisterBenchmark(("remove" + tail).c_str(), Remove, impl, n)
          ->Iterations(n > (1u << 16) ? 3 : 30);
    }
  }
}

// The console output, then every result per operation and as a ratio to
// std::unordered_map on the same operation and size (the median where runs
// are repeated).
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(std::vector<Run> const& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (Run const& r : runs) {
      if (r.error_occurred) continue;
      bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
      if (r.run_type == Run::RT_Aggregate && !median) continue;
      // The name without the iteration and repetition settings.
      std::string name = r.run_name.function_name;
      if (!r.run_name.args.empty()) name += "/" + r.run_name.args;
      auto ops = r.counters.find("ops_per_iter");
      double per = ops == r.counters.end() ? 1.0 : ops->second.value;
      double ns = r.GetAdjustedRealTime() *
                  (r.time_unit == benchmark::kNanosecond    ? 1.0
                   : r.time_unit == benchmark::kMicrosecond ? 1e3
                   : r.time_unit == benchmark::kMillisecond ? 1e6
                                                            : 1e9) /
                  per;
      if (median || !medians_.count(name)) results_[name] = ns;
      if (median) medians_.insert(name);
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\n%-40s %12s %10s\n", "operation/implementation/size", "ns per op",
                "to std");
    for (auto const& [name, ns] : results_) {
      // name: operation/implementation/size; other benchmarks have no
      // comparison here.
      auto a = name.find('/');
      auto b = name.rfind('/');
      auto s = results_.end();
      if (a != std::string::npos && b != a) {
        s = results_.find(name.substr(0, a) + "/std" + name.substr(b));
      }
      if (s != results_.end() && s->second > 0) {
        std::printf("%-40s %12.1f %10.2f\n", name.c_str(), ns, ns / s->second);
      } else {
        std::printf("%-40s %12.1f %10s\n", name.c_str(), ns, "-");
      }
    }
    std::fflush(stdout);
  }

 private:
  std::map<std::string, double> results_;
  std::set<std::string> medians_;
};

}  // namespace

int main(int argc, char** argv) {
  registerAll();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
