// Reflection by attribute id: what each kind of attribute answers to the
// runtime's generic access, and the iterators over collection attributes.
//
// A generated inspectOperation dispatches on the attribute id and calls one
// template here per attribute. `result` always points to a constructed
// object of the answer's type (the attribute's value type, U32 for counts
// and versions, bool for tests, Dulo::Ptr<Dulo::Node> for members).
#pragma once

#include <cstdint>
#include <new>
#include <type_traits>

#include "platform/ObSlab.h"
#include "types/Gen.h"
#include "types/Mutators.h"
#include "types/SlotValue.h"
#include "types/ValueOps.h"

namespace VedeTypes::Gen::Reflect {

using namespace Dulo::Inspect;
using NodePtr = Dulo::Ptr<Dulo::Node>;

template <class T>
T& objectOf(void* object) {
  if constexpr (std::is_base_of_v<Dulo::Node, T>)
    return *static_cast<T*>(static_cast<Dulo::Node*>(object));
  else
    return *static_cast<T*>(object);
}

template <class V>
void write(void* result, V const& v) {
  *static_cast<V*>(result) = v;
}
// A slot record's packed member answers the value it holds.
template <class V>
void write(void* result, Packed4<V> const& v) {
  write(result, v.get());
}

template <class A, class O>
std::uint8_t fixedField(void* result, O& o, std::uint8_t op) {
  if (op != opGet) return resultUnsupported;
  write(result, A::field(o));
  return resultDone;
}

template <class A, class O>
std::uint8_t settableField(void* result, O& o, std::uint8_t op, void* value) {
  using V = Unpacked<std::remove_cvref_t<decltype(A::field(o))>>;
  if (op == opGet) {
    write(result, A::field(o));
    return resultDone;
  }
  if (op != opSet) return resultUnsupported;
  V const& v = *static_cast<V const*>(value);
  if constexpr (A::kHasPublisher || requires { A::kChecked; })
    A::set(o, v);
  else
    A::field(o) = v;
  return resultDone;
}

// Count, version and membership, common to every collection kind.
template <class A, class O>
bool collectionCommon(std::uint8_t op, void* result, O& o, void* key, std::uint8_t& answer) {
  auto& c = A::coll(o);
  using K = typename A::Key;
  switch (op) {
    case opCount: write<std::uint32_t>(result, c.count()); break;
    case opVersion: write<std::uint32_t>(result, c.version()); break;
    case opContains: write(result, c[*static_cast<K const*>(key)] != nullptr); break;
    default: return false;
  }
  answer = resultDone;
  return true;
}

template <class A, class O>
std::uint8_t set(void* result, O& o, Dulo::FieldDescriptor field, std::uint8_t op, void* key,
                 void* value) {
  using K = typename A::Key;
  std::uint8_t answer;
  if (collectionCommon<A>(op, result, o, key, answer)) return answer;
  K const& k = *static_cast<K const*>(key);
  switch (op) {
    case opGet: write(result, has<A>(o, k)); return resultDone;
    case opSet:
      if (!*static_cast<bool const*>(value)) GenericIfImpl::throwSetFalseValueException(field);
      A::is(o, k);
      return resultDone;
    case opDel:
      // A set's delete answers nothing: the caller's result stays as it was.
      A::del(o, k);
      return resultDone;
    default: return resultUnsupported;
  }
}

// A map; one filled only by its owner's code (kReadOnly) refuses set and
// delete.
template <class A, class O>
std::uint8_t map(void* result, O& o, std::uint8_t op, void* key, void* value) {
  using K = typename A::Key;
  std::uint8_t answer;
  if (collectionCommon<A>(op, result, o, key, answer)) return answer;
  K const& k = *static_cast<K const*>(key);
  switch (op) {
    case opGet: write(result, mapValue<A>(o, k)); return resultDone;
    case opGetOptional: {
      using V = typename A::Value;
      auto* n = A::coll(o)[k];
      return opResultEncodeGetOpt(n ? Vorl::Optional<V>(n->value_) : Vorl::Optional<V>(), result);
    }
    case opSet:
      if constexpr (A::kReadOnly) return resultUnsupported;
      A::is(o, k, *static_cast<typename A::Value const*>(value));
      return resultDone;
    case opDel:
      if constexpr (A::kReadOnly) return resultUnsupported;
      write(result, A::del(o, k));
      return resultDone;
    default: return resultUnsupported;
  }
}

// A map of entries keyed by themselves: set takes the entry as the value.
template <class A, class O>
std::uint8_t entryMap(void* result, O& o, std::uint8_t op, void* key, void* value) {
  using K = typename A::Key;
  using V = typename A::Value;
  std::uint8_t answer;
  if (collectionCommon<A>(op, result, o, key, answer)) return answer;
  switch (op) {
    case opGet: write(result, mapValue<A>(o, *static_cast<K const*>(key))); return resultDone;
    case opGetOptional: {
      auto* n = A::coll(o)[*static_cast<K const*>(key)];
      return opResultEncodeGetOpt(n ? Vorl::Optional<V>(n->ptr_) : Vorl::Optional<V>(), result);
    }
    case opSet: A::is(o, *static_cast<V const*>(value)); return resultDone;
    case opDel: write(result, A::del(o, *static_cast<K const*>(key))); return resultDone;
    default: return resultUnsupported;
  }
}

template <class A, class O>
std::uint8_t children(void* result, O& o, std::uint8_t op, void* key, void* value) {
  using K = typename A::Key;
  std::uint8_t answer;
  if (collectionCommon<A>(op, result, o, key, answer)) return answer;
  switch (op) {
    case opGet:
    case opGetOptional:
      write(result, NodePtr(childOf<A>(o, *static_cast<K const*>(key))));
      return resultDone;
    case opSet: write(result, NodePtr(A::isFromArgs(o, static_cast<void* const*>(value)))); return resultDone;
    case opDel: write(result, NodePtr(A::del(o, *static_cast<K const*>(key)))); return resultDone;
    default: return resultUnsupported;
  }
}

// ------------------------------------------------------------ iterators

using Iterator = HashMap2018IteratorGeneric;

template <class A, class O>
void* newIterator(O& o, void** start) {
  using Coll = typename A::Coll;
  auto& c = A::coll(o);
  void* mem = ObSlab::slabAllocOrStdMalloc(sizeof(Iterator), 1);
  if (!mem) return nullptr;
  if (!start) return ::new (mem) Iterator(&c.generic(), &Coll::vt_);
  auto const& k = *static_cast<typename Coll::KeyType const*>(*start);
  return ::new (mem) Iterator(&c.generic(), &Coll::vt_, Coll::arg(k));
}

// The runtime hands its iterators back as constant pointers; finding the
// current member again may move them.
inline Iterator& iteratorOf(void const* iterator) {
  return *const_cast<Iterator*>(static_cast<Iterator const*>(iterator));
}

template <class A>
auto const* currentOf(void const* iterator) {
  using N = typename A::Coll::NodeType;
  return static_cast<N const*>(iteratorOf(iterator).currNodeNonStale());
}

template <class A>
bool iterKey(void const* iterator, void* out) {
  write(out, typename A::Key(currentOf<A>(iterator)->key()));
  return true;
}

template <class A>
bool iterObj(void const* iterator, void* out) {
  auto const* n = currentOf<A>(iterator);
  if constexpr (A::kKind == 's')
    write(out, true);
  else if constexpr (A::kKind == 'c')
    write(out, NodePtr(n->ptr_));
  else if constexpr (A::kKind == 'e')
    write(out, n->ptr_);
  else
    write(out, n->value_);
  return true;
}

inline bool iterNonnull(void const* iterator) {
  return iteratorOf(iterator).currNodeNonStale() != nullptr;
}
inline void iterInc(void* iterator) { static_cast<Iterator*>(iterator)->advance(); }
inline void iterDel(void* iterator) {
  if (!iterator) return;
  static_cast<Iterator*>(iterator)->~Iterator();
  ObSlab::slabFreeOrStdFree(iterator);
}

// ------------------------------------------ constants, functions, values

template <class A>
std::uint8_t constant(void* result, std::uint8_t op) {
  if (op != opGet) return resultUnsupported;
  write(result, A::value());
  return resultDone;
}

// A function attribute without arguments (the directory's nameString).
template <class A, class O>
std::uint8_t call(void* result, O& o, std::uint8_t op) {
  if (op != opCall) return resultUnsupported;
  write(result, A::call(o));
  return resultDone;
}

// A function attribute: called with its arguments read from the value
// array in argument-list order; a function returning nothing writes nothing.
template <class A, class O>
std::uint8_t function(void* result, O& o, std::uint8_t op, void* value) {
  if (!A::kServed || op != opCall) return resultUnsupported;
  A::call(o, static_cast<void* const*>(value), result);
  return resultDone;
}

// Operations on a value as a whole: differs from the default, equal, and,
// for an ordered type, less.
template <class T>
std::uint8_t wholeValue(void* result, T const& v, std::uint8_t op, void const* other) {
  switch (op) {
    case opDiffersFromDefault: {
      T const byDefault{};
      write(result, !T::isEq(&v, &byDefault));
      return resultDone;
    }
    case opEqual: write(result, T::isEq(&v, other)); return resultDone;
    case opLess:
      if constexpr (requires { T::kSingleKey; }) {
        write(result, bool(v.value() < static_cast<T const*>(other)->value()));
        return resultDone;
      } else if constexpr (requires { v < v; }) {
        write(result, bool(v < *static_cast<T const*>(other)));
        return resultDone;
      }
      return resultUnsupported;
    default: return resultUnsupported;
  }
}

// A field computed from another: get through its accessor, set (where it
// is settable) through its setter, which writes the field it is computed
// from.
template <class A, class O>
std::uint8_t computed(void* result, O& o, std::uint8_t op, void* value) {
  using V = decltype(A::get(o));
  if (op == opGet) {
    write(result, A::get(o));
    return resultDone;
  }
  if constexpr (requires { A::set(o, std::declval<V>()); }) {
    if (op == opSet) {
      A::set(o, *static_cast<V const*>(value));
      return resultDone;
    }
  }
  return resultUnsupported;
}

// A static function attribute: called without an object, its arguments read
// from the value array in argument-list order.
template <class A>
std::uint8_t staticFunction(void* result, std::uint8_t op, void* value) {
  if (!A::kServed || op != opCall) return resultUnsupported;
  A::call(static_cast<void* const*>(value), result);
  return resultDone;
}

}  // namespace VedeTypes::Gen::Reflect
