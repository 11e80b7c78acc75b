/*
 * Runtime support for tracking allocations, looking up types and enumerators by name, hashing into
 * generic maps and announcing value changes. Modules register themselves in one process-wide
 * registry, and type, attribute and enum lookups read their record tables. The hash map keeps an
 * array of buckets, each sorted by hash, and leaves payload handling to a vtable that knows the
 * payload size. Lookup, insertion and erasure share one search, and changes to the members bump a
 * version that the safe iterator checks before it trusts its position.
 */
#include "platform/Vorl.h"

#include <cxxabi.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <typeindex>

#include <fmt/format.h>

#include "platform/ObSlab.h"

namespace Vorl {

// ------------------------------------------------ allocation tracking

namespace {
// Allocated once and never destroyed, so types tracked while static objects are being torn down
// still find a live mutex.
std::mutex& trackerMutex() {
  static auto* m = new std::mutex;
  return *m;
}
// Entries are added and never removed, which is what lets callers keep a record's address in their
// own slots.
std::map<std::type_index, AllocTrackTypeInfo*>& trackers() {
  static auto* t = new std::map<std::type_index, AllocTrackTypeInfo*>;
  return *t;
}
// The slot caches the record after the first call. Going through the map on a miss makes two slots
// for the same type end up with one shared record.
AllocTrackTypeInfo* trackerOf(AllocTrackTypeInfo** slot, std::type_info const& type) {
  if (AllocTrackTypeInfo* t = *slot) return t;
  std::lock_guard<std::mutex> lock(trackerMutex());
  AllocTrackTypeInfo*& t = trackers()[std::type_index(type)];
  if (!t) {
    t = new AllocTrackTypeInfo;
    t->typeName = type.name();
  }
  *slot = t;
  return t;
}
}  // namespace

// The first allocation fixes the size that trackDeallocation later subtracts, since a release
// brings no size with it. Two allocations of 48 bytes and one release leave bytes at 48.
void AllocTrackTypeInfo::_trackAllocation(AllocTrackTypeInfo** slot, std::type_info const& type,
                                          std::size_t size, std::size_t alignment) {
  AllocTrackTypeInfo* t = trackerOf(slot, type);
  if (t->allocations == 0) t->size = static_cast<std::uint32_t>(size);
  ++t->allocations;
  t->bytes += static_cast<std::int64_t>(size);
  t->lastSize = static_cast<std::uint32_t>(size);
  t->lastAlignment = static_cast<std::uint32_t>(alignment);
}

// A null record means nothing was tracked for the type, and the call is ignored.
void AllocTrackTypeInfo::trackDeallocation(AllocTrackTypeInfo* t) {
  if (!t) return;
  ++t->deallocations;
  t->bytes -= t->size;
}

// Arrays are counted in elements and leave the byte total alone: an array of 10 adds 1 to
// arrayAllocations and 10 to arrayElements. The release must therefore pass the same count.
void AllocTrackTypeInfo::trackArrayAllocation(AllocTrackTypeInfo** slot,
                                              std::type_info const& type,
                                              std::size_t elementSize, std::size_t count) {
  AllocTrackTypeInfo* t = trackerOf(slot, type);
  ++t->arrayAllocations;
  t->arrayElements += static_cast<std::int64_t>(count);
  t->lastSize = static_cast<std::uint32_t>(elementSize);
}

void AllocTrackTypeInfo::trackArrayDeallocation(AllocTrackTypeInfo* t, std::size_t count) {
  if (!t) return;
  ++t->arrayDeallocations;
  t->arrayElements -= static_cast<std::int64_t>(count);
}

// Only looks: a type that was never tracked gives null and no record is created for it.
AllocTrackTypeInfo* AllocTrackTypeInfo::find(std::type_info const& type) {
  std::lock_guard<std::mutex> lock(trackerMutex());
  auto it = trackers().find(std::type_index(type));
  return it == trackers().end() ? nullptr : it->second;
}

// ----------------------------------- type references, modules, registry

TypeRegistry& TypeRegistry::instance() {
  static auto* r = new TypeRegistry;
  return *r;
}

// A module that reports itself twice is kept once. The order of first loading is also the order in
// which type() searches.
void TypeRegistry::loaded(Dulo::ModuleInspectData const* module) {
  if (!isLoaded(module)) modules_.push_back(module);
}

bool TypeRegistry::isLoaded(Dulo::ModuleInspectData const* module) const {
  for (auto const* m : modules_)
    if (m == module) return true;
  return false;
}

// Walks every record of each module in turn, so the cost grows with the number of types. If two
// modules carry the same name, the one loaded first wins; an unknown name gives an empty type.
VorlType TypeRegistry::type(std::string_view name) const {
  for (auto const* m : modules_) {
    for (std::uint16_t i = 0; i < m->numTypes(); ++i) {
      if (m->typeNames + m->types[i].nameOffset() == name) return {m, i};
    }
  }
  return {};
}

// A type's attributes are consecutive records of its module: firstAttr 10 with numAttrs 3 covers
// 10, 11 and 12. An id outside that range is not found even if another type in the module has it,
// and the result is an empty descriptor.
Dulo::FieldDescriptor TypeRegistry::attribute(VorlType type, Dulo::FieldId id) const {
  auto const& t = type.record();
  for (unsigned i = t.firstAttr; i < unsigned(t.firstAttr) + t.numAttrs; ++i) {
    if (type.module->attrs[i].id == id)
      return Dulo::FieldDescriptor::of(type.module, static_cast<std::uint16_t>(i));
  }
  return {};
}

Dulo::FieldDescriptor TypeRegistry::attribute(VorlType type, std::string_view name) const {
  auto const& t = type.record();
  for (unsigned i = t.firstAttr; i < unsigned(t.firstAttr) + t.numAttrs; ++i) {
    auto f = Dulo::FieldDescriptor::of(type.module, static_cast<std::uint16_t>(i));
    if (attrName(f) == name) return f;
  }
  return {};
}

// A negative code stands for no reference. The entry names its own module, so the type returned
// may belong to a different module than the one passed in.
VorlType referencedType(Dulo::ModuleInspectData const* module, std::int16_t code) {
  if (code < 0 || !module->typeRefs) return {};
  auto const& ref = module->typeRefs[code];
  return {ref.module, static_cast<std::uint16_t>(ref.index)};
}

// Index 0 means "no arguments", so a real list cannot start there. Any other index starts a run
// that must be closed by an end record, as nothing else stops the loop.
std::vector<CtorArg> ctorArgs(Dulo::ModuleInspectData const* module, std::uint16_t first) {
  std::vector<CtorArg> args;
  if (first == 0) return args;
  for (auto const* e = module->ctorArgs + first; !e->isEnd(); ++e)
    args.push_back({module->attrNames + e->nameOffset(), module->typeNames + e->typeName});
  return args;
}

// Built on first request and kept for the life of the process. The description holds pointers into
// its Entry, which stays at one address and is never erased, so the returned reference remains
// usable after the lock is gone.
EnumDescription const& enumDescriptionOf(VorlType type) {
  struct Entry {
    std::string name;
    std::vector<std::string> names;
    std::vector<Enumerator> enumerators;
    EnumDescription description;
  };
  static auto* mu = new std::mutex;
  static auto* cache = new std::map<std::pair<void const*, std::uint16_t>, std::unique_ptr<Entry>>;
  std::lock_guard<std::mutex> lock(*mu);
  auto& e = (*cache)[{type.module, type.index}];
  if (!e) {
    e = std::make_unique<Entry>();
    e->name = std::string(type.name());
    auto const& t = type.record();
    e->names.reserve(t.numAttrs);  // the enumerators point into the names
    for (unsigned i = t.firstAttr; i < unsigned(t.firstAttr) + t.numAttrs; ++i) {
      auto f = Dulo::FieldDescriptor::of(type.module, static_cast<std::uint16_t>(i));
      auto const& a = attrRecord(f);
      // Attributes that are not enumerators are passed over, so numAttrs is an upper bound for the
      // names reserved above.
      if (!(a.flags & Dulo::Inspect::AttrRecord::kEnumerator)) continue;
      e->names.emplace_back(attrName(f));
      // The record's extra field holds the enumerator's numeric value, the same field
      // inspectOperation answers opGet from.
      e->enumerators.push_back({e->names.back().c_str(), a.extra});
    }
    e->description = {e->name.c_str(), e->enumerators.data(), e->enumerators.size()};
  }
  return e->description;
}

void throwNewEntityArgsException(VorlTypeBase type) {
  Dulo::InvalidArgumentException::throwException(
      Dulo::String(fmt::format("{} is created by name only", type.name())));
}

namespace GenericIfImpl {
void throwSetFalseValueException(VorlAttr attr) {
  Dulo::InvalidArgumentException::throwException(Dulo::String(
      fmt::format("cannot set member of {} to false; delete it instead", attrName(attr))));
}
}  // namespace GenericIfImpl

// ---------------------------------------------------- standard assertions

extern "C" [[noreturn]] void __assert_fail(char const*, char const*, unsigned, char const*) noexcept;

// Ends in the C library's assertion failure, which reports the condition and its place and aborts,
// so control does not return to the caller.
void standardAssertFail(char const* condition, char const* file, unsigned line,
                        char const* function) {
  __assert_fail(condition, file, line, function);
}

// ---------------------------------------------------------- enumerations

}  // namespace Vorl

namespace Dulo::Inspect {
namespace {
using U8 = std::uint8_t;
}  // namespace

// The entries are matched by position, so their order must follow the record's fields. Assigning
// from a null source stores 0.
const InspectAtomicFnTableRecord InspectEnumFnTable<std::uint8_t>::fnTable = {
    [](void* target, void const* source) { *static_cast<U8*>(target) = source ? *static_cast<U8 const*>(source) : 0; },
    [](void*) {},
    [](void* target, String const& text, TypeDescriptor type, U8) {
      auto v = text.view();
      U8 parsed;
      {
        // The inner block ends the range guard's life before the target is written, and an
        // exception thrown while parsing leaves the target with its old value.
        Vorl::CharRangeCheckAllDataConsumed all(v.data(), v.data() + v.size());
        parsed = Vorl::EnumType<U8>::sequenceToValue(all.range(), Vorl::VorlType::of(type));
      }
      *static_cast<U8*>(target) = parsed;
    },
    [](void const* value, TypeDescriptor type, U8) {
      return Vorl::EnumType<U8>::stringValue(*static_cast<U8 const*>(value), Vorl::VorlType::of(type));
    },
    nullptr,
    nullptr,
    [](void const* value, TypeDescriptor) { return Vorl::hashSingleAttr(0u, *static_cast<U8 const*>(value)); },
    &InspectAtomicFnTableCommon::inspectVerifyType,
};

// Without a module in the field the operation concerns the whole value: a test against 0 or a
// comparison with key. With one, the field must be an enumerator and opGet yields its number cut
// to eight bits. The object is read before either case is chosen, so it must point at a value even
// for opGet.
std::uint8_t InspectEnumFnTable<std::uint8_t>::inspectOperation(void* result, void* object,
                                                                FieldDescriptor field, U8 op,
                                                                void* key, void*) {
  U8 const v = *static_cast<U8 const*>(object);
  if (!field.module) {
    switch (op) {
      case opDiffersFromDefault: *static_cast<bool*>(result) = v != 0; return resultDone;
      case opEqual: *static_cast<bool*>(result) = v == *static_cast<U8 const*>(key); return resultDone;
      case opLess: *static_cast<bool*>(result) = v < *static_cast<U8 const*>(key); return resultDone;
      default: return resultUnsupported;
    }
  }
  auto const& a = Vorl::attrRecord(field);
  if (!(a.flags & AttrRecord::kEnumerator)) return resultNoAttr;
  if (op != opGet) return resultUnsupported;
  *static_cast<U8*>(result) = static_cast<U8>(a.extra);
  return resultDone;
}
}  // namespace Dulo::Inspect

namespace Vorl {

// ------------------------------------------------------------ entities

void Entity::handleParent(Dulo::Ptr<Entity> const&) {}

Dulo::String fetchName(Dulo::Ptr<Entity const> const& entity) { return entity->entityName(); }

// Falls back to the raw type name when demangling fails, so the result is usable even if the
// caller ignores status. The buffer comes from malloc, hence std::free rather than delete.
std::string demangleStdString(std::type_info const& type, int* status) {
  int st = 0;
  char* readable = abi::__cxa_demangle(type.name(), nullptr, nullptr, &st);
  if (status) *status = st;
  if (!readable) return std::string(type.name());
  std::string out(readable);
  std::free(readable);
  return out;
}

// ------------------------------------------------- generic hash maps

AllocTrackTypeInfo* HashMap2018Generic::bucketHeaderTracker_ = nullptr;

// The reference count is the low four bits of the word; the rest is written back unchanged. A word
// of 0x32 becomes 0x31 and 1 is returned. A count already at 0 stays there instead of borrowing
// from the bits above.
std::uint32_t HashMap2018BucketHdr::bktHdrRefDecHelper() const {
  auto& w = const_cast<std::uint32_t&>(word);
  std::uint32_t refs = w & 0xF;
  if (refs) --refs;
  w = (w & ~0xFu) | refs;
  return refs;
}

// For payloads that can be copied as plain bytes, moving and copying are the same, so the last
// argument is not used. Slot and source must not overlap.
void HashMap2018VTable::trivialPlace(HashMap2018VTable const* vt, HashMap2018LinkNodeBase* slot,
                                     HashMap2018LinkNodeBase* source, MoveOrCopy) {
  std::memcpy(slot, source, vt->payloadSize);
}

// A non-negative shift opens a gap of one slot and puts extra in it; a negative one closes a gap
// and never reads extra, so erase may pass null. With count 5 and position 2, inserting moves
// slots 2 to 4 up by one and needs room for six, while a shift of -1 moves slots 3 and 4 down.
void HashMap2018VTable::trivialShift(HashMap2018VTable const* vt, HashMap2018LinkNodeBase* slots,
                                     HashMap2018LinkNodeBase* extra, BucketIndex count,
                                     BucketIndex position, std::int32_t slotsToShift) {
  char* s = reinterpret_cast<char*>(slots);
  std::size_t n = vt->payloadSize;
  if (slotsToShift >= 0) {
    std::memmove(s + (position + 1) * n, s + position * n, (count - position) * n);
    std::memcpy(s + position * n, extra, n);
  } else {
    unsigned k = static_cast<unsigned>(-slotsToShift);
    if (position + k < count)
      std::memmove(s + position * n, s + (position + k) * n, (count - position - k) * n);
  }
}

// Runs are laid end to end in the order given, so the caller decides the order of the new bucket.
// The copy mark makes no difference to plain bytes.
void HashMap2018VTable::trivialNewBucketAssemble(HashMap2018VTable const* vt,
                                                 HashMap2018LinkNodeBase* slots,
                                                 HashMap2018NodeSourceColl const& sources) {
  char* out = reinterpret_cast<char*>(slots);
  for (unsigned r = 0; r < sources.numRuns; ++r) {
    std::size_t bytes = std::size_t(sources.runs[r].count) * vt->payloadSize;
    if (bytes) std::memcpy(out, sources.runs[r].first, bytes);
    out += bytes;
  }
}

namespace {

// The first table has 1 << 2, that is 4, buckets.
constexpr unsigned kInitialLog2 = 2;
constexpr unsigned kLoad = 4;  // members per bucket before the table doubles

// Capacities run 3, 7, 15, 31 and so on up to the maximum: 8 members get 15 slots. A step that
// overshoots the maximum is cut back to it, and only a member count that is itself too large
// throws.
unsigned capacityFor(unsigned members) {
  unsigned cap = 3;
  while (cap < members) cap = cap * 2 + 1;
  if (cap > HashMap2018BucketHdr::kMaxCapacity) {
    if (members > HashMap2018BucketHdr::kMaxCapacity)
      Dulo::MemoryResourceException::throwException("hash map bucket cannot grow");
    cap = HashMap2018BucketHdr::kMaxCapacity;
  }
  return cap;
}

// A new, empty bucket; the library's newBucketAssemble fills it.
HashMap2018BucketHdr* allocBucket(HashMap2018VTable const* vt, unsigned capacity) {
  // Four bytes of hash per slot come first, then the header word, then the payloads. Capacity 3
  // with 16-byte payloads takes 12 + 4 + 48 = 64 bytes. The header pointer is thus not the address
  // of the block, which lies 4 * capacity bytes before it.
  std::size_t size = 4 * std::size_t(capacity) + 4 + std::size_t(capacity) * vt->payloadSize;
  char* block = static_cast<char*>(ObSlab::slabAllocOrStdMalloc(size, 1));
  AllocTrackTypeInfo::trackArrayAllocation(&HashMap2018Generic::bucketHeaderTracker_,
                                           typeid(HashMap2018BucketHdr), 4, 1);
  auto* h = reinterpret_cast<HashMap2018BucketHdr*>(block + 4 * capacity);
  // Starts with one reference in the low four bits and the capacity from bit 4 up, so capacity 3
  // gives 0x31.
  h->word = 1u | (std::uint32_t(capacity) << 4);
  return h;
}

// Collects the runs for one new bucket. There is no limit check in add, so callers must stay
// within kMaxRuns, and count is narrowed to 16 bits.
struct Sources : HashMap2018NodeSourceColl {
  void add(bool copy, unsigned count, HashMap2018LinkNodeBase* first) {
    auto& r = runs[numRuns++];
    r = {};
    r.copy = copy ? 1 : 0;
    r.count = static_cast<std::uint16_t>(count);
    r.first = first;
  }
};

// A bucket assembled from runs of another bucket and of single payloads.
HashMap2018BucketHdr* assemble(HashMap2018VTable const* vt, unsigned capacity,
                               Sources const& sources) {
  HashMap2018BucketHdr* h = allocBucket(vt, capacity);
  vt->newBucketAssemble(vt, static_cast<BucketIndex>(capacity), h->slot(0, vt->payloadSize),
                        sources);
  // Only the payloads and the member count are filled in; the caller must still write the hashes,
  // in the same order as the runs.
  unsigned n = 0;
  for (unsigned r = 0; r < sources.numRuns; ++r) n += sources.runs[r].count;
  h->membersIs(n);
  return h;
}

}  // namespace

// bits_ packs several things: this flag in bit 31 and the log2 of the bucket count in the low five
// bits. No table is allocated until the first insert.
HashMap2018Generic::HashMap2018Generic(HashMap2018VTable const* vt, TypeSafeIndex<unsigned, 1>,
                                       bool flag)
    : vt_(vt), bits_(flag ? 0x80000000u : 0u) {}

// Copies bucket by bucket. The bucket count is the same, so each member keeps its bucket index and
// nothing is rehashed; spare capacity is carried over too.
HashMap2018Generic::HashMap2018Generic(HashMap2018VTable const* vt,
                                       HashMap2018Generic const& source)
    : vt_(vt), bits_(source.bits_ & 0x80000000u) {
  if (!source.table_) return;
  unsigned n = source.numBuckets();
  table_ = static_cast<HashMap2018BucketHdr**>(std::calloc(n, sizeof(void*)));
  if (!table_) throw std::bad_alloc();
  bits_ |= source.bits_ & 0x1F;
  for (unsigned b = 0; b < n; ++b) {
    HashMap2018BucketHdr* s = source.table_[b];
    if (!s) continue;
    Sources src;
    src.add(true, s->members(), s->slot(0, vt->payloadSize));
    HashMap2018BucketHdr* h = assemble(vt, s->capacity(), src);
    std::memcpy(h->hashes(), s->hashes(), 4 * s->members());
    table_[b] = h;
    count_ += s->members();
  }
}

// Takes over the table without touching any payload. The source is left empty and usable, and its
// version is bumped so that iterators on it notice.
HashMap2018Generic::HashMap2018Generic(HashMap2018VTable const* vt, HashMap2018Generic&& source)
    : table_(source.table_), vt_(vt), bits_(source.bits_ & 0x8000001Fu), count_(source.count_) {
  source.table_ = nullptr;
  source.count_ = 0;
  source.bumpVersion();
}

HashMap2018Generic::~HashMap2018Generic() { releaseAll(); }

// Self-assignment must leave early, because releaseAll would free the very table about to be
// taken. The target keeps its own bits 8 to 30 and its own vt_, so both maps must hold payloads
// the same vtable can handle.
void HashMap2018Generic::assignOp(HashMap2018VTable const*, HashMap2018Generic&& source) {
  if (&source == this) return;
  releaseAll();
  table_ = source.table_;
  bits_ = (bits_ & 0x7FFFFF00u) | (source.bits_ & 0x8000001Fu);
  count_ = source.count_;
  source.table_ = nullptr;
  source.count_ = 0;
  source.bumpVersion();
  bumpVersion();
}

// Gives up one reference per bucket and resets the size bits. The version is not bumped here, so a
// caller whose map lives on has to do it.
void HashMap2018Generic::releaseAll() {
  if (!table_) return;
  unsigned n = numBuckets();
  for (unsigned b = 0; b < n; ++b)
    if (table_[b]) vt_->bktHdrRefDec(table_[b]);
  std::free(table_);
  table_ = nullptr;
  bits_ &= ~0x1Fu;
  count_ = 0;
}

// A map with no table is left alone, version included, so its iterators are not disturbed.
void HashMap2018Generic::emptyAllBuckets(HashMap2018VTable const*, bool) {
  if (!table_) return;
  releaseAll();
  bumpVersion();
}

void HashMap2018Generic::_memberDelAll(HashMap2018VTable const* vt) { emptyAllBuckets(vt, true); }

// The low bits of the hash choose the bucket, whose hashes are in ascending order. Among equal
// hashes the keys are compared: 0 is a match, and 1 ends the search early. When the key is absent,
// position is where it belongs: with hashes 5, 9, 9, 13 and a new key of hash 9 that follows both,
// it is 3.
HashMap2018Generic::Found HashMap2018Generic::find(void const* key, std::uint32_t hash) const {
  if (!table_) return {nullptr, 0, false};
  HashMap2018BucketHdr* h = table_[hash & (numBuckets() - 1)];
  if (!h) return {nullptr, 0, false};
  std::uint32_t const* hashes = h->hashes();
  unsigned n = h->members(), i = 0;
  for (; i < n && hashes[i] < hash; ++i) {
  }
  for (; i < n && hashes[i] == hash; ++i) {
    std::uint32_t order = vt_->compareOrLruUnlink(key, nullptr, h->slot(i, vt_->payloadSize));
    if (order == 0) return {h, i, true};
    if (order == 1) break;
  }
  return {h, i, false};
}

void HashMap2018Generic::grow() {
  unsigned n = numBuckets();
  // log2 is that of the doubled table, so its top index bit, log2 - 1, decides the half. Going
  // from 4 to 8 buckets, log2 is 3: hash 9 has bit 2 clear and stays in bucket 1, hash 13 has it
  // set and goes to bucket 5.
  unsigned log2 = (bits_ & 0x1F) + 1;
  auto* table = static_cast<HashMap2018BucketHdr**>(std::calloc(2 * n, sizeof(void*)));
  if (!table) throw std::bad_alloc();
  unsigned size = vt_->payloadSize;
  for (unsigned b = 0; b < n; ++b) {
    HashMap2018BucketHdr* old = table_[b];
    if (!old) continue;
    // Members of one bucket go to buckets b and b + n, keeping their order.
    auto halfOf = [&](unsigned i) { return (old->hashes()[i] >> (log2 - 1)) & 1; };
    for (unsigned half = 0; half < 2; ++half) {
      unsigned members = 0;
      Sources src;
      bool runsFit = true;
      for (unsigned i = 0; i < old->members(); ++i) {
        if (halfOf(i) != half) continue;
        auto* p = old->slot(i, size);
        auto& last = src.runs[src.numRuns ? src.numRuns - 1 : 0];
        // A payload directly behind the last run extends it, so neighbours travel as one block. If
        // the halves alternate too often for kMaxRuns, the runs are abandoned for the slower path
        // below.
        if (src.numRuns && reinterpret_cast<char*>(last.first) + last.count * size ==
                               reinterpret_cast<char*>(p)) {
          ++last.count;
        } else if (src.numRuns < HashMap2018NodeSourceColl::kMaxRuns) {
          src.add(false, 1, p);
        } else {
          runsFit = false;
        }
        ++members;
      }
      // A half without members leaves the null that calloc put in the table.
      if (!members) continue;
      HashMap2018BucketHdr* h;
      if (runsFit) {
        h = assemble(vt_, capacityFor(members), src);
      } else {
        // With no runs the bucket starts out empty; the members are then moved in one at a time
        // and the count is set afterwards.
        Sources none;
        h = assemble(vt_, capacityFor(members), none);
        unsigned k = 0;
        for (unsigned i = 0; i < old->members(); ++i) {
          if (halfOf(i) != half) continue;
          vt_->place(vt_, h->slot(k++, size), old->slot(i, size), HashMap2018VTable::move);
        }
        h->membersIs(k);
      }
      unsigned k = 0;
      for (unsigned i = 0; i < old->members(); ++i)
        if (halfOf(i) == half) h->hashes()[k++] = old->hashes()[i];
      table[b + half * n] = h;
    }
    // Released only after both halves have taken their payloads and hashes from it.
    vt_->bktHdrRefDec(old);
  }
  std::free(table_);
  table_ = table;
  bits_ = (bits_ & ~0x1Fu) | log2;
}

// If the key is already present, the existing payload is returned, the new one is not stored and
// the version stays as it is. The returned address holds only until the bucket is next changed.
HashMap2018LinkNodeBase* HashMap2018Generic::insert(void const* key, std::uint32_t hash,
                                                    HashMap2018LinkNodeBase* payload) {
  if (!table_) {
    table_ = static_cast<HashMap2018BucketHdr**>(std::calloc(1u << kInitialLog2, sizeof(void*)));
    if (!table_) throw std::bad_alloc();
    bits_ = (bits_ & ~0x1Fu) | kInitialLog2;
  }
  Found f = find(key, hash);
  unsigned size = vt_->payloadSize;
  if (f.present) return f.header->slot(f.position, size);
  // Checked after the search, so a duplicate never makes the table grow. With 4 buckets the 17th
  // member does. The search is then repeated, because the header and position found before belong
  // to the old table.
  if (count_ + 1 > numBuckets() * kLoad) {
    grow();
    f = find(key, hash);
  }
  HashMap2018BucketHdr*& slotRef = table_[hash & (numBuckets() - 1)];
  HashMap2018BucketHdr* h = slotRef;
  unsigned pos = f.position;
  if (!h) {
    Sources src;
    src.add(false, 1, payload);
    h = assemble(vt_, capacityFor(1), src);
    h->hashes()[0] = hash;
    slotRef = h;
  } else if (h->members() < h->capacity()) {
    unsigned a = h->members();
    // Appending needs no gap, so the payload is simply placed; any earlier position has to push
    // its followers up first.
    if (pos == a)
      vt_->place(vt_, h->slot(a, size), payload, HashMap2018VTable::move);
    else
      vt_->shift(vt_, h->slot(0, size), payload, static_cast<BucketIndex>(a),
                 static_cast<BucketIndex>(pos), 1);
    // Hashes are shifted exactly as the payloads were, since find relies on index i meaning the
    // same member in both. The count is raised last because a is still the old one.
    std::memmove(h->hashes() + pos + 1, h->hashes() + pos, 4 * (a - pos));
    h->hashes()[pos] = hash;
    h->membersIs(a + 1);
  } else {
    // The bucket is full, so a larger one is put together from the members before the position,
    // the new payload and the members after it. Three members with position 1 give runs of 1, 1
    // and 2 and capacity 7. If the size limit is hit, capacityFor throws before the old bucket is
    // touched.
    unsigned a = h->members();
    Sources src;
    src.add(false, pos, h->slot(0, size));
    src.add(false, 1, payload);
    src.add(false, a - pos, h->slot(pos, size));
    HashMap2018BucketHdr* g = assemble(vt_, capacityFor(a + 1), src);
    std::memcpy(g->hashes(), h->hashes(), 4 * pos);
    g->hashes()[pos] = hash;
    std::memcpy(g->hashes() + pos + 1, h->hashes() + pos, 4 * (a - pos));
    vt_->bktHdrRefDec(h);
    slotRef = h = g;
  }
  ++count_;
  bumpVersion();
  return h->slot(pos, size);
}

// The payload is moved to out before the gap is closed over it. Neither the bucket's capacity nor
// the table shrinks.
bool HashMap2018Generic::erase(void const* key, std::uint32_t hash, HashMap2018LinkNodeBase* out) {
  Found f = find(key, hash);
  if (!f.present) return false;
  HashMap2018BucketHdr* h = f.header;
  unsigned size = vt_->payloadSize, a = h->members();
  if (out) vt_->place(vt_, out, h->slot(f.position, size), HashMap2018VTable::move);
  vt_->shift(vt_, h->slot(0, size), nullptr, static_cast<BucketIndex>(a),
             static_cast<BucketIndex>(f.position), -1);
  std::memmove(h->hashes() + f.position, h->hashes() + f.position + 1, 4 * (a - f.position - 1));
  h->membersIs(a - 1);
  // A bucket that becomes empty must leave the table: the unsafe iterator takes slot 0 of any
  // bucket it meets without asking how many members it has.
  if (a == 1) {
    table_[hash & (numBuckets() - 1)] = nullptr;
    vt_->bktHdrRefDec(h);
  }
  --count_;
  bumpVersion();
  return true;
}

// Payloads are located with the map's own vt_; the vtable argument is not used. An absent key
// gives null.
HashMap2018LinkNodeBase* HashMap2018Generic::lookupNodeG(HashMap2018VTable const*,
                                                         HashHelper::KeyAndRhashSeedArg k) const {
  Found f = find(k.key, k.hash);
  return f.present ? f.header->slot(f.position, vt_->payloadSize) : nullptr;
}
HashMap2018LinkNodeBase* HashMap2018Generic::lookupNodeG(HashMap2018VTable const* vt,
                                                         HashHelper::KeyAndRhashLegacy k) const {
  return lookupNodeG(vt, HashHelper::KeyAndRhashSeedArg{k.key, k.hash});
}
HashMap2018LinkNodeBase* HashMap2018Generic::newMemberG(HashMap2018VTable const*,
                                                        HashHelper::KeyAndRhashSeedArg k,
                                                        HashMap2018LinkNodeBase* payload) {
  return insert(k.key, k.hash, payload);
}
HashMap2018LinkNodeBase* HashMap2018Generic::newMemberG(HashMap2018VTable const*,
                                                        HashHelper::KeyAndRhashLegacy k,
                                                        HashMap2018LinkNodeBase* payload) {
  return insert(k.key, k.hash, payload);
}
bool HashMap2018Generic::deleteMemberG(HashMap2018VTable const*, HashHelper::KeyAndRhashSeedArg k,
                                       HashMap2018LinkNodeBase* out) {
  return erase(k.key, k.hash, out);
}
bool HashMap2018Generic::deleteMemberG(HashMap2018VTable const*, HashHelper::KeyAndRhashLegacy k,
                                       HashMap2018LinkNodeBase* out) {
  return erase(k.key, k.hash, out);
}

// Iterators.

HashMap2018UnsafeIteratorConstGeneric::HashMap2018UnsafeIteratorConstGeneric(
    HashMap2018Generic const* map, HashMap2018VTable const* vt)
    : hashMap_(map), vt_(vt), bucket_(0), curr_(nullptr), slot_(0), reserved_(0),
      version_(map->version()) {
  // Stops at the first bucket present, which is known to hold at least one member because erase
  // drops empty ones. If there is none, curr_ stays null.
  for (; bucket_ < map->numBuckets(); ++bucket_) {
    if (auto* h = map->bucket(bucket_)) {
      curr_ = h->slot(0, vt->payloadSize);
      return;
    }
  }
}

// The version is not checked here, so the map must not change while such an iterator is in use.
// Calling it again at the end does nothing.
void HashMap2018UnsafeIteratorConstGeneric::advance() {
  if (!curr_) return;
  HashMap2018BucketHdr* h = hashMap_->bucket(bucket_);
  if (++slot_ < h->members()) {
    curr_ = h->slot(slot_, vt_->payloadSize);
    return;
  }
  curr_ = nullptr;
  slot_ = 0;
  while (++bucket_ < hashMap_->numBuckets()) {
    if (auto* b = hashMap_->bucket(bucket_)) {
      curr_ = b->slot(0, vt_->payloadSize);
      return;
    }
  }
}

HashMap2018IteratorGeneric::HashMap2018IteratorGeneric(HashMap2018Generic* map,
                                                       HashMap2018VTable const* vt)
    : hashMap_(map), vt_(vt), version_(map->version()) {
  settle();
}

HashMap2018IteratorGeneric::HashMap2018IteratorGeneric(HashMap2018Generic* map,
                                                       HashMap2018VTable const* vt,
                                                       HashHelper::KeyAndRhashSeedArg k)
    : hashMap_(map), vt_(vt), version_(map->version()) {
  at(k.key, k.hash);
}

HashMap2018IteratorGeneric::HashMap2018IteratorGeneric(HashMap2018Generic* map,
                                                       HashMap2018VTable const* vt,
                                                       HashHelper::KeyAndRhashLegacy k)
    : hashMap_(map), vt_(vt), version_(map->version()) {
  at(k.key, k.hash);
}

// An absent key leaves the iterator at the end, with bucket_ past the last bucket. Otherwise the
// slot is worked out from the payload's distance to slot 0: 32 bytes with 16-byte payloads is slot
// 2.
void HashMap2018IteratorGeneric::at(void const* key, std::uint32_t hash) {
  curr_ = nullptr;
  bucket_ = hashMap_->numBuckets();
  HashMap2018LinkNodeBase* p = hashMap_->lookupNodeG(vt_, HashHelper::KeyAndRhashSeedArg{key, hash});
  if (!p) return;
  bucket_ = hash & (hashMap_->numBuckets() - 1);
  HashMap2018BucketHdr* h = hashMap_->bucket(bucket_);
  slot_ = static_cast<std::uint32_t>((reinterpret_cast<char*>(p) -
                                      reinterpret_cast<char*>(h->slot(0, vt_->payloadSize))) /
                                     vt_->payloadSize);
  curr_ = p;
}

// Stands on (bucket_, slot_) or the next member after it.
void HashMap2018IteratorGeneric::settle() {
  curr_ = nullptr;
  // The slot goes back to 0 only when moving to another bucket. A slot equal to the member count,
  // as after stepping past the last one, therefore leads on to the next bucket.
  for (; bucket_ < hashMap_->numBuckets(); ++bucket_, slot_ = 0) {
    HashMap2018BucketHdr* h = hashMap_->bucket(bucket_);
    if (h && slot_ < h->members()) {
      curr_ = h->slot(slot_, vt_->payloadSize);
      return;
    }
  }
}

// After a change the place is kept, not the member: the same bucket and slot are looked up again,
// so erasing the current member leaves the iterator on the one that followed it. An iterator
// already at the end stays there, whatever is added.
HashMap2018LinkNodeBase* HashMap2018IteratorGeneric::currNodeNonStale() {
  if (curr_ && version_ != hashMap_->version()) {
    version_ = hashMap_->version();
    settle();
  }
  return curr_;
}

// The position is refreshed first, so that the step is taken from a bucket as it is now.
void HashMap2018IteratorGeneric::advance() {
  if (!currNodeNonStale()) return;
  ++slot_;
  settle();
}

}  // namespace Vorl

// ------------------------------------------- base-library reflection hooks

namespace Dulo {

// Makes the module's types findable by name through the registry; repeated calls add nothing.
int ModuleInspectData::loaded() const {
  Vorl::TypeRegistry::instance().loaded(this);
  return 0;
}

namespace Inspect {
// Identity is module and index, not name, so types of the same name in two modules are different.
bool InspectAtomicFnTableCommon::inspectVerifyType(void const*, TypeDescriptor a,
                                                   TypeDescriptor b) {
  return a.module == b.module && a.index == b.index;
}

// An empty type has no name to read and is reported as "?".
void throwNonHashableType(TypeDescriptor type) {
  auto t = Vorl::VorlType::of(type);
  InvalidArgumentException::throwException(
      String(fmt::format("type {} has no hash", t ? t.name() : std::string_view("?"))));
}
}  // namespace Inspect

void assertProtoBufMessage() {
  Impl::fatal("value type has no protocol-buffer form");
}

}  // namespace Dulo

namespace Vorl::Impl {

namespace {
// Each thread has its own stack of scopes, created by its first anchor, so a change announced on
// one thread is not seen on another.
thread_local std::vector<NotifyValuesAnchor::Scope>* scopes = nullptr;
}

// The scope stores bare pointers to the entity and both values, which must outlive the anchor.
NotifyValuesAnchor::NotifyValuesAnchor(Dulo::Node const* entity, Dulo::FieldId attr,
                                       void const* previous, void const* current,
                                       std::type_index type) {
  if (!scopes) scopes = new std::vector<Scope>;
  scopes->push_back(Scope{entity, attr, previous, current, type});
}

// Removes whatever is on top, so anchors must end in reverse order of creation and on the thread
// that made them, as stack objects do.
NotifyValuesAnchor::~NotifyValuesAnchor() { scopes->pop_back(); }

// Gives the innermost change in progress on this thread, or null outside any. The pointer leads
// into the vector, so it must not be kept beyond the next anchor's start or end.
NotifyValuesAnchor::Scope const* NotifyValuesAnchor::current() {
  return scopes && !scopes->empty() ? &scopes->back() : nullptr;
}

}  // namespace Vorl::Impl
