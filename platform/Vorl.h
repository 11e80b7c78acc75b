// Vorl: the type runtime the generated types are registered with.
//
// Process-local stand-in for the runtime: the text cursor and parse guards,
// value rendering, enumerations, hashing, allocation tracking, type
// references and the registry that type modules are loaded into, entities
// and the generic in-process hash maps.
#pragma once

#include <atomic>
#include <cstdint>
#include <new>
#include <string_view>
#include <typeinfo>
#include <vector>

#include "platform/Dulo.h"

namespace Vorl {

// ------------------------------------------- text cursor and parse guards

// ----------------------------------------------------- value rendering

// -------------------------------------------------------- enumerations

// ------------------------------------------------------------- hashing

// ------------------------------------------------ allocation tracking
// One record per tracked type, created on the type's first allocation and
// kept for the life of the process. Every allocation and release of a
// generated object, and every bucket array of a collection, is reported.

struct AllocTrackTypeInfo {
  char const* typeName = "";
  std::atomic<std::int64_t> allocations{0};
  std::atomic<std::int64_t> deallocations{0};
  std::atomic<std::int64_t> bytes{0};  // bytes of live single objects
  std::atomic<std::int64_t> arrayElements{0};  // live elements of arrays
  std::atomic<std::int64_t> arrayAllocations{0};
  std::atomic<std::int64_t> arrayDeallocations{0};
  std::atomic<std::uint32_t> lastSize{0};
  std::atomic<std::uint32_t> lastAlignment{0};
  std::uint32_t size = 0;  // of the first single object reported

  std::int64_t live() const { return allocations - deallocations; }

  static void _trackAllocation(AllocTrackTypeInfo** tracker, std::type_info const& type,
                               std::size_t size, std::size_t alignment);
  static void trackDeallocation(AllocTrackTypeInfo* tracker);
  static void trackArrayAllocation(AllocTrackTypeInfo** tracker, std::type_info const& type,
                                   std::size_t elementSize, std::size_t count);
  static void trackArrayDeallocation(AllocTrackTypeInfo* tracker, std::size_t count);
  // The record of a type, or null before its first allocation.
  static AllocTrackTypeInfo* find(std::type_info const& type);
};

// ----------------------------------- type references, modules, registry
// A type is named by (module record, index). The registry holds the
// modules handed to it by `loaded` and answers every question from the
// records themselves.

struct VorlType {
  Dulo::ModuleInspectData const* module = nullptr;
  std::uint16_t index = 0;

  explicit operator bool() const { return module != nullptr; }
  Dulo::Inspect::TypeRecord const& record() const { return module->types[index]; }
  Dulo::Inspect::InterfaceRecord const& interface() const { return module->interfaces[index]; }
  std::string_view name() const { return module->typeNames + record().nameOffset(); }
  Dulo::Inspect::TypeDescriptor descriptor() const { return {module, index}; }
  friend bool operator==(VorlType a, VorlType b) {
    return a.module == b.module && a.index == b.index;
  }
};
using VorlTypeBase = VorlType;
using VorlAttr = Dulo::FieldDescriptor;

class TypeRegistry {
 public:
  static TypeRegistry& instance();

  void loaded(Dulo::ModuleInspectData const* module);
  std::vector<Dulo::ModuleInspectData const*> const& modules() const { return modules_; }
  bool isLoaded(Dulo::ModuleInspectData const* module) const;

  // A module's own type by its full name.
  VorlType type(std::string_view name) const;
  // The attribute record of a type (its own records) with the given id.
  Dulo::FieldDescriptor attribute(VorlType type, Dulo::FieldId id) const;
  Dulo::FieldDescriptor attribute(VorlType type, std::string_view name) const;

 private:
  std::vector<Dulo::ModuleInspectData const*> modules_;
};

// Reading a module's records.
inline std::string_view attrName(Dulo::FieldDescriptor f) {
  return f.module->attrNames + f.module->attrs[f.index()].nameOffset();
}
inline Dulo::Inspect::AttrRecord const& attrRecord(Dulo::FieldDescriptor f) {
  return f.module->attrs[f.index()];
}
// The type an attribute record's value (or key) type code names; null for
// built-in codes.
VorlType referencedType(Dulo::ModuleInspectData const* module, std::int16_t code);

// One argument of a constructor-argument list.
struct CtorArg {
  std::string_view name;
  std::string_view typeName;
};
std::vector<CtorArg> ctorArgs(Dulo::ModuleInspectData const* module, std::uint16_t first);

[[noreturn]] void throwNewEntityArgsException(VorlTypeBase type);
namespace GenericIfImpl {
[[noreturn]] void throwSetFalseValueException(VorlAttr attr);

// The runtime's generic interface of counted node and entity values: how to
// hold, copy and drop a counted pointer it receives as a result.
struct GenericIfPtrMethods {
  void (*copy)(void* target, void const* source);
  void (*release)(void* slot);
  VorlType (*typeOf)(void const* slot);
};
template <class T>
struct GenericIfPtrInterfaceMethods {
  static const GenericIfPtrMethods vtable_;
};
template <class T>
inline const GenericIfPtrMethods GenericIfPtrInterfaceMethods<T>::vtable_ = {
    [](void* t, void const* s) { new (t) Dulo::Ptr<T>(*static_cast<Dulo::Ptr<T> const*>(s)); },
    [](void* s) { static_cast<Dulo::Ptr<T>*>(s)->~Ptr(); },
    [](void const* s) {
      auto const& p = *static_cast<Dulo::Ptr<T> const*>(s);
      return p ? p->typeData() : VorlType{};
    },
};
}  // namespace GenericIfImpl

// ------------------------------------------------------------ entities
// An entity is a node with a parent link. The link does not count: a
// parent holds its children, never the reverse.

class Entity : public Dulo::Node {
 public:
  Entity() = default;
  Entity(Entity const&) = delete;
  virtual void handleParent(Dulo::Ptr<Entity> const& parent);

  Entity* parent() const { return parent_; }
  void parentIs(Dulo::Ptr<Entity> const& parent) {
    parent_ = parent.ptr();
    handleParent(parent);
  }

 private:
  Entity* parent_ = nullptr;
};

// ------------------------------------------------- generic hash maps
// The in-process hash map behind every collection attribute. The runtime
// keeps the buckets; what depends on the key and value types is done by the
// collection's constant callback record (HashMap2018VTable), which the
// library supplies.
//
// A bucket is one block: capacity 32-bit words (the members' hashes), the
// 32-bit header, then capacity payload slots. The block starts 4 x capacity
// bytes before the header. Members fill slots 0..n-1, sorted by (hash, key).
// Capacities are odd (3, 7, 15, ...) so that slots stay 8-byte aligned.

struct HashMap2018LinkNodeBase {};

template <class T, int N>
struct TypeSafeIndex {
  T value;
};
using BucketIndex = std::uint16_t;  // a 16-bit TypeSafeIndex

struct HashMap2018BucketHdr {
  // Bits 0-3 references, 4-17 capacity, 18-31 number of members.
  std::uint32_t word;

  static constexpr unsigned kMaxCapacity = 0x3FFF;
  unsigned refs() const { return word & 0xF; }
  unsigned capacity() const { return (word >> 4) & 0x3FFF; }
  unsigned members() const { return word >> 18; }
  void membersIs(unsigned n) { word = (word & 0x3FFFF) | (std::uint32_t(n) << 18); }
  // Drops one reference; answers the references left (0: destroy it).
  std::uint32_t bktHdrRefDecHelper() const;
  std::uint32_t* hashes() { return reinterpret_cast<std::uint32_t*>(this) - capacity(); }
  void* block() { return hashes(); }
  HashMap2018LinkNodeBase* slot(unsigned i, unsigned payloadSize) {
    return reinterpret_cast<HashMap2018LinkNodeBase*>(reinterpret_cast<char*>(this) + 4 +
                                                      i * payloadSize);
  }
};
static_assert(sizeof(HashMap2018BucketHdr) == 4);

// The runs of payloads a new bucket is assembled from.
struct HashMap2018NodeSourceColl {
  struct Run {
    std::uint32_t copy;  // 0 move, otherwise copy
    std::uint16_t count;
    std::uint16_t unused;
    HashMap2018LinkNodeBase* first;
#if !defined(__LP64__)
    std::uint32_t unused2;
#endif
  };
  static_assert(sizeof(Run) == 16);
  static constexpr unsigned kMaxRuns = 255;

  std::uint8_t unused0 = 0, unused1 = 0;
  std::uint8_t numRuns = 0;
  std::uint8_t unused3 = 0;
  Run runs[kMaxRuns];
};

struct HashMap2018VTable {
  enum MoveOrCopy : std::uint32_t { move = 0, copy = 1 };

  std::uint32_t alignWord;  // byte 0 payload alignment, byte 1 1
  std::uint32_t payloadSize;
  void (*bktHdrRefDec)(HashMap2018BucketHdr* header);
  bool (*keyEqualsNode)(void const* key, HashMap2018LinkNodeBase const* member);
  void (*place)(HashMap2018VTable const* vt, HashMap2018LinkNodeBase* slot,
                HashMap2018LinkNodeBase* source, MoveOrCopy mode);
  void (*shift)(HashMap2018VTable const* vt, HashMap2018LinkNodeBase* slots,
                HashMap2018LinkNodeBase* extra, BucketIndex count, BucketIndex position,
                std::int32_t slotsToShift);
  void (*newBucketAssemble)(HashMap2018VTable const* vt, BucketIndex capacity,
                            HashMap2018LinkNodeBase* slots,
                            HashMap2018NodeSourceColl const& sources);
  // 0 equal, 1 the left operand (a, or the key when a is null) before b, 2 after.
  std::uint32_t (*compareOrLruUnlink)(void const* key, HashMap2018LinkNodeBase const* a,
                                      HashMap2018LinkNodeBase const* b);

  // Bit-copy forms for payloads without counted pointers, strings or
  // nested collections.
  static void trivialPlace(HashMap2018VTable const* vt, HashMap2018LinkNodeBase* slot,
                           HashMap2018LinkNodeBase* source, MoveOrCopy mode);
  static void trivialShift(HashMap2018VTable const* vt, HashMap2018LinkNodeBase* slots,
                           HashMap2018LinkNodeBase* extra, BucketIndex count,
                           BucketIndex position, std::int32_t slotsToShift);
  static void trivialNewBucketAssemble(HashMap2018VTable const* vt, HashMap2018LinkNodeBase* slots,
                                       HashMap2018NodeSourceColl const& sources);

  unsigned alignment() const { return alignWord & 0xFF; }

  // The callbacks of one collection (defined by the library).
  template <class Node, class Key>
  struct Impl;
};

namespace HashHelper {
// A key and its hash, as handed to the keyed operations: seeded collections
// pass the first form, the others the second.
struct KeyAndRhashSeedArg {
  void const* key;
  std::uint32_t hash;
};
struct KeyAndRhashLegacy {
  void const* key;
  std::uint32_t hash;
};
}  // namespace HashHelper

class HashMap2018Generic {
 public:
  HashMap2018Generic(HashMap2018VTable const* vt, TypeSafeIndex<unsigned, 1> index, bool flag);
  HashMap2018Generic(HashMap2018VTable const* vt, HashMap2018Generic const& source);
  HashMap2018Generic(HashMap2018VTable const* vt, HashMap2018Generic&& source);
  HashMap2018Generic(HashMap2018Generic const&) = delete;
  HashMap2018Generic& operator=(HashMap2018Generic const&) = delete;
  ~HashMap2018Generic();

  void assignOp(HashMap2018VTable const* vt, HashMap2018Generic&& source);
  void emptyAllBuckets(HashMap2018VTable const* vt, bool);
  void _memberDelAll(HashMap2018VTable const* vt);

  HashMap2018LinkNodeBase* lookupNodeG(HashMap2018VTable const* vt,
                                       HashHelper::KeyAndRhashSeedArg key) const;
  HashMap2018LinkNodeBase* lookupNodeG(HashMap2018VTable const* vt,
                                       HashHelper::KeyAndRhashLegacy key) const;
  // Inserts the payload (moved in) unless the key is present; answers the
  // stored payload.
  HashMap2018LinkNodeBase* newMemberG(HashMap2018VTable const* vt,
                                      HashHelper::KeyAndRhashSeedArg key,
                                      HashMap2018LinkNodeBase* payload);
  HashMap2018LinkNodeBase* newMemberG(HashMap2018VTable const* vt,
                                      HashHelper::KeyAndRhashLegacy key,
                                      HashMap2018LinkNodeBase* payload);
  // Removes the member of the key, moving its payload into `out` (raw
  // storage, or null to drop it); answers whether a member was removed.
  bool deleteMemberG(HashMap2018VTable const* vt, HashHelper::KeyAndRhashSeedArg key,
                     HashMap2018LinkNodeBase* out);
  bool deleteMemberG(HashMap2018VTable const* vt, HashHelper::KeyAndRhashLegacy key,
                     HashMap2018LinkNodeBase* out);

  std::uint32_t count() const { return count_; }
  std::uint32_t version() const { return (bits_ >> 8) & 0x7FFFFF; }
  std::uint32_t numBuckets() const { return table_ ? 1u << (bits_ & 0x1F) : 0; }
  HashMap2018BucketHdr* bucket(std::uint32_t i) const { return table_[i]; }
  HashMap2018VTable const* vtable() const { return vt_; }

  static AllocTrackTypeInfo* bucketHeaderTracker_;

 private:
  struct Found {
    HashMap2018BucketHdr* header;
    unsigned position;
    bool present;
  };
  Found find(void const* key, std::uint32_t hash) const;
  HashMap2018LinkNodeBase* insert(void const* key, std::uint32_t hash,
                                  HashMap2018LinkNodeBase* payload);
  bool erase(void const* key, std::uint32_t hash, HashMap2018LinkNodeBase* out);
  void grow();
  void releaseAll();
  void bumpVersion() { bits_ = (bits_ & 0x800000FFu) | (((version() + 1) & 0x7FFFFF) << 8); }

  HashMap2018BucketHdr** table_ = nullptr;
  HashMap2018VTable const* vt_;
  std::uint32_t bits_;  // 0-4 log2 of the bucket count, 8-30 version, 31 flag
  std::uint32_t count_ = 0;
};
#if defined(__i386__)
static_assert(sizeof(HashMap2018Generic) == 16);
static_assert(sizeof(HashMap2018VTable) == 32);
#endif

// Iteration in bucket order, then slot order.
class HashMap2018UnsafeIteratorConstGeneric {
 public:
  HashMap2018UnsafeIteratorConstGeneric(HashMap2018Generic const* map, HashMap2018VTable const* vt);
  void advance();
  HashMap2018LinkNodeBase const* current() const { return curr_; }

  HashMap2018Generic const* hashMap_;
  HashMap2018VTable const* vt_;
  std::uint32_t bucket_;
  HashMap2018LinkNodeBase const* curr_;
  std::uint32_t slot_;
  std::uint32_t reserved_;
  std::uint32_t version_;
};

class HashMap2018IteratorGeneric {
 public:
  HashMap2018IteratorGeneric(HashMap2018Generic* map, HashMap2018VTable const* vt);
  HashMap2018IteratorGeneric(HashMap2018Generic* map, HashMap2018VTable const* vt,
                             HashHelper::KeyAndRhashSeedArg key);
  HashMap2018IteratorGeneric(HashMap2018Generic* map, HashMap2018VTable const* vt,
                             HashHelper::KeyAndRhashLegacy key);
  HashMap2018LinkNodeBase* currNodeMaybeStale() const { return curr_; }
  // The current member; after a change of the map the iterator first finds
  // its place again (the same bucket and slot, or the next member).
  HashMap2018LinkNodeBase* currNodeNonStale();
  void advance();

 private:
  void settle();
  void at(void const* key, std::uint32_t hash);

  HashMap2018Generic* hashMap_;
  HashMap2018VTable const* vt_;
  std::uint32_t bucket_ = 0;
  std::uint32_t slot_ = 0;
  HashMap2018LinkNodeBase* curr_ = nullptr;
  std::uint32_t version_ = 0;
  std::uint32_t reserved_[4] = {};
};
#if defined(__i386__)
static_assert(sizeof(HashMap2018IteratorGeneric) == 40);
#endif

// Memory of a reflection iterator over an in-process collection.
struct CollectionIteratorBase {
  static void* operator new(std::size_t size);
  static void operator delete(void* p);
};

// ---------------------------------------------------- standard assertions
// The standard assertion failure (condition, file, line, function); it
// does not return, whatever NDEBUG says.
[[noreturn]] void standardAssertFail(char const* condition, char const* file, unsigned line,
                                     char const* function);

// -------------------------------------------------------- optional values
// A T followed by a one-byte engaged flag.
template <class T>
class Optional {
 public:
  Optional() {}
  explicit Optional(T v) : engaged_(1) { new (&storage_) T(std::move(v)); }
  Optional(Optional&& o) : engaged_(0) {
    if (o.engaged_) {
      new (&storage_) T(std::move(*o));
      engaged_ = 1;
    }
  }
  Optional(Optional const&) = delete;
  ~Optional() {
    if (!engaged_) return;
    engaged_ = 0;  // cleared before the value goes
    value().~T();
  }
  bool engaged() const { return engaged_ != 0; }
  T& value() { return *std::launder(reinterpret_cast<T*>(&storage_)); }
  T& operator*() { return value(); }

 private:
  alignas(T) unsigned char storage_[sizeof(T)];
  std::uint8_t engaged_ = 0;
};

}  // namespace Vorl
