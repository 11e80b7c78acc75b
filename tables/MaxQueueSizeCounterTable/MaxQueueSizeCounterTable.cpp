// The mounting record of the queue-size table: built from the shared-memory
// manager of the system database manager's mount, and holding both.
#include "tables/CounterTableMounting.h"

namespace Hardware::Vede {

Zell::FlexCounter::CounterTableMounter maxQueueSizeCounterTableMounter(
    Dulo::Ptr<Ledra::EntityManager> const& entityManager) {
  Dulo::String mount = entityManager ? entityManager->shmemMount() : Dulo::String();
  bool shadow = entityManager ? entityManager->shadow() : false;
  Zell::FlexCounter::CounterTableMounter record(
      VorlSharedMem::EntityManager::getEntityManager(mount, shadow), kMaxQueueSizeCounterFeature);
  record.entityManagerIs(entityManager);
  record.mountAsEntityIs(true);
  record.tableTypeNameIs("Hardware::Vede::MaxQueueSizeCounterTable");
  record.collectionAttrIs("entry");
  return record;
}

}  // namespace Hardware::Vede

#include "tables/MaxQueueSizeCounterTable/MaxQueueSizeCounterTable.gen.h"

namespace Hardware::Vede {

Zell::FlexCounter::CounterTableMounter MaxQueueSizeCounterTable::tableMounter(
    Dulo::Ptr<Ledra::EntityManager> const& entityManager) {
  return maxQueueSizeCounterTableMounter(entityManager);
}

}  // namespace Hardware::Vede
