// The mounting records of the three counter tables: what each tells the
// counter-table mounting library about itself (entity manager, counter
// feature, table type name, collection attribute). The records are only
// built here; nothing is mounted. Each table's static `tableMounter`
// answers its own record.
#pragma once

#include "platform/Ledra.h"
#include "platform/VorlSharedMem.h"
#include "platform/Zell.h"

namespace Hardware::Vede {

// The counter feature of each counter table.
inline constexpr FlexCounters::FeatureId kLatencyEndToEndHistogramFeature{41};
inline constexpr FlexCounters::FeatureId kLatencyEndToEndMaxFeature{42};
inline constexpr FlexCounters::FeatureId kMaxQueueSizeCounterFeature{43};

Zell::FlexCounter::CounterTableMounterShmem latencyEndToEndHistogramTableMounter(
    Dulo::Ptr<VorlSharedMem::EntityManager> const& shmemEntityManager);
Zell::FlexCounter::CounterTableMounterShmem latencyEndToEndMaxTableMounter(
    Dulo::Ptr<VorlSharedMem::EntityManager> const& shmemEntityManager);
Zell::FlexCounter::CounterTableMounter maxQueueSizeCounterTableMounter(
    Dulo::Ptr<Ledra::EntityManager> const& entityManager);

}  // namespace Hardware::Vede
