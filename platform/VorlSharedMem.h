// VorlSharedMem: the entity runtime of the shared-memory tables, as far as
// the table entities use it: the shared-memory entity manager that counter
// mounting records name, the collection control that a table entity hands
// itself to, `VorlVaro::Entity`, the base of every table entity, and
// Util::fullName, an entity's path through its parents: the names from the
// topmost ancestor down to the entity, joined by '/', with no leading slash,
// so that a table named after it stays a relative name under the base
// directory. Their
// type modules are generated from platform/VorlSharedMem/VorlSharedMem.json;
// the generated header, included at the end, declares them and vorlTypeOf.
#pragma once

#include <cstdint>
#include <string>

#include "platform/Dulo.h"
#include "platform/Vorl.h"

namespace VorlSharedMem {

namespace Util {
Dulo::String fullName(Dulo::Ptr<Vorl::Entity const> const& entity);
}  // namespace Util

// A process's entity manager of one shared-memory mount. Managers are kept
// per name for the process's lifetime: asking twice for one name answers
// the same manager.
class EntityManager : public Dulo::CountedObject {
 public:
  explicit EntityManager(Dulo::String name, bool shadow) : name_(std::move(name)), shadow_(shadow) {}

  Dulo::String const& name() const { return name_; }
  bool shadow() const { return shadow_; }

  // The manager of `name`, created on first use; null for an empty name
  // (no mount to manage).
  static Dulo::Ptr<EntityManager> getEntityManager(Dulo::String const& name, bool shadow);

 private:
  Dulo::String name_;
  bool shadow_;
};

}  // namespace VorlSharedMem

namespace Varo {
class VaroMapBase;
// What a collection control is built on: the table's facade.
using ControlBase = VaroMapBase;
}  // namespace Varo

namespace VorlSharedMem {

// The numbers of Mem::MountStatus (0 not mounted).
using MountStatus = std::uint32_t;

// The control of one shared-memory collection: the entity that holds the
// collection, once handed over (entityRefIs keeps a counted reference to
// it), and the collection's last mount status.
class CollectionControl : public Dulo::Node {
 public:
  CollectionControl() = default;
  ~CollectionControl() override;

  Dulo::Ptr<Vorl::Entity> const& entityRef() const { return entityRef_; }
  void entityRefIs(Dulo::Ptr<Vorl::Entity> const& entity) { entityRef_ = entity; }
  MountStatus mountStatus() const { return mountStatus_; }
  void mountStatusIs(MountStatus s) {
    mountStatus_ = s;
    ++mountStatusCalls_;
  }
  unsigned mountStatusCalls() const { return mountStatusCalls_; }

 private:
  Dulo::Ptr<Vorl::Entity> entityRef_;
  MountStatus mountStatus_ = 0;
  unsigned mountStatusCalls_ = 0;
};

}  // namespace VorlSharedMem

namespace VorlVaro {

// The base of every table entity: an entity of the type runtime with its
// own name.
class Entity : public Vorl::Entity {
 public:
  Entity() = default;
  explicit Entity(Dulo::String const& name) : name_(name) {}
  Dulo::String entityName() const override { return name_; }

 private:
  Dulo::String name_;
};

// The control of a table's collection, built on the table's facade: what a
// table entity hands itself to when its last user lets go, and what learns
// of the table's quiesced and mount state. It never calls into the facade
// (which ends with its entity).
class CollectionControl : public VorlSharedMem::CollectionControl {
 public:
  explicit CollectionControl(Varo::ControlBase* control = nullptr) : control_(control) {}
  ~CollectionControl() override;
  static void operator delete(void* p);
  Vorl::VorlType typeData() const override;
  static inline Vorl::AllocTrackTypeInfo* memAllocationTracker_ = nullptr;

  Varo::ControlBase* control() const { return control_; }
  bool quiesced() const { return quiesced_; }
  void quiescedIs(bool q) {
    quiesced_ = q;
    ++quiescedCalls_;
  }
  unsigned quiescedCalls() const { return quiescedCalls_; }

 private:
  Varo::ControlBase* control_;
  bool quiesced_ = false;
  unsigned quiescedCalls_ = 0;
};

}  // namespace VorlVaro

#include "platform/VorlSharedMem/VorlSharedMem.gen.h"
