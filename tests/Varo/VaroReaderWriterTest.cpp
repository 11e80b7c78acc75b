// Plain readers over tables that a real writer keeps: what they see of
// writes, rewrites, removals and direct writes, the writer's size, files of
// another table, and writers killed with readers attached (kill -9 of a
// writer process inside and outside its critical section, then the next
// writer's wipe).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "Varo/VaroReader.h"
#include "Varo/helpers/WriterTestSupport.h"

namespace {

using namespace WriterTest;
using Reader = Varo::VaroReader<Ops>;

constexpr char const* kTable = "t/e2e";

Key keyOf(std::uint32_t id) { return Key{id * 0x9e3779b1u, id}; }
// An entry of key `id` at `version`; its payload words tell a torn copy.
E entryOf(std::uint32_t id, std::uint32_t version) { return E(keyOf(id), version * 16); }
bool wellFormed(E const& e) {
  for (unsigned i = 0; i < E::kWords; ++i) {
    if (e.p.v[i] != e.p.v[0] + i) return false;
  }
  return true;
}

class ReaderWriter : public WriterDir {
 protected:
  std::unique_ptr<Reader> reader(char const* name = kTable) {
    return std::make_unique<Reader>(handler(), name, Ops(), nullptr);
  }
  std::unique_ptr<W> writer(Varo::MapDescriptor d = shared(), char const* name = kTable) {
    auto w = makeWriter(d, name);
    EXPECT_TRUE(w->initialize("none"));
    return w;
  }
  // The entries a reader sees in a full walk, by key id (value / 16).
  static std::map<std::uint32_t, std::uint32_t> walk(Reader& r) {
    std::map<std::uint32_t, std::uint32_t> out;
    E e;
    Varo::IterHint hint;
    for (bool more = r.first(e, hint); more; more = r.next(e.fwkKey(), e, hint)) {
      EXPECT_TRUE(wellFormed(e));
      EXPECT_TRUE(out.emplace(e.key.id, e.value() / 16).second) << "twice: " << e.key.id;
    }
    return out;
  }
  // The version a lookup answers for `id`, 0 when absent.
  static std::uint32_t versionOf(Reader& r, std::uint32_t id) {
    bool found = false;
    E const* e = r.lookup(keyOf(id), found, nullptr);
    if (!found) return 0;
    EXPECT_TRUE(wellFormed(*e));
    EXPECT_EQ(e->key, keyOf(id));
    return e->value() / 16;
  }
  std::string contents(std::string const& file) const {
    std::ifstream in(path(kTable, file));
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
};

TEST_F(ReaderWriter, SeesWritesRewritesAndRemovals) {
  auto w = writer();
  for (std::uint32_t i = 1; i <= 200; ++i) w->write(entryOf(i, 1), true);
  auto r = reader();
  ASSERT_TRUE(r->initialize("e"));
  EXPECT_EQ(r->fenixId(), w->fenixId());
  EXPECT_EQ(r->members(), 200u);
  for (std::uint32_t i = 1; i <= 200; i += 2) w->write(entryOf(i, 2), true);
  for (std::uint32_t i = 2; i <= 200; i += 4) {
    E out;
    w->remove(keyOf(i), out);
  }
  std::map<std::uint32_t, std::uint32_t> expected;
  for (std::uint32_t i = 1; i <= 200; ++i) {
    if (i % 4 == 2) continue;
    expected[i] = i % 2 ? 2 : 1;
  }
  EXPECT_EQ(walk(*r), expected);
  for (std::uint32_t i = 1; i <= 200; ++i) {
    EXPECT_EQ(versionOf(*r, i), expected.count(i) ? expected[i] : 0) << i;
  }
  EXPECT_EQ(r->capacity(), w->capacity());
  EXPECT_EQ(r->buckets(), w->buckets());
  w->slotTable().header()->scratchpadIs(0xabcdef);
  EXPECT_EQ(r->scratchpad(), 0xabcdefu);
}

TEST_F(ReaderWriter, MaxSizeIsTheWriters) {
  for (unsigned size : {1u, 64u, 1000u, 1u << 20}) {
    SCOPED_TRACE(size);
    std::string name = "t/size" + std::to_string(size);
    auto w = writer(shared(size), name.c_str());
    auto r = reader(name.c_str());
    ASSERT_TRUE(r->initialize("e"));
    EXPECT_EQ(r->maxSize(), w->maxSize());
    EXPECT_EQ(r->maxSize(), size);
  }
}

TEST_F(ReaderWriter, DirectWriteIsSeenOnlyOnceCommitted) {
  auto w = writer();
  w->write(entryOf(1, 1), true);
  auto r = reader();
  ASSERT_TRUE(r->initialize("e"));
  struct Case {
    char const* what;
    std::uint32_t id;
    std::uint32_t before, after;
  };
  Case cases[] = {{"new key", 2, 0, 5}, {"existing key", 1, 1, 6}};
  for (auto const& c : cases) {
    SCOPED_TRACE(c.what);
    w->directWrite(entryOf(c.id, c.after));
    EXPECT_EQ(versionOf(*r, c.id), c.before);
    EXPECT_EQ(walk(*r).count(c.id) ? walk(*r)[c.id] : 0u, c.before);
    w->directCommit();
    EXPECT_EQ(versionOf(*r, c.id), c.after);
  }
}

// A reader of one table pointed at the files of a table of another entry
// size: validation fails, the marker says why, and the table's files are
// left as they were.
TEST_F(ReaderWriter, FilesOfAnotherTableFailValidation) {
  auto w = writer();
  for (std::uint32_t i = 1; i <= 10; ++i) w->write(entryOf(i, 1), true);
  struct stat before;
  ASSERT_EQ(::stat(path(kTable, "slots").c_str(), &before), 0);
  std::string slots = contents("slots"), buckets = contents("buckets");
  Varo::VaroReader<QuietOps> other(handler(), kTable, QuietOps(), nullptr);
  Traces traces;
  EXPECT_FALSE(other.initialize("e"));
  EXPECT_TRUE(traces.has("failed to validate slots"));
  EXPECT_EQ(other.mountStatus(), Mem::MountStatus::notMounted);
  ASSERT_TRUE(exists(kTable, "corruption-detected"));
  EXPECT_THAT(contents("corruption-detected"), ::testing::HasSubstr("bad entry size:28"));
  EXPECT_EQ(contents("slots"), slots);
  EXPECT_EQ(contents("buckets"), buckets);
  // The writer's own check clears the marker again.
  w->validateFiles();
  EXPECT_FALSE(exists(kTable, "corruption-detected"));
}

// Files dated past January 2038: a reader initialises from them and a
// restarting writer keeps them with their entries and incarnation. (They
// are dated with the system's touch, which needs nothing of this build's
// own time_t.)
TEST_F(ReaderWriter, FilesDatedPast2038AreReadAndKept) {
  SharedMem::FenixId id{0};
  {
    auto w = writer();
    for (std::uint32_t i = 1; i <= 3; ++i) w->write(entryOf(i, 1), true);
    id = w->fenixId();
  }
  for (std::string const& f : filesOf(kTable)) {
    std::string file = path(kTable, f);
    pid_t pid = ::fork();
    if (pid == 0) {
      ::execlp("touch", "touch", "-d", "2040-01-01 00:00:00", file.c_str(), nullptr);
      ::_exit(127);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << f;
  }
  struct stat st;
  ASSERT_EQ(::stat(path(kTable, "slots").c_str(), &st), 0);
  ASSERT_GT(st.st_mtime, time_t{0x7fffffff});
  auto r = reader();
  ASSERT_TRUE(r->initialize("e"));
  EXPECT_EQ(versionOf(*r, 2), 1u);
  Traces traces;
  auto w = writer();
  EXPECT_TRUE(traces.has("slotsAttached:2"));
  EXPECT_EQ(w->members(), 3u);
  EXPECT_EQ(w->fenixId().value, id.value);
}

// Damaged files in the table's directory: the reader answers with false
// and a trace, leaves the marker only when it could check the files, and
// changes none of them.
TEST_F(ReaderWriter, DamagedFilesFailCleanly) {
  struct Case {
    char const* what;
    char const* file;
    std::string bytes;  // the file's new contents
    char const* trace;
    bool marker;
  };
  std::string garbage(4096, '\x5a');
  Case cases[] = {
      {"slots cut short", "slots", std::string(100, '\0'), "failed to validate slots", true},
      {"slots overwritten", "slots", garbage, "failed to validate slots", true},
      {"slots empty", "slots", "", "failed to attach to slots", false},
      {"buckets cut short", "buckets", std::string(10, '\0'), "failed to attach to buckets",
       false},
      {"buckets overwritten", "buckets", garbage, "failed to attach to buckets", false},
      {"fenix cut short", "fenix", "abc", "failed to read fenix file", false},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    {
      auto w = writer();
      for (std::uint32_t i = 1; i <= 50; ++i) w->write(entryOf(i, 1), true);
    }
    {
      std::ofstream out(path(kTable, c.file), std::ios::binary | std::ios::trunc);
      out << c.bytes;
    }
    std::vector<std::string> files = filesOf(kTable);
    std::map<std::string, std::string> before;
    for (auto const& f : files) before[f] = contents(f);
    auto r = reader();
    Traces traces;
    EXPECT_FALSE(r->initialize("e"));
    EXPECT_TRUE(traces.has(c.trace));
    EXPECT_EQ(r->mountStatus(), Mem::MountStatus::notMounted);
    EXPECT_EQ(exists(kTable, "corruption-detected"), c.marker);
    for (auto const& f : files) EXPECT_EQ(contents(f), before[f]) << f;
  }
}

// ------------------------------------------------------------ kill -9

// A writer in a child process: writes keys 1..n at version 1 (and, when
// asked, stages a direct write), tells the parent through the pipe and
// waits to be killed.
enum class Staged { kNone, kNewKey, kRewrite };
constexpr std::uint32_t kStagedNew = 999;

pid_t startWriter(std::uint32_t first, std::uint32_t n, Staged staged, std::uint32_t version) {
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    char ok = 'n';
    try {
      auto w = makeWriter(shared(), kTable);
      if (w->initialize("none")) {
        for (std::uint32_t i = first; i < first + n; ++i) w->write(entryOf(i, version), true);
        if (staged == Staged::kNewKey) w->directWrite(entryOf(kStagedNew, 7));
        if (staged == Staged::kRewrite) w->directWrite(entryOf(first, 7));
        ok = static_cast<char>('0' + w->fenixId().generation());
      }
      if (::write(fds[1], &ok, 1) != 1) ::_exit(3);
      for (;;) ::pause();
    } catch (...) {
      ::_exit(2);
    }
  }
  ::close(fds[1]);
  char c = 0;
  bool ready = ::read(fds[0], &c, 1) == 1 && c != 'n';
  ::close(fds[0]);
  if (!ready) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return -1;
  }
  return pid;
}

void killWriter(pid_t pid) {
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFSIGNALED(status));
}

class ReaderWriterKilled : public ReaderWriter {};

TEST_F(ReaderWriterKilled, ReadersOutliveTheWriterAndFollowTheNext) {
  struct Case {
    char const* what;
    Staged staged;
    bool wiped;  // the next writer finds the files left inside an update
  };
  Case cases[] = {{"killed with a new key staged", Staged::kNewKey, true},
                  {"killed with a rewrite staged", Staged::kRewrite, true},
                  {"killed outside its critical section", Staged::kNone, false}};
  for (auto const& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    pid_t first = startWriter(1, 100, c.staged, 1);
    ASSERT_GT(first, 0);
    auto attached = reader();
    ASSERT_TRUE(attached->initialize("e"));
    SharedMem::FenixId oldId = attached->fenixId();
    killWriter(first);

    // Every committed entry, never the staged one, from the reader that was
    // attached and from one that attaches now.
    std::map<std::uint32_t, std::uint32_t> committed;
    for (std::uint32_t i = 1; i <= 100; ++i) committed[i] = 1;
    auto late = reader();
    ASSERT_TRUE(late->initialize("e"));
    for (Reader* r : {attached.get(), late.get()}) {
      EXPECT_EQ(walk(*r), committed);
      EXPECT_EQ(versionOf(*r, kStagedNew), 0u);
      EXPECT_EQ(versionOf(*r, 1), 1u);
    }
    late.reset();

    // The next writer: wipes and formats again after a death inside an
    // update, else carries on with the files.
    pid_t next = startWriter(500, 50, Staged::kNone, 3);
    ASSERT_GT(next, 0);
    auto fresh = reader();
    ASSERT_TRUE(fresh->initialize("e"));
    std::map<std::uint32_t, std::uint32_t> now;
    if (!c.wiped) now = committed;
    for (std::uint32_t i = 500; i < 550; ++i) now[i] = 3;
    EXPECT_EQ(walk(*fresh), now);
    if (c.wiped) {
      EXPECT_EQ(fresh->fenixId().generation(), oldId.generation() + 1);
    } else {
      EXPECT_EQ(fresh->fenixId(), oldId);
    }
    // The reader attached before keeps answering; after a wipe from the
    // old files, which it maps until it detaches.
    if (c.wiped) {
      EXPECT_EQ(walk(*attached), committed);
      EXPECT_EQ(versionOf(*attached, 500), 0u);
    }
    EXPECT_EQ(versionOf(*attached, 1), 1u);
    attached->detach(false);
    ASSERT_TRUE(attached->initialize("again"));
    EXPECT_EQ(attached->fenixId(), fresh->fenixId());
    EXPECT_EQ(walk(*attached), now);
    killWriter(next);
  }
}

}  // namespace
