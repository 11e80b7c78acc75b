// The table entity pattern: what every one of the eighteen shared-memory
// table entities is, whatever its key and entry.
//
// A table class T (generated) derives from TableEntity<T, Facts>, where
// Facts (generated) names the key, entry, stored entry and Varo::Ops pack,
// the collection attribute and its ids and the three counter names. Here:
//   - the members in their order after the VorlVaro::Entity part: the Is,
//     Del and Notify counts (Pelk, never released), the zero-references
//     notifiee, the publisher, the binding (the table's facade), the
//     control attribute, the construction control, and the counted hold on
//     the construction control while the control attribute holds another;
//   - construction in its fixed order, the hand-over to the control when
//     the last user lets go, destruction;
//   - the mutators and callback targets, which the generated class names
//     after its collection attribute;
//   - TableGlue<T>, what the reflection glue does. The entry points that
//     the type module and the iterator callbacks name are the generated
//     Dulo::HideMe<T>'s own members, each one call of TableGlue<T>.
// Every table entity is built, placed and destroyed on one thread at a
// time; nothing here locks. Counts are plain 64-bit adds.
#pragma once

#include <cstdint>
#include <new>
#include <typeindex>
#include <typeinfo>
#include <utility>

#include "Varo/VaroMap.h"
#include "VorlVaro/ValWrap.h"
#include "VorlVaro/VorlVaroMap.h"
#include "base/Format.h"
#include "platform/Dulo.h"
#include "platform/HardwareVede.h"
#include "platform/ObSlab.h"
#include "platform/Obnet.h"
#include "platform/Pelk.h"
#include "platform/Vorl.h"
#include "platform/QosVaro.h"
#include "platform/VorlSharedMem.h"

// Keys of other libraries that tables are keyed by print as their text
// forms in the engine's traces.
template <>
struct fmt::formatter<Obnet::Ip6Prefix> : ObFmt::ValueFormatter<Obnet::Ip6Prefix> {};
template <>
struct fmt::formatter<Hardware::Vede::Outlif> : ObFmt::ValueFormatter<Hardware::Vede::Outlif> {};
template <>
struct fmt::formatter<Qos::Varo::OverrideKey> : ObFmt::ValueFormatter<Qos::Varo::OverrideKey> {};

namespace Hardware::Vede {

template <class Table>
struct TableGlue;

// The notifiee that learns that the last user of its table is gone. It
// holds its table uncounted: the table holds it.
template <class Table>
class TableZeroReferencesNotifiee : public Vorl::NotifieeConst {
 public:
  explicit TableZeroReferencesNotifiee(Table* owner) : owner_(owner) {}
  Table* owner() const { return owner_; }
  void onZeroReferences() override { owner_->handOver(this); }

 private:
  Table* owner_;
};

template <class Table, class Facts>
class TableEntity : public VorlVaro::Entity {
 public:
  using Key = typename Facts::Key;
  using Entry = typename Facts::Entry;
  using Value = typename Facts::Value;
  using Ops = typename Facts::Ops;
  using Binding = VorlVaro::VorlVaroMap<Table, Value, Key, Ops>;
  using Control = VorlVaro::CollectionControl;
  static constexpr bool kPrevValue = Varo::CapturesPrevValue<Ops>;
  // The attribute id of the notify-values scopes.
  static constexpr Dulo::FieldId kScopeAttr = 258;

  TableEntity(TableEntity const&) = delete;
  TableEntity& operator=(TableEntity const&) = delete;

  ~TableEntity() override {
    nodeFlagSet(Dulo::Node::kFlag29, false);
    control_ = nullptr;
    // The members go in reverse order: the hold on the construction
    // control, the binding, the publisher, the notifiee.
  }

  static void operator delete(void* p) {
    Vorl::AllocTrackTypeInfo::trackDeallocation(Table::memAllocationTracker_);
    ::operator delete(p);
  }

  Dulo::Publisher* publisher() const override { return &publisher_; }
  void handleParent(Dulo::Ptr<Vorl::Entity> const&) override { binding_.handleParent(); }

  // A new table of that name, served by its temporary writer; the caller
  // holds its only reference.
  static Dulo::Ptr<Table> create(Dulo::String const& name) {
    Vorl::AllocTrackTypeInfo::_trackAllocation(&Table::memAllocationTracker_, typeid(Table),
                                               sizeof(Table), 4);
    void* memory = ::operator new(sizeof(Table));
    Table* table;
    try {
      table = ::new (memory) Table(name);
    } catch (...) {
      Vorl::AllocTrackTypeInfo::trackDeallocation(Table::memAllocationTracker_);
      ::operator delete(memory);
      throw;
    }
    return Dulo::Ptr<Table>::adopt(table);
  }

  Binding& binding() { return binding_; }
  Binding const& binding() const { return binding_; }
  Dulo::Ptr<Control> const& control() const { return control_; }
  Control* constructionControl() const { return constructionControl_; }
  Dulo::Ptr<TableZeroReferencesNotifiee<Table>> const& notifiee() const { return notifiee_; }
  std::uint64_t const& isCount() const { return *isCounter_; }
  std::uint64_t const& delCount() const { return *delCounter_; }
  std::uint64_t const& notifyCount() const { return *notifyCounter_; }

 protected:
  using NotifyFn = void (Table::*)(Key const&);
  using MountStatusFn = void (Table::*)();
  using QuiescedFn = void (Table::*)(bool);

  // `self` is the table under construction, handed in by its own class.
  TableEntity(Table* self, Dulo::String const& name, NotifyFn notify, MountStatusFn mountStatus,
              QuiescedFn quiesced)
      : VorlVaro::Entity(name) {
    Pelk::Writer* metrics =
        Pelk::Detail::writerStandard(Pelk::Detail::defaultPelkNameHelper(), 245);
    isCounter_ = metrics->counter(Dulo::String(Facts::kIsCounter));
    delCounter_ = metrics->counter(Dulo::String(Facts::kDelCounter));
    notifyCounter_ = metrics->counter(Dulo::String(Facts::kNotifyCounter));
    using Notifiee = typename Table::Notifiee;
    Vorl::AllocTrackTypeInfo::_trackAllocation(&Notifiee::memAllocationTracker_, typeid(Notifiee),
                                               sizeof(Notifiee), 8);
    void* memory = ObSlab::slabAlloc(sizeof(Notifiee));
    Notifiee* made;
    try {
      made = ::new (memory) Notifiee(self);
    } catch (...) {
      Dulo::Impl::releaseCreated<Notifiee>(memory);
      throw;
    }
    auto notifiee = Dulo::Ptr<Notifiee>::adopt(made);
    publisher_.subscriberAdd(notifiee.ptr(), false);
    notifiee->hasNotificationActiveIs(true);
    notifiee_ = std::move(notifiee);
    control_ = Dulo::Impl::created<Control>(static_cast<Varo::ControlBase*>(&binding_));
    constructionControl_ = control_.ptr();
    binding_.entity(Dulo::String(Facts::kAttribute), self, Facts::kCollectionId, notify,
                    mountStatus, quiesced);
  }

  // ------------------------------------------------------------ mutators

  void doIs(Entry const& entry) {
    ++*isCounter_;
    Key const key = Facts::key(entry);
    if constexpr (kPrevValue) {
      if (binding_.ops_.capture_) {
        isCapturing(entry, key);
        return;
      }
    }
    binding_.safeWrite(Value(entry));
    publish(key);
  }

  Entry doDel(Key const& key) {
    ++*delCounter_;
    Key const local = key;
    if (!binding_.safeRemove(local)) return Entry();
    // Copied before anything is told: a subscriber that removes again
    // rewrites the facade's removal buffer.
    Entry const removed = binding_.removedValue();
    if constexpr (kPrevValue) {
      if (binding_.ops_.capture_) {
        Vorl::Impl::NotifyValuesAnchor scope(this, kScopeAttr, &removed, nullptr,
                                             std::type_index(typeid(Entry)));
        publish(key);
        return removed;
      }
    }
    publish(key);
    return removed;
  }

  void doDelAll() {
    // Nobody listens for changes while the publisher is in its initial
    // state: the table is cleared without counts or publications.
    bool const bulk = publisher_.firstWord() == 1;
    // A subscriber may let go of the table: the walk ends there.
    Dulo::Publisher::Walk walk(publisher_);
    for (typename Binding::IteratorConst it(&binding_); it.valid(); it.advance()) {
      Key const key = it->fwkKey();
      if (bulk) {
        binding_.safeRemove(key);
        continue;
      }
      doDel(key);
      if (walk.ended()) return;
    }
  }

  void doCommit(Entry const* staged) {
    ++*isCounter_;
    Key const key = Facts::key(*staged);
    binding_.directCommit();
    publish(key);
  }

  void doControlIs(Dulo::Ptr<Control> const& control) {
    if (control_.ptr() == control.ptr()) return;
    Dulo::Ptr<Control> old = std::move(control_);
    control_ = control;
    if (control_.ptr() == constructionControl_) keepConstructionControl_ = nullptr;
    // The callback targets go on addressing the construction control:
    // keep it while the attribute holds another one. The attribute's own
    // reference suffices otherwise, so no hold outlives a hand-over to it.
    // Settled before anyone is told: a subscriber may let go of the table.
    if (old.ptr() == constructionControl_ && control_.ptr() != constructionControl_)
      keepConstructionControl_ = old;
    publisher_.publishChangeRecursive(Facts::kControlId, nullptr, &old, nullptr);
  }

  void doNotify(Key const& key) { publish(key); }

  void doNotifyQuiesced(bool quiesced) { constructionControl_->quiescedIs(quiesced); }

  void doNotifyMountStatus() {
    auto const status = binding_.mountStatus();
    constructionControl_->mountStatusIs(static_cast<VorlSharedMem::MountStatus>(status));
  }

 private:
  friend class TableZeroReferencesNotifiee<Table>;
  friend struct TableGlue<Table>;

  // A subscriber may let go of the table: nothing of it is touched after
  // the publication (the counter is the process's, not the table's).
  void publish(Key const& key) {
    std::uint64_t* const published = notifyCounter_;
    publisher_.publishChange(Facts::kCollectionId, &key);
    ++*published;
  }

  void isCapturing(Entry const& entry, Key const& key) {
    bool found = false;
    Value previous;
    try {
      Value const* at = binding_.impl()->lookup(key, found, nullptr);
      if (found) previous = *at;  // before the write rewrites it in place
    } catch (Dulo::CorruptionDetectedException const& e) {
      binding_.doCorruptionDetected(e.msg());
      found = false;
    }
    Value const* stored = binding_.safeWrite(Value(entry));
    Vorl::Impl::NotifyValuesAnchor scope(this, kScopeAttr, found ? &previous : nullptr, stored,
                                         std::type_index(typeid(Entry)));
    publish(key);
  }

  // The last user is gone: the control attribute's control takes the table
  // over. The temporary reference keeps the table until the notifiee has
  // unsubscribed, whatever releasing the control ends; without a control
  // nothing takes the table and it ends when that reference goes.
  void handOver(Vorl::NotifieeConst* notifiee) {
    Dulo::Ptr<Vorl::Entity> self(this);
    if (Control* control = control_.ptr()) control->entityRefIs(self);
    if (control_) {
      Dulo::Ptr<Control> released = std::move(control_);
    }
    publisher_.subscriberRemove(notifiee);
  }

  std::uint64_t* isCounter_ = nullptr;
  std::uint64_t* delCounter_ = nullptr;
  std::uint64_t* notifyCounter_ = nullptr;
  Dulo::Ptr<TableZeroReferencesNotifiee<Table>> notifiee_;
  mutable Dulo::Publisher publisher_;
  Binding binding_;
  Dulo::Ptr<Control> control_;
  Control* constructionControl_ = nullptr;
  Dulo::Ptr<Control> keepConstructionControl_;
};

// ------------------------------------------------------ reflection glue

template <class Table>
struct TableGlue {
  using Facts = typename Table::Facts;
  using Key = typename Facts::Key;
  using Entry = typename Facts::Entry;
  using Value = typename Facts::Value;
  using Control = VorlVaro::CollectionControl;
  using Iterator = typename Table::Binding::IteratorConst;

  static Table& tableOf(void* object) {
    return *static_cast<Table*>(static_cast<Dulo::Node*>(object));
  }

  // The collection attribute: lookups and the count from the current
  // implementation, changes through the mutators.
  static std::uint8_t collection(void* result, void* object, std::uint8_t op, void* key,
                                 void* value) {
    using namespace Dulo::Inspect;
    Table& t = tableOf(object);
    switch (op) {
      case opGet: {
        bool found = false;
        write(result, Entry(*lookup(t, *static_cast<Key const*>(key), found)));
        return resultDone;
      }
      case opSet:
        t.doIs(*static_cast<Entry const*>(value));
        return resultDone;
      case opDel:
        write(result, t.doDel(*static_cast<Key const*>(key)));
        return resultDone;
      case opCount:
        write(result, static_cast<std::uint32_t>(t.binding_.impl()->members()));
        return resultDone;
      case opVersion:
        write(result, std::uint32_t{0});
        return resultDone;
      case opContains: {
        bool found = false;
        lookup(t, *static_cast<Key const*>(key), found);
        write(result, found);
        return resultDone;
      }
      case opGetOptional: {
        bool found = false;
        Value const* at = lookup(t, *static_cast<Key const*>(key), found);
        if (!found) return resultAbsent;
        write(result, Entry(*at));
        return resultDone;
      }
      default:
        return resultUnsupported;
    }
  }

  // The control attribute: a counted reference to it, or a new one.
  static std::uint8_t control(void* result, void* object, std::uint8_t op, void* value) {
    using namespace Dulo::Inspect;
    Table& t = tableOf(object);
    switch (op) {
      case opGet:
        write(result, Dulo::Ptr<Dulo::Node>(t.control_.ptr()));
        return resultDone;
      case opSet: {
        Dulo::Ptr<Control> control(static_cast<Control*>(static_cast<Dulo::Node*>(value)));
        t.doControlIs(control);
        return resultDone;
      }
      default:
        return resultUnsupported;
    }
  }

  // A constant attribute (feature id, mount path), built when read.
  template <class Make>
  static std::uint8_t constant(void* result, std::uint8_t op, Make make) {
    using namespace Dulo::Inspect;
    if (op != opGet) return resultUnsupported;
    write(result, make());
    return resultDone;
  }

  // `tableMounter`: the argument word is the entity manager, uncounted.
  template <class Manager>
  static std::uint8_t tableMounter(void* result, std::uint8_t op, void* value) {
    using namespace Dulo::Inspect;
    if (op != opCall) return resultUnsupported;
    Dulo::Ptr<Manager> manager(*static_cast<Manager* const*>(value));
    auto record = Table::tableMounter(manager);
    write(result, std::move(record));
    return resultDone;
  }

  // `record`: the type's iterator callbacks, handed out with the iterator.
  static void* genericIfIterator(void* object, void** start, Dulo::FieldDescriptor field,
                                 void const** callbacks,
                                 Dulo::Inspect::IteratorCallbacks const* record) {
    if (field.fieldId() != Facts::kCollectionId) return nullptr;
    *callbacks = record;
    Table& t = tableOf(object);
    void* block = ::operator new(sizeof(Iterator));
    try {
      if (!start) return ::new (block) Iterator(&t.binding_);
      return ::new (block) Iterator(&t.binding_, *static_cast<Key const*>(*start));
    } catch (...) {
      ::operator delete(block);
      throw;
    }
  }
  static bool iterObj(void const* iterator, void* out) {
    write(out, Entry(**static_cast<Iterator const*>(iterator)));
    return true;
  }
  static bool iterKey(void const* iterator, void* out) {
    write(out, (*static_cast<Iterator const*>(iterator))->fwkKey());
    return true;
  }
  static bool iterNonnull(void const* iterator) {
    return static_cast<Iterator const*>(iterator)->valid();
  }
  static void iterInc(void* iterator) { static_cast<Iterator*>(iterator)->advance(); }
  static void iterDel(void* iterator) {
    if (!iterator) return;
    static_cast<Iterator*>(iterator)->~Iterator();
    ::operator delete(iterator);
  }

  static void genericIfConstructFromCtorArgs(void* result, void* const* args) {
    auto const& name = *static_cast<Dulo::String const*>(args[0]);
    ::new (result) Dulo::Ptr<Dulo::Node>(Table::create(name));
  }

  // The entity base: the type's interface record holds this function (see
  // Dulo::Inspect::NewEntityFn).
  static Dulo::Ptr<Vorl::Entity> newEntityForDir(Dulo::String const& name, void* args) {
    if (args) Vorl::throwNewEntityArgsException(Table::kTypeRef);
    return Table::create(name);
  }

 private:
  template <class V>
  static void write(void* result, V&& v) {
    *static_cast<std::remove_cvref_t<V>*>(result) = std::forward<V>(v);
  }

  // The key's entry, or the default entry; a corrupt table is reported
  // and answers that the key is absent.
  static Value const* lookup(Table& t, Key const& key, bool& found) {
    try {
      return t.binding_.impl()->lookup(key, found, nullptr);
    } catch (Dulo::CorruptionDetectedException const& e) {
      t.binding_.doCorruptionDetected(e.msg());
      found = false;
      return &Varo::AllocBase<Value>::type_default;
    }
  }
};

}  // namespace Hardware::Vede
