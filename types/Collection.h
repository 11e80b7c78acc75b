// In-process collections: the member node classes, the callbacks each
// collection hands to the runtime's generic hash map, and the typed map.
//
// A member's payload lies in a bucket slot. Sets hold the key, value maps
// the key and the value, maps of children one counted pointer (the key is
// read from the child). Payloads without counted pointers, strings or nested
// collections are copied bit for bit with the runtime's trivial callbacks.
#pragma once

#include <compare>
#include <cstdint>
#include <new>
#include <type_traits>
#include <typeinfo>
#include <utility>

#include "platform/Dulo.h"
#include "platform/ObSlab.h"
#include "platform/Vorl.h"
#include "types/Gen.h"
#include "types/KeyHash.h"

namespace Vorl {

enum HashMap2018Alloc : int {};

}  // namespace Vorl

namespace VedeTypes::Gen {
// The fields of a value-map member: the key first, except that a plain value
// larger than a plain key leads (an IvecFormat ahead of its 8-byte key). A
// string or a nested collection always follows the key.
template <class K, class V>
inline constexpr bool kValueFirst = std::is_trivially_copyable_v<K> &&
                                    std::is_trivially_copyable_v<V> && (sizeof(V) > sizeof(K));

template <class K, class V, bool ValueFirst = kValueFirst<K, V>>
struct KeyValueFields {
  KeyValueFields(K k, V v) : key_(std::move(k)), value_(std::move(v)) {}
  K key_;
  V value_;
};
template <class K, class V>
struct KeyValueFields<K, V, true> {
  KeyValueFields(K k, V v) : value_(std::move(v)), key_(std::move(k)) {}
  V value_;
  K key_;
};
}  // namespace VedeTypes::Gen

namespace Vorl {

// Value-map member (key and value) or, with V void, set member (the key).
template <std::uint32_t C, class K, class V, HashMap2018Alloc A>
struct Hm2018NE : HashMap2018LinkNodeBase, Gen::KeyValueFields<K, V> {
  static constexpr std::uint32_t kHashConstant = C;
  using KeyType = K;
  Hm2018NE(K k, V v) : Gen::KeyValueFields<K, V>(std::move(k), std::move(v)) {}
  K const& key() const { return this->key_; }
};
template <std::uint32_t C, class K, HashMap2018Alloc A>
struct Hm2018NE<C, K, void, A> : HashMap2018LinkNodeBase {
  static constexpr std::uint32_t kHashConstant = C;
  using KeyType = K;
  explicit Hm2018NE(K k) : key_(std::move(k)) {}
  K const& key() const { return key_; }
  K key_;
};

// Member of a map of children: one counted pointer; the key is read from
// the child through the key functor.
template <std::uint32_t C, class K, class P, class KeyFunctor, HashMap2018Alloc A>
struct Hm2018NI : HashMap2018LinkNodeBase {
  static constexpr std::uint32_t kHashConstant = C;
  using KeyType = K;
  explicit Hm2018NI(P p) : ptr_(std::move(p)) {}
  K key() const { return KeyFunctor()(ptr_); }
  P ptr_;
};

}  // namespace Vorl

namespace VedeTypes::Gen {

template <class T>
struct IsCounted : std::false_type {};
template <class T>
struct IsCounted<Dulo::Ptr<T>> : std::true_type {};

template <class T>
struct Exchanged : std::false_type {};
template <class T>
struct Exchanged<Dulo::Ptr<T>> : std::true_type {};
template <>
struct Exchanged<Dulo::String> : std::true_type {};

// One field of a payload moved within a bucket: counted pointers and
// strings change places, plain fields are copied, other values (nested
// collections) are move-assigned.
template <class F>
void shiftField(F& dst, F& src) {
  if constexpr (std::is_trivially_copyable_v<F>) {
    dst = src;
  } else if constexpr (Exchanged<F>::value) {
    using std::swap;
    swap(dst, src);
  } else if (&dst != &src) {
    dst = std::move(src);
  }
}

template <class N>
void shiftPayload(N& dst, N& src) {
  if constexpr (requires { src.ptr_; }) {
    shiftField(dst.ptr_, src.ptr_);
  } else {
    shiftField(dst.key_, src.key_);
    if constexpr (requires { src.value_; }) shiftField(dst.value_, src.value_);
  }
}

// Equality of keys and values: a type with a static isEq (a structured
// value, compared field by field) uses it.
template <class K>
bool equal(K const& a, K const& b) {
  if constexpr (requires { K::isEq(&a, &b); })
    return K::isEq(&a, &b);
  else
    return a == b;
}

}  // namespace VedeTypes::Gen

namespace Vorl {

template <class Node, class Key>
struct HashMap2018VTable::Impl {
  static constexpr bool kTrivial = std::is_trivially_copyable_v<Node>;

  static Node* node(HashMap2018LinkNodeBase* p) { return static_cast<Node*>(p); }
  static Node const* node(HashMap2018LinkNodeBase const* p) { return static_cast<Node const*>(p); }
  static Node* slotAt(HashMap2018LinkNodeBase* slots, unsigned i) { return node(slots) + i; }

  static bool keyEqualsNode(void const* key, HashMap2018LinkNodeBase const* member) {
    return Gen::equal(*static_cast<Key const*>(key), Key(node(member)->key()));
  }

  static std::uint32_t compareOrLruUnlink(void const* key, HashMap2018LinkNodeBase const* a,
                                          HashMap2018LinkNodeBase const* b) {
    Key const left = a ? Key(node(a)->key()) : *static_cast<Key const*>(key);
    Key const right = node(b)->key();
    if (Gen::equal(left, right)) return 0;
    return (left <=> right) < 0 ? 1 : 2;
  }

  static void construct(Node* slot, Node* source, MoveOrCopy mode) {
    if (mode != move)
      ::new (slot) Node(*source);
    else
      ::new (slot) Node(std::move(*source));
  }

  static void place(HashMap2018VTable const*, HashMap2018LinkNodeBase* slot,
                    HashMap2018LinkNodeBase* source, MoveOrCopy mode) {
    construct(node(slot), node(source), mode);
  }

  static void shift(HashMap2018VTable const*, HashMap2018LinkNodeBase* slots,
                    HashMap2018LinkNodeBase* extra, BucketIndex count, BucketIndex position,
                    std::int32_t slotsToShift) {
    unsigned a = count, b = position;
    if (slotsToShift >= 0) {
      construct(slotAt(slots, a), slotAt(slots, a - 1), move);
      for (unsigned i = a - 1; i-- > b;) Gen::shiftPayload(*slotAt(slots, i + 1), *slotAt(slots, i));
      if (slotsToShift != 1) Vorl::standardAssertFail("slotsToShift == 1", "Vorl/HashMap2018", 2631, "");
      Gen::shiftPayload(*slotAt(slots, b), *node(extra));
      return;
    }
    unsigned k = static_cast<unsigned>(-slotsToShift);
    for (unsigned j = 0; b + k + j < a; ++j)
      Gen::shiftPayload(*slotAt(slots, b + j), *slotAt(slots, b + k + j));
    if (a >= k)
      for (unsigned i = a - k; i < a; ++i) slotAt(slots, i)->~Node();
  }

  static void newBucketAssemble(HashMap2018VTable const* vt, BucketIndex capacity,
                                HashMap2018LinkNodeBase* slots,
                                HashMap2018NodeSourceColl const& sources) {
    AllocTrackTypeInfo::trackArrayAllocation(&Node::memAllocationTracker_, typeid(Node),
                                             sizeof(Node) + 4, capacity);
    if constexpr (kTrivial) {
      trivialNewBucketAssemble(vt, slots, sources);
    } else {
      std::uint16_t out = 0;
      for (unsigned r = 0; r < sources.numRuns; ++r) {
        auto const& run = sources.runs[r];
        for (unsigned i = 0; i < run.count; ++i)
          construct(slotAt(slots, out++), node(run.first) + i, run.copy ? copy : move);
      }
    }
  }

  static void bktHdrRefDec(HashMap2018BucketHdr* header) {
    if (header->bktHdrRefDecHelper() != 0) return;
    AllocTrackTypeInfo::trackArrayDeallocation(HashMap2018Generic::bucketHeaderTracker_, 1);
    AllocTrackTypeInfo::trackArrayDeallocation(Node::memAllocationTracker_, header->capacity());
    if constexpr (!kTrivial) {
      for (unsigned i = 0; i < header->members(); ++i)
        node(header->slot(i, sizeof(Node)))->~Node();
    }
    ObSlab::slabFreeOrStdFree(header->block(), typeid(Node));
  }

  static constexpr HashMap2018VTable record() {
    return {static_cast<std::uint32_t>(alignof(Node)) | 0x100u,
            static_cast<std::uint32_t>(sizeof(Node)),
            &bktHdrRefDec,
            &keyEqualsNode,
            kTrivial ? &HashMap2018VTable::trivialPlace : &place,
            kTrivial ? &HashMap2018VTable::trivialShift : &shift,
            &newBucketAssemble,
            &compareOrLruUnlink};
  }
};

// The collection as its owner embeds it: the runtime's generic part, typed.
template <class Node, class Key, class Value>
class HashMap2018 {
 public:
  static constexpr std::uint32_t kHashConstant = Node::kHashConstant;
  using NodeType = Node;
  using KeyType = Key;
  using ValueType = Value;
  using Arg = Gen::KeyArg<kHashConstant>;
  static const HashMap2018VTable vt_;

  HashMap2018() : g_(&vt_, {1}, false) {}
  HashMap2018(HashMap2018 const& o) : g_(&vt_, o.g_) {}
  HashMap2018(HashMap2018&& o) : g_(&vt_, std::move(o.g_)) {}
  HashMap2018& operator=(HashMap2018 const& o) {
    if (this != &o) {
      HashMap2018 copy(o);
      g_.assignOp(&vt_, std::move(copy.g_));
    }
    return *this;
  }
  HashMap2018& operator=(HashMap2018&& o) {
    g_.assignOp(&vt_, std::move(o.g_));
    return *this;
  }
  ~HashMap2018() { g_.emptyAllBuckets(&vt_, true); }

  static std::uint32_t hashOf(Key const& k) { return Gen::keyHash<kHashConstant>(k); }
  static Arg arg(Key const& k) { return Arg{&k, hashOf(k)}; }

  // The member of the key, or null. An exception from the key's hash ends
  // the process.
  Node* operator[](Key const& k) const noexcept {
    return static_cast<Node*>(g_.lookupNodeG(&vt_, arg(k)));
  }

  // Same members, whatever order the two maps iterate in.
  bool operator==(HashMap2018 const& other) const {
    if (this == &other) return true;
    if (count() != other.count()) return false;
    HashMap2018UnsafeIteratorConstGeneric it(&g_, &vt_);
    for (; it.current(); it.advance()) {
      if (it.version_ != it.hashMap_->version())
        Vorl::standardAssertFail("version_ == hashMap_->version()", "Vorl/HashMap2018", 3224, "");
      Node const* mine = static_cast<Node const*>(it.current());
      Node const* theirs = other[Key(mine->key())];
      if (!theirs) return false;
      // A value map's members are equal only with equal values too.
      if constexpr (requires { mine->value_; }) {
        if (!Gen::equal(mine->value_, theirs->value_)) return false;
      } else if constexpr (requires { mine->ptr_; }) {
        // So are the entries of a map whose entries carry their key; a
        // collection of counted children stays equal by key.
        if constexpr (!Gen::IsCounted<std::remove_cvref_t<decltype(mine->ptr_)>>::value)
          if (!Gen::equal(mine->ptr_, theirs->ptr_)) return false;
      }
    }
    return true;
  }

  // Inserts the member (moved from) unless its key is present.
  Node* insert(Key const& k, Node&& member) {
    return static_cast<Node*>(g_.newMemberG(&vt_, arg(k), &member));
  }
  // Removes the member of the key; `out` is raw storage that receives it.
  bool erase(Key const& k, void* out) {
    return g_.deleteMemberG(&vt_, arg(k), static_cast<HashMap2018LinkNodeBase*>(out));
  }
  void delAll() { g_._memberDelAll(&vt_); }

  std::uint32_t count() const { return g_.count(); }
  std::uint32_t version() const { return g_.version(); }
  HashMap2018Generic& generic() { return g_; }
  HashMap2018Generic const& generic() const { return g_; }

  // The first member in the runtime's order, or null.
  Node* first() const {
    HashMap2018UnsafeIteratorConstGeneric it(&g_, &vt_);
    return const_cast<Node*>(static_cast<Node const*>(it.current()));
  }
  template <class F>
  void forEach(F&& f) const {
    for (HashMap2018UnsafeIteratorConstGeneric it(&g_, &vt_); it.current(); it.advance())
      f(*static_cast<Node const*>(it.current()));
  }

 private:
  HashMap2018Generic g_;
};

template <class Node, class Key, class Value>
const HashMap2018VTable HashMap2018<Node, Key, Value>::vt_ =
    HashMap2018VTable::Impl<Node, Key>::record();

// Raw, aligned room for one payload that a removal moves out.
template <class Node>
struct PayloadOut {
  alignas(Node) unsigned char bytes[sizeof(Node)];
  bool filled = false;
  void* place() { return bytes; }
  Node& get() { return *std::launder(reinterpret_cast<Node*>(bytes)); }
  ~PayloadOut() {
    if (filled) get().~Node();
  }
};

}  // namespace Vorl
