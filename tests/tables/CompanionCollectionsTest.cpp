// The in-process companion collections of the table units: the
// recirculation-port set and status map (which publish each effective
// change), the out-LIF sets and the SRv6 reverse map (which never publish and
// always clear in bulk), and their reflection iterators.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "tables/Srv6CountersHwKeyMapTable/Srv6CountersHwKeyMapTable.gen.h"
#include "tables/SubIntfOutLifVaroTypes/SubIntfOutLifVaroTypes.gen.h"
#include "tables/TableTypesSupport.h"
#include "tables/VedeRecircPortTypes/VedeRecircPortTypes.gen.h"
#include "types/Recorder.h"

namespace {

using namespace Hardware::Vede;
using namespace Dulo::Inspect;
using TableTypes::fieldIn;
using TableTypes::foreignField;

// Checks the companion collections from two sides: through their own typed mutators and lookups,
// and through the generic reflection calls that take an attribute id and untyped pointers. The
// publication test runs a table of cases, each on a fresh set of collections, and compares what a
// recorder caught with the keys and previous values expected. The iterator test shares one set of
// collections between its rows, so there the order of the rows matters. The remaining tests cover
// reflective get, set, delete and count, the key's hash and order, the entry's layout, and
// equality of whole collections.
Obnet::IntfId const kIntf(Dulo::String("Ethernet4"));

// The out-LIF maps have no factory: allocated from the slab and reported to
// the tracker like every created node.
template <class T, class A>
Dulo::Ptr<T> outLifMap(A const& key) {
  return Dulo::ptrIsImpl<T>(key);
}

// The core is fixed at 0, so the FAP id alone decides the key. Two entries made with the same
// `fap` address the same slot of the status map, however their interface or success differ.
RecircPortStatusEntry status(std::uint16_t fap, bool success, Obnet::IntfId id = kIntf) {
  RecircPortStatusEntry e(RecircPortKey(FapId(fap), 0));
  e.intfIdIs(id);
  e.successIs(success);
  return e;
}

// The twelve bytes not listed are zero. The prefix lengths used below run from 32 to 64, so each
// covers the whole non-zero part and entries differ in length alone.
std::uint8_t const kAddr[16] = {0x20, 0x01, 0x0d, 0xb8};
// The reverse map is keyed by `soid`, while `len` is the part that varies: two entries with one
// soid and different lengths stand for a replacement.
Srv6EndpointCountersHwKeyMapEntry srv6(std::uint32_t soid, std::uint8_t len = 64) {
  return Srv6EndpointCountersHwKeyMapEntry(Obnet::Ip6Prefix(kAddr, len), soid);
}

// One fresh collection of each kind, with a recorder on the two that have a
// publisher of their own.
struct Collections {
  Dulo::Ptr<RecircPortConfig> config = recircPortConfigFactory();
  Dulo::Ptr<RecircPortStatus> status = recircPortStatusFactory();
  Dulo::Ptr<SubIntfGlobalOutLifMap> global = outLifMap<SubIntfGlobalOutLifMap>(kIntf);
  Dulo::Ptr<SubIntfLocalOutLifMap> local = outLifMap<SubIntfLocalOutLifMap>(LocalOutLifKey(1, 2, 3, 4, 5));
  Dulo::Ptr<Srv6EndpointCountersHwKeyReverseMapTable> reverse =
      srv6EndpointCountersHwKeyReverseMapTableFactory();
  TestSupport::Recorder recorder;
  std::vector<std::uint64_t> keys;      // published keys (FAP ids)
  std::vector<std::string> previous;   // published previous values, as text

  // The capture holds `this`, so the object must stay where it is once this has run. Both
  // publishers feed the same two lists, so a case should change only the collection that
  // `listeningToStatus` names.
  void listen() {
    recorder.capture = [this](auto&, void const* key, void const* prev) {
      // The set and the status map are both keyed by RecircPortKey, so this cast fits either
      // publisher. The core is dropped, which is why the cases tell their keys apart by FAP id.
      keys.push_back(static_cast<RecircPortKey const*>(key)->fapId().value());
      // A null previous value means that the key is new. It is kept as "-" so that `previous` has
      // one element for each publication and stays as long as `keys`.
      if (!prev) {
        previous.push_back("-");
      } else if (listeningToStatus) {
        previous.push_back(std::string(ObFmt::format("{}", *static_cast<RecircPortStatusEntry const*>(prev)).view()));
      } else {
        previous.push_back(std::string(ObFmt::format("{}", *static_cast<RecircPortKey const*>(prev)).view()));
      }
    };
    config->publisher()->subscriberIs(&recorder);
    status->publisher()->subscriberIs(&recorder);
  }
  // Tells the capture which type hides behind the untyped previous value: a status entry when
  // true, a key when false. It is read at each publication, so it must be set before a change that
  // carries a previous value.
  bool listeningToStatus = false;
  // Members are destroyed in reverse order, the recorder before the collections. Unsubscribing in
  // the destructor body, which runs first, keeps the publishers from being left with a pointer to
  // a dead recorder. The body also runs for cases that never called listen().
  ~Collections() {
    config->publisher()->subscriberDel(&recorder);
    status->publisher()->subscriberDel(&recorder);
  }
};

TEST(CompanionCollections, PublicationsAndBulkClears) {
  struct Case {
    char const* what;
    bool listen;      // a subscriber is on the publishers (they leave their initial state)
    bool toStatus;    // the publications come from the status map
    std::function<void(Collections&)> act;
    std::vector<std::uint64_t> keys;  // published keys, in order
    std::vector<std::string> previous;
    std::function<bool(Collections&)> after;
  };
  // Both have core 0, so they equal the keys inside status(1, ...) and status(2, ...) and can be
  // used to look those entries up.
  auto const k1 = RecircPortKey(FapId(1), 0), k2 = RecircPortKey(FapId(2), 0);
  // The expected text comes from the same formatter the capture uses, so the cases compare values
  // and do not depend on how an entry is spelled.
  std::string const s1 = std::string(ObFmt::format("{}", status(1, false)).view());
  std::string const s2 = std::string(ObFmt::format("{}", status(2, true)).view());
  // Expected keys and previous values must be written in ascending order, since only the recorded
  // lists are sorted before the comparison. The lambdas refer to the locals above and are called
  // within this scope.
  Case const cases[] = {
      {"set: a new key publishes once", true, false, [&](Collections& c) { c.config->entryIs(k1); }, {1}, {"-"},
       [&](Collections& c) { return c.config->entryHas(k1); }},
      {"set: a present key changes nothing", true, false,
       [&](Collections& c) { c.config->entryIs(k1), c.recorder.clear(), c.keys.clear(), c.previous.clear(),
                             c.config->entryIs(k1); },
       {}, {}, [&](Collections& c) { return c.config->entry().count() == 1; }},
      {"set: removal publishes the key as previous value", true, false,
       [&](Collections& c) { c.config->entryIs(k2), c.keys.clear(), c.previous.clear(), c.config->entryDel(k2); },
       {2}, {std::string(ObFmt::format("{}", k2).view())}, [&](Collections& c) { return !c.config->entryHas(k2); }},
      {"set: removing an absent key publishes nothing", true, false,
       [&](Collections& c) { EXPECT_FALSE(c.config->entryDel(k1)); }, {}, {},
       [](Collections&) { return true; }},
      {"set: DelAll in the initial state clears in bulk", false, false,
       [&](Collections& c) { c.config->entryIs(k1), c.config->entryIs(k2), c.config->entryDelAll(); }, {}, {},
       [](Collections& c) { return c.config->entry().count() == 0 && c.config->publisher()->initialState(); }},
      {"set: DelAll with a subscriber removes member by member", true, false,
       [&](Collections& c) {
         // The two insertions publish as well, because the subscriber is on before `act` starts.
         // Emptying the lists here leaves only what the bulk delete publishes: keys 1 and 2, each
         // with its own text as the previous value.
         c.config->entryIs(k1), c.config->entryIs(k2), c.keys.clear(), c.previous.clear();
         c.config->entryDelAll();
       },
       {1, 2}, {std::string(ObFmt::format("{}", k1).view()), std::string(ObFmt::format("{}", k2).view())},
       [](Collections& c) { return c.config->entry().count() == 0; }},
      {"map: a new entry publishes once", true, true, [&](Collections& c) { c.status->entryIs(status(1, false)); },
       {1}, {"-"}, [&](Collections& c) { return c.status->entry(k1) == status(1, false); }},
      {"map: an equal entry changes nothing", true, true,
       [&](Collections& c) {
         c.status->entryIs(status(1, false)), c.keys.clear(), c.previous.clear();
         // This is a second object with the same contents, so the case shows that the map compares
         // by value before it publishes.
         c.status->entryIs(status(1, false));
       },
       {}, {}, [](Collections&) { return true; }},
      {"map: an entry that differs only in success replaces it", true, true,
       [&](Collections& c) {
         c.status->entryIs(status(1, false)), c.keys.clear(), c.previous.clear();
         // Key 1 is already there with success false. The change publishes key 1 with the old
         // entry, s1, and a later lookup answers success true.
         c.status->entryIs(status(1, true));
       },
       {1}, {s1}, [&](Collections& c) { return c.status->entry(k1).success(); }},
      {"map: removing an absent key answers the default", true, true,
       [&](Collections& c) {
         // The answer is a default entry and not one carrying the key asked for: its FAP id is
         // 2048, although FAP id 1 was to be removed.
         RecircPortStatusEntry gone = c.status->entryDel(k1);
         EXPECT_EQ(gone.recircPortKey().fapId(), FapId(2048));
         EXPECT_EQ(gone, RecircPortStatusEntry());
       },
       {}, {}, [](Collections&) { return true; }},
      {"map: DelAll with a subscriber publishes each removed entry", true, true,
       [&](Collections& c) {
         c.status->entryIs(status(2, true)), c.keys.clear(), c.previous.clear();
         c.status->entryDelAll();
       },
       {2}, {s2}, [](Collections& c) { return c.status->entry().count() == 0; }},
      {"map: DelAll in the initial state clears in bulk", false, true,
       [&](Collections& c) { c.status->entryIs(status(2, true)), c.status->entryDelAll(); }, {}, {},
       [](Collections& c) { return c.status->entry().count() == 0; }},
      {"out-LIF set: no publisher of its own, bulk clear", false, false,
       [&](Collections& c) {
         c.global->globalOutLifIs(Outlif(5)), c.global->globalOutLifIs(Outlif(5));
         EXPECT_FALSE(c.global->globalOutLifDel(Outlif(6)));
         c.local->localOutLifIs(Outlif(7));
         // Both sets hold a member at this point, so each bulk clear has something to remove.
         c.global->globalOutLifDelAll(), c.local->localOutLifDelAll();
       },
       {}, {},
       [](Collections& c) {
         // These nodes answer a null publisher, so listen() must not try to subscribe to them.
         return c.global->globalOutLif().count() == 0 && c.local->localOutLif().count() == 0 &&
                c.global->publisher() == nullptr && c.local->publisher() == nullptr;
       }},
      {"reverse map: a present soid is replaced, absent removal answers the default", false, false,
       [&](Collections& c) {
         c.reverse->srv6CountersHwKeyMapIs(srv6(9, 64));
         // Soid 9 is already present with length 64. This entry takes its place, and the check
         // afterwards finds length 48 under soid 9.
         c.reverse->srv6CountersHwKeyMapIs(srv6(9, 48));
         // Soid 10 was never put, so the answer is a default entry, with an empty prefix and soid
         // 0.
         Srv6EndpointCountersHwKeyMapEntry gone = c.reverse->srv6CountersHwKeyMapDel(10);
         EXPECT_EQ(gone.sid(), Obnet::Ip6Prefix());
         EXPECT_EQ(gone.soid(), 0u);
       },
       {}, {},
       [](Collections& c) {
         return c.reverse->srv6CountersHwKeyMap(9).sid().length() == 48 && c.reverse->publisher() == nullptr;
       }},
      {"reverse map: DelAll clears in bulk", false, false,
       [&](Collections& c) {
         c.reverse->srv6CountersHwKeyMapIs(srv6(1)), c.reverse->srv6CountersHwKeyMapIs(srv6(2));
         c.reverse->srv6CountersHwKeyMapDelAll();
       },
       {}, {}, [](Collections& c) { return c.reverse->srv6CountersHwKeyMap().count() == 0; }},
  };
  for (auto const& tc : cases) {
    SCOPED_TRACE(tc.what);
    // A new set of collections per case keeps members, subscriptions and the publishers' initial
    // state from carrying over, which the bulk-clear cases depend on.
    Collections c;
    c.listeningToStatus = tc.toStatus;
    // Subscribing comes before `act`, so a case's own preparation publishes too, and the case has
    // to empty the lists before the step it is about.
    if (tc.listen) c.listen();
    tc.act(c);
    // Member-by-member removal follows the collection's order: compare
    // the publications as sets.
    std::sort(c.keys.begin(), c.keys.end());
    // The lists are sorted independently, so after this a previous value no longer lines up with
    // its key; the comparisons cover the two sets of values, not their pairing.
    std::sort(c.previous.begin(), c.previous.end());
    EXPECT_EQ(c.keys, tc.keys);
    EXPECT_EQ(c.previous, tc.previous);
    // Most cases empty `keys` and `previous` but leave the events alone, so events recorded during
    // a case's preparation are checked here as well.
    for (auto const& e : c.recorder.events) EXPECT_EQ(e.attr, 130);
    EXPECT_TRUE(tc.after(c));
  }
}

// Iterates one collection attribute through the reflection callbacks; the
// visits are written as text by `visit`.
template <class T>
std::vector<std::string> walk(T& node, Dulo::FieldId attr,
                              std::function<std::string(void const* key, void const* obj)> visit,
                              void* startKey = nullptr) {
  // Filled in by genericIfIterator together with the iterator it returns; the loop below reaches
  // the iterator through this record alone.
  void const* callbacks = nullptr;
  void* start = startKey;
  Dulo::FieldDescriptor f = fieldIn(node.typeData(), attr);
  void* it = Dulo::HideMe<T>::genericIfIterator(static_cast<Dulo::Node*>(&node), startKey ? &start : nullptr, f,
                                                &callbacks);
  std::vector<std::string> out;
  // Returned as text so that a row can expect it like any other result, and before the callback
  // record is read.
  if (!it) return {"no iterator"};
  EXPECT_NE(callbacks, nullptr);
  auto const& cb = *static_cast<IteratorCallbacks const*>(callbacks);
  // Raw storage that the callbacks write a key and an object into, whatever their types. An
  // attribute with a key or entry larger than 64 bytes would need bigger buffers.
  alignas(16) unsigned char key[64], obj[64];
  for (; cb.iterNonnull(f, it); cb.iterInc(f, it)) {
    // Cleared on every step so that a callback that answers true without writing cannot pass off
    // the previous member's bytes as its own.
    std::memset(key, 0, sizeof key);
    std::memset(obj, 0, sizeof obj);
    EXPECT_TRUE(cb.iterKey(f, it, key));
    EXPECT_TRUE(cb.iterObj(f, it, obj));
    // The buffers are reused on the next step, so `visit` has to return text of its own and keep
    // no pointer into them.
    out.push_back(visit(key, obj));
  }
  cb.iterDel(f, it);
  // Each walk that got an iterator also exercises deletion of a null one.
  cb.iterDel(f, nullptr);
  // Iteration order is not part of the check, so expected rows are written in ascending text
  // order.
  std::sort(out.begin(), out.end());
  return out;
}

TEST(CompanionCollections, Iterators) {
  // Shared by all rows, and what one row adds stays for the next. The empty-set row must therefore
  // come before the row that fills the same set.
  Collections c;
  auto text = [](RecircPortKey const& k) { return std::string(ObFmt::format("{}", k).view()); };
  auto number = [](Outlif const& k) { return std::to_string(k.value()); };
  // Builds a visitor for a set, whose object is a bool. The key type is taken from the parameter
  // of `keyText` by way of std::function, so `keyText` needs a single call operator with exactly
  // one parameter; `text` gives RecircPortKey and `number` gives Outlif.
  auto setMember = [](auto keyText) {
    return [keyText](void const* key, void const* obj) {
      using K = std::remove_cvref_t<typename decltype(std::function(keyText))::argument_type>;
      return fmt::format("{}:{}", keyText(*static_cast<K const*>(key)), *static_cast<bool const*>(obj));
    };
  };
  struct Case {
    char const* what;
    std::function<void()> fill;
    std::function<std::vector<std::string>()> walk;
    std::vector<std::string> expected;
  };
  Case const cases[] = {
      {"empty set", [] {}, [&] { return walk(*c.config, 130, setMember(text)); }, {}},
      {"set members answer true",
       [&] { c.config->entryIs(RecircPortKey(FapId(3), 1)); },
       [&] { return walk(*c.config, 130, setMember(text)); },
       {"Hardware::Vede::RecircPortKey(fapId=3, core=1):true"}},
      {"status map answers the entries",
       [&] { c.status->entryIs(status(4, true)); },
       [&] {
         // The FAP id is read from the key and the success flag from the entry, so the row needs
         // both callbacks to have written: FAP id 4 with success true gives "4 true".
         return walk(*c.status, 130, [](void const* key, void const* obj) {
           return fmt::format("{} {}", static_cast<RecircPortKey const*>(key)->fapId().value(),
                              static_cast<RecircPortStatusEntry const*>(obj)->success());
         });
       },
       {"4 true"}},
      {"out-LIF sets answer true",
       [&] { c.global->globalOutLifIs(Outlif(11)), c.local->localOutLifIs(Outlif(12)); },
       [&] {
         auto a = walk(*c.global, 131, setMember(number));
         auto b = walk(*c.local, 131, setMember(number));
         // Each walk sorts only its own result. Joining them global first gives 11 and then 12,
         // the order the row expects.
         a.insert(a.end(), b.begin(), b.end());
         return a;
       },
       {"11:true", "12:true"}},
      {"an attribute that is no collection gives no iterator", [] {},
       [&] { return walk(*c.global, 130, setMember(number)); }, {"no iterator"}},
      {"reverse map: the soid as key, the whole entry as object",
       [&] { c.reverse->srv6CountersHwKeyMapIs(srv6(21, 32)), c.reverse->srv6CountersHwKeyMapIs(srv6(22, 40)); },
       [&] {
         // The soid is printed once from the key and once from the entry, so a mismatch between
         // them would show: soid 21 with length 32 must read "21 21 32".
         return walk(*c.reverse, 130, [](void const* key, void const* obj) {
           auto const& e = *static_cast<Srv6EndpointCountersHwKeyMapEntry const*>(obj);
           return fmt::format("{} {} {}", *static_cast<std::uint32_t const*>(key), e.soid(), e.sid().length());
         });
       },
       {"21 21 32", "22 22 40"}},
  };
  for (auto const& tc : cases) {
    SCOPED_TRACE(tc.what);
    // Must come before the walk, because the row's iterator is created inside it.
    tc.fill();
    EXPECT_EQ(tc.walk(), tc.expected);
  }
  // An iterator of another attribute leaves the callback record untouched.
  void const* callbacks = &c;
  // Attribute 130 of this map is its constructor key, while the collection is 131. The address of
  // `c` serves as a marker that no real callback record can share, so any write to `callbacks`
  // would be seen.
  EXPECT_EQ(Dulo::HideMe<SubIntfGlobalOutLifMap>::genericIfIterator(
                static_cast<Dulo::Node*>(c.global.ptr()), nullptr, fieldIn(c.global->typeData(), 130), &callbacks),
            nullptr);
  EXPECT_EQ(callbacks, &c);
}

// One operation of the runtime's generic access on attribute `id` of `node`.
template <class T>
std::uint8_t inspect(T& node, Dulo::FieldId id, std::uint8_t op, void* result, void* key = nullptr,
                     void* value = nullptr) {
  // The pointers are untyped from here on: `result`, `key` and `value` must point at exactly the
  // types the operation on that attribute reads or writes, and the compiler cannot check it.
  Dulo::FieldDescriptor f = id ? fieldIn(node.typeData(), id) : foreignField(0);
  return Dulo::HideMe<T>::inspectOperation(result, static_cast<Dulo::Node*>(&node), f, op, key, value);
}

TEST(CompanionCollections, Reflection) {
  Collections c;
  RecircPortKey k(FapId(8), 2);
  // Starts with contents that differ from a default entry, so the comparison after the lookup
  // shows that an absent key leaves the caller's storage untouched.
  RecircPortStatusEntry got = status(1, true);
  EXPECT_EQ(inspect(*c.status, 130, opGetOptional, &got, &k), resultAbsent);
  EXPECT_EQ(got, status(1, true));
  bool yes = true, no = false, answer = false;
  // A set has no value to be absent, and this operation is answered as unsupported, unlike on the
  // status map above.
  EXPECT_EQ(inspect(*c.config, 130, opGetOptional, &answer, &k), resultUnsupported);
  EXPECT_EQ(inspect(*c.config, 130, opSet, nullptr, &k, &yes), resultDone);
  EXPECT_TRUE(c.config->entryHas(k));
  // Setting a member to false is no way to remove it: the call throws and the key stays in the
  // set. Removal goes through opDel.
  EXPECT_ANY_THROW(inspect(*c.config, 130, opSet, nullptr, &k, &no));
  EXPECT_TRUE(c.config->entryHas(k));
  EXPECT_EQ(inspect(*c.config, 131, opGet, &answer, &k), resultNoAttr);
  // Out-LIF maps: the constructor's key, read-only.
  Obnet::IntfId id;
  EXPECT_EQ(inspect(*c.global, 130, opGet, &id), resultDone);
  EXPECT_EQ(id, kIntf);
  EXPECT_EQ(inspect(*c.global, 130, opSet, nullptr, nullptr, &id), resultUnsupported);
  Outlif lif(3);
  // On a set the member travels as the key, and the value is the bool true.
  EXPECT_EQ(inspect(*c.global, 131, opSet, nullptr, &lif, &yes), resultDone);
  std::uint32_t count = 0;
  EXPECT_EQ(inspect(*c.global, 131, opCount, &count), resultDone);
  EXPECT_EQ(count, 1u);
  // The reverse map: set takes the entry, delete answers it, get optional
  // of an absent soid answers 4.
  Srv6EndpointCountersHwKeyMapEntry e = srv6(5), out;
  // No key is passed, because the soid that serves as the key is part of the entry.
  EXPECT_EQ(inspect(*c.reverse, 130, opSet, nullptr, nullptr, &e), resultDone);
  std::uint32_t soid = 5, absent = 6;
  EXPECT_EQ(inspect(*c.reverse, 130, opGetOptional, &out, &soid), resultDone);
  EXPECT_EQ(out, e);
  EXPECT_EQ(inspect(*c.reverse, 130, opGetOptional, &out, &absent), resultAbsent);
  EXPECT_EQ(inspect(*c.reverse, 130, opDel, &out, &soid), resultDone);
  EXPECT_EQ(out, e);
  EXPECT_EQ(c.reverse->srv6CountersHwKeyMap().count(), 0u);
  // Recirculation keys hash from the seed: FAP id 2 bytes, core 1 byte.
  Vorl::Hash h(77);
  // Repeats the hash of `k` by hand, FAP id 8 and then core 2. The order and the byte widths both
  // belong to the result, so a change to either in the key's own hash must be made here too.
  h.hashMix<2>(std::uint16_t(8));
  h.hashMix<1>(std::uint8_t(2));
  EXPECT_EQ(k.hash(77), h.result());
  // The FAP id decides first, so 1 with core 9 sorts before 2 with core 0; the core counts only
  // between equal FAP ids, as the next line shows.
  EXPECT_TRUE((RecircPortKey(FapId(1), 9) <=> RecircPortKey(FapId(2), 0)) < 0);
  EXPECT_TRUE((RecircPortKey(FapId(1), 1) <=> RecircPortKey(FapId(1), 2)) < 0);
  // Pins the recorded offsets, with intfId at 4 and success at 12. Adding, removing or reordering
  // a member of the entry has to be matched here.
  EXPECT_EQ(TableTypes::recordedLayout(TableTypes::typeOf<RecircPortStatusEntry>()),
            (TableTypes::Layout{16, 4, {{"recircPortKey", 0}, {"intfId", 4}, {"success", 12}}}));
}

}  // namespace

namespace {

// Two collections are equal only with the same members, and a map's members
// only with equal values under equal keys.
TEST(CompanionCollections, EqualityComparesValuesUnderEachKey) {
  struct Case {
    char const* what;
    std::function<bool()> equal;
    bool expected;
  };
  // Returns a closure that owns copies of both entries, so the collections are built only when the
  // row is checked and the temporaries in the table may be gone by then.
  auto statusMaps = [](RecircPortStatusEntry a, RecircPortStatusEntry b) {
    return [a, b] {
      auto x = recircPortStatusFactory(), y = recircPortStatusFactory();
      // Both maps get the same entry under key 1, so they always agree there and the outcome rests
      // on what `a` and `b` put under key 2.
      x->entryIs(status(1, true));
      y->entryIs(status(1, true));
      x->entryIs(a);
      y->entryIs(b);
      return x->entry() == y->entry();
    };
  };
  auto reverseMaps = [](Srv6EndpointCountersHwKeyMapEntry a, Srv6EndpointCountersHwKeyMapEntry b) {
    return [a, b] {
      auto x = Srv6EndpointCountersHwKeyReverseMapTable::Srv6EndpointCountersHwKeyReverseMapTableIs();
      auto y = Srv6EndpointCountersHwKeyReverseMapTable::Srv6EndpointCountersHwKeyReverseMapTableIs();
      x->srv6CountersHwKeyMapIs(a);
      y->srv6CountersHwKeyMapIs(b);
      return x->srv6CountersHwKeyMap() == y->srv6CountersHwKeyMap();
    };
  };
  auto outLifSets = [](std::uint32_t a, std::uint32_t b) {
    return [a, b] {
      // Both nodes are built from the same interface, and only their collections are compared, so
      // nothing but the members can make a difference.
      auto x = outLifMap<SubIntfGlobalOutLifMap>(kIntf), y = outLifMap<SubIntfGlobalOutLifMap>(kIntf);
      x->globalOutLifIs(Outlif(a));
      y->globalOutLifIs(Outlif(b));
      return x->globalOutLif() == y->globalOutLif();
    };
  };
  std::vector<Case> const cases = {
      {"status map, same entries", statusMaps(status(2, false), status(2, false)), true},
      {"status map, same key, other success", statusMaps(status(2, false), status(2, true)), false},
      {"status map, same key, other interface",
       statusMaps(status(2, true), status(2, true, Obnet::IntfId(Dulo::String("Ethernet5")))), false},
      {"reverse map, same entries", reverseMaps(srv6(7, 64), srv6(7, 64)), true},
      {"reverse map, same soid, other sid", reverseMaps(srv6(7, 64), srv6(7, 48)), false},
      {"out-LIF set, same members", outLifSets(5, 5), true},
      {"out-LIF set, other members", outLifSets(5, 6), false},
  };
  for (auto const& c : cases) EXPECT_EQ(c.equal(), c.expected) << c.what;
}

// A delete on a key set removes the key and leaves the caller's result
// storage as it was, whether the key was there or not.
TEST(CompanionCollections, KeySetDeleteWritesNoResult) {
  // One set of collections serves every row, since each row works on a different collection; the
  // two out-LIF rows can share `lif` for the same reason.
  Collections c;
  RecircPortKey port(FapId(8), 2);
  Outlif lif(3);
  struct Case {
    char const* name;
    std::function<std::uint8_t(std::uint8_t op, void* result, void* key, void* value)> op;
    void* key;
  };
  Case const cases[] = {
      {"recirculation ports", [&](auto... a) { return inspect(*c.config, 130, a...); }, &port},
      {"global out-LIFs", [&](auto... a) { return inspect(*c.global, 131, a...); }, &lif},
      {"local out-LIFs", [&](auto... a) { return inspect(*c.local, 131, a...); }, &lif},
  };
  for (auto const& k : cases) {
    SCOPED_TRACE(k.name);
    bool yes = true;
    // Stops the test on failure, because without the member in place the first round below would
    // not be a removal.
    ASSERT_EQ(k.op(opSet, nullptr, k.key, &yes), resultDone);
    // The order matters: the first round removes the member, and the second repeats the same
    // delete with the key already gone.
    for (bool present : {true, false}) {
      unsigned char result[8];
      // The fill byte is neither 0 nor 1, so a bool or a cleared value written into the buffer
      // would change it.
      std::memset(result, 0xa5, sizeof result);
      // Both rounds expect resultDone: deleting an absent key from a set is not reported as
      // resultAbsent.
      EXPECT_EQ(k.op(opDel, result, k.key, nullptr), resultDone);
      for (unsigned char b : result) EXPECT_EQ(b, 0xa5) << (present ? "present" : "absent");
      // Starts as true, so the check below holds only if opContains really wrote false.
      bool member = true;
      EXPECT_EQ(k.op(opContains, &member, k.key, nullptr), resultDone);
      EXPECT_FALSE(member);
    }
  }
}

}  // namespace
