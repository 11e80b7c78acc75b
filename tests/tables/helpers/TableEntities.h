// Samples of the table entities for their tests: per table, a key and an
// entry of a number (the entry's other fields from a second number) and
// the mutators by their generated names, a recorder of what the entity
// publishes, and a temporary writer that raises the corruption error on
// demand.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "platform/Pelk.h"
#include "tables/LatencyCounterTable/LatencyCounterTable.gen.h"
#include "tables/MaxQueueSizeCounterTable/MaxQueueSizeCounterTable.gen.h"
#include "tables/MplsLfibVirtualPortMap/MplsLfibVirtualPortMap.gen.h"
#include "tables/Prge/Prge.gen.h"
#include "tables/Srv6CountersHwKeyMapTable/Srv6CountersHwKeyMapTable.gen.h"
#include "tables/SubIntfOutLifVaroTypes/SubIntfOutLifVaroTypes.gen.h"
#include "tables/VedeCounterHwKey/VedeCounterHwKey.gen.h"

namespace TableEntities {

using namespace Hardware::Vede;

// Only declared, so using a table that has no sample below fails to compile.
template <class T>
struct Sample;

// The number becomes the index and fapId stays at 1, so different numbers give different keys, in
// the order of the numbers. The second number becomes counterKey.
template <>
struct Sample<CounterHwKeyMapTable> {
  static CounterHwKey key(unsigned i) { return CounterHwKey(i, FapId(1)); }
  static CounterHwKeyMapEntry entry(unsigned i, unsigned v = 0) {
    CounterHwKeyMapEntry e(key(i));
    e.counterKeyIs(FlexCounters::CounterIndex(v));
    return e;
  }
};

// The number is added to a fixed interface id and the traffic class stays the same, so the keys
// differ by interface only.
template <>
struct Sample<LatencyEndToEndMaxTable> {
  static LatencyEndToEndMaxKey key(unsigned i) {
    return LatencyEndToEndMaxKey(Obnet::IntfId(0x0100000000000000ull + i), Counters::TrafficClass(1));
  }
  static LatencyEndToEndMaxEntry entry(unsigned i, unsigned v = 0) {
    LatencyEndToEndMaxEntry e(key(i));
    e.intervalMaxLatencyNsIs(v);
    return e;
  }
};

template <>
struct Sample<MaxQueueSizeCounterTable> {
  static MaxQueueSizeCounterKey key(unsigned i) { return MaxQueueSizeCounterKey(i); }
  static MaxQueueSizeCounterEntry entry(unsigned i, unsigned v = 0) {
    MaxQueueSizeCounterEntry e(key(i));
    e.queueSizeIs(v);
    return e;
  }
};

// The number becomes the FAP id after a cut to 16 bits, so 65536 would give the same key as 0.
// Keep it at 2048 or below, the highest id the decoder accepts.
template <>
struct Sample<MplsLfibVirtualPortMapTable> {
  static MplsLfibVirtualPortMapKey key(unsigned i) {
    return MplsLfibVirtualPortMapKey(FapId(static_cast<std::uint16_t>(i)), LocalCoreId(0),
                                     MplsLfibVirtualPortId(1));
  }
  static MplsLfibVirtualPortMapEntry entry(unsigned i, unsigned v = 0) {
    MplsLfibVirtualPortMapEntry e(key(i));
    // Shifted by 2, so the default second number of 0 gives port id 2 and 1 gives 3.
    e.sysPhyPortIdIs(SystemPhyPortId(static_cast<std::uint16_t>(v + 2)));
    return e;
  }
};

template <>
struct Sample<PrgeConfig> {
  static PrgeProgramKey key(unsigned i) {
    return PrgeProgramKey(PrgeProgram(0), FapId(static_cast<std::uint16_t>(i)));
  }
  // Takes the second number through the constructor, so no mutator is needed.
  static PrgeProgramEntry entry(unsigned i, unsigned v = 0) { return PrgeProgramEntry(key(i), v); }
};

// The fapId is 2 here and 1 in the CounterHwKeyMapTable sample, so the same number gives a
// different key in the two tables, although both use CounterHwKey.
template <>
struct Sample<EncryptedPfcCounterHwKeyMapTable> {
  static CounterHwKey key(unsigned i) { return CounterHwKey(i, FapId(2)); }
  static EncryptedPfcCounterHwKeyMapEntry entry(unsigned i, unsigned v = 0) {
    // Only the low 8 bits of the second number are kept: 256 gives the same entry as 0.
    return EncryptedPfcCounterHwKeyMapEntry(key(i), Obnet::IntfId(0x0100000000000001ull),
                                            static_cast<std::uint8_t>(v));
  }
};

template <>
struct Sample<SubIntfGlobalOutLifTable> {
  static Outlif key(unsigned i) { return Outlif(i); }
  static SubIntfGlobalOutLifEntry entry(unsigned i, unsigned v = 0) {
    // The second number picks the interface name, counted from one: 0 gives Ethernet1.
    return SubIntfGlobalOutLifEntry(key(i), Obnet::IntfId(Dulo::String("Ethernet" + std::to_string(v + 1))));
  }
};

template <>
struct Sample<Srv6EndpointCountersHwKeyMapTable> {
  static Obnet::Ip6Prefix key(unsigned i) {
    // The elements not listed are zero, so number 5 gives 2001:db8::5. Only the last byte varies,
    // and numbers 256 apart give the same key. With prefix length 128 that byte is part of the
    // prefix.
    std::uint8_t address[16] = {0x20, 0x01, 0x0d, 0xb8};
    address[15] = static_cast<std::uint8_t>(i);
    return Obnet::Ip6Prefix(address, 128);
  }
  static Srv6EndpointCountersHwKeyMapEntry entry(unsigned i, unsigned v = 0) {
    return Srv6EndpointCountersHwKeyMapEntry(key(i), v);
  }
};

// The mutators as the generated class names them, by the collection
// attribute: one call per operation.
#define NAMED(T, stem)                                                                       \
  template <>                                                                                \
  struct Named<T> {                                                                          \
    static void is(T& t, T::Entry const& e) { t.stem##Is(e); }                               \
    static T::Entry del(T& t, T::Key const& k) { return t.stem##Del(k); }                    \
    static void delAll(T& t) { t.stem##DelAll(); }                                           \
    static void commit(T& t, T::Entry const* e) { t.stem##Commit(e); }                       \
    static void controlIs(T& t, Dulo::Ptr<VorlVaro::CollectionControl> const& c) {           \
      t.stem##ControlIs(c);                                                                  \
    }                                                                                        \
    static void notify(T& t, T::Key const& k) { t.stem##Notify(k); }                         \
    static void quiesced(T& t, bool q) { t.stem##NotifyQuiesced(q); }                        \
    static void mountStatus(T& t) { t.stem##NotifyMountStatus(); }                           \
  };
// Has to be declared before the first use of NAMED, which expands to a specialisation of it. It
// has no definition, so a table missing from the list below fails to compile.
template <class T>
struct Named;
// The stem is pasted in front of each suffix: for this table is() calls counterHwKeyMapEntryIs and
// del() calls counterHwKeyMapEntryDel. Tests written against Named can then run on tables whose
// mutators have different names.
NAMED(CounterHwKeyMapTable, counterHwKeyMapEntry)
NAMED(LatencyEndToEndMaxTable, entry)
NAMED(MaxQueueSizeCounterTable, entry)
NAMED(MplsLfibVirtualPortMapTable, portMapEntry)
NAMED(PrgeConfig, programConfig)
NAMED(EncryptedPfcCounterHwKeyMapTable, encryptedPfcCounterHwKeyMapEntry)
NAMED(SubIntfGlobalOutLifTable, globalOutLifEntry)
NAMED(Srv6EndpointCountersHwKeyMapTable, srv6CountersHwKeyMap)
#undef NAMED

template <class T>
bool same(T const& a, std::type_identity_t<T> const& b) {
  // T is deduced from the first argument alone, so the second may be anything that converts to it.
  return T::isEq(&a, &b);
}

// What a table entity publishes, in order: the attribute, the key (for the
// collection), the previous control (for the control), and the
// notify-values scope open at the time.
template <class T>
struct Recorder : Dulo::Subscriber {
  using Key = typename T::Key;
  using Entry = typename T::Entry;
  // The key is set only for a change of the collection, and previousControl only for a change of
  // the control that had one before. The two scope values are copies, so they can be read after
  // the scope has closed. previousControl is a plain pointer and does not keep the control alive.
  struct Event {
    Dulo::FieldId attr = 0;
    std::optional<Key> key;
    VorlVaro::CollectionControl* previousControl = nullptr;
    bool scope = false;
    std::optional<Entry> scopePrevious;
    std::optional<Entry> scopeCurrent;
  };

  // Subscribes this object by address, so it must stay in place until its destructor unsubscribes
  // it.
  explicit Recorder(T& table) : table_(&table) { table.publisher()->subscriberIs(this); }
  ~Recorder() override {
    // Null once the publisher has reported its end, so the table and the recorder may be destroyed
    // in either order.
    if (table_) table_->publisher()->subscriberDel(this);
  }
  void onChange(Dulo::Publisher const&, Dulo::FieldId attr, void const* key, void const* previous,
                Dulo::KeyEqualFn) override {
    Event e;
    e.attr = attr;
    // The key arrives untyped and is read as a Key only for the collection's attribute.
    if (attr == T::Facts::kCollectionId) e.key = *static_cast<Key const*>(key);
    if (attr == T::Facts::kControlId && previous)
      e.previousControl = static_cast<Dulo::Ptr<VorlVaro::CollectionControl> const*>(previous)->ptr();
    // Without an open scope this is null, and the event keeps scope as false.
    if (auto const* s = Vorl::Impl::NotifyValuesAnchor::current()) {
      e.scope = true;
      // An open scope has to belong to this table, its collection attribute and its entry type.
      // The type check guards the casts of the two values below, either of which may be absent.
      EXPECT_EQ(s->entity, static_cast<Dulo::Node const*>(table_));
      EXPECT_EQ(s->attr, 258);
      EXPECT_EQ(s->type, std::type_index(typeid(Entry)));
      if (s->previous) e.scopePrevious = *static_cast<Entry const*>(s->previous);
      if (s->current) e.scopeCurrent = *static_cast<Entry const*>(s->current);
    }
    // Stored before the callback runs, so the callback already finds the event in the list. It
    // receives the local copy, which stays valid even if a nested change makes the vector grow.
    events.push_back(e);
    if (then) then(e);
  }
  void onPublisherGone(Dulo::Publisher const&) override { table_ = nullptr; }

  T* table_;
  std::vector<Event> events;
  std::function<void(Event const&)> then;
};

// The count of a metrics counter by name.
inline std::uint64_t counter(char const* name) {
  auto* w = Pelk::Detail::writerStandard(Pelk::Detail::defaultPelkNameHelper(), 245);
  auto const* c = w->find(name);
  // A counter that is not found reads as 0, so a test can take the value before the first count
  // and compare it later.
  return c ? *c : 0;
}

// A temporary writer whose operations raise the corruption error while
// armed, once per arming.
template <class Ops>
struct FaultyWriter : Varo::Tmp<Ops> {
  using Key = typename Ops::KeyType;
  using Value = typename Ops::ValueType;
  // The last enumerator is the number of operations and sizes the armed array, so new operations
  // go before it.
  enum Op { kWrite, kRemove, kLookup, kFirst, kNext, kCommit, kOps };
  FaultyWriter(Dulo::String const& name, Ops const& ops)
      : Varo::Tmp<Ops>(Dulo::Platform::debugHandler("VaroTemp"), name.c_str(),
                       Varo::MapDescriptor(100), ops, Dulo::String(),
                       std::function<void(bool)>(Dulo::noop)) {
    // The base class has to be initialised before use. A failure here is reported, but does not
    // stop the construction.
    EXPECT_TRUE(this->initialize(Dulo::String("none")));
  }
  // Clears the flag before it throws, so a retry of the same operation reaches the real writer. It
  // is const because the const lookups call it, which is why armed is mutable.
  void raise(Op o) const {
    if (armed[o]) {
      armed[o] = false;
      Dulo::CorruptionDetectedException::throwException("injected corruption");
    }
  }
  Value const* write(Value const& v, bool inPlace) override {
    // Raised before the base class is called, so an injected fault leaves the stored entries as
    // they were. The other operations follow the same order.
    raise(kWrite);
    return Varo::Tmp<Ops>::write(v, inPlace);
  }
  bool remove(Key const& k, Value& out) override {
    raise(kRemove);
    return Varo::Tmp<Ops>::remove(k, out);
  }
  Value const* lookup(Key const& k, bool& found, void* out) const override {
    // Set before the fault can be raised, so the caller does not keep an old value of found when
    // the lookup throws.
    found = false;
    raise(kLookup);
    return Varo::Tmp<Ops>::lookup(k, found, out);
  }
  bool first(Value& e, Varo::IterHint& h) const override {
    raise(kFirst);
    return Varo::Tmp<Ops>::first(e, h);
  }
  bool next(Key const& k, Value& e, Varo::IterHint& h) const override {
    raise(kNext);
    return Varo::Tmp<Ops>::next(k, e, h);
  }
  void directCommit() override {
    raise(kCommit);
    Varo::Tmp<Ops>::directCommit();
  }
  mutable bool armed[kOps] = {};
};

// Installs a faulty writer as the table's implementation.
template <class T>
FaultyWriter<typename T::Ops>& faulty(T& table) {
  // The new writer takes over the name and operations of the table's binding. The returned
  // reference is for arming it, for example by setting armed[kWrite] on it before a write to the
  // table.
  auto& b = table.binding();
  auto* w = new FaultyWriter<typename T::Ops>(b.name(), b.ops_);
  b.implIs(w);
  return *w;
}

}  // namespace TableEntities
