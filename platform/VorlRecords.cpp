// The type runtime's reading of type modules for text: rendering a value of
// any registered type, enumeration descriptions, the generic table of
// one-byte enumerations, and streamed assertions.
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/Vorl.h"

namespace Vorl {

namespace {

using Dulo::Inspect::AttrRecord;
using Dulo::Inspect::TypeRecord;

// Reads n little-endian bytes of an unsigned number.
std::uint64_t readUnsigned(void const* p, unsigned n) {
  // Starting from zero keeps the bytes above n clear, so bytes 34 12 with n = 2 give 0x1234. Sizes
  // above 8 are cut to 8 so the copy can't overrun v.
  std::uint64_t v = 0;
  std::memcpy(&v, p, n < 8 ? n : 8);
  return v;
}

// The four markers stand in the same field as a base reference, so any other value is taken as
// one.
bool isDerived(TypeRecord const& r) {
  return r.base != TypeRecord::kBaseNone && r.base != TypeRecord::kBaseNode &&
         r.base != TypeRecord::kBaseEntity && r.base != TypeRecord::kBaseEnum;
}

// The type and its bases, base-most first.
std::vector<VorlType> chainOf(VorlType t) {
  // Collected from the derived type upwards, then reversed so that base attributes are printed
  // first. A base that can't be resolved ends the chain early.
  std::vector<VorlType> chain{t};
  while (isDerived(chain.back().record())) {
    VorlType base = referencedType(chain.back().module, static_cast<std::int16_t>(chain.back().record().base));
    if (!base) break;
    chain.push_back(base);
  }
  return {chain.rbegin(), chain.rend()};
}

// The module travels with the record because its name offset and type codes mean something only
// within that module.
struct StoredAttr {
  Dulo::ModuleInspectData const* module;
  AttrRecord const* record;
};

// Reads straight from memory at the record's offset, counted from the start of the whole object
// even for an attribute declared by a base.
void writeAttrValue(StoredAttr const& a, void const* object, StrepWriter& w) {
  char const* p = static_cast<char const*>(object) + a.record->offset;
  switch (a.record->valueType) {
    case -5: w.value(static_cast<std::uint8_t>(readUnsigned(p, 1))); return;
    case -7: w.value(static_cast<std::uint16_t>(readUnsigned(p, 2))); return;
    case -9: w.value(static_cast<std::uint32_t>(readUnsigned(p, 4))); return;
    // The four bytes are read unsigned and the cast restores the sign: 0xFFFFFFFF becomes -1.
    case -10: w.value(static_cast<std::int32_t>(readUnsigned(p, 4))); return;
    case -11: w.value(readUnsigned(p, 8)); return;
    case -13: w.value(*reinterpret_cast<bool const*>(p)); return;
    case -18: w.value(*reinterpret_cast<Dulo::String const*>(p)); return;
    case -26: w.value(reinterpret_cast<Dulo::Duration const*>(p)->seconds); return;
    default: break;
  }
  // Other codes refer to a type of the module, rendered recursively. An unresolved one writes
  // nothing after its name.
  VorlType ref = referencedType(a.module, a.record->valueType);
  if (ref) writeStrep(ref, p, w);
}

// Writes the enumerator's name, or the plain number when no enumerator has that value.
void writeEnum(VorlType t, void const* value, StrepWriter& w) {
  auto v = static_cast<std::uint32_t>(readUnsigned(value, t.record().size()));
  EnumDescription const& d = enumDescriptionOf(t);
  if (Enumerator const* e = d.byValue(v))
    w.raw(e->name);
  else
    w.value(v);
}

}  // namespace

// Enumerations are settled first because their attribute records are enumerators, not fields.
void writeStrep(VorlType const& type, void const* value, StrepWriter& w) {
  if (type.record().base == TypeRecord::kBaseEnum) {
    writeEnum(type, value, w);
    return;
  }
  std::vector<StoredAttr> stored;
  bool anyRecords = false;
  for (VorlType t : chainOf(type)) {
    auto const& r = t.record();
    anyRecords = anyRecords || r.numAttrs != 0;
    for (unsigned i = r.firstAttr; i < unsigned(r.firstAttr) + r.numAttrs; ++i) {
      AttrRecord const& a = t.module->attrs[i];
      // Collections are left out, as writeAttrValue handles only single values found at an offset.
      if ((a.flags & AttrRecord::kStored) && !(a.flags & AttrRecord::kCollection))
        stored.push_back({t.module, &a});
    }
  }
  if (!anyRecords) {
    // A type described only by its operations renders itself.
    auto const* ops = static_cast<Dulo::Inspect::InspectAtomicFnTableRecord const*>(
        type.interface().operations);
    // Without an encoder nothing is written.
    if (ops && ops->encodeToString)
      w.raw(ops->encodeToString(value, type.descriptor(), 0).view());
    return;
  }
  auto nameOf = [](StoredAttr const& a) { return a.module->attrNames + a.record->nameOffset(); };
  if (stored.empty()) return;
  // A lone attribute called "value" marks a wrapper, written as its bare content without type or
  // attribute name. A lone attribute of another name still gets the full form.
  if (stored.size() == 1 && std::strcmp(nameOf(stored[0]), "value") == 0) {
    writeAttrValue(stored[0], value, w);
    return;
  }
  std::string typeName(type.name());
  w.open(typeName.c_str(), nameOf(stored[0]));
  writeAttrValue(stored[0], value, w);
  for (std::size_t i = 1; i < stored.size(); ++i) {
    w.sep(nameOf(stored[i]));
    writeAttrValue(stored[i], value, w);
  }
  w.close();
}

// Builds each description on first request and keeps it, keyed by module and type index, so the
// returned reference stays valid after the lock is released. Names point into the module's own
// tables, which must therefore outlive their use.
EnumDescription const& enumDescriptionOf(VorlType const& type) {
  struct Built {
    EnumDescription description;
    std::vector<Enumerator> enumerators;
  };
  // Mutex and map are allocated and not deleted, so they remain usable while other static objects
  // are destroyed at exit.
  static auto* mutex = new std::mutex;
  static auto* built =
      new std::map<std::pair<Dulo::ModuleInspectData const*, std::uint16_t>, std::unique_ptr<Built>>;
  std::lock_guard<std::mutex> lock(*mutex);
  auto& slot = (*built)[{type.module, type.index}];
  if (!slot) {
    slot = std::make_unique<Built>();
    auto const& r = type.record();
    for (unsigned i = r.firstAttr; i < unsigned(r.firstAttr) + r.numAttrs; ++i) {
      AttrRecord const& a = type.module->attrs[i];
      if (a.flags & AttrRecord::kEnumerator)
        slot->enumerators.push_back({type.module->attrNames + a.nameOffset(), a.extra});
    }
    // Filled only after the loop, because growing the vector could move its elements and leave
    // data() dangling. The vector sits beside the description in Built to keep that pointer valid.
    slot->description = {type.module->typeNames + r.nameOffset(), slot->enumerators.data(),
                         slot->enumerators.size()};
  }
  return slot->description;
}

// Runs when the helper goes out of scope, so the message is complete by then; the flush gets it
// out before the process may end.
SassertHelper::~SassertHelper() {
  std::string m = stream_.str();
  std::fprintf(stderr, "assertion \"%s\" failed: %s\n", condition_, m.c_str());
  std::fflush(stderr);
}

}  // namespace Vorl

namespace Dulo::Inspect {

namespace {

using U8 = std::uint8_t;

// Bridges the two descriptor types; the index is narrowed to 16 bits.
Vorl::VorlType refOf(TypeDescriptor t) { return {t.module, static_cast<std::uint16_t>(t.index)}; }

// Without a source the value becomes 0, the same value opDiffersFromDefault compares against.
void enumConstruct(void* target, void const* source) {
  *static_cast<U8*>(target) = source ? *static_cast<U8 const*>(source) : 0;
}
void enumDestroy(void*) {}
void enumDecode(void* target, String const& text, TypeDescriptor type, U8) {
  std::string_view v = text.view();
  Vorl::CharRangeCheckAllDataConsumed all(v.data(), v.data() + v.size());
  *static_cast<U8*>(target) = Vorl::EnumType<U8>::sequenceToValue(all.range(), refOf(type));
}
String enumEncode(void const* value, TypeDescriptor type, U8) {
  return Vorl::EnumType<U8>::stringValue(*static_cast<U8 const*>(value), refOf(type));
}
// Hashes the byte with a fixed seed of 0, so equal values hash alike.
std::uint32_t enumHash(void const* value, TypeDescriptor) {
  return Vorl::hashSingleAttr(0u, *static_cast<U8 const*>(value));
}

}  // namespace

// Entries are matched to the record's members by position, so their order matters. The two null
// slots offer no function.
const InspectAtomicFnTableRecord InspectEnumFnTable<U8>::fnTable = {
    &enumConstruct, &enumDestroy, &enumDecode, &enumEncode, nullptr, nullptr, &enumHash,
    &InspectAtomicFnTableCommon::inspectVerifyType};

// A one-byte enumeration has no attributes, so a request naming a field is turned away. For
// opEqual and opLess, key points at the right-hand operand, one byte as well, and the answer goes
// to result as a bool.
U8 InspectEnumFnTable<U8>::inspectOperation(void* result, void* object, FieldDescriptor field,
                                            U8 op, void* key, void*) {
  if (field.module) return resultNoAttr;
  U8 a = *static_cast<U8 const*>(object);
  switch (op) {
    case opDiffersFromDefault: *static_cast<bool*>(result) = a != 0; return resultDone;
    case opEqual: *static_cast<bool*>(result) = a == *static_cast<U8 const*>(key); return resultDone;
    case opLess: *static_cast<bool*>(result) = a < *static_cast<U8 const*>(key); return resultDone;
    default: return resultUnsupported;
  }
}

}  // namespace Dulo::Inspect

namespace Vorl {

void sassertFail(char const* condition, std::string const& message, char const* file,
                 unsigned line, char const* function) {
  {
    // Scoped so that the message is printed before standardAssertFail is reached.
    SassertHelper h(condition);
    h << message;
  }
  std::string quoted = std::string("\"") + condition + "\" == nullptr";
  standardAssertFail(quoted.c_str(), file, line, function);
}

}  // namespace Vorl
