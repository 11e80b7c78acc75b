// Demo of a shared table at work, every process through its table's
// facade: a writer process fills a table shaped like the maximum
// queue-size counters (a queue number keys a 20-byte entry) and keeps
// updating it, a plain reader process walks it, checking every entry it
// copies, and a shadow-reader process keeps a private copy of it and counts
// the change and delete callbacks it receives. The readers only drive the
// process service call: their mounters attach them when the writer is up.
// The first writer process ends without detaching, as if it had crashed;
// both readers detach, and attach again by themselves when a second writer
// process takes the table over on the same files. It ends by itself after
// a few seconds and leaves the table's files in the shared directory for
// inspection.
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

#include "Varo/VaroMap.h"
#include "examples/DemoChildren.h"
#include "platform/Nock.h"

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
constexpr auto kWriterRuns = std::chrono::milliseconds(1000);
constexpr auto kReaderRuns = std::chrono::milliseconds(3200);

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

// The table as every process holds it: its facade, named, starting on a
// temporary writer of its own until init mounts it.
struct Table : Varo::VaroMap<Ops> {
  Table() {
    nameIs(Dulo::String(kTable));
    implIs(createDefaultLocalWriter(debugHandler()));
  }
  Varo::VaroInterface<Ops>& now() const { return *impl_; }
};

Varo::MapDescriptor options(Varo::VaroType type) {
  Varo::MapDescriptor d(4096);
  d.localMem_ = false;
  d.shrinkSlots_ = true;
  d.shrinkBuckets_ = true;
  d.type_ = type;
  return d;
}

// A writer: mounts the table (the second on the files the first left,
// keeping their entries), records every queue, then keeps recording new maxima,
// once draining and refilling a range of queues, until its time is up.
// The first ends without detaching; the second detaches.
int writer(int run) {
  char who[16];
  std::snprintf(who, sizeof who, "writer %d", run);
  if (run == 1) {
    // The first starts afresh: an earlier run's files go.
    Varo::VaroWriter<Ops>(handler(), kTable, options(Varo::VaroType::writer), Ops(), Dulo::String(),
                          nullptr)
        .cleanup();
  }
  Table t;
  t.init(options(Varo::VaroType::writer));
  Varo::VaroInterface<Ops>& w = t.now();
  say(who, fmt::format("pid {} owns {} (incarnation {}), {} entries kept", ::getpid(),
                       w.rootPath().path().view(), w.fenixId(), w.members()));
  std::vector<std::uint32_t> version(kQueues, 0);
  for (std::uint32_t q = 0; q < kQueues; ++q) {
    bool found = false;
    MaxQueueSize const* e = w.lookup(QueueKey{q}, found, nullptr);
    if (found) version[q] = e->version;
  }
  std::mt19937 rng(run);
  auto t0 = Clock::now();
  auto record = [&](std::uint32_t q) {
    t.safeWrite(MaxQueueSize(q, rng() % 100000, ++version[q],
                             static_cast<std::uint32_t>(since(t0) * 1000)));
  };
  for (std::uint32_t q = 0; q < kQueues; ++q) record(q);
  unsigned long updates = 0;
  bool drained = false;
  while (Clock::now() - t0 < kWriterRuns) {
    for (int i = 0; i < 500; ++i, ++updates) record(rng() % kQueues);
    if (!drained && Clock::now() - t0 > kWriterRuns / 2) {
      // Queues 100 and up go idle and come back: removals, compactions,
      // then growth again.
      drained = true;
      for (std::uint32_t q = 100; q < kQueues; ++q) {
        t.safeRemove(QueueKey{q});
        Nock::service(0);
      }
      unsigned low = w.capacity();
      for (std::uint32_t q = 100; q < kQueues; ++q) record(q);
      say(who, fmt::format("queues 100..{} drained and refilled: {} slots at the lowest, {} again",
                           kQueues - 1, low, w.capacity()));
    }
    Nock::service(0);  // connections, quiescence, compaction
  }
  say(who, fmt::format("{} updates in {:.1f} s", updates, since(t0)));
  if (run == 1) {
    say(who, "ends without detaching");
    std::fflush(stdout);
    ::_exit(0);
  }
  t.controlDetach();
  say(who, "detached; files left in place");
  return 0;
}

// A reader: a plain reader's facade walks the table, checking each entry
// it copies; a shadow reader's facade counts its callbacks, checking that
// no queue's notified version goes backwards. Both report their mounts.
int reader(char const* who, Varo::VaroType type) {
  Table t;
  std::vector<std::uint32_t> newest(kQueues, 0);
  unsigned long changes = 0, deletions = 0, walks = 0, bad = 0;
  unsigned mounts = 0;
  auto check = [&](MaxQueueSize const& e) {
    if (!e.whole() || e.version < newest[e.key.queue]) ++bad;
    newest[e.key.queue] = e.version;
  };
  unsigned last = Mem::MountStatus::notMounted;
  // A shadow reader reports status 2 twice at each mount (its first
  // synchronisation, then the attach), and a pending flush (3) before 0.
  t.notify_.mountStatusNotify = [&] {
    unsigned s = t.now().mountStatus();
    if (s == last || s == Mem::MountStatus::flushPending) return;
    last = s;
    if (s == Mem::MountStatus::notMounted) {
      // The next attachment may follow another incarnation.
      std::fill(newest.begin(), newest.end(), 0);
      say(who, "detached");
    } else {
      ++mounts;
      say(who, fmt::format("mounted (status {}), incarnation {}, {} entries", s,
                           t.now().fenixId(), t.now().members()));
    }
  };
  t.notify_.valueNotify = [&](MaxQueueSize const& e, MaxQueueSize const*) {
    ++changes;
    check(e);
  };
  t.notify_.keyValueNotify = [&](QueueKey const& k, MaxQueueSize const*) {
    ++deletions;
    newest[k.queue] = 0;
  };
  t.init(options(type));
  auto t0 = Clock::now();
  auto lastSay = t0;
  while (Clock::now() - t0 < kReaderRuns) {
    Nock::service(5);
    if (type == Varo::VaroType::reader && t.now().mountStatus() == Mem::MountStatus::mounted) {
      MaxQueueSize e;
      Varo::IterHint hint;
      for (bool more = t.now().first(e, hint); more; more = t.now().next(e.fwkKey(), e, hint)) check(e);
      ++walks;
    }
    if (Clock::now() - lastSay > std::chrono::milliseconds(500)) {
      lastSay = Clock::now();
      bool found = false;
      MaxQueueSize const* q7 = t.now().lookup(QueueKey{7}, found, nullptr);
      std::string seen = found ? fmt::format("{}", *q7) : std::string("queue 7 absent");
      say(who, type == Varo::VaroType::reader
                   ? fmt::format("{} walks so far; {}", walks, seen)
                   : fmt::format("{} changes, {} deletions so far; {}", changes, deletions, seen));
    }
  }
  t.controlDetach();
  say(who, fmt::format("{} mounts, {} walks, {} change and {} delete callbacks, {} bad copies",
                       mounts, walks, changes, deletions, bad));
  return bad || mounts < 2 ? 2 : 0;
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
  std::printf("shared table demo: two writer processes one after the other, a plain reader "
              "and a shadow reader process\n");
  pid_t readers[] = {spawn([] { return reader("reader", Varo::VaroType::reader); }),
                     spawn([] { return reader("shadow", Varo::VaroType::shadow); })};
  int failures = 0;
  auto wait = [&](pid_t pid, char const* name) { failures += !Demo::endedWell(pid, name); };
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  wait(spawn([] { return writer(1); }), "writer 1");
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  wait(spawn([] { return writer(2); }), "writer 2");
  wait(readers[0], "reader");
  wait(readers[1], "shadow");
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
