// Writers in real processes: one writer per table (the writer lock), what a
// writer killed with SIGKILL leaves to the next one, and readers in other
// processes following a writer's updates without ever seeing a torn entry.
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <fstream>
#include <map>

#include "Varo/helpers/WriterTestSupport.h"
#include "VaroCore/helpers/IndexTestSupport.h"
#include "support/ServiceUntil.h"

namespace {

using namespace WriterTest;

constexpr char kTable[] = "t/entry";

// A child process running `body` with a pipe to tell the parent it is
// ready; it exits with body's code. A body that is to be killed holds on
// with holdOn(), its objects alive. Every step waits for the child itself
// (its byte, its end), never for time; a child still running when the test
// ends, say after a failed assertion, is killed, so none outlives it.
struct Child {
  pid_t pid = -1;
  int ready = -1;
  std::string error;

  template <class F>
  explicit Child(F body) {
    int fds[2];
    if (::pipe(fds) != 0) {
      error = std::string("pipe: ") + std::strerror(errno);
      return;
    }
    pid = ::fork();
    if (pid == 0) {
      ::close(fds[0]);
      int code = 100;
      try {
        code = body(fds[1]);
      } catch (...) {
        code = 101;
      }
      ::_exit(code);
    }
    if (pid < 0) error = std::string("fork: ") + std::strerror(errno);
    ::close(fds[1]);
    if (pid > 0) {
      ready = fds[0];
    } else {
      ::close(fds[0]);
    }
  }
  // Waits for the child's "ready" byte; a child that ends without sending
  // it is reaped and its end described.
  ::testing::AssertionResult awaitReady() {
    if (pid <= 0) return ::testing::AssertionFailure() << "no child: " << error;
    char c;
    ssize_t n;
    do {
      n = ::read(ready, &c, 1);
    } while (n < 0 && errno == EINTR);
    if (n == 1) return ::testing::AssertionSuccess();
    int status = reap();
    return ::testing::AssertionFailure()
           << "child ended before it was ready: "
           << (WIFEXITED(status) ? "exit " + std::to_string(WEXITSTATUS(status))
                                 : "signal " + std::to_string(WTERMSIG(status)));
  }
  void kill9() {
    if (pid <= 0 || reaped_) return;
    ::kill(pid, SIGKILL);
    reap();
  }
  int wait() {
    int status = reap();
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  ~Child() {
    kill9();
    if (ready >= 0) ::close(ready);
  }

 private:
  // Waits for the child's end (once); its status.
  int reap() {
    if (pid > 0 && !reaped_) {
      while (::waitpid(pid, &status_, 0) < 0 && errno == EINTR) {
      }
      reaped_ = true;
    }
    return status_;
  }
  bool reaped_ = false;
  int status_ = 0;
};

void tellReady(int fd) {
  char c = 'r';
  if (::write(fd, &c, 1) != 1) ::_exit(102);
}

[[noreturn]] void holdOn() {
  for (;;) ::pause();
}

Key keyOf(std::uint32_t i) { return Key{i * 2654435761u, i}; }

class Processes : public WriterDir {
 protected:
  std::string bytes(char const* f) {
    std::ifstream in(path(kTable, f), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

TEST_F(Processes, ASecondWriterIsRefusedWhileTheFirstLives) {
  Child first([](int ready) -> int {
    auto w = makeWriter(shared());
    w->initialize("none");
    for (std::uint32_t i = 0; i < 10; ++i) w->write(E(keyOf(i), i), true);
    tellReady(ready);
    holdOn();
  });
  ASSERT_TRUE(first.awaitReady());
  std::map<std::string, std::string> before;
  for (char const* f : {"slots", "buckets", "notifications", "fenix", "owner"}) before[f] = bytes(f);
  auto second = makeWriter(shared());
  try {
    second->initialize("none");
    ADD_FAILURE() << "no exception";
  } catch (Dulo::InvalidInitializeException const& e) {
    std::string m(e.msg().view());
    EXPECT_NE(m.find("is held by another process (recorded writer pid " + std::to_string(first.pid)),
              std::string::npos)
        << m;
  }
  for (auto const& [f, b] : before) EXPECT_EQ(bytes(f.c_str()), b) << f;
  EXPECT_EQ(second->mountStatus(), Mem::MountStatus::notMounted);
  // A forced cleanup does not take the lock from a live process either.
  EXPECT_THROW(second->cleanup(), Dulo::InvalidInitializeException);
  EXPECT_EQ(filesOf(kTable).size(), 5u);
  // Once the first writer is killed the lock is free, and the table intact.
  first.kill9();
  Traces traces;
  ASSERT_TRUE(second->initialize("none"));
  EXPECT_TRUE(traces.has("slotsAttached:2"));
  EXPECT_EQ(second->members(), 10u);
}

// A reader may connect to a writer that is still starting up: its hello
// waits for the writer to listen. A writer whose start is refused (another
// process holds the table) will not listen: it closes that connection, and
// the reader may try again.
TEST_F(Processes, AWriterWhoseStartIsRefusedClosesTheReadersThatWaitedForIt) {
  Child first([](int ready) -> int {
    auto w = makeWriter(shared());
    w->initialize("none");
    tellReady(ready);
    holdOn();
  });
  ASSERT_TRUE(first.awaitReady());
  auto second = makeWriter(shared());
  Nock::ReaderNockSm reader(handler());
  ASSERT_TRUE(reader.connect(Nock::ShocketAcceptSm::shocketAcceptSm().socketName(),
                             second->notificationWriter().nockSm().tableId()));
  for (int i = 0; i < 5; ++i) Nock::handleDescriptors(1);  // the hello waits for the writer
  ASSERT_TRUE(reader.connected());
  EXPECT_THROW(second->initialize("none"), Dulo::InvalidInitializeException);
  EXPECT_TRUE(TestSupport::serviceWhenReadable([&] { return !reader.connected(); }, 10));
  EXPECT_FALSE(reader.admitted());
  EXPECT_TRUE(reader.wantsRetry());
}

TEST_F(Processes, AWriterKilledInsideADirectWriteLosesTheTable) {
  Child writer([](int ready) -> int {
    auto w = makeWriter(shared());
    w->initialize("none");
    for (std::uint32_t i = 0; i < 10; ++i) w->write(E(keyOf(i), i), true);
    w->directWrite(E(keyOf(100), 100));
    tellReady(ready);
    holdOn();
  });
  ASSERT_TRUE(writer.awaitReady());
  writer.kill9();
  Mem::OxuRootPath root(handler(), Dulo::String(kTable), true);
  SharedMem::FenixId old = SharedMem::FenixFile(handler(), root, false).read();
  ASSERT_NE(old.value, 0u);
  auto next = makeWriter(shared());
  Traces traces;
  ASSERT_TRUE(next->initialize("none"));
  EXPECT_TRUE(traces.inOrder({
      "bad critical section runtimeFlags:1",
      "failed to validate existing files",
      "expectReattach: true, attachResult: 0",
      fmt::format("all entries from {} will be lost", next->rootPath()),
      "re-formatted successfully",
  }));
  SharedMem::FenixId raised = old;
  raised.nextGeneration();
  EXPECT_EQ(next->fenixId().value, raised.value);
  EXPECT_EQ(SharedMem::FenixFile(handler(), root, false).read().value, raised.value);
  EXPECT_EQ(next->members(), 0u);
  EXPECT_TRUE(next->validate());
}

TEST_F(Processes, AWriterKilledBetweenUpdatesLeavesEveryEntry) {
  Child writer([](int ready) -> int {
    auto w = makeWriter(shared());
    w->initialize("none");
    for (std::uint32_t i = 0; i < 300; ++i) w->write(E(keyOf(i), i), true);
    E out;
    for (std::uint32_t i = 0; i < 300; i += 3) w->remove(keyOf(i), out);
    w->directWrite(E(keyOf(1), 5000));
    w->directCommit();
    tellReady(ready);
    holdOn();
  });
  ASSERT_TRUE(writer.awaitReady());
  writer.kill9();
  Mem::OxuRootPath root(handler(), Dulo::String(kTable), true);
  SharedMem::FenixId old = SharedMem::FenixFile(handler(), root, false).read();
  auto next = makeWriter(shared());
  Traces traces;
  ASSERT_TRUE(next->initialize("none"));
  EXPECT_TRUE(traces.has("slotsAttached:2"));
  EXPECT_TRUE(traces.has("mapAttached:2"));
  EXPECT_TRUE(traces.has("baldoAttached:2"));
  EXPECT_FALSE(traces.hasPrefix("all entries from "));
  EXPECT_EQ(next->fenixId().value, old.value);
  EXPECT_EQ(next->members(), 200u);
  for (std::uint32_t i = 0; i < 300; ++i) {
    bool found;
    auto const* e = next->lookup(keyOf(i), found, nullptr);
    EXPECT_EQ(found, i % 3 != 0) << i;
    if (found) {
      EXPECT_EQ(e->value(), i == 1 ? 5000u : i) << i;
    }
  }
  EXPECT_TRUE(next->validate());
}

// ------------------------------------------------------ readers follow

// An entry tells a torn copy: value words count up from key id * 1000 plus
// a version.
E versioned(std::uint32_t id, std::uint32_t version) { return E(keyOf(id), id * 1000 + version); }
bool wellFormed(E const& e) {
  if (e == E()) return true;
  for (unsigned i = 1; i < E::kWords; ++i)
    if (e.p.v[i] != e.p.v[0] + i) return false;
  return e.p.v[0] / 1000 == e.key.id && e.key == keyOf(e.key.id);
}

constexpr std::uint32_t kKeys = 400;
constexpr int kReaderCount = 3;

// Set by the parent once every reader is done: the writer stops then.
std::atomic<int>* stopFlag() {
  static auto* flag = static_cast<std::atomic<int>*>(
      ::mmap(nullptr, sizeof(std::atomic<int>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  return flag;
}

int runWriter(int ready) {
  Varo::MapDescriptor d = shared(4096);
  d.shrinkSlots_ = true;
  d.shrinkBuckets_ = true;
  auto w = makeWriter(d);
  w->initialize("none");
  for (std::uint32_t i = 0; i < kKeys; ++i) w->write(versioned(i, 0), true);
  tellReady(ready);
  E out;
  for (std::uint32_t round = 1; round < 1000 && !stopFlag()->load(); ++round) {
    // Rewrite, stage and commit, then drain most keys (compaction, bucket
    // halving) and put them back (growth, doubling).
    for (std::uint32_t i = 0; i < kKeys; ++i) w->write(versioned(i, round), true);
    for (std::uint32_t i = 0; i < kKeys; i += 7) {
      E* staged = w->directWrite(versioned(i, round));
      for (unsigned k = 0; k < E::kWords; ++k) staged->p.v[k] = i * 1000 + round + 500 + k;
      w->directCommit();
    }
    for (std::uint32_t i = 0; i < kKeys; ++i)
      if (i % 16) w->remove(keyOf(i), out);
    w->service();
    for (std::uint32_t i = 0; i < kKeys; ++i)
      if (i % 16) w->write(versioned(i, round), true);
  }
  return w->validate() ? 0 : 3;
}

int runReader(int ready) {
  IndexTest::TestReader<Ops> r(kTable);
  if (!r.attach()) return 10;
  tellReady(ready);
  unsigned torn = 0;
  std::uint64_t copies = 0;
  for (unsigned pass = 0; pass < 300; ++pass) {
    for (std::uint32_t i = 0; i < kKeys; i += 5) {
      bool found;
      E copy;
      try {
        r.lookup(keyOf(i), found, &copy);
      } catch (Dulo::Exception const&) {
        continue;  // a resize the reader had not followed yet; asked again
      }
      if (found && !wellFormed(copy)) ++torn;
      copies += found;
    }
    try {
      for (E const& e : r.all()) {
        torn += !wellFormed(e);
        ++copies;
      }
    } catch (Dulo::Exception const&) {
    }
  }
  if (torn) return 20;
  return copies > 1000 ? 0 : 21;
}

TEST_F(Processes, ReadersNeverSeeATornEntry) {
  stopFlag()->store(0);
  Child writer([](int ready) { return runWriter(ready); });
  ASSERT_TRUE(writer.awaitReady());
  std::vector<std::unique_ptr<Child>> readers;
  for (int i = 0; i < kReaderCount; ++i) {
    readers.push_back(std::make_unique<Child>([](int ready) { return runReader(ready); }));
    ASSERT_TRUE(readers.back()->awaitReady());
  }
  for (auto& r : readers) EXPECT_EQ(r->wait(), 0);
  stopFlag()->store(1);
  EXPECT_EQ(writer.wait(), 0);
}

}  // namespace
