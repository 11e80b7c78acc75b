// The table entities as the type runtime reaches them: operations by
// attribute id (collection, control, constants, tableMounter), reflection
// iterators, and generic creation.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Varo/helpers/SharedDir.h"
#include "platform/Ledra.h"
#include "tables/helpers/TableEntities.h"

namespace {

using namespace TableEntities;
namespace In = Dulo::Inspect;

// Forwards to the runtime's generic entry point, with key and value defaulting to null for
// operations that need neither. The pointers are untyped, so the caller must pass result storage
// of the type the operation writes: a 32-bit integer for the count, a bool for contains, an entry
// for get.
template <class T>
std::uint8_t inspect(T& t, Dulo::FieldId id, std::uint8_t op, void* result, void* key = nullptr,
                     void* value = nullptr) {
  return Vorl::Generic::inspect(t, id, op, result, key, value);
}

class TableReflection : public VaroTest::SharedDir {
 protected:
  using T = CounterHwKeyMapTable;
  using S = Sample<T>;
  void SetUp() override {
    SharedDir::SetUp();
    table_ = counterHwKeyMapTableFactory(Dulo::String("reflected"));
  }
  // Undoes SetUp in reverse: the fixture's reference to the table goes before the shared directory
  // is torn down.
  void TearDown() override {
    table_ = nullptr;
    SharedDir::TearDown();
  }
  T& t() { return *table_; }
  std::uint32_t count() {
    // Starts at 99 so that an operation that answers done without writing can't pass for an empty
    // table.
    std::uint32_t n = 99;
    EXPECT_EQ(inspect(t(), 258, In::opCount, &n), In::resultDone);
    return n;
  }
  Dulo::Ptr<T> table_;
};

TEST_F(TableReflection, CollectionOperations) {
  Recorder<T> rec(t());
  // Key 7 is never inserted in this test, so each lookup with it takes the absent path.
  CounterHwKey absent = S::key(7);
  // Absent: get answers the default entry, get-optional nothing, contains
  // false, delete the default entry; nothing is published.
  CounterHwKeyMapEntry out = S::entry(3, 3);
  EXPECT_EQ(inspect(t(), 258, In::opGet, &out, &absent), In::resultDone);
  EXPECT_TRUE(same(out, CounterHwKeyMapEntry()));
  // Seeded with a non-default entry, because get-optional must leave the result as it was; even a
  // default entry written there would show.
  CounterHwKeyMapEntry untouched = S::entry(3, 3);
  EXPECT_EQ(inspect(t(), 258, In::opGetOptional, &untouched, &absent), In::resultAbsent);
  EXPECT_TRUE(same(untouched, S::entry(3, 3)));
  // Starts true, so the false below has to come from the operation.
  bool found = true;
  EXPECT_EQ(inspect(t(), 258, In::opContains, &found, &absent), In::resultDone);
  EXPECT_FALSE(found);
  EXPECT_EQ(inspect(t(), 258, In::opDel, &out, &absent), In::resultDone);
  EXPECT_TRUE(same(out, CounterHwKeyMapEntry()));
  EXPECT_TRUE(rec.events.empty());
  EXPECT_EQ(count(), 0u);
  // Set through the Is mutator; the same key again keeps one entry.
  CounterHwKeyMapEntry e = S::entry(1, 4);
  // The key argument stays null: the entry carries its own key, which is why setting (1, 5) after
  // (1, 4) replaces the entry and the count stays 1.
  EXPECT_EQ(inspect(t(), 258, In::opSet, nullptr, nullptr, &e), In::resultDone);
  EXPECT_EQ(count(), 1u);
  e = S::entry(1, 5);
  EXPECT_EQ(inspect(t(), 258, In::opSet, nullptr, nullptr, &e), In::resultDone);
  EXPECT_EQ(count(), 1u);
  // One event for the insert and one for the replacement; the count operations in between add
  // none.
  EXPECT_EQ(rec.events.size(), 2u);
  CounterHwKey present = S::key(1);
  EXPECT_EQ(inspect(t(), 258, In::opGet, &out, &present), In::resultDone);
  EXPECT_TRUE(same(out, S::entry(1, 5)));
  EXPECT_EQ(inspect(t(), 258, In::opGetOptional, &out, &present), In::resultDone);
  EXPECT_TRUE(same(out, S::entry(1, 5)));
  // Starts at 9 to show that zero is really written, even though the table has been changed twice
  // by now.
  std::uint32_t version = 9;
  EXPECT_EQ(inspect(t(), 258, In::opVersion, &version), In::resultDone);
  EXPECT_EQ(version, 0u);
  // Delete: the removed entry, then contains answers false.
  EXPECT_EQ(inspect(t(), 258, In::opDel, &out, &present), In::resultDone);
  EXPECT_TRUE(same(out, S::entry(1, 5)));
  EXPECT_EQ(inspect(t(), 258, In::opContains, &found, &present), In::resultDone);
  EXPECT_FALSE(found);
  // The delete of a present key adds the third event, whereas the delete of the absent key above
  // added none.
  EXPECT_EQ(rec.events.size(), 3u);
}

// Corruption in get, contains and get-optional is reported and answered as
// an absent key.
TEST_F(TableReflection, CorruptLookupsAnswerAbsent) {
  // Entry 1 is stored before any fault is armed, so an absent answer below can only come from the
  // failed lookup and not from a missing key.
  auto& w = faulty(t());
  t().counterHwKeyMapEntryIs(S::entry(1, 1));
  CounterHwKey k = S::key(1);
  struct Case {
    std::uint8_t op;
    std::uint8_t answer;
  };
  for (Case c : {Case{In::opGet, In::resultDone}, Case{In::opContains, In::resultDone},
                 Case{In::opGetOptional, In::resultAbsent}}) {
    SCOPED_TRACE(int(c.op));
    // Read anew in each round, since the reports add up over the three cases on the same table.
    unsigned const reports = t().binding().corruptionReports();
    w.armed[w.kLookup] = true;
    // Raw storage because the result type depends on the operation: contains writes a bool where
    // the other two use an entry. Building entry (5, 5) there first makes it visible whether the
    // operation wrote over it.
    alignas(8) unsigned char storage[sizeof(CounterHwKeyMapEntry)];
    auto* out = ::new (storage) CounterHwKeyMapEntry(S::entry(5, 5));
    EXPECT_EQ(inspect(t(), 258, c.op, out, &k), c.answer);
    EXPECT_EQ(t().binding().corruptionReports(), reports + 1);
    if (c.op == In::opGet) {
      EXPECT_TRUE(same(*out, CounterHwKeyMapEntry()));
    } else if (c.op == In::opContains) {
      EXPECT_FALSE(*reinterpret_cast<bool*>(storage));
    } else {
      EXPECT_TRUE(same(*out, S::entry(5, 5))) << "get optional leaves the result alone";
    }
  }
}

TEST_F(TableReflection, ControlOperations) {
  // A plain pointer that takes no reference, so the use count of 2 below is made up of the table's
  // and the one in got. Once the control is cleared, it serves only as an address to compare.
  VorlVaro::CollectionControl* first = t().control().ptr();
  Dulo::Ptr<Dulo::Node> got;
  EXPECT_EQ(inspect(t(), 259, In::opGet, &got), In::resultDone);
  EXPECT_EQ(got.ptr(), static_cast<Dulo::Node*>(first));
  EXPECT_EQ(first->useCount(), 2u) << "the caller owns one reference";
  got = nullptr;
  Recorder<T> rec(t());
  // A null value clears the control, and the recorder must still be told which one was there
  // before.
  EXPECT_EQ(inspect(t(), 259, In::opSet, nullptr, nullptr, nullptr), In::resultDone);
  EXPECT_FALSE(t().control());
  ASSERT_EQ(rec.events.size(), 1u);
  EXPECT_EQ(rec.events[0].previousControl, first);
  EXPECT_EQ(inspect(t(), 259, In::opGet, &got), In::resultDone);
  EXPECT_FALSE(got);
  auto other = Dulo::Impl::created<VorlVaro::CollectionControl>(nullptr);
  // The value is the node pointer itself, not the address of a variable holding it, unlike the
  // manager argument of the tableMounter call.
  EXPECT_EQ(inspect(t(), 259, In::opSet, nullptr, nullptr, other.ptr()), In::resultDone);
  EXPECT_EQ(t().control().ptr(), other.ptr());
  // The two references are the local one and the table's; a third would mean that the set
  // operation had leaked its own.
  EXPECT_EQ(other->useCount(), 2u) << "the glue's own reference is released";
}

// Operations an attribute does not support answer 1, ids a table does not
// have answer 2, whatever the operation.
TEST(TableReflectionIds, UnsupportedAndUnknown) {
  auto c = counterHwKeyMapTableFactory(Dulo::String("ids-c"));
  auto q = maxQueueSizeCounterTableFactory(Dulo::String("ids-q"));
  auto h = latencyEndToEndHistogramTableFactory(Dulo::String("ids-h"));
  auto n = nexthopCbfCounterHwKeyMapTableFactory(Dulo::String("ids-n"));
  struct Case {
    Dulo::Node* table;
    Dulo::FieldId id;
    std::uint8_t op;
    std::uint8_t answer;
  };
  // The same id can mean different things per table. For example, 260 is unknown to c and answers
  // 2, while q has it as its tableMounter, so operation 0 on it answers 1.
  std::vector<Case> const cases = {
      {c.ptr(), 258, 10, 1}, {c.ptr(), 258, 11, 1}, {c.ptr(), 258, 12, 1}, {c.ptr(), 258, 13, 1},
      {c.ptr(), 259, 2, 1},  {c.ptr(), 259, 10, 1}, {c.ptr(), 259, 13, 1}, {c.ptr(), 260, 0, 2},
      {c.ptr(), 257, 0, 2},  {q.ptr(), 260, 0, 1},  {q.ptr(), 261, 10, 2}, {q.ptr(), 258, 10, 1},
      {h.ptr(), 258, 1, 1},  {h.ptr(), 261, 0, 1},  {h.ptr(), 262, 0, 2},  {h.ptr(), 259, 10, 1},
      {n.ptr(), 260, 1, 1},  {n.ptr(), 261, 0, 2},
  };
  for (Case const& k : cases) {
    SCOPED_TRACE(std::string(k.table->typeData().name()) + " " + std::to_string(k.id) + " op " +
                 std::to_string(k.op));
    // Scratch space passed as the result in every case, whatever the operation; its content isn't
    // checked, only the answer code.
    alignas(8) unsigned char result[64] = {};
    EXPECT_EQ(Vorl::Generic::inspect(*k.table, k.id, k.op, result), k.answer);
  }
}

TEST(TableReflectionIds, ConstantsAndMounters) {
  auto h = latencyEndToEndHistogramTableFactory(Dulo::String("k-h"));
  auto m = latencyEndToEndMaxTableFactory(Dulo::String("k-m"));
  auto q = maxQueueSizeCounterTableFactory(Dulo::String("k-q"));
  auto n = nexthopCbfCounterHwKeyMapTableFactory(Dulo::String("k-n"));
  auto s = sampFlowTrackCounterHwKeyMapTableFactory(Dulo::String("k-s"));
  FlexCounters::FeatureId feature;
  // On these two tables 258 is the feature id constant, not the collection as in the fixture's
  // table. The values differ, 41 and 42, so the second read can't pass on what the first left
  // behind.
  EXPECT_EQ(inspect(*h, 258, In::opGet, &feature), In::resultDone);
  EXPECT_EQ(feature.value(), 41);
  EXPECT_EQ(inspect(*m, 258, In::opGet, &feature), In::resultDone);
  EXPECT_EQ(feature.value(), 42);
  Dulo::String path;
  EXPECT_EQ(inspect(*n, 260, In::opGet, &path), In::resultDone);
  EXPECT_EQ(path.view(), "hardware/vede/nexthopcbf/counterkeyinfo");
  EXPECT_EQ(inspect(*s, 260, In::opGet, &path), In::resultDone);
  EXPECT_EQ(path.view(), "hardware/vede/counter/sampledFlowTracking/counterkeymap");

  // tableMounter: the argument word is the manager; the record holds one
  // more reference to it.
  auto shmem = VorlSharedMem::EntityManager::getEntityManager("reflectedMount", false);
  // Compared as a difference, so the test doesn't depend on how many references to the manager
  // exist already.
  std::uint32_t const before = shmem->useCount();
  {
    // Begins with no manager and feature id 0, so the values checked below must come from the
    // call. The inner scope ends the record's life, which has to give its reference back.
    Zell::FlexCounter::CounterTableMounterShmem record(nullptr, FlexCounters::FeatureId(0));
    // The call takes the address of a word holding the manager pointer, hence the extra variable.
    VorlSharedMem::EntityManager* word = shmem.ptr();
    EXPECT_EQ(inspect(*m, 261, In::opCall, &record, nullptr, &word), In::resultDone);
    EXPECT_EQ(record.featureId().value(), 42);
    EXPECT_EQ(record.tableTypeName().view(), "Hardware::Vede::LatencyEndToEndMaxTable");
    EXPECT_EQ(record.collectionAttr().view(), "entry");
    EXPECT_TRUE(record.mountAsEntity());
    EXPECT_EQ(record.shmemEntityManager(), shmem);
    EXPECT_EQ(shmem->useCount(), before + 1);
  }
  EXPECT_EQ(shmem->useCount(), before);
  // Adopting takes over the initial reference, so the count is 1 here, 2 while the record lives
  // and 1 again after it.
  auto ledra = Dulo::Ptr<Ledra::EntityManager>::adopt(new Ledra::EntityManager("reflectedMount", false));
  {
    Zell::FlexCounter::CounterTableMounter record(nullptr, FlexCounters::FeatureId(0));
    Ledra::EntityManager* word = ledra.ptr();
    EXPECT_EQ(inspect(*q, 260, In::opCall, &record, nullptr, &word), In::resultDone);
    EXPECT_EQ(record.featureId().value(), 43);
    EXPECT_EQ(record.tableTypeName().view(), "Hardware::Vede::MaxQueueSizeCounterTable");
    EXPECT_EQ(record.entityManager(), ledra);
    // Only the Ledra manager was passed in, yet the record also holds the shared memory manager
    // that was obtained above under the same name.
    EXPECT_EQ(record.shmemEntityManager(), shmem);
    EXPECT_EQ(ledra->useCount(), 2u);
  }
  EXPECT_EQ(ledra->useCount(), 1u);
}

// Reflection iterators walk the table in its index order.
TEST_F(TableReflection, Iterators) {
  Vorl::VorlType type = t().typeData();
  // Collects the key indexes of one walk, from the beginning when start is null, and checks at
  // each step that the key handed out equals the key inside its entry.
  auto keysFrom = [&](CounterHwKey const* start) {
    std::vector<unsigned> out;
    Vorl::Generic::forEachMember(
        type, static_cast<Dulo::Node*>(&t()), 258,
        [&](Vorl::GenericValue& k, Vorl::GenericValue& v) {
          EXPECT_TRUE(same(k.as<CounterHwKey>(), v.as<CounterHwKeyMapEntry>().key()));
          out.push_back(k.as<CounterHwKey>().index());
        },
        start);
    return out;
  };
  EXPECT_TRUE(keysFrom(nullptr).empty());
  // Inserted out of numeric order; the test takes the order from the walk itself and assumes none.
  for (unsigned i : {30u, 10u, 20u}) t().counterHwKeyMapEntryIs(S::entry(i, i));
  std::vector<unsigned> const all = keysFrom(nullptr);
  ASSERT_EQ(all.size(), 3u);
  CounterHwKey second = S::key(all[1]);
  // A start key that is present is included: the walk from the second key yields the last two of
  // the three.
  EXPECT_EQ(keysFrom(&second), std::vector<unsigned>(all.begin() + 1, all.end()));
  // An absent key: the entries after its place, as the table's own walk.
  CounterHwKey absent = S::key(15);
  // The expectation comes from the table's own iterator started at the same absent key 15, so it
  // holds for whatever order the index uses.
  std::vector<unsigned> expected;
  typename T::Binding::IteratorConst it(&t().binding(), absent);
  for (; it.valid(); it.advance()) expected.push_back(it->fwkKey().index());
  EXPECT_EQ(keysFrom(&absent), expected);

  // Only the collection iterates; iterDel of null does nothing.
  auto const& iface = type.interface();
  // Set to a known address to show that a refused iterator request returns null and also leaves
  // the callbacks pointer alone.
  void const* callbacks = &iface;
  Dulo::FieldDescriptor control = Vorl::TypeRegistry::instance().attribute(type, 259);
  EXPECT_EQ(iface.iterator(static_cast<Dulo::Node*>(&t()), nullptr, control, &callbacks), nullptr);
  EXPECT_EQ(callbacks, &iface);
  Dulo::HideMe<T>::iterDel(control, nullptr);
}

TEST(TableReflectionCreation, ByTheRuntime) {
  using T = SviEgressCounterHwKeyMapTable;
  Vorl::VorlType type = Vorl::TypeRegistry::instance().type("Hardware::Vede::SviEgressCounterHwKeyMapTable");
  ASSERT_TRUE(type);
  EXPECT_EQ(type.index, 23);
  // Answers 0 when the tracker has no record for the type. The checks compare against a first
  // reading, since other tests may have created such tables too.
  auto live = [] {
    auto const* r = Vorl::AllocTrackTypeInfo::find(typeid(T));
    return r ? r->allocations.load() : 0;
  };
  Dulo::String name("generic");
  // Constructor arguments travel as an array of pointers to them; here the name is the only one.
  void* args[] = {&name};
  std::int64_t const before = live();
  Dulo::Ptr<Dulo::Node> made = Vorl::Generic::create(type, args);
  ASSERT_TRUE(made);
  EXPECT_EQ(made->useCount(), 1u);
  EXPECT_EQ(made->typeData(), type);
  // The binding's name joins the given name and the collection attribute with a slash.
  EXPECT_EQ(static_cast<T*>(made.ptr())->binding().name().view(), "generic/sviEgressCounterHwKeyMapEntry");
  EXPECT_EQ(live(), before + 1);
  // newEntityForDir with further arguments raises before it allocates.
  EXPECT_ANY_THROW(type.interface().newEntityForDir(name, args));
  EXPECT_EQ(live(), before + 1);
  // Null arguments are accepted. The first table is still held by made, so this one brings the
  // count to two above the start.
  Dulo::Ptr<Vorl::Entity> dir = type.interface().newEntityForDir(name, nullptr);
  EXPECT_EQ(dir->useCount(), 1u);
  EXPECT_EQ(live(), before + 2);
}

}  // namespace
