// The mutator families on generated types with and without a publisher.
#include <functional>
#include <set>
#include <utility>

#include <gtest/gtest.h>

#include "GenTestTypes.gen.h"
#include "Recorder.h"
#include "Varo/helpers/InChild.h"

namespace {

using GenTest::Leaf;
using GenTest::Owner;
using GenTest::Quiet;
using TestSupport::Recorder;

// Gives a test a new Owner with the recorder already subscribed, so its publisher has left the
// initial state and mutators publish to rec. The members are destroyed in reverse order, rec
// before owner, so the subscription has to end in TearDown; otherwise the dying owner would
// publish to a destroyed recorder.
class Mutators : public ::testing::Test {
 protected:
  void SetUp() override {
    owner = Owner::OwnerIs();
    owner->publisher()->subscriberIs(&rec);
  }
  // The null check lets a test release the owner itself.
  void TearDown() override {
    if (owner) owner->publisher()->subscriberDel(&rec);
  }
  Dulo::Ptr<Owner> owner;
  Recorder rec;
};

// One row: a call, what it answers (as text), and what it publishes.
struct Row {
  char const* what;
  // May be null. What it publishes is dropped before the call is made, so it does not count
  // towards publications.
  std::function<void(Owner&)> setup;
  std::function<std::string(Owner&)> call;
  std::string answer;
  int publications = 0;  // 0 or 1
  // Which pointers the one publication must carry; not looked at when publications is 0.
  bool key = false, previous = false, keyEqual = false;
};

// Takes the bools and narrower integers of the rows by conversion, so true becomes "1" and an
// absent child "0".
std::string str(std::uint32_t v) { return std::to_string(v); }

class MutatorTable : public Mutators, public ::testing::WithParamInterface<Row> {};

TEST_P(MutatorTable, ReturnsAndPublications) {
  Row const& r = GetParam();
  if (r.setup) r.setup(*owner);
  // Drops what the setup published, so that the count below belongs to the call alone.
  rec.clear();
  EXPECT_EQ(r.call(*owner), r.answer) << r.what;
  // An ASSERT, because the code below reads events[0], which does not exist if a row that expects
  // a publication gets none.
  ASSERT_EQ(int(rec.events.size()), r.publications) << r.what;
  if (r.publications) {
    auto const& e = rec.events[0];
    EXPECT_EQ(e.hasKey, r.key) << r.what;
    EXPECT_EQ(e.hasPrevious, r.previous) << r.what;
    EXPECT_EQ(e.hasKeyEqual, r.keyEqual) << r.what;
  }
}

// The rows rely on a new Owner having level 5 and hits 0, and each runs on an owner of its own. A
// change that leaves the value as it was publishes nothing: levelIs(5), hitsInc(0) or deleting an
// absent key. hitsDec(1) on 0 wraps to 2^32 - 1 = 4294967295. A new set or map key is published
// without a previous value, a replaced or deleted one with it; a new child, unlike these, does
// come with a previous pointer.
INSTANTIATE_TEST_SUITE_P(
    Families, MutatorTable,
    ::testing::Values(
        Row{"scalar Is, same value", nullptr,
            [](Owner& o) { o.levelIs(5); return str(o.level()); }, "5", 0},
        Row{"scalar Is, new value", nullptr,
            [](Owner& o) { o.levelIs(6); return str(o.level()); }, "6", 1, false, true, false},
        Row{"scalar Is, the stored field itself", nullptr,
            [](Owner& o) { o.levelIs(o.level()); return str(o.level()); }, "5", 0},
        Row{"counter Inc 0", nullptr, [](Owner& o) { return str(o.hitsInc(0)); }, "0", 0},
        Row{"counter Inc", nullptr, [](Owner& o) { return str(o.hitsInc(3)); }, "3", 1, false, true, false},
        Row{"counter Dec wraps", nullptr, [](Owner& o) { return str(o.hitsDec(1)); }, "4294967295", 1,
            false, true, false},
        Row{"set Is, new", nullptr, [](Owner& o) { o.tagsIs(1); return str(o.tagsHas(1)); }, "1", 1,
            true, false, true},
        Row{"set Is, present", [](Owner& o) { o.tagsIs(1); },
            [](Owner& o) { o.tagsIs(1); return str(o.tags().count()); }, "1", 0},
        Row{"set Del, absent", nullptr, [](Owner& o) { return str(o.tagsDel(9)); }, "0", 0},
        Row{"set Del, present", [](Owner& o) { o.tagsIs(9); },
            [](Owner& o) { return str(o.tagsDel(9)); }, "1", 1, true, true, true},
        Row{"map Is, new key", nullptr, [](Owner& o) { o.weightsIs(1, 10); return str(o.weights(1)); },
            "10", 1, true, false, true},
        Row{"map Is, equal value", [](Owner& o) { o.weightsIs(1, 10); },
            [](Owner& o) { o.weightsIs(1, 10); return str(o.weights(1)); }, "10", 0},
        Row{"map Is, other value", [](Owner& o) { o.weightsIs(1, 10); },
            [](Owner& o) { o.weightsIs(1, 11); return str(o.weights(1)); }, "11", 1, true, true, true},
        Row{"map Del, absent answers the default", nullptr,
            [](Owner& o) { return str(o.weightsDel(4)); }, "0", 0},
        Row{"map Del, present", [](Owner& o) { o.weightsIs(4, 40); },
            [](Owner& o) { return str(o.weightsDel(4)); }, "40", 1, true, true, true},
        Row{"string map Is and Del", [](Owner& o) { o.namesIs(2, "two"); },
            [](Owner& o) { return std::string(o.namesDel(2).view()); }, "two", 1, true, true, true},
        Row{"children Is, new", nullptr,
            [](Owner& o) { return str(o.leavesIs(3, 30)->label()); }, "30", 1, true, true, true},
        Row{"children Is, existing answers it", [](Owner& o) { o.leavesIs(3, 30); },
            [](Owner& o) { return str(o.leavesIs(3, 30)->label()); }, "30", 0},
        Row{"children Del, absent", nullptr, [](Owner& o) { return str(bool(o.leavesDel(3))); }, "0", 0},
        Row{"children Del, present", [](Owner& o) { o.leavesIs(3, 30); },
            [](Owner& o) { return str(o.leavesDel(3)->id()); }, "3", 1, true, true, true}));

TEST_F(Mutators, PublicationsCarryTheAttributeIdAndValues) {
  // Copies the values behind the untyped pointers so that they can be checked after the mutator
  // returns. The casts are unchecked: while this capture is set, the test may only change
  // attributes with 16-bit keys and 32-bit values, as level and weights are.
  rec.capture = [](Recorder::Event& e, void const* key, void const* previous) {
    if (key) e.keyValue = *static_cast<std::uint16_t const*>(key);
    if (previous) e.previousValue = *static_cast<std::uint32_t const*>(previous);
  };
  owner->levelIs(9);
  ASSERT_EQ(rec.events.size(), 1u);
  EXPECT_EQ(rec.events[0].attr, 130);
  EXPECT_EQ(rec.events[0].previousValue, 5u);
  rec.clear();
  // The first call adds key 7 and the second replaces its value, so events[1] must carry the old
  // value 1, not the new value 2.
  owner->weightsIs(7, 1);
  owner->weightsIs(7, 2);
  ASSERT_EQ(rec.events.size(), 2u);
  EXPECT_EQ(rec.events[1].attr, 133);
  EXPECT_EQ(rec.events[1].keyValue, 7u);
  EXPECT_EQ(rec.events[1].previousValue, 1u);
}

// Subscribers compare keys with the key type's own static isEq.
TEST_F(Mutators, KeyEqualityIsTheKeyTypesIsEq) {
  owner->vlansIs(Bridging::VlanId(10));
  owner->vlansDel(Bridging::VlanId(10));
  ASSERT_EQ(rec.events.size(), 2u);
  // Compares function addresses: both the insertion and the removal must hand over isEq itself,
  // not a wrapper that gives the same results.
  for (auto const& e : rec.events) EXPECT_EQ(e.keyEqual, &Bridging::VlanId::isEq);
  owner->tagsIs(1);  // a built-in key: a comparison of its own
  Bridging::VlanId const a(3), b(3);
  ASSERT_EQ(rec.events.size(), 3u);
  // x and y are equal but separate objects, so a comparison of the pointers instead of the values
  // would fail here.
  std::uint16_t x = 1, y = 1, z = 2;
  EXPECT_TRUE(rec.events[2].keyEqual(&x, &y));
  EXPECT_FALSE(rec.events[2].keyEqual(&x, &z));
  EXPECT_TRUE(rec.events[0].keyEqual(&a, &b));
}

// An existing member with further constructor arguments takes them through
// its own setter, which publishes on the member, not on the owner.
TEST_F(Mutators, ExistingChildTakesFurtherArgumentsOnItself) {
  auto leaf = owner->leavesIs(3, 30);
  Recorder onLeaf;
  leaf->publisher()->subscriberIs(&onLeaf);
  // Forgets the publication of the new child, so that the empty log below speaks for the second
  // leavesIs alone.
  rec.clear();
  // Id 3 exists, so no child is made: the same leaf comes back with its label changed from 30 to
  // 31, and the leaf's own publisher reports that as attribute 131.
  auto same = owner->leavesIs(3, 31);
  EXPECT_EQ(same, leaf);
  EXPECT_EQ(leaf->label(), 31u);
  EXPECT_TRUE(rec.events.empty());
  ASSERT_EQ(onLeaf.events.size(), 1u);
  EXPECT_EQ(onLeaf.events[0].attr, 131);
  // Needed before the test ends: onLeaf is destroyed while the leaf is still held by the variable
  // above and by the owner.
  leaf->publisher()->subscriberDel(&onLeaf);
}

// A subscriber that an earlier one removes while a change or the end of
// use of the node is offered is not offered it afterwards: removed, or
// destroyed (it unsubscribes in its destructor). In a child process, where
// the sanitizer reports a use after free.
TEST(Subscribers, OneRemovedByAnEarlierOneIsNotToldAfterwards) {
  enum Event { change, lastUser };
  struct Case {
    char const* what;
    Event event;
    bool destroyed;
  };
  Case const cases[] = {{"change, removed", change, false},
                        {"change, destroyed", change, true},
                        {"end of use, removed", lastUser, false},
                        {"end of use, destroyed", lastUser, true}};
  for (auto const& c : cases) {
    SCOPED_TRACE(c.what);
    VaroTest::ChildEnd end = VaroTest::inChild([&](VaroTest::ChildLog& log) {
      // Counts how often it is told, in either way, and runs an action at the first time. It
      // unsubscribes in its destructor as long as from is set, so from must be null once the
      // publisher is gone.
      struct Told : Dulo::Subscriber {
        Dulo::Publisher* from = nullptr;
        std::function<void()> then;
        unsigned times = 0;
        ~Told() override {
          if (from) from->subscriberRemove(this);
        }
        void onChange(Dulo::Publisher const&, Dulo::FieldId, void const*, void const*,
                      Dulo::KeyEqualFn) override {
          ++times;
          // The exchange empties the action before running it, so it runs once even if this
          // subscriber is told again meanwhile.
          if (then) std::exchange(then, nullptr)();
        }
        bool onLastUser() override {
          ++times;
          if (then) std::exchange(then, nullptr)();
          return false;
        }
        void onPublisherGone(Dulo::Publisher const&) override { from = nullptr; }
      };
      auto o = Owner::OwnerIs();
      Dulo::Publisher* publisher = o->publisher();
      Told first;
      // On the heap, so that the first subscriber can destroy it in the middle of the walk.
      auto* second = new Told;
      // The order matters: first has to be subscribed before second, because the test needs it to
      // be told earlier.
      for (Told* t : {&first, second}) {
        t->from = publisher;
        publisher->subscriberAdd(t, c.event == change);
      }
      // Runs inside the publisher's walk over its subscribers. In the removed cases second stays
      // alive and its count can be read later; in the destroyed cases its destructor unsubscribes
      // it, and the exchange leaves second null for the checks below.
      first.then = [&] {
        if (!c.destroyed) return publisher->subscriberRemove(second);
        delete std::exchange(second, nullptr);
      };
      if (c.event == change) {
        // A new owner has level 5, so 7 is a real change and is published.
        o->levelIs(7);
      } else {
        // Drops the only reference, which offers the end of use to the subscribers. The publisher
        // goes with the owner, so both from pointers are cleared by hand; otherwise the
        // destructors would call into it.
        o = nullptr;
        first.from = nullptr;  // learns nothing of the end of its publisher
        if (second) second->from = nullptr;
      }
      log.check(first.times == 1, "the first was told");
      // A destroyed second has no count to read, so in those cases the sanitizer has to notice a
      // late call.
      log.check(!second || second->times == 0, "the one it removed was not");
      // Does nothing in the destroyed cases, where second is already null.
      delete second;
      return 0;
    });
    EXPECT_TRUE(end.exited && end.code == 0) << end.describe();
  }
}

// DelAll: in bulk and silent while the publisher is in its initial state,
// member by member once it has left it; children always member by member.
TEST(DelAll, SetsAndMapsInBulkWhilePublisherIsInitial) {
  auto o = Owner::OwnerIs();
  for (std::uint16_t k = 0; k < 20; ++k) {
    o->tagsIs(k);
    o->weightsIs(k, k);
  }
  // Checks the precondition: adding 40 entries without a subscriber has not moved the publisher
  // out of its initial state.
  ASSERT_TRUE(o->publisher()->initialState());
  o->tagsDelAll();
  o->weightsDelAll();
  EXPECT_EQ(o->tags().count(), 0u);
  EXPECT_EQ(o->weights().count(), 0u);
}

TEST_F(Mutators, DelAllMemberByMemberOnceSubscribed) {
  for (std::uint16_t k = 0; k < 20; ++k) {
    owner->tagsIs(k);
    owner->weightsIs(k, k + 100);
    owner->leavesIs(k, k);
  }
  // Drops the publications of the 60 insertions, leaving room for exactly the 60 removals.
  rec.clear();
  owner->tagsDelAll();
  owner->weightsDelAll();
  owner->leavesDelAll();
  ASSERT_EQ(rec.events.size(), 60u);
  std::set<std::uint16_t> tags;
  // The three calls run one after another, so their events lie in blocks: 0 to 19 for the set, 20
  // to 39 for the map and 40 to 59 for the children.
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(rec.events[i].attr, 132);
    EXPECT_EQ(rec.events[20 + i].attr, 133);
    EXPECT_EQ(rec.events[40 + i].attr, 135);
  }
  EXPECT_EQ(owner->tags().count() + owner->weights().count() + owner->leaves().count(), 0u);
}

// A subscriber that lets go of the owner's last reference at the first
// removal of a DelAll ends the walk there: nothing of the owner is touched
// again. In a child process, where the sanitizer reports a use after free.
TEST(DelAll, ASubscriberThatLetsGoOfTheOwnerEndsTheWalk) {
  struct Case {
    char const* what;
    std::function<void(Owner&, std::uint16_t)> is;
    std::function<void(Owner&)> delAll;
  };
  Case const cases[] = {
      {"set", [](Owner& o, std::uint16_t k) { o.tagsIs(k); }, [](Owner& o) { o.tagsDelAll(); }},
      {"map", [](Owner& o, std::uint16_t k) { o.weightsIs(k, k); },
       [](Owner& o) { o.weightsDelAll(); }},
      {"children", [](Owner& o, std::uint16_t k) { o.leavesIs(k, k); },
       [](Owner& o) { o.leavesDelAll(); }},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.what);
    VaroTest::ChildEnd end = VaroTest::inChild([&](VaroTest::ChildLog& log) {
      // Holds the only counted reference to the owner and drops it when first told, from within
      // the DelAll call.
      struct LetsGo : Dulo::Subscriber {
        Dulo::Ptr<Owner> owner;
        unsigned told = 0;  // while the owner lived
        void onChange(Dulo::Publisher const&, Dulo::FieldId, void const*, void const*,
                      Dulo::KeyEqualFn) override {
          // Destroying an owner publishes the removal of children it still has, which can bring
          // further calls here; the check keeps them out of told.
          if (!owner) return;
          ++told;
          owner = nullptr;
        }
      } s;
      s.owner = Owner::OwnerIs();
      // A plain pointer, so it adds no reference and s.owner stays the last one. After delAll it
      // points to a destroyed owner and must not be used.
      Owner* raw = s.owner.ptr();
      for (std::uint16_t k = 0; k < 3; ++k) c.is(*raw, k);
      // Subscribes only after the three insertions, since the first of them would otherwise
      // already end the owner. Subscribing also takes the publisher out of its initial state, so
      // sets and maps are walked member by member.
      raw->publisher()->subscriberIs(&s);
      c.delAll(*raw);
      log.check(!s.owner && s.told == 1, "the first removal ended the owner");
      return 0;
    });
    EXPECT_TRUE(end.exited && end.code == 0) << end.describe();
  }
}

TEST(DelAll, ChildrenMemberByMemberEvenWhilePublisherIsInitial) {
  auto o = Owner::OwnerIs();
  for (std::uint16_t k = 0; k < 5; ++k) o->leavesIs(k, 0);
  ASSERT_TRUE(o->publisher()->initialState());
  // Holds one leaf across the DelAll; the use count of 1 at the end shows that the owner has given
  // up its reference.
  auto leaf = o->leaves(2);
  o->leavesDelAll();
  EXPECT_EQ(o->leaves().count(), 0u);
  EXPECT_EQ(leaf->useCount(), 1u);
}

TEST(NoPublisher, MutatorsPublishNothingAndClearInBulk) {
  auto q = GenTest::quietFactory();
  EXPECT_EQ(q->publisher(), nullptr);
  q->levelIs(3);
  q->tagsIs(1);
  q->weightsIs(1, 2);
  q->leavesIs(1, 1);
  // Del answers the removed value without a publisher too. It also empties the map, which is why
  // weights is missing from the final count.
  EXPECT_EQ(q->weightsDel(1), 2u);
  q->tagsDelAll();
  q->leavesDelAll();
  EXPECT_EQ(q->tags().count() + q->leaves().count(), 0u);
}

// Destroying an owner first removes its children one by one, each removal
// published while the publisher still exists, then the publisher goes.
TEST(Destruction, ChildrenLeaveBeforeThePublisherGoes) {
  // Declared outside the block so that it outlives the owner and can record the end of the
  // publisher.
  Recorder rec;
  Dulo::Ptr<Leaf> survivor;
  {
    auto o = Owner::OwnerIs();
    o->publisher()->subscriberIs(&rec);
    o->leavesIs(1, 0);
    o->leavesIs(2, 0);
    o->tagsIs(5);
    survivor = o->leaves(2);
    rec.clear();
  }
  // One removal for each of the two leaves, then the end of the publisher. The member of tags goes
  // without a publication.
  EXPECT_EQ(rec.log, (std::vector<std::string>{"pub 135", "pub 135", "gone"}));
  EXPECT_EQ(survivor->useCount(), 1u);
  // Leaf 1 died with the owner, while leaf 2 lives on through survivor. The counts are per type,
  // so a leaf or owner still alive from elsewhere in the process would fail these checks.
  EXPECT_EQ(Leaf::memAllocationTracker_->live(), 1);
  survivor = nullptr;
  EXPECT_EQ(Leaf::memAllocationTracker_->live(), 0);
  EXPECT_EQ(Owner::memAllocationTracker_->live(), 0);
}

TEST(Destruction, NodeFlagIsClearedFirst) {
  struct Probe : Dulo::Subscriber {
    Owner const* owner;
    // Starts as true so that the test also fails if the probe is never told.
    bool flagSeen = true;
    void onChange(Dulo::Publisher const&, Dulo::FieldId, void const*, void const*,
                  Dulo::KeyEqualFn) override {
      flagSeen = owner->nodeFlag(Dulo::Node::kFlag29);
    }
  } probe;
  auto o = Owner::OwnerIs();
  o->nodeFlagSet(Dulo::Node::kFlag29, true);
  // Gives the destruction something to publish: the removal of this child is the moment at which
  // the probe reads the flag.
  o->leavesIs(1, 0);
  // A plain pointer, because a counted reference would keep the owner alive past the assignment of
  // null below.
  probe.owner = o.ptr();
  o->publisher()->subscriberIs(&probe);
  o = nullptr;
  EXPECT_FALSE(probe.flagSeen);
}

}  // namespace
