// Generated from Sample.json by tools/vedegen.py: do not edit.
#include "Sample.gen.h"

#include <cstddef>
#include <ios>

Smp::Key::Key() : id_(), word_(7), color_() {}

Smp::Key::Key(std::uint16_t id, std::uint32_t word) : id_(id), word_(word), color_() {}

Smp::Key::Key(Vorl::CharRange& range) : id_(Vorl::desAttrPre<std::uint16_t>(range, "Smp::Key", "id")), word_(Vorl::desAttrIntra<std::uint32_t>(range, "word")), color_(Vorl::desAttrPost<Smp::Color>(range, "color")) { (void)range; }

bool Smp::Key::isEq(void const* a, void const* b) {
  auto const& x = *static_cast<Smp::Key const*>(a);
  auto const& y = *static_cast<Smp::Key const*>(b);
  return &x == &y || (Vorl::Gen::equal(x.id_, y.id_) && Vorl::Gen::equal(x.word_, y.word_) && Vorl::Gen::equal(x.color_, y.color_));
}

std::uint32_t Smp::Key::hash(std::uint32_t seed) const {
  Vorl::Hash h(seed);
  h.hashMix<sizeof(id_)>(id_);
  h.hashMix<sizeof(word_)>(word_);
  h.hashMix<4>(Vorl::Gen::keyHash<0>(color_));
  return h.result();
}

Smp::WideKey::WideKey() {}

Smp::WideKey::WideKey(std::uint16_t id, std::uint32_t word) : Smp::Key(id, word) {}

Smp::WideKey::WideKey(Vorl::CharRange& range) : Smp::Key(range) {}

Smp::Leaf::Leaf(std::uint16_t key, Smp::Color const& color) : key_(key), color_(color), hits_() {}

Smp::Leaf::~Leaf() {
  nodeFlagSet(Dulo::Node::kFlag29, false);
}

Smp::Tree::Tree() {}

Smp::Tree::~Tree() {
  nodeFlagSet(Dulo::Node::kFlag29, false);
  leavesDelAll();
}

Smp::Dir::Dir(Dulo::String const& name) : name_(name) {}

Smp::Dir::~Dir() {
  nodeFlagSet(Dulo::Node::kFlag29, false);
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
struct SampleRecords {
  using TypeRecord = Dulo::Inspect::TypeRecord;
  static constexpr Dulo::Inspect::TypeRecord types[] = {
      Vorl::Gen::Records::type(0x10025, 13, alignof(Smp::Color), sizeof(Smp::Color), 2, 0, 0, TypeRecord::kBaseEnum),
      Vorl::Gen::Records::type(0x10025, 42, alignof(Smp::Key::Mode), sizeof(Smp::Key::Mode), 2, 2, 0, TypeRecord::kBaseEnum),
      Vorl::Gen::Records::type(0x10401, 33, alignof(Smp::Key), sizeof(Smp::Key), 6, 4, 1, TypeRecord::kBaseNone),
      Vorl::Gen::Records::type(0x1, 77, alignof(Smp::WideKey), sizeof(Smp::WideKey), 1, 10, 1, 2),
      Vorl::Gen::Records::type(0x40, 57, alignof(Smp::Leaf), sizeof(Smp::Leaf), 3, 11, 4, TypeRecord::kBaseNode),
      Vorl::Gen::Records::type(0x40, 67, alignof(Smp::Tree), sizeof(Smp::Tree), 4, 14, 0, TypeRecord::kBaseNode),
      Vorl::Gen::Records::type(0x40, 24, alignof(Smp::Dir), sizeof(Smp::Dir), 2, 18, 7, TypeRecord::kBaseEntity),
  };
  static constexpr Dulo::Inspect::AttrRecord attrs[] = {
      Vorl::Gen::Records::attr(0, 0x2888, 0x0000, 96, 0, 0, 0, 0, 0xFFFF),  // red
      Vorl::Gen::Records::attr(1, 0x2888, 0x0000, 13, 0, 1, 0, 0, 0xFFFF),  // green
      Vorl::Gen::Records::attr(2, 0x2888, 0x0000, 77, 1, 0, 0, 0, 0xFFFF),  // off
      Vorl::Gen::Records::attr(3, 0x2888, 0x0000, 81, 1, 3, 0, 0, 0xFFFF),  // on
      Vorl::Gen::Records::attr(2, 0x2c00, 0x4201, 24, -7, 0, 0, -1, offsetof(Smp::Key, id_)),  // id
      Vorl::Gen::Records::attr(3, 0x1c00, 0x6201, 119, -9, 0, 0, -1, offsetof(Smp::Key, word_)),  // word
      Vorl::Gen::Records::attr(4, 0x1c00, 0x2201, 1, 0, 0, 0, -1, offsetof(Smp::Key, color_)),  // color
      Vorl::Gen::Records::attr(5, 0x1800, 0x0000, 110, -5, 0, 0, -1, 0xFFFF),  // top
      Vorl::Gen::Records::attr(6, 0x2808, 0x0000, 43, -7, 0, 0, -1, 0xFFFF),  // maxId
      Vorl::Gen::Records::attr(7, 0x0818, 0x0000, 38, 2, 0, 9, -1, 0xFFFF),  // make
      Vorl::Gen::Records::attr(130, 0x0810, 0x0000, 114, -13, 0, 0, -1, 0xFFFF),  // wide
      Vorl::Gen::Records::attr(130, 0x2c00, 0x4201, 27, -7, 0, 0, -1, offsetof(Smp::Leaf, key_)),  // key
      Vorl::Gen::Records::attr(131, 0x5c00, 0x4201, 1, 0, 0, 0, -1, offsetof(Smp::Leaf, color_)),  // color
      Vorl::Gen::Records::attr(132, 0x5c00, 0x0201, 19, -9, 0, 0, -1, offsetof(Smp::Leaf, hits_)),  // hits
      Vorl::Gen::Records::attr(130, 0x1c01, 0x0009, 105, -13, 0, 0, 4, 0xFFFF),  // tags
      Vorl::Gen::Records::attr(131, 0x0c01, 0x0001, 71, -18, 0, 0, -9, 0xFFFF),  // names
      Vorl::Gen::Records::attr(132, 0x1d21, 0x0001, 31, 3, 27, 4, -7, 0xFFFF),  // leaves
      Vorl::Gen::Records::attr(133, 0x0011, 0x0000, 88, -4, 0, 11, -1, 0xFFFF),  // rebuild
      Vorl::Gen::Records::attr(154, 0x0810, 0x0000, 60, -18, 0, 0, -1, 0xFFFF),  // nameString
      Vorl::Gen::Records::attr(258, 0x5c01, 0x0201, 49, 1, 0, 0, -5, 0xFFFF),  // modes
  };
  static constexpr Dulo::Inspect::CtorArgEntry ctorArgs[] = {
      Vorl::Gen::Records::ctorArg(0, 0),
      Vorl::Gen::Records::ctorArg(24, 90),
      Vorl::Gen::Records::ctorArg(119, 94),
      Vorl::Gen::Records::ctorArg(0, 0),
      Vorl::Gen::Records::ctorArg(27, 90),
      Vorl::Gen::Records::ctorArg(1, 13),
      Vorl::Gen::Records::ctorArg(0, 0),
      Vorl::Gen::Records::ctorArg(55, 0),
      Vorl::Gen::Records::ctorArg(0, 0),
      Vorl::Gen::Records::ctorArg(84, 94),
      Vorl::Gen::Records::ctorArg(0, 0),
      Vorl::Gen::Records::ctorArg(7, 98),
      Vorl::Gen::Records::ctorArg(100, 57),
      Vorl::Gen::Records::ctorArg(0, 0),
  };
  static constexpr char typeNames[] = "Dulo::String\0Smp::Color\0Smp::Dir\0Smp::Key\0Smp::Key::Mode\0Smp::Leaf\0Smp::Tree\0Smp::WideKey\0U16\0U32\0U8\0";
  static constexpr char attrNames[] = "\0color\0depth\0green\0hits\0id\0key\0leaves\0make\0maxId\0modes\0name\0nameString\0names\0off\0on\0raw\0rebuild\0red\0seed\0tags\0top\0wide\0word\0";
  static constexpr Dulo::Inspect::TypeRefEntry typeRefs[] = {
      {&sampleModule, 0},  // Smp::Color
      {&sampleModule, 1},  // Smp::Key::Mode
      {&sampleModule, 2},  // Smp::Key
      {&sampleModule, 4},  // Smp::Leaf
      {&bridgingVlanIdModule, 0},  // Bridging::VlanId
  };
  static constexpr Dulo::Inspect::InterfaceRecord interfaces[] = {
      {nullptr, nullptr, &Dulo::Inspect::InspectEnumFnTable<std::uint8_t>::fnTable, nullptr, &Dulo::Inspect::InspectEnumFnTable<std::uint8_t>::inspectOperation, nullptr},
      {nullptr, nullptr, &Dulo::Inspect::InspectEnumFnTable<std::uint8_t>::fnTable, nullptr, &Dulo::Inspect::InspectEnumFnTable<std::uint8_t>::inspectOperation, nullptr},
      {nullptr, nullptr, &Dulo::HideMe<Smp::Key>::valueOps, &Dulo::HideMe<Smp::Key>::genericIfConstructFromCtorArgs, &Dulo::HideMe<Smp::Key>::inspectOperation, nullptr},
      {nullptr, nullptr, &Dulo::HideMe<Smp::WideKey>::valueOps, &Dulo::HideMe<Smp::WideKey>::genericIfConstructFromCtorArgs, &Dulo::HideMe<Smp::WideKey>::inspectOperation, nullptr},
      {nullptr, nullptr, &Vorl::GenericIfImpl::GenericIfPtrInterfaceMethods<Dulo::Node>::vtable_, nullptr, &Dulo::HideMe<Smp::Leaf>::inspectOperation, nullptr},
      {nullptr, nullptr, &Vorl::GenericIfImpl::GenericIfPtrInterfaceMethods<Dulo::Node>::vtable_, &Dulo::HideMe<Smp::Tree>::genericIfConstructFromCtorArgs, &Dulo::HideMe<Smp::Tree>::inspectOperation, &Dulo::HideMe<Smp::Tree>::genericIfIterator},
      {&Dulo::HideMe<Smp::Dir>::newEntityForDir, nullptr, &Vorl::GenericIfImpl::GenericIfPtrInterfaceMethods<Vorl::Entity>::vtable_, &Dulo::HideMe<Smp::Dir>::genericIfConstructFromCtorArgs, &Dulo::HideMe<Smp::Dir>::inspectOperation, &Dulo::HideMe<Smp::Dir>::genericIfIterator},
  };
};
#pragma GCC diagnostic pop

const Dulo::ModuleInspectData sampleModule = {
    SampleRecords::types, SampleRecords::attrs, SampleRecords::ctorArgs, SampleRecords::typeNames, SampleRecords::attrNames,
    SampleRecords::typeRefs, SampleRecords::interfaces, Vorl::Gen::Records::countWord(7), 0};

std::uint8_t Dulo::HideMe<Smp::Key>::inspectOperation(void* result, void* object, Dulo::FieldDescriptor field,
                                       std::uint8_t op, void* key, void* value) {
  if (!field.module) {
    return Vorl::Gen::Reflect::wholeValue(result, *static_cast<Smp::Key const*>(object), op, key);
  }
  switch (field.fieldId()) {
    case 7: return Vorl::Gen::Reflect::staticFunction<Smp::Key::A_make>(result, op, value);
    default: break;
  }
  auto& o = Vorl::Gen::Reflect::objectOf<Smp::Key>(object);
  (void)o; (void)result; (void)op; (void)key; (void)value;
  switch (field.fieldId()) {
    case 2: return Vorl::Gen::Reflect::fixedField<Smp::Key::A_id>(result, o, op);
    case 3: return Vorl::Gen::Reflect::settableField<Smp::Key::A_word>(result, o, op, value);
    case 4: return Vorl::Gen::Reflect::settableField<Smp::Key::A_color>(result, o, op, value);
    case 5: return Vorl::Gen::Reflect::computed<Smp::Key::A_top>(result, o, op, value);
    case 6: return Vorl::Gen::Reflect::constant<Smp::Key::A_maxId>(result, op);
    default: return Dulo::Inspect::resultNoAttr;
  }
}

void Dulo::HideMe<Smp::Key>::genericIfConstructFromCtorArgs(void* result, void* const* args) {
  (void)args;
  ::new (result) Smp::Key(*static_cast<std::uint16_t const*>(args[0]), *static_cast<std::uint32_t const*>(args[1]));
}

std::uint8_t Dulo::HideMe<Smp::WideKey>::inspectOperation(void* result, void* object, Dulo::FieldDescriptor field,
                                       std::uint8_t op, void* key, void* value) {
  if (!field.module) {
    if (op == Dulo::Inspect::opDiffersFromDefault) return Dulo::Inspect::resultUnsupported;
    if (op == Dulo::Inspect::opLess) return Dulo::Inspect::resultUnsupported;
    return Vorl::Gen::Reflect::wholeValue(result, *static_cast<Smp::WideKey const*>(object), op, key);
  }
  auto& o = Vorl::Gen::Reflect::objectOf<Smp::WideKey>(object);
  (void)o; (void)result; (void)op; (void)key; (void)value;
  switch (field.fieldId()) {
    case 130: return Vorl::Gen::Reflect::function<Smp::WideKey::A_wide>(result, o, op, value);
    default: return Dulo::Inspect::resultNoAttr;
  }
}

void Dulo::HideMe<Smp::WideKey>::genericIfConstructFromCtorArgs(void* result, void* const* args) {
  (void)args;
  ::new (result) Smp::WideKey(*static_cast<std::uint16_t const*>(args[0]), *static_cast<std::uint32_t const*>(args[1]));
}

std::uint8_t Dulo::HideMe<Smp::Leaf>::inspectOperation(void* result, void* object, Dulo::FieldDescriptor field,
                                       std::uint8_t op, void* key, void* value) {
  if (!field.module) return Dulo::Inspect::resultNoAttr;
  auto& o = Vorl::Gen::Reflect::objectOf<Smp::Leaf>(object);
  (void)o; (void)result; (void)op; (void)key; (void)value;
  switch (field.fieldId()) {
    case 130: return Vorl::Gen::Reflect::fixedField<Smp::Leaf::A_key>(result, o, op);
    case 131: return Vorl::Gen::Reflect::settableField<Smp::Leaf::A_color>(result, o, op, value);
    case 132: return Vorl::Gen::Reflect::settableField<Smp::Leaf::A_hits>(result, o, op, value);
    default: return Dulo::Inspect::resultNoAttr;
  }
}

std::uint8_t Dulo::HideMe<Smp::Tree>::inspectOperation(void* result, void* object, Dulo::FieldDescriptor field,
                                       std::uint8_t op, void* key, void* value) {
  if (!field.module) return Dulo::Inspect::resultNoAttr;
  auto& o = Vorl::Gen::Reflect::objectOf<Smp::Tree>(object);
  (void)o; (void)result; (void)op; (void)key; (void)value;
  switch (field.fieldId()) {
    case 130: return Vorl::Gen::Reflect::set<Smp::Tree::A_tags>(result, o, field, op, key, value);
    case 131: return Vorl::Gen::Reflect::map<Smp::Tree::A_names>(result, o, op, key, value);
    case 132: return Vorl::Gen::Reflect::children<Smp::Tree::A_leaves>(result, o, op, key, value);
    case 133: return Vorl::Gen::Reflect::function<Smp::Tree::A_rebuild>(result, o, op, value);
    default: return Dulo::Inspect::resultNoAttr;
  }
}

void* Dulo::HideMe<Smp::Tree>::genericIfIterator(void* object, void** start, Dulo::FieldDescriptor field,
                                 void const** callbacks) {
  auto& o = Vorl::Gen::Reflect::objectOf<Smp::Tree>(object);
  switch (field.fieldId()) {
    case 130: *callbacks = &iteratorCallbacks_; return Vorl::Gen::Reflect::newIterator<Smp::Tree::A_tags>(o, start);
    case 131: *callbacks = &iteratorCallbacks_; return Vorl::Gen::Reflect::newIterator<Smp::Tree::A_names>(o, start);
    case 132: *callbacks = &iteratorCallbacks_; return Vorl::Gen::Reflect::newIterator<Smp::Tree::A_leaves>(o, start);
    default: return nullptr;
  }
}

bool Dulo::HideMe<Smp::Tree>::iterObj(Dulo::FieldDescriptor attr, void const* iterator, void* out) {
  switch (attr.fieldId()) {
    case 130: return Vorl::Gen::Reflect::iterObj<Smp::Tree::A_tags>(iterator, out);
    case 131: return Vorl::Gen::Reflect::iterObj<Smp::Tree::A_names>(iterator, out);
    case 132: return Vorl::Gen::Reflect::iterObj<Smp::Tree::A_leaves>(iterator, out);
    default: return false;
  }
}

bool Dulo::HideMe<Smp::Tree>::iterKey(Dulo::FieldDescriptor attr, void const* iterator, void* out) {
  switch (attr.fieldId()) {
    case 130: return Vorl::Gen::Reflect::iterKey<Smp::Tree::A_tags>(iterator, out);
    case 131: return Vorl::Gen::Reflect::iterKey<Smp::Tree::A_names>(iterator, out);
    case 132: return Vorl::Gen::Reflect::iterKey<Smp::Tree::A_leaves>(iterator, out);
    default: return false;
  }
}

bool Dulo::HideMe<Smp::Tree>::iterNonnull(Dulo::FieldDescriptor, void const* iterator) { return Vorl::Gen::Reflect::iterNonnull(iterator); }
void Dulo::HideMe<Smp::Tree>::iterInc(Dulo::FieldDescriptor, void* iterator) { Vorl::Gen::Reflect::iterInc(iterator); }
void Dulo::HideMe<Smp::Tree>::iterDel(Dulo::FieldDescriptor, void* iterator) { Vorl::Gen::Reflect::iterDel(iterator); }
const Dulo::Inspect::IteratorCallbacks Dulo::HideMe<Smp::Tree>::iteratorCallbacks_ = {
    &iterObj, &iterKey, &iterNonnull, &iterInc, &iterDel};

void Dulo::HideMe<Smp::Tree>::genericIfConstructFromCtorArgs(void* result, void* const* args) {
  (void)args;
  ::new (result) Dulo::Ptr<Dulo::Node>(Smp::Tree::TreeIs());
}

std::uint8_t Dulo::HideMe<Smp::Dir>::inspectOperation(void* result, void* object, Dulo::FieldDescriptor field,
                                       std::uint8_t op, void* key, void* value) {
  if (!field.module) return Dulo::Inspect::resultNoAttr;
  auto& o = Vorl::Gen::Reflect::objectOf<Smp::Dir>(object);
  (void)o; (void)result; (void)op; (void)key; (void)value;
  switch (field.fieldId()) {
    case 154: return Vorl::Gen::Reflect::call<Smp::Dir::A_nameString>(result, o, op);
    case 258: return Vorl::Gen::Reflect::map<Smp::Dir::A_modes>(result, o, op, key, value);
    default: return Dulo::Inspect::resultNoAttr;
  }
}

void* Dulo::HideMe<Smp::Dir>::genericIfIterator(void* object, void** start, Dulo::FieldDescriptor field,
                                 void const** callbacks) {
  auto& o = Vorl::Gen::Reflect::objectOf<Smp::Dir>(object);
  switch (field.fieldId()) {
    case 258: *callbacks = &iteratorCallbacks_; return Vorl::Gen::Reflect::newIterator<Smp::Dir::A_modes>(o, start);
    default: return nullptr;
  }
}

bool Dulo::HideMe<Smp::Dir>::iterObj(Dulo::FieldDescriptor attr, void const* iterator, void* out) {
  switch (attr.fieldId()) {
    case 258: return Vorl::Gen::Reflect::iterObj<Smp::Dir::A_modes>(iterator, out);
    default: return false;
  }
}

bool Dulo::HideMe<Smp::Dir>::iterKey(Dulo::FieldDescriptor attr, void const* iterator, void* out) {
  switch (attr.fieldId()) {
    case 258: return Vorl::Gen::Reflect::iterKey<Smp::Dir::A_modes>(iterator, out);
    default: return false;
  }
}

bool Dulo::HideMe<Smp::Dir>::iterNonnull(Dulo::FieldDescriptor, void const* iterator) { return Vorl::Gen::Reflect::iterNonnull(iterator); }
void Dulo::HideMe<Smp::Dir>::iterInc(Dulo::FieldDescriptor, void* iterator) { Vorl::Gen::Reflect::iterInc(iterator); }
void Dulo::HideMe<Smp::Dir>::iterDel(Dulo::FieldDescriptor, void* iterator) { Vorl::Gen::Reflect::iterDel(iterator); }
const Dulo::Inspect::IteratorCallbacks Dulo::HideMe<Smp::Dir>::iteratorCallbacks_ = {
    &iterObj, &iterKey, &iterNonnull, &iterInc, &iterDel};

Dulo::Ptr<Vorl::Entity> Dulo::HideMe<Smp::Dir>::newEntityForDir(Dulo::String const& name, void* args) {
  if (args) Vorl::throwNewEntityArgsException({&sampleModule, 6});
  return Dulo::ptrIsImpl<Smp::Dir>(name);
}

void Dulo::HideMe<Smp::Dir>::genericIfConstructFromCtorArgs(void* result, void* const* args) {
  (void)args;
  ::new (result) Dulo::Ptr<Dulo::Node>(Dulo::ptrIsImpl<Smp::Dir>(*static_cast<Dulo::String const*>(args[0])));
}

void registerUnit_Sample() {
  static std::ios_base::Init streams;
  sampleModule.loaded();
}

namespace {
[[maybe_unused]] int const registered = (registerUnit_Sample(), 0);
}
