// Vorl: the type runtime the generated types are registered with.
//
// Process-local stand-in for the runtime: the text cursor and parse guards,
// value rendering, enumerations, hashing, allocation tracking, type
// references and the registry that type modules are loaded into, entities
// and the generic in-process hash maps.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <new>
#include <string_view>
#include <typeindex>
#include <typeinfo>
#include <vector>

#include "platform/Dulo.h"

namespace Vorl {

// ------------------------------------------- text cursor and parse guards
//
// One text syntax serves the renderer (value rendering, below) and the
// parsers, so that what one prints the other reads back:
//   numbers            decimal, '-' before a negative one (parsers also take
//                      0x and hexadecimal digits)
//   bool               true or false
//   double             the shortest text that reads back to the same number
//   strings            "..." with \" \\ \n \r \t and \xHH escapes
//   enumerations       the enumerator's name (parsers also take its number)
//   generated values   Type::Name(first=..., second=..., last=...), each
//                      attribute in declaration order; a value type of one
//                      attribute is that attribute's value alone
// Parsers allow spaces around the delimiters inside a value, never text
// after it. Malformed text raises Dulo::ParseException; a number outside its
// type's range raises Dulo::RangeException, which the attribute readers raise
// again naming the attribute it was read for.

class CharRange {
 public:
  CharRange(char const* begin, char const* end) : start_(begin), cur_(begin), end_(end) {}
  explicit CharRange(std::string_view text) : CharRange(text.data(), text.data() + text.size()) {}

  char const* start() const { return start_; }
  char const* current() const { return cur_; }
  char const* end() const { return end_; }
  bool atEnd() const { return cur_ == end_; }
  std::size_t offset() const { return static_cast<std::size_t>(cur_ - start_); }
  std::string_view rest() const { return {cur_, static_cast<std::size_t>(end_ - cur_)}; }
  char peek() const { return cur_ == end_ ? '\0' : *cur_; }
  void advance(std::size_t n) { cur_ += n < rest().size() ? n : rest().size(); }

  void skipSpace();
  // Consumes c after optional spaces; answers whether it was there.
  bool tryConsume(char c);
  void need(char c);
  // A name (letters, digits, '_' and "::"), not followed by a name character.
  void needName(std::string_view name);
  // The run of characters that may form a number or a word; may be empty.
  std::string_view token();

  // "Type(first=": the opening of a text form up to its first value.
  void needPre(char const* typeName, char const* attribute);
  // ", attr=": the separator and name before a further value.
  void needSep(char const* attribute);
  // ")": the closing of a text form.
  void needPost();

  [[noreturn]] void parseError(std::string_view expected) const;
  [[noreturn]] void trailingTextError() const;

 private:
  char const* start_;
  char const* cur_;
  char const* end_;
};

// Parsers of the built-in values; the pointer only selects the overload.
// Integers are instantiated for the 8- to 64-bit types of both signs.
bool sequenceToValue(CharRange& range, bool*);
template <class I>
  requires std::is_integral_v<I> && (!std::is_same_v<I, bool>)
I sequenceToValue(CharRange& range, I*);
template <class F>
  requires std::is_floating_point_v<F>
F sequenceToValue(CharRange& range, F*);
Dulo::String sequenceToValue(CharRange& range, Dulo::String*);

// Checks, when destroyed, that the whole text was consumed. The check is
// skipped while an exception leaves the parse, so that the first error is
// the one reported.
class CharRangeCheckAllDataConsumed {
 public:
  CharRangeCheckAllDataConsumed(char const* begin, char const* end)
      : range_(begin, end), exceptions_(std::uncaught_exceptions()) {}
  CharRangeCheckAllDataConsumed(CharRangeCheckAllDataConsumed const&) = delete;
  CharRangeCheckAllDataConsumed& operator=(CharRangeCheckAllDataConsumed const&) = delete;
  ~CharRangeCheckAllDataConsumed() noexcept(false) {
    if (std::uncaught_exceptions() > exceptions_) return;
    if (!range_.atEnd()) range_.trailingTextError();
  }

  CharRange& range() { return range_; }

 private:
  CharRange range_;
  int exceptions_;
};

// Held while the last attribute of a text form is read; its destruction
// consumes the closing, unless an exception is leaving.
class DesAttrPost {
 public:
  explicit DesAttrPost(CharRange* range)
      : range_(range), exceptions_(std::uncaught_exceptions()) {}
  DesAttrPost(DesAttrPost const&) = delete;
  DesAttrPost& operator=(DesAttrPost const&) = delete;
  ~DesAttrPost() noexcept(false) {
    if (std::uncaught_exceptions() > exceptions_) return;
    range_->needPost();
  }

 private:
  CharRange* range_;
  int exceptions_;
};

// Raises a range error again, naming the attribute it was read for.
[[noreturn]] void rethrowFromDeserializeAttr(Dulo::RangeException const& error,
                                             char const* attribute);

// One value of T at the cursor: T's text constructor, else the
// sequenceToValue overload for T (built-in, or found with T's namespace).
template <class T>
T parseValue(CharRange& range) {
  if constexpr (std::is_constructible_v<T, CharRange&>) {
    return T(range);
  } else {
    return sequenceToValue(range, static_cast<T*>(nullptr));
  }
}

template <class T>
T deserializeAttr(CharRange& range, char const* attribute) {
  try {
    return parseValue<T>(range);
  } catch (Dulo::ParseException const&) {
    throw;  // malformed text is not a range error of the attribute
  } catch (Dulo::RangeException const& e) {
    rethrowFromDeserializeAttr(e, attribute);
  }
}

template <class T>
T desAttrPre(CharRange& range, char const* typeName, char const* attribute) {
  range.needPre(typeName, attribute);
  return deserializeAttr<T>(range, attribute);
}

template <class T>
T desAttrIntra(CharRange& range, char const* attribute) {
  range.needSep(attribute);
  return deserializeAttr<T>(range, attribute);
}

template <class T>
T desAttrPost(CharRange& range, char const* attribute) {
  range.needSep(attribute);
  DesAttrPost closing(&range);
  return deserializeAttr<T>(range, attribute);
}

}  // namespace Vorl

namespace Vorl {
// A span of seconds as the type records hold it.
using Seconds = Dulo::Duration;
}  // namespace Vorl

namespace Dulo {
// A duration's text form is its number of seconds.
inline Duration sequenceToValue(Vorl::CharRange& range, Duration*) {
  return Duration(Vorl::sequenceToValue(range, static_cast<double*>(nullptr)));
}
}  // namespace Dulo

namespace Vorl {

// The value whose text form is the whole of `text`.
template <class T>
T strepToValue(Dulo::String const& text, T* = nullptr) {
  std::string_view v = text.view();
  CharRangeCheckAllDataConsumed all(v.data(), v.data() + v.size());
  return parseValue<T>(all.range());
}

// ----------------------------------------------------- value rendering

// Writes text forms in the syntax above. The type runtime renders a value of
// a referenced type attribute by attribute through it: open() with the
// first attribute, sep() before each further one, close() after the last;
// a type of one attribute writes only its value.
class StrepWriter {
 public:
  void open(char const* typeName, char const* firstAttribute);
  void sep(char const* attribute);
  void close() { text_ += ')'; }
  void raw(std::string_view text) { text_.append(text.data(), text.size()); }

  void value(bool v) { raw(v ? "true" : "false"); }
  void value(std::uint8_t v) { number(v); }
  void value(std::uint16_t v) { number(v); }
  void value(std::uint32_t v) { number(v); }
  void value(std::uint64_t v) { number(v); }
  void value(std::int8_t v) { number(v); }
  void value(std::int16_t v) { number(v); }
  void value(std::int32_t v) { number(v); }
  void value(std::int64_t v) { number(v); }
  void value(float v);
  void value(double v);
  void value(std::string_view v);  // quoted
  void value(Dulo::String const& v) { value(v.view()); }
  void value(Dulo::Duration v) { value(v.seconds); }  // a number of seconds
  void value(char const* v) { value(std::string_view(v ? v : "")); }

  std::string_view text() const { return text_; }
  Dulo::String take() { return Dulo::String(std::move(text_)); }

 private:
  void number(std::uint64_t v);
  void number(std::int64_t v);
  template <class I>
  void number(I v) {
    if constexpr (std::is_signed_v<I>) number(static_cast<std::int64_t>(v));
    else number(static_cast<std::uint64_t>(v));
  }

  std::string text_;
};

}  // namespace Vorl

namespace VorlDulo::Impl {

// The text form of a built-in value.
template <class T>
  requires requires(Vorl::StrepWriter& w, T const& v) { w.value(v); }
Dulo::String valueToStrep(T const& value) {
  Vorl::StrepWriter w;
  w.value(value);
  return w.take();
}

// The text form of a value of a referenced type. The reference's own
// namespace supplies `writeStrep(type, value, writer)`, which renders the
// value's attributes from its type's records.
template <class TypeRef>
Dulo::String valueToStrep(TypeRef const& type, void const* value) {
  Vorl::StrepWriter w;
  writeStrep(type, value, w);
  return w.take();
}

}  // namespace VorlDulo::Impl

namespace Vorl {

// -------------------------------------------------------- enumerations

struct Enumerator {
  char const* name;
  std::uint32_t value;
};

// What the enumeration support needs of an enumeration type. A type
// reference's namespace supplies `enumDescriptionOf(type)`, which the
// registry answers from the module's enumerator records; a description
// also serves as its own reference.
struct EnumDescription {
  char const* typeName;
  Enumerator const* enumerators;
  std::size_t count;

  Enumerator const* byValue(std::uint32_t value) const;
  Enumerator const* byName(std::string_view name) const;
};

inline EnumDescription const& enumDescriptionOf(EnumDescription const& d) { return d; }

template <class U>
struct EnumType;

// One-byte enumerations.
template <>
struct EnumType<std::uint8_t> {
  // Raise Dulo::RangeException when no enumerator has the value or name.
  template <class Ref>
  static std::uint8_t instance(std::uint32_t value, Ref const& type) {
    return instanceOf(value, enumDescriptionOf(type));
  }
  template <class Ref>
  static std::uint8_t instance(std::string_view name, Ref const& type) {
    return instanceOf(name, enumDescriptionOf(type));
  }
  template <class Ref>
  static std::ostream& operatorLessLess(std::ostream& os, std::uint8_t value, Ref const& type) {
    return streamOf(os, value, enumDescriptionOf(type));
  }
  // A name or a number at the cursor.
  template <class Ref>
  static std::uint8_t sequenceToValue(CharRange& range, Ref const& type) {
    return parseOf(range, enumDescriptionOf(type));
  }
  // The enumerator's name; a value without one prints as its number.
  template <class Ref>
  static Dulo::String stringValue(std::uint8_t value, Ref const& type) {
    return textOf(value, enumDescriptionOf(type));
  }

  static std::uint8_t instanceOf(std::uint32_t value, EnumDescription const& d);
  static std::uint8_t instanceOf(std::string_view name, EnumDescription const& d);
  static std::ostream& streamOf(std::ostream& os, std::uint8_t value, EnumDescription const& d);
  static std::uint8_t parseOf(CharRange& range, EnumDescription const& d);
  static Dulo::String textOf(std::uint8_t value, EnumDescription const& d);
};

// ------------------------------------------------------------- hashing

// Incremental 32-bit hash: started from a seed (state seed, 0, 0), fed
// values of a fixed number of bytes of their little-endian form, finished by
// result(). A pure function of the seed and the bytes fed, the same in every
// process and on both targets, since shared tables order their chains by it.
class Hash {
 public:
  explicit Hash(std::uint32_t seed) : a_(seed), b_(0), c_(0) {}

  // Mixes the low N bytes of v (zero-extended when v is narrower).
  template <unsigned N, class V>
  void hashMix(V const& v) {
    static_assert(N >= 1 && N <= 8, "mix 1 to 8 bytes");
    static_assert(std::is_trivially_copyable_v<V>);
    std::uint64_t bits = 0;
    std::memcpy(&bits, &v, sizeof(V) < N ? sizeof(V) : N);
    mixWord(bits, N);
  }
  void hashBytes(void const* data, std::size_t n);

  std::uint32_t result() const {
    std::uint32_t a = a_, b = b_, c = c_ + length_;
    finish(a, b, c);
    return c;
  }

 private:
  static std::uint32_t rot(std::uint32_t x, int k) { return (x << k) | (x >> (32 - k)); }
  static void mix(std::uint32_t& a, std::uint32_t& b, std::uint32_t& c) {
    a -= c; a ^= rot(c, 4);  c += b;
    b -= a; b ^= rot(a, 6);  a += c;
    c -= b; c ^= rot(b, 8);  b += a;
    a -= c; a ^= rot(c, 16); c += b;
    b -= a; b ^= rot(a, 19); a += c;
    c -= b; c ^= rot(b, 4);  b += a;
  }
  static void finish(std::uint32_t& a, std::uint32_t& b, std::uint32_t& c) {
    c ^= b; c -= rot(b, 14);
    a ^= c; a -= rot(c, 11);
    b ^= a; b -= rot(a, 25);
    c ^= b; c -= rot(b, 16);
    a ^= c; a -= rot(c, 4);
    b ^= a; b -= rot(a, 14);
    c ^= b; c -= rot(b, 24);
  }
  void mixWord(std::uint64_t bits, unsigned n) {
    a_ += static_cast<std::uint32_t>(bits);
    b_ += static_cast<std::uint32_t>(bits >> 32);
    c_ += n;
    length_ += n;
    mix(a_, b_, c_);
  }

  std::uint32_t a_, b_, c_;
  std::uint32_t length_ = 0;
};

// The hash of one unsigned number (all its bytes) or of a text, from a seed.
template <class V>
  requires std::is_unsigned_v<V> && (sizeof(V) <= 8)
std::uint32_t hashSingleAttr(std::uint32_t seed, V v) {
  Hash h(seed);
  h.hashMix<sizeof(V)>(v);
  return h.result();
}
inline std::uint32_t hashSingleAttr(std::uint32_t seed, std::string_view text) {
  Hash h(seed);
  h.hashBytes(text.data(), text.size());
  return h.result();
}

namespace HashHelper {
// The process's hash seed, drawn once per process: in-process collections
// hash with it so that their layout differs from one process to the next.
std::uint32_t hashSeed32();
}  // namespace HashHelper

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

  static VorlType of(Dulo::Inspect::TypeDescriptor t) {
    return {t.module, static_cast<std::uint16_t>(t.index)};
  }
  explicit operator bool() const { return module != nullptr; }
  Dulo::Inspect::TypeRecord const& record() const { return module->types[index]; }
  Dulo::Inspect::InterfaceRecord const& interface() const { return module->interfaces[index]; }
  // The value operation table of a value or enumeration type.
  Dulo::Inspect::InspectAtomicFnTableRecord const& valueOps() const {
    return *static_cast<Dulo::Inspect::InspectAtomicFnTableRecord const*>(interface().operations);
  }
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

// The enumerators of an enumeration type, read from its enumerator records
// (the enumeration support's hook).
EnumDescription const& enumDescriptionOf(VorlType type);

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
  // The entity's own name; a directory entity answers the name it was
  // created with, any other entity the empty name.
  virtual Dulo::String entityName() const { return Dulo::String(); }

  Entity* parent() const { return parent_; }
  void parentIs(Dulo::Ptr<Entity> const& parent) {
    parent_ = parent.ptr();
    handleParent(parent);
  }

 private:
  Entity* parent_ = nullptr;
};

// The entity's own name (what entityName answers).
Dulo::String fetchName(Dulo::Ptr<Entity const> const& entity);

// A counted node that subscribes to a publisher on behalf of its owner.
// Switched on, it is told of the publisher's changes (onAttribute) and of
// the end of use of the publisher's node (onZeroReferences), which it then
// takes over: the node is not deleted by the runtime.
class NotifieeConst : public Dulo::Node, public Dulo::Subscriber {
 public:
  NotifieeConst() = default;
  NotifieeConst(NotifieeConst const&) = delete;
  Vorl::VorlType typeData() const override { return {}; }
  virtual void isRegisteredNotifieeIs(bool) const {}
  virtual void onZeroReferences() {}
  virtual void onAttribute(Dulo::FieldId, void const*) {}

  bool hasNotificationActive() const { return active_; }
  void hasNotificationActiveIs(bool on) { active_ = on; }

  void onChange(Dulo::Publisher const&, Dulo::FieldId attr, void const* key, void const*,
                Dulo::KeyEqualFn) override {
    if (active_) onAttribute(attr, key);
  }
  bool onLastUser() override {
    if (!active_) return false;
    onZeroReferences();
    return true;
  }

 private:
  bool active_ = false;
};


// The readable name of a C++ type ("Hardware::Vede::CounterHwKeyMapTable");
// the mangled name when it cannot be demangled. A non-null status receives
// the demangler's status (0 on success).
std::string demangleStdString(std::type_info const& type, int* status);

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
static_assert(offsetof(HashMap2018NodeSourceColl, numRuns) == 2);
static_assert(offsetof(HashMap2018NodeSourceColl, runs) == 4);
static_assert(offsetof(HashMap2018NodeSourceColl::Run, count) == 4);
static_assert(offsetof(HashMap2018NodeSourceColl::Run, first) == 8);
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
#if defined(__i386__)
static_assert(offsetof(HashMap2018UnsafeIteratorConstGeneric, curr_) == 12);
static_assert(offsetof(HashMap2018UnsafeIteratorConstGeneric, version_) == 24);
#endif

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

// ------------------------------------------ generic access by the runtime
// What the runtime does with a type it knows only from its module: hold a
// value of it, create it from constructor arguments, read and change its
// attributes by id, iterate its collections and print or parse it. All of
// it goes through the records and the types' own entry points.

// A value of any type a record names: a built-in (by its code), a value
// type (through its value operation table) or a counted node or entity,
// held as Dulo::Ptr<Dulo::Node>.
class GenericValue {
 public:
  GenericValue(Dulo::ModuleInspectData const* module, std::int16_t code);
  explicit GenericValue(VorlType type);
  GenericValue(GenericValue const&) = delete;
  GenericValue& operator=(GenericValue const&) = delete;
  ~GenericValue();

  void* data() { return storage_; }
  void const* data() const { return storage_; }
  template <class T>
  T& as() {
    return *static_cast<T*>(data());
  }
  std::int16_t builtin() const { return builtin_; }
  VorlType type() const { return type_; }
  bool counted() const;

  Dulo::String text() const;
  // Replaces the value with the one `text` is the whole text form of.
  void parse(Dulo::String const& text);

 private:
  std::int16_t builtin_ = 0;  // negative: a built-in code
  VorlType type_;
  alignas(16) unsigned char inline_[32];
  void* storage_;
};

namespace Generic {
// Creation through the type's construction from constructor arguments;
// `args` point to the arguments in the order of its list.
Dulo::Ptr<Dulo::Node> create(VorlType type, void* const* args = nullptr);
Dulo::Ptr<Dulo::Node> create(std::string_view typeName, void* const* args = nullptr);

// One inspect operation on attribute `id` of an object of `type`; 2 when the
// type has no such attribute.
std::uint8_t inspect(VorlType type, void* object, Dulo::FieldId id, std::uint8_t op,
                     void* result, void* key = nullptr, void* value = nullptr);
// A node's own type and object pointer, as the runtime hands them to glue.
inline std::uint8_t inspect(Dulo::Node& node, Dulo::FieldId id, std::uint8_t op, void* result,
                            void* key = nullptr, void* value = nullptr) {
  return inspect(node.typeData(), static_cast<Dulo::Node*>(&node), id, op, result, key, value);
}

// The value (or key) type an attribute record names.
std::int16_t valueCode(Dulo::FieldDescriptor f);

// Each member of a collection attribute: key and value (true for a set).
void forEachMember(VorlType type, void* object, Dulo::FieldId id,
                   std::function<void(GenericValue& key, GenericValue& value)> const& f,
                   void const* startKey = nullptr);
}  // namespace Generic

// The text form of a value of a referenced type (the renderer's hook): the
// attributes with storage in declaration order, those of its bases first,
// collections as {member, ...} or {key: value, ...}, counted members as
// their own text forms; a value type's only stored field alone, and a value
// type without stored attributes as the empty text.
void writeStrep(VorlType type, void const* value, StrepWriter& w);

// ---------------------------------------------------------- enumerations
// The runtime's generic value operations and reflection of one-byte
// enumerations; the type they act on comes with every call.
}  // namespace Vorl

namespace Dulo::Inspect {
template <class U>
struct InspectEnumFnTable;

template <>
struct InspectEnumFnTable<std::uint8_t> {
  static const InspectAtomicFnTableRecord fnTable;
  // Whole value: 11 differs from 0, 12 equal, 13 less; an enumerator
  // record answers its value to get.
  static std::uint8_t inspectOperation(void* result, void* object, FieldDescriptor field,
                                       std::uint8_t op, void* key, void* value);
};
}  // namespace Dulo::Inspect

namespace Vorl {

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

namespace Vorl::Impl {

// The type runtime's notify-values scope: while one is open, a notification
// of the attribute `attr` of `entity` carries the previous and the new
// value (either may be absent). Scopes nest; the innermost is current.
class NotifyValuesAnchor {
 public:
  struct Scope {
    Dulo::Node const* entity;
    Dulo::FieldId attr;
    void const* previous;
    void const* current;
    std::type_index type;
  };

  NotifyValuesAnchor(Dulo::Node const* entity, Dulo::FieldId attr, void const* previous,
                     void const* current, std::type_index type);
  NotifyValuesAnchor(NotifyValuesAnchor const&) = delete;
  NotifyValuesAnchor& operator=(NotifyValuesAnchor const&) = delete;
  ~NotifyValuesAnchor();

  // The innermost open scope of this thread; null when none is open.
  static Scope const* current();
};

}  // namespace Vorl::Impl

// ======================================================================
// Streamed assertions of generated types.

#include <sstream>
#include <string>

namespace Vorl {

// A streamed assertion: the message is streamed in and reported, with the
// condition, when the helper is destroyed; the standard assertion failure
// follows at once at the caller.
class SassertHelper {
 public:
  explicit SassertHelper(char const* condition) : condition_(condition) {}
  SassertHelper(SassertHelper const&) = delete;
  SassertHelper& operator=(SassertHelper const&) = delete;
  ~SassertHelper();

  template <class T>
  SassertHelper& operator<<(T const& v) {
    stream_ << v;
    return *this;
  }

 private:
  char const* condition_;
  std::ostringstream stream_;
};

// Reports a streamed assertion's message through a SassertHelper, then
// fails the standard assertion "\"condition\" == nullptr" at the given
// place.
[[noreturn]] void sassertFail(char const* condition, std::string const& message, char const* file,
                              unsigned line, char const* function);

}  // namespace Vorl
