// Zell: hardware tunnel ids of the tunnel library, and the counter-table
// mounting records of its flexible-counter part (what a counter table tells
// the mounting library: entity manager, feature, table type, collection
// attribute). Their type modules are generated from platform/Zell/Zell.json;
// the generated header, included at the end, declares them and vorlTypeOf.
#pragma once

#include <compare>
#include <cstdint>

#include "platform/Dulo.h"
#include "platform/FlexCounters.h"
#include "platform/Ledra.h"
#include "platform/Vorl.h"
#include "platform/VorlSharedMem.h"

struct ZellHwTunnelIdModuleRecords;

namespace Zell {

// A hardware tunnel id: a leading 8-bit field that says how to read the id,
// and its 32-bit value.
class HwTunnelId {
 public:
  constexpr HwTunnelId() = default;
  constexpr HwTunnelId(std::uint8_t idType, std::uint32_t value) : idType_(idType), value_(value) {}
  explicit HwTunnelId(Vorl::CharRange& range)
      : idType_(Vorl::desAttrPre<std::uint8_t>(range, "Zell::HwTunnelId", "idType")),
        value_(Vorl::desAttrPost<std::uint32_t>(range, "value")) {}

  constexpr std::uint8_t idType() const { return idType_; }
  constexpr std::uint32_t value() const { return value_; }

  std::uint32_t hash(std::uint32_t seed) const {
    Vorl::Hash h(seed);
    h.hashMix<1>(idType_);
    h.hashMix<4>(value_);
    return h.result();
  }
  static bool isEq(void const* a, void const* b) {
    return *static_cast<HwTunnelId const*>(a) == *static_cast<HwTunnelId const*>(b);
  }
  friend bool operator==(HwTunnelId const&, HwTunnelId const&) = default;
  friend std::strong_ordering operator<=>(HwTunnelId const&, HwTunnelId const&) = default;

 private:
  friend struct ::ZellHwTunnelIdModuleRecords;  // reads the fields' offsets
  std::uint8_t idType_ = 0;
  std::uint32_t value_ = 0;
};
static_assert(sizeof(HwTunnelId) == 8);

namespace FlexCounter {

// How a counter table in shared memory is mounted. Built by the table's
// `tableMounter`; the fields left at their defaults here are the mounting
// library's own.
class CounterTableMounterShmem {
 public:
  CounterTableMounterShmem(Dulo::Ptr<VorlSharedMem::EntityManager> const& manager,
                           FlexCounters::FeatureId featureId)
      : shmemEntityManager_(manager), featureId_(featureId) {}

  Dulo::Ptr<VorlSharedMem::EntityManager> const& shmemEntityManager() const {
    return shmemEntityManager_;
  }
  FlexCounters::FeatureId featureId() const { return featureId_; }
  std::int32_t counterBase() const { return counterBase_; }
  std::uint8_t counterMode() const { return counterMode_; }
  Dulo::String const& counterPath() const { return counterPath_; }
  Dulo::String const& counterSuffix() const { return counterSuffix_; }
  Dulo::String const& tableTypeName() const { return tableTypeName_; }
  Dulo::String const& collectionAttr() const { return collectionAttr_; }
  std::uint32_t batchSize() const { return batchSize_; }
  bool mountAsEntity() const { return mountAsEntity_; }
  std::uint8_t mountOptions() const { return mountOptions_; }

  void tableTypeNameIs(Dulo::String name) { tableTypeName_ = std::move(name); }
  void collectionAttrIs(Dulo::String name) { collectionAttr_ = std::move(name); }
  void mountAsEntityIs(bool on) { mountAsEntity_ = on; }

 private:
  // Members are destroyed in reverse: the collection attribute, the type
  // name and the two other strings, then the manager.
  Dulo::Ptr<VorlSharedMem::EntityManager> shmemEntityManager_;
  FlexCounters::FeatureId featureId_;
  std::int32_t counterBase_ = -1;
  std::uint8_t counterMode_ = 0;
  Dulo::String counterPath_;
  Dulo::String counterSuffix_;
  Dulo::String tableTypeName_{"FlexCounters::CounterTable"};
  Dulo::String collectionAttr_{"counter"};
  std::uint32_t batchSize_ = 256;
  bool mountAsEntity_ = false;
  std::uint8_t mountOptions_ = 0;
};

// The same, for a table mounted through a system-database entity manager,
// which the record also holds (released first).
class CounterTableMounter : public CounterTableMounterShmem {
 public:
  CounterTableMounter(Dulo::Ptr<VorlSharedMem::EntityManager> const& manager,
                      FlexCounters::FeatureId featureId)
      : CounterTableMounterShmem(manager, featureId) {}

  Dulo::Ptr<Ledra::EntityManager> const& entityManager() const { return entityManager_; }
  void entityManagerIs(Dulo::Ptr<Ledra::EntityManager> m) { entityManager_ = std::move(m); }

 private:
  Dulo::Ptr<Ledra::EntityManager> entityManager_;
};

}  // namespace FlexCounter

}  // namespace Zell

#include "platform/Zell/Zell.gen.h"
