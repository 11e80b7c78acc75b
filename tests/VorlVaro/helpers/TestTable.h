// A table entity for the binding's tests: it embeds one binding over the
// counter hardware-key types and records what reaches its three notify
// targets, in order.
#pragma once

#include <string>
#include <vector>

#include "Varo/VaroMap.h"
#include "VorlVaro/ValWrap.h"
#include "VorlVaro/VorlVaroMap.h"
#include "tables/VedeCounterHwKey/VedeCounterHwKey.gen.h"

namespace BindingTest {

using Key = Hardware::Vede::CounterHwKey;
using Entry = VorlVaro::ValWrap<Hardware::Vede::CounterHwKeyMapEntry, Key,
                                &Hardware::Vede::CounterHwKeyMapEntry::key, false>;
using Ops = Varo::Ops<Key, Entry, Varo::Hash<Key, false>, Varo::Marshal<Entry>,
                      Varo::DefaultSlotAllocator, true>;

using PfcEntry = VorlVaro::ValWrap<Hardware::Vede::EncryptedPfcCounterHwKeyMapEntry, Key,
                                   &Hardware::Vede::EncryptedPfcCounterHwKeyMapEntry::key, false>;
using PfcOps = Varo::Ops<Key, PfcEntry, Varo::Hash<Key, false>, Varo::Marshal<PfcEntry>,
                         Varo::DefaultSlotAllocator, true, VorlVaro::EPVU<PfcEntry>>;

// The FapId is fixed at 1, so two test keys differ only by index, and the index alone tells them
// apart in the recorded events.
inline Key key(unsigned index) { return Key(index, Hardware::Vede::FapId(1)); }
// Built from the key alone; a test that needs a particular counter sets it afterwards with
// counterKeyIs.
inline Entry entry(unsigned index) { return Entry(Hardware::Vede::CounterHwKeyMapEntry(key(index))); }

// The binding with the facade's state in reach of the tests.
template <class Table, class Value, class O>
struct Binding : VorlVaro::VorlVaroMap<Table, Value, Key, O> {
  using Base = VorlVaro::VorlVaroMap<Table, Value, Key, O>;
  using Base::descriptor_;
  using Base::handler_;
  using Base::impl_;
  using Base::initialized_;
  using Base::mounter_;
  using Base::notify_;
  using Base::ops_;
  using Base::orphan_;
};

template <class Value, class O>
struct Table : Vorl::Entity {
  explicit Table(char const* name, char const* attribute = "counterHwKeyMapEntry") : name_(name) {
    // Runs in the constructor body, once events and map_ exist, because the binding is handed this
    // table and the three members to call back on it.
    map_.entity(Dulo::String(attribute), this, 258, &Table::entryNotify, &Table::entryNotifyMountStatus,
                &Table::entryNotifyQuiesced);
  }
  Dulo::String entityName() const override { return name_; }
  Vorl::VorlType typeData() const override { return {}; }
  void handleParent(Dulo::Ptr<Vorl::Entity> const&) override { map_.handleParent(); }

  // Records the key index and nothing of the change, so a write and a removal leave the same text:
  // writing 4, rewriting 2 and removing 1 give notify:4, notify:2, notify:1. A test that must tell
  // them apart looks the key up afterwards.
  void entryNotify(Key const& k) { events.push_back("notify:" + std::to_string(k.index())); }
  void entryNotifyMountStatus() { events.push_back("mountStatus"); }
  void entryNotifyQuiesced(bool q) { events.push_back(q ? "quiesced:1" : "quiesced:0"); }

  Dulo::String name_;
  std::vector<std::string> events;
  // Declared last and therefore destroyed first: a callback raised while the binding is torn down
  // still finds events and name_ alive.
  Binding<Table, Value, O> map_;
};

using CounterTable = Table<Entry, Ops>;
using PfcTable = Table<PfcEntry, PfcOps>;

// A parent in the entity tree.
struct Folder : Vorl::Entity {
  explicit Folder(char const* n) : name(n) {}
  Dulo::String entityName() const override { return name; }
  Vorl::VorlType typeData() const override { return {}; }
  Dulo::String name;
};

}  // namespace BindingTest
