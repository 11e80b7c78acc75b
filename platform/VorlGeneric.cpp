// The runtime's generic access to types it knows only from their modules.
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include <fmt/format.h>

#include "platform/Vorl.h"

namespace Vorl {

namespace {

using namespace Dulo::Inspect;

// Type codes as attribute records carry them in valueType and keyType. Negative codes name these
// built-ins, while zero and up go to referencedType, so the sign alone picks the path in
// GenericValue.
enum Builtin : std::int16_t {
  kU8 = -5, kU16 = -7, kU32 = -9, kS32 = -10, kU64 = -11, kBool = -13, kString = -18,
  kSeconds = -26,
};

// Turns a runtime code into a static type: f gets a null pointer that serves only as a type tag
// and must not be dereferenced. The return type is deduced, so f has to return the same type for
// every case.
template <class F>
auto withBuiltin(std::int16_t code, F&& f) {
  switch (code) {
    case kU8: return f(static_cast<std::uint8_t*>(nullptr));
    case kU16: return f(static_cast<std::uint16_t*>(nullptr));
    case kU32: return f(static_cast<std::uint32_t*>(nullptr));
    case kS32: return f(static_cast<std::int32_t*>(nullptr));
    case kU64: return f(static_cast<std::uint64_t*>(nullptr));
    case kBool: return f(static_cast<bool*>(nullptr));
    case kString: return f(static_cast<Dulo::String*>(nullptr));
    case kSeconds: return f(static_cast<Dulo::Duration*>(nullptr));
    default:
      Dulo::InvalidArgumentException::throwException(
          Dulo::String(fmt::format("built-in type code {} is not supported", code)));
  }
}

// Values of a type with this bit are held through a NodePtr rather than in place, which decides
// how storage is constructed, destroyed and printed below.
bool isCounted(VorlType t) { return (t.record().typeBits() & 0x40) != 0; }

using NodePtr = Dulo::Ptr<Dulo::Node>;

}  // namespace

GenericValue::GenericValue(Dulo::ModuleInspectData const* module, std::int16_t code)
    : GenericValue(code < 0 ? VorlType{} : referencedType(module, code)) {
  // For a negative code the delegated constructor got an empty VorlType, so it only pointed
  // storage_ at inline_ and returned. The built-in is then constructed there, and the size
  // assertion guarantees that it fits.
  if (code >= 0) return;
  builtin_ = code;
  withBuiltin(code, [&](auto* tag) {
    using T = std::remove_pointer_t<decltype(tag)>;
    static_assert(sizeof(T) <= sizeof inline_);
    ::new (storage_) T();
    return 0;
  });
}

// Leaves storage_ holding a constructed value: a null NodePtr for a counted type, otherwise
// whatever the type's own construct makes without a source. An empty type constructs nothing.
GenericValue::GenericValue(VorlType type) : type_(type), storage_(inline_) {
  if (!type_) return;
  if (isCounted(type_)) {
    ::new (storage_) NodePtr();
    return;
  }
  std::size_t size = type_.record().size();
  if (size > sizeof inline_) {
    // aligned_alloc wants a size that is a multiple of the alignment, so 40 bytes are rounded up
    // to (40 + 15) / 16 * 16 = 48.
    storage_ = std::aligned_alloc(16, (size + 15) / 16 * 16);
    if (!storage_) throw std::bad_alloc();
  }
  type_.valueOps().construct(storage_, nullptr);
}

// Mirrors the constructors: the same tests in the same order pick the destructor that matches what
// was constructed. The value must be destroyed before its memory is released, and only storage
// that left inline_ came from the heap.
GenericValue::~GenericValue() {
  if (builtin_ < 0) {
    withBuiltin(builtin_, [&](auto* tag) {
      using T = std::remove_pointer_t<decltype(tag)>;
      static_cast<T*>(storage_)->~T();
      return 0;
    });
  } else if (type_) {
    if (isCounted(type_))
      static_cast<NodePtr*>(storage_)->~NodePtr();
    else
      type_.valueOps().destroy(storage_);
  }
  if (storage_ != inline_) std::free(storage_);
}

bool GenericValue::counted() const { return builtin_ == 0 && type_ && isCounted(type_); }

// A held node is written by the type it reports through typeData(), not by the declared type_, and
// a null pointer reads "null". Other values use the built-in conversion or their type's
// encodeToString.
Dulo::String GenericValue::text() const {
  if (builtin_ < 0) {
    return withBuiltin(builtin_, [&](auto* tag) {
      using T = std::remove_pointer_t<decltype(tag)>;
      return VorlDulo::Impl::valueToStrep(*static_cast<T const*>(storage_));
    });
  }
  if (counted()) {
    auto const& p = *static_cast<NodePtr const*>(storage_);
    if (!p) return Dulo::String("null");
    StrepWriter w;
    writeStrep(p->typeData(), p.ptr(), w);
    return w.take();
  }
  return type_.valueOps().encodeToString(storage_, type_.descriptor(), 0);
}

// Replaces the value in place. For built-ins the text is converted before the assignment, so a
// conversion that throws leaves the old value as it was. Counted types are refused with an
// exception.
void GenericValue::parse(Dulo::String const& text) {
  if (builtin_ < 0) {
    withBuiltin(builtin_, [&](auto* tag) {
      using T = std::remove_pointer_t<decltype(tag)>;
      *static_cast<T*>(storage_) = strepToValue<T>(text);
      return 0;
    });
    return;
  }
  if (counted())
    Dulo::InvalidArgumentException::throwException(
        Dulo::String(fmt::format("{} is not parsed from text", type_.name())));
  type_.valueOps().decodeFromString(storage_, text, type_.descriptor(), 0);
}

namespace Generic {

// The module's constructor function writes a NodePtr into raw bytes. Those bytes have no
// destructor of their own, so the pointer is moved out and then destroyed by hand.
Dulo::Ptr<Dulo::Node> create(VorlType type, void* const* args) {
  auto construct = type.interface().constructFromCtorArgs;
  if (!construct || !isCounted(type))
    Dulo::InvalidArgumentException::throwException(
        Dulo::String(fmt::format("{} cannot be created generically", type.name())));
  alignas(NodePtr) unsigned char slot[sizeof(NodePtr)];
  construct(slot, args);
  auto* p = std::launder(reinterpret_cast<NodePtr*>(slot));
  NodePtr result = std::move(*p);
  p->~NodePtr();
  return result;
}

// Resolves the name through the registry and forwards args untouched; an unknown name throws.
Dulo::Ptr<Dulo::Node> create(std::string_view typeName, void* const* args) {
  VorlType t = TypeRegistry::instance().type(typeName);
  if (!t)
    Dulo::InvalidArgumentException::throwException(
        Dulo::String(fmt::format("no type {}", typeName)));
  return create(t, args);
}

// An id the type doesn't have gives resultNoAttr without reaching the type's inspectOperation;
// otherwise that operation's result code is passed on.
std::uint8_t inspect(VorlType type, void* object, Dulo::FieldId id, std::uint8_t op, void* result,
                     void* key, void* value) {
  Dulo::FieldDescriptor f = TypeRegistry::instance().attribute(type, id);
  if (!f.module) return resultNoAttr;
  return type.interface().inspectOperation(result, object, f, op, key, value);
}

// Members of a bit set carry a bool as their value, whatever the record's valueType says.
std::int16_t valueCode(Dulo::FieldDescriptor f) {
  auto const& a = attrRecord(f);
  return (a.attrBits() & AttrRecord::kBitSet) ? std::int16_t(kBool) : a.valueType;
}

// Walks a collection through the callbacks its module supplies. An unknown field, a type without
// an iterator function or a null iterator all mean that f is not called.
void forEachMember(VorlType type, void* object, Dulo::FieldId id,
                   std::function<void(GenericValue&, GenericValue&)> const& f,
                   void const* startKey) {
  Dulo::FieldDescriptor d = TypeRegistry::instance().attribute(type, id);
  auto iteratorFn = type.interface().iterator;
  if (!d.module || !iteratorFn) return;
  void const* callbacks = nullptr;
  void* start = const_cast<void*>(startKey);
  // The iterator function takes the address of the start key pointer, so null here says that no
  // start key was given. It also fills in callbacks, which is read only once an iterator came
  // back.
  void* it = iteratorFn(object, startKey ? &start : nullptr, d, &callbacks);
  if (!it) return;
  auto const& cb = *static_cast<IteratorCallbacks const*>(callbacks);
  // Gives the iterator back on every way out, including an exception thrown by f.
  struct Release {
    IteratorCallbacks const& cb;
    Dulo::FieldDescriptor d;
    void* it;
    ~Release() { cb.iterDel(d, it); }
  } release{cb, d, it};
  auto const& rec = attrRecord(d);
  for (; cb.iterNonnull(d, it); cb.iterInc(d, it)) {
    // Both are built anew for each member and die at the end of the step, so f must copy what it
    // wants to keep.
    GenericValue key(d.module, rec.keyType);
    GenericValue value(d.module, valueCode(d));
    cb.iterKey(d, it, key.data());
    cb.iterObj(d, it, value.data());
    f(key, value);
  }
}

}  // namespace Generic

namespace {

// The type and its bases, base-most first.
std::vector<VorlType> chainOf(VorlType type) {
  // Each base reference is resolved against the module of the type that names it, since bases may
  // live in other modules. For C derived from B derived from A the walk collects C, B, A and
  // returns A, B, C.
  std::vector<VorlType> chain{type};
  while (chain.back().record().base < TypeRecord::kBaseEnum) {
    VorlType base = referencedType(chain.back().module,
                                   static_cast<std::int16_t>(chain.back().record().base));
    if (!base) break;
    chain.push_back(base);
  }
  return {chain.rbegin(), chain.rend()};
}

// The declaring type is kept because the field must later be read through that type's interface,
// not the most derived one's.
struct Stored {
  VorlType declaredBy;
  Dulo::FieldDescriptor field;
};

}  // namespace

void writeStrep(VorlType type, void const* value, StrepWriter& w) {
  auto const& t = type.record();
  bool node = isCounted(type);
  std::vector<VorlType> chain = chainOf(type);
  // The attributes with storage, base first: computed attributes, functions
  // and constants have no text form.
  std::vector<Stored> stored;
  // Counts records of any kind, stored or not, to tell a type without records from one whose
  // records merely have nothing to print.
  bool anyRecords = false;
  for (VorlType c : chain) {
    auto const& r = c.record();
    anyRecords = anyRecords || r.numAttrs != 0;
    for (unsigned i = r.firstAttr; i < unsigned(r.firstAttr) + r.numAttrs; ++i) {
      auto f = Dulo::FieldDescriptor::of(c.module, static_cast<std::uint16_t>(i));
      auto const& a = attrRecord(f);
      if ((a.flags & AttrRecord::kServed) && (a.flags & AttrRecord::kStored)) stored.push_back({c, f});
    }
  }
  // Enumerations and value types without records have no fields to walk, so their own encoder
  // writes them. Nodes never take this path.
  if (!node && (!anyRecords || t.base == TypeRecord::kBaseEnum)) {
    w.raw(type.valueOps().encodeToString(value, type.descriptor(), 0).view());
    return;
  }
  // The inspection calls take a mutable pointer even for reading, hence the const_cast.
  void* object = node ? static_cast<void*>(const_cast<Dulo::Node*>(static_cast<Dulo::Node const*>(value)))
                      : const_cast<void*>(value);
  std::string typeName(type.name());
  if (stored.empty()) {
    // A value of constants only is the empty text, the only one it reads.
    if (node) {
      w.raw(typeName);
      w.raw("()");
    }
    return;
  }
  // One stored field of a value type is written alone, as its parser reads it.
  bool single = !node && stored.size() == 1 &&
                !(attrRecord(stored[0].field).flags & AttrRecord::kCollection);
  bool first = true;
  for (auto const& [c, f] : stored) {
    auto const& a = attrRecord(f);
    std::string name(attrName(f));
    if (!single) {
      if (first) w.open(typeName.c_str(), name.c_str());
      else w.sep(name.c_str());
    }
    first = false;
    if (a.flags & AttrRecord::kCollection) {
      bool set = (a.attrBits() & AttrRecord::kBitSet) != 0;
      bool firstMember = true;
      w.raw("{");
      // Lookup is by id in the declaring type c. A set comes out as {1, 2} and a map as {1: 5, 2:
      // 6}; counted members are written by their value alone, without the key.
      Generic::forEachMember(c, object, a.id, [&](GenericValue& k, GenericValue& v) {
        if (!firstMember) w.raw(", ");
        firstMember = false;
        if (v.counted()) {
          w.raw(v.text().view());
        } else {
          w.raw(k.text().view());
          if (!set) {
            w.raw(": ");
            w.raw(v.text().view());
          }
        }
      });
      w.raw("}");
    } else {
      // opGet fills a default-constructed value, whose text() comes back into writeStrep when it
      // holds a node, so nested nodes are written recursively.
      GenericValue v(f.module, a.valueType);
      c.interface().inspectOperation(v.data(), object, f, opGet, nullptr, nullptr);
      w.raw(v.text().view());
    }
  }
  if (!single) w.close();
}

}  // namespace Vorl
