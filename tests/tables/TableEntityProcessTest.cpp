// Table entities across processes: a writer process owns a table through
// its entity and changes it with the entity's mutators; a plain-reader
// entity of the same name in the test process attaches, reads and iterates
// the writer's entries through the type runtime, refuses writes, and
// follows the writer's end through its control.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <string>

#include "Varo/helpers/WriterTestSupport.h"
#include "tables/helpers/TableEntities.h"

namespace {

using namespace TableEntities;
using T = CounterHwKeyMapTable;
using S = Sample<T>;

constexpr char kName[] = "entities";

struct Writer {
  pid_t pid = -1;
  int fd = -1;
};

// A writer process: the entity writes 1, 2 and 3 and removes 2, then
// reports and waits to be killed.
Writer startWriter() {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    auto t = counterHwKeyMapTableFactory(Dulo::String(kName));
    t->binding().init(WriterTest::shared(1024));
    for (unsigned k : {1u, 2u, 3u}) t->counterHwKeyMapEntryIs(S::entry(k, 10 * k));
    t->counterHwKeyMapEntryDel(S::key(2));
    char ready = 1;
    if (::write(fds[1], &ready, 1) != 1) ::_exit(2);
    for (;;) ::pause();
  }
  ::close(fds[1]);
  return Writer{pid, fds[0]};
}

bool ready(Writer const& w) {
  pollfd p{w.fd, POLLIN, 0};
  char c = 0;
  return ::poll(&p, 1, 20000) == 1 && ::read(w.fd, &c, 1) == 1 && c == 1;
}

bool serviceUntil(T& t, bool attached) {
  for (int i = 0; i < 2000; ++i) {
    Mem::Sentry::serviceAll();
    bool now = dynamic_cast<Varo::VaroReader<T::Ops>*>(t.binding().impl()) != nullptr;
    if (now == attached) return true;
    ::usleep(5000);
  }
  return false;
}

class TableEntityProcess : public WriterTest::WriterDir {};

TEST_F(TableEntityProcess, PlainReaderEntityReadsTheWritersEntries) {
  auto reader = counterHwKeyMapTableFactory(Dulo::String(kName));
  Varo::MapDescriptor d = WriterTest::shared();
  d.type_ = Varo::kReader;
  reader->binding().init(d);

  Writer w = startWriter();
  ASSERT_TRUE(ready(w));
  ASSERT_TRUE(serviceUntil(*reader, true));
  VorlVaro::CollectionControl& control = *reader->constructionControl();
  EXPECT_TRUE(control.quiesced());
  EXPECT_EQ(control.mountStatus(), 1u);

  // Iteration through the type runtime: the writer's entries in order.
  std::map<unsigned, std::uint64_t> seen;
  Vorl::Generic::forEachMember(reader->typeData(), static_cast<Dulo::Node*>(reader.ptr()), 258,
                               [&](Vorl::GenericValue& k, Vorl::GenericValue& v) {
                                 seen[k.as<CounterHwKey>().index()] =
                                     v.as<CounterHwKeyMapEntry>().counterKey().value();
                               });
  EXPECT_EQ(seen, (std::map<unsigned, std::uint64_t>{{1, 10}, {3, 30}}));
  CounterHwKeyMapEntry out;
  CounterHwKey three = S::key(3), two = S::key(2);
  EXPECT_EQ(Vorl::Generic::inspect(*reader, 258, Dulo::Inspect::opGet, &out, &three), 0);
  EXPECT_TRUE(same(out, S::entry(3, 30)));
  bool found = true;
  EXPECT_EQ(Vorl::Generic::inspect(*reader, 258, Dulo::Inspect::opContains, &found, &two), 0);
  EXPECT_FALSE(found);

  // A reader refuses writes; nothing is published.
  Recorder<T> rec(*reader);
  EXPECT_THROW(reader->counterHwKeyMapEntryIs(S::entry(4)), Dulo::NoPermissionException);
  EXPECT_TRUE(rec.events.empty());

  // The writer ends: the reader detaches and its control learns of it.
  ::kill(w.pid, SIGKILL);
  int status;
  ::waitpid(w.pid, &status, 0);
  ::close(w.fd);
  ASSERT_TRUE(serviceUntil(*reader, false));
  EXPECT_FALSE(control.quiesced());
  EXPECT_EQ(control.mountStatus(), 0u);
  reader->binding().controlDetach();
}

}  // namespace
