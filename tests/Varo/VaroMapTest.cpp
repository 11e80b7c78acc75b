// The table facade: mounting as writer, plain and shadow reader through
// the real mounters, detaching into placeholders, a shadow reader's flush,
// orphans, the option checks and the writer-only operations.
#include <gtest/gtest.h>

#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <poll.h>
#include <sys/stat.h>
#include <csignal>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <string>
#include <vector>

#include "Varo/VaroMap.h"
#include "Varo/VaroShadow.h"
#include "Varo/helpers/InChild.h"
#include "support/HoldInChild.h"
#include "Varo/helpers/WriterTestSupport.h"
#include "platform/Nock.h"
#include "support/NockPeer.h"
#include "support/ServiceUntil.h"

namespace {

using WriterTest::E;
using WriterTest::Ops;
using WriterTest::QE;
using WriterTest::QuietOps;

struct AssertFired {
  std::string message;
};

struct CaptureExtra {
  bool capture_ = false;
};
using CaptureOps = Varo::Ops<WriterTest::Key, E, Varo::Hash<WriterTest::Key, false>,
                             Varo::Marshal<E>, Varo::DefaultSlotAllocator, true, CaptureExtra>;

// A facade set up the way a table entity's binding sets it up: named,
// callbacks that record what fires, a temporary writer installed.
template <class O>
struct Facade : Varo::VaroMap<O> {
  using Base = Varo::VaroMap<O>;
  std::vector<std::string> fired;
  explicit Facade(char const* name = "t/entry") {
    this->nameIs(Dulo::String(name));
    this->notify_.quiescedNotify = [this](bool q) { fired.push_back(q ? "quiesced:1" : "quiesced:0"); };
    this->notify_.mountStatusNotify = [this] {
      fired.push_back("mountStatus:" + std::to_string(this->impl_->mountStatus()));
    };
    this->implIs(this->createDefaultLocalWriter(this->debugHandler()));
  }
  using Base::impl_;
  using Base::ops_;
};

Varo::MapDescriptor writerMode(unsigned size = 1024) { return WriterTest::shared(size); }
Varo::MapDescriptor readerMode() {
  Varo::MapDescriptor d = WriterTest::shared();
  d.type_ = Varo::VaroType::reader;
  return d;
}

// A process holding a table (see holdInChild), killed when the guard goes.
struct Holder {
  pid_t pid = -1;
  Holder() = default;
  explicit Holder(pid_t p) : pid(p) {}
  Holder(Holder const&) = delete;
  Holder& operator=(Holder const&) = delete;
  ~Holder() { end(); }
  void end() {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    pid = -1;
  }
};

template <class F>
std::string assertion(F&& f) {
  try {
    f();
  } catch (AssertFired const& a) {
    return a.message;
  }
  return "(no assertion)";
}

template <class F>
std::string thrown(F&& f) {
  try {
    f();
  } catch (Dulo::Exception const& e) {
    return std::string(e.msg().view());
  }
  return "(nothing thrown)";
}

bool contains(std::string const& text, std::string const& part) {
  return text.find(part) != std::string::npos;
}

class VaroMapTest : public WriterTest::WriterDir {
 protected:
  void SetUp() override {
    WriterDir::SetUp();
    Dulo::Impl::assertHookIs([](Dulo::String const& m) { throw AssertFired{std::string(m.view())}; });
  }
  void TearDown() override {
    Dulo::Impl::assertHookIs({});
    ::unsetenv("Q9_CHROOT");
    WriterDir::TearDown();
  }
};

TEST_F(VaroMapTest, BareFacadeState) {
  Varo::VaroMap<Ops> m;
  EXPECT_EQ(m.yieldTime(), 0.05);
  EXPECT_FALSE(m.orphan());
  EXPECT_TRUE(m.notify_.keyNotifications);
  EXPECT_EQ(m.impl(), nullptr);
  EXPECT_EQ(m.classType(), Dulo::String(""));
  EXPECT_TRUE(m.removedValue() == Varo::AllocBase<E>::type_default);
  EXPECT_FALSE(m.initialized());
}

TEST_F(VaroMapTest, TemporaryWriterServesBeforeMounting) {
  Facade<CaptureOps> f;
  EXPECT_TRUE(f.ops_.capture_);
  ASSERT_NE(dynamic_cast<Varo::Tmp<CaptureOps>*>(f.impl_), nullptr);
  EXPECT_EQ(f.impl_->mountStatus(), Mem::MountStatus::notMounted);
  EXPECT_EQ(f.impl_->type(), Varo::VaroType::writer);
  f.safeWrite(E({1, 1}, 10));
  bool found = false;
  EXPECT_EQ(f.impl_->lookup({1, 1}, found, nullptr)->value(), 10u);
  EXPECT_TRUE(found);
  EXPECT_TRUE(f.fired.empty());
  // A second call builds another writer and leaves the installed one be.
  std::unique_ptr<Varo::VaroInterface<CaptureOps>> other(f.createDefaultLocalWriter(f.debugHandler()));
  EXPECT_NE(other.get(), f.impl_);
  EXPECT_EQ(f.impl_->members(), 1u);
}

// Open descriptors of the process (a process-local table's memory is held by
// descriptors of anonymous files).
std::size_t openDescriptors() {
  std::size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (::readdir(d)) ++n;
    ::closedir(d);
  }
  return n;
}

// Two temporary writers of one name are two tables; one that is deleted
// takes its memory with it, and a later one of that name starts empty; a
// local mount of the name does not see a temporary writer's entries.
TEST_F(VaroMapTest, TemporaryWritersAreTablesOfTheirOwn) {
  Facade<Ops> f;
  f.safeWrite(E({1, 1}, 10));
  std::unique_ptr<Varo::VaroInterface<Ops>> other(f.createDefaultLocalWriter(f.debugHandler()));
  EXPECT_EQ(other->members(), 0u);
  other->write(E({2, 2}, 20), true);
  bool found = true;
  f.impl_->lookup({2, 2}, found, nullptr);
  EXPECT_FALSE(found);
  other.reset();

  std::size_t const before = openDescriptors();
  {
    Facade<Ops> g("t/fresh");
    g.safeWrite(E({3, 3}, 30));
  }
  EXPECT_EQ(openDescriptors(), before);
  Facade<Ops> again("t/fresh");
  EXPECT_EQ(again.impl_->members(), 0u);

  Facade<Ops> local;
  Varo::MapDescriptor d(100);
  local.init(d);
  EXPECT_EQ(local.impl_->members(), 0u);
  EXPECT_EQ(f.impl_->members(), 1u);
}

// Every refused init raises its message and leaves the temporary writer,
// its entries included, in place and usable.
TEST_F(VaroMapTest, RefusedInitKeepsTheTemporaryWriter) {
  struct Case {
    char const* what;
    void (*change)(Varo::MapDescriptor&);
    char const* message;
  };
  Case const cases[] = {
      {"heap without localMem", [](Varo::MapDescriptor& d) { d.heap_ = true; },
       "cannot initialize collection t/entry heap allocation in non-local mode not allowed"},
      {"size 0 writer", [](Varo::MapDescriptor& d) { d.size_ = 0; },
       "0 is not a valid initialization size for collection t/entry in writer mode"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.what);
    Facade<Ops> f;
    f.safeWrite(E({2, 2}, 20));
    Varo::VaroInterface<Ops>* before = f.impl_;
    Varo::MapDescriptor d = writerMode();
    c.change(d);
    EXPECT_TRUE(contains(thrown([&] { f.init(d); }), c.message));
    EXPECT_EQ(f.impl_, before);
    EXPECT_EQ(f.impl_->members(), 1u);
    EXPECT_FALSE(f.initialized());
    EXPECT_EQ(f.mounter(), nullptr);
  }
  // Size 0 is refused in writer mode only.
  Facade<Ops> r;
  Varo::MapDescriptor d = readerMode();
  d.size_ = 0;
  r.init(d);
  EXPECT_TRUE(r.initialized());
  // A table without a channel refuses the shadow modes, local or not.
  for (bool local : {false, true}) {
    Facade<QuietOps> q;
    Varo::MapDescriptor s = writerMode();
    s.type_ = Varo::VaroType::keyShadow;
    s.localMem_ = local;
    s.synchronousStart_ = true;
    EXPECT_TRUE(contains(thrown([&] { q.init(s); }),
                         "cannot initialize collection t/entry with DummyBaldoWriter not supported "
                         "in keyShadow mode"));
    EXPECT_NE(dynamic_cast<Varo::Tmp<QuietOps>*>(q.impl_), nullptr);
  }
}

TEST_F(VaroMapTest, PrevValueOption) {
  Facade<Ops> plain;
  Varo::MapDescriptor d = writerMode();
  d.prevValue_ = true;
  EXPECT_TRUE(contains(assertion([&] { plain.init(d); }),
                       "prevValue mount-time option enabled without specifying `captureNotifyValues property"));
  EXPECT_NE(plain.impl_, nullptr);

  Facade<CaptureOps> keyShadow("t/cap1");
  Varo::MapDescriptor k = readerMode();
  k.type_ = Varo::VaroType::keyShadow;
  k.synchronousStart_ = true;
  k.prevValue_ = true;
  EXPECT_TRUE(contains(assertion([&] { keyShadow.init(k); }),
                       "prevValue mount-time option is only valid for writers and shadow readers"));

  struct Case {
    bool prevValue;
    bool localMem;
    bool capture;
  };
  for (Case c : {Case{true, false, true}, Case{false, false, false}, Case{false, true, true}}) {
    Facade<CaptureOps> f("t/cap2");
    Varo::MapDescriptor w = writerMode();
    w.prevValue_ = c.prevValue;
    w.localMem_ = c.localMem;
    f.init(w);
    EXPECT_EQ(f.ops_.capture_, c.capture);
    f.cleanupAndDetach();
  }
}

TEST_F(VaroMapTest, WriterMount) {
  WriterTest::Traces traces;
  Facade<Ops> f;
  f.init(writerMode());
  EXPECT_TRUE(f.initialized());
  EXPECT_EQ(f.fired, (std::vector<std::string>{"quiesced:1", "mountStatus:1"}));
  EXPECT_NE(dynamic_cast<Varo::VaroWriter<Ops>*>(f.impl_), nullptr);
  EXPECT_EQ(f.impl_->mountStatus(), Mem::MountStatus::mounted);
  EXPECT_TRUE(exists("t/entry", "control"));
  auto* sentry = dynamic_cast<Mem::WriterSentry*>(f.mounter());
  ASSERT_NE(sentry, nullptr);
  EXPECT_TRUE(sentry->validated()) << [&] {
    std::string t;
    for (auto const& r : traces.records)
      if (r.level == 0) t += std::string(r.message.view()) + "\n";
    return t;
  }();
  EXPECT_EQ(sentry->fenixId(), f.fenixId());
  EXPECT_EQ(f.debugHandler().name(), Dulo::String("t.entry"));
  EXPECT_TRUE(contains(std::string(f.owner().view()), ":" + std::to_string(::getpid())));

  // Accepted re-initialisation changes nothing, even with cleanupOnInit.
  f.fired.clear();
  f.safeWrite(E({3, 3}, 30));
  Varo::MapDescriptor again = writerMode();
  again.cleanupOnInit_ = true;
  f.init(again);
  EXPECT_TRUE(f.fired.empty());
  EXPECT_EQ(f.impl_->members(), 1u);
  EXPECT_TRUE(exists("t/entry", "slots"));
  // A refused one names both descriptors and the reason.
  Varo::MapDescriptor other = writerMode(2048);
  std::string why = thrown([&] { f.init(other); });
  EXPECT_TRUE(contains(why, "name:t/entry failed subsequent initialize; old {size:1024"));
  EXPECT_TRUE(contains(why, "reason: size differs"));

  // Writer-only operations.
  f.scratchpadIs(0x1122334455667788ull);
  EXPECT_EQ(f.scratchpad(), 0x1122334455667788ull);
  Varo::Writer::Counters c = f.writerCounters();
  EXPECT_EQ(c.maxOccupancy, 1u);
  EXPECT_GT(c.slotMappedSize, 0u);
  EXPECT_GT(c.primaryMappedSize, 0u);
  EXPECT_FALSE(f.clientQuiesced(Dulo::String("")));

  // cleanupAndDetach removes the files and leaves a placeholder holding
  // the writer.
  f.fired.clear();
  f.cleanupAndDetach();
  EXPECT_FALSE(exists("t/entry", "slots"));
  EXPECT_FALSE(f.initialized());
  EXPECT_EQ(f.mounter(), nullptr);
  EXPECT_EQ(f.fired, (std::vector<std::string>{"quiesced:0", "mountStatus:0"}));
  auto* dummy = dynamic_cast<Varo::VaroDummy<Ops>*>(f.impl_);
  ASSERT_NE(dummy, nullptr);
  EXPECT_NE(dynamic_cast<Varo::VaroWriter<Ops>*>(dummy->previous()), nullptr);
  EXPECT_EQ(thrown([&] { f.writerCounters(); }), "not implemented");
  EXPECT_EQ(thrown([&] { f.scratchpadIs(1); }), "invalid attempt to write scratchpad as reader");
}

// Whoever can write a table's files can damage them under its live writer.
// A slot file cut to nothing and lengthened again reads as zeros: the
// compaction the process's service call asks of that writer meets a free
// list that does not add up. The corruption is that table's report, and
// the same service call goes on serving the other tables (here the other
// writer's mounter writes its lost control file again).
TEST_F(VaroMapTest, CorruptionMetInTheServiceCallIsThatTablesReport) {
  Varo::MapDescriptor d = writerMode();
  d.shrinkSlots_ = true;
  Facade<Ops> damaged("t/damaged");
  Facade<Ops> other("t/other");
  damaged.init(d);
  other.init(d);
  for (std::uint32_t i = 0; i < 700; ++i) damaged.safeWrite(E({i, i}, i));
  ASSERT_EQ(damaged.impl_->capacity(), 1024u);
  std::string slots = path("t/damaged", "slots");
  struct stat st;
  ASSERT_EQ(::stat(slots.c_str(), &st), 0);
  ASSERT_EQ(::truncate(slots.c_str(), 0), 0);
  ASSERT_EQ(::truncate(slots.c_str(), st.st_size), 0);
  ASSERT_EQ(::unlink(path("t/other", "control").c_str()), 0);
  EXPECT_NO_THROW(Nock::service(0));
  EXPECT_EQ(damaged.corruptionReports(), 1u);
  EXPECT_TRUE(contains(std::string(damaged.lastCorruption().view()), "numSlots mismatch"))
      << damaged.lastCorruption().view();
  EXPECT_EQ(other.corruptionReports(), 0u);
  EXPECT_TRUE(exists("t/other", "control"));
  // The damaged table's update stays open: no later round compacts it, and
  // its check fails.
  EXPECT_NO_THROW(Nock::service(0));
  EXPECT_EQ(damaged.corruptionReports(), 1u);
  EXPECT_FALSE(damaged.validate());
}

// What a table's part of the service call raises is that table's: the call
// raises nothing, traces it at level 0 under the table's handler and goes
// on (here another writer's mounter writes its lost control file again),
// and the table gets over it where it can. A compaction whose remap the
// system refuses leaves its writer without a mapping (the next writer's
// check rejects the files); an attach that raises inside the reader's
// mounter is tried again at the mounter's next look.
TEST_F(VaroMapTest, ATablesFailureInTheServiceCallIsThatTables) {
  Varo::MapDescriptor shrinking = writerMode();
  shrinking.shrinkSlots_ = true;
  struct Case {
    char const* what;
    std::function<Facade<Ops>*()> start;  // the failing table, before the other is made
    std::function<void(bool)> fail;
    char const* says;
    std::function<bool(Facade<Ops>&)> recovered;
  };
  std::unique_ptr<Facade<Ops>> failing, itsWriter;
  std::unique_ptr<TestSupport::NockPeer> peer;
  Case const cases[] = {
      {"a refused compaction",
       [&] {
         failing = std::make_unique<Facade<Ops>>("t/failing");
         failing->init(shrinking);
         for (std::uint32_t i = 0; i < 700; ++i) failing->safeWrite(E({i, i}, i));
         // A reader behind the first compaction holds the next back until
         // the service call.
         auto& channel = dynamic_cast<Varo::VaroWriter<Ops>&>(*failing->impl_).notificationWriter();
         peer = std::make_unique<TestSupport::NockPeer>(failing->debugHandler(), channel.nockSm());
         for (std::uint32_t i = 10; i < 700; ++i) failing->safeRemove({i, i});
         peer->applied(failing->impl_->sequence(0));
         return failing.get();
       },
       [](bool on) { Mem::Testing::failResizesIs(on ? 1 : 0); }, "service raised: failed to resize ",
       [](Facade<Ops>& f) { return !f.validate(); }},
      {"an attach raising in the mounter",
       [&] {
         failing = std::make_unique<Facade<Ops>>("t/failing");
         Varo::MapDescriptor d = readerMode();
         d.type_ = Varo::VaroType::shadow;
         failing->init(d);
         itsWriter = std::make_unique<Facade<Ops>>("t/failing");
         itsWriter->init(writerMode());
         itsWriter->safeWrite(E({1, 1}, 1));
         return failing.get();
       },
       [](bool on) { Mem::Testing::noAtomicsIs(on); },
       "service raised: Hardware does not support Atomics",
       [](Facade<Ops>& f) {
         return TestSupport::serviceUntil([&] { return f.mountStatus() == Mem::MountStatus::synced; });
       }},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.what);
    Facade<Ops>& f = *c.start();
    Facade<Ops> other("t/other");
    other.init(writerMode());
    ASSERT_EQ(::unlink(path("t/other", "control").c_str()), 0);
    WriterTest::Traces traces;
    c.fail(true);
    EXPECT_NO_THROW(Nock::service(0));
    c.fail(false);
    EXPECT_TRUE(exists("t/other", "control"));
    unsigned raised = 0;
    for (auto const& r : traces.records) {
      if (r.level != 0 || !contains(std::string(r.message.view()), "service raised: ")) continue;
      ++raised;
      EXPECT_TRUE(contains(std::string(r.message.view()), c.says)) << r.message.view();
      EXPECT_EQ(std::string(r.handler.view()), std::string(f.debugHandler().name().view()));
    }
    EXPECT_EQ(raised, 1u);
    EXPECT_TRUE(c.recovered(f));
    other.cleanupAndDetach();
    peer.reset();
    itsWriter.reset();
    failing.reset();
    ASSERT_EQ(std::system(("rm -rf '" + dir_ + "/t'").c_str()), 0);
  }
}

// A writer that sleeps on its poll descriptor writes its control file
// again when someone removes it: the mounter's look wakes it. A process
// whose tables need no look (a temporary writer's) is never woken.
TEST_F(VaroMapTest, AWriterWaitingOnItsDescriptorWritesItsControlFileAgain) {
  Facade<Ops> f;
  Nock::service(0);
  pollfd p{Nock::pollFd(), POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 300), 0);
  f.init(writerMode());
  ASSERT_EQ(::unlink(path("t/entry", "control").c_str()), 0);
  EXPECT_TRUE(TestSupport::serviceWhenReadable([&] { return exists("t/entry", "control"); }));
  f.cleanupAndDetach();
}

TEST_F(VaroMapTest, LocalTablesGetAWriterWithoutMounter) {
  struct Case {
    Varo::VaroType mode;
    std::vector<std::string> fired;
  };
  Case const cases[] = {{Varo::VaroType::writer, {"quiesced:1", "mountStatus:1"}},
                        {Varo::VaroType::reader, {}},
                        {Varo::VaroType::shadow, {}},
                        {static_cast<Varo::VaroType>(7), {}}};
  for (auto const& c : cases) {
    Facade<Ops> f;
    Varo::MapDescriptor d(100);
    d.type_ = c.mode;
    f.init(d);
    EXPECT_EQ(f.fired, c.fired);
    EXPECT_NE(dynamic_cast<Varo::VaroWriter<Ops>*>(f.impl_), nullptr);
    EXPECT_EQ(f.mounter(), nullptr);
    EXPECT_FALSE(exists("t/entry", "control"));
  }
}

// Whatever stands in the place of the control file: a regular file (linked
// to another name, say) gives way to a new one, while a symbolic link, a FIFO
// or a directory keeps the writer from starting. The writer mounter's later
// re-creation of the file ignores the answer.
TEST_F(VaroMapTest, AWriterStartsOnlyWithAControlFileOfItsOwn) {
  std::string table = dir_ + "/t/entry", control = table + "/control", decoy = dir_ + "/decoy";
  auto read = [](std::string const& file) {
    std::ifstream in(file);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  struct Case {
    char const* what;
    std::function<int()> plant;
    bool starts;
  };
  Case const cases[] = {
      {"hard link", [&] { return ::link(decoy.c_str(), control.c_str()); }, true},
      {"symbolic link", [&] { return ::symlink(decoy.c_str(), control.c_str()); }, false},
      {"FIFO", [&] { return ::mkfifo(control.c_str(), 0666); }, false},
      {"directory", [&] { return ::mkdir(control.c_str(), 0777); }, false},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(std::system(("mkdir -p '" + table + "'").c_str()), 0);
    std::ofstream(decoy) << "decoy";
    ASSERT_EQ(c.plant(), 0);
    Facade<Ops> f;
    std::string why = thrown([&] { f.init(writerMode()); });
    EXPECT_EQ(read(decoy), "decoy");
    if (c.starts) {
      EXPECT_EQ(why, "(nothing thrown)");
      EXPECT_TRUE(f.initialized());
      EXPECT_EQ(read(control), std::to_string(::getpid()) + " t/entry\n");
      // Re-created by the mounter's call, the answer unread.
      ASSERT_EQ(::unlink(control.c_str()), 0);
      ASSERT_EQ(::mkfifo(control.c_str(), 0666), 0);
      EXPECT_NO_THROW(f.validateFiles(Mem::Util::Clone::CONTROL_FILENAME, 0));
    } else {
      EXPECT_TRUE(contains(why, "cannot create control file " + control)) << why;
      EXPECT_FALSE(f.initialized());
      EXPECT_EQ(f.mounter(), nullptr);
      // The refused writer took its socket record back and let go of its
      // files: no reader attaches to it, and it takes no update.
      EXPECT_TRUE(SharedMem::OwnerFile::peek(Mem::OxuRootPath(Dulo::String("t/entry")))
                      .socketName.empty());
      Facade<Ops> r;
      r.init(readerMode());
      r.tryAttach();
      EXPECT_NE(dynamic_cast<Varo::VaroDummy<Ops>*>(r.impl_), nullptr);
      r.controlDetach();
      EXPECT_TRUE(contains(thrown([&] { f.safeWrite(E({1, 1}, 1)); }), "write refused"));
      // Once the plant is gone the next init starts.
      ASSERT_EQ(std::system(("rm -rf '" + control + "'").c_str()), 0);
      f.init(writerMode());
      EXPECT_TRUE(f.initialized());
    }
    f.cleanupAndDetach();
    ASSERT_EQ(std::system(("rm -rf '" + table + "' '" + decoy + "'").c_str()), 0);
  }
}

// A writer start refused (another live process holds the writer lock) or
// raising at its check (a strict physical unit finding an update left
// open): the new writer stays installed, not started, and harmless. Its
// updates are refused naming the table, its lookups and iteration miss
// without a corruption error, the writer-only operations are refused, and
// the next init starts it.
TEST_F(VaroMapTest, ARefusedWriterStartLeavesAHarmlessWriter) {
  for (bool lockHeld : {true, false}) {
    SCOPED_TRACE(lockHeld ? "writer lock held" : "failed check");
    Holder holder;
    if (lockHeld) {
      holder.pid = TestSupport::holdInChild([] { (new Facade<Ops>)->init(writerMode()); });
      ASSERT_GT(holder.pid, 0);
    } else {
      {
        Facade<Ops> earlier;
        earlier.init(writerMode());
        earlier.safeWrite(E({1, 1}, 10));
        earlier.controlDetach();
      }
      int fd = ::open(path("t/entry", "slots").c_str(), O_RDWR);
      ASSERT_GE(fd, 0);
      std::uint32_t const open = 0x00010002u;  // runtimeFlags bit 0, flags byte 2 kept
      ASSERT_EQ(::pwrite(fd, &open, 4, 556), 4);
      ::close(fd);
      Varo::Util::runningOnPhysicalDutIs(true);
      Varo::Util::strictValidationIs(true);
    }
    Facade<Ops> f;
    std::string why = thrown([&] { f.init(writerMode()); });
    EXPECT_TRUE(contains(why, lockHeld ? "is held by another process" : "failed initial validation of"))
        << why;
    auto* w = dynamic_cast<Varo::VaroWriter<Ops>*>(f.impl_);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(dynamic_cast<Varo::Tmp<Ops>*>(f.impl_), nullptr);
    EXPECT_FALSE(w->initialized());
    EXPECT_FALSE(f.initialized());
    std::string const refused = " refused: the writer of Varo table t/entry is not started";
    EXPECT_EQ(thrown([&] { f.safeWrite(E({2, 2}, 20)); }), "write" + refused);
    EXPECT_EQ(thrown([&] { f.safeRemove({1, 1}); }), "remove" + refused);
    EXPECT_EQ(thrown([&] { f.impl_->directWrite(E({2, 2}, 20)); }), "directWrite" + refused);
    EXPECT_EQ(thrown([&] { f.directCommit(); }), "directCommit" + refused);
    bool found = true;
    E out({9, 9}, 9);
    Varo::IterHint hint{};
    EXPECT_EQ(thrown([&] {
                f.impl_->lookup({1, 1}, found, nullptr);
                EXPECT_FALSE(f.impl_->first(out, hint));
                EXPECT_FALSE(f.impl_->next({1, 1}, out, hint));
              }),
              "(nothing thrown)");
    EXPECT_FALSE(found);
    EXPECT_EQ(thrown([&] { f.writerCounters(); }), "not implemented");
    EXPECT_EQ(thrown([&] { f.scratchpadIs(1); }), "invalid attempt to write scratchpad as reader");

    if (lockHeld) {
      holder.end();
    } else {
      Varo::Util::runningOnPhysicalDutIs(false);
      Varo::Util::strictValidationIs(false);
    }
    f.init(writerMode());
    EXPECT_TRUE(f.initialized());
    f.safeWrite(E({2, 2}, 20));
    EXPECT_EQ(f.impl_->members(), 1u);
    f.cleanupAndDetach();
  }
}

// cleanupOnInit from the temporary writer cleans the table the init mounts
// (shared, or the process-local one of the name), as an earlier run left
// it; the private store of the temporary writer is its own. In a reader
// mode nothing is cleaned while another live process writes the table; in
// writer mode that writer's lock refuses the start instead.
TEST_F(VaroMapTest, CleanupOnInitFromTheTemporaryWriterCleansTheNamedTable) {
  Varo::MapDescriptor local(100);
  struct Case {
    char const* what;
    Varo::MapDescriptor mode;
    bool writerLives;
    bool cleaned;
  };
  Case const cases[] = {
      {"writer, earlier writer ended", writerMode(), false, true},
      {"plain reader, earlier writer ended", readerMode(), false, true},
      {"local writer, earlier local table of the name", local, false, true},
      {"plain reader, writer alive", readerMode(), true, false},
      {"writer, writer alive", writerMode(), true, false},
  };
  Dulo::Platform::DebugHandler& temp = Dulo::Platform::debugHandler("VaroTemp");
  temp.levelUpToIs(9);
  for (auto const& c : cases) {
    SCOPED_TRACE(c.what);
    // A table of its own per case (a cleanup leaves this process holding
    // the table's writer lock).
    std::string const name = "t/case" + std::to_string(&c - cases);
    // The earlier run: key 1 written, by another process or, for the local
    // table, by an earlier mount in this one.
    Holder holder;
    Facade<Ops> earlier(name.c_str());
    if (c.mode.localMem_) {
      earlier.init(local);
      earlier.safeWrite(E({1, 1}, 10));
      earlier.controlDetach();
    } else {
      holder.pid = TestSupport::holdInChild([&] {
        auto* w = new Facade<Ops>(name.c_str());
        w->init(writerMode());
        w->safeWrite(E({1, 1}, 10));
      });
      ASSERT_GT(holder.pid, 0);
      if (!c.writerLives) holder.end();
    }
    Facade<Ops> f(name.c_str());
    f.safeWrite(E({2, 2}, 20));
    Varo::MapDescriptor d = c.mode;
    d.cleanupOnInit_ = true;
    WriterTest::Traces traces;
    std::string why = thrown([&] { f.init(d); });
    if (c.mode.type_ == Varo::VaroType::writer) {
      if (c.writerLives) {
        EXPECT_TRUE(contains(why, "is held by another process")) << why;
        EXPECT_TRUE(exists(name, "slots"));
      } else {
        EXPECT_EQ(why, "(nothing thrown)");
        bool found = true;
        f.impl_->lookup({1, 1}, found, nullptr);
        EXPECT_FALSE(found);
        EXPECT_EQ(f.impl_->members(), 0u);
      }
    } else {
      EXPECT_EQ(why, "(nothing thrown)");
      EXPECT_EQ(exists(name, "slots"), !c.cleaned);
      EXPECT_EQ(traces.hasPrefix(name + ": not cleaning up, the table is written by "), !c.cleaned);
    }
    holder.end();
    f.controlDetach();
  }
  temp.maskIs(1);
}

// exists() and wiped() answer for the table the facade names whatever
// serves it, a placeholder included: here the shared table of a reader
// facade that is not attached, then detached.
TEST_F(VaroMapTest, PlaceholderQueriesAnswerForTheNamedTable) {
  {
    // An earlier writer's table whose bucket file went: the next writer
    // wipes it.
    Facade<Ops> earlier;
    earlier.init(writerMode());
    earlier.safeWrite(E({1, 1}, 10));
    earlier.controlDetach();
  }
  ASSERT_EQ(::unlink(path("t/entry", "buckets").c_str()), 0);
  Facade<Ops> r;
  r.init(readerMode());
  Facade<Ops> w;
  w.init(writerMode());
  ASSERT_TRUE(w.wiped());
  for (bool detached : {false, true}) {
    SCOPED_TRACE(detached ? "detached" : "not attached");
    if (detached) r.controlDetach();
    ASSERT_NE(dynamic_cast<Varo::VaroDummy<Ops>*>(r.impl_), nullptr);
    EXPECT_TRUE(r.exists());
    EXPECT_TRUE(r.wiped());
  }
  w.cleanupAndDetach();
  EXPECT_FALSE(r.exists());
  EXPECT_FALSE(r.wiped());
}

// A plain reader facade follows a writer facade of the same table: it
// attaches when the writer is up, detaches when the writer goes and comes
// back by itself, each within its mounter's bounded-rate look at the files.
TEST_F(VaroMapTest, PlainReaderFollowsItsWriter) {
  auto serviceUntil = [](auto until) {
    for (double end = Nock::now() + 4; !until() && Nock::now() < end;) Mem::Sentry::serviceAll();
    return until();
  };
  Facade<Ops> r;
  r.init(readerMode());
  EXPECT_TRUE(r.initialized());
  EXPECT_NE(dynamic_cast<Varo::VaroDummy<Ops>*>(r.impl_), nullptr);
  EXPECT_TRUE(r.fired.empty());
  r.tryAttach();
  EXPECT_NE(dynamic_cast<Varo::VaroDummy<Ops>*>(r.impl_), nullptr);
  EXPECT_EQ(thrown([&] { r.scratchpadIs(1); }), "invalid attempt to write scratchpad as reader");

  Facade<Ops> w;
  w.init(writerMode());
  w.safeWrite(E({4, 4}, 40));
  w.scratchpadIs(77);
  std::size_t canaries = Dulo::Util::canaryLog().size();
  r.tryAttach();
  ASSERT_NE(dynamic_cast<Varo::VaroReader<Ops>*>(r.impl_), nullptr);
  EXPECT_EQ(r.fired, (std::vector<std::string>{"quiesced:1", "mountStatus:1"}));
  ASSERT_EQ(Dulo::Util::canaryLog().size(), canaries + 1);
  EXPECT_TRUE(contains(std::string(Dulo::Util::canaryLog().back().view()), "mountStatus:1"));
  bool found = false;
  EXPECT_EQ(r.impl_->lookup({4, 4}, found, nullptr)->value(), 40u);
  EXPECT_EQ(r.scratchpad(), 77u);
  EXPECT_EQ(thrown([&] { r.writerCounters(); }), "not implemented");
  EXPECT_EQ(thrown([&] { r.clientQuiesced(Dulo::String("")); }), "not implemented");

  // The writer stops: the reader's mounter detaches it.
  r.fired.clear();
  w.controlDetach();
  EXPECT_TRUE(serviceUntil([&] { return !r.fired.empty(); }));
  EXPECT_EQ(r.fired, (std::vector<std::string>{"quiesced:0", "mountStatus:0"}));
  EXPECT_NE(dynamic_cast<Varo::VaroDummy<Ops>*>(r.impl_), nullptr);

  // The writer comes back on the same files.
  r.fired.clear();
  w.init(writerMode());
  EXPECT_TRUE(serviceUntil([&] { return !r.fired.empty(); }));
  ASSERT_NE(dynamic_cast<Varo::VaroReader<Ops>*>(r.impl_), nullptr);
  EXPECT_EQ(r.fired, (std::vector<std::string>{"quiesced:1", "mountStatus:1"}));
  found = false;
  EXPECT_EQ(r.impl_->lookup({4, 4}, found, nullptr)->value(), 40u);
  EXPECT_TRUE(found);

  r.controlDetach();
  EXPECT_EQ(r.mounter(), nullptr);
  EXPECT_FALSE(r.initialized());
  w.cleanupAndDetach();
}

TEST_F(VaroMapTest, AttachOnAWriterIsFatal) {
  Facade<Ops> f;
  f.init(writerMode());
  EXPECT_TRUE(contains(assertion([&] { f.attach(Dulo::String("x")); }), "invoked for a writer"));
  EXPECT_TRUE(contains(assertion([&] { f.handleDisconnect(); }), "wrong type:writer"));
  f.cleanupAndDetach();
}

TEST_F(VaroMapTest, VersionAnchorsStopTheProcess) {
  Facade<Ops> f;
  std::string const expected = "t/entry: called with unsupported slot variant";
  EXPECT_TRUE(contains(assertion([&] { f.validateVersionAnchor(); }), expected));
  EXPECT_TRUE(contains(assertion([&] { f.getCacheVersionAnchor(); }), expected));
  EXPECT_TRUE(contains(assertion([&] { f.compareVersionAnchor({}); }), expected));
  EXPECT_TRUE(contains(assertion([&] { f.validateVersionAnchorHookIs(nullptr); }), expected));
}

TEST_F(VaroMapTest, PlaceholderAnswers) {
  Varo::VaroDummy<Ops> d(WriterTest::handler(), Dulo::String("t/dummy"), Ops(), nullptr, false);
  bool found = true;
  EXPECT_EQ(d.lookup({1, 1}, found, nullptr), &Varo::AllocBase<E>::type_default);
  EXPECT_FALSE(found);
  E out({9, 9}, 9);
  Varo::IterHint hint{};
  EXPECT_FALSE(d.next({1, 1}, out, hint));
  EXPECT_TRUE(out == Varo::AllocBase<E>::type_default);
  EXPECT_TRUE(d.initialize(Dulo::String("e")));
  EXPECT_EQ(d.mountStatus(), Mem::MountStatus::notMounted);
  EXPECT_EQ(d.type(), Varo::VaroType::reader);
  EXPECT_EQ(d.members() + d.buckets() + d.minSize() + d.maxSize() + d.capacity(), 0u);
  EXPECT_EQ(d.scratchpad(), 0u);
  EXPECT_TRUE(d.validate());
  EXPECT_EQ(d.varoName(), Dulo::String("t/dummy"));
  EXPECT_EQ(thrown([&] { d.write(out, true); }), "write to read-only Varo table");
  EXPECT_EQ(thrown([&] { d.remove({1, 1}, out); }), "remove to read-only Varo table");
  EXPECT_EQ(thrown([&] { d.directCommit(); }), "write to read-only Varo table");
  EXPECT_TRUE(contains(assertion([&] { d.validateVersionAnchor(); }),
            "should never be called since it's impossible for a lookup to succeed"));
}

// An orphan with assertOnOrphanAccess: the detach installs the strict
// placeholder, reads stop the process, updates are refused, init is fatal.
TEST_F(VaroMapTest, StrictPlaceholderForOrphans) {
  Facade<Ops> f;
  f.safeWrite(E({5, 5}, 50));
  f.orphanIs(true);
  f.controlDetach();
  auto* strict = dynamic_cast<Varo::VaroStrictDummy<Ops>*>(f.impl_);
  ASSERT_NE(strict, nullptr);
  EXPECT_NE(dynamic_cast<Varo::Tmp<Ops>*>(strict->previous()), nullptr);
  std::string const orphan = ". If you're seeing this, you're trying to operate on an orphan varo entity";
  bool found;
  std::string lookup = assertion([&] { f.impl_->lookup({5, 5}, found, nullptr); });
  EXPECT_TRUE(contains(lookup, "invoked, name:t/entry rootpath:"));
  EXPECT_TRUE(contains(lookup, orphan));
  EXPECT_TRUE(contains(assertion([&] { f.capacity(); }), orphan));
  EXPECT_EQ(thrown([&] { f.safeWrite(E({5, 5}, 51)); }), "write to read-only Varo table");
  EXPECT_EQ(f.mountStatus(), Mem::MountStatus::notMounted);
  EXPECT_TRUE(f.validate());
  // The level-5 trace of quiesced must not ask the strict placeholder's type.
  f.debugHandler().levelUpToIs(9);
  EXPECT_NO_THROW(f.quiesced());
  EXPECT_TRUE(contains(assertion([&] { f.init(writerMode()); }),
            "Re-initializing a collection that has already become an orphan and has "
            "assertOnOrphanAccess set"));
}

// A reader whose attach raises inside init's first post (a processor
// without the atomics): the placeholder comes back; without Q9_CHROOT the
// error reaches the caller and the mounter is released (a later init then
// runs); with it (any value, the empty one too) init drops the error, the
// facade is initialised with its placeholder, keeps the mounter and fires
// nothing.
TEST_F(VaroMapTest, AttachErrorsInsideInitAndQ9Chroot) {
  Facade<Ops> w;
  w.init(writerMode());
  struct Case {
    char const* chroot;  // null: unset
    bool initialized;
    bool mounter;
  };
  for (Case c : {Case{nullptr, false, false}, Case{"", true, true}, Case{"/x", true, true}}) {
    SCOPED_TRACE(c.chroot ? c.chroot : "(unset)");
    if (c.chroot) ::setenv("Q9_CHROOT", c.chroot, 1);
    else ::unsetenv("Q9_CHROOT");
    Facade<Ops> r;
    Mem::Testing::noAtomicsIs(true);
    std::string error = thrown([&] { r.init(readerMode()); });
    Mem::Testing::noAtomicsIs(false);
    EXPECT_EQ(error == "(nothing thrown)", c.initialized) << error;
    EXPECT_EQ(r.initialized(), c.initialized);
    EXPECT_EQ(r.mounter() != nullptr, c.mounter);
    EXPECT_NE(dynamic_cast<Varo::VaroDummy<Ops>*>(r.impl_), nullptr);
    EXPECT_TRUE(r.fired.empty());
    if (!c.initialized) {
      // Nothing is left in the way of the next init.
      r.init(readerMode());
      EXPECT_NE(dynamic_cast<Varo::VaroReader<Ops>*>(r.impl_), nullptr);
      EXPECT_EQ(r.fired, (std::vector<std::string>{"quiesced:1", "mountStatus:1"}));
    }
    r.controlDetach();
  }
  w.cleanupAndDetach();
}

// ------------------------------------------------------ shadow modes

using Shadow = Varo::VaroShadow<Ops>;

// A shadow facade that also records the per-entry callbacks: "v{id}={value}"
// (value changed), "k{id}" (key changed), "g{id}" (key gone).
struct ShadowFacade : Facade<Ops> {
  ShadowFacade() {
    notify_.valueNotify = [this](E const& e, E const*) {
      fired.push_back("v" + std::to_string(e.key.id) + "=" + std::to_string(e.value()));
    };
    notify_.keyNotify = [this](WriterTest::Key const& k) {
      fired.push_back("k" + std::to_string(k.id));
    };
    notify_.keyValueNotify = [this](WriterTest::Key const& k, E const*) {
      fired.push_back("g" + std::to_string(k.id));
    };
  }
  Shadow* shadow() const { return dynamic_cast<Shadow*>(impl_); }
  std::vector<std::string> take() {
    std::vector<std::string> out;
    out.swap(fired);
    return out;
  }
};

Varo::MapDescriptor shadowMode(Varo::VaroType type, bool synchronous, bool notifyOnFlush = false) {
  Varo::MapDescriptor d = WriterTest::shared();
  d.type_ = type;
  d.synchronousStart_ = synchronous;
  d.notifyOnFlush_ = notifyOnFlush;
  return d;
}

// Runs the process's service call until `until` holds (at most ~4 s).
template <class F>
bool serviceUntil(F until) {
  for (int i = 0; i < 4000 && !until(); ++i) Nock::service(1);
  return until();
}

using Log = std::vector<std::string>;

// The writer of the shadow tests: entries 1=10 and 2=20.
void startWriter(Facade<Ops>& w) {
  w.init(writerMode());
  w.safeWrite(E({1, 1}, 10));
  w.safeWrite(E({2, 2}, 20));
}

// A synchronous shadow reader of `type` that reports keys gone on flush,
// attached to `w` started as the shadow tests' writer; the callbacks of
// its start are dropped. Null when it did not attach.
Shadow* attachedShadow(ShadowFacade& s, Facade<Ops>& w,
                       Varo::VaroType type = Varo::VaroType::shadow) {
  s.init(shadowMode(type, true, true));
  startWriter(w);
  s.tryAttach();
  s.take();
  return s.shadow();
}

// Both shadow modes, synchronous and asynchronous: the reader attaches when
// its writer comes up (here through tryAttach), its first synchronisation
// reports the entries only when synchronous, the mount status reports the
// finished synchronisation; later changes give one callback each.
TEST_F(VaroMapTest, ShadowModesAttachAndFollow) {
  struct Case {
    Varo::VaroType type;
    bool synchronous;
    Log firstSync;
    Log change;
  };
  Case const cases[] = {
      {Varo::VaroType::shadow, true,
       {"v1=10", "v2=20", "mountStatus:2", "quiesced:1", "mountStatus:2"}, {"v3=30", "quiesced:1"}},
      {Varo::VaroType::shadow, false, {"mountStatus:2", "quiesced:1", "mountStatus:2"},
       {"v3=30", "quiesced:1"}},
      {Varo::VaroType::keyShadow, true,
       {"k1", "k2", "mountStatus:2", "quiesced:1", "mountStatus:2"}, {"k3", "quiesced:1"}},
      {Varo::VaroType::keyShadow, false, {"mountStatus:2", "quiesced:1", "mountStatus:2"},
       {"k3", "quiesced:1"}},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(testing::Message() << c.type << (c.synchronous ? " synchronous" : " async"));
    ShadowFacade s;
    s.init(shadowMode(c.type, c.synchronous));
    EXPECT_TRUE(s.initialized());
    EXPECT_NE(dynamic_cast<Varo::VaroDummy<Ops>*>(s.impl_), nullptr);
    EXPECT_TRUE(s.take().empty());
    // Parked until the first synchronisation: notifyingIs is refused.
    EXPECT_EQ(s.notify_.keyNotifications, c.synchronous);
    if (!c.synchronous) {
      EXPECT_TRUE(contains(assertion([&] { s.notifyingIs(true); }),
                           "not allowed at this time, initialized:true keyNotifications:false"));
    }
    // Attaching with no writer fails and keeps the placeholder, silently.
    Varo::VaroInterface<Ops>* placeholder = s.impl_;
    s.attach(Dulo::String("tryAttach"));
    EXPECT_EQ(s.impl_, placeholder);
    EXPECT_TRUE(s.take().empty());

    Facade<Ops> w;
    startWriter(w);
    std::size_t canaries = Dulo::Util::canaryLog().size();
    s.tryAttach();
    ASSERT_NE(s.shadow(), nullptr);
    EXPECT_EQ(s.take(), c.firstSync);
    ASSERT_EQ(Dulo::Util::canaryLog().size(), canaries + 1);
    EXPECT_TRUE(contains(std::string(Dulo::Util::canaryLog().back().view()), "mountStatus:2"));
    EXPECT_TRUE(s.notify_.keyNotifications);
    s.notifyingIs(true);
    bool keyOnly = dynamic_cast<Varo::KeyShadowStore<Ops, Varo::VaroMap<Ops>>*>(
                       s.shadow()->store()) != nullptr;
    EXPECT_EQ(keyOnly, c.type == Varo::VaroType::keyShadow);
    bool found = false;
    EXPECT_EQ(s.impl_->lookup({2, 2}, found, nullptr)->value(), 20u);
    EXPECT_TRUE(found);

    w.safeWrite(E({3, 3}, 30));
    ASSERT_TRUE(serviceUntil([&] { return !s.fired.empty(); }));
    for (int i = 0; i < 20; ++i) Nock::service(1);
    EXPECT_EQ(s.take(), c.change);

    // Attaching an attached shadow reader keeps it and reports the status.
    Shadow* kept = s.shadow();
    s.attach(Dulo::String("tryAttach"));
    EXPECT_EQ(s.shadow(), kept);
    EXPECT_EQ(s.take(), (Log{"mountStatus:2"}));

    s.controlDetach();
    w.cleanupAndDetach();
  }
}

// Every object init builds traces under the table's own handler, the
// placeholder of a reader mode included.
TEST_F(VaroMapTest, ReaderPlaceholderTracesUnderTheTablesHandler) {
  struct Case {
    Varo::VaroType type;
    bool synchronous;
  };
  Case const cases[] = {{Varo::VaroType::reader, true},
                        {Varo::VaroType::shadow, true},
                        {Varo::VaroType::keyShadow, false}};
  Dulo::Platform::DebugHandler& temp = Dulo::Platform::debugHandler("VaroTemp");
  Dulo::Platform::DebugHandler& own = Dulo::Platform::debugHandler("t.entry");
  temp.levelUpToIs(9);
  own.levelUpToIs(9);
  for (auto const& c : cases) {
    SCOPED_TRACE(testing::Message() << c.type);
    Facade<Ops> f;
    f.notifyingIs(true);
    WriterTest::Traces traces;
    f.init(shadowMode(c.type, c.synchronous));
    ASSERT_NE(dynamic_cast<Varo::VaroDummy<Ops>*>(f.impl_), nullptr);
    EXPECT_EQ(f.capacity(), 0u);
    std::vector<std::string> handlers;
    for (auto const& r : traces.records) {
      if (r.component && std::string_view(r.component) == "VaroDummy")
        handlers.emplace_back(r.handler.view());
    }
    ASSERT_FALSE(handlers.empty());
    EXPECT_EQ(handlers, std::vector<std::string>(handlers.size(), "t.entry"));
    f.controlDetach();
  }
  temp.maskIs(1);
  own.maskIs(1);
}

// An asynchronous shadow mount abandoned before its first synchronisation
// (no writer ran): controlDetach gives the parked callbacks back, so the
// table mounted again as writer or plain reader takes notifyingIs; a new
// asynchronous mount parks them again until its own synchronisation.
TEST_F(VaroMapTest, AbandonedAsynchronousMountGivesItsCallbacksBack) {
  struct Case {
    char const* what;
    Varo::MapDescriptor mode;
    bool parked;
  };
  Case const cases[] = {{"writer", writerMode(), false},
                        {"plain reader", readerMode(), false},
                        {"asynchronous shadow", shadowMode(Varo::VaroType::shadow, false), true}};
  for (auto const& c : cases) {
    SCOPED_TRACE(c.what);
    ShadowFacade s;
    s.init(shadowMode(Varo::VaroType::shadow, false));
    EXPECT_FALSE(s.notify_.keyNotifications);
    s.controlDetach();
    EXPECT_TRUE(s.notify_.keyNotifications);
    s.init(c.mode);
    EXPECT_EQ(s.notify_.keyNotifications, !c.parked);
    std::string refused = assertion([&] { s.notifyingIs(true); });
    if (c.parked) {
      EXPECT_TRUE(contains(refused, "not allowed at this time, initialized:true keyNotifications:false"));
    } else {
      EXPECT_EQ(refused, "(no assertion)");
    }
    s.take();
    s.notify_.valueNotify(E({7, 7}, 70), nullptr);
    EXPECT_EQ(s.take(), c.parked ? Log{} : Log{"v7=70"});
    if (c.mode.type_ == Varo::VaroType::writer) s.cleanupAndDetach();
    else s.controlDetach();
  }
}

// What a callback raised, once.
struct CallbackError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A callback that raises in init leaves a completed mount whose callbacks
// all fired, and its exception passes to init's caller; the same init again
// is the usual no-op. A writer's quiesced or mount-status report, or a value
// callback of the first synchronisation of a shadow reader that init's own
// post attaches (its synchronisation goes on at the next service call, and
// its mounter does not attach it again).
TEST_F(VaroMapTest, ACallbackThatRaisesInInitLeavesACompletedMount) {
  struct Case {
    char const* what;
    Varo::MapDescriptor mode;
    char const* at;  // the callback that raises, once
    Log raising;     // what fired when init raised
    Mem::MountStatus status;
    Log after;  // and once the mount has settled
  };
  Case const cases[] = {
      {"writer's quiesced report", writerMode(), "quiesced:1", {"quiesced:1", "mountStatus:1"},
       Mem::MountStatus::mounted, {"quiesced:1", "mountStatus:1"}},
      {"writer's mount-status report", writerMode(), "mountStatus:1",
       {"quiesced:1", "mountStatus:1"}, Mem::MountStatus::mounted, {"quiesced:1", "mountStatus:1"}},
      {"first synchronisation of a shadow reader", shadowMode(Varo::VaroType::shadow, true), "v1=10",
       {"v1=10", "mountStatus:1"}, Mem::MountStatus::mounted,
       {"v1=10", "mountStatus:1", "v2=20", "mountStatus:2", "quiesced:1"}},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.what);
    ShadowFacade f;
    Facade<Ops> w;
    bool const reader = c.mode.type_ != Varo::VaroType::writer;
    if (reader) startWriter(w);
    bool armed = true;
    auto raiseAt = [&](std::string const& what) {
      f.fired.push_back(what);
      if (armed && what == c.at) {
        armed = false;
        throw CallbackError(c.what);
      }
    };
    f.notify_.quiescedNotify = [&](bool q) { raiseAt(q ? "quiesced:1" : "quiesced:0"); };
    f.notify_.mountStatusNotify = [&] {
      raiseAt("mountStatus:" + std::to_string(f.impl()->mountStatus()));
    };
    f.notify_.valueNotify = [&](E const& e, E const*) {
      raiseAt("v" + std::to_string(e.key.id) + "=" + std::to_string(e.value()));
    };
    std::string error;
    try {
      f.init(c.mode);
    } catch (CallbackError const& e) {
      error = e.what();
    }
    EXPECT_EQ(error, c.what);
    EXPECT_EQ(f.take(), c.raising);
    EXPECT_TRUE(f.initialized());
    EXPECT_NE(f.mounter(), nullptr);
    EXPECT_EQ(f.mountStatus(), c.status);
    EXPECT_NO_THROW(f.init(c.mode));
    if (reader) {
      EXPECT_TRUE(TestSupport::serviceWhenReadable(
          [&] { return f.mountStatus() == Mem::MountStatus::synced; }));
      for (double end = Nock::now() + 3 * Mem::Sentry::kCheckInterval; Nock::now() < end;) {
        Nock::service(1);
      }
    }
    EXPECT_EQ(c.raising.size() + f.fired.size(), c.after.size());
    Log all = c.raising;
    all.insert(all.end(), f.fired.begin(), f.fired.end());
    EXPECT_EQ(all, c.after);
    if (reader) {
      f.controlDetach();
      w.cleanupAndDetach();
    } else {
      f.cleanupAndDetach();
    }
  }
}

// A new shadow reader's options: bit 0 key-only copy, bit 1 resynchronise
// (asked for, or an attach by any event but init's), bit 2 deletes on flush.
TEST_F(VaroMapTest, ShadowReaderOptions) {
  struct Case {
    Varo::VaroType type;
    bool resyncOnAttach;
    bool notifyOnFlush;
    bool atInit;  // attached by init's post, else by tryAttach
    unsigned options;
  };
  Case const cases[] = {
      {Varo::VaroType::shadow, false, false, true, 0},
      {Varo::VaroType::shadow, false, false, false, 2},
      {Varo::VaroType::shadow, true, false, true, 2},
      {Varo::VaroType::keyShadow, false, true, true, 5},
      {Varo::VaroType::keyShadow, false, true, false, 7},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(testing::Message() << c.type << c.resyncOnAttach << c.notifyOnFlush << c.atInit);
    Facade<Ops> w;
    if (c.atInit) w.init(writerMode());
    ShadowFacade s;
    Varo::MapDescriptor d = shadowMode(c.type, true, c.notifyOnFlush);
    d.resyncOnAttach_ = c.resyncOnAttach;
    s.init(d);
    if (!c.atInit) {
      w.init(writerMode());
      s.tryAttach();
    }
    ASSERT_NE(s.shadow(), nullptr);
    EXPECT_EQ(s.shadow()->options(), c.options);
    s.controlDetach();
    w.cleanupAndDetach();
  }
}

// The writer goes: the shadow reader learns of it from its connection, the
// mounter detaches it without force, its flush runs over the next service
// calls (mount status 3 meanwhile), then a placeholder takes it. The writer
// comes back: the mounter attaches a new shadow reader by itself.
TEST_F(VaroMapTest, ShadowFlushesWhenItsWriterGoesAndReattaches) {
  ShadowFacade s;
  s.init(shadowMode(Varo::VaroType::shadow, true, true));
  Facade<Ops> w;
  startWriter(w);
  ASSERT_TRUE(serviceUntil([&] { return s.shadow() != nullptr; }));
  s.take();

  w.controlDetach();
  ASSERT_TRUE(serviceUntil([&] { return s.mountStatus() == Mem::MountStatus::flushPending; }));
  EXPECT_NE(s.shadow(), nullptr);
  EXPECT_EQ(s.mounter()->detachComplete_, 0);
  ASSERT_TRUE(serviceUntil([&] { return s.shadow() == nullptr; }));
  EXPECT_EQ(s.take(), (Log{"quiesced:0", "mountStatus:3", "g1", "g2", "mountStatus:0"}));
  EXPECT_EQ(s.mounter()->detachComplete_, 1);
  auto* dummy = dynamic_cast<Varo::VaroDummy<Ops>*>(s.impl_);
  ASSERT_NE(dummy, nullptr);
  EXPECT_NE(dynamic_cast<Shadow*>(dummy->previous()), nullptr);

  w.init(writerMode());
  w.safeWrite(E({4, 4}, 40));
  ASSERT_TRUE(serviceUntil([&] { return s.shadow() != nullptr; }));
  EXPECT_EQ(s.take(), (Log{"v1=10", "v2=20", "v4=40", "mountStatus:2", "quiesced:1",
                           "mountStatus:2"}));
  w.safeWrite(E({1, 1}, 11));
  ASSERT_TRUE(serviceUntil([&] { return !s.fired.empty(); }));
  for (int i = 0; i < 20; ++i) Nock::service(1);
  EXPECT_EQ(s.take(), (Log{"v1=11", "quiesced:1"}));
  s.controlDetach();
  w.cleanupAndDetach();
}

// A shadow reader that lost its writer's channel is not attached to that
// writer again, though its process still runs (as while it exits), only to
// the next writer.
TEST_F(VaroMapTest, ALostChannelsWriterIsNotAttachedAgain) {
  ShadowFacade s;
  s.init(shadowMode(Varo::VaroType::shadow, true));
  Facade<Ops> w;
  startWriter(w);
  ASSERT_TRUE(serviceUntil([&] { return s.mountStatus() == Mem::MountStatus::synced; }));
  Shadow* first = s.shadow();
  s.handleDisconnect();  // what the shadow reader reports when its connection closes
  ASSERT_TRUE(serviceUntil([&] { return s.shadow() == nullptr; }));
  // Past a few of the mounter's looks at the files.
  for (double end = Nock::now() + 3 * Mem::Sentry::kCheckInterval; Nock::now() < end;) Nock::service(1);
  EXPECT_EQ(s.shadow(), nullptr);
  // The writer starts again in the same process: a new channel.
  w.controlDetach();
  w.init(writerMode());
  ASSERT_TRUE(serviceUntil([&] { return s.mountStatus() == Mem::MountStatus::synced; }));
  EXPECT_NE(s.shadow(), first);
  s.controlDetach();
  w.cleanupAndDetach();
}

// A forced detach of an attached shadow reader, by itself or through
// controlDetach: its flush ends inside the detach and reports each key gone
// (notifyOnFlush); then come only the facade's own quiesced and
// mount-status callbacks, and nothing is posted to the mounter.
TEST_F(VaroMapTest, AForcedDetachOfAnAttachedShadowReaderReportsOnlyItsOwnEnd) {
  for (bool control : {false, true}) {
    SCOPED_TRACE(control ? "controlDetach" : "detach(true)");
    ShadowFacade s;
    Facade<Ops> w;
    Shadow* shadow = attachedShadow(s, w);
    ASSERT_NE(shadow, nullptr);
    ASSERT_EQ(s.mountStatus(), Mem::MountStatus::synced);
    s.debugHandler().levelUpToIs(9);
    WriterTest::Traces traces;
    if (control) {
      s.controlDetach();
    } else {
      s.detach(true);
    }
    EXPECT_EQ(s.take(), (Log{"g1", "g2", "quiesced:0", "mountStatus:0"}));
    EXPECT_FALSE(traces.inOrder({"event:VaroMap::flushComplete"}));
    EXPECT_EQ(shadow->mountStatus(), Mem::MountStatus::notMounted);
    // One placeholder, which owns the flushed reader.
    auto* dummy = dynamic_cast<Varo::VaroDummy<Ops>*>(s.impl_);
    ASSERT_NE(dummy, nullptr);
    EXPECT_EQ(dummy->previous(), shadow);
    s.controlDetach();
    w.cleanupAndDetach();
  }
}

// A delete callback, for a slot the writer gave to another key, that
// detaches its own table with force and then raises: the reader stops at
// once and the table is left with a placeholder that owns the flushed
// reader; the error is the application's, raised by the service call that
// ran the callback. Both kinds of copy.
TEST_F(VaroMapTest, ADeleteCallbackThatDetachesAndRaisesLeavesAPlaceholder) {
  for (Varo::VaroType type : {Varo::VaroType::shadow, Varo::VaroType::keyShadow}) {
    SCOPED_TRACE(testing::Message() << type);
    ShadowFacade s;
    Facade<Ops> w;
    Shadow* shadow = attachedShadow(s, w, type);
    ASSERT_NE(shadow, nullptr);
    // The table as the callback leaves it (its mounter may attach the
    // reader again later in the call).
    bool detached = false;
    Log fired;
    Varo::VaroDummy<Ops>* dummy = nullptr;
    Varo::VaroInterface<Ops>* owner = nullptr;  // what the placeholder holds
    Mem::MountStatus status = Mem::MountStatus::synced;
    s.notify_.keyValueNotify = [&](WriterTest::Key const& k, E const*) {
      s.fired.push_back("g" + std::to_string(k.id));
      if (detached) return;
      detached = true;
      s.detach(true);
      fired = s.fired;
      dummy = dynamic_cast<Varo::VaroDummy<Ops>*>(s.impl_);
      owner = dummy ? dummy->previous() : nullptr;
      status = shadow->mountStatus();
      throw std::runtime_error("callback failed");
    };
    w.safeRemove({1, 1});
    w.safeWrite(E({3, 3}, 30));  // into the slot key 1 left
    std::string error;
    for (int i = 0; i < 4000 && error.empty(); ++i) {
      try {
        Nock::service(1);
      } catch (std::runtime_error const& e) {
        error = e.what();
      }
    }
    EXPECT_EQ(error, "callback failed");
    // Key 1 gone, then the flush of key 2: key 3 was never linked.
    EXPECT_EQ(fired, (Log{"g1", "g2", "quiesced:0", "mountStatus:0"}));
    EXPECT_NE(dummy, nullptr);
    EXPECT_EQ(owner, shadow);
    EXPECT_EQ(status, Mem::MountStatus::notMounted);
    s.controlDetach();
    w.cleanupAndDetach();
  }
}

// An exception that an application's callback raises in the service call
// is the application's: the call that ran the callback raises it, once it
// has served every other table (here a second reader of the table, which
// the call serves after the first) and settled its descriptor, which stays
// readable. What happened before the callback stays done: the change it
// reported is not reported again, and the changes after it come in later
// calls without a new post; a mounter does not attach again a reader whose
// start's callback raised.
TEST_F(VaroMapTest, ACallbacksExceptionLeavesTheServiceCallThatRanIt) {
  enum Raises { value, key, gone, mountStatus, writerQuiesced };
  struct Case {
    char const* what;
    Varo::VaroType mode;
    Raises raises;
    char const* at;  // the first reader's callback that raises
    // After both readers are attached (mounted only, for the mounter's
    // attach): what makes the service call run the callback.
    std::function<void(Facade<Ops>&)> change;
    Log raising;  // the first reader's callbacks when the call raises
    Log second;   // the second reader's then
    Log after;    // the first reader's once the rest has come
  };
  auto twoChanges = [](Facade<Ops>& w) {
    w.safeWrite(E({11, 11}, 110));
    w.safeWrite(E({12, 12}, 120));
  };
  auto twoRemovals = [](Facade<Ops>& w) {
    w.safeRemove({1, 1});
    w.safeRemove({2, 2});
  };
  Log const changed{"v11=110", "v12=120", "quiesced:1"};
  Log const started{"v1=10", "v2=20", "mountStatus:2", "quiesced:1", "mountStatus:2"};
  Log const flushed{"quiesced:0", "mountStatus:3", "g1", "g2", "mountStatus:0"};
  Case const cases[] = {
      {"value callback", Varo::VaroType::shadow, value, "v11=110", twoChanges, {"v11=110"}, changed,
       changed},
      {"key callback", Varo::VaroType::keyShadow, key, "k11", twoChanges, {"k11"},
       {"k11", "k12", "quiesced:1"}, {"k11", "k12", "quiesced:1"}},
      {"delete callback", Varo::VaroType::shadow, gone, "g1", twoRemovals, {"g1"},
       {"g1", "g2", "quiesced:1"}, {"g1", "g2", "quiesced:1"}},
      {"delete callback of a flush pass", Varo::VaroType::shadow, gone, "g1",
       [](Facade<Ops>& w) { w.controlDetach(); }, {"quiesced:0", "mountStatus:3", "g1"}, flushed,
       flushed},
      // The first synchronisation's report, then its quiesced report and
      // the attach's own report; the mounter keeps the reader.
      {"mount status of the mounter's attach", Varo::VaroType::shadow, mountStatus,
       "mountStatus:2", [](Facade<Ops>& w) { startWriter(w); }, started, started, started},
      // The writer's quiesced report in its channel's service: the readers
      // served in the same call.
      {"writer's quiesced report", Varo::VaroType::shadow, writerQuiesced, "quiesced:0",
       twoChanges, changed, changed, changed},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.what);
    ShadowFacade s, s2;
    Facade<Ops> w;
    bool armed = true;
    auto raiseAt = [&](std::string const& what, Log& into) {
      into.push_back(what);
      if (armed && what == c.at) {
        armed = false;
        throw CallbackError(c.what);
      }
    };
    if (c.raises == writerQuiesced) {
      // The writer takes its copy of the callback when it is built.
      w.notify_.quiescedNotify = [&](bool q) {
        if (!q && armed) {
          armed = false;
          throw CallbackError(c.what);
        }
      };
    }
    bool const atAttach = c.raises == mountStatus;
    for (ShadowFacade* f : {&s, &s2}) {
      f->init(shadowMode(c.mode, true, true));
      if (!atAttach && f == &s) startWriter(w);
      if (!atAttach) f->tryAttach();
      f->take();
    }
    switch (c.raises) {
      case value:
        s.notify_.valueNotify = [&](E const& e, E const*) {
          raiseAt("v" + std::to_string(e.key.id) + "=" + std::to_string(e.value()), s.fired);
        };
        break;
      case key:
        s.notify_.keyNotify = [&](WriterTest::Key const& k) { raiseAt("k" + std::to_string(k.id), s.fired); };
        break;
      case gone:
        s.notify_.keyValueNotify = [&](WriterTest::Key const& k, E const*) {
          raiseAt("g" + std::to_string(k.id), s.fired);
        };
        break;
      case mountStatus:
        s.notify_.mountStatusNotify = [&] {
          raiseAt("mountStatus:" + std::to_string(s.impl()->mountStatus()), s.fired);
        };
        break;
      case writerQuiesced:
        break;
    }
    c.change(w);
    std::string error;
    Log raising, second;
    bool readable = false;
    for (double end = Nock::now() + 20; error.empty() && Nock::now() < end;) {
      try {
        Nock::service(1);
      } catch (CallbackError const& e) {
        error = e.what();
        raising = s.fired;
        second = s2.fired;
        pollfd p{Nock::pollFd(), POLLIN, 0};
        readable = ::poll(&p, 1, 0) == 1;
      }
    }
    EXPECT_EQ(error, c.what);
    EXPECT_EQ(raising, c.raising);
    EXPECT_EQ(second, c.second);
    EXPECT_TRUE(readable);
    EXPECT_TRUE(TestSupport::serviceWhenReadable([&] { return s.fired.size() >= c.after.size(); }));
    // Past the mounter's next look: nothing comes twice.
    for (double end = Nock::now() + 3 * Mem::Sentry::kCheckInterval; Nock::now() < end;) {
      EXPECT_NO_THROW(Nock::service(1));
    }
    EXPECT_EQ(s.fired, c.after);
    s.controlDetach();
    s2.controlDetach();
    if (w.initialized()) w.cleanupAndDetach();
  }
}

// Two callbacks that raise in one service call: the first goes out of the
// call, the other is traced at level 0 under its table's handler.
TEST_F(VaroMapTest, OfTwoCallbacksRaisingInOneServiceCallTheFirstGoesOut) {
  ShadowFacade s, s2;
  Facade<Ops> w;
  for (ShadowFacade* f : {&s, &s2}) {
    f->init(shadowMode(Varo::VaroType::shadow, true));
    if (f == &s) startWriter(w);
    f->tryAttach();
    f->take();
  }
  s.notify_.valueNotify = [](E const&, E const*) { throw CallbackError("first"); };
  s2.notify_.valueNotify = [](E const&, E const*) { throw CallbackError("second"); };
  w.safeWrite(E({11, 11}, 110));
  WriterTest::Traces traces;
  std::string error;
  for (double end = Nock::now() + 20; error.empty() && Nock::now() < end;) {
    try {
      Nock::service(1);
    } catch (CallbackError const& e) {
      error = e.what();
    }
  }
  EXPECT_EQ(error, "first");
  unsigned traced = 0;
  for (auto const& r : traces.records) {
    if (r.level != 0 || !contains(std::string(r.message.view()), "second")) continue;
    ++traced;
    EXPECT_EQ(std::string(r.message.view()), "service raised: second");
    EXPECT_EQ(std::string(r.handler.view()), std::string(s2.debugHandler().name().view()));
  }
  EXPECT_EQ(traced, 1u);
  s.controlDetach();
  s2.controlDetach();
  w.cleanupAndDetach();
}

// The mounters driven by Mem::Sentry::serviceAll called by itself: a
// callback's exception goes out of that call, once it has served every
// other mounter (here a second reader's, which attaches or detaches in the
// same call), and never out of a later service call. The mount status of
// plain readers attached when their writer comes up, and detached when it
// goes.
TEST_F(VaroMapTest, ACallbacksExceptionInTheMountersOwnServiceLeavesThatCall) {
  for (bool attach : {true, false}) {
    SCOPED_TRACE(attach ? "attach" : "detach");
    Facade<Ops> r, r2, w;
    r.init(readerMode());
    r2.init(readerMode());
    Mem::MountStatus const want = attach ? Mem::MountStatus::mounted : Mem::MountStatus::notMounted;
    if (!attach) {
      startWriter(w);
      r.tryAttach();
      r2.tryAttach();
      ASSERT_EQ(r2.mountStatus(), Mem::MountStatus::mounted);
    }
    bool armed = true;
    r.notify_.mountStatusNotify = [&] {
      if (armed && r.impl()->mountStatus() == want) {
        armed = false;
        throw CallbackError("mount status");
      }
    };
    if (attach) {
      startWriter(w);
    } else {
      w.controlDetach();
    }
    std::string error;
    Mem::MountStatus second = Mem::MountStatus::flushPending;
    for (double end = Nock::now() + 4; error.empty() && Nock::now() < end;) {
      try {
        Mem::Sentry::serviceAll();
      } catch (CallbackError const& e) {
        error = e.what();
        second = r2.mountStatus();
      }
    }
    EXPECT_EQ(error, "mount status");
    EXPECT_EQ(second, want);
    for (double end = Nock::now() + 3 * Mem::Sentry::kCheckInterval; Nock::now() < end;) {
      EXPECT_NO_THROW(Nock::service(1));
    }
    EXPECT_EQ(r.mountStatus(), want);
    r.controlDetach();
    r2.controlDetach();
    if (w.initialized()) w.cleanupAndDetach();
  }
}

// A second reader's mount-status callback of the same round waits with a
// call of its own (the mounters', or the whole service): that nested call
// raises nothing into it, and the first reader's exception goes out of the
// outer Mem::Sentry::serviceAll once.
TEST_F(VaroMapTest, ACallbacksExceptionSkipsAWaitNestedInTheMountersOwnService) {
  struct Case {
    char const* what;
    void (*wait)();
  };
  Case const cases[] = {
      {"nested serviceAll", [] { Mem::Sentry::serviceAll(); }},
      {"nested service", [] { Nock::service(0); }},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.what);
    Facade<Ops> r, r2, w;
    r.init(readerMode());
    r2.init(readerMode());
    bool armed = true;
    r.notify_.mountStatusNotify = [&] {
      if (armed && r.impl()->mountStatus() == Mem::MountStatus::mounted) {
        armed = false;
        throw CallbackError("mount status");
      }
    };
    unsigned waits = 0;
    std::string metInWait;
    r2.notify_.mountStatusNotify = [&] {
      if (r2.impl()->mountStatus() != Mem::MountStatus::mounted) return;
      ++waits;
      try {
        c.wait();
      } catch (std::exception const& e) {
        metInWait += e.what();
      }
    };
    startWriter(w);
    unsigned raised = 0;
    for (double end = Nock::now() + 4; raised == 0 && Nock::now() < end;) {
      try {
        Mem::Sentry::serviceAll();
      } catch (CallbackError const&) {
        ++raised;
      }
    }
    EXPECT_EQ(raised, 1u);
    EXPECT_EQ(waits, 1u);
    EXPECT_EQ(metInWait, "");
    for (double end = Nock::now() + 3 * Mem::Sentry::kCheckInterval; Nock::now() < end;) {
      EXPECT_NO_THROW(Mem::Sentry::serviceAll());
      EXPECT_NO_THROW(Nock::service(1));
    }
    r.controlDetach();
    r2.controlDetach();
    w.cleanupAndDetach();
  }
}

// Runs `body` in a child process, where a sanitizer's report of a use after
// free ends the run (as does a minute without an end); the child must end
// cleanly.
void expectCleanChild(std::function<int(VaroTest::ChildLog&)> body) {
  VaroTest::ChildEnd end = VaroTest::inChild([&](VaroTest::ChildLog& log) {
    ::alarm(60);
    return body(log);
  });
  EXPECT_TRUE(end.exited && end.code == 0) << end.describe();
}

// A callback that destroys its own facade, as an application tearing a table
// down does: whatever called it (the facade's detach, the reader's first
// synchronisation, its following of the ring, its flush, the writer's
// channel service) touches nothing of what went.
TEST_F(VaroMapTest, ACallbackThatDestroysItsFacadeLeavesNothingToTouch) {
  enum When { firstSync, follow, flushPass, writerGone, writerService };
  enum Which { value, key, gone, mountStatus, quiesced };
  struct Case {
    char const* what;
    Varo::VaroType mode;
    When when;
    Which which;
  };
  Case const cases[] = {
      {"plain reader's mount status as its writer goes", Varo::VaroType::reader, writerGone,
       mountStatus},
      {"writer's quiesced report in its channel's service", Varo::VaroType::writer, writerService,
       quiesced},
      {"value callback of the first synchronisation", Varo::VaroType::shadow, firstSync, value},
      {"mount status of the first synchronisation", Varo::VaroType::shadow, firstSync, mountStatus},
      {"value callback", Varo::VaroType::shadow, follow, value},
      {"key callback", Varo::VaroType::keyShadow, follow, key},
      {"delete callback", Varo::VaroType::shadow, follow, gone},
      {"delete callback of a flush pass", Varo::VaroType::keyShadow, flushPass, gone},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.what);
    expectCleanChild([&](VaroTest::ChildLog& log) {
      auto* doomed = new ShadowFacade;
      // Reads its capture before the facade holding it goes.
      auto end = [&doomed] {
        ShadowFacade* f = doomed;
        doomed = nullptr;
        delete f;
      };
      auto& n = doomed->notify_;
      bool armed = false;  // the writer's report, once it has settled
      switch (c.which) {
        case value:
          n.valueNotify = [&](E const&, E const*) { end(); };
          break;
        case key:
          n.keyNotify = [&](WriterTest::Key const&) { end(); };
          break;
        case gone:
          n.keyValueNotify = [&](WriterTest::Key const&, E const*) { end(); };
          break;
        case mountStatus:
          n.mountStatusNotify = [&] {
            Mem::MountStatus want = c.when == firstSync ? Mem::MountStatus::synced
                                                        : Mem::MountStatus::notMounted;
            if (doomed->impl()->mountStatus() == want) end();
          };
          break;
        case quiesced:
          // The writer takes its copy of the callback when it is built.
          n.quiescedNotify = [&](bool q) {
            if (armed && !q) end();
          };
          break;
      }
      Facade<Ops> w;
      ShadowFacade reader;
      if (c.when == writerService) {
        doomed->init(writerMode());
        doomed->safeWrite(E({1, 1}, 10));
        reader.init(shadowMode(Varo::VaroType::shadow, true));
        reader.tryAttach();
        serviceUntil([&] { return doomed->writerCounters().readers == 1 && doomed->quiesced(); });
        for (int i = 0; i < 10; ++i) Nock::service(0);
        armed = true;
        doomed->safeWrite(E({2, 2}, 20));
      } else {
        startWriter(w);
        Varo::MapDescriptor d = shadowMode(c.mode, true, true);
        if (c.when == firstSync) {
          doomed->init(d);  // the writer is up: init's own post attaches
        } else {
          // Silent while it attaches.
          auto kept = n;
          n.valueNotify = Dulo::noop;
          n.keyNotify = Dulo::noop;
          n.keyValueNotify = Dulo::noop;
          n.mountStatusNotify = Dulo::noop;
          doomed->init(d);
          doomed->tryAttach();
          log.check(doomed->impl()->mountStatus() != Mem::MountStatus::notMounted, "attached");
          n = kept;
        }
        if (c.when == follow) {
          if (c.which == gone) {
            w.safeRemove({1, 1});
          } else {
            w.safeWrite(E({3, 3}, 30));
          }
        } else if (c.when == flushPass) {
          doomed->detach(false);
        } else if (c.when == writerGone) {
          w.controlDetach();
        }
      }
      serviceUntil([&] { return doomed == nullptr; });
      log.check(doomed == nullptr, "the callback destroyed its facade");
      for (int i = 0; i < 10; ++i) Nock::service(0);
      reader.controlDetach();
      if (w.initialized()) w.cleanupAndDetach();
      return 0;
    });
  }
}

// A mount-status callback that stops its shadow table and mounts it again
// when the first synchronisation completes (the attach made inside the
// service call, or inside a synchronous start's init): the old reader goes
// with its placeholder, what called it stops, and the new mount stands and
// follows the writer.
TEST_F(VaroMapTest, AMountStatusCallbackThatMountsItsShadowTableAgain) {
  for (bool synchronousStart : {false, true}) {
    SCOPED_TRACE(synchronousStart ? "synchronous start" : "attached in the service call");
    expectCleanChild([&](VaroTest::ChildLog& log) {
      ShadowFacade s;
      Facade<Ops> w;
      Varo::MapDescriptor d = shadowMode(Varo::VaroType::shadow, synchronousStart);
      int remounts = 0;
      s.notify_.mountStatusNotify = [&] {
        s.fired.push_back("mountStatus:" + std::to_string(s.impl()->mountStatus()));
        if (remounts || s.impl()->mountStatus() != Mem::MountStatus::synced) return;
        ++remounts;
        s.controlDetach();
        s.init(d);
      };
      if (synchronousStart) startWriter(w);
      s.init(d);
      if (!synchronousStart) startWriter(w);
      serviceUntil([&] { return remounts && s.mountStatus() == Mem::MountStatus::synced; });
      log.check(remounts == 1, "mounted again once");
      log.check(s.initialized() && s.mounter() != nullptr, "the new mount stands");
      log.check(s.mountStatus() == Mem::MountStatus::synced, "the new reader is synchronised");
      s.take();
      w.safeWrite(E({3, 3}, 30));
      serviceUntil([&] { return !s.fired.empty(); });
      log.check(!s.fired.empty() && s.fired.front() == "v3=30", "the new reader follows");
      s.controlDetach();
      w.cleanupAndDetach();
      return 0;
    });
  }
}

// A callback that detaches its table and initialises it again from a
// descriptor its own closure holds: init reads it before anything frees
// that closure (parking the callbacks of an asynchronous shadow mount, or
// deleting the old writer with its copy of the quiesced callback), and the
// new mount stands. The callback touches nothing of its closure after the
// init. In a child process, where the sanitizer reports a use after free.
TEST_F(VaroMapTest, AnInitFromACallbackTakesItsDescriptorBeforeFreeingTheCallback) {
  enum Which { value, key, gone, quiesced };
  struct Case {
    char const* what;
    Varo::VaroType mode;
    Which which;
  };
  Case const cases[] = {
      {"value callback, asynchronous shadow mount", Varo::VaroType::shadow, value},
      {"key callback, asynchronous key-only mount", Varo::VaroType::keyShadow, key},
      {"delete callback, asynchronous shadow mount", Varo::VaroType::shadow, gone},
      {"writer's quiesced report in its channel's service", Varo::VaroType::writer, quiesced},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.what);
    expectCleanChild([&](VaroTest::ChildLog& log) {
      ShadowFacade s;
      Facade<Ops> w;
      ShadowFacade reader;
      ShadowFacade* f = &s;
      bool remounted = false;
      bool armed = false;  // the writer's report, once it has settled
      Varo::MapDescriptor const again =
          c.which == quiesced ? writerMode() : shadowMode(c.mode, false);
      auto& n = s.notify_;
      switch (c.which) {
        case value:
          n.valueNotify = [f, &remounted, again](E const&, E const*) {
            if (std::exchange(remounted, true)) return;
            f->controlDetach();
            f->init(again);
          };
          break;
        case key:
          n.keyNotify = [f, &remounted, again](WriterTest::Key const&) {
            if (std::exchange(remounted, true)) return;
            f->controlDetach();
            f->init(again);
          };
          break;
        case gone:
          n.keyValueNotify = [f, &remounted, again](WriterTest::Key const&, E const*) {
            if (std::exchange(remounted, true)) return;
            f->controlDetach();
            f->init(again);
          };
          break;
        case quiesced:
          // The writer takes its copy of the callback when it is built.
          n.quiescedNotify = [f, &remounted, &armed, again](bool q) {
            if (!armed || q || std::exchange(remounted, true)) return;
            f->controlDetach();
            f->init(again);
          };
          break;
      }
      if (c.which == quiesced) {
        s.init(again);
        s.safeWrite(E({1, 1}, 10));
        reader.init(shadowMode(Varo::VaroType::shadow, true));
        reader.tryAttach();
        serviceUntil([&] { return s.writerCounters().readers == 1 && s.quiesced(); });
        for (int i = 0; i < 10; ++i) Nock::service(0);
        armed = true;
        s.safeWrite(E({2, 2}, 20));
      } else {
        // Attached silently, then notifying (an asynchronous mount asks it).
        auto kept = n;
        n.valueNotify = Dulo::noop;
        n.keyNotify = Dulo::noop;
        n.keyValueNotify = Dulo::noop;
        s.init(shadowMode(c.mode, true));
        startWriter(w);
        s.tryAttach();
        log.check(s.mountStatus() == Mem::MountStatus::synced, "attached");
        n = kept;
        s.notifyingIs(true);
        if (c.which == gone) {
          w.safeRemove({1, 1});
        } else {
          w.safeWrite(E({3, 3}, 30));
        }
      }
      serviceUntil([&] { return remounted; });
      log.check(remounted, "the callback mounted its table again");
      log.check(s.initialized() && s.mounter() != nullptr, "the new mount stands");
      if (c.which == quiesced) {
        log.check(s.mountStatus() == Mem::MountStatus::mounted, "the writer serves");
        s.safeWrite(E({3, 3}, 30));
        bool found = false;
        s.impl_->lookup({3, 3}, found, nullptr);
        log.check(found, "and writes");
      } else {
        serviceUntil([&] { return s.mountStatus() == Mem::MountStatus::synced; });
        log.check(s.mountStatus() == Mem::MountStatus::synced, "the new reader synchronised");
      }
      try {
        s.init(again);
      } catch (Dulo::Exception const& e) {
        log.check(false, std::string("the same init again: ") + std::string(e.msg().view()));
      }
      reader.controlDetach();
      if (c.which == quiesced) {
        s.cleanupAndDetach();
      } else {
        s.controlDetach();
        w.cleanupAndDetach();
      }
      return 0;
    });
  }
}

// A value callback that detaches its own table ends the shadow reader's
// own pass with the facade's operations: the detach's callbacks (its flush
// of what was linked, its quiesced and mount-status reports) are the last
// of the table, nothing the detach let go of is read and nothing is
// reported. In the first synchronisation of a reader that init's post
// attaches, by a forced detach or controlDetach, and while the reader
// follows with records pending.
TEST_F(VaroMapTest, ADetachFromAValueCallbackEndsTheReadersOwnPass) {
  struct Case {
    char const* what;
    bool firstSync;
    bool control;  // controlDetach, else detach(true)
    Log fired;
  };
  Case const cases[] = {
      {"first synchronisation, controlDetach", true, true,
       {"v1=10", "g1", "quiesced:0", "mountStatus:0"}},
      {"first synchronisation, forced detach", true, false,
       {"v1=10", "g1", "quiesced:0", "mountStatus:0"}},
      {"three records pending, controlDetach", false, true,
       {"v11=110", "g1", "g2", "g11", "quiesced:0", "mountStatus:0"}},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.what);
    ShadowFacade s;
    Facade<Ops> w;
    Varo::MapDescriptor d = shadowMode(Varo::VaroType::shadow, true, true);
    if (!c.firstSync) {
      attachedShadow(s, w);
      ASSERT_EQ(s.mountStatus(), Mem::MountStatus::synced);
    }
    bool detached = false;
    s.notify_.valueNotify = [&](E const& e, E const*) {
      s.fired.push_back("v" + std::to_string(e.key.id) + "=" + std::to_string(e.value()));
      if (std::exchange(detached, true)) return;
      if (c.control) {
        s.controlDetach();
      } else {
        s.detach(true);
      }
    };
    WriterTest::Traces traces;
    if (c.firstSync) {
      startWriter(w);
      s.init(d);
    } else {
      for (std::uint32_t i = 11; i <= 13; ++i) w.safeWrite(E({i, i}, i * 10));
      ASSERT_TRUE(serviceUntil([&] { return detached; }));
    }
    // The mounter that a forced detach leaves may attach again later:
    // only a table let go of is served on.
    if (c.control) {
      for (int i = 0; i < 20; ++i) Nock::service(1);
    }
    EXPECT_EQ(s.take(), c.fired);
    EXPECT_EQ(s.corruptionReports(), 0u) << s.lastCorruption().view();
    EXPECT_FALSE(traces.hasPrefix("out-of-range"));
    s.controlDetach();
    w.cleanupAndDetach();
  }
}

// A value callback that waits for something by calling the service call
// itself: the nested call does not enter the shadow reader's pass under
// way, which goes on where it was. Every change is reported once and
// applied, the writer's next one too: in the first synchronisation of a
// reader that init's post attaches, and while the reader follows with
// records pending. In a child process: a lost change leaves the copy short.
TEST_F(VaroMapTest, AServiceCallFromAValueCallbackLeavesTheReadersPassToIt) {
  struct Case {
    char const* what;
    bool firstSync;
    Log fired;
  };
  Case const cases[] = {
      {"first synchronisation", true,
       {"v1=10", "v2=20", "v3=30", "mountStatus:2", "quiesced:1", "mountStatus:2", "v14=140",
        "quiesced:1"}},
      {"three records pending", false,
       {"v11=110", "v12=120", "v13=130", "quiesced:1", "v14=140", "quiesced:1"}},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.what);
    expectCleanChild([&](VaroTest::ChildLog& log) {
      ShadowFacade s;
      Facade<Ops> w;
      if (!c.firstSync) attachedShadow(s, w);
      s.notify_.valueNotify = [&](E const& e, E const*) {
        s.fired.push_back("v" + std::to_string(e.key.id) + "=" + std::to_string(e.value()));
        Nock::service(0);
      };
      if (c.firstSync) {
        startWriter(w);
        w.safeWrite(E({3, 3}, 30));
        s.init(shadowMode(Varo::VaroType::shadow, true));
      } else {
        for (std::uint32_t i = 11; i <= 13; ++i) w.safeWrite(E({i, i}, i * 10));
        serviceUntil([&] { return s.fired.size() >= 4; });
      }
      w.safeWrite(E({14, 14}, 140));
      serviceUntil([&] { return s.fired.size() >= c.fired.size(); });
      for (int i = 0; i < 20; ++i) Nock::service(1);
      std::string fired;
      for (auto const& f : s.fired) fired += " " + f;
      log.check(s.fired == c.fired, "each change reported once:" + fired);
      bool found = false;
      log.check(s.impl_->lookup({14, 14}, found, nullptr)->value() == 140 && found,
                "the next change is in the copy");
      s.controlDetach();
      w.cleanupAndDetach();
      return 0;
    });
  }
}

// The flush of a reader whose writer went, run in the service call: a
// delete callback that ends the table (once, or again in each delete
// callback of the flushes that start inside it) has the flush completed
// once, by the frame that finishes it, and the table's mount-status report
// then comes once for it and once for each detach, nothing after.
TEST_F(VaroMapTest, AFlushCallbackThatEndsItsTableCompletesTheFlushOnce) {
  for (bool everyTime : {false, true}) {
    SCOPED_TRACE(everyTime ? "every delete callback" : "the first delete callback");
    ShadowFacade s;
    Facade<Ops> w;
    attachedShadow(s, w);
    w.safeWrite(E({3, 3}, 30));
    ASSERT_TRUE(serviceUntil([&] { return !s.fired.empty(); }));
    s.take();
    bool ended = false;
    s.notify_.keyValueNotify = [&](WriterTest::Key const& k, E const*) {
      s.fired.push_back("g" + std::to_string(k.id));
      if (std::exchange(ended, true) && !everyTime) return;
      s.controlDetach();
    };
    w.controlDetach();
    ASSERT_TRUE(serviceUntil([&] { return ended; }));
    for (int i = 0; i < 20; ++i) Nock::service(1);
    EXPECT_EQ(s.take(), (Log{"quiesced:0", "mountStatus:3", "g1", "g2", "g3", "mountStatus:0",
                             "quiesced:0", "mountStatus:0"}));
    EXPECT_FALSE(s.initialized());
    EXPECT_EQ(s.mounter(), nullptr);
    s.controlDetach();
    w.cleanupAndDetach();
  }
}

// A critical task that detaches or cleans up the facade whose writer's
// bucket doubling it interrupts is refused before the facade or a file
// changes: the facade stays mounted, its mounter, its files and its table
// whole, and a later cleanupAndDetach works.
TEST_F(VaroMapTest, ADetachFromInsideTheWritersOwnUpdateLeavesTheFacadeMounted) {
  struct Case {
    char const* what;
    void (*call)(Facade<Ops>&);
  };
  Case const cases[] = {
      {"controlDetach", [](Facade<Ops>& f) { f.controlDetach(); }},
      {"detach", [](Facade<Ops>& f) { f.detach(false); }},
      {"cleanupAndDetach", [](Facade<Ops>& f) { f.cleanupAndDetach(); }},
      {"cleanup", [](Facade<Ops>& f) { f.cleanup(); }},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.what);
    Facade<Ops> f;
    f.init(writerMode());
    ASSERT_TRUE(f.initialized());
    f.criticalTaskCheckIs(true);
    std::string refused;
    bool stillMounted = false;
    double const rate = Dulo::Rdtsc::calibrationRate;
    Dulo::Rdtsc::calibrationRate = 0;  // the tasks run at every yield
    unsigned const id = Dulo::schedulerRootDulo().criticalTaskIs([&] {
      if (!refused.empty()) return;
      refused = thrown([&] { c.call(f); });
      stillMounted = f.initialized() && f.mounter() != nullptr;
    });
    std::uint32_t const n = 64;
    for (std::uint32_t i = 0; i < n; ++i) f.safeWrite(E({i, i}, i));
    Dulo::schedulerRootDulo().criticalTaskDel(id);
    Dulo::Rdtsc::calibrationRate = rate;
    std::string const word = std::string_view(c.what) == "controlDetach" ? "detach" : c.what;
    EXPECT_TRUE(contains(refused, word + " refused: a critical-priority task runs inside an update"))
        << refused;
    EXPECT_TRUE(stillMounted);
    EXPECT_TRUE(f.initialized());
    EXPECT_EQ(f.impl_->type(), Varo::VaroType::writer);
    for (char const* file : {"slots", "buckets", "owner"}) EXPECT_TRUE(exists("t/entry", file)) << file;
    EXPECT_TRUE(f.validate());
    for (std::uint32_t i = 0; i < n; ++i) {
      bool found = false;
      f.impl_->lookup({i, i}, found, nullptr);
      EXPECT_TRUE(found) << i;
    }
    f.cleanupAndDetach();
    EXPECT_FALSE(f.initialized());
  }
}

// A callback of controlDetach's own detach that initialises the table again
// (with the descriptor it had, or as a plain reader): the detach let go of
// the old mount before any of its callbacks fired, those of the reader's
// forced flush included, so the new mount stands and serves (and a second
// init on it is the usual no-op). The status-0 report of a pending flush
// that controlDetach completes is one of them.
TEST_F(VaroMapTest, AnInitFromTheDetachsOwnCallbackStands) {
  enum From { mountStatus, quiesced, flushDelete };
  struct Case {
    char const* what;
    Varo::MapDescriptor mode;
    From from;
    Varo::MapDescriptor again;  // what the callback mounts
    bool pendingFlush = false;  // a detach without force first
  };
  Varo::MapDescriptor const shadow = shadowMode(Varo::VaroType::shadow, true, true);
  Case const cases[] = {
      {"writer, mount-status report", writerMode(), mountStatus, writerMode()},
      {"writer, quiesced report", writerMode(), quiesced, writerMode()},
      {"shadow reader, mount-status report", shadowMode(Varo::VaroType::shadow, true), mountStatus,
       shadowMode(Varo::VaroType::shadow, true)},
      {"shadow reader, delete callback of the forced flush", shadow, flushDelete, shadow},
      {"shadow reader, delete callback of the forced flush, as plain reader", shadow, flushDelete,
       readerMode()},
      {"shadow reader, status-0 report of the pending flush it completes", shadow, mountStatus,
       shadow, true},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.what);
    ShadowFacade s;
    Facade<Ops> w;
    bool const reader = c.mode.type_ != Varo::VaroType::writer;
    if (reader) {
      startWriter(w);
    }
    s.init(c.mode);
    if (reader) ASSERT_TRUE(serviceUntil([&] { return s.mountStatus() == Mem::MountStatus::synced; }));
    if (c.pendingFlush) {
      s.detach(false);
      ASSERT_EQ(s.mountStatus(), Mem::MountStatus::flushPending);
    }
    bool again = false;
    auto mountAgain = [&] {
      if (std::exchange(again, true)) return;
      s.init(c.again);
    };
    s.notify_.quiescedNotify = [&](bool q) {
      s.fired.push_back(q ? "quiesced:1" : "quiesced:0");
      if (!q && c.from == quiesced) mountAgain();
    };
    s.notify_.mountStatusNotify = [&] {
      s.fired.push_back("mountStatus:" + std::to_string(s.impl()->mountStatus()));
      if (c.from == mountStatus && s.impl()->mountStatus() == Mem::MountStatus::notMounted) mountAgain();
    };
    s.notify_.keyValueNotify = [&](WriterTest::Key const& k, E const*) {
      s.fired.push_back("g" + std::to_string(k.id));
      if (c.from == flushDelete) mountAgain();
    };
    s.take();
    EXPECT_NO_THROW(s.controlDetach());
    ASSERT_TRUE(again);
    EXPECT_TRUE(s.initialized());
    EXPECT_NE(s.mounter(), nullptr);
    if (c.again.type_ == Varo::VaroType::writer) {
      EXPECT_EQ(s.mountStatus(), Mem::MountStatus::mounted);
      s.safeWrite(E({5, 5}, 50));
      EXPECT_EQ(s.impl_->members(), 1u);
    } else {
      Mem::MountStatus const serving = c.again.type_ == Varo::VaroType::reader
                                           ? Mem::MountStatus::mounted
                                           : Mem::MountStatus::synced;
      EXPECT_TRUE(serviceUntil([&] { return s.mountStatus() == serving; }));
      bool found = false;
      s.impl_->lookup({2, 2}, found, nullptr);
      EXPECT_TRUE(found);
    }
    s.take();
    EXPECT_NO_THROW(s.init(c.again));
    EXPECT_TRUE(s.take().empty());
    if (reader) {
      s.controlDetach();
      w.cleanupAndDetach();
    } else {
      s.cleanupAndDetach();
    }
  }
}

// A detach without force leaves the shadow reader flushing (mount status 3,
// the mounter's flag cleared); the ways that flush can end.
TEST_F(VaroMapTest, PendingFlushEndings) {
  enum How { forcedDetach, unforcedDetach, reinitialised, failedReinit };
  struct Case {
    char const* what;
    How how;
    Log fired;
    bool shadowInstalled;
  };
  Case const cases[] = {
      // The flush completes inside the reader's detach, which installs the
      // first placeholder; the detach then installs a second one.
      {"forced detach", forcedDetach,
       {"g1", "g2", "mountStatus:0", "quiesced:0", "mountStatus:0"}, false},
      {"unforced detach", unforcedDetach, {}, true},
      // Initialised again: the old flush ends first, no placeholder, and the
      // mount status reports the reader synced again, not flushing.
      {"re-initialised", reinitialised, {"g1", "g2", "v1=10", "v2=20", "quiesced:1", "mountStatus:2"},
       true},
      // Files gone: initialisation fails while flushing; the reader stays.
      {"failed re-initialisation", failedReinit, {}, true},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.what);
    ShadowFacade s;
    Facade<Ops> w;
    Shadow* shadow = attachedShadow(s, w);
    ASSERT_NE(shadow, nullptr);

    s.detach(false);
    EXPECT_EQ(s.shadow(), shadow);
    EXPECT_EQ(s.mountStatus(), Mem::MountStatus::flushPending);
    EXPECT_EQ(s.mounter()->detachComplete_, 0);
    EXPECT_EQ(s.take(), (Log{"quiesced:0", "mountStatus:3"}));
    // Mounted as far as tryAttach is concerned: nothing is posted.
    std::size_t canaries = Dulo::Util::canaryLog().size();
    s.tryAttach();
    EXPECT_EQ(Dulo::Util::canaryLog().size(), canaries);

    WriterTest::Traces traces;
    switch (c.how) {
      case forcedDetach:
        s.detach(true);
        break;
      case unforcedDetach:
        EXPECT_TRUE(contains(assertion([&] { s.detach(false); }),
                             "expected only forced detach during asynchronous flush"));
        break;
      case reinitialised:
        s.attach(Dulo::String("tryAttach"));
        break;
      case failedReinit:
        w.cleanupAndDetach();
        s.attach(Dulo::String("tryAttach"));
        EXPECT_TRUE(traces.has("not deleting Varo, waiting for flush to complete"));
        EXPECT_EQ(s.mountStatus(), Mem::MountStatus::flushPending);
        break;
    }
    EXPECT_EQ(s.take(), c.fired);
    EXPECT_EQ(s.shadow() == shadow, c.shadowInstalled);
    if (c.how == forcedDetach) {
      auto* outer = dynamic_cast<Varo::VaroDummy<Ops>*>(s.impl_);
      ASSERT_NE(outer, nullptr);
      auto* inner = dynamic_cast<Varo::VaroDummy<Ops>*>(outer->previous());
      ASSERT_NE(inner, nullptr);
      EXPECT_EQ(inner->previous(), shadow);
    }
    if (c.how == reinitialised) {
      EXPECT_EQ(s.mountStatus(), Mem::MountStatus::synced);
      EXPECT_EQ(s.mounter()->detachComplete_, 1);
      // Such a flush ending outside an attach still reports the status,
      // and installs no placeholder.
      s.flushCompleteMounted();
      EXPECT_EQ(s.take(), (Log{"mountStatus:2"}));
      EXPECT_EQ(s.shadow(), shadow);
    }
    if (c.how == unforcedDetach || c.how == failedReinit) {
      EXPECT_EQ(s.mounter()->detachComplete_, 0);
      s.detach(true);
      EXPECT_EQ(s.take(), (Log{"g1", "g2", "mountStatus:0", "quiesced:0", "mountStatus:0"}));
    }
    s.controlDetach();
    if (c.how != failedReinit) w.cleanupAndDetach();
  }
}

}  // namespace
