// A shadow reader following a real writer in another process, through the
// channel's ring in shared memory and the connection to the writer's
// socket, driven by the process-wide service call: lockstep callbacks
// through growth, compactions and bucket resizes, a full-speed writer whose
// per-key versions never go backwards, the flush on detach, the writer
// killed -9 and a successor, a reader killed -9 that holds nothing back, and
// neighbours that hold the writer's connections or its socket name; a
// reader that waits on its poll descriptor, to be taken in or for a refused
// remap to succeed.
#include <gtest/gtest.h>

#include <dirent.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "Varo/VaroShadow.h"
#include "Varo/helpers/InChild.h"
#include "Varo/helpers/WriterTestSupport.h"
#include "platform/SharedMem.h"
#include "support/RawSocket.h"
#include "support/ServiceUntil.h"

namespace WriterTest {
namespace {

constexpr char kTable[] = "t/shadow";

Key keyOf(std::uint32_t i) { return Key{i * 2654435761u, i}; }
E entry(std::uint32_t i, std::uint32_t version) { return E(keyOf(i), version); }

// Words shared between the test process and its children.
struct Shared {
  std::atomic<int> phase{0};
  std::atomic<int> done{0};
};
Shared* shared() {
  static auto* s = new (::mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE,
                               MAP_SHARED | MAP_ANONYMOUS, -1, 0)) Shared;
  return s;
}

// A mounter that only notes the events its facade posts.
struct EventLog : Mem::Sentry {
  std::map<std::string, unsigned> posted;
  EventLog() : Mem::Sentry(WriterTest::handler()) {}
  void handleEvent(Dulo::String const& event, unsigned) override { ++posted[std::string(event.view())]; }
  unsigned count(std::string const& event) const {
    auto it = posted.find(event);
    return it == posted.end() ? 0 : it->second;
  }
  void service() override {}
  void afterDetach() override {}
};

// The facade of a shadow reader, as that reader sees it: in a shadow mode,
// with a mounter, callbacks into a log.
struct LogMap : Varo::VaroMap<Ops> {
  std::vector<std::string> log;
  std::map<std::uint32_t, std::uint32_t> lastVersion;  // key id -> version
  unsigned backwards = 0;
  unsigned mountChanges = 0;
  EventLog* events = new EventLog;
  LogMap() {
    name_ = Dulo::String(kTable);
    descriptor_.type_ = Varo::VaroType::shadow;
    mounter_ = events;  // the facade deletes it
    notify_.valueNotify = [this](E const& e, E const*) {
      log.push_back(fmt::format("v{}={}", e.key.id, e.value()));
      auto it = lastVersion.find(e.key.id);
      if (it != lastVersion.end() && e.value() < it->second) ++backwards;
      lastVersion[e.key.id] = e.value();
    };
    notify_.keyNotify = [this](Key const& k) { log.push_back(fmt::format("k{}", k.id)); };
    notify_.keyValueNotify = [this](Key const& k, E const*) {
      log.push_back(fmt::format("g{}", k.id));
      lastVersion.erase(k.id);
    };
    notify_.mountStatusNotify = [this] { ++mountChanges; };
    notify_.quiescedNotify = [](bool) {};
  }
  // The flushes the facade was told of: each puts the reader into a new
  // placeholder (the tests detach the reader itself, never the facade).
  unsigned flushes() const {
    unsigned n = 0;
    for (auto* d = dynamic_cast<Varo::VaroDummy<Ops>*>(impl_); d;
         d = dynamic_cast<Varo::VaroDummy<Ops>*>(d->previous()))
      ++n;
    return n;
  }
  // The lost channels the facade was told of, as it passes them on.
  unsigned disconnects() const { return events->count("VaroMap::handleDisconnect"); }
};

using Shadow = Varo::VaroShadow<Ops>;

// Runs the writer's part in a child; the child waits for `phase` to reach
// each step's number.
template <class F>
pid_t writerChild(F body) {
  pid_t pid = ::fork();
  if (pid == 0) {
    int code = 100;
    try {
      code = body();
    } catch (...) {
      code = 101;
    }
    ::_exit(code);
  }
  return pid;
}

using TestSupport::serviceUntil;
using TestSupport::serviceWhenReadable;

Varo::MapDescriptor churnDescriptor() {
  Varo::MapDescriptor d = WriterTest::shared(4096);
  d.shrinkSlots_ = true;
  d.shrinkBuckets_ = true;
  return d;
}

// The writer's script: (key, version) with version 0 a removal.
std::vector<std::pair<std::uint32_t, std::uint32_t>> script() {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> ops;
  for (std::uint32_t i = 0; i < 300; ++i) ops.push_back({i, 1});
  for (std::uint32_t i = 0; i < 300; i += 3) ops.push_back({i, 2});
  for (std::uint32_t i = 0; i < 300; ++i)
    if (i % 5) ops.push_back({i, 0});
  for (std::uint32_t i = 300; i < 360; ++i) ops.push_back({i, 1});
  for (std::uint32_t i = 0; i < 360; ++i)
    if (i % 5 == 0 || i >= 300) ops.push_back({i, 0});
  return ops;
}

// The writer of a lockstep test: waits for its reader, then applies `ops`
// one at a time, each after the reader has applied everything before it.
int lockstepWriter(std::vector<std::pair<std::uint32_t, std::uint32_t>> const& ops,
                   Varo::MapDescriptor const& d) {
  auto w = makeWriter(d, kTable);
  if (!w->initialize("none")) return 2;
  shared()->phase = 1;
  while (shared()->phase.load() < 2 || w->notificationWriter().nockSm().readers() == 0) {
    Nock::service(1);
  }
  E out;
  for (auto [k, v] : ops) {
    if (v) {
      w->write(entry(k, v), true);
    } else {
      w->remove(keyOf(k), out);
    }
    for (int i = 0; i < 20000 && !w->notificationWriter().quiesced(); ++i) Nock::service(1);
    if (!w->notificationWriter().quiesced()) return 4;
  }
  shared()->done = 1;
  while (shared()->phase.load() < 3) Nock::service(1);
  return w->validate() ? 0 : 3;
}

class ShadowProcess : public WriterDir {
 protected:
  void SetUp() override {
    WriterDir::SetUp();
    shared()->phase = 0;
    shared()->done = 0;
    handler().levelUpToIs(0);
  }
  void TearDown() override {
    for (pid_t p : children) {
      ::kill(p, SIGKILL);
      ::waitpid(p, nullptr, 0);
    }
    WriterDir::TearDown();
  }
  int wait(pid_t pid) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    children.erase(std::remove(children.begin(), children.end(), pid), children.end());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  std::unique_ptr<Shadow> shadow(unsigned options = 0) {
    return std::make_unique<Shadow>(&map, handler(), kTable, Ops(), options);
  }
  // Waits for the writer's files and socket (phase 1), then initialises.
  bool start(Shadow& s) {
    if (!serviceUntil([] { return shared()->phase.load() >= 1; })) return false;
    return s.initialize(Dulo::String("VaroMap::init"));
  }
  // What the copy holds, by key id.
  std::map<std::uint32_t, std::uint32_t> copy(Shadow& s) {
    std::map<std::uint32_t, std::uint32_t> out;
    E e;
    Varo::IterHint h;
    for (bool ok = s.first(e, h); ok; ok = s.next(e.key, e, h)) out[e.key.id] = e.value();
    return out;
  }

  LogMap map;
  std::vector<pid_t> children;
};

TEST_F(ShadowProcess, InLockstepEachChangeGivesOneCallbackInOrder) {
  auto ops = script();
  children.push_back(writerChild([&] { return lockstepWriter(ops, churnDescriptor()); }));
  auto s = shadow();
  ASSERT_TRUE(start(*s));
  EXPECT_EQ(map.mountChanges, 1u);
  EXPECT_EQ(s->mountStatus(), Mem::MountStatus::synced);
  EXPECT_TRUE(s->connected());
  shared()->phase = 2;
  ASSERT_TRUE(serviceUntil([] { return shared()->done.load() == 1; }));
  std::vector<std::string> expected;
  for (auto [k, v] : ops) expected.push_back(v ? fmt::format("v{}={}", k, v) : fmt::format("g{}", k));
  EXPECT_EQ(map.log, expected);
  EXPECT_TRUE(copy(*s).empty());
  shared()->phase = 3;
  EXPECT_EQ(wait(children.back()), 0);
  Varo::Reader::Counters c = s->readerCounters();
  EXPECT_GT(c.shadowGrows, 0u);
  EXPECT_GT(c.keyIndexShrinks, 0u);
}

// Key-only copies report every notified key; without compactions (which
// move keys, and a moved key is always reported) each change is one
// callback.
TEST_F(ShadowProcess, KeyOnlyCopiesInLockstepGiveOneCallbackPerChange) {
  auto ops = script();
  Varo::MapDescriptor d = WriterTest::shared(4096);
  d.shrinkBuckets_ = true;
  children.push_back(writerChild([&] { return lockstepWriter(ops, d); }));
  auto s = shadow(Shadow::kKeyOnly);
  ASSERT_TRUE(start(*s));
  EXPECT_EQ(s->type(), Varo::VaroType::shadow);
  shared()->phase = 2;
  ASSERT_TRUE(serviceUntil([] { return shared()->done.load() == 1; }));
  std::vector<std::string> expected;
  for (auto [k, v] : ops) expected.push_back(v ? fmt::format("k{}", k) : fmt::format("g{}", k));
  EXPECT_EQ(map.log, expected);
  EXPECT_GT(s->readerCounters().fenixMappedSize, 0u);
  shared()->phase = 3;
  EXPECT_EQ(wait(children.back()), 0);
}

TEST_F(ShadowProcess, AtFullSpeedVersionsNeverGoBackAndTheCopyEndsEqual) {
  children.push_back(writerChild([&] {
    auto w = makeWriter(churnDescriptor(), kTable);
    if (!w->initialize("none")) return 2;
    shared()->phase = 1;
    while (shared()->phase.load() < 2) Nock::service(1);
    E out;
    for (std::uint32_t round = 1; round <= 30; ++round) {
      for (std::uint32_t i = 0; i < 400; ++i) w->write(entry(i, round), true);
      for (std::uint32_t i = 0; i < 400; ++i)
        if (i % 8) w->remove(keyOf(i), out);
      Nock::service(0);
    }
    for (int i = 0; i < 20000 && !w->notificationWriter().quiesced(); ++i) Nock::service(1);
    shared()->done = 1;
    while (shared()->phase.load() < 3) Nock::service(1);
    return w->validate() ? 0 : 3;
  }));
  auto s = shadow();
  ASSERT_TRUE(start(*s));
  shared()->phase = 2;
  ASSERT_TRUE(serviceUntil([] { return shared()->done.load() == 1; }));
  for (int i = 0; i < 50; ++i) Nock::service(1);
  EXPECT_EQ(map.backwards, 0u);
  auto c = copy(*s);
  EXPECT_EQ(c.size(), 50u);
  for (auto [k, v] : c) {
    EXPECT_EQ(k % 8, 0u);
    EXPECT_EQ(v, 30u);
    bool found = false;
    EXPECT_EQ(s->directLookup(keyOf(k), found, nullptr)->value(), v);
  }
  shared()->phase = 3;
  EXPECT_EQ(wait(children.back()), 0);
}

TEST_F(ShadowProcess, DetachWithNotifyOnFlushReportsEachLiveKeyOnce) {
  children.push_back(writerChild([&] {
    auto w = makeWriter(churnDescriptor(), kTable);
    if (!w->initialize("none")) return 2;
    for (std::uint32_t i = 0; i < 100; ++i) w->write(entry(i, 1), true);
    shared()->phase = 1;
    while (shared()->phase.load() < 3) Nock::service(1);
    return 0;
  }));
  auto s = shadow(Shadow::kNotifyOnFlush);
  ASSERT_TRUE(start(*s));
  EXPECT_EQ(s->members(), 100u);
  map.log.clear();
  s->detach(false);  // deferred: the flush runs in later service calls
  EXPECT_EQ(s->mountStatus(), Mem::MountStatus::flushPending);
  EXPECT_EQ(s->maxSize(), 0u);
  EXPECT_EQ(s->scratchpad(), 0u);
  ASSERT_TRUE(serviceUntil([&] { return map.flushes() == 1; }));
  EXPECT_EQ(s->mountStatus(), Mem::MountStatus::notMounted);
  std::sort(map.log.begin(), map.log.end());
  EXPECT_EQ(std::unique(map.log.begin(), map.log.end()), map.log.end());
  EXPECT_EQ(map.log.size(), 100u);
  for (int i = 0; i < 20; ++i) Nock::service(1);
  EXPECT_EQ(map.flushes(), 1u);
  shared()->phase = 3;
  EXPECT_EQ(wait(children.back()), 0);
}

TEST_F(ShadowProcess, AWriterKilledIsOneDisconnectAndTheNextWriterIsFollowed) {
  children.push_back(writerChild([&] {
    auto w = makeWriter(churnDescriptor(), kTable);
    if (!w->initialize("none")) return 2;
    for (std::uint32_t i = 0; i < 50; ++i) w->write(entry(i, 1), true);
    shared()->phase = 1;
    for (;;) Nock::service(10);
  }));
  auto s = shadow();
  ASSERT_TRUE(start(*s));
  ::kill(children.back(), SIGKILL);
  wait(children.back());
  ASSERT_TRUE(serviceUntil([&] { return map.disconnects() == 1; }));
  for (int i = 0; i < 20; ++i) Nock::service(1);
  EXPECT_EQ(map.disconnects(), 1u);
  EXPECT_EQ(copy(*s).size(), 50u);  // the copy keeps answering
  // The next writer attaches to the intact files and changes them.
  shared()->phase = 0;
  children.push_back(writerChild([&] {
    auto w = makeWriter(churnDescriptor(), kTable);
    if (!w->initialize("none")) return 2;
    E out;
    for (std::uint32_t i = 0; i < 50; i += 2) w->remove(keyOf(i), out);
    for (std::uint32_t i = 50; i < 60; ++i) w->write(entry(i, 2), true);
    shared()->phase = 1;
    while (shared()->phase.load() < 3) Nock::service(1);
    return 0;
  }));
  s->detach(true);  // the flush ends inside detach: the facade installs its dummy itself
  EXPECT_EQ(map.flushes(), 0u);
  EXPECT_EQ(s->mountStatus(), Mem::MountStatus::notMounted);
  ASSERT_TRUE(start(*s));
  for (int i = 0; i < 20; ++i) Nock::service(1);
  auto c = copy(*s);
  EXPECT_EQ(c.size(), 35u);
  EXPECT_EQ(c.count(0), 0u);
  EXPECT_EQ(c[55], 2u);
  shared()->phase = 3;
  EXPECT_EQ(wait(children.back()), 0);
}

TEST_F(ShadowProcess, AReaderKilledHoldsBackNoCompaction) {
  children.push_back(writerChild([&] {
    auto s = std::make_unique<Shadow>(&map, handler(), kTable, Ops(), 0);
    while (shared()->phase.load() < 1) ::usleep(1000);
    if (!s->initialize(Dulo::String("VaroMap::init"))) return 2;
    shared()->done = 1;
    for (;;) Nock::service(10);
  }));
  auto w = makeWriter(churnDescriptor(), kTable);
  ASSERT_TRUE(w->initialize("none"));
  for (std::uint32_t i = 0; i < 200; ++i) w->write(entry(i, 1), true);
  shared()->phase = 1;
  ASSERT_TRUE(serviceUntil([&] { return shared()->done.load() == 1 && w->notificationWriter().nockSm().readers() == 1; }));
  ::kill(children.back(), SIGKILL);
  wait(children.back());
  ASSERT_TRUE(serviceUntil([&] { return w->notificationWriter().nockSm().readers() == 0; }));
  E out;
  for (std::uint32_t i = 0; i < 200; ++i)
    if (i % 10) w->remove(keyOf(i), out);
  Nock::service(0);
  EXPECT_TRUE(w->notificationWriter().quiesced());
  EXPECT_LT(w->capacity(), 256u);  // compacted
  EXPECT_TRUE(w->validate());
}

// The writer changes its table for a while without reading its
// connections (2,000 changes 100 us apart, then half a second busy
// elsewhere), while its reader, within its yield time, reports what it has
// applied in every round and then goes to sleep. The reader, waiting on the
// poll descriptor, misses nothing: the writer, serving again, learns that
// it sleeps and its next change wakes it.
TEST_F(ShadowProcess, AWaitingReaderOfAWriterBusyElsewhereMissesNoChange) {
  children.push_back(writerChild([&] {
    auto w = makeWriter(churnDescriptor(), kTable);
    if (!w->initialize("none")) return 2;
    auto& nock = w->notificationWriter().nockSm();
    shared()->phase = 1;
    while (shared()->phase.load() < 2 || nock.readers() == 0) Nock::service(1);
    for (std::uint32_t i = 1; i <= 2000; ++i) {
      w->write(entry(i % 100, i), true);
      ::usleep(100);
    }
    ::usleep(500000);
    TestSupport::serviceWhenReadable([&] { return nock.sleepingReaders() != 0; }, 10);
    if (nock.sleepingReaders() != 1) return 4;
    w->write(entry(7, 5000), true);
    while (shared()->phase.load() < 3) Nock::service(1);
    return 0;
  }));
  auto s = shadow();
  s->yieldTimeIs(0.05);
  ASSERT_TRUE(start(*s));
  shared()->phase = 2;
  EXPECT_TRUE(serviceWhenReadable([&] { return copy(*s)[7] == 5000; }));
  shared()->phase = 3;
  EXPECT_EQ(wait(children.back()), 0);
}

unsigned openDescriptors() {
  unsigned n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (::readdir(d)) ++n;
    ::closedir(d);
  }
  return n;
}

// A neighbour holds more connections than the writer has descriptors for,
// and would keep its backlog full: the writer drops what it cannot take and
// closes what stays silent, and a new reader, whose connect never waits,
// tries again until the writer takes it in and wakes it for a post.
TEST_F(ShadowProcess, ANeighbourHoldingTheWritersConnectionsBlocksNoReader) {
  constexpr unsigned kSpare = 48;
  children.push_back(writerChild([&] {
    auto w = makeWriter(churnDescriptor(), kTable);
    if (!w->initialize("none")) return 2;
    rlim_t limit = openDescriptors() + kSpare;
    rlimit rl{limit, limit};
    if (::setrlimit(RLIMIT_NOFILE, &rl) != 0) return 4;
    shared()->phase = 1;
    while (shared()->phase.load() < 3) Nock::service(10);
    w->write(entry(7, 1), true);
    while (shared()->phase.load() < 4) Nock::service(10);
    return w->validate() ? 0 : 3;
  }));
  pid_t writer = children.back();
  ASSERT_TRUE(serviceUntil([] { return shared()->phase.load() >= 1; }));
  std::string name(SharedMem::OwnerFile::peek(Mem::OxuRootPath(Dulo::String(kTable))).socketName.view());
  constexpr int kHeld = kSpare + 200;
  children.push_back(writerChild([&] {
    std::vector<int> held;
    for (int fd; held.size() < kHeld && (fd = TestSupport::rawConnectWithin(name, 500)) >= 0;) {
      held.push_back(fd);  // else the backlog stays full
    }
    shared()->done = static_cast<int>(held.size());
    for (;;) ::pause();
    return 0;
  }));
  ASSERT_TRUE(serviceUntil([] { return shared()->done.load() != 0; }));
  EXPECT_EQ(shared()->done.load(), kHeld);  // the writer kept taking them
  VaroTest::ChildEnd reader = VaroTest::inChild([&](VaroTest::ChildLog& log) {
    ::alarm(30);  // a reader that waits in connect ends here
    auto s = shadow();
    if (!log.check(s->initialize(Dulo::String("VaroMap::init")), "initialize")) return 1;
    log.check(serviceUntil([&] { return s->nockSm().admitted(); }), "taken in by the writer");
    shared()->phase = 3;
    log.check(serviceUntil([&] { return copy(*s).count(7) == 1; }), "the post arrived");
    return 0;
  });
  EXPECT_EQ(reader.code, 0) << reader.describe();
  shared()->phase = 4;
  EXPECT_EQ(wait(writer), 0);
}

// A neighbour holds the writer's socket name before the writer starts: the
// writer says so at level 0 and listens under a name it holds, which the
// owner record names, and its readers follow it there, not the neighbour.
TEST_F(ShadowProcess, AWriterWhoseSocketNameIsTakenListensUnderAnother) {
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  children.push_back(writerChild([&] {
    char c;
    if (::read(go[0], &c, 1) != 1) return 4;
    Traces t;
    auto w = makeWriter(churnDescriptor(), kTable);
    if (!w->initialize("none")) return 2;
    if (!t.hasPrefix(fmt::format("cannot bind socket vede-shocket-{}: ", ::getpid()))) return 5;
    shared()->phase = 1;
    while (shared()->phase.load() < 2) Nock::service(10);
    w->write(entry(3, 1), true);
    while (shared()->phase.load() < 3) Nock::service(10);
    return w->notificationWriter().nockSm().readers() == 1 ? 0 : 6;
  }));
  pid_t writer = children.back();
  int neighbour = TestSupport::rawListen(fmt::format("vede-shocket-{}", writer), 8);
  ASSERT_GE(neighbour, 0);
  ASSERT_EQ(::write(go[1], "g", 1), 1);
  ASSERT_TRUE(serviceUntil([] { return shared()->phase.load() >= 1; }));
  SharedMem::OwnerPeek owner = SharedMem::OwnerFile::peek(Mem::OxuRootPath(Dulo::String(kTable)));
  EXPECT_NE(owner.socketName, Dulo::String(fmt::format("vede-shocket-{}", writer)));
  EXPECT_EQ(SharedMem::ShocketName::ShocketNameIs(owner.socketName).pid, writer);
  auto s = shadow();
  ASSERT_TRUE(s->initialize(Dulo::String("VaroMap::init")));
  EXPECT_TRUE(serviceUntil([&] { return s->nockSm().admitted(); }));
  shared()->phase = 2;
  EXPECT_TRUE(serviceUntil([&] { return copy(*s).count(3) == 1; }));
  EXPECT_LT(::accept4(neighbour, nullptr, nullptr, SOCK_NONBLOCK), 0);  // nobody came
  shared()->phase = 3;
  EXPECT_EQ(wait(writer), 0);
  ::close(neighbour);
  ::close(go[0]);
  ::close(go[1]);
}

// The reader's system refuses a remap after the writer grew the table: the
// shared file's (twice) or its private copy's. Each refusal is that table's,
// traced at level 0 under its handler, and the service call that met it
// goes on: the reader of another table receives its change in that call.
// The reader, waiting on its poll descriptor, tries again by itself: no key
// is reported gone meanwhile, and every change held up arrives once the
// remap is made, without another post. Both kinds of copy.
TEST_F(ShadowProcess, ARefusedRemapIsThatTablesAndHoldsChangesBackWithoutLosingAny) {
  struct Case {
    unsigned options;
    bool privateCopy;  // the copy's array refused, else the shared file's remap
    unsigned refusals;
    char const* says;
  };
  Case const cases[] = {{0, false, 2, "/slots from "},
                        {Shadow::kKeyOnly, false, 2, "/slots from "},
                        {0, true, 1, "failed to resize ANONYMOUS from "}};
  unsigned n = 0;
  for (Case const& c : cases) {
    std::string const name = fmt::format("t/refused{}", n), otherName = fmt::format("t/other{}", n++);
    SCOPED_TRACE(name);
    shared()->phase = 0;
    shared()->done = 0;
    children.push_back(writerChild([&] {
      auto w = makeWriter(churnDescriptor(), name.c_str());
      auto o = makeWriter(churnDescriptor(), otherName.c_str());
      if (!w->initialize("none") || !o->initialize("none")) return 2;
      for (std::uint32_t i = 0; i < 10; ++i) w->write(entry(i, 1), true);
      shared()->phase = 1;
      while (shared()->phase.load() < 2 || w->notificationWriter().nockSm().readers() == 0 ||
             o->notificationWriter().nockSm().readers() == 0) {
        Nock::service(1);
      }
      unsigned before = w->capacity();
      for (std::uint32_t i = 10; i < 300; ++i) w->write(entry(i, 1), true);
      w->write(entry(0, 2), true);
      o->write(entry(1, 5), true);
      if (w->capacity() == before) return 5;
      shared()->done = 1;
      while (shared()->phase.load() < 3) Nock::service(1);
      return 0;
    }));
    auto& tableHandler = Dulo::Platform::debugHandler(name);
    LogMap otherMap;
    auto s = std::make_unique<Shadow>(&map, tableHandler, name.c_str(), Ops(), c.options);
    auto other = std::make_unique<Shadow>(&otherMap, handler(), otherName.c_str(), Ops(), 0);
    ASSERT_TRUE(serviceUntil([] { return shared()->phase.load() >= 1; }));
    ASSERT_TRUE(s->initialize(Dulo::String("VaroMap::init")));
    ASSERT_TRUE(other->initialize(Dulo::String("VaroMap::init")));
    ASSERT_EQ(s->members(), 10u);
    map.log.clear();
    shared()->phase = 2;
    // The reader looks again only once the writer has grown the table.
    for (int i = 0; i < 20000 && shared()->done.load() == 0; ++i) ::usleep(1000);
    ASSERT_EQ(shared()->done.load(), 1);
    if (c.privateCopy) s->reader().doResize();  // the shared files remapped
    Traces traces;
    auto refusals = [&] {
      std::vector<std::string> out;
      for (auto const& r : traces.records) {
        std::string m(r.message.view());
        if (r.level == 0 && m.rfind("service raised: ", 0) == 0) {
          EXPECT_EQ(std::string(r.handler.view()), name) << m;
          out.push_back(m);
        }
      }
      return out;
    };
    Mem::Testing::failResizesIs(c.refusals);
    ASSERT_TRUE(TestSupport::serviceWhenReadable([&] { return !refusals().empty(); }));
    EXPECT_EQ(otherMap.log, std::vector<std::string>{"v1=5"});  // in the same call
    EXPECT_TRUE(TestSupport::serviceWhenReadable([&] { return s->members() == 300u; }));
    for (int i = 0; i < 20; ++i) Nock::service(1);
    ASSERT_EQ(refusals().size(), c.refusals);
    for (auto const& r : refusals()) {
      EXPECT_NE(r.find(c.says), std::string::npos) << r;
      EXPECT_NE(r.find("injected failure"), std::string::npos) << r;
    }
    for (auto const& l : map.log) EXPECT_NE(l[0], 'g') << l;
    auto got = copy(*s);
    ASSERT_EQ(got.size(), 300u);
    for (auto [k, v] : got) EXPECT_EQ(v, k == 0 ? 2u : 1u) << k;
    bool found = false;
    EXPECT_EQ(s->directLookup(keyOf(299), found, nullptr)->value(), 1u);
    EXPECT_TRUE(found);
    EXPECT_EQ(s->mountStatus(), Mem::MountStatus::synced);
    EXPECT_EQ(map.corruptionReports(), 0u);
    shared()->phase = 3;
    EXPECT_EQ(wait(children.back()), 0);
    s->detach(true);
    other->detach(true);
  }
}

bool pollReadable() {
  pollfd p{Nock::pollFd(), POLLIN, 0};
  return ::poll(&p, 1, 0) == 1;
}

// A reader whose writer cannot take it in yet (the writer is stopped),
// waiting on its poll descriptor: it tries a full backlog again once the
// writer runs and is woken by its post, and a writer killed while the
// reader waits to be taken in, or to try again, is reported. Its start,
// made between service calls within its yield time, leaves the descriptor
// readable at once.
TEST_F(ShadowProcess, AWaitingReaderWhoseWriterCannotTakeItInYet) {
  struct Case {
    char const* what;
    bool backlogFull;
    bool killed;  // else the writer runs again
  };
  Case const cases[] = {{"backlog full, then the writer runs", true, false},
                        {"backlog full, then the writer is killed", true, true},
                        {"killed before its welcome", false, true}};
  unsigned n = 0;
  for (Case const& c : cases) {
    SCOPED_TRACE(c.what);
    std::string const name = fmt::format("t/stopped{}", n++);
    shared()->phase = 0;
    children.push_back(writerChild([&] {
      auto w = makeWriter(churnDescriptor(), name.c_str());
      if (!w->initialize("none")) return 2;
      for (std::uint32_t i = 0; i < 5; ++i) w->write(entry(i, 1), true);
      shared()->phase = 1;
      while (w->notificationWriter().nockSm().readers() == 0) Nock::service(10);
      w->write(entry(7, 1), true);
      for (;;) Nock::service(10);
    }));
    pid_t writer = children.back();
    ASSERT_TRUE(serviceUntil([] { return shared()->phase.load() >= 1; }));
    ASSERT_EQ(::kill(writer, SIGSTOP), 0);
    std::vector<int> held;
    if (c.backlogFull) {
      std::string socket(SharedMem::OwnerFile::peek(Mem::OxuRootPath(Dulo::String(name))).socketName.view());
      for (int fd; held.size() < 1024 && (fd = TestSupport::rawConnect(socket)) >= 0;) held.push_back(fd);
      ASSERT_LT(held.size(), 1024u);
    }
    unsigned disconnects = map.disconnects();
    auto s = std::make_unique<Shadow>(&map, handler(), name.c_str(), Ops(), 0);
    s->yieldTimeIs(0.2);
    ASSERT_TRUE(s->initialize(Dulo::String("VaroMap::init")));
    EXPECT_EQ(s->nockSm().wantsRetry(), c.backlogFull);
    EXPECT_EQ(s->nockSm().connected(), !c.backlogFull);
    // Connected, within its yield time: it asked to stay awake.
    if (!c.backlogFull) EXPECT_TRUE(pollReadable());
    if (c.killed) {
      ::kill(writer, SIGKILL);
      wait(writer);
      EXPECT_TRUE(TestSupport::serviceWhenReadable(
          [&] { return map.disconnects() == disconnects + 1; }));
    } else {
      ::kill(writer, SIGCONT);
      // The post may be read from the ring before the welcome is.
      EXPECT_TRUE(TestSupport::serviceWhenReadable([&] { return copy(*s).count(7) == 1; }));
      EXPECT_TRUE(TestSupport::serviceWhenReadable([&] { return s->nockSm().admitted(); }));
      ::kill(writer, SIGKILL);
      wait(writer);
    }
    for (int fd : held) ::close(fd);
    s->detach(true);
  }
}

// ------------------------------------------- one process, both ends

struct AssertFired {
  std::string message;
};

class ShadowInProcess : public ShadowProcess {
 protected:
  void SetUp() override {
    ShadowProcess::SetUp();
    w = makeWriter(churnDescriptor(), kTable);
    ASSERT_TRUE(w->initialize("none"));
    shared()->phase = 1;
    Dulo::Impl::assertHookIs([](Dulo::String const& m) { throw AssertFired{std::string(m.view())}; });
  }
  void TearDown() override {
    Dulo::Impl::assertHookIs({});
    w.reset();
    ShadowProcess::TearDown();
  }
  void settle() {
    for (int i = 0; i < 10; ++i) Nock::service(0);
  }
  std::unique_ptr<W> w;
};

TEST_F(ShadowInProcess, AReinitialisationDuringAFlushKeepsTheFlushingStoreApart) {
  for (std::uint32_t i = 0; i < 20; ++i) w->write(entry(i, 1), true);
  auto s = shadow(Shadow::kNotifyOnFlush);
  ASSERT_TRUE(start(*s));
  auto* first = s->store();
  map.log.clear();
  s->detach(false);
  ASSERT_EQ(s->mountStatus(), Mem::MountStatus::flushPending);
  for (std::uint32_t i = 20; i < 25; ++i) w->write(entry(i, 2), true);
  ASSERT_TRUE(s->initialize(Dulo::String("tryAttach")));
  // The old flush reached the old store, whole, before anything new came.
  EXPECT_NE(s->store(), first);
  EXPECT_EQ(s->flushingStore(), nullptr);
  ASSERT_GE(map.log.size(), 25u);
  for (unsigned i = 0; i < 20; ++i) EXPECT_EQ(map.log[i][0], 'g') << map.log[i];
  EXPECT_EQ(map.flushes(), 0u);  // the facade keeps the live reader
  EXPECT_EQ(s->mountStatus(), Mem::MountStatus::synced);
  EXPECT_EQ(copy(*s).size(), 25u);
  // A detach now flushes the new store and tells the facade.
  s->detach(false);
  ASSERT_TRUE(serviceUntil([&] { return map.flushes() == 1; }));
  EXPECT_EQ(s->mountStatus(), Mem::MountStatus::notMounted);
}

TEST_F(ShadowInProcess, OnlyAForcedDetachIsAllowedWhileAFlushIsPending) {
  for (std::uint32_t i = 0; i < 20; ++i) w->write(entry(i, 1), true);
  auto s = shadow();
  ASSERT_TRUE(start(*s));
  s->detach(false);
  std::string fired;
  try {
    s->detach(false);
  } catch (AssertFired const& a) {
    fired = a.message;
  }
  EXPECT_NE(fired.find("expected only forced detach during asynchronous flush"), std::string::npos)
      << fired;
  s->detach(true);
  EXPECT_EQ(map.flushes(), 1u);
  EXPECT_EQ(s->mountStatus(), Mem::MountStatus::notMounted);
}

TEST_F(ShadowInProcess, AnOverrunReaderScansAgainToTheSameState) {
  auto s = shadow();
  ASSERT_TRUE(start(*s));
  // More posts than the ring holds before the reader looks again.
  for (std::uint32_t round = 1; round <= 3; ++round)
    for (std::uint32_t i = 0; i < 4000; ++i) w->write(entry(i % 1500, round * 10000 + i), true);
  E out;
  for (std::uint32_t i = 0; i < 1500; i += 2) w->remove(keyOf(i), out);
  settle();
  EXPECT_GT(s->overruns(), 0u);
  auto c = copy(*s);
  EXPECT_EQ(c.size(), 750u);
  for (auto [k, v] : c) {
    bool found = false;
    EXPECT_EQ(s->directLookup(keyOf(k), found, nullptr)->value(), v);
  }
  EXPECT_EQ(map.backwards, 0u);
}

TEST_F(ShadowInProcess, QueriesAfterDetachReadNoMappingThatIsGone) {
  for (std::uint32_t i = 0; i < 5; ++i) w->write(entry(i, 1), true);
  auto s = shadow();
  ASSERT_TRUE(start(*s));
  bool found = false;
  s->lookup(keyOf(1), found, nullptr);
  s->directLookup(keyOf(1), found, nullptr);
  EXPECT_NE(s->maxSize(), 0u);
  s->detach(false);
  EXPECT_EQ(s->maxSize(), 0u);
  EXPECT_EQ(s->scratchpad(), 0u);
  EXPECT_EQ(s->capacity(), 0u);
  EXPECT_THROW(s->validateVersionAnchor(), Mem::VersionMismatchException);
  EXPECT_EQ(std::string(s->dumpHeaders().view()).rfind("Varo table \"", 0), 0u);
  EXPECT_EQ(s->type(), Varo::VaroType::shadow);
  s->detach(true);
}

// The compare flag of every slot the base delivers, by kind of call.
struct CountingShadow : Shadow {
  using Shadow::Shadow;
  unsigned scanned[2] = {0, 0};   // without a sequence: not comparing, comparing
  unsigned followed[2] = {0, 0};  // with a sequence
  bool doSlot(Baldo::BasicSlot slot, Nock::Sequence sequence, bool compare) override {
    ++(sequence == ~Nock::Sequence{0} ? scanned : followed)[compare];
    return Shadow::doSlot(slot, sequence, compare);
  }
};

TEST_F(ShadowInProcess, TheFirstScanDoesNotCompareRecordsAndRescansDo) {
  for (std::uint32_t i = 0; i < 10; ++i) w->write(entry(i, 1), true);
  CountingShadow s(&map, handler(), kTable, Ops(), 0);
  ASSERT_TRUE(start(s));
  EXPECT_GE(s.scanned[0], 10u);
  EXPECT_EQ(s.scanned[1], 0u);
  map.log.clear();
  w->write(entry(3, 5), true);
  settle();
  // The same entry again is no change: compared, not reported.
  w->write(entry(3, 5), true);
  settle();
  EXPECT_EQ(s.followed[1], 2u);
  EXPECT_EQ(s.followed[0], 0u);
  EXPECT_EQ(map.log, std::vector<std::string>{"v3=5"});
  // A lapped reader scans again, comparing: only what changed is reported.
  for (std::uint32_t i = 0; i < 9000; ++i) w->write(entry(100 + i % 50, 2 + i / 50), true);
  map.log.clear();
  settle();
  EXPECT_EQ(s.overruns(), 1u);
  EXPECT_GT(s.scanned[1], 0u);
  EXPECT_EQ(map.log.size(), 50u);
  EXPECT_EQ(s.members(), 60u);
}

TEST_F(ShadowInProcess, ACaughtUpReaderSleepsOnceItsYieldTimeHasPassed) {
  auto& writer = w->notificationWriter().nockSm();
  auto s = shadow();
  s->yieldTimeIs(0.3);
  double started = Nock::now();
  ASSERT_TRUE(start(*s));
  w->write(entry(1, 1), true);
  settle();
  // Within its yield time it stays awake and keeps the descriptor readable.
  EXPECT_EQ(writer.readers(), 1u);
  EXPECT_EQ(writer.sleepingReaders(), 0u);
  EXPECT_TRUE(pollReadable());
  ASSERT_TRUE(serviceUntil([&] { return writer.sleepingReaders() == 1; }));
  EXPECT_GE(Nock::now() - started, 0.3);
  Nock::service(0);
  EXPECT_FALSE(pollReadable());
  // A post wakes it: one nock, and the change arrives.
  EXPECT_EQ(writer.nocks(), 0u);
  w->write(entry(2, 1), true);
  EXPECT_EQ(writer.nocks(), 1u);
  EXPECT_TRUE(pollReadable());
  settle();
  EXPECT_EQ(map.log.back(), "v2=1");
  // Both ends count the same sequences.
  EXPECT_EQ(s->readerCounters().sequencesSent, w->sequence(0));
  EXPECT_EQ(writer.sequencesProcessed(), w->sequence(0));
  // Yield time 0: asleep as soon as it has caught up; an awake reader
  // needs no wake-up.
  s->yieldTimeIs(0.0);
  w->write(entry(3, 1), true);
  EXPECT_EQ(writer.nocks(), 1u);
  settle();
  EXPECT_EQ(writer.sleepingReaders(), 1u);
  w->write(entry(4, 1), true);
  EXPECT_EQ(writer.nocks(), 2u);
  settle();
  EXPECT_EQ(writer.sleepingReaders(), 1u);
  EXPECT_TRUE(s->nockSm().processing(1));
  s->yieldTimeIs(-1.0);  // never sleeps
  EXPECT_FALSE(s->nockSm().processing(1));
}

TEST_F(ShadowInProcess, AFlushInPassesKeepsTheDescriptorReadable) {
  for (std::uint32_t i = 0; i < 5000; ++i) w->write(entry(i, 1), true);
  auto s = shadow(Shadow::kNotifyOnFlush);
  s->yieldTimeIs(0.0);
  ASSERT_TRUE(start(*s));
  settle();
  EXPECT_FALSE(pollReadable());
  map.log.clear();
  s->detach(false);
  Nock::service(0);
  ASSERT_EQ(s->mountStatus(), Mem::MountStatus::flushPending);
  EXPECT_TRUE(pollReadable());
  // A process that sleeps on the descriptor finishes the flush.
  for (int i = 0; i < 10 && map.flushes() == 0; ++i) Nock::service(-1);
  EXPECT_EQ(map.flushes(), 1u);
  EXPECT_EQ(map.log.size(), 5000u);
}

// The disconnect's diagnostic trace is written only when both processing
// flags of the reader's machine are clear.
TEST_F(ShadowInProcess, ADisconnectWithNockProcessingOffIsTraced) {
  struct Case {
    bool notifying;
    double yieldTime;
    bool traced;
  };
  handler().levelUpToIs(1);
  for (Case c : {Case{true, 0.0, false}, Case{false, 0.0, false}, Case{true, -1.0, false},
                 Case{false, -1.0, true}}) {
    if (!w) {
      w = makeWriter(churnDescriptor(), kTable);
      ASSERT_TRUE(w->initialize("none"));
    }
    auto s = shadow();
    s->yieldTimeIs(c.yieldTime);
    s->notifyingIs(c.notifying);
    ASSERT_TRUE(start(*s));
    unsigned before = map.disconnects();
    Traces t;
    w.reset();  // the writer lets go: its connections close
    ASSERT_TRUE(serviceUntil([&] { return map.disconnects() == before + 1; }));
    EXPECT_EQ(t.hasPrefix("disconnected while nock processing is disabled, syncer mode:"), c.traced)
        << c.notifying << " " << c.yieldTime;
  }
}

// The table passes to another incarnation while the connection stays up.
enum class Change { kFenix, kOwner, kRingFile };

class ShadowIncarnation : public ShadowInProcess, public testing::WithParamInterface<Change> {};

TEST_P(ShadowIncarnation, IsOneDisconnect) {
  for (std::uint32_t i = 0; i < 5; ++i) w->write(entry(i, 1), true);
  auto s = shadow();
  ASSERT_TRUE(start(*s));
  for (int i = 0; i < 150; ++i) Nock::service(1);
  EXPECT_EQ(map.disconnects(), 0u);
  Mem::OxuRootPath root{Dulo::String(kTable)};
  switch (GetParam()) {
    case Change::kFenix: {
      SharedMem::FenixFile f(handler(), root, false);
      SharedMem::FenixId id = f.read();
      id.nextGeneration();
      f.write(id);
      break;
    }
    case Change::kOwner: {
      SharedMem::OwnerFile o(handler(), root, false);
      SharedMem::ShocketInfo info = o.shocketInfo();
      info.socketNameIs(Dulo::String("vede-shocket-1"));
      o.shocketInfoIs(info);
      break;
    }
    case Change::kRingFile:
      ASSERT_EQ(::rename(path(kTable, "notifications").c_str(), path(kTable, "old").c_str()), 0);
      std::ofstream(path(kTable, "notifications")) << "a new table's";
      break;
  }
  ASSERT_TRUE(serviceUntil([&] { return map.disconnects() == 1; }));
  for (int i = 0; i < 150; ++i) Nock::service(1);
  EXPECT_EQ(map.disconnects(), 1u);
  EXPECT_TRUE(s->connected());
  EXPECT_EQ(copy(*s).size(), 5u);
}

INSTANTIATE_TEST_SUITE_P(Changes, ShadowIncarnation,
                         testing::Values(Change::kFenix, Change::kOwner, Change::kRingFile));

}  // namespace
}  // namespace WriterTest
