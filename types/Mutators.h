// The mutator families of generated node, entity and value types.
//
// Each generated mutator is one call of a template here with the
// attribute's descriptor A, a struct nested in the owner that names the
// attribute's id, its storage and the owner's publisher. An owner with a
// publisher publishes every effective change once, after it; a call that
// changes nothing publishes nothing.
#pragma once

#include <concepts>
#include <type_traits>
#include <utility>

#include "base/Ptr.h"
#include "types/Collection.h"
#include "types/Gen.h"

namespace VedeTypes::Gen {

template <class A, class O>
void publish(O const& owner, void const* key, void const* previous, Dulo::KeyEqualFn keyEqual) {
  if constexpr (A::kHasPublisher) A::publisherOf(owner).publishChangeRecursive(A::id, key, previous, keyEqual);
}

template <class K>
bool keyEq(void const* a, void const* b) {
  return equal(*static_cast<K const*>(a), *static_cast<K const*>(b));
}

// The key equality handed to subscribers: the key type's static isEq, or,
// for a built-in key, its comparison.
template <class K>
constexpr Dulo::KeyEqualFn keyEqualOf() {
  if constexpr (requires { { &K::isEq } -> std::convertible_to<Dulo::KeyEqualFn>; })
    return &K::isEq;
  else
    return &keyEq<K>;
}

// ------------------------------------------------------------- scalars

template <class A, class O, class V>
void scalarIs(O& o, V const& v) {
  auto& field = A::field(o);
  if (&field == &v || equal(field, v)) return;
  V previous = field;
  field = v;
  publish<A>(o, nullptr, &previous, nullptr);
}

template <class A, class O, class V>
V counterAdd(O& o, V delta, bool up) {
  auto& field = A::field(o);
  V previous = field;
  V next = static_cast<V>(up ? previous + delta : previous - delta);
  if (next == previous) return previous;
  field = next;
  publish<A>(o, nullptr, &previous, nullptr);
  return next;
}

// ------------------------------------------------------- sets and maps

template <class A, class O, class K>
bool has(O const& o, K const& k) {
  return A::coll(o)[k] != nullptr;
}

template <class A, class O, class K>
void setIs(O& o, K const& k) {
  auto& c = A::coll(o);
  if (c[k]) return;
  using N = typename A::Coll::NodeType;
  N member(k);
  c.insert(k, std::move(member));
  publish<A>(o, &k, nullptr, keyEqualOf<K>());
}

template <class A, class O, class K>
bool setDel(O& o, K const& k) {
  if (!A::coll(o).erase(k, nullptr)) return false;
  publish<A>(o, &k, &k, keyEqualOf<K>());
  return true;
}

// What a map's node holds: the value beside its key, or an entry that
// carries its key itself.
template <class N>
auto& storedValue(N& n) {
  if constexpr (requires { n.value_; })
    return n.value_;
  else
    return n.ptr_;
}

// The stored value of a key, or the value type's default.
template <class A, class O, class K>
auto mapValue(O const& o, K const& k) {
  using V = typename A::Coll::ValueType;
  if (auto* n = A::coll(o)[k]) return V(storedValue(*n));
  return A::defaultValue();
}

template <class A, class O, class K, class V>
void mapIs(O& o, K const& k, V const& v) {
  auto& c = A::coll(o);
  if (auto* n = c[k]) {
    if (equal(n->value_, v)) return;
    V previous = std::move(n->value_);
    n->value_ = v;
    publish<A>(o, &k, &previous, keyEqualOf<K>());
    return;
  }
  using N = typename A::Coll::NodeType;
  N member(k, v);
  c.insert(k, std::move(member));
  publish<A>(o, &k, nullptr, keyEqualOf<K>());
}

template <class A, class O, class K>
auto mapDel(O& o, K const& k) {
  auto& c = A::coll(o);
  using V = typename A::Coll::ValueType;
  PayloadOut<typename A::Coll::NodeType> out;
  if (!c.erase(k, out.place())) return V(A::defaultValue());
  out.filled = true;
  V removed = std::move(storedValue(out.get()));
  publish<A>(o, &k, &removed, keyEqualOf<K>());
  return removed;
}

// ------------------------------------------ maps of entries keyed by themselves
// Their lookup and removal are mapValue and mapDel.

// Adds the entry under its own key, or replaces a different stored one.
template <class A, class O, class V>
void entryIs(O& o, V const& e) {
  auto& c = A::coll(o);
  auto const k = A::keyOf(e);
  using K = std::remove_const_t<decltype(k)>;
  if (auto* n = c[k]) {
    if (&n->ptr_ == &e || equal(n->ptr_, e)) return;
    V previous = n->ptr_;
    n->ptr_ = e;
    publish<A>(o, &k, &previous, keyEqualOf<K>());
    return;
  }
  using N = typename A::Coll::NodeType;
  N member(e);
  c.insert(k, std::move(member));
  publish<A>(o, &k, nullptr, keyEqualOf<K>());
}

// ----------------------------------------------- collections of children

template <class A, class O, class K>
auto childOf(O const& o, K const& k) {
  using M = typename A::Member;
  if (auto* n = A::coll(o)[k]) return Dulo::Ptr<M>(n->ptr_);
  return Dulo::Ptr<M>();
}

// Get or create; the key is the first constructor argument. An existing
// member takes the other arguments through its own setters.
template <class A, class O, class K, class... Rest>
Dulo::Ptr<typename A::Member> childIs(O& o, K const& k, Rest const&... rest) {
  using M = typename A::Member;
  auto& c = A::coll(o);
  if (auto* n = c[k]) {
    if constexpr (sizeof...(Rest) > 0) A::applyArgs(*n->ptr_, rest...);
    return n->ptr_;
  }
  Dulo::Ptr<M> created = A::create(k, rest...);
  using N = typename A::Coll::NodeType;
  N member(created);
  auto* stored = c.insert(k, std::move(member));
  if constexpr (std::is_base_of_v<Vorl::Entity, O> && std::is_base_of_v<Vorl::Entity, M>)
    created->parentIs(Dulo::Ptr<Vorl::Entity>(&o));
  Dulo::Ptr<M> none;
  publish<A>(o, &k, &none, keyEqualOf<K>());
  return stored->ptr_;
}

template <class A, class O, class K>
Dulo::Ptr<typename A::Member> childDel(O& o, K const& k) {
  using M = typename A::Member;
  auto& c = A::coll(o);
  using N = typename A::Coll::NodeType;
  PayloadOut<N> out;
  if (!c.erase(k, out.place())) return {};
  out.filled = true;
  Dulo::Ptr<M> removed = std::move(out.get().ptr_);
  if constexpr (std::is_base_of_v<Vorl::Entity, M>) removed->parentIs({});
  publish<A>(o, &k, &removed, keyEqualOf<K>());
  return removed;
}

// --------------------------------------------------------------- DelAll

// Bulk removal without publications where nobody can be told (no
// publisher, or one still in its initial state; a collection of children
// is cleared in bulk only without a publisher); otherwise member by member
// through the Del mutator. The walk takes the first member anew after each
// removal instead of advancing an iterator past a deleted member, and ends
// once a subscriber let go of the owner.
template <class A, class O>
void delAll(O& o) {
  auto& c = A::coll(o);
  if constexpr (!A::kHasPublisher) {
    c.delAll();
  } else {
    Dulo::Publisher const& publisher = A::publisherOf(o);
    if (!A::kChildren && publisher.initialState()) {
      c.delAll();
      return;
    }
    Dulo::Publisher::Walk walk(publisher);
    while (auto* n = c.first()) {
      auto key = typename A::Key(n->key());
      A::del(o, key);
      if (walk.ended()) return;
    }
  }
}

}  // namespace VedeTypes::Gen
