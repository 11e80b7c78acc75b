// The typed table binding: the facade of one table, specialised for the
// table entity that embeds it.
//
// VorlVaro::VorlVaroMap<Table, Value, Key, Ops> ties a Varo::VaroMap to its
// entity. It names the table "{entity name}/{attribute}" and serves it from a
// process-local temporary writer from the moment the entity is built; when
// the entity is first placed under a parent the table is renamed after the
// entity's full path ("{path}/{attribute}", no leading slash) and restarted
// on a new temporary writer (a mounted table is first detached with force,
// so the entity hears that it is no longer mounted); when the entity loses
// its parent the table is renamed after the entity again and detached with
// force. Later placements fail "Entity {} already initialized" and leave
// the name, which the table's mount uses.
//
// VorlVaro::makeNotify builds the callback pack that turns every callback of
// the facade into one of the entity's three notify operations; the three
// per-entry callbacks end in the Notify operation with the key alone.
//
// IteratorConst and lookupOptional read through whatever implementation the
// facade holds at each step. A corruption error met there is reported to the
// facade once and answered as a miss; the binding never changes the table to
// get past it.
//
// Only the thread that builds, places and destroys the entity may call
// entity(), handleParent() and the destructor; nothing here locks.
#pragma once

#include <typeinfo>
#include <utility>

#include "Varo/VaroMap.h"
#include "VorlVaro/Notify.h"
#include "base/Format.h"
#include "base/Trace.h"
#include "platform/Dulo.h"
#include "platform/Vorl.h"
#include "platform/VorlSharedMem.h"

#define VORL_VARO_MAP_TRACE(function, line, level, ...)                                        \
  do {                                                                                         \
    if (::Dulo::traceEnabled(*this->handler_, (level)))                                        \
      ::Dulo::fmtrace(*this->handler_, (level), ::VorlVaro::kVorlVaroMapFile, (function), (line), \
                      "VorlVaroMap", __VA_ARGS__);                                             \
  } while (0)

namespace Varo {

// The key of a stored entry, as the engine reads it (the entry's fwkKey()).
// It holds no state.
template <class Key, class Value>
struct KeyRetrieval {
  Key key(Value const& entry) const { return entry.fwkKey(); }
};

}  // namespace Varo

namespace VorlVaro {

inline constexpr char const kVorlVaroMapFile[] = "/usr/include/VorlVaro/VorlVaroMap";

// The pack of one table entity: the per-entry callbacks end in `notify` with
// the key (the previous entry is never read), the other two in the entity's
// mount-status and quiesced targets. The entity outlives the pack (the pack
// lives in the binding the entity embeds), so the callables hold it
// uncounted.
template <class Table, class Value, class Key, class KeyRetrieval>
Mem::Notify<Key, Value> makeNotify(Table* entity, KeyRetrieval const* keyRetrieval,
                                   void (Table::*notify)(Key const&),
                                   void (Table::*mountStatus)(), void (Table::*quiesced)(bool)) {
  Mem::Notify<Key, Value> pack;
  pack.valueNotify = [entity, notify, keyRetrieval](Value const& entry, Value const*) {
    Key const key = keyRetrieval->key(entry);
    (entity->*notify)(key);
  };
  pack.keyNotify = [entity, notify](Key const& key) { (entity->*notify)(key); };
  pack.keyValueNotify = [entity, notify](Key const& key, Value const*) { (entity->*notify)(key); };
  pack.mountStatusNotify = [entity, mountStatus] { (entity->*mountStatus)(); };
  pack.quiescedNotify = [entity, quiesced](bool on) { (entity->*quiesced)(on); };
  return pack;
}

template <class Table, class Value, class Key, class Ops>
class VorlVaroMap : public Varo::VaroMap<Ops> {
  using Facade = Varo::VaroMap<Ops>;
  using Interface = typename Facade::Interface;

 public:
  using NotifyFn = void (Table::*)(Key const&);
  using MountStatusFn = void (Table::*)();
  using QuiescedFn = void (Table::*)(bool);

  VorlVaroMap() = default;
  VorlVaroMap(VorlVaroMap const&) = delete;
  VorlVaroMap& operator=(VorlVaroMap const&) = delete;

  ~VorlVaroMap() override { VORL_VARO_MAP_TRACE("~VorlVaroMap", 632, 2, "deleting state"); }

  // Binds the table to the entity under construction and starts its
  // temporary writer. Called once, by the entity's constructor.
  void entity(Dulo::String attributeName, Table* entity, Dulo::FieldId attributeId,
              NotifyFn notify, MountStatusFn notifyMountStatus, QuiescedFn notifyQuiesced) {
    entity_ = entity;
    this->attributeName_ = attributeName;
    this->handler_ = Dulo::Platform::getDebugHandler(Dulo::String("VaroTemp"), false);
    Dulo::String own = ownName();
    this->name_ = ObFmt::format("{}/{}", own, this->attributeName_);
    this->notify_ = makeNotify<Table, Value, Key>(entity, &keyRetrieval_, notify,
                                                  notifyMountStatus, notifyQuiesced);
    if constexpr (requires(Ops& o) { o.attr_ = attributeId; }) {
      this->ops_.entity_ = entity;
      this->ops_.attr_ = attributeId;
    } else {
      static_cast<void>(attributeId);
    }
    VORL_VARO_MAP_TRACE("entity", 622, 5, "creating local VaroWriter {}", this->name_);
    this->impl_ = this->createDefaultLocalWriter(*this->handler_);
  }

  // The entity got or lost its parent: rename the table, then restart it on
  // a new temporary writer (first placement), refuse (later placements) or
  // detach it (no parent).
  void handleParent() {
    Dulo::String oldName = this->name_;
    Dulo::String own = ownName();
    bool const placed = entity_->parent() != nullptr;
    if (placed && entityInitialized_) {
      // Refused: the table keeps the name its mount (and its mounter) uses.
      Dulo::fmthrow<Dulo::InvalidInitializeException>(nullptr, kVorlVaroMapFile, "handleParent",
                                                      581, "Entity {} already initialized", own);
    }
    if (placed) {
      Dulo::String path = VorlSharedMem::Util::fullName(Dulo::Ptr<Vorl::Entity const>(entity_));
      this->name_ = ObFmt::format("{}/{}", path, this->attributeName_);
    } else {
      this->name_ = ObFmt::format("{}/{}", own, this->attributeName_);
    }
    if (!placed) {
      VORL_VARO_MAP_TRACE("handleParent", 566, 5, "{} is now an orphan", this->name_);
      this->orphan_ = this->descriptor_.assertOnOrphanAccess_;
      this->controlDetach();
      return;
    }
    entityInitialized_ = true;
    VORL_VARO_MAP_TRACE("handleParent", 587, 5, "old:{} new:{}", oldName, this->name_);
    Varo::FirstRaised raised;
    if (this->initialized_) {
      // The table was mounted under its old name. Its writes would now go to
      // a private table while the entity believes it mounted: a forced
      // detach lets go of the mount and tells the entity, and the loss is
      // said. A callback of that detach may end the table itself (mount it
      // again, say), which then stands; one that raises has its exception
      // passed on once the table is restarted.
      if (::Dulo::traceEnabled(*this->handler_, 0)) {
        Dulo::fmtrace(*this->handler_, 0, kVorlVaroMapFile, "handleParent", __LINE__,
                      "VorlVaroMap", "{} was initialized as {}; placed as {}, it is unmounted",
                      oldName, this->descriptor_.type_, this->name_);
      }
      if (!this->detachAndUnmount(raised)) return raised.passOn();
    }
    // A placeholder serves the table while the new writer starts, so a
    // failed start leaves no deleted implementation behind.
    Interface* placeholder =
        new Varo::VaroDummy<Ops>(*this->handler_, this->name_, this->ops_, nullptr, false);
    delete this->impl_;
    this->impl_ = placeholder;
    Interface* tmp = this->createDefaultLocalWriter(*this->handler_);
    this->impl_ = tmp;
    delete placeholder;
    raised.passOn();
  }

  void validateFiles(Dulo::String const& fileName, unsigned number) override {
    VORL_VARO_MAP_TRACE("validateFiles", 702, 5, "delegating to VaroMap::validateFiles");
    Facade::validateFiles(fileName, number);
  }

  Dulo::String classType() const override {
    return Dulo::String(Vorl::demangleStdString(typeid(Table), nullptr));
  }

  Table* entityPtr() const { return entity_; }
  bool entityInitialized() const { return entityInitialized_; }

  // A walk of the table in the implementation's index order.
  class IteratorConst {
   public:
    explicit IteratorConst(VorlVaroMap const* binding) : binding_(binding), facade_(facadeOf(binding)) {
      if (!binding_) return;
      try {
        valid_ = current()->first(entry_, hint_);
      } catch (Dulo::CorruptionDetectedException const& e) {
        facade_->doCorruptionDetected(e.msg());
        valid_ = false;
      }
    }

    IteratorConst(VorlVaroMap const* binding, Key const& key)
        : binding_(binding), facade_(facadeOf(binding)) {
      if (!binding_) return;
      Value const* answer;
      try {
        answer = current()->lookup(key, valid_, nullptr);
      } catch (Dulo::CorruptionDetectedException const& e) {
        facade_->doCorruptionDetected(e.msg());
        answer = &Varo::AllocBase<Value>::type_default;
      }
      entry_ = *answer;
      if (valid_) return;
      step(key);
    }

    // Only an iterator that stands on an entry may be advanced.
    void advance() {
      Key const key = entry_.fwkKey();
      step(key);
      ptr_ = &entry_;
    }

    bool valid() const { return valid_; }
    Value const& operator*() const { return *ptr_; }
    Value const* operator->() const { return ptr_; }
    Varo::IterHint const& hint() const { return hint_; }

   private:
    static Facade* facadeOf(VorlVaroMap const* binding) {
      // The corruption report counts; the binding itself is never const.
      return const_cast<VorlVaroMap*>(binding);
    }
    Interface* current() const { return facade_->impl(); }
    void step(Key const& key) {
      try {
        valid_ = current()->next(key, entry_, hint_);
      } catch (Dulo::CorruptionDetectedException const& e) {
        facade_->doCorruptionDetected(e.msg());
        valid_ = false;
      }
    }

    VorlVaroMap const* binding_;
    Facade* facade_;
    Varo::IterHint hint_{};
    Value entry_{};
    Value const* ptr_ = &entry_;
    bool valid_ = false;
  };

  // The key's entry, or nothing; a corrupt table answers nothing.
  Vorl::Optional<Value> lookupOptional(Key const& key) const {
    bool found = false;
    Value const* answer;
    try {
      answer = this->impl_->lookup(key, found, nullptr);
    } catch (Dulo::CorruptionDetectedException const& e) {
      const_cast<VorlVaroMap*>(this)->doCorruptionDetected(e.msg());
      answer = &Varo::AllocBase<Value>::type_default;
    }
    if (!found) return Vorl::Optional<Value>();
    return Vorl::Optional<Value>(*answer);
  }

 private:
  Dulo::String ownName() const { return Vorl::fetchName(Dulo::Ptr<Vorl::Entity const>(entity_)); }

  static constexpr Varo::KeyRetrieval<Key, Value> keyRetrieval_{};

  Table* entity_ = nullptr;
  bool entityInitialized_ = false;
};

}  // namespace VorlVaro

#undef VORL_VARO_MAP_TRACE
