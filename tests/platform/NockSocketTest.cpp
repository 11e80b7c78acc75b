// The notification socket against neighbours that do not play by its rules:
// a process that claims another's pid in its hello, users that could not
// read the table, a socket held by a process other than the one its name
// carries, a listener whose backlog is full, a writer out of descriptors,
// a connection that never speaks to a writer that waits on its descriptor.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <linux/sockios.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Varo/helpers/InChild.h"
#include "Varo/helpers/SharedDir.h"
#include "platform/Mem.h"
#include "platform/Nock.h"
#include "platform/SharedMem.h"
#include "support/HoldInChild.h"
#include "support/NockPeer.h"
#include "support/RawSocket.h"
#include "support/ServiceUntil.h"

namespace {

Dulo::Platform::DebugHandler& handler() {
  static auto* h = new Dulo::Platform::DebugHandler(Dulo::String("nock-socket-test"));
  return *h;
}

using TestSupport::rawConnect;
using TestSupport::rawListen;
using TestSupport::rawSend;
using TestSupport::serviceWhenReadable;

std::string mySocket() { return std::string(Nock::ShocketAcceptSm::shocketAcceptSm().socketName().view()); }

// Handles descriptors until `done` holds, a few seconds at most.
template <class F>
bool settleUntil(F done) {
  for (int i = 0; i < 5000 && !done(); ++i) Nock::handleDescriptors(1);
  return done();
}

void end(pid_t pid) {
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

// Whether the other end closes `fd` within `ms`.
bool closedWithin(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  char b;
  return ::poll(&p, 1, ms) == 1 && ::recv(fd, &b, 1, MSG_DONTWAIT) == 0;
}

// The descriptors open in this process.
std::set<int> openDescriptors() {
  std::set<int> open;
  DIR* d = ::opendir("/proc/self/fd");
  int own = ::dirfd(d);
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.' && std::atoi(e->d_name) != own) open.insert(std::atoi(e->d_name));
  }
  ::closedir(d);
  return open;
}

// Waits on the process's poll descriptor (and on `fd` when given, whose
// readiness ends the wait) and services it only when it is readable, as an
// application's event loop does; the service calls made, until `seconds`
// have passed or `fd` is readable.
unsigned serveWhenReadable(double seconds, int fd = -1) {
  unsigned calls = 0;
  for (double end = Nock::now() + seconds; Nock::now() < end;) {
    pollfd p[2] = {{Nock::pollFd(), POLLIN, 0}, {fd, POLLIN, 0}};
    ::poll(p, fd < 0 ? 1 : 2, static_cast<int>((end - Nock::now()) * 1000) + 1);
    if (p[0].revents & POLLIN) {
      Nock::service(0);
      ++calls;
    }
    if (fd >= 0 && (p[1].revents & POLLIN)) break;
  }
  return calls;
}

// A table directory with a "slots" file, and its writer's activity machine
// listening.
class Socket : public VaroTest::SharedDir {
 protected:
  void SetUp() override {
    SharedDir::SetUp();
    ASSERT_EQ(::mkdir((dir_ + "/t").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((dir_ + "/t/table").c_str(), 0755), 0);
    std::ofstream(slots()) << "slots";
    ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
    root_ = std::make_unique<Mem::OxuRootPath>(Dulo::String("t/table"));
    w_ = std::make_unique<Nock::WriterNockSm>(handler(), *root_, false);
    w_->doEnableListen();
  }
  void TearDown() override {
    w_.reset();
    TestSupport::NockPeer::settle();
    SharedDir::TearDown();
  }
  std::string slots() const { return dir_ + "/t/table/slots"; }
  // Forks a writer of the table that listens, leaves it `spare` descriptors
  // and runs `body` in it, whose result ends the child.
  pid_t writerWithFewDescriptors(int spare, std::function<int()> body) {
    pid_t pid = ::fork();
    if (pid != 0) return pid;
    Nock::WriterNockSm w(handler(), *root_, false);
    w.doEnableListen();
    rlimit rl{};
    ::getrlimit(RLIMIT_NOFILE, &rl);
    rl.rlim_cur = ::open("/dev/null", O_RDONLY) + spare;  // from the lowest free descriptor
    if (::setrlimit(RLIMIT_NOFILE, &rl) != 0) ::_exit(3);
    ::_exit(body());
  }
  std::unique_ptr<Mem::OxuRootPath> root_;
  std::unique_ptr<Nock::WriterNockSm> w_;
};

// A neighbour that says it is this process, and has applied far more than
// this process's own reader, answers for nobody but itself.
TEST_F(Socket, AReadersPidIsTheKernelsNotTheOneItClaims) {
  std::string name = mySocket();
  std::uint64_t table = w_->tableId();
  int me = ::getpid();
  pid_t forger = TestSupport::holdInChild([&] {
    int fd = rawConnect(name);
    if (fd < 0 || !rawSend(fd, 1, static_cast<std::uint32_t>(me), table) ||
        !rawSend(fd, 2, static_cast<std::uint32_t>(me), 100)) {
      ::_exit(3);
    }
  });
  ASSERT_GT(forger, 0);
  ASSERT_TRUE(settleUntil([&] { return w_->readers() == 1; }));
  TestSupport::NockPeer mine(handler(), *w_);
  mine.applied(3);
  ASSERT_EQ(w_->readers(), 2u);
  EXPECT_TRUE(w_->clientQuiesced(forger, 100));
  EXPECT_FALSE(w_->clientQuiesced(me, 50));
  EXPECT_TRUE(w_->clientQuiesced(me, 3));
  end(forger);
}

// Who the writer takes in, by the user a reader runs as. The writer runs
// as root here; the reader switches to an unprivileged user (and its
// group, with one more supplementary group) before it connects.
TEST_F(Socket, OnlyAUserThatCouldReadTheSlotFileIsTakenIn) {
  constexpr uid_t kUser = 54321;
  constexpr gid_t kGroup = 54321, kOther = 54322;
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run readers as another user";
  struct Case {
    char const* what;
    mode_t file;
    uid_t fileUser;
    gid_t fileGroup;
    mode_t tableDir;
    bool asOther;  // else as root
    bool takenIn;
  };
  Case const cases[] = {
      {"readable by others", 0644, 0, 0, 0755, true, true},
      {"readable by owner and group only", 0640, 0, 0, 0755, true, false},
      {"readable by the reader's group", 0640, 0, kGroup, 0755, true, true},
      {"readable by a supplementary group", 0640, 0, kOther, 0755, true, true},
      {"readable by the reader as owner", 0600, kUser, 0, 0755, true, true},
      {"the reader owns it without the owner's read bit", 0066, kUser, 0, 0755, true, false},
      {"in a directory it cannot search", 0644, 0, 0, 0750, true, false},
      {"read by nobody, as root", 0000, 0, 0, 0700, false, true},
  };
  std::string name = mySocket();
  std::uint64_t table = w_->tableId();
  for (Case const& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(::chown(slots().c_str(), c.fileUser, c.fileGroup), 0);
    ASSERT_EQ(::chmod(slots().c_str(), c.file), 0);
    ASSERT_EQ(::chmod((dir_ + "/t/table").c_str(), c.tableDir), 0);
    pid_t child = ::fork();
    if (child == 0) {
      gid_t groups[] = {kOther};
      if (c.asOther && (::setgroups(1, groups) != 0 || ::setgid(kGroup) != 0 || ::setuid(kUser) != 0)) {
        ::_exit(VaroTest::kChildUnsupported);
      }
      Nock::ReaderNockSm sm(handler());
      if (!sm.connect(Dulo::String(name), table)) ::_exit(3);
      for (int i = 0; i < 5000 && !sm.admitted() && sm.connected(); ++i) Nock::handleDescriptors(1);
      ::_exit(sm.admitted() ? 0 : !sm.connected() ? 1 : 2);
    }
    int status = 0;
    while (::waitpid(child, &status, WNOHANG) == 0) Nock::handleDescriptors(1);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == VaroTest::kChildUnsupported) {
      GTEST_SKIP() << "cannot switch to user " << kUser << " here";
    }
    EXPECT_EQ(WEXITSTATUS(status), c.takenIn ? 0 : 1);
    TestSupport::NockPeer::settle();
    EXPECT_EQ(w_->readers(), 0u);  // the child has gone
  }
}

// A reader connects only to the process its socket name carries, and never
// waits for a listener that does not accept.
TEST_F(Socket, AReaderConnectsOnlyToTheProcessItsSocketNameCarriesAndNeverWaits) {
  std::uint64_t table = w_->tableId();
  Nock::ReaderNockSm sm(handler());
  EXPECT_TRUE(sm.connect(Dulo::String(mySocket()), table));
  // A neighbour holding a name that carries this process's pid.
  std::string taken = fmt::format("vede-shocket-{}-0000beef", ::getpid());
  pid_t holder = TestSupport::holdInChild([&] {
    if (rawListen(taken, 4) < 0) ::_exit(3);
  });
  ASSERT_GT(holder, 0);
  std::vector<std::string> traces;
  Dulo::Impl::traceSinkIs([&](Dulo::Impl::TraceRecord const& r) {
    traces.push_back(fmt::format("L{} {}", r.level, r.message.view()));
  });
  EXPECT_FALSE(sm.connect(Dulo::String(taken), table));
  Dulo::Impl::traceSinkIs({});
  EXPECT_FALSE(sm.wantsRetry());
  EXPECT_EQ(traces, std::vector<std::string>{fmt::format(
                        "L0 not connecting to socket {}: it is held by pid {}", taken, holder)});
  end(holder);
  // A listener that never accepts, its backlog full: the connect returns,
  // and says that a later one may succeed.
  VaroTest::ChildEnd busy = VaroTest::inChild([&](VaroTest::ChildLog& log) {
    ::alarm(30);  // a connect that waits ends here
    std::string name = fmt::format("vede-shocket-{}", ::getpid());
    int listener = rawListen(name, 0);
    if (!log.check(listener >= 0, "listening")) return 1;
    std::vector<int> held;
    for (int fd; held.size() < 64 && (fd = rawConnect(name)) >= 0;) held.push_back(fd);
    log.check(held.size() < 64, "the backlog is full");
    Nock::ReaderNockSm reader(handler());
    log.check(!reader.connect(Dulo::String(name), table), "connect refused");
    log.check(reader.wantsRetry(), "a retry may succeed");
    return 0;
  });
  EXPECT_EQ(busy.code, 0) << busy.describe();
}

// A socket name that no address holds as it stands is refused before
// anything is opened, traced at level 1: none (an owner record with a table
// id and no name), or one longer than an address takes (cut short, it would
// name another socket). The longest an address takes is used whole.
TEST_F(Socket, AReaderConnectsOnlyToASocketNameAnAddressHoldsWhole) {
  Dulo::Platform::DebugHandler traced(Dulo::String("nock-name-test"));
  traced.levelUpToIs(1);
  std::string longest(107, 'n');
  std::string tooLong = longest + "n";
  int holder = rawListen(longest, 4);
  ASSERT_GE(holder, 0);
  struct Case {
    char const* what;
    std::string name;
    std::string trace;
  };
  Case const cases[] = {
      {"no name", "", "L1 not connecting to a socket without a name"},
      {"a name too long", tooLong,
       fmt::format("L1 not connecting to socket {}: its name is longer than 107 bytes", tooLong)},
      {"the longest name", longest,
       fmt::format("L0 not connecting to socket {}: it is held by pid {}", longest, ::getpid())},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.what);
    Nock::ReaderNockSm sm(traced);
    std::vector<std::string> traces;
    Dulo::Impl::traceSinkIs([&](Dulo::Impl::TraceRecord const& r) {
      traces.push_back(fmt::format("L{} {}", r.level, r.message.view()));
    });
    EXPECT_FALSE(sm.connect(Dulo::String(c.name), w_->tableId()));
    Dulo::Impl::traceSinkIs({});
    EXPECT_FALSE(sm.connected());
    EXPECT_FALSE(sm.wantsRetry());
    EXPECT_EQ(traces, std::vector<std::string>{c.trace});
  }
  ::close(holder);
}

// A writer out of descriptors keeps its backlog moving: every connection it
// cannot take it accepts and closes at once.
TEST_F(Socket, AWriterOutOfDescriptorsAcceptsAndClosesWhatItCannotTake) {
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t writer = writerWithFewDescriptors(8, [&] {
    while (::open("/dev/null", O_RDONLY | O_CLOEXEC) >= 0) {
    }
    if (::write(ready[1], "r", 1) != 1) return 4;
    for (;;) Nock::handleDescriptors(10);
  });
  ::close(ready[1]);
  char c;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  std::string name = fmt::format("vede-shocket-{}", writer);
  constexpr std::size_t kConnections = 200;  // beyond any backlog the writer has
  std::vector<int> held;
  for (int fd; held.size() < kConnections && (fd = TestSupport::rawConnectWithin(name, 500)) >= 0;) {
    held.push_back(fd);  // else the backlog stays full
  }
  EXPECT_EQ(held.size(), kConnections);
  unsigned closedByWriter = 0;
  double until = Nock::now() + 5;
  for (int fd : held) {
    pollfd p{fd, POLLIN, 0};
    int wait = std::max(0, static_cast<int>((until - Nock::now()) * 1000));
    char b;
    if (::poll(&p, 1, wait) == 1 && ::recv(fd, &b, 1, MSG_DONTWAIT) == 0) ++closedByWriter;
    ::close(fd);
  }
  EXPECT_EQ(closedByWriter, held.size());
  end(writer);
}

// Connections never take a writer's last descriptors: a flood of them
// leaves it enough to open its own files.
TEST_F(Socket, AFloodOfConnectionsLeavesTheWriterDescriptorsForItsFiles) {
  int go[2];
  ASSERT_EQ(::pipe2(go, O_NONBLOCK), 0);
  pid_t writer = writerWithFewDescriptors(24, [&] {
    char c;
    while (::read(go[0], &c, 1) != 1) Nock::handleDescriptors(10);
    for (int i = 0; i < 8; ++i) {
      if (::open("/dev/null", O_RDONLY | O_CLOEXEC) < 0) return 1;
    }
    return 0;
  });
  ::close(go[0]);
  std::string name = fmt::format("vede-shocket-{}", writer);
  std::vector<int> held;
  for (int fd; held.size() < 100 && (fd = TestSupport::rawConnectWithin(name, 2000)) >= 0;) {
    held.push_back(fd);
  }
  ASSERT_EQ(held.size(), 100u);
  // Those the writer had no room for are closed at once; the others stay
  // open until the writer's hello timeout.
  auto closedByWriter = [&] {
    unsigned n = 0;
    char b;
    for (int fd : held) n += ::recv(fd, &b, 1, MSG_DONTWAIT | MSG_PEEK) == 0;
    return n;
  };
  for (int i = 0; i < 2000 && closedByWriter() < 76; ++i) ::usleep(1000);
  ASSERT_EQ(::write(go[1], "g", 1), 1);
  int status = 0;
  ::waitpid(writer, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  for (int fd : held) ::close(fd);
  ::close(go[1]);
}

// A writer that sleeps on its poll descriptor closes a connection that never
// says hello: its timeout wakes the writer.
TEST_F(Socket, AWriterWaitingOnItsDescriptorClosesASilentConnection) {
  pid_t writer = ::fork();
  if (writer == 0) {
    Nock::WriterNockSm w(handler(), *root_, false);
    w.doEnableListen();
    for (;;) serveWhenReadable(3600);
  }
  int fd = TestSupport::rawConnectWithin(fmt::format("vede-shocket-{}", writer), 5000);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(closedWithin(fd, 20000));  // the timeout is one second
  ::close(fd);
  end(writer);
}

// A writer out of descriptors that could not open its reserve (it had none
// left when it began to listen) and waits on its poll descriptor does not
// spin on the connection it cannot take, and opens its reserve once a
// descriptor is free: back at its limit, it accepts and closes what it
// cannot take.
TEST_F(Socket, AWriterWithoutItsReserveNeitherSpinsNorGoesWithoutIt) {
  int up[2], down[2];
  ASSERT_EQ(::pipe(up), 0);
  ASSERT_EQ(::pipe(down), 0);
  pid_t writer = ::fork();
  if (writer == 0) {
    Nock::WriterNockSm w(handler(), *root_, false);
    rlimit rl{};
    ::getrlimit(RLIMIT_NOFILE, &rl);
    rl.rlim_cur = 64;
    if (::setrlimit(RLIMIT_NOFILE, &rl) != 0) ::_exit(3);
    std::vector<int> fillers;
    fillers.reserve(64);
    auto fill = [&] {
      for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers.push_back(fd);
    };
    fill();
    if (fillers.empty()) ::_exit(3);
    w.doEnableListen();
    char c;
    if (::write(up[1], "r", 1) != 1 || ::read(down[0], &c, 1) != 1) ::_exit(4);
    // A connection waits in the backlog.
    unsigned calls = serveWhenReadable(1);
    if (::write(up[1], &calls, sizeof calls) != sizeof calls) ::_exit(5);
    ::close(fillers.back());
    fillers.pop_back();
    for (;;) {
      serveWhenReadable(3600, down[0]);
      if (::read(down[0], &c, 1) != 1) ::_exit(6);
      fill();
      if (::write(up[1], "r", 1) != 1) ::_exit(7);
    }
  }
  char c;
  ASSERT_EQ(::read(up[0], &c, 1), 1);
  std::string name = fmt::format("vede-shocket-{}", writer);
  int first = TestSupport::rawConnectWithin(name, 5000);
  ASSERT_GE(first, 0);
  ASSERT_EQ(::write(down[1], "c", 1), 1);
  unsigned calls = 0;
  ASSERT_EQ(::read(up[0], &calls, sizeof calls), ssize_t(sizeof calls));
  EXPECT_LT(calls, 50u);  // a second of tries of the reserve; a spin makes thousands
  // A descriptor is free: the reserve takes it, and the connection goes.
  EXPECT_TRUE(closedWithin(first, 20000));
  ASSERT_EQ(::write(down[1], "f", 1), 1);
  ASSERT_EQ(::read(up[0], &c, 1), 1);
  int second = TestSupport::rawConnectWithin(name, 5000);
  ASSERT_GE(second, 0);
  EXPECT_TRUE(closedWithin(second, 20000));
  ::close(first);
  ::close(second);
  end(writer);
}

// A writer of the table in a child process, driven over two pipes: it
// says its socket name and table id, then takes one-letter commands and
// answers each with a number.
class ChildWriter {
 public:
  // `step` runs in the child for each command and gives its answer.
  template <class F>
  ChildWriter(Mem::OxuRootPath const& root, bool listen, F step) {
    int down[2], up[2];
    if (::pipe(down) != 0 || ::pipe(up) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(down[1]);
      ::close(up[0]);
      to_ = up[1];
      auto w = std::make_unique<Nock::WriterNockSm>(handler(), root, false);
      if (listen) w->doEnableListen();
      Hello h{w->tableId(), {}};
      std::string name(Nock::ShocketAcceptSm::shocketAcceptSm().socketName().view());
      name.copy(h.name, sizeof h.name - 1);
      if (::write(to_, &h, sizeof h) != sizeof h) ::_exit(2);
      for (char c; ::read(down[0], &c, 1) == 1;) answer(step(c, w));
      ::_exit(0);
    }
    ::close(down[0]);
    ::close(up[1]);
    to_ = down[1];
    from_ = up[0];
    Hello h{};
    if (::read(from_, &h, sizeof h) == sizeof h) {
      table_ = h.table;
      name_ = h.name;
    }
  }
  ~ChildWriter() {
    if (pid_ > 0) end(pid_);
    ::close(to_);
    ::close(from_);
  }
  // Sends a command and waits for its answer; -1 when the child gave none.
  long ask(char c) const { return tell(c) ? answer() : -1; }
  bool tell(char c) const { return ::write(to_, &c, 1) == 1; }
  long answer() const {
    long a = -1;
    return ::read(from_, &a, sizeof a) == sizeof a ? a : -1;
  }
  std::uint64_t table() const { return table_; }
  Dulo::String name() const { return Dulo::String(name_); }

 private:
  struct Hello {
    std::uint64_t table;
    char name[64];
  };
  void answer(long a) const {
    if (::write(to_, &a, sizeof a) != sizeof a) ::_exit(2);
  }
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  std::uint64_t table_ = 0;
  std::string name_;
};

// Handles the child's descriptors until `done` holds, a few seconds at most.
template <class F>
bool childSettles(F done) {
  for (int i = 0; i < 2000 && !done(); ++i) Nock::handleDescriptors(5);
  return done();
}

// What a client of the service call does in each round.
struct Client : Nock::Serviced {
  std::function<void()> round;
  void service() override {
    if (round) round();
  }
};

bool pollFdReadable() {
  pollfd p{Nock::pollFd(), POLLIN, 0};
  return ::poll(&p, 1, 0) == 1;
}

// Waits for `child`, which exits with 0 or with bits that `bits` names.
void expectExitedCleanly(pid_t child, char const* bits) {
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << bits;
}

// A one-shot deadline stands until its time has come: the timer fires
// first for a silent connection's hello timeout, and a process waiting on
// its descriptor is still called at the deadline.
TEST_F(Socket, ADeadlineStandsWhenTheTimerFiresEarlierForAnother) {
  double start = Nock::now();
  int silent = rawConnect(mySocket());
  ASSERT_GE(silent, 0);
  Nock::service(0);  // takes it in: its hello timeout falls due a second later
  Nock::wakeAt(start + 1.5);
  double lastCall = 0;
  Client c;
  c.round = [&] { lastCall = Nock::now(); };
  EXPECT_TRUE(serviceWhenReadable([&] { return lastCall >= start + 1.5; }, 10));
  EXPECT_TRUE(closedWithin(silent, 0));  // the earlier deadline came first
  ::close(silent);
}

// A child forked by a client inside a service call, a later client of the
// same call asking to stay awake, has a service of its own that works,
// whatever the parent's call was doing: a client's stayAwake keeps its
// poll descriptor readable after the call and a call without one lowers
// it, a stayAwake between calls raises it at once, and a deadline turns it
// readable. The parent's call goes on unharmed.
TEST_F(Socket, AChildForkedInsideAServiceCallHasAWorkingServiceOfItsOwn) {
  pid_t child = -1;
  Client forks, asks;
  forks.round = [&] {
    if (child < 0) child = ::fork();
  };
  asks.round = [] { Nock::stayAwake(); };
  Nock::service(0);
  if (child == 0) {
    bool awake = false;
    Client mine;
    mine.round = [&] {
      if (awake) Nock::stayAwake();
    };
    int failed = 0;
    awake = true;
    Nock::service(0);
    failed |= !pollFdReadable();
    awake = false;
    Nock::service(0);
    failed |= pollFdReadable() << 1;
    Nock::stayAwake();
    failed |= !pollFdReadable() << 2;
    Nock::service(0);
    Nock::wakeAt(Nock::now() + 0.05);
    pollfd p{Nock::pollFd(), POLLIN, 0};
    failed |= (::poll(&p, 1, 5000) != 1) << 3;
    ::_exit(failed);
  }
  ASSERT_GT(child, 0);
  EXPECT_TRUE(pollFdReadable());  // the parent's client asked to stay awake
  expectExitedCleanly(child, "failed (bits): 1 stayAwake in a call, 2 a quiet call "
                             "lowering it, 4 stayAwake between calls, 8 a deadline");
  forks.round = asks.round = nullptr;
  Nock::service(0);
  EXPECT_FALSE(pollFdReadable());
}

// A mounter whose service runs `round`.
struct Mounter : Mem::Sentry {
  std::function<void()> round;
  Mounter() : Mem::Sentry(::handler()) {}
  void handleEvent(Dulo::String const&, unsigned) override {}
  void service() override {
    if (round) round();
  }
  void afterDetach() override {}
};

// A child forked by a mounter inside a service call runs none of the
// parent's mounters, neither the rest of that call's nor any in its own
// calls, and runs those it makes itself.
TEST_F(Socket, AChildForkedByAMounterRunsNoneOfItsParentsMounters) {
  pid_t child = -1;
  int later = 0;
  Mounter forks, after;
  forks.round = [&] {
    if (child < 0) child = ::fork();
  };
  after.round = [&] { ++later; };
  Nock::service(0);
  if (child == 0) {
    int failed = later != 0;
    int own = 0;
    Mounter mine;
    mine.round = [&] { ++own; };
    Nock::service(0);
    Mem::Sentry::serviceAll();
    failed |= (later != 0) << 1 | (own != 2) << 2;
    ::_exit(failed);
  }
  ASSERT_GT(child, 0);
  EXPECT_EQ(later, 1);
  expectExitedCleanly(child, "failed (bits): 1 the rest of the call ran the parent's, "
                             "2 the child's calls ran them, 4 the child's own not run");
  forks.round = after.round = nullptr;
}

// Raises as an application's callback does: an exception marked as its.
void raiseAsACallback() {
  try {
    throw std::runtime_error("callback failed");
  } catch (...) {
    Nock::callbackRaised();
    throw;
  }
}

// A callback's exception that a service call kept goes out of that call
// in a child forked by a later client too, and never out of a later call;
// the mounters' service that client waits with in the child, a call nested
// in the one it forked in, raises none of it.
TEST_F(Socket, ACallbacksExceptionKeptByACallThatForksLeavesItInTheChild) {
  for (bool waits : {false, true}) {
    SCOPED_TRACE(waits ? "the child waits" : "no wait");
    pid_t child = -1;
    bool metInWait = false;
    Client raises, forks;
    raises.round = raiseAsACallback;
    forks.round = [&] {
      if (child >= 0) return;
      child = ::fork();
      if (child != 0 || !waits) return;
      try {
        Mem::Sentry::serviceAll();
      } catch (...) {
        metInWait = true;
      }
    };
    bool raised = false;
    try {
      Nock::service(0);
    } catch (std::runtime_error const&) {
      raised = true;
    }
    raises.round = forks.round = nullptr;
    if (child == 0) {
      int failed = !raised;
      failed |= metInWait << 2;
      try {
        Nock::service(0);
      } catch (...) {
        failed |= 2;
      }
      ::_exit(failed);
    }
    ASSERT_GT(child, 0);
    EXPECT_TRUE(raised);
    EXPECT_NO_THROW(Nock::service(0));
    expectExitedCleanly(child, "failed (bits): 1 not raised by the call forked in, "
                               "2 raised by the child's next call, 4 raised by the wait");
  }
}

// A child forked by another thread while this one's service call keeps a
// callback's exception: that call does not go on in the child, whose own
// calls with work raise nothing. The parent's call raises it.
TEST_F(Socket, AChildForkedByAnotherThreadDoesNotRaiseItsParentsCallbackException) {
  std::atomic<int> step{0};  // 1: fork now, 2: forked
  pid_t child = -1;
  std::thread forker([&] {
    while (step.load() != 1) std::this_thread::yield();
    child = ::fork();
    if (child == 0) {
      Client mine;
      mine.round = [] { Nock::stayAwake(); };
      int failed = 0;
      for (int i = 0; i < 2; ++i) {
        try {
          Nock::service(0);
        } catch (...) {
          failed = 1;
        }
      }
      ::_exit(failed);
    }
    step = 2;
  });
  Client raises, forks;
  raises.round = raiseAsACallback;
  forks.round = [&] {
    step = 1;
    while (step.load() != 2) std::this_thread::yield();
  };
  EXPECT_THROW(Nock::service(0), std::runtime_error);
  forker.join();
  raises.round = forks.round = nullptr;
  ASSERT_GT(child, 0);
  expectExitedCleanly(child, "the child's call raised the parent's exception");
  EXPECT_NO_THROW(Nock::service(0));
}

// The service frames are the thread's: a callback's exception goes out of
// the outermost frame of the thread that kept it, whatever frames other
// threads have under way. A callback of this thread's call runs another
// thread, which calls the mounters' service by itself; in one case a
// mounter raises in that thread's call, in the other a client of this
// thread's call raised first.
TEST_F(Socket, ACallbacksExceptionGoesOutOfTheOutermostFrameOfTheThreadThatKeptIt) {
  for (bool otherKeeps : {true, false}) {
    SCOPED_TRACE(otherKeeps ? "the other thread keeps it" : "this thread keeps it");
    bool raisedThere = false, raisedHere = false;
    bool inOther = false;
    Client raises, runsOther;
    Mounter raisesInOther;
    if (!otherKeeps) raises.round = raiseAsACallback;
    raisesInOther.round = [&] {
      if (inOther) raiseAsACallback();
    };
    runsOther.round = [&] {
      std::thread other([&] {
        inOther = otherKeeps;
        try {
          Mem::Sentry::serviceAll();
        } catch (std::runtime_error const&) {
          raisedThere = true;
        }
        inOther = false;
      });
      other.join();
    };
    try {
      Nock::service(0);
    } catch (std::runtime_error const&) {
      raisedHere = true;
    }
    raises.round = runsOther.round = raisesInOther.round = nullptr;
    EXPECT_EQ(raisedThere, otherKeeps);
    EXPECT_EQ(raisedHere, !otherKeeps);
    EXPECT_NO_THROW(Nock::service(0));
  }
}

// A callback hands the service to another thread and goes on while that
// thread's call, made later, is under way: this thread's call ends first.
// Each frame is let go of as its call ends, so this thread's next call is
// its outermost again and raises what it keeps.
TEST_F(Socket, AServiceCallThatEndsBeforeALaterOneOfAnotherThreadLeavesNoFrame) {
  std::atomic<int> step{0};  // 1: the other thread's call waits, 2: this one's ended
  std::atomic<bool> handed{false};
  std::thread other;
  // In this order: in this thread's call, waits runs once the other
  // thread's call waits.
  Client handsOver, waits;
  handsOver.round = [&] {
    if (handed.exchange(true)) return;
    other = std::thread([] { Nock::service(0); });
    while (step.load() != 1) std::this_thread::yield();
  };
  waits.round = [&] {
    if (step.load() != 0) return;
    step = 1;
    while (step.load() != 2) std::this_thread::yield();
  };
  EXPECT_NO_THROW(Nock::service(0));
  step = 2;
  other.join();
  handsOver.round = waits.round = nullptr;
  Client raises;
  raises.round = raiseAsACallback;
  EXPECT_THROW(Nock::service(0), std::runtime_error);
  raises.round = nullptr;
}

// A child forked while another thread's service call is under way: that
// thread's stack is the child's to give to a thread of its own, which may
// write over what the call left there; the child's calls never read it.
TEST_F(Socket, AChildForkedDuringAnotherThreadsCallReadsNothingOfThatThreadsStack) {
  std::atomic<int> step{0};  // 1: the other thread's call waits, 2: forked
  Client waits;
  waits.round = [&] {
    if (step.load() != 0) return;
    step = 1;
    while (step.load() != 2) std::this_thread::yield();
  };
  std::thread other([] { Nock::service(0); });
  while (step.load() != 1) std::this_thread::yield();
  pid_t child = ::fork();
  if (child == 0) {
    std::thread scribbles([] {
      volatile unsigned char stack[256 * 1024];
      for (auto& b : stack) b = 0xA5;
    });
    scribbles.join();
    Client raises;
    raises.round = raiseAsACallback;
    int failed = 1;
    try {
      Nock::service(0);
    } catch (std::runtime_error const&) {
      failed = 0;
    }
    ::_exit(failed);
  }
  step = 2;
  other.join();
  waits.round = nullptr;
  ASSERT_GT(child, 0);
  expectExitedCleanly(child, "the child's call did not raise its callback's exception");
}

// A writer that reads nothing for a while: the reader's reports within its
// yield time, and a sleep that meets a connection with no room, wait for
// it. The reader keeps the latest (no more than one report waits for the
// writer at a time, so the connection keeps room for the sleep), stays
// awake until it has sent it, and the writer, reading again, learns that
// the reader sleeps at what it last applied, and wakes it at its next post.
TEST_F(Socket, AReportOrSleepTheConnectionCannotTakeIsSentLater) {
  struct Case {
    char const* what;
    unsigned reports;  // rounds within the yield time, each applying one more
    bool full;         // the connection has no room when the reader sleeps
  };
  for (Case c : {Case{"reports while the writer reads nothing", 1000, false},
                 Case{"a sleep that meets a full connection", 3, true}}) {
    SCOPED_TRACE(c.what);
    // 'r' serve until the reader is taken in, 's' until it sleeps, then post
    // the next sequence; each answers what the writer knows it applied.
    ChildWriter writer(*root_, true, [&](char cmd, auto& w) -> long {
      auto served = [&] { return cmd == 'r' ? w->readers() == 1 : w->sleepingReaders() == 1; };
      for (int i = 0; i < 2000 && !served(); ++i) Nock::handleDescriptors(5);
      if (!served()) return -2;
      if (cmd == 's') w->posted(c.reports + 1);
      return static_cast<long>(w->sequencesProcessed());
    });
    Nock::ReaderNockSm sm(handler());
    ASSERT_TRUE(sm.connect(writer.name(), writer.table()));
    ASSERT_EQ(writer.ask('r'), 0);
    ASSERT_TRUE(childSettles([&] { return sm.admitted(); }));
    Nock::Sequence applied = 0;
    Client reader;
    reader.round = [&] {
      double t = Nock::now();
      if (applied < c.reports) {
        sm.activeAt(t);
        ++applied;
      }
      sm.caughtUp(t, applied);
    };
    sm.yieldTimeIs(3600);
    while (applied < c.reports) Nock::service(0);
    if (c.full) {
      while (TestSupport::rawSend(sm.fd(), 2, ::getpid(), 0)) {
      }
    }
    sm.yieldTimeIs(0);
    Nock::service(0);
    if (c.full) {
      EXPECT_FALSE(sm.sleeping());
      EXPECT_TRUE(pollFdReadable());  // it keeps calling
    } else {
      EXPECT_TRUE(sm.sleeping());  // the connection had room
    }
    // The writer reads again; the reader sleeps, then the post wakes it.
    ASSERT_TRUE(writer.tell('s'));
    EXPECT_TRUE(serviceWhenReadable([&] { return sm.takeWake(); }));
    EXPECT_EQ(writer.answer(), static_cast<long>(c.reports));
    reader.round = nullptr;
  }
}

// A reader may connect while its writer is still starting up (the owner
// record names the socket, the writer does not listen yet): the connection
// waits, with what the reader sent meanwhile, and the writer takes it in
// when it listens, whether it served other tables meanwhile or not. A
// writer that ends before it listens closes it, and the reader may try
// again.
TEST_F(Socket, AReaderThatConnectsBeforeItsWriterListensIsTakenInWhenItListens) {
  struct Case {
    char const* what;
    bool serves;  // the writer's process handles its descriptors meanwhile
    bool listens;
  };
  for (Case c : {Case{"the writer's process serving meanwhile", true, true},
                 Case{"the writer's process busy meanwhile", false, true},
                 Case{"the writer ending without listening", true, false}}) {
    SCOPED_TRACE(c.what);
    // 'h' serve a few rounds; 'l' listen, serve until the reader sleeps and
    // post 5 (answers the sleeping readers); 'e' end the writer and serve.
    ChildWriter writer(*root_, false, [&](char cmd, auto& w) -> long {
      if (cmd == 'l') {
        w->doEnableListen();
        for (int i = 0; i < 2000 && w->sleepingReaders() < 1; ++i) Nock::handleDescriptors(5);
        long sleeping = w->sleepingReaders();
        w->posted(5);
        return sleeping;
      }
      if (cmd == 'e') w.reset();
      for (int i = 0; i < 20; ++i) Nock::handleDescriptors(5);
      return 0;
    });
    Nock::ReaderNockSm sm(handler());
    ASSERT_TRUE(sm.connect(writer.name(), writer.table()));
    sm.sleepAt(3);
    EXPECT_TRUE(sm.sleeping());
    if (c.serves) {
      ASSERT_EQ(writer.ask('h'), 0);
    }
    if (c.listens) {
      ASSERT_TRUE(writer.tell('l'));
      EXPECT_TRUE(serviceWhenReadable([&] { return sm.admitted() && sm.takeWake(); }));
      EXPECT_EQ(writer.answer(), 1);
    } else {
      ASSERT_EQ(writer.ask('e'), 0);
      EXPECT_TRUE(serviceWhenReadable([&] { return !sm.connected(); }));
      EXPECT_FALSE(sm.admitted());
      EXPECT_TRUE(sm.wantsRetry());
    }
  }
}

// A hello that waits for its writer to listen holds the writer's
// descriptor only while its peer is there: peers that said hello and hung
// up leave the writer's process, waiting on its poll descriptor, with none
// of their descriptors.
TEST_F(Socket, AHelloWaitingForItsWriterWhosePeerHangsUpIsClosed) {
  constexpr unsigned kPeers = 40;
  std::size_t base = 0;
  // 'b' answers the descriptors open; 'p' handles descriptors until kPeers
  // more are open, 'w' waits on the poll descriptor, serving when it is
  // readable, until they are closed; each answers how many are open.
  ChildWriter writer(*root_, false, [&](char cmd, auto&) -> long {
    if (cmd == 'b') return static_cast<long>(base = openDescriptors().size());
    for (double end = Nock::now() + 10; Nock::now() < end;) {
      std::size_t open = openDescriptors().size();
      if (cmd == 'p' ? open >= base + kPeers : open <= base) break;
      if (cmd == 'p') {
        Nock::handleDescriptors(5);
        continue;
      }
      pollfd p{Nock::pollFd(), POLLIN, 0};
      if (::poll(&p, 1, 100) == 1) Nock::service(0);
    }
    return static_cast<long>(openDescriptors().size());
  });
  long open = writer.ask('b');
  ASSERT_GT(open, 0);
  std::vector<int> peers;
  for (unsigned i = 0; i < kPeers; ++i) {
    int fd = TestSupport::rawConnectWithin(std::string(writer.name().view()), 2000);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(rawSend(fd, 1, static_cast<std::uint32_t>(::getpid()), writer.table()));
    peers.push_back(fd);
  }
  ASSERT_EQ(writer.ask('p'), open + kPeers);  // each waits, with its descriptor
  for (int fd : peers) ::close(fd);
  EXPECT_EQ(writer.ask('w'), open);
}

// A forked child inherits its parent's connected reader disconnected: it
// sends nothing to, and closes nothing of, what the child keeps under the
// number the connection had, neither does the child's first service call;
// the parent's connection stays the parent's.
TEST_F(Socket, AForkedChildsReaderIsDisconnectedAndTouchesNothingOfTheChilds) {
  Nock::ReaderNockSm sm(handler());
  ASSERT_TRUE(sm.connect(Dulo::String(mySocket()), w_->tableId()));
  ASSERT_TRUE(settleUntil([&] { return sm.admitted() && w_->readers() == 1; }));
  int number = sm.fd();
  VaroTest::ChildEnd child = VaroTest::inChild([&](VaroTest::ChildLog& log) {
    log.check(!sm.connected() && sm.fd() < 0, "disconnected in the child");
    int p[2];
    if (!log.check(::pipe2(p, O_NONBLOCK) == 0 && ::dup2(p[1], number) == number, "a pipe"))
      return 1;
    sm.sequenceApplied(7);
    sm.sleep();
    sm.disconnect();
    Nock::service(0);  // the child's first call makes its own service state
    log.check(::fcntl(number, F_GETFD) >= 0, "the child's own file stays open");
    char b;
    log.check(::read(p[0], &b, 1) < 0 && errno == EAGAIN, "nothing was sent into it");
    return 0;
  });
  EXPECT_EQ(child.code, 0) << child.describe();
  sm.sequenceApplied(4);
  TestSupport::NockPeer::settle();
  EXPECT_EQ(w_->readers(), 1u);
  EXPECT_TRUE(w_->clientQuiesced(::getpid(), 4));
}

// What a connection has sent that its peer has yet to read, in bytes.
int unreadBy(int fd) {
  int queued = -1;
  return ::ioctl(fd, SIOCOUTQ, &queued) == 0 ? queued : -1;
}

// A forked child's inherited writer touches nothing of the child's: the
// numbers the parent's service state had, taken in the child by the
// child's own connections and service state, are neither written to by a
// post that would wake the parent's sleeping reader nor closed when the
// writer lets go; the parent's reader stays the parent's.
TEST_F(Socket, AForkedChildsWriterTouchesNothingOfTheChilds) {
  TestSupport::NockPeer peer(handler(), *w_);
  peer.sleep();
  ASSERT_EQ(w_->sleepingReaders(), 1u);
  std::set<int> before = openDescriptors();
  std::string name = mySocket();
  std::uint64_t table = w_->tableId();
  VaroTest::ChildEnd child = VaroTest::inChild([&](VaroTest::ChildLog& log) {
    std::set<int> open = openDescriptors();
    std::set<int> closed;
    for (int fd : before) {
      if (!open.count(fd)) closed.insert(fd);
    }
    if (!log.check(closed.size() >= 4, "the parent's service state closed at the fork")) return 1;
    // Every other free number below them taken, so that the child's own
    // connections and service state take theirs.
    int low = ::open("/dev/null", O_RDONLY);
    int filler = ::fcntl(low, F_DUPFD, *closed.rbegin() + 1);
    ::close(low);
    for (int fd = 0; fd < *closed.rbegin(); ++fd) {
      if (!open.count(fd) && !closed.count(fd)) ::dup2(filler, fd);
    }
    auto taken = [&] {
      std::set<int> now = openDescriptors();
      return std::all_of(closed.begin(), closed.end(), [&](int fd) { return now.count(fd) > 0; });
    };
    std::vector<std::unique_ptr<Nock::ReaderNockSm>> mine;
    while (!taken() && mine.size() < closed.size()) {
      mine.push_back(std::make_unique<Nock::ReaderNockSm>(handler()));
      if (!log.check(mine.back()->connect(Dulo::String(name), table), "a reader of the child's")) {
        return 1;
      }
    }
    if (!log.check(taken(), "the child's own have the parent's numbers")) return 1;
    std::vector<int> unread;
    for (auto const& r : mine) unread.push_back(unreadBy(r->fd()));
    w_->posted(9);
    w_->onDetach();
    for (int fd : closed) log.check(::fcntl(fd, F_GETFD) >= 0, fmt::format("{} stays open", fd));
    for (std::size_t i = 0; i < mine.size(); ++i) {
      log.check(mine[i]->connected() && unreadBy(mine[i]->fd()) == unread[i],
                fmt::format("nothing sent into the child's connection {}", mine[i]->fd()));
    }
    return 0;
  });
  EXPECT_EQ(child.code, 0) << child.describe();
  peer.applied(4);
  EXPECT_EQ(w_->readers(), 1u);
  EXPECT_TRUE(w_->clientQuiesced(::getpid(), 4));
}

// Children forked by another thread while this one connects and
// disconnects readers survive the fork, whatever state it caught the
// service's lists in: the child's side of the fork reads none of them and
// frees nothing. Each goes at once, as a child about to exec does.
TEST_F(Socket, ChildrenForkedByAnotherThreadWhileReadersComeAndGoSurviveTheFork) {
  constexpr int kChildren = 100;
  std::string name = mySocket();
  std::uint64_t table = w_->tableId();
  std::atomic<bool> done{false};
  std::vector<pid_t> children;
  std::thread forker([&] {
    for (int i = 0; i < kChildren; ++i) {
      pid_t pid = ::fork();
      if (pid == 0) ::_exit(0);
      if (pid > 0) children.push_back(pid);
      ::usleep(300 + 200 * (i % 5));
    }
    done = true;
  });
  while (!done) {
    Nock::ReaderNockSm sm(handler());
    sm.connect(Dulo::String(name), table);
    Nock::handleDescriptors(0);
  }
  forker.join();
  TestSupport::NockPeer::settle();
  // A child stuck in its fork handler is killed at the deadline.
  double deadline = Nock::now() + 20;
  int survived = 0;
  for (pid_t pid : children) {
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
      if (Nock::now() > deadline) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        break;
      }
      ::usleep(1000);
    }
    survived += WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  EXPECT_EQ(survived, static_cast<int>(children.size()));
  EXPECT_EQ(children.size(), static_cast<std::size_t>(kChildren));
}

// A peer that sends without pause holds no service call: each round reads
// a bounded batch of a connection's messages and a later round the rest,
// also those that came before the peer closed.
TEST_F(Socket, APeerThatSendsWithoutPauseIsReadInBatches) {
  constexpr unsigned kSent = 200;
  for (bool closes : {false, true}) {
    SCOPED_TRACE(closes ? "then closes" : "stays");
    int fd = rawConnect(mySocket());
    ASSERT_GE(fd, 0);
    std::uint32_t me = static_cast<std::uint32_t>(::getpid());
    ASSERT_TRUE(rawSend(fd, 1, me, w_->tableId()));
    ASSERT_TRUE(settleUntil([&] { return w_->readers() == 1; }));
    char welcome[16];
    ASSERT_EQ(::recv(fd, welcome, sizeof welcome, 0), 16);  // as a reader does
    std::uint64_t before = w_->sequencesProcessed();
    for (unsigned i = 1; i <= kSent; ++i) ASSERT_TRUE(rawSend(fd, 2, me, i));
    if (closes) ::close(fd);
    Nock::handleDescriptors(1000);
    std::uint64_t first = w_->sequencesProcessed() - before;
    EXPECT_GT(first, 0u);
    EXPECT_LT(first, kSent);
    EXPECT_TRUE(settleUntil([&] { return w_->sequencesProcessed() - before == kSent; }));
    if (!closes) ::close(fd);
    EXPECT_TRUE(settleUntil([&] { return w_->readers() == 0; }));
    EXPECT_EQ(w_->sequencesProcessed() - before, kSent);
  }
}

TEST(SocketName, CarriesThePidOfTheProcessThatBoundIt) {
  struct Case {
    char const* name;
    int pid;
  };
  for (Case c : {Case{"vede-shocket-123", 123}, Case{"vede-shocket-123-0a1b2c3d", 123},
                 Case{"vede-shocket-7-f", 7}, Case{"vede-shocket-123-", 0},
                 Case{"vede-shocket-123-0A1B", 0}, Case{"vede-shocket-123-1-2", 0},
                 Case{"vede-shocket--1a", 0}, Case{"vede-shocket-12x", 0},
                 Case{"vede-shocket-123-0123456789abcdef0", 0}, Case{"shocket-123", 0},
                 Case{"", 0}}) {
    EXPECT_EQ(SharedMem::ShocketName::ShocketNameIs(Dulo::String(c.name)).pid, c.pid) << c.name;
  }
}

}  // namespace
