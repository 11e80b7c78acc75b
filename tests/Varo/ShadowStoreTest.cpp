// The shadow stores over a table that the index's test writer keeps: the
// decisions of doSlot (new, changed, unchanged, deleted, reused, moved, with
// and without a sequence, tombstoned or not, unreadable), the callbacks in
// order with what lookups see inside them, the anchors, the flush, the
// slot array's growth and shrink, previous-value scopes and the key-only
// store's reads through shared memory.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Varo/VaroShadow.h"
#include "Varo/helpers/ReaderTestSupport.h"
#include "platform/Baldo.h"

namespace ReaderTest {
namespace {

using Varo::kNoSequence;

// The previous-value form of the fixture's table.
using CaptureOps = Varo::Ops<Key, Entry, Varo::Hash<Key, true>, Varo::Marshal<Entry>,
                             Varo::DefaultSlotAllocator, true, VorlVaro::EPVU<Entry>>;

template <class O>
struct LogMap : Varo::VaroMap<O> {
  std::vector<std::string> log;
  std::function<void()> onGone;   // runs inside keyValueNotify
  std::function<void()> onValue;  // runs inside valueNotify and keyNotify
  LogMap() {
    this->notify_.valueNotify = [this](Entry const& e, Entry const* prev) {
      log.push_back(fmt::format("value {}={}{}", e.key.id, e.value, prev ? " prev" : ""));
      if (onValue) onValue();
    };
    this->notify_.keyNotify = [this](Key const& k) {
      log.push_back(fmt::format("key {}", k.id));
      if (onValue) onValue();
    };
    this->notify_.keyValueNotify = [this](Key const& k, Entry const* prev) {
      log.push_back(fmt::format("gone {}{}", k.id, prev ? " prev" : ""));
      if (onGone) onGone();
    };
  }
  std::string take() {
    std::string s;
    for (auto const& l : log) s += (s.empty() ? "" : ", ") + l;
    log.clear();
    return s;
  }
};

template <class O, bool keyOnly>
struct StoreOf {
  using Map = LogMap<O>;
  using type = std::conditional_t<
      keyOnly, Varo::KeyShadowStore<O, Varo::VaroMap<O>>,
      Varo::ShadowStore<Varo::ValueShadowSlot<O, Varo::VaroMap<O>>, O,
                        Varo::ValueShadowCache<O>, Varo::VaroMap<O>>>;
};

template <class O = FixedOps, bool keyOnly = false>
class StoreFixture : public TableFixture<O> {
 public:
  using Store = typename StoreOf<O, keyOnly>::type;
  using Base = TableFixture<O>;

  void SetUp() override {
    Base::SetUp();
    root = std::make_unique<Mem::OxuRootPath>(Dulo::String(Base::kName));
    channel = std::make_unique<Baldo::BaldoTable>(this->handler, *root, false, Baldo::kNoPrune);
    ASSERT_EQ(channel->attach(this->w->fenix()), 1u);
    r = this->attached();
    baldo = std::make_unique<Baldo::BaldoReader<Baldo::BasicSlot>>(this->handler, *root, false);
    ASSERT_TRUE(baldo->initialize());
    make(false);
  }
  void TearDown() override {
    store.reset();
    baldo.reset();
    r.reset();
    channel.reset();
    Base::TearDown();
  }

  void make(bool notifyOnFlush) {
    store.reset();
    if constexpr (keyOnly) {
      store = std::make_unique<Store>(this->handler, *root, *r, *baldo, &map, notifyOnFlush);
    } else {
      store = std::make_unique<Store>(this->handler, *r, *baldo, &map, notifyOnFlush);
    }
    ASSERT_TRUE(store->initialize());
  }

  // Writes and returns the slot of the key.
  unsigned put(std::uint32_t k, std::uint32_t v) {
    this->w->insert(Entry(this->key(k), v));
    return this->w->slotOf(this->key(k));
  }
  // A notification with a real sequence whose ring record is current.
  bool notify(unsigned slot, bool compare = true) {
    Nock::Sequence q = channel->post(slot);
    baldo->positionIs(static_cast<unsigned>((q - 1) % channel->ringCapacity()));
    return store->doSlot(slot, q, compare);
  }
  bool present(std::uint32_t k) {
    bool found = false;
    store->lookup(this->key(k), found, nullptr);
    return found;
  }
  Varo::Reader::Counters& counters() { return r->counters(); }

  std::unique_ptr<Mem::OxuRootPath> root;
  std::unique_ptr<Baldo::BaldoTable> channel;
  std::unique_ptr<Reader<O>> r;
  std::unique_ptr<Baldo::BaldoReader<Baldo::BasicSlot>> baldo;
  typename StoreOf<O, keyOnly>::Map map;
  std::unique_ptr<Store> store;
};

using ValueStore = StoreFixture<>;
using KeyStore = StoreFixture<FixedOps, true>;

// ------------------------------------------------- decision table

// One step of a case: the writer's change, then the notification of a
// slot (the step's own, or the slot the change left behind).
struct Step {
  enum Op { kPut, kDel } op;
  std::uint32_t key;
  std::uint32_t value;
  bool compare;
  bool sequence;  // a real sequence, its record current
};

struct Case {
  char const* name;
  std::vector<Step> steps;
  char const* valueLog;  // callbacks of the last step, value store
  char const* keyLog;    // the same, key-only store
};

std::vector<Case> const kCases = {
    {"new key", {{Step::kPut, 1, 10, true, true}}, "value 1=10", "key 1"},
    {"new key without sequence", {{Step::kPut, 1, 10, true, false}}, "value 1=10", "key 1"},
    {"unchanged, compare", {{Step::kPut, 1, 10, true, true}, {Step::kPut, 1, 10, true, true}}, "",
     "key 1"},
    {"unchanged, compare, no sequence",
     {{Step::kPut, 1, 10, true, true}, {Step::kPut, 1, 10, true, false}}, "", "key 1"},
    {"unchanged, no compare", {{Step::kPut, 1, 10, true, true}, {Step::kPut, 1, 10, false, true}},
     "value 1=10", "key 1"},
    {"changed", {{Step::kPut, 1, 10, true, true}, {Step::kPut, 1, 11, true, true}}, "value 1=11",
     "key 1"},
    {"changed, no sequence", {{Step::kPut, 1, 10, true, true}, {Step::kPut, 1, 11, true, false}},
     "value 1=11", "key 1"},
    {"deleted", {{Step::kPut, 1, 10, true, true}, {Step::kDel, 1, 0, true, true}}, "gone 1",
     "gone 1"},
    {"deleted, no sequence", {{Step::kPut, 1, 10, true, true}, {Step::kDel, 1, 0, true, false}},
     "gone 1", "gone 1"},
};

// Runs every case on a fresh fixture; `expected` picks the case's log.
template <class F>
void runCases(F& f, char const* Case::*expected) {
  for (auto const& c : kCases) {
    SCOPED_TRACE(c.name);
    f.TearDown();
    f.SetUp();
    std::string last;
    for (auto const& s : c.steps) {
      unsigned slot;
      if (s.op == Step::kPut) {
        slot = f.put(s.key, s.value);
      } else {
        slot = f.w->slotOf(f.key(s.key));
        f.w->remove(f.key(s.key));
      }
      f.map.take();
      EXPECT_TRUE(s.sequence ? f.notify(slot, s.compare)
                             : f.store->doSlot(slot, kNoSequence, s.compare));
      last = f.map.take();
    }
    EXPECT_EQ(last, c.*expected);
  }
}

TEST_F(ValueStore, DecisionTableGivesExactCallbacks) { runCases(*this, &Case::valueLog); }
TEST_F(KeyStore, DecisionTableGivesExactCallbacks) { runCases(*this, &Case::keyLog); }

TEST_F(ValueStore, RealSequencesAreRecordedAndNoSequenceIsNot) {
  unsigned s = put(1, 10);
  ASSERT_TRUE(notify(s));
  Nock::Sequence q = counters().lastSequence;
  EXPECT_EQ(q, channel->sequence());
  w->insert(Entry(key(1), 11));
  EXPECT_TRUE(store->doSlot(s, kNoSequence, true));
  EXPECT_EQ(counters().lastSequence, q);
  EXPECT_EQ(counters().members, 1u);
}

TEST_F(ValueStore, FreeSlotThatStaysFreeChangesNothing) {
  unsigned s = put(1, 10);
  w->remove(key(1));
  EXPECT_TRUE(notify(s));
  EXPECT_EQ(map.take(), "");
  EXPECT_EQ(counters().lastSequence, 0u);
  EXPECT_EQ(counters().members, 0u);
}

TEST_F(ValueStore, ATombstonedRemovalIsRefusedAndChangesNothing) {
  unsigned s = put(1, 10);
  ASSERT_TRUE(notify(s));
  map.take();
  Nock::Sequence before = counters().lastSequence;
  w->remove(key(1));
  Nock::Sequence q = channel->post(s);
  channel->tombstone(s);
  baldo->positionIs(static_cast<unsigned>((q - 1) % channel->ringCapacity()));
  Traces t;
  handler.levelUpToIs(9);
  EXPECT_FALSE(store->doSlot(s, q, true));
  EXPECT_TRUE(t.has(fmt::format("failed because sequence:{} may have been tombstoned", q)));
  EXPECT_EQ(map.take(), "");
  EXPECT_TRUE(present(1));
  EXPECT_EQ(counters().lastSequence, before);
  // Without a sequence nothing is checked.
  EXPECT_TRUE(store->doSlot(s, kNoSequence, true));
  EXPECT_EQ(map.take(), "gone 1");
}

// The ring the reader maps is removed and formatted anew under another
// incarnation (a wipe): by a writer that maps it, or by one that has not
// mapped it yet.
TEST_F(ValueStore, ARingOfAnotherIncarnationFailsTheCheck) {
  for (bool mapped : {false, true}) {
    SCOPED_TRACE(mapped ? "mapped" : "not mapped");
    TearDown();
    SetUp();
    unsigned s = put(1, 10);
    ASSERT_TRUE(notify(s));
    w->remove(key(1));
    if (mapped) channel->cleanup();
    channel.reset();
    channel = std::make_unique<Baldo::BaldoTable>(handler, *root, false, Baldo::kNoPrune);
    if (!mapped) channel->cleanup();
    ASSERT_EQ(channel->attach(w->fenix() + 0x10000), 1u);
    EXPECT_FALSE(notify(s));
    EXPECT_TRUE(present(1));
  }
}

// The tombstone check of a notification that takes a key out of the copy
// (the key gone, or its slot given to another key) reads the ring's header
// and record: it looks up no file. Both kinds of copy.
template <class F>
void tombstoneCheckLooksUpNoFile(F& f, char const* reusedLog) {
  for (bool reused : {false, true}) {
    SCOPED_TRACE(reused ? "slot reused" : "key gone");
    f.TearDown();
    f.SetUp();
    unsigned s = f.put(1, 10);
    ASSERT_TRUE(f.notify(s));
    f.w->remove(f.key(1));
    if (reused) {
      ASSERT_EQ(f.put(2, 20), s);
    }
    f.map.take();
    unsigned before = Mem::Testing::fileLookups();
    EXPECT_TRUE(f.notify(s));
    EXPECT_EQ(Mem::Testing::fileLookups(), before);
    EXPECT_EQ(f.map.take(), reused ? reusedLog : "gone 1");
  }
}
TEST_F(ValueStore, TheTombstoneCheckLooksUpNoFile) {
  tombstoneCheckLooksUpNoFile(*this, "gone 1, value 2=20");
}
TEST_F(KeyStore, TheTombstoneCheckLooksUpNoFile) { tombstoneCheckLooksUpNoFile(*this, "gone 1, key 2"); }

TEST_F(ValueStore, APositionBeyondTheRingIsCorruption) {
  unsigned s = put(1, 10);
  ASSERT_TRUE(notify(s));
  w->remove(key(1));
  baldo->positionIs(baldo->recordCount());
  EXPECT_EQ(raised<Dulo::CorruptionDetectedException>([&] { store->doSlot(s, 7, true); }),
            fmt::format("out-of-range index:{} max:{}", baldo->recordCount(), baldo->recordCount()));
  EXPECT_TRUE(present(1));
}

TEST_F(ValueStore, AReusedSlotReportsTheOldKeyGoneThenTheNewOne) {
  unsigned s = put(1, 10);
  ASSERT_TRUE(notify(s));
  w->remove(key(1));
  unsigned s2 = put(2, 20);  // the free list gives the slot back
  ASSERT_EQ(s2, s);
  map.take();
  std::vector<std::string> seen;
  map.onGone = [&] { seen.push_back(fmt::format("gone: 1 {} 2 {}", present(1), present(2))); };
  map.onValue = [&] { seen.push_back(fmt::format("value: 1 {} 2 {}", present(1), present(2))); };
  EXPECT_TRUE(notify(s));
  EXPECT_EQ(map.take(), "gone 1, value 2=20");
  EXPECT_EQ(seen, (std::vector<std::string>{"gone: 1 false 2 false", "value: 1 false 2 true"}));
  EXPECT_GE(counters().cacheHits, 2u);
}

TEST_F(ValueStore, ADisablingDeleteCallbackEndsTheNotification) {
  unsigned s = put(1, 10);
  ASSERT_TRUE(notify(s));
  w->remove(key(1));
  put(2, 20);
  map.take();
  map.onGone = [&] { store->disable(); };
  EXPECT_TRUE(notify(s));
  EXPECT_EQ(map.take(), "gone 1");
  EXPECT_FALSE(store->initialized());
  EXPECT_EQ(store->numSlots(), 0u);
}

TEST_F(ValueStore, AThrowingDeleteCallbackKeepsTheNewKey) {
  unsigned s = put(1, 10);
  ASSERT_TRUE(notify(s));
  w->remove(key(1));
  put(2, 20);
  map.take();
  map.onGone = [] { throw std::runtime_error("callback failed"); };
  EXPECT_THROW(notify(s), std::runtime_error);
  map.onGone = nullptr;
  EXPECT_FALSE(present(1));
  EXPECT_TRUE(present(2));
  EXPECT_EQ(counters().members, 1u);
}

// A delete callback of a reused slot that disables the store (what a
// detach from inside it does) and then raises: the error leaves doSlot, and
// nothing of the released slot array is touched on the way.
template <class F>
void disablingThenRaisingDeleteCallback(F& f) {
  unsigned s = f.put(1, 10);
  ASSERT_TRUE(f.notify(s));
  f.w->remove(f.key(1));
  ASSERT_EQ(f.put(2, 20), s);
  f.map.take();
  f.map.onGone = [&] {
    f.store->disable();
    throw std::runtime_error("callback failed");
  };
  EXPECT_THROW(f.notify(s), std::runtime_error);
  EXPECT_EQ(f.map.take(), "gone 1");
  EXPECT_FALSE(f.store->initialized());
  EXPECT_EQ(f.store->numSlots(), 0u);
  EXPECT_EQ(f.counters().members, 0u);
}
TEST_F(ValueStore, ADisablingThenRaisingDeleteCallbackTouchesNothing) {
  disablingThenRaisingDeleteCallback(*this);
}
TEST_F(KeyStore, ADisablingThenRaisingDeleteCallbackTouchesNothing) {
  disablingThenRaisingDeleteCallback(*this);
}

TEST_F(ValueStore, AnUnreadableSlotCountsAsDeleted) {
  unsigned s = put(1, 10);
  ASSERT_TRUE(notify(s));
  map.take();
  // The reader no longer maps the slot: it reads as unpublished.
  r->detach(false);
  EXPECT_TRUE(store->doSlot(s, kNoSequence, true));
  EXPECT_EQ(map.take(), "gone 1");
}

TEST_F(ValueStore, ASlotBeyondTheSharedFileIsIgnored) {
  Traces t;
  handler.levelUpToIs(9);
  unsigned n = Varo::publishedSlots(*r);
  EXPECT_TRUE(store->doSlot(n + 5, kNoSequence, true));
  EXPECT_TRUE(t.has(fmt::format("skip growing of shadow table to accomodate slotIndex:{} because "
                                "shared memory has shrunk to {} slots",
                                n + 5, n)));
  EXPECT_EQ(store->numSlots(), 0u);
}

TEST_F(ValueStore, TheArrayGrowsToTheMappedFileInOneStepAndShrinksWhenEmpty) {
  unsigned s = put(1, 10);
  ASSERT_TRUE(notify(s));
  EXPECT_EQ(store->numSlots(), r->capacity());
  EXPECT_EQ(counters().shadowGrows, 1u);
  for (unsigned i = store->numSlots(); i-- > 0;) {
    if (i == s) continue;
    auto const* slot = store->slotAt(i);
    EXPECT_TRUE(slot->free());
    EXPECT_EQ(slot->entry, Varo::AllocBase<Entry>::type_default);
  }
  w->remove(key(1));
  ASSERT_TRUE(notify(s));
  EXPECT_EQ(store->numSlots(), 0u);  // nothing linked: the whole array goes
  EXPECT_EQ(counters().shadowShrinks, 1u);
  s = put(3, 30);
  ASSERT_TRUE(notify(s));
  EXPECT_EQ(store->numSlots(), r->capacity());
}

TEST_F(ValueStore, ARefusedGrowthLeavesTheStoreAsItWas) {
  unsigned s = put(1, 10);
  Mem::Testing::failResizesIs(1);
  EXPECT_THROW(notify(s), Dulo::MemoryResourceException);
  EXPECT_EQ(store->numSlots(), 0u);
  EXPECT_TRUE(notify(s));
  EXPECT_TRUE(present(1));
}

TEST_F(ValueStore, CallbacksSeeTheNotifiedEntryAndItsAnchor) {
  unsigned s = put(1, 10);
  ASSERT_TRUE(notify(s));
  w->insert(Entry(key(1), 11));
  Mem::CacheVersionAnchor inside;
  Entry seen;
  map.onValue = [&] {
    bool found = false;
    seen = *store->lookup(key(1), found, nullptr);
    inside = store->getCacheVersionAnchor();
    store->validateVersionAnchor();  // the shared slot has not moved on
  };
  ASSERT_TRUE(notify(s));
  EXPECT_EQ(seen.value, 11u);
  EXPECT_EQ(inside.offset, Varo::SlotTable<Entry>::kHeaderSize + s * Varo::SlotTable<Entry>::kSlotSize);
  // Outside callbacks the store answers from its copy.
  w->insert(Entry(key(1), 12));
  bool found = false;
  EXPECT_EQ(store->lookup(key(1), found, nullptr)->value, 11u);
  EXPECT_EQ(store->directLookup(key(1), found, nullptr)->value, 12u);
}

TEST_F(ValueStore, AnUnchangedInPlaceEntryAnchorsOnTheComparedSlot) {
  unsigned s = put(1, 10);
  ASSERT_TRUE(notify(s));
  w->insert(Entry(key(1), 10));
  bool found = false;
  store->directLookup(key(99), found, nullptr);  // leaves the shared anchor default
  ASSERT_TRUE(store->doSlot(s, kNoSequence, true));
  auto const& local = r->slotTable().secondAnchor();
  EXPECT_EQ(local.offset,
            Varo::SlotTable<Entry>::kHeaderSize + s * Varo::SlotTable<Entry>::kSlotSize);
  EXPECT_EQ(local.base, r->slotTable().header());
}

TEST_F(ValueStore, FlushReportsEachLiveKeyOnceWithNotifyOnFlush) {
  make(true);
  std::vector<unsigned> slots;
  for (std::uint32_t k = 1; k <= 6; ++k) slots.push_back(put(k, k));
  for (unsigned s : slots) ASSERT_TRUE(notify(s));
  map.take();
  for (unsigned i = 0; i < store->numSlots(); ++i) store->doFlushSlot(i);
  auto log = map.take();
  for (std::uint32_t k = 1; k <= 6; ++k) {
    EXPECT_NE(log.find(fmt::format("gone {}", k)), std::string::npos) << log;
  }
  EXPECT_EQ(counters().members, 0u);
  EXPECT_EQ(store->indexForTest().numBuckets(), 2u);
  make(false);
  for (unsigned s : slots) ASSERT_TRUE(notify(s));
  map.take();
  for (unsigned i = 0; i < store->numSlots(); ++i) store->doFlushSlot(i);
  EXPECT_EQ(map.take(), "");
}

TEST_F(ValueStore, IterationFollowsTheSharedOrder) {
  for (std::uint32_t k = 1; k <= 40; ++k) ASSERT_TRUE(notify(put(k, k)));
  std::vector<std::uint32_t> mine, shared;
  Entry e;
  Varo::IterHint h;
  for (bool ok = store->first(0, e, h); ok; ok = store->next(e.key, e, h)) mine.push_back(e.key.id);
  Varo::IterHint h2;
  for (bool ok = r->first(e, h2); ok; ok = r->next(e.key, e, h2)) shared.push_back(e.key.id);
  EXPECT_EQ(mine, shared);
  EXPECT_EQ(mine.size(), 40u);
  // A hint beyond the array counts twice and still finds the successor.
  unsigned before = counters().unusableHints;
  Varo::IterHint bad;
  bad.slotIndex = 0xfffffff0u;
  Entry out;
  ASSERT_TRUE(store->next(key(mine[0]), out, bad));
  EXPECT_EQ(out.key.id, mine[1]);
  EXPECT_EQ(counters().unusableHints, before + 2);
}

// A compaction move: the key moves to a lower slot; the move itself is
// silent in a value store.
TEST_F(ValueStore, ACompactionMoveIsSilentForAnUnchangedEntry) {
  unsigned a = put(1, 10);
  unsigned b = put(2, 20);
  ASSERT_TRUE(notify(a));
  ASSERT_TRUE(notify(b));
  map.take();
  // Stand in for the writer's move: key 2 now also lives at slot a.
  w->remove(key(1));
  ASSERT_TRUE(notify(a));
  EXPECT_EQ(map.take(), "gone 1");
  w->remove(key(2));
  unsigned c = put(2, 20);
  ASSERT_EQ(c, b);  // the free list gives b back; a move is the same event at a slot
  EXPECT_TRUE(store->doSlot(b, kNoSequence, true));
  EXPECT_EQ(map.take(), "");
  EXPECT_EQ(counters().keysMoved, 0u);
}

// ---------------------------------------------- previous values

using CaptureStore = StoreFixture<CaptureOps>;

TEST_F(CaptureStore, ScopesCarryThePreviousAndTheNewEntry) {
  r->statefulOps().capture_ = true;
  Dulo::Node const* entity = reinterpret_cast<Dulo::Node const*>(0x1234);
  r->statefulOps().entity_ = entity;
  r->statefulOps().attr_ = 7;
  std::vector<std::string> scopes;
  auto record = [&] {
    auto const* sc = Vorl::Impl::NotifyValuesAnchor::current();
    if (!sc) {
      scopes.push_back("none");
      return;
    }
    auto v = [](void const* p) {
      return p ? std::to_string(static_cast<Entry const*>(p)->value) : std::string("-");
    };
    EXPECT_EQ(sc->entity, entity);
    EXPECT_EQ(sc->attr, 7u);
    scopes.push_back(v(sc->previous) + ">" + v(sc->current));
  };
  map.onValue = record;
  map.onGone = record;
  unsigned s = put(1, 10);
  ASSERT_TRUE(notify(s));
  w->insert(Entry(key(1), 11));
  ASSERT_TRUE(notify(s));
  w->remove(key(1));
  ASSERT_TRUE(notify(s));
  make(true);
  r->statefulOps().capture_ = true;
  s = put(2, 20);
  ASSERT_TRUE(notify(s));
  store->doFlushSlot(s);
  EXPECT_EQ(scopes, (std::vector<std::string>{"->10", "10>11", "11>-", "->20", "20>-"}));
  EXPECT_EQ(Vorl::Impl::NotifyValuesAnchor::current(), nullptr);
  // With the flag clear no scope opens.
  r->statefulOps().capture_ = false;
  scopes.clear();
  ASSERT_TRUE(notify(put(3, 30)));
  EXPECT_EQ(scopes, (std::vector<std::string>{"none"}));
}

// ---------------------------------------------- key-only store

TEST_F(KeyStore, LookupsReadSharedMemoryAndFallBackByKey) {
  unsigned s = put(1, 10);
  ASSERT_TRUE(notify(s));
  w->insert(Entry(key(1), 11));  // not yet notified: read through
  bool found = false;
  EXPECT_EQ(store->lookup(key(1), found, nullptr)->value, 11u);
  EXPECT_TRUE(found);
  // The slot now holds another key while key 1 lives elsewhere.
  w->remove(key(1));
  put(2, 20);  // takes slot s
  put(1, 12);
  EXPECT_EQ(store->lookup(key(1), found, nullptr)->value, 12u);
  EXPECT_EQ(counters().keyRelookups, 1u);
  // Removed and not yet notified: absent, and skipped by iteration.
  w->remove(key(1));
  store->lookup(key(1), found, nullptr);
  EXPECT_FALSE(found);
  Entry e;
  Varo::IterHint h;
  EXPECT_FALSE(store->first(0, e, h));
}

TEST_F(ValueStore, AForeignOrDamagedRingFailsTheChannelReader) {
  std::string ring;
  struct Case {
    char const* name;
    std::function<void()> damage;
    char const* reason;
  };
  std::vector<Case> const cases = {
      {"short", [&] { ASSERT_EQ(::truncate(ring.c_str(), 100), 0); }, "holds no header"},
      {"foreign",
       [&] {
         FILE* f = std::fopen(ring.c_str(), "r+b");
         std::fputs("NOTARING", f);
         std::fclose(f);
       },
       "bad magic"},
      {"cut ring", [&] { ASSERT_EQ(::truncate(ring.c_str(), 4096), 0); }, "does not fit"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    ring = file("notifications");
    std::string before = contents("slots");
    c.damage();
    Traces t;
    Baldo::BaldoReader<Baldo::BasicSlot> b(handler, *root, false);
    EXPECT_FALSE(b.initialize());
    EXPECT_FALSE(b.mapped());
    bool named = false;
    for (auto const& rec : t.records) {
      std::string m(rec.message.view());
      named |= m.find(ring) != std::string::npos && m.find(c.reason) != std::string::npos;
    }
    EXPECT_TRUE(named);
    EXPECT_EQ(contents("slots"), before);
  }
}

TEST_F(ValueStore, AStoreWhoseInitialisationFailedAnswersAMiss) {
  ValueStore::Store s(handler, *r, *baldo, &map, false);
  bool found = true;
  EXPECT_EQ(s.lookup(key(1), found, nullptr), &Varo::AllocBase<Entry>::type_default);
  EXPECT_FALSE(found);
  Entry e;
  Varo::IterHint h;
  EXPECT_FALSE(s.first(0, e, h));
  EXPECT_FALSE(s.next(key(1), e, h));
}

TEST_F(KeyStore, FenixIsMappedWhileLiveAndReleasedByDisable) {
  EXPECT_EQ(store->fenixMappedSize(), Mem::pageSize_);
  store->disable();
  EXPECT_EQ(store->fenixMappedSize(), 0u);
  EXPECT_FALSE(store->initialized());
}

TEST_F(KeyStore, AMissingFenixFailsInitialisation) {
  std::remove(file("fenix").c_str());
  Traces t;
  handler.levelUpToIs(9);
  KeyStore::Store s(handler, *root, *r, *baldo, &map, false);
  EXPECT_FALSE(s.initialize());
  EXPECT_TRUE(t.has("failed to map fenix: " + std::string(Mem::Shared(*root, "fenix", false).getFilename().view())));
}

}  // namespace
}  // namespace ReaderTest
