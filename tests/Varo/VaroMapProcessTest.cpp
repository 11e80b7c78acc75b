// One table, four processes: writer facades in child processes one after
// the other, a plain reader facade and a shadow reader facade each in a
// child of its own. Every process drives only the process-wide service
// call, at a rate or only when its poll descriptor is readable. The writer
// is killed once outside its critical section (the next writer starts on
// the intact files under the same incarnation) and once inside it (the
// next writer wipes and re-formats): each time both readers detach, attach
// again by themselves and end with the writer's entries, and every change
// after an attach reaches the shadow reader's callbacks exactly once.
#include <gtest/gtest.h>

#include <poll.h>
#include <grp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "Varo/VaroMap.h"
#include "Varo/helpers/InChild.h"
#include "Varo/helpers/WriterTestSupport.h"
#include "platform/Nock.h"
#include "platform/SharedMem.h"
#include "support/ServiceUntil.h"

namespace {

using WriterTest::E;
using WriterTest::Key;
using WriterTest::Ops;

constexpr char kTable[] = "t/process";
using Table = std::map<std::uint32_t, std::uint32_t>;

// What a reader child shows the test: its callbacks in order, its mount
// status and incarnation, and on request a copy of its table. The test
// holds it (no service calls) or stops it through the first two words.
struct Board {
  struct Event {
    char kind;  // 'v' value changed, 'k' key changed, 'g' key gone, 'm' mount status, 'q' quiesced
    std::uint32_t key;
    std::uint32_t value;  // the value, the mount status or the quiesced flag
  };
  std::atomic<int> hold{0};
  std::atomic<int> stop{0};
  std::atomic<int> request{0};
  std::atomic<int> answered{0};
  std::atomic<unsigned> status{0};
  std::atomic<unsigned> fenix{0};
  std::atomic<unsigned> logSize{0};
  // Set by a waiting reader that ended a service call with a flush pending
  // and its poll descriptor not readable.
  std::atomic<int> flushAsleep{0};
  Event log[4096];
  unsigned entries = 0;
  std::uint32_t keys[256];
  std::uint32_t values[256];

  void add(Event e) {
    unsigned n = logSize.load(std::memory_order_relaxed);
    if (n == std::size(log)) return;
    log[n] = e;
    logSize.store(n + 1, std::memory_order_release);
  }
  std::vector<Event> events(unsigned from = 0) const {
    unsigned n = logSize.load(std::memory_order_acquire);
    return std::vector<Event>(log + std::min(from, n), log + n);
  }
};

Board* newBoard() {
  void* p = ::mmap(nullptr, sizeof(Board), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  return new (p) Board;
}

struct Facade : Varo::VaroMap<Ops> {
  explicit Facade(char const* name = kTable) {
    nameIs(Dulo::String(name));
    implIs(createDefaultLocalWriter(debugHandler()));
  }
  using VaroMap::impl_;
};

Table contents(Varo::VaroInterface<Ops> const& impl) {
  Table out;
  E e;
  Varo::IterHint hint{};
  for (bool more = impl.first(e, hint); more; more = impl.next(e.key, e, hint))
    out[e.key.id] = e.value();
  return out;
}

// A reader's descriptor.
Varo::MapDescriptor readerOf(Varo::VaroType type) {
  Varo::MapDescriptor d = WriterTest::shared();
  d.type_ = type;
  d.synchronousStart_ = true;
  return d;
}

// A reader child: a facade initialised from `d` whose callbacks go to the
// board. It calls the service at a rate, or (`waiting`) only when its poll
// descriptor is readable, waiting on it without a timeout.
pid_t startReader(Board* b, Varo::MapDescriptor const& d, bool waiting = false) {
  pid_t pid = ::fork();
  if (pid != 0) return pid;
  {
    Facade f;
    f.notify_.valueNotify = [b](E const& e, E const*) { b->add({'v', e.key.id, e.value()}); };
    f.notify_.keyNotify = [b](Key const& k) { b->add({'k', k.id, 0}); };
    f.notify_.keyValueNotify = [b](Key const& k, E const*) { b->add({'g', k.id, 0}); };
    f.notify_.mountStatusNotify = [b, &f] { b->add({'m', 0, f.impl_->mountStatus()}); };
    f.notify_.quiescedNotify = [b](bool q) { b->add({'q', 0, q}); };
    f.init(d);
    while (!b->stop.load()) {
      if (b->hold.load()) {
        ::usleep(1000);
        continue;
      }
      if (waiting) {
        pollfd p{Nock::pollFd(), POLLIN, 0};
        if (::poll(&p, 1, -1) == 1) Nock::service(0);
      } else {
        Nock::service(2);
      }
      unsigned s = f.impl_->mountStatus();
      if (waiting && s == unsigned(Mem::MountStatus::flushPending)) {
        pollfd p{Nock::pollFd(), POLLIN, 0};
        if (::poll(&p, 1, 0) != 1) b->flushAsleep = 1;
      }
      b->fenix = s ? f.fenixId().value : 0;
      b->status = s;
      int asked = b->request.load();
      if (asked != b->answered.load()) {
        Table t = contents(*f.impl_);
        b->entries = 0;
        for (auto [k, v] : t) {
          if (b->entries == std::size(b->keys)) break;
          b->keys[b->entries] = k;
          b->values[b->entries++] = v;
        }
        b->answered = asked;
      }
    }
    f.controlDetach();
  }
  ::_exit(0);
}

// The reader's table as it is now.
Table snapshot(Board* b) {
  int id = b->request.load() + 1;
  b->request = id;
  for (int i = 0; i < 20000 && b->answered.load() != id; ++i) ::usleep(1000);
  Table t;
  for (unsigned i = 0; i < b->entries; ++i) t[b->keys[i]] = b->values[i];
  return t;
}

template <class F>
bool waitFor(F until) {
  for (int i = 0; i < 20000; ++i) {
    if (until()) return true;
    ::usleep(1000);
  }
  return until();
}

// A writer child: starts the writer facade, writes `entries`, reports its
// incarnation, then serves the table and applies the test's commands
// (write, remove, or die with a direct write open) until it is killed.
struct Writer {
  struct Command {
    char op;  // 'w' write, 'r' remove, 'd' die inside the critical section
    std::uint32_t key;
    std::uint32_t value;
  };
  pid_t pid = -1;
  int commands = -1;
  int ready = -1;
  std::uint32_t fenix = 0;

  void send(Command c) const { ASSERT_EQ(::write(commands, &c, sizeof c), ssize_t(sizeof c)); }
  void kill() const { ::kill(pid, SIGKILL); }
  void reap() const {
    int status;
    ::waitpid(pid, &status, 0);
    ::close(commands);
    ::close(ready);
  }
};

void serveCommands(Facade& w, int fd) {
  for (;;) {
    pollfd p[2] = {{fd, POLLIN, 0}, {Nock::pollFd(), POLLIN, 0}};
    ::poll(p, 2, 5);
    Nock::service(0);
    if (!(p[0].revents & POLLIN)) continue;
    Writer::Command c;
    if (::read(fd, &c, sizeof c) != sizeof c) ::_exit(3);
    if (c.op == 'w') w.safeWrite(E(Key{c.key, c.key}, c.value));
    if (c.op == 'r') w.safeRemove(Key{c.key, c.key});
    if (c.op == 'd') {
      w.impl_->directWrite(E(Key{999, 999}, 1));
      ::raise(SIGKILL);
    }
  }
}

Writer startWriter(Table const& entries) {
  int cmd[2], ready[2];
  if (::pipe(cmd) != 0 || ::pipe(ready) != 0) return {};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(cmd[1]);
    ::close(ready[0]);
    Facade w;
    w.init(WriterTest::shared(1024));
    for (auto [k, v] : entries) w.safeWrite(E(Key{k, k}, v));
    std::uint32_t fenix = w.fenixId().value;
    if (::write(ready[1], &fenix, sizeof fenix) != sizeof fenix) ::_exit(2);
    serveCommands(w, cmd[0]);
  }
  ::close(cmd[0]);
  ::close(ready[1]);
  Writer out{pid, cmd[1], ready[0]};
  pollfd p{out.ready, POLLIN, 0};
  if (::poll(&p, 1, 20000) == 1 && ::read(out.ready, &out.fenix, sizeof out.fenix) != sizeof out.fenix)
    out.fenix = 0;
  return out;
}

// The mount-status reports of a board, in order, as digits.
std::string statuses(Board const* b) {
  std::string out;
  for (auto const& e : b->events())
    if (e.kind == 'm') out += std::to_string(e.value);
  return out;
}

// The per-entry callbacks from log position `from` on, as "v{k}={v}" and "g{k}".
std::vector<std::string> changes(Board const* b, unsigned from) {
  std::vector<std::string> out;
  for (auto const& e : b->events(from)) {
    if (e.kind == 'v') out.push_back("v" + std::to_string(e.key) + "=" + std::to_string(e.value));
    if (e.kind == 'g') out.push_back("g" + std::to_string(e.key));
  }
  return out;
}

class VaroMapProcessTest : public WriterTest::WriterDir {};

using TestSupport::serviceWhenReadable;

// Serves the process's tables until killed.
[[noreturn]] void serveForever() {
  for (;;) {
    pollfd p{Nock::pollFd(), POLLIN, 0};
    ::poll(&p, 1, 100);
    Nock::service(0);
  }
}

// A process whose table is mounted and idle (its other end in a child that
// changes nothing) reads files only at the mounters' and the shadow
// reader's bounded rate, at most once per interval each, and never stops
// doing so: a writer with a shadow reader connected, a plain reader and a
// shadow reader connected to their writer.
TEST_F(VaroMapProcessTest, IdleRoundsReadFilesOnlyAtTheBoundedRate) {
  struct Case {
    char const* what;
    char const* table;  // a process keeps the writer lock of a table it wrote
    Varo::VaroType here;
    unsigned checkers;  // what reads files at the bounded rate here
  };
  Case const cases[] = {{"writer", "t/idle-writer", Varo::VaroType::writer, 1},
                        {"plain reader", "t/idle-reader", Varo::VaroType::reader, 1},
                        {"shadow reader", "t/idle-shadow", Varo::VaroType::shadow, 2}};
  for (auto const& c : cases) {
    SCOPED_TRACE(c.what);
    Varo::MapDescriptor writer = WriterTest::shared();
    Varo::MapDescriptor reader = WriterTest::shared();
    reader.type_ = c.here == Varo::VaroType::writer ? Varo::VaroType::shadow : c.here;
    pid_t child = ::fork();
    if (child == 0) {
      Facade other(c.table);
      other.init(c.here == Varo::VaroType::writer ? reader : writer);
      if (c.here != Varo::VaroType::writer) other.safeWrite(E(Key{1, 1}, 10));
      serveForever();
    }
    {
      Facade here(c.table);
      here.init(c.here == Varo::VaroType::writer ? writer : reader);
      if (c.here == Varo::VaroType::writer) here.safeWrite(E(Key{1, 1}, 10));
      auto attached = [&] {
        if (c.here == Varo::VaroType::writer) return here.writerCounters().readers == 1;
        return here.impl_->members() == 1 && here.connected() == (c.here == Varo::VaroType::shadow);
      };
      for (double end = Nock::now() + 20; !attached() && Nock::now() < end;) Nock::service(1);
      ASSERT_TRUE(attached());
      unsigned rounds = 0, reading = 0;
      double start = Nock::now(), elapsed = 0;
      for (; elapsed < 0.5; elapsed = Nock::now() - start) {
        unsigned before = Mem::Testing::fileLookups();
        Nock::service(0);
        ++rounds;
        reading += Mem::Testing::fileLookups() != before;
      }
      unsigned most = c.checkers * static_cast<unsigned>(elapsed / Mem::Sentry::kCheckInterval + 2);
      EXPECT_LE(reading, most) << rounds << " rounds";
      EXPECT_GE(reading, 2u);
      EXPECT_GT(rounds, 10 * reading);
      EXPECT_EQ(here.impl_->members(), 1u);
      here.controlDetach();
    }
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
  }
}

// A reader child's table mounted as a shadow reader that applies the
// writer's changes; the child writes 'a' to `fd` once it follows the
// writer with `entries` entries, runs `then` once a byte comes on `go` and
// serves until killed.
pid_t startShadow(char const* table, unsigned entries, int fd, int go,
                  std::function<void(Facade&)> then) {
  pid_t pid = ::fork();
  if (pid != 0) return pid;
  Facade f(table);
  Varo::MapDescriptor d = WriterTest::shared();
  d.type_ = Varo::VaroType::shadow;
  d.synchronousStart_ = true;
  f.init(d);
  for (double end = Nock::now() + 20; Nock::now() < end;) {
    Nock::service(2);
    if (f.connected() && f.impl_->members() == entries) break;
  }
  char b;
  if (::write(fd, "a", 1) != 1 || ::read(go, &b, 1) != 1) ::_exit(2);
  then(f);
  serveForever();
}

// A shadow reader that detaches lets go of its connection, though its
// process lives on: its writer no longer counts it, is quiesced after its
// next post and compacts. Detached as an orphaned entity's facade is
// (controlDetach), and by its mounter when the table passes to another
// incarnation while the connection is open.
TEST_F(VaroMapProcessTest, AShadowReaderThatDetachesHoldsItsWriterBackNoLonger) {
  struct Case {
    char const* what;
    char const* table;
    bool controlDetach;  // else the writer's "fenix" names another incarnation
  };
  for (Case c : {Case{"controlDetach", "t/detach-control", true},
                 Case{"a mounter detach for another incarnation", "t/detach-fenix", false}}) {
    SCOPED_TRACE(c.what);
    Facade w(c.table);
    Varo::MapDescriptor d = WriterTest::shared(4096);
    d.shrinkSlots_ = true;
    w.init(d);
    for (std::uint32_t i = 0; i < 200; ++i) w.safeWrite(E(Key{i, i}, 1));
    int said[2], go[2];
    ASSERT_EQ(::pipe(said), 0);
    ASSERT_EQ(::pipe(go), 0);
    pid_t reader = startShadow(c.table, 200, said[1], go[0], [&](Facade& f) {
      if (c.controlDetach) f.controlDetach();
      if (::write(said[1], "d", 1) != 1) ::_exit(2);
    });
    auto childSaid = [&] {
      pollfd p{said[0], POLLIN, 0};
      return ::poll(&p, 1, 0) == 1;
    };
    EXPECT_TRUE(serviceWhenReadable([&] { return w.writerCounters().readers == 1 && childSaid(); }));
    char b;
    ASSERT_EQ(::read(said[0], &b, 1), 1);
    ASSERT_EQ(::write(go[1], "g", 1), 1);
    ASSERT_EQ(::read(said[0], &b, 1), 1);  // detached, or about to be
    if (!c.controlDetach) {
      SharedMem::FenixFile f(WriterTest::handler(), Mem::OxuRootPath(Dulo::String(c.table)), false);
      SharedMem::FenixId id = f.read();
      id.nextGeneration();
      f.write(id);
    }
    EXPECT_TRUE(serviceWhenReadable([&] { return w.writerCounters().readers == 0; }));
    for (std::uint32_t i = 0; i < 200; ++i)
      if (i % 10) w.safeRemove(Key{i, i});
    Nock::service(0);
    EXPECT_TRUE(w.impl_->quiesced());
    EXPECT_LT(w.impl_->capacity(), 256u);  // compacted
    ::kill(reader, SIGKILL);
    ::waitpid(reader, nullptr, 0);
    for (int fd : {said[0], said[1], go[0], go[1]}) ::close(fd);
    w.controlDetach();
  }
}

// A child forked by a process that follows a table as a shadow reader, its
// service call driven for work of its own, inherits that table inert: when
// the writer dies and another starts, none of the parent's callbacks fires
// in the child and the parent's facade stays as it was there, while the
// table the child mounted itself follows both writers. The parent's follows
// the next writer as well.
TEST_F(VaroMapProcessTest, AForkedChildRunsNoneOfItsParentsMounters) {
  Writer first = startWriter({{1, 10}, {2, 20}});
  ASSERT_NE(first.fenix, 0u);
  Facade s;
  unsigned fired = 0;
  s.notify_.valueNotify = [&](E const&, E const*) { ++fired; };
  s.notify_.keyValueNotify = [&](Key const&, E const*) { ++fired; };
  s.notify_.mountStatusNotify = [&] { ++fired; };
  s.notify_.quiescedNotify = [&](bool) { ++fired; };
  s.init(readerOf(Varo::VaroType::shadow));
  ASSERT_TRUE(serviceWhenReadable([&] { return s.mountStatus() == Mem::MountStatus::synced; }));
  int up[2];
  ASSERT_EQ(::pipe(up), 0);
  pid_t child = ::fork();
  if (child == 0) {
    fired = 0;
    Facade mine;
    mine.init(readerOf(Varo::VaroType::shadow));
    auto has = [&](std::uint32_t k) {
      bool found = false;
      mine.impl_->lookup(Key{k, k}, found, nullptr);
      return found;
    };
    if (!serviceWhenReadable([&] { return has(2); }) || ::write(up[1], "s", 1) != 1) ::_exit(2);
    // The next writer has entry 3.
    bool followed = serviceWhenReadable([&] { return has(3); }, 20);
    for (double end = Nock::now() + 3 * Mem::Sentry::kCheckInterval; Nock::now() < end;) {
      Nock::service(1);
    }
    int failed = (fired != 0) | (!followed << 1) | ((s.mountStatus() != Mem::MountStatus::synced) << 2);
    ::_exit(failed);
  }
  char b;
  ASSERT_EQ(::read(up[0], &b, 1), 1);
  first.kill();
  first.reap();
  Writer second = startWriter({{1, 10}, {2, 20}, {3, 30}});
  ASSERT_NE(second.fenix, 0u);
  EXPECT_TRUE(serviceWhenReadable([&] {
    bool found = false;
    s.impl_->lookup(Key{3, 3}, found, nullptr);
    return found;
  }, 20));
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << "failed (bits): 1 a callback of the parent's fired in the "
                                       "child, 2 the child's own table did not follow, 4 the "
                                       "parent's facade changed in the child";
  second.kill();
  second.reap();
  s.controlDetach();
  for (int fd : up) ::close(fd);
}

// Every user may follow a table at the usual umask: a reader of another
// user reads the owner record it may not write, connects to the writer and
// names it as its owner. The writer runs as root here; the reader switches
// to an unprivileged user before it mounts the table.
TEST_F(VaroMapProcessTest, AReaderOfAnotherUserFollowsTheTableAndNamesItsOwner) {
  constexpr uid_t kUser = 54321;
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a reader as another user";
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  ::umask(022);
  Facade w;
  w.init(WriterTest::shared());
  w.safeWrite(E(Key{1, 1}, 10));
  pid_t writer = ::getpid();
  pid_t reader = ::fork();
  if (reader == 0) {
    gid_t none[] = {kUser};
    if (::setgroups(1, none) != 0 || ::setgid(kUser) != 0 || ::setuid(kUser) != 0) {
      ::_exit(VaroTest::kChildUnsupported);
    }
    int code = 0;
    try {
      Facade f;
      Varo::MapDescriptor d = WriterTest::shared();
      d.type_ = Varo::VaroType::shadow;
      d.synchronousStart_ = true;
      f.init(d);
      if (!TestSupport::serviceWhenReadable([&] { return f.connected(); }, 20)) code = 3;
      else if (f.impl_->members() != 1) code = 4;
      else if (f.owner() != Dulo::String(fmt::format("vede-shocket-{}:{}", writer, writer))) code = 5;
    } catch (Dulo::Exception const&) {
      code = 6;
    }
    ::_exit(code);
  }
  int status = 0;
  while (::waitpid(reader, &status, WNOHANG) == 0) Nock::service(5);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == VaroTest::kChildUnsupported) GTEST_SKIP() << "cannot switch to user " << kUser;
  EXPECT_EQ(WEXITSTATUS(status), 0) << "3: not connected, 4: not synchronised, 5: another owner, 6: raised";
  w.controlDetach();
}

// The readers come up before the first writer. Those that wait on their
// poll descriptor are woken for every look at the files (the first writer
// coming up, the next after a kill) and for the shadow reader's flush.
class VaroMapRestarts : public VaroMapProcessTest, public testing::WithParamInterface<bool> {};

TEST_P(VaroMapRestarts, ReadersFollowRestartsAndWipes) {
  bool waiting = GetParam();
  Board* plain = newBoard();
  Board* shadow = newBoard();
  pid_t readers[2] = {startReader(plain, readerOf(Varo::VaroType::reader), waiting),
                      startReader(shadow, readerOf(Varo::VaroType::shadow), waiting)};
  Board* const boards[2] = {plain, shadow};
  auto attachedTo = [&](std::uint32_t fenix) {
    return waitFor([&] {
      return plain->status == Mem::MountStatus::mounted &&
             shadow->status == Mem::MountStatus::synced && plain->fenix == fenix &&
             shadow->fenix == fenix;
    });
  };
  auto detached = [&] {
    return waitFor([&] {
      return plain->status == Mem::MountStatus::notMounted &&
             shadow->status == Mem::MountStatus::notMounted;
    });
  };
  // Applies `changes` in the writer; both readers end with `table`, and the
  // shadow reader reports exactly `expected`.
  auto change = [&](Writer const& w, std::vector<Writer::Command> const& commands,
                    Table const& table, std::vector<std::string> const& expected) {
    unsigned from = shadow->logSize.load();
    for (auto const& c : commands) w.send(c);
    for (Board* b : boards) {
      EXPECT_TRUE(waitFor([&] { return snapshot(b) == table; }));
    }
    EXPECT_EQ(changes(shadow, from), expected);
  };

  Table table{{1, 10}, {2, 20}, {3, 30}};
  Writer first = startWriter(table);
  ASSERT_NE(first.fenix, 0u);
  ASSERT_TRUE(attachedTo(first.fenix));
  for (Board* b : boards) EXPECT_TRUE(waitFor([&] { return snapshot(b) == table; }));
  change(first, {{'w', 2, 21}, {'w', 5, 50}, {'r', 1, 0}}, {{2, 21}, {3, 30}, {5, 50}},
         {"v2=21", "v5=50", "g1"});

  // Killed while idle: the next writer keeps the files and the incarnation.
  first.kill();
  first.reap();
  ASSERT_TRUE(detached());
  // The next writer dies inside its critical section while the readers are
  // held, so they never see it.
  for (Board* b : boards) b->hold = 1;
  Writer second = startWriter({{4, 40}});
  EXPECT_EQ(second.fenix, first.fenix);
  second.send({'d', 0, 0});
  second.reap();
  for (Board* b : boards) b->hold = 0;
  // The third writer wipes the files under a new incarnation.
  Table fresh{{7, 70}, {8, 80}};
  Writer third = startWriter(fresh);
  ASSERT_NE(third.fenix, 0u);
  EXPECT_NE(third.fenix, first.fenix);
  ASSERT_TRUE(attachedTo(third.fenix));
  for (Board* b : boards) EXPECT_TRUE(waitFor([&] { return snapshot(b) == fresh; }));
  change(third, {{'w', 7, 71}, {'w', 9, 90}, {'r', 8, 0}}, {{7, 71}, {9, 90}}, {"v7=71", "v9=90", "g8"});
  third.kill();
  third.reap();
  ASSERT_TRUE(detached());

  for (Board* b : boards) b->stop = 1;
  for (pid_t p : readers) {
    int status = 0;
    ::waitpid(p, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  // Attach and detach cycles, at least one per writer that the readers
  // saw (a reader that attached while a writer was still starting up, or
  // to a writer whose process had not yet gone, detaches and attaches
  // again), and the stop's detach at the end. A plain reader reports 1,
  // then 0. A shadow reader reports its first synchronisation and the
  // attach (2, 2), then the pending flush (3) and its end (0); when the
  // writer came back before that end, the forced detach that completes the
  // flush reports 0 twice.
  std::string p = statuses(plain), s = statuses(shadow);
  EXPECT_TRUE(std::regex_match(p, std::regex("(10){2,}0"))) << p;
  EXPECT_TRUE(std::regex_match(s, std::regex("(22(30|300)){2,}0"))) << s;
}

INSTANTIATE_TEST_SUITE_P(Readers, VaroMapRestarts, testing::Values(false, true),
                         [](testing::TestParamInfo<bool> const& i) {
                           return i.param ? "WaitingOnTheDescriptor" : "ServicingAtARate";
                         });

// A connected shadow reader asleep on its poll descriptor whose writer is
// killed: the closed connection wakes it once, its mounter detaches it in
// that call, and the flush that detach starts runs to its end (a delete
// callback for every entry, mount status 3 and then 0) with no other wake-up
// than those the flush asks for.
TEST_F(VaroMapProcessTest, AFlushStartedByTheMounterRunsInAWaitingReader) {
  Table table{{1, 10}, {2, 20}, {3, 30}};
  Writer w = startWriter(table);
  ASSERT_NE(w.fenix, 0u);
  Board* b = newBoard();
  Varo::MapDescriptor d = readerOf(Varo::VaroType::shadow);
  d.notifyOnFlush_ = true;
  pid_t reader = startReader(b, d, true);
  ASSERT_TRUE(waitFor([&] { return b->status == Mem::MountStatus::synced; }));
  unsigned from = b->logSize.load();
  w.send({'w', 4, 40});
  ASSERT_TRUE(waitFor([&] { return changes(b, from).size() == 1; }));
  from = b->logSize.load();
  ::usleep(200000);  // past the reader's yield time: it sleeps
  w.kill();
  w.reap();
  EXPECT_TRUE(waitFor([&] { return b->status == Mem::MountStatus::notMounted; }));
  EXPECT_EQ(b->flushAsleep.load(), 0) << "a service call left the flush to a later wake-up";
  std::vector<std::string> gone = changes(b, from);
  std::sort(gone.begin(), gone.end());
  EXPECT_EQ(gone, (std::vector<std::string>{"g1", "g2", "g3", "g4"}));
  EXPECT_TRUE(std::regex_match(statuses(b), std::regex("2230"))) << statuses(b);
  ::kill(reader, SIGKILL);
  ::waitpid(reader, nullptr, 0);
}

}  // namespace
