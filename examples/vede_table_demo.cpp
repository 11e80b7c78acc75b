// Demo of a shared table at work: a writer process fills a table shaped
// like the maximum queue-size counters (a queue number keys a 20-byte
// entry) and keeps updating it, while two reader processes attach to its
// files, look queues up and walk the whole table, checking every entry they
// copy, and a shadow-reader process keeps a private copy of it, printing
// the change and delete callbacks it receives. It ends by itself after a few seconds and leaves the table's files
// in the shared directory for inspection.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>

#include <dirent.h>
#include <sys/stat.h>

#include "Varo/VaroReader.h"
#include "Varo/VaroShadow.h"
#include "Varo/VaroWriter.h"

namespace {

struct QueueKey {
  std::uint32_t queue = 0;
  unsigned hash(unsigned seed) const {
    std::uint32_t h = (queue ^ seed) * 0x9e3779b1u;
    return h ^ (h >> 15);
  }
  friend auto operator<=>(QueueKey const&, QueueKey const&) = default;
};

// A queue's maximum size as the writer last recorded it: `version` counts
// the queue's updates, `check` lets a reader tell a torn copy.
struct MaxQueueSize {
  QueueKey key;
  std::uint32_t maxBytes = 0;
  std::uint32_t version = 0;
  std::uint32_t sampleTime = 0;
  std::uint32_t check = 0;

  MaxQueueSize() = default;
  MaxQueueSize(std::uint32_t queue, std::uint32_t bytes, std::uint32_t v, std::uint32_t t)
      : key{queue}, maxBytes(bytes), version(v), sampleTime(t), check(checkOf()) {}
  QueueKey fwkKey() const { return key; }
  bool whole() const { return check == checkOf(); }
  static char const* typeName() { return "Demo::MaxQueueSizeCounterEntry"; }

 private:
  std::uint32_t checkOf() const {
    return key.queue * 2654435761u ^ maxBytes * 40503u ^ version * 977u ^ sampleTime;
  }
};

}  // namespace

template <>
struct fmt::formatter<QueueKey> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  template <class Ctx>
  auto format(QueueKey const& k, Ctx& ctx) const {
    return fmt::format_to(ctx.out(), "queue {}", k.queue);
  }
};
template <>
struct fmt::formatter<MaxQueueSize> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  template <class Ctx>
  auto format(MaxQueueSize const& e, Ctx& ctx) const {
    return fmt::format_to(ctx.out(), "queue {} max {} bytes (update {})", e.key.queue,
                          e.maxBytes, e.version);
  }
};

namespace {

using Ops = Varo::Ops<QueueKey, MaxQueueSize, Varo::Hash<QueueKey, false>>;
using Clock = std::chrono::steady_clock;

constexpr char const* kTable = "demo/MaxQueueSizeCounterTable/entry";
constexpr std::uint32_t kQueues = 2000;
constexpr auto kWriterRuns = std::chrono::milliseconds(2500);
constexpr auto kReaderRuns = std::chrono::milliseconds(1800);

Dulo::Platform::DebugHandler& handler() {
  static auto* h = new Dulo::Platform::DebugHandler(Dulo::String("demo"));
  return *h;
}

void say(char const* who, std::string const& text) {
  std::printf("%-9s %s\n", who, text.c_str());
  std::fflush(stdout);
}

double since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// The writer: starts the table afresh (an earlier run's files would
// otherwise serve a reader that attaches first), tells `ready` once it
// has, fills it, then keeps recording new maxima, now and then draining and
// refilling a range of queues, until its time is up; it detaches and leaves
// the files behind.
int writer(int ready) {
  Varo::MapDescriptor d(4096);
  d.localMem_ = false;
  d.shrinkSlots_ = true;
  d.shrinkBuckets_ = true;
  auto make = [&] {
    return std::make_unique<Varo::VaroWriter<Ops>>(handler(), kTable, d, Ops(),
                                                   Dulo::String("Demo::MaxQueueSizeCounterTable"),
                                                   nullptr);
  };
  make()->cleanup();  // what an earlier run left
  auto w = make();
  if (!w->initialize("none")) return 1;
  say("writer", fmt::format("pid {} owns {} (incarnation {})", ::getpid(),
                            w->rootPath().path().view(), w->fenixId()));
  char up = 1;
  if (::write(ready, &up, 1) != 1) return 1;
  ::close(ready);
  std::vector<std::uint32_t> version(kQueues, 0);
  std::mt19937 rng(1);
  auto t0 = Clock::now();
  auto record = [&](std::uint32_t q) {
    w->write(MaxQueueSize(q, rng() % 100000, ++version[q],
                          static_cast<std::uint32_t>(since(t0) * 1000)),
             true);
  };
  for (std::uint32_t q = 0; q < kQueues; ++q) record(q);
  say("writer", fmt::format("filled {} queues: {} slots, {} buckets", w->members(),
                            w->capacity(), w->buckets()));
  unsigned long updates = 0;
  unsigned drains = 0;
  while (Clock::now() - t0 < kWriterRuns) {
    for (int i = 0; i < 500; ++i, ++updates) record(rng() % kQueues);
    if (updates % 1500000 == 0) {
      // Queues 100 and up go idle and come back: removals, compactions,
      // then growth again.
      MaxQueueSize gone;
      unsigned low = w->capacity();
      for (std::uint32_t q = 100; q < kQueues; ++q) {
        w->remove(QueueKey{q}, gone);
        Nock::service(0);
        low = std::min(low, w->capacity());
      }
      for (std::uint32_t q = 100; q < kQueues; ++q) record(q);
      ++drains;
      for (int i = 0; i < 1000 && !w->notificationWriter().quiesced(); ++i) Nock::service(1);
      say("writer", fmt::format("queues 100..{} drained and refilled: {} slots at the lowest, "
                                "{} again",
                                kQueues - 1, low, w->capacity()));
    }
    Nock::service(0);  // connections, quiescence, compaction
  }
  say("writer", fmt::format("{} updates in {:.1f} s, {} drains; done, files left in place",
                            updates, since(t0), drains));
  return 0;
}

// A reader: waits for the writer's table, then looks queues up and walks
// the table until its time is up, checking each entry it copies.
int reader(int which) {
  char who[16];
  std::snprintf(who, sizeof who, "reader %d", which);
  Varo::VaroReader<Ops> r(handler(), kTable, Ops(), nullptr);
  auto t0 = Clock::now();
  handler().maskIs(0);  // attach attempts before the writer is up fail quietly
  while (!r.initialize(Dulo::String("demo"))) {
    if (since(t0) > 5) return 1;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  handler().maskIs(1);
  say(who, fmt::format("attached after {:.2f} s, incarnation {}, {} entries", since(t0),
                       r.fenixId(), r.members()));
  std::mt19937 rng(100 + which);
  unsigned long lookups = 0, hits = 0, walks = 0, bad = 0;
  std::vector<std::uint32_t> newest(kQueues, 0);
  auto t1 = Clock::now();
  unsigned lastWalk = 0;
  auto lastSay = t1 - std::chrono::seconds(1);
  while (Clock::now() - t1 < kReaderRuns) {
    for (int i = 0; i < 1000; ++i, ++lookups) {
      std::uint32_t q = rng() % kQueues;
      bool found = false;
      MaxQueueSize const* e = r.lookup(QueueKey{q}, found, nullptr);
      if (!found) continue;
      ++hits;
      if (!e->whole() || e->key.queue != q || e->version < newest[q]) ++bad;
      newest[q] = e->version;
    }
    MaxQueueSize e;
    Varo::IterHint hint;
    unsigned seen = 0;
    for (bool more = r.first(e, hint); more; more = r.next(e.fwkKey(), e, hint), ++seen) {
      if (!e.whole() || e.version < newest[e.key.queue]) ++bad;
      newest[e.key.queue] = e.version;
    }
    if (Clock::now() - lastSay > std::chrono::milliseconds(400)) {
      lastSay = Clock::now();
      bool found;
      MaxQueueSize const* q7 = r.lookup(QueueKey{7}, found, nullptr);
      say(who, fmt::format("walk {}: {} entries; {}", walks, seen,
                           found ? fmt::format("{}", *q7) : std::string("queue 7 absent")));
    }
    lastWalk = seen;
    ++walks;
  }
  auto c = r.readerCounters();
  say(who, fmt::format("{} lookups ({} hits), {} full walks (last {} entries), {} slot remaps, "
                       "{} bad copies",
                       lookups, hits, walks, lastWalk, c.slotRemaps, bad));
  return bad ? 2 : 0;
}

// The shadow reader: keeps a private copy and prints the callbacks it
// receives (the first of each kind, then a count now and then), checking
// that no queue's notified version goes backwards.
int shadowReader() {
  char const* who = "shadow";
  struct DemoMap : Varo::VaroMap<Ops> {
    unsigned long changes = 0, deletions = 0, backwards = 0, torn = 0;
    std::vector<std::uint32_t> newest = std::vector<std::uint32_t>(kQueues, 0);
    unsigned printed = 0;
  } map;
  map.notify_.valueNotify = [&](MaxQueueSize const& e, MaxQueueSize const*) {
    ++map.changes;
    if (!e.whole()) ++map.torn;
    if (e.version < map.newest[e.key.queue]) ++map.backwards;
    map.newest[e.key.queue] = e.version;
    if (map.printed < 6 && map.changes > kQueues) {
      ++map.printed;
      say(who, fmt::format("changed: {}", e));
    }
  };
  map.notify_.keyNotify = Dulo::noop;
  map.notify_.keyValueNotify = [&](QueueKey const& k, MaxQueueSize const*) {
    if (++map.deletions <= 3) say(who, fmt::format("deleted: {}", k));
    map.newest[k.queue] = 0;
  };
  map.notify_.mountStatusNotify = [&] { say(who, "first synchronisation complete"); };
  map.notify_.quiescedNotify = Dulo::noop;
  Varo::VaroShadow<Ops> s(&map, handler(), kTable, Ops(), 0);
  auto t0 = Clock::now();
  handler().maskIs(0);
  while (!s.initialize(Dulo::String("VaroMap::init"))) {
    if (since(t0) > 5) return 1;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  handler().maskIs(1);
  say(who, fmt::format("following after {:.2f} s, {} entries in the copy", since(t0), s.members()));
  auto t1 = Clock::now();
  auto lastSay = t1;
  while (Clock::now() - t1 < kReaderRuns) {
    Nock::service(10);
    if (Clock::now() - lastSay > std::chrono::milliseconds(400)) {
      lastSay = Clock::now();
      bool found;
      MaxQueueSize const* q7 = s.lookup(QueueKey{7}, found, nullptr);
      say(who, fmt::format("{} changes, {} deletions so far; copy holds {}; {}", map.changes,
                           map.deletions, s.members(),
                           found ? fmt::format("{}", *q7) : std::string("queue 7 absent")));
    }
  }
  auto c = s.readerCounters();
  say(who, fmt::format("{} change callbacks, {} delete callbacks, {} refused notifications, "
                       "{} versions going back, {} torn entries",
                       map.changes, map.deletions, c.failedSlots, map.backwards, map.torn));
  s.detach(true);
  return map.backwards || map.torn ? 2 : 0;
}

template <class F>
pid_t spawn(F f) {
  std::fflush(stdout);
  pid_t pid = ::fork();
  if (pid == 0) {
    int rc = 3;
    try {
      rc = f();
    } catch (Dulo::Exception const& e) {
      std::printf("error: %s\n", e.msg().c_str());
    }
    std::fflush(stdout);
    ::_exit(rc);
  }
  return pid;
}

}  // namespace

int main() {
  std::printf("shared table demo: one writer process, two reader processes, one shadow reader\n");
  int ready[2];
  if (::pipe(ready) != 0) return 1;
  pid_t writerPid = spawn([&] { return writer(ready[1]); });
  ::close(ready[1]);
  char up = 0;
  if (::read(ready[0], &up, 1) != 1) std::printf("the writer did not start\n");
  ::close(ready[0]);
  pid_t procs[] = {writerPid, spawn([] { return reader(1); }), spawn([] { return reader(2); }),
                   spawn([] { return shadowReader(); })};
  char const* names[] = {"writer", "reader 1", "reader 2", "shadow"};
  int failures = 0;
  for (int i = 0; i < 4; ++i) {
    int status = 0;
    ::waitpid(procs[i], &status, 0);
    bool ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (!ok) {
      ++failures;
      std::printf("%s ended badly (status %d)\n", names[i], status);
    }
  }
  Mem::OxuRootPath root{Dulo::String(kTable)};
  std::printf("files of the table in %s:\n", root.path().c_str());
  if (DIR* dir = ::opendir(root.path().c_str())) {
    while (dirent* f = ::readdir(dir)) {
      if (f->d_name[0] == '.') continue;
      struct stat st;
      std::string path = std::string(root.path().view()) + "/" + f->d_name;
      if (::stat(path.c_str(), &st) == 0) {
        std::printf("  %-22s %8lld bytes\n", f->d_name, static_cast<long long>(st.st_size));
      }
    }
    ::closedir(dir);
  }
  return failures ? 1 : 0;
}
