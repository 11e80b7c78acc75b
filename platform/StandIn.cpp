/*
 * Builds type modules at run time from plain descriptions of types, and copies single attributes
 * out of objects. module() first gathers the names into two text blocks, because each record holds
 * an offset into them, then lays down one type record and one interface per index, with the
 * attributes and enumerators of a type in one unbroken run. The result points into a heap block
 * that is kept for good. getStored() goes by the value type and offset in an attribute record.
 */
#include "platform/StandIn.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <string_view>

#include "types/Records.h"

namespace StandIn {

namespace {

// Sorted, NUL-terminated names; answers each name's offset.
struct Text {
  std::string bytes;
  // The transparent comparator lets at() look up a string_view without building a string.
  std::map<std::string, std::uint32_t, std::less<>> offsets;

  // Sorting and dropping duplicates stores each name once: b, a, b become the bytes of a and b,
  // each with its NUL, at offsets 0 and 2.
  explicit Text(std::vector<std::string> names) {
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    for (auto const& n : names) {
      offsets[n] = static_cast<std::uint32_t>(bytes.size());
      bytes += n;
      bytes += '\0';
    }
  }
  std::uint32_t at(std::string_view n) const { return offsets.find(n)->second; }
};

}  // namespace

Dulo::ModuleInspectData module(Dulo::ModuleInspectData const* self, char const* placeholder,
                               std::uint16_t count, std::vector<Type> given) {
  // An index that no given type names stays null and becomes a placeholder below. Each index must
  // be less than count; if two types share one, the later wins.
  std::vector<Type const*> byIndex(count, nullptr);
  for (auto const& t : given) byIndex[t.index] = &t;

  std::vector<std::string> typeNames{placeholder};
  std::vector<std::string> attrNames{""};
  for (auto const& t : given) {
    typeNames.emplace_back(t.name);
    for (auto const& a : t.attrs) attrNames.emplace_back(a.name);
    for (auto const& e : t.enumerators) attrNames.emplace_back(e.name);
  }
  // The records live as long as the process, kept by one static list.
  struct Records {
    Text typeText, attrText;
    std::vector<TypeRecord> types;
    std::vector<Dulo::Inspect::AttrRecord> attrs;
    std::vector<Dulo::Inspect::TypeRefEntry> refs;
    std::vector<InterfaceRecord> interfaces;
    Dulo::Inspect::CtorArgEntry noArgs[1] = {};
  };
  static auto* kept = new std::vector<Records*>;
  // The list holds pointers, so its growth never moves a Records block that a returned module
  // points into.
  auto* records = kept->emplace_back(new Records{Text(typeNames), Text(attrNames), {}, {}, {}, {}});
  Text* typeText = &records->typeText;
  Text* attrText = &records->attrText;
  auto* types = &records->types;
  auto* attrs = &records->attrs;
  auto* refs = &records->refs;
  auto* interfaces = &records->interfaces;
  auto* noArgs = records->noArgs;

  namespace R = VedeTypes::Gen::Records;
  for (std::uint16_t i = 0; i < count; ++i) {
    Type const* t = byIndex[i];
    if (!t) {
      types->push_back(R::type(0x1, typeText->at(placeholder), 1, 1, 0,
                               static_cast<std::uint16_t>(attrs->size()), 0, TypeRecord::kBaseNone));
      // Pushed for placeholders too, so that interfaces and types stay parallel by index.
      interfaces->push_back({});
      continue;
    }
    bool isEnum = t->typeBits == 0x10025;
    auto first = static_cast<std::uint16_t>(attrs->size());
    std::int16_t selfRef = -1;
    if (isEnum) {
      // Enumerators name their type by this position in refs, which is zero or more, whereas the
      // built-in codes getStored() handles are negative.
      selfRef = static_cast<std::int16_t>(refs->size());
      refs->push_back({self, i});
    }
    for (std::size_t k = 0; k < t->attrs.size(); ++k) {
      auto const& a = t->attrs[k];
      attrs->push_back(R::attr(static_cast<std::uint16_t>(2 + k), 0x1C00, 0x201,
                               attrText->at(a.name), a.valueType, 0, 0, -1, a.offset));
    }
    for (auto const& e : t->enumerators) {
      attrs->push_back(R::attr(static_cast<std::uint16_t>(attrs->size()), 0x2888, 0,
                               attrText->at(e.name), selfRef, e.value, 0, 0, 0xFFFF));
    }
    // With 5 records already present and a type of 2 attributes, first is 5 and n is 2.
    auto n = static_cast<std::uint16_t>(attrs->size() - first);
    std::uint16_t base = isEnum ? TypeRecord::kBaseEnum
                                : (t->typeBits == 0x40 ? TypeRecord::kBaseNode : TypeRecord::kBaseNone);
    types->push_back(
        R::type(t->typeBits, typeText->at(t->name), t->alignment, t->size, n, first, 0, base));
    interfaces->push_back(t->interface);
  }
  // Gives data() a real record to point at even when no type has attributes.
  if (attrs->empty()) attrs->push_back({});
  // The array pointers are taken only now, since an earlier push_back could have moved the arrays.
  return {types->data(),
          attrs->data(),
          noArgs,
          typeText->bytes.c_str(),
          attrText->bytes.c_str(),
          refs->empty() ? nullptr : refs->data(),
          interfaces->data(),
          R::countWord(count),
          0};
}

}  // namespace StandIn

namespace StandIn {

std::uint8_t getStored(void* result, void const* object, Dulo::FieldDescriptor field,
                       std::uint8_t op) {
  using namespace Dulo::Inspect;
  if (field.module == nullptr) return resultNoAttr;
  auto const& a = Vorl::attrRecord(field);
  if (!(a.flags & AttrRecord::kStored)) return resultNoAttr;
  if (op != opGet) return resultUnsupported;
  char const* p = static_cast<char const*>(object) + a.offset;
  switch (a.valueType) {
    case -5: std::memcpy(result, p, 1); return resultDone;
    case -7: std::memcpy(result, p, 2); return resultDone;
    case -9: std::memcpy(result, p, 4); return resultDone;
    case -11: std::memcpy(result, p, 8); return resultDone;
    case -13: *static_cast<bool*>(result) = *reinterpret_cast<bool const*>(p); return resultDone;
    // This assigns instead of copying bytes, so result must already hold a constructed
    // Dulo::String.
    case -18:
      *static_cast<Dulo::String*>(result) = *reinterpret_cast<Dulo::String const*>(p);
      return resultDone;
    default: return resultUnsupported;
  }
}

}  // namespace StandIn
