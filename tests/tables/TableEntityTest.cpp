// The table entities: construction, mutators with their counts and
// publications, previous-value scopes, DelAll in both publisher states, the
// hand-over to the control when the last user lets go, destruction and
// corruption, over several of the eighteen tables at once.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <typeinfo>
#include <vector>

#include "Varo/helpers/InChild.h"
#include "Varo/helpers/SharedDir.h"
#include "platform/Nock.h"
#include "tables/TableSamples.h"
#include "tables/helpers/TableEntities.h"

namespace {

using namespace TableEntities;

template <class T>
class TableEntity : public VaroTest::SharedDir {
 protected:
  using S = Sample<T>;
  using Key = typename T::Key;
  using Entry = typename T::Entry;
  static constexpr bool kPrev = T::kPrevValue;

  void SetUp() override {
    SharedDir::SetUp();
    static unsigned tables = 0;
    name_ = "t" + std::to_string(++tables);
    table_ = T::create(Dulo::String(name_.c_str()));
  }
  void TearDown() override {
    table_ = nullptr;
    SharedDir::TearDown();
  }
  T& t() { return *table_; }
  std::uint32_t members() { return t().binding().impl()->members(); }
  std::uint64_t isCount() { return t().isCount(); }
  std::uint64_t delCount() { return t().delCount(); }
  std::uint64_t notifyCount() { return t().notifyCount(); }
  // The table's keys in index order.
  std::vector<Key> walk() {
    std::vector<Key> out;
    for (typename T::Binding::IteratorConst it(&t().binding()); it.valid(); it.advance())
      out.push_back(it->fwkKey());
    return out;
  }

  std::string name_;
  Dulo::Ptr<T> table_;
};

using Tables = ::testing::Types<CounterHwKeyMapTable, LatencyEndToEndMaxTable, MaxQueueSizeCounterTable,
                                MplsLfibVirtualPortMapTable, PrgeConfig, EncryptedPfcCounterHwKeyMapTable,
                                SubIntfGlobalOutLifTable, Srv6EndpointCountersHwKeyMapTable>;
TYPED_TEST_SUITE(TableEntity, Tables);

TYPED_TEST(TableEntity, ConstructedOnItsTemporaryWriter) {
  using T = TypeParam;
  T& t = this->t();
  auto& b = t.binding();
  EXPECT_EQ(b.name().view(), this->name_ + "/" + T::Facts::kAttribute);
  ASSERT_NE(dynamic_cast<Varo::Tmp<typename T::Ops>*>(b.impl()), nullptr);
  EXPECT_EQ(static_cast<unsigned>(b.mountStatus()), 0u);
  ASSERT_TRUE(t.control());
  EXPECT_EQ(t.control().ptr(), t.constructionControl());
  EXPECT_EQ(t.control()->control(), static_cast<Varo::ControlBase*>(&b));
  ASSERT_TRUE(t.notifiee());
  EXPECT_EQ(t.notifiee()->owner(), &t);
  EXPECT_EQ(t.useCount(), 1u);
  // Nothing listens for changes yet: the notifiee only learns of the end
  // of use.
  EXPECT_EQ(t.publisher()->firstWord(), 1u);
  EXPECT_EQ(t.typeData(), T::kTypeRef);
  EXPECT_EQ(t.typeData().name(), Vorl::demangleStdString(typeid(T), nullptr));
  if constexpr (TestFixture::kPrev) {
    EXPECT_EQ(b.ops_.entity_, static_cast<Dulo::Node const*>(&t));
    EXPECT_EQ(b.ops_.attr_, 258);
    EXPECT_TRUE(b.ops_.capture_) << "the temporary writer captures";
  }
  // Its counters exist and construction counted nothing.
  for (char const* suffix : {"Is", "Del", "Notify"}) {
    std::string n = std::string(T::Facts::kAttribute) + suffix;
    auto* w = Pelk::Detail::writerStandard(Pelk::Detail::defaultPelkNameHelper(), 245);
    EXPECT_NE(w->find(n), nullptr) << n;
  }
  EXPECT_EQ(&t.isCount(), Pelk::Detail::writerStandard(Pelk::Detail::defaultPelkNameHelper(), 245)
                              ->find(std::string(T::Facts::kAttribute) + "Is"));
}

TYPED_TEST(TableEntity, IsAndDelCountAndPublish) {
  using T = TypeParam;
  using S = typename TestFixture::S;
  using N = Named<T>;
  T& t = this->t();
  Recorder<T> rec(t);
  auto const is0 = this->isCount(), del0 = this->delCount(), n0 = this->notifyCount();
  N::is(t, S::entry(1, 5));
  N::is(t, S::entry(1, 6));
  EXPECT_EQ(this->members(), 1u);
  EXPECT_EQ(this->isCount() - is0, 2u);
  EXPECT_EQ(this->notifyCount() - n0, 2u);
  ASSERT_EQ(rec.events.size(), 2u);
  for (auto const& e : rec.events) {
    EXPECT_EQ(e.attr, T::Facts::kCollectionId);
    EXPECT_TRUE(same(*e.key, S::key(1)));
  }
  // An absent key: the default entry, the Del count alone.
  auto const absent = N::del(t, S::key(2));
  EXPECT_TRUE(same(absent, typename T::Entry()));
  EXPECT_EQ(this->delCount() - del0, 1u);
  EXPECT_EQ(this->notifyCount() - n0, 2u);
  EXPECT_EQ(rec.events.size(), 2u);
  // A present key: the entry as stored.
  auto const removed = N::del(t, S::key(1));
  EXPECT_TRUE(same(removed, S::entry(1, 6)));
  EXPECT_EQ(this->delCount() - del0, 2u);
  EXPECT_EQ(this->notifyCount() - n0, 3u);
  ASSERT_EQ(rec.events.size(), 3u);
  EXPECT_TRUE(same(*rec.events[2].key, S::key(1)));
  EXPECT_EQ(this->members(), 0u);
  EXPECT_EQ(this->isCount() - is0, 2u) << "Del counts no Is";
}

// A subscriber that removes another entry while it is told of a removal
// does not change what the first Del answers.
TYPED_TEST(TableEntity, DelAnswersTheEntryRemovedBeforeItIsTold) {
  using T = TypeParam;
  using S = typename TestFixture::S;
  using N = Named<T>;
  T& t = this->t();
  N::is(t, S::entry(1, 7));
  N::is(t, S::entry(2, 8));
  Recorder<T> rec(t);
  bool again = true;
  rec.then = [&](auto const&) {
    if (!std::exchange(again, false)) return;
    N::del(t, S::key(2));
  };
  EXPECT_TRUE(same(N::del(t, S::key(1)), S::entry(1, 7)));
  EXPECT_EQ(this->members(), 0u);
}

TYPED_TEST(TableEntity, DelAllInBothPublisherStates) {
  using T = TypeParam;
  using S = typename TestFixture::S;
  using N = Named<T>;
  T& t = this->t();
  // Empty: nothing done, nothing counted.
  auto const del0 = this->delCount();
  N::delAll(t);
  EXPECT_EQ(this->delCount(), del0);
  for (unsigned i : {3u, 1u, 2u}) N::is(t, S::entry(i, i));
  auto const n1 = this->notifyCount();
  // No change subscriber (first word 1): cleared in bulk, uncounted.
  ASSERT_EQ(t.publisher()->firstWord(), 1u);
  N::delAll(t);
  EXPECT_EQ(this->members(), 0u);
  EXPECT_EQ(this->delCount(), del0);
  EXPECT_EQ(this->notifyCount(), n1);
  // With one: entry by entry through Del, in index order.
  for (unsigned i : {3u, 1u, 2u}) N::is(t, S::entry(i, i));
  std::vector<typename T::Key> const order = this->walk();
  ASSERT_EQ(order.size(), 3u);
  Recorder<T> rec(t);
  ASSERT_NE(t.publisher()->firstWord(), 1u);
  auto const n2 = this->notifyCount();
  N::delAll(t);
  EXPECT_EQ(this->members(), 0u);
  EXPECT_EQ(this->delCount() - del0, 3u);
  EXPECT_EQ(this->notifyCount() - n2, 3u);
  ASSERT_EQ(rec.events.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_TRUE(same(*rec.events[i].key, order[i])) << i;
}

TYPED_TEST(TableEntity, CommitCountsAsIsAndPublishes) {
  using T = TypeParam;
  using S = typename TestFixture::S;
  using N = Named<T>;
  T& t = this->t();
  Recorder<T> rec(t);
  auto const is0 = this->isCount(), n0 = this->notifyCount();
  typename T::Value const staged(S::entry(4, 1));
  auto* slot = t.binding().impl()->directWrite(staged);
  ASSERT_NE(slot, nullptr);
  N::commit(t, &staged);
  EXPECT_EQ(this->isCount() - is0, 1u);
  EXPECT_EQ(this->notifyCount() - n0, 1u);
  ASSERT_EQ(rec.events.size(), 1u);
  EXPECT_TRUE(same(*rec.events[0].key, S::key(4)));
  EXPECT_FALSE(rec.events[0].scope) << "Commit opens no scope";
  EXPECT_EQ(this->members(), 1u);
}

TYPED_TEST(TableEntity, NotifyAndTheControlTargets) {
  using T = TypeParam;
  using S = typename TestFixture::S;
  using N = Named<T>;
  T& t = this->t();
  Recorder<T> rec(t);
  auto const is0 = this->isCount(), del0 = this->delCount(), n0 = this->notifyCount();
  N::notify(t, S::key(9));  // not in the table
  ASSERT_EQ(rec.events.size(), 1u);
  EXPECT_TRUE(same(*rec.events[0].key, S::key(9)));
  EXPECT_FALSE(rec.events[0].scope);
  EXPECT_EQ(this->notifyCount() - n0, 1u);
  EXPECT_EQ(this->isCount(), is0);
  EXPECT_EQ(this->delCount(), del0);

  // ControlIs: the same control changes nothing; another one publishes
  // once with the old one as previous value.
  VorlVaro::CollectionControl* first = t.constructionControl();
  N::controlIs(t, t.control());
  EXPECT_EQ(rec.events.size(), 1u);
  auto other = Dulo::Impl::created<VorlVaro::CollectionControl>(nullptr);
  N::controlIs(t, other);
  ASSERT_EQ(rec.events.size(), 2u);
  EXPECT_EQ(rec.events[1].attr, T::Facts::kControlId);
  EXPECT_EQ(rec.events[1].previousControl, first);
  EXPECT_EQ(t.control().ptr(), other.ptr());
  EXPECT_EQ(other->useCount(), 2u);
  // The targets still reach the construction control, which stays alive.
  N::quiesced(t, true);
  N::mountStatus(t);
  EXPECT_TRUE(first->quiesced());
  EXPECT_EQ(first->quiescedCalls(), 1u);
  EXPECT_EQ(first->mountStatusCalls(), 1u);
  EXPECT_EQ(first->mountStatus(), 0u);
  EXPECT_EQ(other->quiescedCalls(), 0u);
  // Null: published, the attribute empty.
  N::controlIs(t, nullptr);
  ASSERT_EQ(rec.events.size(), 3u);
  EXPECT_EQ(rec.events[2].previousControl, other.ptr());
  EXPECT_FALSE(t.control());
  EXPECT_EQ(other->useCount(), 1u) << "the old control released";
  // Back to the construction control: the hold on it goes with it.
  Dulo::Ptr<VorlVaro::CollectionControl> back(first);
  N::controlIs(t, back);
  back = nullptr;
  EXPECT_EQ(first->useCount(), 1u);
  EXPECT_EQ(this->isCount(), is0);
}

TYPED_TEST(TableEntity, PreviousValueScopes) {
  using T = TypeParam;
  using S = typename TestFixture::S;
  using N = Named<T>;
  T& t = this->t();
  Recorder<T> rec(t);
  N::is(t, S::entry(1, 1));  // new
  N::is(t, S::entry(1, 2));  // over the existing entry
  N::del(t, S::key(1));
  N::notify(t, S::key(1));
  ASSERT_EQ(rec.events.size(), 4u);
  if constexpr (!TestFixture::kPrev) {
    for (auto const& e : rec.events) EXPECT_FALSE(e.scope);
    return;
  } else {
    EXPECT_TRUE(rec.events[0].scope);
    EXPECT_FALSE(rec.events[0].scopePrevious);
    ASSERT_TRUE(rec.events[0].scopeCurrent);
    EXPECT_TRUE(same(*rec.events[0].scopeCurrent, S::entry(1, 1)));
    EXPECT_TRUE(rec.events[1].scope);
    ASSERT_TRUE(rec.events[1].scopePrevious);
    EXPECT_TRUE(same(*rec.events[1].scopePrevious, S::entry(1, 1)));
    EXPECT_TRUE(same(*rec.events[1].scopeCurrent, S::entry(1, 2)));
    EXPECT_TRUE(rec.events[2].scope);
    ASSERT_TRUE(rec.events[2].scopePrevious);
    EXPECT_TRUE(same(*rec.events[2].scopePrevious, S::entry(1, 2)));
    EXPECT_FALSE(rec.events[2].scopeCurrent);
    EXPECT_FALSE(rec.events[3].scope) << "Notify opens none";
    EXPECT_EQ(Vorl::Impl::NotifyValuesAnchor::current(), nullptr);
    // Without the capture flag, as the other tables.
    t.binding().ops_.capture_ = false;
    N::is(t, S::entry(2, 1));
    N::del(t, S::key(2));
    ASSERT_EQ(rec.events.size(), 6u);
    EXPECT_FALSE(rec.events[4].scope);
    EXPECT_FALSE(rec.events[5].scope);
  }
}

// A full fixed-size table refuses the write: the Is count has risen, the
// Notify count has not, nothing is published.
TYPED_TEST(TableEntity, FullTableRefusesIs) {
  using T = TypeParam;
  using S = typename TestFixture::S;
  T& t = this->t();
  Varo::MapDescriptor d(4);
  d.fixedSize_ = true;
  t.binding().init(d);
  Recorder<T> rec(t);
  unsigned stored = 0;
  for (; stored < 1000; ++stored) {
    std::uint64_t const is0 = this->isCount(), n0 = this->notifyCount();
    std::size_t const events = rec.events.size();
    try {
      Named<T>::is(t, S::entry(stored + 1, 1));
    } catch (Varo::TableFullException const& e) {
      EXPECT_NE(std::string(e.what()).find("Varo table full (occupancy:"), std::string::npos) << e.what();
      EXPECT_EQ(this->isCount() - is0, 1u);
      EXPECT_EQ(this->notifyCount(), n0);
      EXPECT_EQ(rec.events.size(), events);
      break;
    }
  }
  EXPECT_GT(stored, 0u);
  EXPECT_LT(stored, 1000u) << "the table never filled";
  EXPECT_EQ(this->members(), stored);
}

// The facade's callbacks end in the entity's targets: a writer's start
// tells the construction control it is quiesced and its mount status.
TYPED_TEST(TableEntity, FacadeCallbacksReachTheControl) {
  using T = TypeParam;
  T& t = this->t();
  VorlVaro::CollectionControl& control = *t.constructionControl();
  t.binding().init(Varo::MapDescriptor(64));
  EXPECT_TRUE(control.quiesced());
  EXPECT_EQ(control.quiescedCalls(), 1u);
  EXPECT_EQ(control.mountStatusCalls(), 1u);
  EXPECT_EQ(control.mountStatus(), static_cast<unsigned>(t.binding().mountStatus()));
  if constexpr (TestFixture::kPrev) {
    EXPECT_TRUE(t.binding().ops_.capture_) << "a local writer captures";
  }
  t.binding().controlDetach();
  EXPECT_FALSE(control.quiesced());
  EXPECT_EQ(control.mountStatusCalls(), 2u);
}

// A corrupt previous-value lookup is reported; the key counts as absent
// and the write goes on.
TYPED_TEST(TableEntity, CorruptPreviousValueLookupIsSurvived) {
  using T = TypeParam;
  using S = typename TestFixture::S;
  if constexpr (TestFixture::kPrev) {
    T& t = this->t();
    auto& w = faulty(t);
    Named<T>::is(t, S::entry(1, 1));
    Recorder<T> rec(t);
    w.armed[w.kLookup] = true;
    unsigned const reports = t.binding().corruptionReports();
    Named<T>::is(t, S::entry(1, 2));
    EXPECT_EQ(t.binding().corruptionReports(), reports + 1);
    ASSERT_EQ(rec.events.size(), 1u);
    EXPECT_TRUE(rec.events[0].scope);
    EXPECT_FALSE(rec.events[0].scopePrevious);
    EXPECT_TRUE(same(*rec.events[0].scopeCurrent, S::entry(1, 2)));
  }
}

// A corrupt walk ends DelAll normally; the entries not reached stay.
TYPED_TEST(TableEntity, CorruptWalkEndsDelAll) {
  using T = TypeParam;
  using S = typename TestFixture::S;
  T& t = this->t();
  auto& w = faulty(t);
  for (unsigned i : {1u, 2u, 3u}) Named<T>::is(t, S::entry(i, i));
  for (auto op : {w.kFirst, w.kNext}) {
    SCOPED_TRACE(op);
    std::uint32_t const before = this->members();
    unsigned const reports = t.binding().corruptionReports();
    w.armed[op] = true;
    Named<T>::delAll(t);
    EXPECT_EQ(t.binding().corruptionReports(), reports + 1);
    EXPECT_EQ(this->members(), op == w.kFirst ? before : before - 1);
    EXPECT_EQ(t.binding().lastCorruption(), "injected corruption");
  }
}

using TableEntityDeathTest = TableEntity<CounterHwKeyMapTable>;

// Corruption met while writing, removing or committing stops the process
// after it was reported.
TEST_F(TableEntityDeathTest, CorruptChangesAreFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  using S = Sample<CounterHwKeyMapTable>;
  struct Case {
    FaultyWriter<CounterHwKeyMapTable::Ops>::Op op;
    std::function<void(CounterHwKeyMapTable&)> call;
  };
  std::vector<Case> const cases = {
      {FaultyWriter<CounterHwKeyMapTable::Ops>::kWrite,
       [](auto& t) { t.counterHwKeyMapEntryIs(S::entry(1)); }},
      {FaultyWriter<CounterHwKeyMapTable::Ops>::kRemove,
       [](auto& t) { t.counterHwKeyMapEntryDel(S::key(1)); }},
      {FaultyWriter<CounterHwKeyMapTable::Ops>::kCommit,
       [](auto& t) {
         CounterHwKeyMapTable::Value const e(S::entry(2));
         t.binding().impl()->directWrite(e);
         t.counterHwKeyMapEntryCommit(&e);
       }},
  };
  for (auto const& c : cases) {
    auto& w = faulty(t());
    t().counterHwKeyMapEntryIs(S::entry(1));
    w.armed[c.op] = true;
    EXPECT_DEATH(c.call(t()), "in no man's land");
  }
}

// Refusals of a read-only implementation pass to the caller after the
// count, and nothing is published.
TEST_F(TableEntityDeathTest, RefusedWritesPublishNothing) {
  using S = Sample<CounterHwKeyMapTable>;
  auto& b = t().binding();
  b.implIs(new Varo::VaroDummy<CounterHwKeyMapTable::Ops>(b.debugHandler(), b.name(), b.ops_, nullptr, false));
  Recorder<CounterHwKeyMapTable> rec(t());
  auto const is0 = isCount(), n0 = notifyCount();
  EXPECT_THROW(t().counterHwKeyMapEntryIs(S::entry(1)), Dulo::NoPermissionException);
  EXPECT_EQ(isCount() - is0, 1u);
  EXPECT_EQ(notifyCount(), n0);
  EXPECT_TRUE(rec.events.empty());
  t().counterHwKeyMapEntryDelAll();  // an empty walk removes nothing
}

// ------------------------------------------------------ life and death

// Tracked allocations of a table class.
template <class T>
std::int64_t live() {
  auto const* r = Vorl::AllocTrackTypeInfo::find(typeid(T));
  return r ? r->live() : 0;
}

TYPED_TEST(TableEntity, CreationAndTheHandOver) {
  using T = TypeParam;
  std::int64_t const before = live<T>();
  Dulo::Ptr<T> t = T::create(Dulo::String("handed"));
  EXPECT_EQ(t->useCount(), 1u);
  EXPECT_EQ(live<T>(), before + 1);
  // The table from the general heap, reported with alignment 4; its
  // notifiee from the slab, reported with alignment 8.
  EXPECT_EQ(Vorl::AllocTrackTypeInfo::find(typeid(T))->lastAlignment, 4u);
  EXPECT_EQ(Vorl::AllocTrackTypeInfo::find(typeid(T))->lastSize, sizeof(T));
  EXPECT_EQ(Vorl::AllocTrackTypeInfo::find(typeid(typename T::Notifiee))->lastAlignment, 8u);
  EXPECT_GT(Vorl::AllocTrackTypeInfo::find(typeid(VorlVaro::CollectionControl))->live(), 0);
  Dulo::Ptr<VorlVaro::CollectionControl> control = t->control();
  auto* notifiee = t->notifiee().ptr();
  T* raw = t.ptr();
  t = nullptr;  // the last user goes: the control takes the table
  EXPECT_EQ(live<T>(), before + 1);
  ASSERT_EQ(control->entityRef().ptr(), static_cast<Vorl::Entity*>(raw));
  EXPECT_EQ(raw->useCount(), 1u);
  EXPECT_FALSE(raw->control());
  EXPECT_EQ(raw->constructionControl(), control.ptr());
  EXPECT_EQ(raw->notifiee().ptr(), notifiee);
  EXPECT_EQ(control->useCount(), 1u) << "the table let go of its control";
  // The control lets go: the table ends.
  control->entityRefIs(nullptr);
  EXPECT_EQ(live<T>(), before);
}

TEST(TableEntityLife, EveryCreationPathYieldsANewTable) {
  using T = SubIntfLocalOutLifTable;
  std::int64_t const before = live<T>();
  Dulo::Ptr<T> a = subIntfLocalOutLifTableFactory(Dulo::String("a"));
  Dulo::Ptr<T> b = T::SubIntfLocalOutLifTableIs(Dulo::String("b"));
  EXPECT_NE(a.ptr(), b.ptr());
  EXPECT_EQ(a->useCount(), 1u);
  EXPECT_EQ(b->useCount(), 1u);
  EXPECT_EQ(live<T>(), before + 2);
  a = nullptr;
  b = nullptr;
  EXPECT_EQ(live<T>(), before);
}

// The control attribute emptied before the last user goes: nothing takes
// the table over and it ends.
TEST(TableEntityLife, HandOverWithoutControlEndsTheTable) {
  using T = CounterHwKeyMapTable;
  std::int64_t const before = live<T>();
  Dulo::Ptr<T> t = counterHwKeyMapTableFactory(Dulo::String("bare"));
  t->counterHwKeyMapEntryControlIs(nullptr);
  t = nullptr;
  EXPECT_EQ(live<T>(), before);
}

// The control held by nobody else: releasing it in the hand-over ends the
// control, which lets go of the table, which ends once the notifiee has
// unsubscribed.
TEST(TableEntityLife, HandOverToAControlNobodyHolds) {
  using T = PrgeConfig;
  std::int64_t const before = live<T>();
  std::int64_t const controls = live<VorlVaro::CollectionControl>();
  Dulo::Ptr<T> t = prgeConfigFactory(Dulo::String("alone"));
  t = nullptr;
  EXPECT_EQ(live<T>(), before);
  EXPECT_EQ(live<VorlVaro::CollectionControl>(), controls);
}

// After ControlIs the other control takes the table; the construction
// control, still addressed by the callback targets, lives on without a
// cycle.
TEST(TableEntityLife, HandOverToAnotherControl) {
  using T = SubIntfGlobalOutLifTable;
  std::int64_t const before = live<T>();
  std::int64_t const controls = live<VorlVaro::CollectionControl>();
  Dulo::Ptr<T> t = subIntfGlobalOutLifTableFactory(Dulo::String("moved"));
  auto other = Dulo::Impl::created<VorlVaro::CollectionControl>(nullptr);
  t->globalOutLifEntryControlIs(other);
  T* raw = t.ptr();
  t = nullptr;
  EXPECT_EQ(other->entityRef().ptr(), static_cast<Vorl::Entity*>(raw));
  raw->globalOutLifEntryNotifyQuiesced(true);
  EXPECT_TRUE(raw->constructionControl()->quiesced());
  other = nullptr;  // ends the control, the table and the construction control
  EXPECT_EQ(live<T>(), before);
  EXPECT_EQ(live<VorlVaro::CollectionControl>(), controls);
}

// A table that is destroyed without the hand-over releases its control.
TEST(TableEntityLife, DestroyedWithoutHandOverReleasesItsControl) {
  using T = MaxQueueSizeCounterTable;
  Dulo::Ptr<T> t = maxQueueSizeCounterTableFactory(Dulo::String("plain"));
  Dulo::Ptr<VorlVaro::CollectionControl> control = t->control();
  EXPECT_EQ(control->useCount(), 2u);
  t->notifiee()->hasNotificationActiveIs(false);
  t = nullptr;
  EXPECT_EQ(control->useCount(), 1u);
  EXPECT_FALSE(control->entityRef());
}

// A subscriber that lets go of the last reference to its table while it is
// told of a change ends the table there (its control, held by nobody else,
// lets go of it too): nothing of the table is touched again and no later
// subscriber is told. The publication of a mutator, of the first removal
// of a DelAll (which removes nothing more), of a control change, and of
// the Notify target that a shadow reader's value callback reaches; in a
// child process, where the sanitizer reports a use after free.
class TableEntityRelease : public VaroTest::SharedDir {};

TEST_F(TableEntityRelease, ASubscriberThatLetsGoOfTheTableEndsThePublication) {
  using T = CounterHwKeyMapTable;
  using S = Sample<T>;
  using N = Named<T>;
  enum How { mutator, delAll, control, shadowCallback };
  struct Case {
    char const* what;
    How how;
  };
  Case const cases[] = {{"mutator", mutator},
                        {"DelAll", delAll},
                        {"control change", control},
                        {"shadow reader's value callback", shadowCallback}};
  for (auto const& c : cases) {
    SCOPED_TRACE(c.what);
    VaroTest::ChildEnd end = VaroTest::inChild([&](VaroTest::ChildLog& log) {
      ::alarm(60);
      struct Told : Dulo::Subscriber {
        std::function<void()> then;
        unsigned times = 0;
        void onChange(Dulo::Publisher const&, Dulo::FieldId, void const*, void const*,
                      Dulo::KeyEqualFn) override {
          ++times;
          if (then) then();
        }
      } first, second;
      Dulo::Ptr<T> writer;
      Dulo::Ptr<T> t = T::create(Dulo::String("released"));
      T* raw = t.ptr();
      if (c.how == shadowCallback) {
        Varo::MapDescriptor w(1024);
        w.localMem_ = false;
        w.coreDump_ = Mem::kCoreDumpOff;
        writer = T::create(Dulo::String("released"));
        writer->binding().init(w);
        Varo::MapDescriptor r = w;
        r.type_ = Varo::VaroType::shadow;
        r.synchronousStart_ = true;
        t->binding().init(r);  // its writer is up: attached at once
        log.check(t->binding().mountStatus() == Mem::MountStatus::synced, "attached");
      }
      if (c.how == delAll) {
        for (std::uint32_t k = 1; k <= 3; ++k) N::is(*raw, S::entry(k, 5));
      }
      auto other = Dulo::Impl::created<VorlVaro::CollectionControl>(nullptr);
      raw->publisher()->subscriberIs(&first);
      raw->publisher()->subscriberIs(&second);
      first.then = [&] {
        other = nullptr;
        t = nullptr;
      };
      switch (c.how) {
        case mutator:
          N::is(*raw, S::entry(1, 5));
          break;
        case delAll:
          N::delAll(*raw);
          log.check(first.times == 1, "one removal published");
          break;
        case control:
          N::controlIs(*raw, other);
          break;
        case shadowCallback:
          N::is(*writer, S::entry(1, 5));
          for (double until = Nock::now() + 20; t && Nock::now() < until;) Nock::service(1);
          break;
      }
      log.check(!t, "the subscriber let go of the table");
      log.check(second.times == 0, "nobody told after the table ended");
      for (int i = 0; i < 10; ++i) Nock::service(0);
      if (writer) writer->binding().cleanupAndDetach();
      return 0;
    });
    EXPECT_TRUE(end.exited && end.code == 0) << end.describe();
  }
}

// The three `entry` tables count in the same three counters.
TEST(TableEntityLife, EntryTablesShareTheirCounters) {
  auto h = latencyEndToEndHistogramTableFactory(Dulo::String("h"));
  auto m = latencyEndToEndMaxTableFactory(Dulo::String("m"));
  auto q = maxQueueSizeCounterTableFactory(Dulo::String("q"));
  EXPECT_EQ(&h->isCount(), &m->isCount());
  EXPECT_EQ(&m->isCount(), &q->isCount());
  EXPECT_EQ(&h->delCount(), &q->delCount());
  EXPECT_EQ(&h->notifyCount(), &q->notifyCount());
  EXPECT_NE(&h->isCount(), &h->delCount());
  std::uint64_t const is0 = counter("entryIs");
  h->entryIs(TableSamples::histogramEntry());
  m->entryIs(TableSamples::maxEntry());
  q->entryIs(TableSamples::queueEntry());
  EXPECT_EQ(counter("entryIs") - is0, 3u);
}

// Placement under a parent goes to the binding, whatever the argument.
TEST(TableEntityLife, HandleParentRenamesThroughTheBinding) {
  struct Folder : VorlVaro::Entity {
    Folder() : VorlVaro::Entity(Dulo::String("top")) {}
    Vorl::VorlType typeData() const override { return {}; }
  };
  auto top = Dulo::Ptr<Folder>::adopt(new Folder);
  auto t = counterHwKeyMapTableFactory(Dulo::String("leaf"));
  t->parentIs(top);
  EXPECT_EQ(t->binding().name().view(), "top/leaf/counterHwKeyMapEntry");
  t->parentIs(nullptr);
  EXPECT_EQ(t->binding().name().view(), "leaf/counterHwKeyMapEntry");
}

}  // namespace
