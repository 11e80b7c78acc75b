// A bound writer in a child process and a bound shadow reader in the test
// process on one table: every change the writer entity makes reaches the
// reader entity's Notify, in order; the first synchronisation reaches it
// only when it is synchronous.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "Varo/helpers/WriterTestSupport.h"
#include "VorlVaro/helpers/TestTable.h"
#include "platform/Nock.h"

namespace {

using namespace BindingTest;

Entry counted(unsigned index, std::uint64_t counter) {
  Entry e = entry(index);
  e.counterKeyIs(FlexCounters::CounterIndex(counter));
  return e;
}

bool readable(int fd, int timeoutMs) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, timeoutMs) == 1;
}

// The writer entity: entries 1 to 3, then, once a reader is connected and
// the test says go, the script's changes, each after the reader applied
// the one before. One byte on `out` says ready, one more says done.
[[noreturn]] void writerProcess(char const* entity, int in, int out) {
  CounterTable w(entity);
  w.map_.init(WriterTest::shared(1024));
  for (unsigned i = 1; i <= 3; ++i) w.map_.safeWrite(counted(i, i));
  char c = 'r';
  if (::write(out, &c, 1) != 1) ::_exit(2);
  while (!readable(in, 0) || w.map_.writerCounters().readers == 0) Nock::service(1);
  if (::read(in, &c, 1) != 1) ::_exit(3);
  auto settle = [&] {
    for (int i = 0; i < 20000 && !w.map_.quiesced(); ++i) Nock::service(1);
    if (!w.map_.quiesced()) ::_exit(4);
  };
  w.map_.safeWrite(counted(4, 4));
  settle();
  w.map_.safeWrite(counted(2, 22));
  settle();
  w.map_.safeRemove(key(1));
  settle();
  w.map_.safeWrite(counted(5, 5));
  settle();
  c = 'd';
  if (::write(out, &c, 1) != 1) ::_exit(5);
  for (;;) Nock::service(100);
}

std::vector<std::string> notifies(std::vector<std::string> const& events) {
  std::vector<std::string> out;
  for (auto const& e : events)
    if (e.rfind("notify:", 0) == 0) out.push_back(e);
  return out;
}

class BindingProcessTest : public WriterTest::WriterDir {};

TEST_F(BindingProcessTest, WriterChangesReachTheShadowEntityInOrder) {
  struct Case {
    char const* entity;  // one table each
    bool synchronous;
    std::vector<std::string> firstSync;
  };
  Case const cases[] = {{"async", false, {}},
                        {"sync", true, {"notify:1", "notify:2", "notify:3"}}};
  for (auto const& c : cases) {
    SCOPED_TRACE(c.synchronous ? "synchronous" : "asynchronous");
    int toWriter[2], fromWriter[2];
    ASSERT_EQ(::pipe(toWriter), 0);
    ASSERT_EQ(::pipe(fromWriter), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
      ::close(toWriter[1]);
      ::close(fromWriter[0]);
      writerProcess(c.entity, toWriter[0], fromWriter[1]);
    }
    ::close(toWriter[0]);
    ::close(fromWriter[1]);
    char byte = 0;
    ASSERT_TRUE(readable(fromWriter[0], 20000));
    ASSERT_EQ(::read(fromWriter[0], &byte, 1), 1);

    {
      CounterTable r(c.entity);
      Varo::MapDescriptor d = WriterTest::shared();
      d.type_ = Varo::VaroType::shadow;
      d.synchronousStart_ = c.synchronous;
      // The writer is up: init's first post attaches at once.
      r.map_.init(d);
      EXPECT_EQ(r.map_.mountStatus(), Mem::MountStatus::synced);
      EXPECT_EQ(notifies(r.events), c.firstSync);
      EXPECT_EQ(std::count(r.events.begin(), r.events.end(), "mountStatus"), 2);
      EXPECT_TRUE(r.map_.lookupOptional(key(3)).engaged());
      r.events.clear();

      byte = 'g';
      ASSERT_EQ(::write(toWriter[1], &byte, 1), 1);
      bool done = false;
      for (int i = 0; i < 20000 && !done; ++i) {
        Nock::service(1);
        done = readable(fromWriter[0], 0);
      }
      ASSERT_TRUE(done);
      EXPECT_EQ(notifies(r.events),
                (std::vector<std::string>{"notify:4", "notify:2", "notify:1", "notify:5"}));
      auto changed = r.map_.lookupOptional(key(2));
      ASSERT_TRUE(changed.engaged());
      EXPECT_EQ(changed.value().counterKey().value(), 22u);
      EXPECT_FALSE(r.map_.lookupOptional(key(1)).engaged());
      r.map_.controlDetach();
    }
    ::kill(pid, SIGKILL);
    int status;
    ::waitpid(pid, &status, 0);
    ::close(toWriter[1]);
    ::close(fromWriter[0]);
  }
}

}  // namespace
