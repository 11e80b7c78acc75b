// Table entities across processes: a writer process owns a table through
// its entity and changes it with the entity's mutators. In the test
// process an entity of the same name attaches as a plain reader (it reads
// and iterates the writer's entries through the type runtime and refuses
// writes) or as a shadow reader, value or key-only (every change the
// writer makes reaches its Notify target, in order). Either follows the
// writer's end through its control.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Varo/helpers/WriterTestSupport.h"
#include "platform/Nock.h"
#include "tables/helpers/TableEntities.h"

namespace {

using namespace TableEntities;
using T = CounterHwKeyMapTable;
using S = Sample<T>;

bool readable(int fd, int timeoutMs) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, timeoutMs) == 1;
}

// A writer process on table `name` of type W: the entity writes 1, 2 and 3
// and removes 2, then says ready ('r') and serves its readers. Once a
// reader is connected and the test says go, it makes four changes, each
// after its readers applied the one before, says done ('d') and serves on
// until it is killed or the test's end of the pipe closes.
template <class W = T>
class Writer {
 public:
  explicit Writer(char const* name) {
    int toWriter[2], fromWriter[2];
    if (::pipe(toWriter) != 0 || ::pipe(fromWriter) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(toWriter[1]);
      ::close(fromWriter[0]);
      run(name, toWriter[0], fromWriter[1]);
    }
    ::close(toWriter[0]);
    ::close(fromWriter[1]);
    in_ = fromWriter[0];
    out_ = toWriter[1];
  }
  ~Writer() {
    kill();
    if (in_ >= 0) ::close(in_);
    if (out_ >= 0) ::close(out_);
  }

  // The next byte from the writer, within 20 s.
  bool said(char what) {
    char c = 0;
    return readable(in_, 20000) && ::read(in_, &c, 1) == 1 && c == what;
  }
  bool go() { return ::write(out_, "g", 1) == 1; }
  // Drives this process's service call until the writer says done.
  bool serviceUntilDone() {
    for (double end = Nock::now() + 20; Nock::now() < end;) {
      Nock::service(1);
      if (readable(in_, 0)) return said('d');
    }
    return false;
  }
  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  using N = Named<W>;
  using SW = Sample<W>;

  [[noreturn]] static void run(char const* name, int in, int out) {
    auto t = W::create(Dulo::String(name));
    t->binding().init(WriterTest::shared(1024));
    for (unsigned k : {1u, 2u, 3u}) N::is(*t, SW::entry(k, 10 * k));
    N::del(*t, SW::key(2));
    if (::write(out, "r", 1) != 1) ::_exit(2);
    // The test's end of the pipe closing (it ended) ends the writer too.
    while (!readable(in, 0)) Nock::service(1);
    char c;
    if (::read(in, &c, 1) != 1) ::_exit(3);
    for (double end = Nock::now() + 20; t->binding().writerCounters().readers == 0;) {
      if (Nock::now() > end) ::_exit(6);
      Nock::service(1);
    }
    // Each step is applied by every reader before the next is made, so
    // that no reader may fold two changes into one.
    std::function<void(W&)> const steps[] = {
        [](W& x) { N::is(x, SW::entry(4, 40)); },
        [](W& x) { N::is(x, SW::entry(3, 33)); },
        [](W& x) { N::del(x, SW::key(1)); },
        [](W& x) { N::is(x, SW::entry(2, 20)); }};
    for (auto const& step : steps) {
      step(*t);
      for (double end = Nock::now() + 20; !t->binding().quiesced() && Nock::now() < end;)
        Nock::service(1);
      if (!t->binding().quiesced()) ::_exit(4);
    }
    if (::write(out, "d", 1) != 1) ::_exit(5);
    while (!readable(in, 0)) Nock::service(100);
    ::_exit(0);
  }

  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
};

// Drives the service call until the reader entity's control reports the
// mount status, within 20 s.
template <class R>
bool serviceUntilStatus(R& t, unsigned status) {
  VorlVaro::CollectionControl& control = *t.constructionControl();
  for (double end = Nock::now() + 20; Nock::now() < end;) {
    Nock::service(5);
    if (control.mountStatus() == status) return true;
  }
  return false;
}

// What the entity holds, through the type runtime: counter by index.
std::map<unsigned, std::uint64_t> contents(T& t) {
  std::map<unsigned, std::uint64_t> seen;
  Vorl::Generic::forEachMember(t.typeData(), static_cast<Dulo::Node*>(&t), 258,
                               [&](Vorl::GenericValue& k, Vorl::GenericValue& v) {
                                 seen[k.as<CounterHwKey>().index()] =
                                     v.as<CounterHwKeyMapEntry>().counterKey().value();
                               });
  return seen;
}

// The keys of the collection's publications, in order.
template <class R>
std::vector<unsigned> notified(Recorder<R> const& rec) {
  std::vector<unsigned> keys;
  for (auto const& e : rec.events)
    if (e.attr == 258 && e.key) keys.push_back(e.key->index());
  return keys;
}

class TableEntityProcess : public WriterTest::WriterDir {};

TEST_F(TableEntityProcess, PlainReaderEntityReadsTheWritersEntries) {
  auto reader = counterHwKeyMapTableFactory(Dulo::String("plain"));
  Varo::MapDescriptor d = WriterTest::shared();
  d.type_ = Varo::VaroType::reader;
  reader->binding().init(d);

  Writer<> w("plain");
  ASSERT_TRUE(w.said('r'));
  ASSERT_TRUE(serviceUntilStatus(*reader, Mem::MountStatus::mounted));
  VorlVaro::CollectionControl& control = *reader->constructionControl();
  EXPECT_TRUE(control.quiesced());

  // Iteration through the type runtime: the writer's entries in order.
  EXPECT_EQ(contents(*reader), (std::map<unsigned, std::uint64_t>{{1, 10}, {3, 30}}));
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
  w.kill();
  ASSERT_TRUE(serviceUntilStatus(*reader, Mem::MountStatus::notMounted));
  EXPECT_FALSE(control.quiesced());
  reader->binding().controlDetach();
}

TEST_F(TableEntityProcess, WriterChangesReachTheShadowEntitysNotifyInOrder) {
  struct Case {
    char const* name;  // one table each
    Varo::VaroType type;
    bool synchronous;
    std::vector<unsigned> firstSync;  // what attaching notifies
  };
  Case const cases[] = {{"value", Varo::VaroType::shadow, false, {}},
                        {"valueSync", Varo::VaroType::shadow, true, {1, 3}},
                        {"keys", Varo::VaroType::keyShadow, false, {}},
                        {"keysSync", Varo::VaroType::keyShadow, true, {1, 3}}};
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    Writer<> w(c.name);
    ASSERT_TRUE(w.said('r'));

    auto reader = counterHwKeyMapTableFactory(Dulo::String(c.name));
    Recorder<T> rec(*reader);
    VorlVaro::CollectionControl& control = *reader->constructionControl();
    std::uint64_t const notifiesBefore = reader->notifyCount();
    Varo::MapDescriptor d = WriterTest::shared();
    d.type_ = c.type;
    d.synchronousStart_ = c.synchronous;
    // The writer is up: init's first post attaches at once.
    reader->binding().init(d);
    EXPECT_EQ(control.mountStatus(), Mem::MountStatus::synced);
    EXPECT_EQ(notified(rec), c.firstSync);
    EXPECT_EQ(contents(*reader), (std::map<unsigned, std::uint64_t>{{1, 10}, {3, 30}}));
    rec.events.clear();

    ASSERT_TRUE(w.go());
    ASSERT_TRUE(w.serviceUntilDone());
    EXPECT_EQ(notified(rec), (std::vector<unsigned>{4, 3, 1, 2}));
    EXPECT_EQ(reader->notifyCount() - notifiesBefore, c.firstSync.size() + 4);
    EXPECT_EQ(contents(*reader), (std::map<unsigned, std::uint64_t>{{2, 20}, {3, 33}, {4, 40}}));
    CounterHwKey one = S::key(1);
    bool found = true;
    EXPECT_EQ(Vorl::Generic::inspect(*reader, 258, Dulo::Inspect::opContains, &found, &one), 0);
    EXPECT_FALSE(found);

    // The writer ends: the shadow reader detaches, notifying nothing more.
    rec.events.clear();
    w.kill();
    ASSERT_TRUE(serviceUntilStatus(*reader, Mem::MountStatus::notMounted));
    EXPECT_FALSE(control.quiesced());
    EXPECT_TRUE(notified(rec).empty());
    reader->binding().controlDetach();
  }
}

// A previous-value table followed by a shadow reader that captures: each
// entry the reader's entity is notified of comes inside a notify-values
// scope that names the entity, the collection and the table's entry class
// (the recorder checks those), with the entry before and after the change.
TEST_F(TableEntityProcess, PreviousValueShadowEntityNotifiesInScopesOfTheEntryClass) {
  using P = EncryptedPfcCounterHwKeyMapTable;
  Writer<P> w("previous");
  ASSERT_TRUE(w.said('r'));
  auto reader = P::create(Dulo::String("previous"));
  Recorder<P> rec(*reader);
  Varo::MapDescriptor d = WriterTest::shared();
  d.type_ = Varo::VaroType::shadow;
  d.synchronousStart_ = true;
  d.prevValue_ = true;
  reader->binding().init(d);
  ASSERT_EQ(reader->constructionControl()->mountStatus(), Mem::MountStatus::synced);
  ASSERT_TRUE(w.go());
  ASSERT_TRUE(w.serviceUntilDone());

  // The first synchronisation's two entries, then the writer's four changes.
  struct Seen {
    unsigned key;
    std::optional<unsigned> previous, current;  // the entries' second numbers
  };
  Seen const expected[] = {{1, {}, 10}, {3, {}, 30}, {4, {}, 40},
                           {3, 30, 33}, {1, 10, {}}, {2, {}, 20}};
  std::vector<Recorder<P>::Event> seen;
  for (auto const& e : rec.events)
    if (e.attr == 258) seen.push_back(e);
  ASSERT_EQ(seen.size(), std::size(expected));
  auto same = [](std::optional<EncryptedPfcCounterHwKeyMapEntry> const& got, unsigned key,
                 std::optional<unsigned> want) {
    if (!want) return !got;
    return got && TableEntities::same(*got, Sample<P>::entry(key, *want));
  };
  for (std::size_t i = 0; i < seen.size(); ++i) {
    SCOPED_TRACE(i);
    Seen const& x = expected[i];
    EXPECT_TRUE(seen[i].scope);
    EXPECT_EQ(seen[i].key->index(), x.key);
    EXPECT_TRUE(same(seen[i].scopePrevious, x.key, x.previous));
    EXPECT_TRUE(same(seen[i].scopeCurrent, x.key, x.current));
  }
  w.kill();
  ASSERT_TRUE(serviceUntilStatus(*reader, Mem::MountStatus::notMounted));
  reader->binding().controlDetach();
}

}  // namespace
