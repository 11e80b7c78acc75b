// The counter tables' mounting records: feature ids, the table type names
// and collection attribute (never the mounting type's defaults), the fields
// left at the mounting library's defaults, and one reference to each
// entity manager per record.
#include <gtest/gtest.h>

#include <string>

#include "tables/CounterTableMounting.h"

namespace {

using Hardware::Vede::latencyEndToEndHistogramTableMounter;
using Hardware::Vede::latencyEndToEndMaxTableMounter;
using Hardware::Vede::maxQueueSizeCounterTableMounter;
using Zell::FlexCounter::CounterTableMounterShmem;

// Takes the shared memory record type, yet the queue size test passes its CounterTableMounter here
// too, so these defaults are checked alike for both kinds of record.
void expectDefaultsKept(CounterTableMounterShmem const& r) {
  EXPECT_EQ(r.counterBase(), -1);
  EXPECT_EQ(r.counterMode(), 0);
  EXPECT_EQ(r.counterPath().view(), "");
  EXPECT_EQ(r.counterSuffix().view(), "");
  EXPECT_EQ(r.batchSize(), 256u);
  EXPECT_EQ(r.mountOptions(), 0);
}

// One row per mounter. The table text serves twice: it completes the expected type name, and it
// becomes the test's name, so it must be unique and hold only characters that gtest accepts in
// names.
struct LatencyCase {
  char const* table;
  CounterTableMounterShmem (*mounter)(Dulo::Ptr<VorlSharedMem::EntityManager> const&);
  std::uint8_t featureId;
};

class LatencyMounting : public testing::TestWithParam<LatencyCase> {};

TEST_P(LatencyMounting, RecordNamesTheTableAndHoldsTheManager) {
  auto manager = VorlSharedMem::EntityManager::getEntityManager("latencyMount", false);
  // The manager is looked up by name and may have other holders, so later counts are compared with
  // this baseline and not with fixed numbers. The baseline already includes the local pointer.
  std::uint32_t before = manager->useCount();
  {
    // The inner block ends the life of both records before the last count is read. With a baseline
    // of 1 the count goes to 2, then 3, then back to 1.
    CounterTableMounterShmem r = GetParam().mounter(manager);
    EXPECT_EQ(r.shmemEntityManager(), manager);
    EXPECT_EQ(r.featureId().value(), GetParam().featureId);
    EXPECT_EQ(std::string(r.tableTypeName().view()), std::string("Hardware::Vede::") + GetParam().table);
    EXPECT_EQ(r.collectionAttr().view(), "entry");
    EXPECT_TRUE(r.mountAsEntity());
    expectDefaultsKept(r);
    EXPECT_EQ(manager->useCount(), before + 1);
    // A second record is independent and holds its own reference.
    CounterTableMounterShmem second = GetParam().mounter(manager);
    EXPECT_EQ(manager->useCount(), before + 2);
  }
  EXPECT_EQ(manager->useCount(), before);
}

// The feature id and the collection attribute must not depend on the manager, so they are still
// filled in when it is null.
TEST_P(LatencyMounting, NullManagerGivesARecordWithoutOne) {
  CounterTableMounterShmem r = GetParam().mounter(nullptr);
  EXPECT_FALSE(r.shmemEntityManager());
  EXPECT_EQ(r.featureId().value(), GetParam().featureId);
  EXPECT_EQ(r.collectionAttr().view(), "entry");
}

INSTANTIATE_TEST_SUITE_P(
    CounterTables, LatencyMounting,
    testing::Values(LatencyCase{"LatencyEndToEndHistogramTable", &latencyEndToEndHistogramTableMounter, 41},
                    LatencyCase{"LatencyEndToEndMaxTable", &latencyEndToEndMaxTableMounter, 42}),
    [](auto const& info) { return std::string(info.param.table); });

TEST(MaxQueueSizeMounting, RecordHoldsBothManagers) {
  // adopt takes over the reference the new object starts with, so the count is 1 here, 2 while the
  // record lives and 1 again after it.
  auto ledra = Dulo::Ptr<Ledra::EntityManager>::adopt(new Ledra::EntityManager("queueMount", true));
  // Uses the same name and flag as the Ledra manager above, because the record is expected to hold
  // this very object, not merely an equal one.
  auto shmem = VorlSharedMem::EntityManager::getEntityManager("queueMount", true);
  std::uint32_t shmemBefore = shmem->useCount();
  {
    Zell::FlexCounter::CounterTableMounter r = maxQueueSizeCounterTableMounter(ledra);
    EXPECT_EQ(r.entityManager(), ledra);
    // An absolute count works here because this manager was created in the test and nothing but
    // the local pointer and the record holds it.
    EXPECT_EQ(ledra->useCount(), 2u);
    // The manager of the Ledra manager's mount, one reference held.
    EXPECT_EQ(r.shmemEntityManager(), shmem);
    EXPECT_EQ(shmem->useCount(), shmemBefore + 1);
    EXPECT_EQ(r.featureId().value(), 43);
    EXPECT_EQ(r.tableTypeName().view(), "Hardware::Vede::MaxQueueSizeCounterTable");
    EXPECT_EQ(r.collectionAttr().view(), "entry");
    EXPECT_TRUE(r.mountAsEntity());
    expectDefaultsKept(r);
  }
  EXPECT_EQ(ledra->useCount(), 1u);
  EXPECT_EQ(shmem->useCount(), shmemBefore);
}

TEST(MaxQueueSizeMounting, NullManagerAsksForTheEmptyMount) {
  Zell::FlexCounter::CounterTableMounter r = maxQueueSizeCounterTableMounter(nullptr);
  EXPECT_FALSE(r.entityManager());
  // No mount to manage: the runtime answers no manager.
  EXPECT_FALSE(r.shmemEntityManager());
  EXPECT_EQ(r.featureId().value(), 43);
  EXPECT_EQ(r.tableTypeName().view(), "Hardware::Vede::MaxQueueSizeCounterTable");
}

}  // namespace
