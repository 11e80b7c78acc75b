// A change made by a writer in one process, seen by a shadow reader's
// callback in another: the latency from the change (stamped with the
// monotonic clock just before it) to the callback, p50, p99 and p99.9, at 1
// thousand and 1 million entries of random 4-byte keys and 16-byte entries.
// The writer changes one entry at a time and waits until its reader has
// applied it; half the changes overwrite an entry, a quarter remove one, a
// quarter add a removed key back. Each process drives only the process-wide
// service call, Nock::service.
//
// Two paths, with the same keys and changes in the same run:
// - through the facades, the path a user runs: a writer Varo::VaroMap in
//   one process, a shadow Varo::VaroMap with synchronous start in the other,
//   mounted by their mounters;
// - direct: a Varo::VaroWriter and a Varo::VaroShadow held by hand, without
//   facades or mounters: the channel's own figure.
// The reader either spins on Nock::service(0) with a yield time of 1 s (it
// stays awake between changes: no wake-ups) or waits in poll() on
// Nock::pollFd() with a yield time of 0 (asleep as soon as it has caught up,
// woken by the writer's next post). In a waiting run every change is
// preceded by a bare cross-process wake-up between the same two processes:
// the writer's process sends a stamp over a socket, the reader's waits for
// it in poll() on an epoll descriptor, as the waiting reader does.
// The first synchronisation of each path is timed beside building a
// std::unordered_map of the same keys. The two paths take turns, kRuns runs
// each; the closing note prints the median of the runs' figures, the
// facades' distance from the direct path and the waiting reader's from the
// bare wake-up.
//
// ShadowApply times the reader's apply path alone, writer and reader in one
// process: each round the writer changes 1000 random entries of 100
// thousand, then one service call applies the 1000 records. Its per-record
// instruction count comes from callgrind, with
//   valgrind --tool=callgrind --toggle-collect='*VaroShadowBase*follow*'
//     build/bench/bench/vede_bench --benchmark_filter=ShadowApply
#include <benchmark/benchmark.h>

#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/socket.h>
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

#include "Varo/VaroMap.h"
#include "Varo/VaroShadow.h"
#include "Varo/VaroWriter.h"
#include "bench/BenchEntry.h"

namespace {

using Key = Bench::SmallKey;
using Entry = Bench::SmallEntry;
struct KeyHash {
  std::size_t operator()(Key const& k) const { return k.hash(0); }
};

using Ops = Varo::Ops<Key, Entry, Varo::Hash<Key, false>>;
using Writer = Varo::VaroWriter<Ops>;
using Shadow = Varo::VaroShadow<Ops>;
using Facade = Varo::VaroMap<Ops>;

constexpr unsigned kSamples = 20000;
constexpr unsigned kRuns = 5;
constexpr double kSpinYield = 1.0;
constexpr double kWaitYield = 0.0;

Dulo::Platform::DebugHandler& handler() {
  static auto* h = new Dulo::Platform::DebugHandler(Dulo::String("bench-shadow"));
  return *h;
}

std::uint64_t nowNs() {
  timespec t;
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<std::uint64_t>(t.tv_sec) * 1000000000u + static_cast<std::uint64_t>(t.tv_nsec);
}

// n distinct random keys.
std::vector<Key> const& keys(unsigned n) {
  static std::map<unsigned, std::vector<Key>> all;
  auto& v = all[n];
  if (v.empty()) {
    std::mt19937 rng(n);
    std::unordered_map<std::uint32_t, bool> seen;
    while (v.size() < n) {
      std::uint32_t k = static_cast<std::uint32_t>(rng());
      if (seen.emplace(k, true).second) v.push_back(Key{k});
    }
  }
  return v;
}

// Words shared by the two processes of a run: the phase, the end, and the
// stamp and number of the change in flight.
struct Board {
  std::atomic<int> phase{0};
  std::atomic<int> done{0};
  std::atomic<std::uint64_t> stamp{0};
  std::atomic<std::uint32_t> change{0};
};
Board* board() {
  static auto* b = new (::mmap(nullptr, sizeof(Board), PROT_READ | PROT_WRITE,
                               MAP_SHARED | MAP_ANONYMOUS, -1, 0)) Board;
  return b;
}
void resetBoard() {
  board()->phase = 0;
  board()->done = 0;
  board()->stamp = 0;
  board()->change = 0;
}

// The writer's script: the table starts with every key; each change
// overwrites a present key (half of them), removes one (a quarter) or adds a
// removed key back (a quarter; an overwrite while none is removed).
class Script {
 public:
  explicit Script(std::vector<Key> const& ks) : present_(ks) {}
  template <class Write, class Remove>
  void next(std::uint32_t number, Write&& write, Remove&& remove) {
    unsigned pick = static_cast<unsigned>(rng_() % 4);
    if (pick == 2 && present_.size() > 1) {
      std::size_t i = rng_() % present_.size();
      Key k = present_[i];
      present_[i] = present_.back();
      present_.pop_back();
      absent_.push_back(k);
      remove(k);
      return;
    }
    Entry e;
    if (pick == 3 && !absent_.empty()) {
      std::size_t i = rng_() % absent_.size();
      e.key = absent_[i];
      absent_[i] = absent_.back();
      absent_.pop_back();
      present_.push_back(e.key);
    } else {
      e.key = present_[rng_() % present_.size()];
    }
    e.value[0] = number;
    write(e);
  }

 private:
  std::mt19937 rng_{7};
  std::vector<Key> present_;
  std::vector<Key> absent_;
};

// Stamps change `number` and makes it with `change`, then services until
// the reader has applied it.
template <class Change, class Quiesced>
bool stampedChange(std::uint32_t number, Change&& change, Quiesced&& quiesced) {
  board()->stamp.store(nowNs(), std::memory_order_relaxed);
  board()->change.store(number, std::memory_order_release);
  change();
  for (double end = Nock::now() + 5; !quiesced();) {
    Nock::service(0);
    if (Nock::now() > end) return false;
  }
  return true;
}

// The reader's record of the latencies: the first callback of each change.
struct Latencies {
  std::vector<double> us;
  bool timing = false;
  std::uint32_t last = 0;
  void seen() {
    if (!timing) return;
    std::uint32_t c = board()->change.load(std::memory_order_acquire);
    if (c == last || c == 0) return;
    last = c;
    us.push_back(static_cast<double>(nowNs() - board()->stamp.load(std::memory_order_relaxed)) /
                 1000.0);
  }
};

// A facade whose callbacks time the changes: the direct path's shadow
// reader calls it back, and the facades' path mounts it as the reader.
struct TimingFacade : Facade {
  Latencies latencies;
  TimingFacade() {
    notify_.valueNotify = [this](Entry const&, Entry const*) { latencies.seen(); };
    notify_.keyNotify = [this](Key const&) { latencies.seen(); };
    notify_.keyValueNotify = [this](Key const&, Entry const*) { latencies.seen(); };
    notify_.mountStatusNotify = Dulo::noop;
    notify_.quiescedNotify = Dulo::noop;
  }
};

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

struct Figures {
  double p50 = 0, p99 = 0, p999 = 0;
  std::size_t samples = 0;
  double syncS = 0, mapS = 0;
};
Figures figuresOf(std::vector<double> const& us) {
  return Figures{percentile(us, 0.50), percentile(us, 0.99), percentile(us, 0.999), us.size()};
}

// Each run's figures for the closing note, by (path, entries).
std::map<std::pair<std::string, unsigned>, std::vector<Figures>>& results() {
  static auto* r = new std::map<std::pair<std::string, unsigned>, std::vector<Figures>>;
  return *r;
}
// The median of the runs' figures, one by one.
Figures medianOf(std::vector<Figures> const& runs) {
  auto median = [&](double Figures::*f) {
    std::vector<double> v;
    for (auto const& r : runs) v.push_back(r.*f);
    return percentile(v, 0.5);
  };
  Figures m{median(&Figures::p50), median(&Figures::p99), median(&Figures::p999), runs[0].samples};
  m.syncS = median(&Figures::syncS);
  m.mapS = median(&Figures::mapS);
  return m;
}
struct Note {
  ~Note() {
    auto& r = results();
    if (r.empty()) return;
    std::printf("\nchange in one process to shadow callback in another, %u changes a run (half "
                "overwrites, a quarter removals, a quarter additions); spinning yield time %.0f s, "
                "waiting %.0f s; the median of %u runs, the direct and the facades' path taking "
                "turns (p50 range):\n",
                kSamples, kSpinYield, kWaitYield, kRuns);
    std::map<std::pair<std::string, unsigned>, Figures> m;
    for (auto const& [k, runs] : r) {
      Figures f = m[k] = medianOf(runs);
      auto [lo, hi] = std::minmax_element(runs.begin(), runs.end(), [](Figures const& a, Figures const& b) {
        return a.p50 < b.p50;
      });
      std::printf("  %-35s %8u entries: p50 %6.2f us (%.2f-%.2f)  p99 %7.2f us  p99.9 %7.2f us",
                  k.first.c_str(), k.second, f.p50, lo->p50, hi->p50, f.p99, f.p999);
      if (f.syncS > 0) {
        std::printf("; first sync %.3f s vs std::unordered_map build %.3f s, ratio %.2f", f.syncS,
                    f.mapS, f.syncS / f.mapS);
      }
      std::printf("\n");
    }
    auto diff = [&](char const* a, char const* b, unsigned n) {
      auto x = m.find({a, n}), y = m.find({b, n});
      if (x == m.end() || y == m.end()) return;
      std::printf("  %s - %s %8u entries: p50 %+6.2f us  p99 %+6.2f us  p99.9 %+6.2f us\n", a, b, n,
                  x->second.p50 - y->second.p50, x->second.p99 - y->second.p99,
                  x->second.p999 - y->second.p999);
    };
    for (unsigned n : {1000u, 1000000u}) {
      diff("facade spinning", "direct spinning", n);
      diff("facade waiting", "direct waiting", n);
      diff("facade waiting", "bare wake-up beside facade waiting", n);
      diff("direct waiting", "bare wake-up beside direct waiting", n);
    }
  }
};
Note note;

// ------------------------------------------------- the bare wake-up

// A socket pair between the two processes of a waiting run, over which each
// table change is preceded by a bare wake-up: the writer's end stamps and
// sends, then spins until the reader answers (as it spins until its reader
// has applied a change); the reader waits in poll() on an epoll descriptor
// holding its end, takes the event from it, reads the stamp and answers.
// So both figures are taken in the same moments of the machine's load.
struct BarePair {
  int writerEnd = -1;
  int readerEnd = -1;
  int epoll = -1;

  void open() {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) return;
    writerEnd = sv[0];
    readerEnd = sv[1];
  }
  void close() {
    for (int* fd : {&writerEnd, &readerEnd, &epoll}) {
      if (*fd >= 0) ::close(*fd);
      *fd = -1;
    }
  }
  bool on() const { return writerEnd >= 0; }
  // The writer's side of one wake-up.
  bool send() const {
    std::uint64_t t = nowNs();
    if (::send(writerEnd, &t, sizeof t, MSG_NOSIGNAL) != sizeof t) return false;
    std::uint64_t reply;
    while (::recv(writerEnd, &reply, sizeof reply, MSG_DONTWAIT) != sizeof reply) {
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
    }
    return true;
  }
  // The reader's side: its latency in microseconds, negative on failure.
  double receive() {
    if (epoll < 0) {
      epoll = ::epoll_create1(EPOLL_CLOEXEC);
      epoll_event ev{};
      ev.events = EPOLLIN;
      ::epoll_ctl(epoll, EPOLL_CTL_ADD, readerEnd, &ev);
    }
    for (;;) {
      pollfd p{epoll, POLLIN, 0};
      if (::poll(&p, 1, 5000) != 1) return -1;
      epoll_event got[4];
      ::epoll_wait(epoll, got, 4, 0);
      std::uint64_t t;
      if (::recv(readerEnd, &t, sizeof t, MSG_DONTWAIT) != sizeof t) continue;
      double us = static_cast<double>(nowNs() - t) / 1000.0;
      return ::send(readerEnd, &t, sizeof t, MSG_NOSIGNAL) == sizeof t ? us : -1;
    }
  }
};

// ------------------------------------------------------------- one run

// The writer's part of a run, in the child: the table filled, then the
// script once a reader is connected, and the files removed at the end. `W`
// gives write, remove, readers, quiesced and cleanup of the writer it holds.
template <class W>
[[noreturn]] void writerPart(W&& w, std::vector<Key> const& ks, BarePair const& bare) {
  for (auto const& k : ks) w.write(Entry{k});
  board()->phase = 1;
  while (board()->phase.load() < 2 || w.readers() == 0) Nock::service(1);
  Script script(ks);
  for (std::uint32_t s = 1; s <= kSamples; ++s) {
    if (bare.on() && !bare.send()) ::_exit(4);
    auto change = [&] {
      script.next(s, [&](Entry const& e) { w.write(e); }, [&](Key const& k) { w.remove(k); });
    };
    if (!stampedChange(s, change, [&] { return w.quiesced(); })) ::_exit(3);
  }
  board()->done = 1;
  w.write(Entry{ks[0]});  // wakes a sleeping reader for the end
  while (board()->phase.load() < 3) Nock::service(1);
  w.cleanup();  // the next run starts on no files
  ::_exit(0);
}

// The reader's part once its first synchronisation (`syncS` seconds) is
// done: the changes timed until the writer is done (a waiting reader takes
// each change's bare wake-up first), then the figures as `path`'s.
void readerPart(benchmark::State& state, char const* path, unsigned n, bool spinning,
                Latencies& latencies, double syncS, pid_t child, BarePair& bare) {
  auto m0 = std::chrono::steady_clock::now();
  std::unordered_map<Key, Entry, KeyHash> copy;
  for (auto const& k : keys(n)) copy[k].key = k;
  double mapS = std::chrono::duration<double>(std::chrono::steady_clock::now() - m0).count();
  benchmark::DoNotOptimize(copy.size());
  latencies.timing = true;
  std::vector<double> bareUs;
  board()->phase = 2;
  while (!board()->done.load()) {
    if (bare.on() && bareUs.size() == latencies.us.size() && bareUs.size() < kSamples) {
      double us = bare.receive();
      if (us < 0) break;
      bareUs.push_back(us);
    }
    if (!spinning) {
      pollfd p{Nock::pollFd(), POLLIN, 0};
      ::poll(&p, 1, 100);
    }
    Nock::service(0);
  }
  for (int i = 0; i < 10; ++i) Nock::service(1);
  board()->phase = 3;
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("writer failed");
  std::string name = fmt::format("{} {}", path, spinning ? "spinning" : "waiting");
  Figures f = figuresOf(latencies.us);
  f.syncS = syncS;
  f.mapS = mapS;
  results()[{name, n}].push_back(f);
  if (bare.on()) results()[{"bare wake-up beside " + name, n}].push_back(figuresOf(bareUs));
  bare.close();
  state.counters[fmt::format("{}_p50_us", path)] = f.p50;
}

double secondsOf(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

Varo::MapDescriptor writerDescriptor(unsigned n) {
  Varo::MapDescriptor d(std::max(1024u, n * 2));
  d.localMem_ = false;
  return d;
}

// -------------------------------------------------------- the direct path

struct DirectWriter {
  Writer w;
  Entry out;
  DirectWriter(std::string const& table, unsigned n)
      : w(handler(), table.c_str(), writerDescriptor(n), Ops(), Dulo::String("Bench::Table"), {}) {
    if (!w.initialize("none")) ::_exit(2);
  }
  void write(Entry const& e) { w.write(e, true); }
  void remove(Key const& k) { w.remove(k, out); }
  unsigned readers() const { return w.notificationWriter().nockSm().readers(); }
  bool quiesced() const { return w.notificationWriter().quiesced(); }
  void cleanup() { w.cleanup(); }
};

// Starts a run's writer `W` in a child (with the bare wake-ups of a waiting
// run) and waits until it has filled its table.
template <class W>
pid_t startWriter(std::string const& table, unsigned n, bool spinning, BarePair& bare) {
  resetBoard();
  if (!spinning) bare.open();
  pid_t child = ::fork();
  if (child == 0) writerPart(W(table, n), keys(n), bare);
  while (board()->phase.load() < 1) ::usleep(100);
  return child;
}

void directRun(benchmark::State& state, unsigned n, bool spinning) {
  std::string table = fmt::format("bench/direct{}", n);
  BarePair bare;
  pid_t child = startWriter<DirectWriter>(table, n, spinning, bare);
  TimingFacade map;
  auto shadow = std::make_unique<Shadow>(&map, handler(), table.c_str(), Ops(), 0);
  shadow->yieldTimeIs(spinning ? kSpinYield : kWaitYield);
  auto t0 = std::chrono::steady_clock::now();
  if (!shadow->initialize(Dulo::String("VaroMap::init"))) state.SkipWithError("initialize");
  readerPart(state, "direct", n, spinning, map.latencies, secondsOf(t0), child, bare);
}

// ------------------------------------------------------- the facades' path

struct FacadeWriter {
  Facade f;
  FacadeWriter(std::string const& table, unsigned n) {
    f.nameIs(Dulo::String(table));
    f.implIs(f.createDefaultLocalWriter(f.debugHandler()));
    f.init(writerDescriptor(n));
  }
  void write(Entry const& e) { f.safeWrite(e); }
  void remove(Key const& k) { f.safeRemove(k); }
  unsigned readers() const { return f.writerCounters().readers; }
  bool quiesced() const { return f.quiesced(); }
  void cleanup() { f.cleanupAndDetach(); }
};

void facadeRun(benchmark::State& state, unsigned n, bool spinning) {
  std::string table = fmt::format("bench/facade{}", n);
  BarePair bare;
  pid_t child = startWriter<FacadeWriter>(table, n, spinning, bare);
  TimingFacade r;
  r.nameIs(Dulo::String(table));
  r.implIs(r.createDefaultLocalWriter(r.debugHandler()));
  r.yieldTimeIs(spinning ? kSpinYield : kWaitYield);
  Varo::MapDescriptor d = writerDescriptor(n);
  d.type_ = Varo::VaroType::shadow;
  d.synchronousStart_ = true;
  // The writer is up: the mounter attaches at init's post, and the first
  // synchronisation ends inside init.
  auto t0 = std::chrono::steady_clock::now();
  r.init(d);
  double syncS = secondsOf(t0);
  if (r.mountStatus() != Mem::MountStatus::synced) state.SkipWithError("not synchronised");
  readerPart(state, "facade", n, spinning, r.latencies, syncS, child, bare);
  r.controlDetach();
}

// The two paths taking turns, kRuns runs each.
void Latency(benchmark::State& state, bool spinning) {
  Bench::sharedDirectory();
  unsigned n = static_cast<unsigned>(state.range(0));
  keys(n);
  for (auto _ : state) {
    for (unsigned run = 0; run < kRuns; ++run) {
      directRun(state, n, spinning);
      facadeRun(state, n, spinning);
    }
  }
}

// --------------------------------------------------------- the apply path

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
  for (auto const& k : ks) w.write(Entry{k}, true);
  TimingFacade map;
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

#define LATENCY_SIZES ->Arg(1000)->Arg(1000000)->Iterations(1)->Unit(benchmark::kMillisecond)
BENCHMARK(ShadowApply)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(Latency, spinning, true) LATENCY_SIZES;
BENCHMARK_CAPTURE(Latency, waiting, false) LATENCY_SIZES;
