// The cost of an idle round of the process-wide service call
// (Nock::service(0) when nothing changed) in each kind of process that uses
// a shared table through its facade: a writer with a shadow reader
// connected, a plain reader, a shadow reader awake (yield time 1 s: it looks
// at the ring in every round) and a shadow reader asleep (yield time 0: it
// waits for the writer's next post). The other end of the table runs in a
// child process; the table holds 1000 random entries. Besides the time per
// round, each prints how many file look-ups the process made per second of
// rounds: only the mounters' and the shadow reader's bounded-rate checks
// read files when nothing arrives.
//
// IdleWakeUps counts how often the same process, idle, is woken when it
// waits on its poll descriptor without a timeout and calls the service only
// when the descriptor is readable: only what waits on time wakes it (the
// mounters' and the shadow reader's checks, falling due together), and a
// process with nothing but a temporary writer is never woken.
//
// Instructions per round come from callgrind: the total of the parent's
// file divided by the calls of Nock::service that callgrind_annotate
// --tree=caller shows for idleRounds, with
//   valgrind --tool=callgrind --toggle-collect='*idleRounds*'
//     build/bench/bench/vede_bench --benchmark_filter='ServiceRound/plainReader'
// (each call of a round that reads the bounded-rate files is among them).
#include <benchmark/benchmark.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <random>
#include <string>

#include "Varo/VaroMap.h"
#include "bench/BenchEntry.h"

namespace {

using Bench::Key;
using Entry = Bench::Entry<3>;
using Ops = Varo::Ops<Key, Entry, Varo::Hash<Key, false>>;
using Facade = Varo::VaroMap<Ops>;

constexpr unsigned kEntries = 1000;

enum class Kind { writer, plainReader, shadowAwake, shadowAsleep, temporaryWriter };

struct Quiet : Facade {
  explicit Quiet(std::string const& name) {
    nameIs(Dulo::String(name));
    implIs(createDefaultLocalWriter(debugHandler()));
    notify_.valueNotify = [](Entry const&, Entry const*) {};
    notify_.keyNotify = [](Key const&) {};
    notify_.keyValueNotify = [](Key const&, Entry const*) {};
    notify_.mountStatusNotify = Dulo::noop;
    notify_.quiescedNotify = Dulo::noop;
  }
};

Varo::MapDescriptor descriptor(Varo::VaroType type, bool synchronous = false) {
  Varo::MapDescriptor d(2 * kEntries);
  d.localMem_ = false;
  d.type_ = type;
  d.synchronousStart_ = synchronous;
  return d;
}

// Serves the table until killed.
[[noreturn]] void serve() {
  for (;;) {
    pollfd p{Nock::pollFd(), POLLIN, 0};
    ::poll(&p, 1, 100);
    Nock::service(0);
  }
}

// One kind's two processes: the child forked first (it inherits no table),
// then this process's facade.
struct Setup {
  pid_t child = -1;
  std::unique_ptr<Quiet> here;

  explicit Setup(Kind kind) {
    static unsigned run = 0;
    std::string name = fmt::format("bench/round{}", run++);
    child = ::fork();
    if (child == 0) {
      Quiet other(name);
      if (kind == Kind::writer) {
        other.yieldTimeIs(0);
        other.init(descriptor(Varo::VaroType::shadow));
      } else if (kind != Kind::temporaryWriter) {
        other.init(descriptor(Varo::VaroType::writer));
        std::mt19937 rng(1);
        for (std::uint32_t i = 0; i < kEntries; ++i) other.safeWrite(Entry{Key{static_cast<std::uint32_t>(rng()), i}});
      }
      serve();
    }
    here = std::make_unique<Quiet>(name);
    switch (kind) {
      case Kind::writer: {
        here->init(descriptor(Varo::VaroType::writer));
        std::mt19937 rng(1);
        for (std::uint32_t i = 0; i < kEntries; ++i) here->safeWrite(Entry{Key{static_cast<std::uint32_t>(rng()), i}});
        waitFor([&] { return here->writerCounters().readers == 1 && here->quiesced(); });
        break;
      }
      case Kind::plainReader:
        here->init(descriptor(Varo::VaroType::reader));
        waitFor([&] { return here->mountStatus() == Mem::MountStatus::mounted && here->impl()->members() == kEntries; });
        break;
      case Kind::shadowAwake:
      case Kind::shadowAsleep:
        here->yieldTimeIs(kind == Kind::shadowAwake ? 1.0 : 0.0);
        here->init(descriptor(Varo::VaroType::shadow, true));
        waitFor([&] { return here->mountStatus() == Mem::MountStatus::synced && here->impl()->members() == kEntries; });
        break;
      case Kind::temporaryWriter:
        break;
    }
    // Past the yield time of an asleep reader and the first checks.
    for (double end = Nock::now() + 0.3; Nock::now() < end;) Nock::service(1);
  }
  ~Setup() {
    here.reset();
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
  }
  template <class F>
  void waitFor(F ready) {
    for (double end = Nock::now() + 20; !ready() && Nock::now() < end;) Nock::service(1);
  }
};

// The setup of the kind being measured; the one before goes first.
Setup& setupOf(Kind kind) {
  static std::unique_ptr<Setup> current;
  static Kind currentKind;
  if (!current || currentKind != kind) {
    current.reset();
    Bench::sharedDirectory();
    current = std::make_unique<Setup>(kind);
    currentKind = kind;
  }
  return *current;
}

// The measured rounds, in a function of their own for callgrind.
[[gnu::noinline]] void idleRounds(benchmark::State& state) {
  for (auto _ : state) Nock::service(0);
}

void ServiceRound(benchmark::State& state, Kind kind) {
  setupOf(kind);
  unsigned lookups = Mem::Testing::fileLookups();
  double start = Nock::now();
  idleRounds(state);
  double seconds = Nock::now() - start;
  state.counters["file_lookups_per_s"] = (Mem::Testing::fileLookups() - lookups) / seconds;
}

// Two seconds of waiting on the poll descriptor, the service called only
// when it is readable.
void IdleWakeUps(benchmark::State& state, Kind kind) {
  setupOf(kind);
  unsigned calls = 0;
  double seconds = 0;
  for (auto _ : state) {
    double start = Nock::now();
    for (double end = start + 2; Nock::now() < end;) {
      pollfd p{Nock::pollFd(), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>((end - Nock::now()) * 1000) + 1) != 1) continue;
      Nock::service(0);
      ++calls;
    }
    seconds += Nock::now() - start;
  }
  state.counters["wakeups_per_s"] = calls / seconds;
}

}  // namespace

BENCHMARK_CAPTURE(ServiceRound, writer, Kind::writer);
BENCHMARK_CAPTURE(ServiceRound, plainReader, Kind::plainReader);
BENCHMARK_CAPTURE(ServiceRound, shadowAwake, Kind::shadowAwake);
BENCHMARK_CAPTURE(ServiceRound, shadowAsleep, Kind::shadowAsleep);
BENCHMARK_CAPTURE(IdleWakeUps, writer, Kind::writer)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(IdleWakeUps, plainReader, Kind::plainReader)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(IdleWakeUps, shadowAsleep, Kind::shadowAsleep)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(IdleWakeUps, temporaryWriter, Kind::temporaryWriter)->Iterations(1)->Unit(benchmark::kSecond);
