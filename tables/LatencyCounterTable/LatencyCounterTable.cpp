// The mounting records of the two latency tables.
#include "tables/CounterTableMounting.h"

namespace Hardware::Vede {

namespace {

// Both latency records are made here, so they differ just in type name and feature id. Fields not
// set keep the record's defaults, such as counter base -1 and batch size 256.
Zell::FlexCounter::CounterTableMounterShmem tableMounterImpl(
    Dulo::Ptr<VorlSharedMem::EntityManager> const& manager, Dulo::String typeName,
    FlexCounters::FeatureId featureId) {
  Zell::FlexCounter::CounterTableMounterShmem record(manager, featureId);
  record.tableTypeNameIs(std::move(typeName));
  // Replaces the default attribute name "counter"; the table type name and the entity flag
  // likewise override defaults.
  record.collectionAttrIs("entry");
  record.mountAsEntityIs(true);
  return record;
}

}  // namespace

// Can be called with the declaring header alone, without the generated table class.
Zell::FlexCounter::CounterTableMounterShmem latencyEndToEndHistogramTableMounter(
    Dulo::Ptr<VorlSharedMem::EntityManager> const& shmemEntityManager) {
  return tableMounterImpl(shmemEntityManager, "Hardware::Vede::LatencyEndToEndHistogramTable",
                          kLatencyEndToEndHistogramFeature);
}

Zell::FlexCounter::CounterTableMounterShmem latencyEndToEndMaxTableMounter(
    Dulo::Ptr<VorlSharedMem::EntityManager> const& shmemEntityManager) {
  return tableMounterImpl(shmemEntityManager, "Hardware::Vede::LatencyEndToEndMaxTable",
                          kLatencyEndToEndMaxFeature);
}

}  // namespace Hardware::Vede

// The entities' own function attribute answers the records above.
#include "tables/LatencyCounterTable/LatencyCounterTable.gen.h"

namespace Hardware::Vede {

// TableGlue calls a static member of this name on its table type, then moves the returned record
// into the caller's result.
Zell::FlexCounter::CounterTableMounterShmem LatencyEndToEndHistogramTable::tableMounter(
    Dulo::Ptr<VorlSharedMem::EntityManager> const& shmemEntityManager) {
  return latencyEndToEndHistogramTableMounter(shmemEntityManager);
}

// Forwards to the free function, so both routes give the same record.
Zell::FlexCounter::CounterTableMounterShmem LatencyEndToEndMaxTable::tableMounter(
    Dulo::Ptr<VorlSharedMem::EntityManager> const& shmemEntityManager) {
  return latencyEndToEndMaxTableMounter(shmemEntityManager);
}

}  // namespace Hardware::Vede
