// A writer facade in child processes and a plain reader facade in the test
// process on one table, each driving only the mounters' service call. The
// writer is killed once outside its critical section (the next writer
// starts on the intact files under the same incarnation) and once inside it
// (the next writer wipes and re-formats): each time the reader detaches,
// attaches again by itself and ends with the writer's entries.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "Varo/VaroMap.h"
#include "Varo/helpers/WriterTestSupport.h"

namespace {

using WriterTest::E;
using WriterTest::Key;
using WriterTest::Ops;

constexpr char kTable[] = "t/process";

struct Facade : Varo::VaroMap<Ops> {
  std::vector<std::string> fired;
  Facade() {
    nameIs(Dulo::String(kTable));
    notify_.quiescedNotify = [this](bool q) { fired.push_back(q ? "quiesced:1" : "quiesced:0"); };
    notify_.mountStatusNotify = [this] {
      fired.push_back("mountStatus:" + std::to_string(impl_->mountStatus()));
    };
    implIs(createDefaultLocalWriter(debugHandler()));
  }
  using VaroMap::impl_;
};

// How a writer child ends: killed by the test while idle, or killing
// itself with a direct write open (inside its critical section).
enum class End { killedIdle, diesInCriticalSection };

struct Child {
  pid_t pid = -1;
  int fd = -1;
};

// Starts a writer process that writes `entries` and reports its fenix id.
Child startWriter(std::map<std::uint32_t, std::uint32_t> const& entries, End end) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    Facade w;
    Varo::MapDescriptor d = WriterTest::shared(1024);
    w.init(d);
    for (auto [k, v] : entries) w.safeWrite(E(Key{k, k}, v));
    if (end == End::diesInCriticalSection) w.impl_->directWrite(E(Key{999, 999}, 1));
    std::uint32_t fenix = w.fenixId();
    if (::write(fds[1], &fenix, sizeof fenix) != sizeof fenix) ::_exit(2);
    if (end == End::diesInCriticalSection) ::raise(SIGKILL);
    for (;;) ::pause();
  }
  ::close(fds[1]);
  return Child{pid, fds[0]};
}

std::uint32_t readyFenix(Child const& c) {
  pollfd p{c.fd, POLLIN, 0};
  if (::poll(&p, 1, 20000) != 1) return 0;
  std::uint32_t fenix = 0;
  if (::read(c.fd, &fenix, sizeof fenix) != sizeof fenix) return 0;
  return fenix;
}

void reap(Child const& c, bool kill) {
  if (kill) ::kill(c.pid, SIGKILL);
  int status;
  ::waitpid(c.pid, &status, 0);
  ::close(c.fd);
}

// Services the mounters until the reader's state is `attached`.
bool serviceUntil(Facade& r, bool attached) {
  for (int i = 0; i < 2000; ++i) {
    Mem::Sentry::serviceAll();
    bool now = dynamic_cast<Varo::VaroReader<Ops>*>(r.impl_) != nullptr;
    if (now == attached) return true;
    ::usleep(5000);
  }
  return false;
}

std::map<std::uint32_t, std::uint32_t> contents(Facade const& r) {
  std::map<std::uint32_t, std::uint32_t> out;
  E e;
  Varo::IterHint hint{};
  for (bool more = r.impl_->first(e, hint); more; more = r.impl_->next(e.key, e, hint))
    out[e.key.id] = e.value();
  return out;
}

class VaroMapProcessTest : public WriterTest::WriterDir {};

TEST_F(VaroMapProcessTest, ReaderFollowsRestartsAndWipes) {
  Facade r;
  Varo::MapDescriptor d = WriterTest::shared();
  d.type_ = Varo::kReader;
  r.init(d);

  std::map<std::uint32_t, std::uint32_t> table{{1, 10}, {2, 20}, {3, 30}};
  Child first = startWriter(table, End::killedIdle);
  std::uint32_t fenix1 = readyFenix(first);
  ASSERT_NE(fenix1, 0u);
  ASSERT_TRUE(serviceUntil(r, true));
  EXPECT_EQ(contents(r), table);
  EXPECT_EQ(r.fenixId().value, fenix1);

  // Killed while idle: the next writer keeps the files and the incarnation.
  reap(first, true);
  ASSERT_TRUE(serviceUntil(r, false));
  table[4] = 40;
  Child second = startWriter({{4, 40}}, End::diesInCriticalSection);
  std::uint32_t fenix2 = readyFenix(second);
  EXPECT_EQ(fenix2, fenix1);
  reap(second, false);
  // The second writer died inside its critical section before the reader
  // could see it: the third wipes the files under a new incarnation.
  ASSERT_TRUE(serviceUntil(r, false));
  std::map<std::uint32_t, std::uint32_t> fresh{{7, 70}, {8, 80}};
  Child third = startWriter(fresh, End::killedIdle);
  std::uint32_t fenix3 = readyFenix(third);
  ASSERT_NE(fenix3, 0u);
  EXPECT_NE(fenix3, fenix1);
  ASSERT_TRUE(serviceUntil(r, true));
  EXPECT_EQ(contents(r), fresh);
  EXPECT_EQ(r.fenixId().value, fenix3);
  reap(third, true);
  ASSERT_TRUE(serviceUntil(r, false));

  // The reader never saw the second writer (it died before the next
  // service call): two attaches, each followed by its detach.
  EXPECT_EQ(r.fired, (std::vector<std::string>{"quiesced:1", "mountStatus:1", "quiesced:0",
                                               "mountStatus:0", "quiesced:1", "mountStatus:1",
                                               "quiesced:0", "mountStatus:0"}));
  r.controlDetach();
}

}  // namespace
