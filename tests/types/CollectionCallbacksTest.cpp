// The callbacks each collection hands to the runtime, driven on bucket
// blocks built here, and the typed operations of the collections.
#include <new>
#include <vector>

#include <gtest/gtest.h>

#include "GenTestTypes.gen.h"
#include "platform/ObSlab.h"
#include "types/BridgingCommonTypes/BridgingCommonTypes.h"

namespace {

using GenTest::Leaf;
using GenTest::Owner;
using Vorl::HashMap2018LinkNodeBase;
using Vorl::HashMap2018VTable;

using Leaves = Owner::LeavesColl;  // counted pointers
using LeafNode = Owner::HN_Leaves;
using Names = Owner::NamesColl;  // key and string
using NameNode = Owner::HN_Names;
using Vlans = Hardware::Vede::FidClassInfo::SecondaryVlanColl;  // bit-copied
using VlanNode = Hardware::Vede::FidClassInfo::HN_SecondaryVlan;

// A bucket block laid out as the runtime lays it out.
template <class N>
struct Bucket {
  Vorl::HashMap2018BucketHdr* header;
  // The block has no destructor of its own: it is freed when bktHdrRefDec drops the last
  // reference, so a test that builds a Bucket ends with that call.
  explicit Bucket(unsigned capacity, unsigned refs = 1) {
    // Four bytes per slot come first, then the four-byte header word, then the nodes. With
    // capacity 3 the header sits at byte 12 and the first node follows it.
    std::size_t size = 4 * capacity + 4 + capacity * sizeof(N);
    auto* block = static_cast<char*>(ObSlab::slabAllocOrStdMalloc(size, 1));
    header = reinterpret_cast<Vorl::HashMap2018BucketHdr*>(block + 4 * capacity);
    // The low four bits hold the references and the capacity starts at bit 4, so capacity 3 with 2
    // references gives 50. The member count starts at zero, which add relies on.
    header->word = refs | (capacity << 4);
  }
  HashMap2018LinkNodeBase* slots() { return header->slot(0, sizeof(N)); }
  N& operator[](unsigned i) { return *static_cast<N*>(header->slot(i, sizeof(N))); }
  // Constructs in the first unused slot, then raises the count. Capacity is not checked, so a
  // caller must leave room, including for any insertion it shifts in later.
  void add(N n) {
    ::new (&(*this)[header->members()]) N(std::move(n));
    header->membersIs(header->members() + 1);
  }
};

// The returned pointer holds the only reference, so the use counts below start from 1 for the
// local variable.
Dulo::Ptr<Leaf> leaf(std::uint16_t id) { return Dulo::ptrIsImpl<Leaf>(id, 0u); }

TEST(CallbackRecord, Layout) {
  // The low byte is the alignment, 2 for the two-byte key here; the Leaves check below has
  // alignof(void*) in the same place.
  EXPECT_EQ(Vlans::vt_.alignWord, 0x102u);
  EXPECT_EQ(Vlans::vt_.payloadSize, 2u);
  EXPECT_EQ(Vlans::vt_.place, &HashMap2018VTable::trivialPlace);
  EXPECT_EQ(Vlans::vt_.shift, &HashMap2018VTable::trivialShift);
  EXPECT_EQ(Leaves::vt_.alignWord, 0x100u | alignof(void*));
  EXPECT_EQ(Leaves::vt_.payloadSize, sizeof(void*));
  // A counted pointer cannot use the trivial routine, because a copy has to add a reference.
  EXPECT_NE(Leaves::vt_.place, &HashMap2018VTable::trivialPlace);
#if defined(__i386__)
  EXPECT_EQ(sizeof(Vorl::HashMap2018VTable), 32u);
  EXPECT_EQ(Leaves::vt_.alignWord, 0x104u);
#endif
}

TEST(NewBucketAssemble, NoRunsOnlyReportsTheArray) {
  Bucket<LeafNode> b(7);
  Vorl::HashMap2018NodeSourceColl none;
  Leaves::vt_.newBucketAssemble(&Leaves::vt_, 7, b.slots(), none);
  auto* t = LeafNode::memAllocationTracker_;
  ASSERT_NE(t, nullptr);
  // The tracked size is the cost of one slot: the node plus its four bytes in front of the header,
  // matching the Bucket constructor's arithmetic.
  EXPECT_EQ(t->lastSize, sizeof(LeafNode) + 4);
  auto elements = t->arrayElements.load();
  Leaves::vt_.bktHdrRefDec(b.header);  // empty: reports and frees, destroys nothing
  // The array is reported by capacity, not by members: an empty bucket of 7 slots still takes 7
  // off the count.
  EXPECT_EQ(t->arrayElements, elements - 7);
}

TEST(NewBucketAssemble, CopiedRunsAddReferencesMovedRunsEmptyTheirSources) {
  auto a = leaf(1), c = leaf(3);
  std::vector<LeafNode> copied{LeafNode(a), LeafNode(nullptr)};
  std::vector<LeafNode> moved{LeafNode(c)};
  Vorl::HashMap2018NodeSourceColl src;
  src.numRuns = 3;
  // Each run is cleared before its fields are set, so that no field left unset here carries a
  // stray value into the assembly.
  auto run = [&](unsigned i, std::uint32_t copy, std::uint16_t count, LeafNode* first) {
    src.runs[i] = {};
    src.runs[i].copy = copy;
    src.runs[i].count = count;
    src.runs[i].first = first;
  };
  run(0, 1, 2, copied.data());
  // With a count of zero the null pointer must not be read, and the next run has to continue at
  // slot 2, directly after the two slots of the first run.
  run(1, 1, 0, nullptr);  // adds nothing
  run(2, 0, 1, moved.data());
  Bucket<LeafNode> b(3);
  Leaves::vt_.newBucketAssemble(&Leaves::vt_, 3, b.slots(), src);
  // The assembly is given slots, not the header, so the caller sets the count. Without it the
  // release below would not destroy the three nodes and their references would leak.
  b.header->membersIs(3);
  EXPECT_EQ(b[0].ptr_, a);
  EXPECT_FALSE(b[1].ptr_);
  EXPECT_EQ(b[2].ptr_, c);
  EXPECT_EQ(a->useCount(), 3u);  // a, copied[0], the slot
  EXPECT_FALSE(moved[0].ptr_);
  // The local variable and the slot: the slot took over the reference of moved[0] instead of
  // adding one.
  EXPECT_EQ(c->useCount(), 2u);
  Leaves::vt_.bktHdrRefDec(b.header);
  EXPECT_EQ(a->useCount(), 2u);
  EXPECT_EQ(c->useCount(), 1u);
}

TEST(Place, CopyKeepsTheSourceMoveEmptiesIt) {
  NameNode source(1, Dulo::String("a long enough name to leave the small buffer"));
  // This is raw storage, so place has to construct the nodes rather than assign to them, and the
  // test must run their destructors itself.
  alignas(NameNode) unsigned char a[sizeof(NameNode)], b[sizeof(NameNode)];
  auto* slotA = reinterpret_cast<HashMap2018LinkNodeBase*>(a);
  auto* slotB = reinterpret_cast<HashMap2018LinkNodeBase*>(b);
  Names::vt_.place(&Names::vt_, slotA, &source, HashMap2018VTable::copy);
  EXPECT_EQ(source.value_, "a long enough name to leave the small buffer");
  Names::vt_.place(&Names::vt_, slotB, &source, HashMap2018VTable::move);
  EXPECT_TRUE(source.value_.empty());
  EXPECT_EQ(reinterpret_cast<NameNode*>(a)->value_, reinterpret_cast<NameNode*>(b)->value_);
  reinterpret_cast<NameNode*>(a)->~NameNode();
  reinterpret_cast<NameNode*>(b)->~NameNode();
}

TEST(Shift, InsertionAtZeroOfOneMember) {
  auto first = leaf(5), added = leaf(2);
  Bucket<LeafNode> b(3);
  b.add(LeafNode(first));
  LeafNode extra(added);
  // The last three arguments are the members present, the index, and the signed number of slots to
  // shift. Here the one member moves from slot 0 to slot 1, and extra then fills slot 0.
  Leaves::vt_.shift(&Leaves::vt_, b.slots(), &extra, 1, 0, 1);
  // The shift leaves the member count to its caller. It must be right before the release, which
  // destroys that many nodes.
  b.header->membersIs(2);
  EXPECT_EQ(b[0].ptr_, added);
  EXPECT_EQ(b[1].ptr_, first);
  EXPECT_FALSE(extra.ptr_);  // the moved-from value ends in extra
  EXPECT_EQ(first->useCount(), 2u);
  EXPECT_EQ(added->useCount(), 2u);
  Leaves::vt_.bktHdrRefDec(b.header);
}

TEST(Shift, InsertionOfStringsLeavesTheEmptyStringInExtra) {
  Bucket<NameNode> b(3);
  b.add(NameNode(1, "one"));
  b.add(NameNode(3, "three"));
  NameNode extra(2, "two");
  // Inserting at index 1 of two members moves "three" from slot 1 to slot 2 and leaves "one"
  // untouched.
  Names::vt_.shift(&Names::vt_, b.slots(), &extra, 2, 1, 1);
  b.header->membersIs(3);
  EXPECT_EQ(b[0].value_, "one");
  EXPECT_EQ(b[1].value_, "two");
  EXPECT_EQ(b[1].key_, 2);
  EXPECT_EQ(b[2].value_, "three");
  EXPECT_TRUE(extra.value_.empty());
  Names::vt_.bktHdrRefDec(b.header);
}

TEST(ShiftDeathTest, InsertionChecksSlotsToShiftAfterMoving) {
  Bucket<NameNode> b(3);
  b.add(NameNode(1, "one"));
  NameNode extra(2, "two");
  // One member shifted by 2 would land in slot 2, still inside the capacity of 3. The call runs in
  // a child process, so the parent's bucket keeps its one member and can be released normally.
  EXPECT_DEATH(Names::vt_.shift(&Names::vt_, b.slots(), &extra, 1, 0, 2), "slotsToShift == 1");
  Names::vt_.bktHdrRefDec(b.header);
}

TEST(Shift, RemovalOfTheLastMemberDestroysOnlyIt) {
  auto a = leaf(1), c = leaf(2);
  Bucket<LeafNode> b(3);
  b.add(LeafNode(a));
  b.add(LeafNode(c));
  // Nothing follows index 1 of two members, so no node has to move; the removed one only has to be
  // destroyed.
  Leaves::vt_.shift(&Leaves::vt_, b.slots(), nullptr, 2, 1, -1);
  b.header->membersIs(1);
  EXPECT_EQ(b[0].ptr_, a);
  EXPECT_EQ(c->useCount(), 1u);  // released
  Leaves::vt_.bktHdrRefDec(b.header);
}

TEST(Shift, RemovalFromTheFrontKeepsTheRestInOrder) {
  std::vector<Dulo::Ptr<Leaf>> l;
  Bucket<LeafNode> b(7);
  for (std::uint16_t i = 0; i < 5; ++i) {
    l.push_back(leaf(i));
    b.add(LeafNode(l.back()));
  }
  // Removing two at index 0 slides members 2, 3 and 4 down to slots 0, 1 and 2, hence the i + 2
  // below.
  Leaves::vt_.shift(&Leaves::vt_, b.slots(), nullptr, 5, 0, -2);
  b.header->membersIs(3);
  for (unsigned i = 0; i < 3; ++i) EXPECT_EQ(b[i].ptr_, l[i + 2]);
  EXPECT_EQ(l[0]->useCount(), 1u);
  EXPECT_EQ(l[1]->useCount(), 1u);
  // The vector and the slot hold one reference each, so sliding the node down neither leaked nor
  // lost one.
  EXPECT_EQ(l[2]->useCount(), 2u);
  Leaves::vt_.bktHdrRefDec(b.header);
}

TEST(Shift, TrivialPayloadsMoveBitForBit) {
  Bucket<VlanNode> b(3);
  b.add(VlanNode(Bridging::VlanId(1)));
  b.add(VlanNode(Bridging::VlanId(3)));
  VlanNode extra(Bridging::VlanId(2));
  // The ids go from 1, 3 to 1, 2, 3 here, and the removal at index 0 further down leaves 2, 3.
  Vlans::vt_.shift(&Vlans::vt_, b.slots(), &extra, 2, 1, 1);
  b.header->membersIs(3);
  EXPECT_EQ(b[1].key_, Bridging::VlanId(2));
  EXPECT_EQ(b[2].key_, Bridging::VlanId(3));
  Vlans::vt_.shift(&Vlans::vt_, b.slots(), nullptr, 3, 0, -1);
  b.header->membersIs(2);
  EXPECT_EQ(b[0].key_, Bridging::VlanId(2));
  Vlans::vt_.bktHdrRefDec(b.header);
}

TEST(BktHdrRefDec, StillReferencedChangesNothing) {
  auto a = leaf(1);
  Bucket<LeafNode> b(3, 2);
  b.add(LeafNode(a));
  // The slab counters are shared by the process, so the test compares against this snapshot
  // instead of absolute values.
  auto slab = ObSlab::stats();
  Leaves::vt_.bktHdrRefDec(b.header);
  EXPECT_EQ(a->useCount(), 2u);
  EXPECT_EQ(ObSlab::stats().mixedFrees, slab.mixedFrees);
  // The header may still be read because one reference remains. After the next call the block is
  // gone, so the checks there look only at the leaf and the slab counters.
  EXPECT_EQ(b.header->refs(), 1u);
  Leaves::vt_.bktHdrRefDec(b.header);  // the last reference
  EXPECT_EQ(a->useCount(), 1u);
  EXPECT_EQ(ObSlab::stats().mixedFrees, slab.mixedFrees + 1);
}

TEST(KeyCallbacks, EqualityAndOrder) {
  // As a signed 16-bit number 0xffff would sort below 1, so this pair tells unsigned order from
  // signed.
  VlanNode low(Bridging::VlanId(0x0001)), high(Bridging::VlanId(0xffff)),
      same(Bridging::VlanId(0x0001));
  Bridging::VlanId key(0xffff);
  EXPECT_TRUE(Vlans::vt_.keyEqualsNode(&key, &high));
  EXPECT_FALSE(Vlans::vt_.keyEqualsNode(&key, &low));
  // The answer is 0 for equal, 1 when the first operand is smaller and 2 when it is larger. With a
  // first node given the key plays no part: 0xffff against 1 would answer 2.
  EXPECT_EQ(Vlans::vt_.compareOrLruUnlink(&key, &low, &same), 0u);
  EXPECT_EQ(Vlans::vt_.compareOrLruUnlink(&key, &high, &low), 2u);  // unsigned order
  EXPECT_EQ(Vlans::vt_.compareOrLruUnlink(&key, &low, &high), 1u);
  EXPECT_EQ(Vlans::vt_.compareOrLruUnlink(&key, nullptr, &low), 2u);  // the key itself
  EXPECT_EQ(Vlans::vt_.compareOrLruUnlink(&key, nullptr, &high), 0u);
  // A child's key is read from the child.
  LeafNode child(leaf(9));
  std::uint16_t nine = 9;
  EXPECT_TRUE(Leaves::vt_.keyEqualsNode(&nine, &child));
}

TEST(TypedCollection, LookupOnEmptyAnswersNull) {
  Vlans empty;
  EXPECT_EQ(empty[Bridging::VlanId(1)], nullptr);
  EXPECT_EQ(empty.count(), 0u);
}

// Equality asks for the same members, not the same iteration order: a set
// that grew and shrank iterates differently from one built directly.
TEST(TypedCollection, SetEqualityIgnoresIterationOrder) {
  Vlans a, b;
  // Two hundred members make the bucket array grow, and erasing down to 0, 1 and 2 does not bring
  // it back to the size b has.
  for (std::uint16_t v = 0; v < 200; ++v) a.insert(Bridging::VlanId(v), VlanNode(Bridging::VlanId(v)));
  for (std::uint16_t v = 3; v < 200; ++v) a.erase(Bridging::VlanId(v), nullptr);
  for (std::uint16_t v : {2, 0, 1}) b.insert(Bridging::VlanId(v), VlanNode(Bridging::VlanId(v)));
  // Guards the premise of the test: with equal bucket counts the comparison below might not meet
  // two different layouts.
  EXPECT_NE(a.generic().numBuckets(), b.generic().numBuckets());
  EXPECT_TRUE(a == b);
  EXPECT_TRUE(a == a);
  b.erase(Bridging::VlanId(2), nullptr);
  EXPECT_FALSE(a == b);
  // Both sets have three members again, but 7 stands in for 2, so comparing counts alone would
  // wrongly answer equal.
  b.insert(Bridging::VlanId(7), VlanNode(Bridging::VlanId(7)));
  EXPECT_FALSE(a == b);
  Vlans e1, e2;
  EXPECT_TRUE(e1 == e2);
}

// A value map is equal to another only when each key maps to an equal value.
TEST(TypedCollection, MapEqualityComparesValues) {
  Names a, b;
  a.insert(1, NameNode(1, "one"));
  a.insert(2, NameNode(2, "two"));
  b.insert(2, NameNode(2, "two"));
  b.insert(1, NameNode(1, "one"));
  EXPECT_TRUE(a == b);
  Names c;
  c.insert(1, NameNode(1, "one"));
  // The keys and the count match those of a, so only the value can make the maps differ.
  c.insert(2, NameNode(2, "deux"));
  EXPECT_FALSE(a == c);
}

TEST(TypedCollection, CopyAndMoveKeepMembersAndReferences) {
  Leaves m;
  auto a = leaf(1);
  m.insert(1, LeafNode(a));
  {
    Leaves copy(m);
    // One reference each for the local variable, the node in m and the node in copy. The move
    // below hands nodes over, so the number stays 3.
    EXPECT_EQ(a->useCount(), 3u);
    EXPECT_NE(copy[1], nullptr);
    Leaves moved(std::move(copy));
    EXPECT_EQ(copy.count(), 0u);
    EXPECT_EQ(moved.count(), 1u);
    EXPECT_EQ(a->useCount(), 3u);
  }
  EXPECT_EQ(a->useCount(), 2u);
}

// Many members: buckets fill, are reassembled and split; every member stays
// reachable and every bucket array is reported back.
TEST(TypedCollection, GrowthKeepsEveryMember) {
  // The tracker pointer is read after a first insertion, so that it is set by then. The temporary
  // map is gone before the baseline is taken and does not count in it.
  auto* t = [] {
    Names n;
    n.insert(0, NameNode(0, "x"));
    return NameNode::memAllocationTracker_;
  }();
  auto elements = t->arrayElements.load();
  {
    Names names;
    for (std::uint16_t k = 0; k < 2000; ++k) names.insert(k, NameNode(k, fmt::format("n{}", k)));
    EXPECT_EQ(names.count(), 2000u);
    for (std::uint16_t k = 0; k < 2000; ++k) {
      auto* n = names[k];
      ASSERT_NE(n, nullptr) << k;
      EXPECT_EQ(n->value_, fmt::format("n{}", k));
    }
    // Erases 667 keys, from 0 to 1998, leaving 1333 for the iteration to meet; the second erase of
    // key 0 must find nothing.
    for (std::uint16_t k = 0; k < 2000; k += 3) EXPECT_TRUE(names.erase(k, nullptr));
    EXPECT_FALSE(names.erase(0, nullptr));
    unsigned seen = 0;
    names.forEach([&](NameNode const&) { ++seen; });
    EXPECT_EQ(seen, names.count());
  }
  // The map was destroyed at the end of the block, so any bucket array dropped while growing or
  // shrinking without a report would show as a difference.
  EXPECT_EQ(t->arrayElements, elements);
}

}  // namespace

namespace {

// A value-map member holds the key first; only a plain value larger than a
// plain key leads. Strings and nested collections follow the key on both
// targets, whatever their width.
template <class N>
std::ptrdiff_t offsetIn(N const& n, void const* field) {
  return reinterpret_cast<char const*>(field) - reinterpret_cast<char const*>(&n);
}

TEST(Payload, KeyFirstUnlessAPlainValueIsLarger) {
  GenTest::Quiet::HN_Stamps s(3, 0x1122334455667788ull);  // U16 -> U64
  // An eight-byte value outranks the two-byte key, so it takes offset 0 and the key follows at 8.
  EXPECT_EQ(offsetIn(s, &s.value_), 0);
  EXPECT_EQ(offsetIn(s, &s.key_), std::ptrdiff_t(sizeof(std::uint64_t)));
  Owner::HN_Weights w(1, 2);  // U16 -> U32
  EXPECT_EQ(offsetIn(w, &w.value_), 0);
  NameNode n(1, "x");  // U16 -> string
  EXPECT_EQ(offsetIn(n, &n.key_), 0);
  EXPECT_GT(offsetIn(n, &n.value_), 0);
  using NestedSet = Vorl::Hm2018NE<0x1u, std::uint32_t, Vlans, Vorl::HashMap2018Alloc(1)>;
  // Size alone does not decide: the collection is larger than the key but is not a plain value, so
  // the key still leads.
  NestedSet nested(7, Vlans());  // U32 -> a collection, larger on both targets
  EXPECT_EQ(offsetIn(nested, &nested.key_), 0);
  GenTest::Quiet::HN_Tags t(5);
  EXPECT_EQ(offsetIn(t, &t.key_), 0);
#if defined(__i386__)
  // Two bytes of key, two of padding and a four-byte word for the string.
  EXPECT_EQ(Names::vt_.payloadSize, 8u);  // key, one-word string
  EXPECT_EQ(sizeof(NestedSet), 20u);
#endif
}

}  // namespace

namespace {

// A map whose values hold a nested set, as a value type holding one set is
// stored: buckets are assembled, shifted and dropped with the nested sets
// constructed, move-assigned and emptied by the callbacks.
using NestedNode = Vorl::Hm2018NE<0x1u, std::uint32_t, Vlans, Vorl::HashMap2018Alloc(1)>;
// Gives this node type its own allocation tracker pointer, like the one the other node types
// carry. Being static, it adds nothing to a node's size.
struct NestedTracked : NestedNode {
  using NestedNode::NestedNode;
  static inline Vorl::AllocTrackTypeInfo* memAllocationTracker_ = nullptr;
};
using NestedMap = Vorl::HashMap2018<NestedTracked, std::uint32_t, Vlans>;

// Builds k % 5 consecutive ids starting at k, so 7 gives {7, 8} and multiples of five give an
// empty set. The result depends on k alone, so expected values can be rebuilt at any time.
Vlans vlansOf(std::uint32_t k) {
  Vlans s;
  for (std::uint16_t v = 0; v < k % 5; ++v)
    s.insert(Bridging::VlanId(std::uint16_t(k + v)), VlanNode(Bridging::VlanId(std::uint16_t(k + v))));
  return s;
}

TEST(NestedSets, SurviveGrowthShiftsAndRemovals) {
  EXPECT_NE(NestedMap::vt_.place, &HashMap2018VTable::trivialPlace);
  auto* vlanTracker = [] {
    // Uses 1 because vlansOf(0) would insert nothing and so might leave the tracker unset.
    Vlans s = vlansOf(1);
    return VlanNode::memAllocationTracker_;
  }();
  auto vlanArrays = vlanTracker->arrayElements.load();
  {
    NestedMap m;
    for (std::uint32_t k = 0; k < 300; ++k) m.insert(k, NestedTracked(k, vlansOf(k)));
    for (std::uint32_t k = 0; k < 300; k += 2) {
      alignas(NestedTracked) unsigned char out[sizeof(NestedTracked)];
      // The erased node is handed out into raw storage, which makes this test its owner: it must
      // destroy the node, or the nested set's bucket arrays would stay counted at the end.
      ASSERT_TRUE(m.erase(k, out));
      auto& removed = *reinterpret_cast<NestedTracked*>(out);
      EXPECT_EQ(removed.value_.count(), k % 5) << k;
      removed.~NestedTracked();
    }
    // Copying after the removals checks nested sets that have already been through shifts; only
    // the 150 odd keys remain.
    NestedMap copy(m);
    for (std::uint32_t k = 0; k < 300; ++k) {
      auto* n = copy[k];
      ASSERT_EQ(n != nullptr, k % 2 == 1) << k;
      if (n) {
        EXPECT_TRUE(n->value_ == vlansOf(k)) << k;
      }
    }
  }
  // Both maps are gone here, so the nested sets of erased, moved and copied members must all have
  // reported their arrays back.
  EXPECT_EQ(vlanTracker->arrayElements, vlanArrays);
}

}  // namespace
