// The table binding: naming, placement, orphaning, the file check, the type
// name, the destructor's trace and the callback pack, over a recording test
// entity.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Varo/helpers/WriterTestSupport.h"
#include "VorlVaro/helpers/TestTable.h"

namespace {

using namespace BindingTest;

struct AssertFired {
  std::string message;
};

class BindingTestBase : public WriterTest::WriterDir {
 protected:
  void SetUp() override {
    WriterDir::SetUp();
    varoTemp().levelUpToIs(9);
    Dulo::Impl::assertHookIs([](Dulo::String const& m) { throw AssertFired{std::string(m.view())}; });
  }
  void TearDown() override {
    Dulo::Impl::assertHookIs({});
    varoTemp().maskIs(1);
    WriterDir::TearDown();
  }
  static Dulo::Platform::DebugHandler& varoTemp() { return Dulo::Platform::debugHandler("VaroTemp"); }
};

using BindingTest_ = BindingTestBase;

std::string name(CounterTable const& t) { return std::string(t.map_.name().view()); }

template <class T>
bool isA(Varo::VaroInterface<Ops>* impl) {
  return dynamic_cast<T*>(impl) != nullptr;
}

TEST_F(BindingTest_, ConstructionNamesTheTableAndStartsATemporaryWriter) {
  WriterTest::Traces traces;
  CounterTable t("t1");
  EXPECT_EQ(name(t), "t1/counterHwKeyMapEntry");
  EXPECT_EQ(t.map_.debugHandler().name(), "VaroTemp");
  ASSERT_TRUE(isA<Varo::Tmp<Ops>>(t.map_.impl_));
  EXPECT_EQ(t.map_.impl_->mountStatus(), Mem::MountStatus::notMounted);
  EXPECT_FALSE(t.map_.entityInitialized());
  EXPECT_EQ(t.map_.entityPtr(), &t);
  // The demangled entity class, which a writer records in "owner".
  std::string type(t.map_.classType().view());
  EXPECT_EQ(type.rfind("BindingTest::Table<VorlVaro::ValWrap<Hardware::Vede::CounterHwKeyMapEntry, ", 0), 0u)
      << type;
  EXPECT_EQ(Folder("f").entityName(), "f");
  auto const& r = traces.records;
  auto it = std::find_if(r.begin(), r.end(), [](auto const& x) { return x.function == std::string("entity"); });
  ASSERT_NE(it, r.end());
  EXPECT_EQ(it->message, "creating local VaroWriter t1/counterHwKeyMapEntry");
  EXPECT_EQ(it->level, 5u);
  EXPECT_STREQ(it->component, "VorlVaroMap");
  EXPECT_STREQ(it->file, "/usr/include/VorlVaro/VorlVaroMap");
  EXPECT_EQ(it->line, 622);
  // The table is usable at once, in this process.
  t.map_.safeWrite(entry(5));
  EXPECT_TRUE(t.map_.lookupOptional(key(5)).engaged());
}

TEST_F(BindingTest_, AttributeNameAndLevelsDecideNothingButTheTexts) {
  struct Case {
    char const* entity;
    char const* attribute;
    bool traced;
    char const* expected;
  };
  Case const cases[] = {
      {"h", "entry", true, "h/entry"},
      {"t1", "counterHwKeyMapEntry", false, "t1/counterHwKeyMapEntry"},
  };
  for (auto const& c : cases) {
    varoTemp().maskIs(c.traced ? 0xffffffffu : 0u);
    WriterTest::Traces traces;
    Folder parent("p");
    {
      CounterTable t(c.entity, c.attribute);
      EXPECT_EQ(name(t), c.expected);
      t.parentIs(&parent);
      EXPECT_EQ(name(t), std::string("p/") + c.expected);
      t.parentIs(nullptr);
      EXPECT_EQ(name(t), c.expected);
    }
    bool anyBindingTrace = std::any_of(traces.records.begin(), traces.records.end(), [](auto const& r) {
      return r.component && std::string(r.component) == "VorlVaroMap";
    });
    EXPECT_EQ(anyBindingTrace, c.traced) << c.entity;
  }
}

TEST_F(BindingTest_, PreviousValueTableRecordsEntityAndAttribute) {
  PfcTable t("pfc");
  EXPECT_EQ(t.map_.ops_.entity_, &t);
  EXPECT_EQ(t.map_.ops_.attr_, 258);
  // Captures from construction on, through its temporary writer.
  EXPECT_TRUE(t.map_.ops_.capture_);
}

// One entity moved through a sequence of parents: the first placement
// renames and restarts the table on a new temporary writer; later ones raise
// and keep the name and the implementation; orphaning renames and
// detaches.
TEST_F(BindingTest_, PlacementAndOrphaningSequences) {
  Folder a("a"), b("b"), root("root");
  b.parentIs(&root);
  enum Impl { kTmp, kDummy, kStrict, kSame };
  struct Step {
    Folder* parent;
    bool assertOnOrphan;
    char const* name;
    char const* raised;  // nullptr: nothing
    Impl impl;
    char const* trace;   // the binding's trace of the call, nullptr: none
  };
  struct Case {
    char const* what;
    std::vector<Step> steps;
  };
  char const* const already = "Entity t1 already initialized";
  Case const cases[] = {
      {"placed, placed again, orphaned, placed again",
       {{&a, false, "a/t1/counterHwKeyMapEntry", nullptr, kTmp,
         "old:t1/counterHwKeyMapEntry new:a/t1/counterHwKeyMapEntry"},
        {&b, false, "a/t1/counterHwKeyMapEntry", already, kSame, nullptr},
        {&a, false, "a/t1/counterHwKeyMapEntry", already, kSame, nullptr},
        {nullptr, false, "t1/counterHwKeyMapEntry", nullptr, kDummy,
         "t1/counterHwKeyMapEntry is now an orphan"},
        {&b, false, "t1/counterHwKeyMapEntry", already, kSame, nullptr}}},
      {"orphaned before any parent, then placed once",
       {{nullptr, false, "t1/counterHwKeyMapEntry", nullptr, kDummy,
         "t1/counterHwKeyMapEntry is now an orphan"},
        {&b, false, "root/b/t1/counterHwKeyMapEntry", nullptr, kTmp,
         "old:t1/counterHwKeyMapEntry new:root/b/t1/counterHwKeyMapEntry"},
        {&a, false, "root/b/t1/counterHwKeyMapEntry", already, kSame, nullptr}}},
      {"orphaned with assertOnOrphanAccess",
       {{&a, false, "a/t1/counterHwKeyMapEntry", nullptr, kTmp, nullptr},
        {nullptr, true, "t1/counterHwKeyMapEntry", nullptr, kStrict,
         "t1/counterHwKeyMapEntry is now an orphan"}}},
  };
  for (auto const& c : cases) {
    CounterTable t("t1");
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      auto const& s = c.steps[i];
      SCOPED_TRACE(std::string(c.what) + ", step " + std::to_string(i));
      t.map_.descriptor_.assertOnOrphanAccess_ = s.assertOnOrphan;
      auto* before = t.map_.impl_;
      // A mark that a new temporary writer does not carry (local tables of
      // one name are shared within the process, so each step marks its own).
      unsigned const mark = 1000 * unsigned(&c - cases) + unsigned(i);
      bool const marked = before->type() == Varo::VaroType::writer;
      if (marked) t.map_.safeWrite(entry(mark));
      WriterTest::Traces traces;
      std::string raised;
      try {
        t.parentIs(s.parent);
      } catch (Dulo::InvalidInitializeException const& e) {
        raised = std::string(e.msg().view());
      }
      EXPECT_EQ(name(t), s.name);
      if (s.raised) {
        EXPECT_NE(raised.find(s.raised), std::string::npos) << raised;
      } else {
        EXPECT_EQ(raised, "");
      }
      switch (s.impl) {
        case kTmp:
          EXPECT_TRUE(isA<Varo::Tmp<Ops>>(t.map_.impl_));
          EXPECT_FALSE(t.map_.lookupOptional(key(mark)).engaged());
          EXPECT_EQ(t.map_.impl_->mountStatus(), Mem::MountStatus::notMounted);
          break;
        case kDummy:
          EXPECT_TRUE(isA<Varo::VaroDummy<Ops>>(t.map_.impl_));
          break;
        case kStrict:
          EXPECT_TRUE(isA<Varo::VaroStrictDummy<Ops>>(t.map_.impl_));
          break;
        case kSame:
          EXPECT_EQ(t.map_.impl_, before);
          if (marked) {
            EXPECT_TRUE(t.map_.lookupOptional(key(mark)).engaged());
          }
          break;
      }
      if (s.parent == nullptr) {
        EXPECT_EQ(t.map_.orphan_, s.assertOnOrphan);
        EXPECT_FALSE(t.map_.initialized_);
        EXPECT_EQ(t.map_.mounter_, nullptr);
      }
      EXPECT_TRUE(t.map_.entityInitialized() || s.parent == nullptr);
      auto mine = traces.of("handleParent");
      if (s.trace) {
        ASSERT_EQ(mine.size(), 1u);
        EXPECT_EQ(mine[0], s.trace);
      } else if (s.raised) {
        EXPECT_TRUE(mine.empty());
      }
    }
    t.parentIs(nullptr);
  }
}

// The raise names the entity's own name, through the binding's location.
TEST_F(BindingTest_, AlreadyInitializedRaisesWithTheBindingsLocation) {
  std::vector<std::string> texts;
  Dulo::Impl::traceStrHookIs([&](bool, Dulo::Impl::TraceRecord const& r) {
    if (std::string(r.function) == "handleParent")
      texts.push_back(std::string(r.file) + ":" + std::to_string(r.line) + " " + std::string(r.message.view()));
  });
  Folder a("a");
  CounterTable t("t1");
  t.parentIs(&a);
  EXPECT_THROW(t.parentIs(&a), Dulo::InvalidInitializeException);
  Dulo::Impl::traceStrHookIs({});
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0], "/usr/include/VorlVaro/VorlVaroMap:581 Entity t1 already initialized");
  t.parentIs(nullptr);
}

// A facade that init mounted as a shared writer loses that mount when the
// entity is placed: the mounter goes, the facade counts as uninitialised,
// the entity hears what a forced detach tells it, the loss is traced at
// level 0, and the new temporary writer serves.
TEST_F(BindingTest_, PlacementOfAMountedTableDropsTheMountAndSaysSo) {
  Folder a("a");
  CounterTable t("t1");
  t.map_.init(WriterTest::shared());
  ASSERT_TRUE(t.map_.initialized_);
  ASSERT_NE(t.map_.mounter_, nullptr);
  t.map_.safeWrite(entry(1));
  varoTemp().maskIs(1);
  t.map_.debugHandler().maskIs(1);
  t.events.clear();
  WriterTest::Traces traces;
  t.parentIs(&a);
  EXPECT_EQ(t.events, (std::vector<std::string>{"quiesced:0", "mountStatus"}));
  EXPECT_FALSE(t.map_.initialized_);
  EXPECT_EQ(t.map_.mounter_, nullptr);
  EXPECT_TRUE(isA<Varo::Tmp<Ops>>(t.map_.impl_));
  EXPECT_EQ(name(t), "a/t1/counterHwKeyMapEntry");
  EXPECT_FALSE(t.map_.lookupOptional(key(1)).engaged());
  auto mine = traces.of("handleParent");
  ASSERT_EQ(mine.size(), 1u);
  EXPECT_NE(mine[0].find("it is unmounted"), std::string::npos) << mine[0];
  // The shared table's files are left as the writer left them.
  EXPECT_TRUE(exists("t1/counterHwKeyMapEntry", "slots"));
  t.parentIs(nullptr);
}

// A callback of that detach that mounts the table again, under the name the
// placement gave it: the detach let go of the old mount first, before its
// flush too, so the new one stands and the placement starts no temporary
// writer over it. A writer's mount-status report, and a delete callback of
// a shadow reader's forced flush.
TEST_F(BindingTest_, AMountMadeFromThePlacementsDetachStands) {
  Varo::MapDescriptor shadow = WriterTest::shared();
  shadow.type_ = Varo::VaroType::shadow;
  shadow.synchronousStart_ = true;
  shadow.notifyOnFlush_ = true;
  struct Case {
    char const* what;
    Varo::MapDescriptor mode;
  };
  Case const cases[] = {{"writer, mount-status report", WriterTest::shared()},
                        {"shadow reader, delete callback of its flush", shadow}};
  for (auto const& c : cases) {
    SCOPED_TRACE(c.what);
    bool const writer = c.mode.type_ == Varo::VaroType::writer;
    Folder a("a");
    CounterTable w("w");  // the shadow reader's writer, under the old name
    if (!writer) {
      w.map_.nameIs(Dulo::String("t1/counterHwKeyMapEntry"));
      w.map_.init(WriterTest::shared());
      w.map_.safeWrite(entry(7));
    }
    CounterTable t("t1");
    t.map_.init(c.mode);
    if (!writer) {
      ASSERT_EQ(t.map_.impl_->mountStatus(), Mem::MountStatus::synced);
    }
    bool again = false;
    auto mountAgain = [&] {
      if (!std::exchange(again, true)) t.map_.init(c.mode);
    };
    t.map_.notify_.mountStatusNotify = [&] {
      t.events.push_back("mountStatus");
      if (writer && t.map_.impl_->mountStatus() == Mem::MountStatus::notMounted) mountAgain();
    };
    t.map_.notify_.keyValueNotify = [&](Key const&, Entry const*) { mountAgain(); };
    t.events.clear();
    t.parentIs(&a);
    EXPECT_TRUE(again);
    if (writer) {
      EXPECT_EQ(t.events, (std::vector<std::string>{"quiesced:0", "mountStatus", "quiesced:1", "mountStatus"}));
    }
    EXPECT_TRUE(t.map_.initialized_);
    EXPECT_NE(t.map_.mounter_, nullptr);
    // No writer under the new name: the reader's placeholder waits for one.
    if (writer) {
      EXPECT_TRUE(isA<Varo::VaroWriter<Ops>>(t.map_.impl_));
    } else {
      EXPECT_TRUE(isA<Varo::VaroDummy<Ops>>(t.map_.impl_));
    }
    EXPECT_EQ(name(t), "a/t1/counterHwKeyMapEntry");
    EXPECT_EQ(exists("a/t1/counterHwKeyMapEntry", "slots"), writer);
    if (writer) {
      t.map_.cleanupAndDetach();
    } else {
      t.map_.controlDetach();
      w.map_.cleanupAndDetach();
    }
    t.parentIs(nullptr);
  }
}

// A placement refused after the first leaves the name the table's mount
// uses: a plain reader mounted after the first placement still attaches to
// its writer there.
TEST_F(BindingTest_, ARefusedPlacementLeavesTheNameItsMountUses) {
  Folder a("a"), b("b");
  CounterTable t("t1");
  t.parentIs(&a);
  Varo::MapDescriptor reader = WriterTest::shared();
  reader.type_ = Varo::VaroType::reader;
  t.map_.init(reader);
  EXPECT_THROW(t.parentIs(&b), Dulo::InvalidInitializeException);
  EXPECT_EQ(name(t), "a/t1/counterHwKeyMapEntry");
  CounterTable w("w");  // the table's writer, in this process
  w.map_.nameIs(Dulo::String("a/t1/counterHwKeyMapEntry"));
  w.map_.init(WriterTest::shared());
  w.map_.safeWrite(entry(7));
  t.map_.tryAttach();
  EXPECT_TRUE(isA<Varo::VaroReader<Ops>>(t.map_.impl_));
  EXPECT_TRUE(t.map_.lookupOptional(key(7)).engaged());
  t.parentIs(nullptr);
  w.map_.cleanupAndDetach();
}

// An asynchronous shadow mount dropped by the placement before its first
// synchronisation gives its parked callbacks back: the table mounted again
// as writer takes notifyingIs, and its entries reach the entity.
TEST_F(BindingTest_, PlacementOfAnAsynchronousMountGivesItsCallbacksBack) {
  Folder a("a");
  CounterTable t("t1");
  t.map_.notifyingIs(true);
  Varo::MapDescriptor async = WriterTest::shared();
  async.type_ = Varo::VaroType::shadow;
  t.map_.init(async);
  ASSERT_FALSE(t.map_.notify_.keyNotifications);
  t.parentIs(&a);
  EXPECT_TRUE(t.map_.notify_.keyNotifications);
  t.map_.init(WriterTest::shared());
  std::string refused = "(none)";
  try {
    t.map_.notifyingIs(true);
  } catch (AssertFired const& f) {
    refused = f.message;
  }
  EXPECT_EQ(refused, "(none)");
  t.events.clear();
  t.map_.notify_.keyNotify(key(4));
  EXPECT_EQ(t.events, (std::vector<std::string>{"notify:4"}));
  t.map_.cleanupAndDetach();
  t.parentIs(nullptr);
}

// A new temporary writer that cannot start leaves a placeholder serving
// the table, never the implementation it deleted.
TEST_F(BindingTest_, FailedRestartLeavesAPlaceholder) {
  Folder a("a");
  CounterTable t("t1");
  t.map_.safeWrite(entry(1));
  // The new writer's start fails: its first attach raises, after the old
  // implementation is gone.
  struct StartFailed {};
  bool placing = false;
  Dulo::Impl::traceSinkIs([&](Dulo::Impl::TraceRecord const& r) {
    if (std::string(r.function) == "handleParent") placing = true;
    else if (placing && std::string(r.function) == "attach") throw StartFailed{};
  });
  std::string failure = "(none)";
  try {
    t.parentIs(&a);
  } catch (StartFailed const&) {
    failure = "start failed";
  }
  Dulo::Impl::traceSinkIs([](Dulo::Impl::TraceRecord const&) {});
  EXPECT_NE(failure, "(none)");
  EXPECT_TRUE(isA<Varo::VaroDummy<Ops>>(t.map_.impl_)) << failure;
  EXPECT_FALSE(t.map_.lookupOptional(key(1)).engaged());
  EXPECT_EQ(name(t), "a/t1/counterHwKeyMapEntry");
  t.parentIs(nullptr);
}

TEST_F(BindingTest_, ValidateFilesTracesThenDelegates) {
  CounterTable t("t1");
  t.map_.init(WriterTest::shared());
  t.map_.debugHandler().levelUpToIs(9);
  WriterTest::Traces traces;
  t.map_.validateFiles(Dulo::String("slots"), 7);
  auto mine = traces.of("validateFiles");
  ASSERT_GE(mine.size(), 2u);
  EXPECT_EQ(mine[0], "delegating to VaroMap::validateFiles");
  auto const& first = *std::find_if(traces.records.begin(), traces.records.end(),
                                    [](auto const& r) { return r.function == std::string("validateFiles"); });
  EXPECT_STREQ(first.component, "VorlVaroMap");
  EXPECT_EQ(first.line, 702);
  // The facade's own check follows (its root-path trace).
  EXPECT_NE(mine[1].find("counterHwKeyMapEntry"), std::string::npos);
  t.map_.controlDetach();
}

TEST_F(BindingTest_, DestructionTracesTwiceBindingFirst) {
  auto t = std::make_unique<CounterTable>("t1");
  WriterTest::Traces traces;
  t.reset();
  std::vector<std::string> deleting;
  for (auto const& r : traces.records) {
    if (r.message == "deleting state") deleting.push_back(std::string(r.component) + "/" + r.function);
  }
  ASSERT_EQ(deleting.size(), 2u);
  EXPECT_EQ(deleting[0], "VorlVaroMap/~VorlVaroMap");
  EXPECT_EQ(deleting[1], "VaroMap/~VaroMap");
}

// Every per-entry callback ends in Notify with the key alone; the previous
// entry is never read; parked callbacks reach nothing.
TEST_F(BindingTest_, CallbackPackEndsInTheEntitysTargets) {
  CounterTable t("t1");
  auto& pack = t.map_.notify_;
  EXPECT_TRUE(pack.keyNotifications);
  Entry const previous = entry(99);
  struct Case {
    char const* what;
    std::function<void()> call;
    char const* event;
  };
  std::vector<Case> const cases = {
      {"value", [&] { pack.valueNotify(entry(3), nullptr); }, "notify:3"},
      {"value with previous", [&] { pack.valueNotify(entry(4), &previous); }, "notify:4"},
      {"key", [&] { pack.keyNotify(key(5)); }, "notify:5"},
      {"key gone", [&] { pack.keyValueNotify(key(6), nullptr); }, "notify:6"},
      {"key gone with previous", [&] { pack.keyValueNotify(key(7), &previous); }, "notify:7"},
      {"mount status", [&] { pack.mountStatusNotify(); }, "mountStatus"},
      {"quiesced", [&] { pack.quiescedNotify(false); }, "quiesced:0"},
      {"saved value", [&] { pack.savedValueNotify(entry(8), nullptr); }, nullptr},
      {"saved key", [&] { pack.savedKeyNotify(key(8)); }, nullptr},
      {"saved key gone", [&] { pack.savedKeyValueNotify(key(8), nullptr); }, nullptr},
  };
  for (auto const& c : cases) {
    t.events.clear();
    c.call();
    std::vector<std::string> expected;
    if (c.event) expected.push_back(c.event);
    EXPECT_EQ(t.events, expected) << c.what;
  }
  // Parked: the per-entry callbacks reach nothing, the other two still do;
  // restored, all reach the entity again.
  pack.park();
  t.events.clear();
  pack.valueNotify(entry(1), nullptr);
  pack.keyNotify(key(1));
  pack.keyValueNotify(key(1), nullptr);
  pack.mountStatusNotify();
  pack.quiescedNotify(true);
  EXPECT_EQ(t.events, (std::vector<std::string>{"mountStatus", "quiesced:1"}));
  pack.restore();
  t.events.clear();
  pack.valueNotify(entry(2), nullptr);
  pack.keyNotify(key(2));
  pack.keyValueNotify(key(2), nullptr);
  pack.savedKeyNotify(key(3));
  EXPECT_EQ(t.events, (std::vector<std::string>{"notify:2", "notify:2", "notify:2", "notify:3"}));
}

// Park on a parked pack and restore on a live one change nothing: whatever
// the sequence, the live per-entry callbacks are never lost.
TEST_F(BindingTest_, ParkAndRestoreRepeatedChangeNothing) {
  struct Case {
    char const* ops;  // p park, r restore
    bool keyNotifications;
  };
  Case const cases[] = {{"r", true}, {"pp", false}, {"ppr", true}, {"prr", true}, {"prpr", true}};
  for (auto const& c : cases) {
    SCOPED_TRACE(c.ops);
    CounterTable t("t1");
    auto& pack = t.map_.notify_;
    for (char const* op = c.ops; *op; ++op) {
      if (*op == 'p') pack.park();
      else pack.restore();
    }
    EXPECT_EQ(pack.keyNotifications, c.keyNotifications);
    auto perEntry = [&] {
      t.events.clear();
      pack.valueNotify(entry(1), nullptr);
      pack.keyNotify(key(2));
      pack.keyValueNotify(key(3), nullptr);
      return t.events;
    };
    std::vector<std::string> const live = {"notify:1", "notify:2", "notify:3"};
    EXPECT_EQ(perEntry(), c.keyNotifications ? live : std::vector<std::string>{});
    pack.restore();
    EXPECT_EQ(perEntry(), live);
  }
}

// Each entity's temporary writer is a table of its own: an entity made
// under the name of a live or destroyed one starts empty, and a local mount
// of that name does not find a temporary writer's entries.
TEST_F(BindingTest_, TemporaryWritersOfOneNameShareNothing) {
  auto first = std::make_unique<CounterTable>("t1");
  first->map_.safeWrite(entry(5));
  CounterTable live("t1");
  EXPECT_FALSE(live.map_.lookupOptional(key(5)).engaged());
  live.map_.safeWrite(entry(6));
  EXPECT_FALSE(first->map_.lookupOptional(key(6)).engaged());
  first.reset();
  CounterTable after("t1");
  EXPECT_FALSE(after.map_.lookupOptional(key(5)).engaged());
  EXPECT_FALSE(after.map_.lookupOptional(key(6)).engaged());
  Varo::MapDescriptor local(64);
  local.localMem_ = true;
  after.map_.init(local);
  EXPECT_EQ(after.map_.impl_->members(), 0u);
  EXPECT_TRUE(live.map_.lookupOptional(key(6)).engaged());
}

// Mounting as a local writer reaches the entity's two status targets.
TEST_F(BindingTest_, WriterMountReachesTheStatusTargets) {
  CounterTable t("t1");
  Varo::MapDescriptor local(64);
  local.localMem_ = true;
  t.map_.init(local);
  EXPECT_EQ(t.events, (std::vector<std::string>{"quiesced:1", "mountStatus"}));
}

}  // namespace
