// Generated from Sample.json by tools/vedegen.py: do not edit.
#pragma once

#include "types/Framework.h"
#include "platform/Bridging.h"

extern const Dulo::ModuleInspectData sampleModule __asm__("_Sample_5a3b1e_vorlModule");
struct SampleRecords;

#include "types/BitFields.h"

namespace Smp { enum class Color : std::uint8_t; }
namespace Smp { class Key; }
namespace Smp { class WideKey; }
namespace Smp { class Leaf; }
namespace Smp { class Tree; }
namespace Smp { class Dir; }

namespace Smp {

enum class Color : std::uint8_t {
  red = 0,
  green = 1,
};
Color ColorInstance(std::uint32_t value);
Color ColorInstance(Dulo::String const& name);

inline Vorl::VorlType vorlTypeOf(Color const*) { return {&sampleModule, 0}; }
inline Color ColorInstance(std::uint32_t value) {
  return Color(Vorl::EnumType<std::uint8_t>::instance(value, vorlTypeOf(static_cast<Color const*>(nullptr))));
}
inline Color ColorInstance(Dulo::String const& name) {
  return Color(Vorl::EnumType<std::uint8_t>::instance(name.view(), vorlTypeOf(static_cast<Color const*>(nullptr))));
}
inline Color sequenceToValue(Vorl::CharRange& range, Color*) {
  return Color(Vorl::EnumType<std::uint8_t>::sequenceToValue(range, vorlTypeOf(static_cast<Color const*>(nullptr))));
}
inline Dulo::String stringValue(Color v) {
  return Vorl::EnumType<std::uint8_t>::stringValue(std::uint8_t(v), vorlTypeOf(static_cast<Color const*>(nullptr)));
}
inline std::ostream& operator<<(std::ostream& os, Color const& v) {
  return Vorl::EnumType<std::uint8_t>::operatorLessLess(os, std::uint8_t(v), vorlTypeOf(static_cast<Color const*>(nullptr)));
}

}  // namespace Smp

template <>
struct fmt::formatter<Smp::Color> : ObFmt::ValueFormatter<Smp::Color> {};

namespace Smp {

class Key {
 public:
  enum class Mode : std::uint8_t {
    off = 0,
    on = 3,
  };
  static Mode ModeInstance(std::uint32_t value);
  static Mode ModeInstance(Dulo::String const& name);

  Key();
  Key(std::uint16_t id, std::uint32_t word);
  explicit Key(Vorl::CharRange& range);
  static bool isEq(void const* a, void const* b);
  friend bool operator==(Key const& a, Key const& b) { return isEq(&a, &b); }
  friend std::strong_ordering operator<=>(Key const& a, Key const& b) {
    if (auto c = a.id_ <=> b.id_; c != 0) return c;
    if (auto c = a.word_ <=> b.word_; c != 0) return c;
    if (auto c = a.color_ <=> b.color_; c != 0) return c;
    return std::strong_ordering::equal;
  }
  std::uint32_t hash(std::uint32_t seed) const;

  std::uint16_t const& id() const { return id_; }
  std::uint32_t const& word() const { return word_; }
  void wordIs(std::uint32_t v) { word_ = v; }
  Smp::Color const& color() const { return color_; }
  void colorIs(Smp::Color const& v) { color_ = v; }
  std::uint8_t top() const { return Vorl::Gen::bitsOf<std::uint8_t, 24, 8>(word()); }
  void topIs(std::uint8_t v) { wordIs(Vorl::Gen::bitsIs<24, 8>(word(), v)); }
  static constexpr std::uint16_t maxId() { return std::uint16_t(4095); }
  static Smp::Key make(std::uint32_t raw);  // hand-written

 private:
  friend struct Dulo::HideMe<Key>;
  friend struct ::SampleRecords;
  struct Attrs {
    using This_ = Key;
    static constexpr bool kHasPublisher = false;
  };
  struct A_id : Attrs {
    static constexpr Dulo::FieldId id = 2;
    static std::uint16_t& field(This_& o) { return o.id_; }
    static std::uint16_t const& field(This_ const& o) { return o.id_; }
  };
  struct A_word : Attrs {
    static constexpr Dulo::FieldId id = 3;
    static std::uint32_t& field(This_& o) { return o.word_; }
    static std::uint32_t const& field(This_ const& o) { return o.word_; }
    static void set(This_& o, std::uint32_t v) { o.wordIs(v); }
  };
  struct A_color : Attrs {
    static constexpr Dulo::FieldId id = 4;
    static Smp::Color& field(This_& o) { return o.color_; }
    static Smp::Color const& field(This_ const& o) { return o.color_; }
    static void set(This_& o, Smp::Color const& v) { o.colorIs(v); }
  };
  struct A_top : Attrs {
    static constexpr Dulo::FieldId id = 5;
    static std::uint8_t get(This_ const& o) { return o.top(); }
    static void set(This_& o, std::uint8_t v) { o.topIs(v); }
  };
  struct A_maxId : Attrs { static std::uint16_t value() { return Key::maxId(); } };
  struct A_make : Attrs {
    static constexpr Dulo::FieldId id = 7;
    static constexpr bool kServed = true;
    static constexpr bool kReturns = true;
    static void call(void* const* args, void* result) {
      (void)args; (void)result;
      *static_cast<Smp::Key*>(result) = This_::make(*static_cast<std::uint32_t const*>(args[0]));
    }
  };
  std::uint16_t id_;
  std::uint32_t word_;
  Smp::Color color_;
};

inline Vorl::VorlType vorlTypeOf(Key const*) { return {&sampleModule, 2}; }

inline Vorl::VorlType vorlTypeOf(Key::Mode const*) { return {&sampleModule, 1}; }
inline Key::Mode Key::ModeInstance(std::uint32_t value) {
  return Key::Mode(Vorl::EnumType<std::uint8_t>::instance(value, vorlTypeOf(static_cast<Key::Mode const*>(nullptr))));
}
inline Key::Mode Key::ModeInstance(Dulo::String const& name) {
  return Key::Mode(Vorl::EnumType<std::uint8_t>::instance(name.view(), vorlTypeOf(static_cast<Key::Mode const*>(nullptr))));
}
inline Key::Mode sequenceToValue(Vorl::CharRange& range, Key::Mode*) {
  return Key::Mode(Vorl::EnumType<std::uint8_t>::sequenceToValue(range, vorlTypeOf(static_cast<Key::Mode const*>(nullptr))));
}
inline Dulo::String stringValue(Key::Mode v) {
  return Vorl::EnumType<std::uint8_t>::stringValue(std::uint8_t(v), vorlTypeOf(static_cast<Key::Mode const*>(nullptr)));
}
inline std::ostream& operator<<(std::ostream& os, Key::Mode const& v) {
  return Vorl::EnumType<std::uint8_t>::operatorLessLess(os, std::uint8_t(v), vorlTypeOf(static_cast<Key::Mode const*>(nullptr)));
}

}  // namespace Smp

template <>
struct fmt::formatter<Smp::Key::Mode> : ObFmt::ValueFormatter<Smp::Key::Mode> {};

template <>
struct fmt::formatter<Smp::Key> : ObFmt::ValueFormatter<Smp::Key> {};

template <>
struct Dulo::HideMe<Smp::Key> {
  static std::uint8_t inspectOperation(void* result, void* object, Dulo::FieldDescriptor field,
                                       std::uint8_t op, void* key, void* value);
  static void genericIfConstructFromCtorArgs(void* result, void* const* args);
  static constexpr auto const& valueOps =
      Dulo::Inspect::InspectAtomicFnTable<Smp::Key, false, false, 2>::fnTable;
};

namespace Smp {

class WideKey : public Smp::Key {
 public:
  WideKey();
  WideKey(std::uint16_t id, std::uint32_t word);
  explicit WideKey(Vorl::CharRange& range);

  bool wide() const { return word() > 0xFFFF; }

 private:
  friend struct Dulo::HideMe<WideKey>;
  friend struct ::SampleRecords;
  struct Attrs {
    using This_ = WideKey;
    static constexpr bool kHasPublisher = false;
  };
  struct A_wide : Attrs {
    static constexpr Dulo::FieldId id = 130;
    static constexpr bool kServed = true;
    static constexpr bool kReturns = true;
    static void call(This_& o, void* const* args, void* result) {
      (void)o; (void)args; (void)result;
      *static_cast<bool*>(result) = o.wide();
    }
  };
};

inline Vorl::VorlType vorlTypeOf(WideKey const*) { return {&sampleModule, 3}; }

}  // namespace Smp

template <>
struct fmt::formatter<Smp::WideKey> : ObFmt::ValueFormatter<Smp::WideKey> {};

template <>
struct Dulo::HideMe<Smp::WideKey> {
  static std::uint8_t inspectOperation(void* result, void* object, Dulo::FieldDescriptor field,
                                       std::uint8_t op, void* key, void* value);
  static void genericIfConstructFromCtorArgs(void* result, void* const* args);
  static constexpr auto const& valueOps =
      Dulo::Inspect::InspectAtomicFnTable<Smp::WideKey, false, false, 0>::fnTable;
};

namespace Smp {

class Leaf : public Dulo::Node {
 public:
  Leaf(std::uint16_t key, Smp::Color const& color);
  ~Leaf() override;
  static void operator delete(void* p) { Dulo::releaseCreated<Leaf>(p); }
  Vorl::VorlType typeData() const override { return {&sampleModule, 4}; }
  Dulo::Publisher* publisher() const override { return &publisher_; }
  static inline Vorl::AllocTrackTypeInfo* memAllocationTracker_ = nullptr;

  std::uint16_t const& key() const { return key_; }

  Smp::Color const& color() const { return color_; }
  void colorIs(Smp::Color const& v) { Vorl::Gen::scalarIs<A_color>(*this, v); }

  std::uint32_t const& hits() const { return hits_; }
  void hitsIs(std::uint32_t v) { Vorl::Gen::scalarIs<A_hits>(*this, v); }
  std::uint32_t hitsInc(std::uint32_t d) { return Vorl::Gen::counterAdd<A_hits>(*this, d, true); }
  std::uint32_t hitsDec(std::uint32_t d) { return Vorl::Gen::counterAdd<A_hits>(*this, d, false); }

 private:
  friend struct Dulo::HideMe<Leaf>;
  friend struct ::SampleRecords;
  struct Attrs {
    using This_ = Leaf;
    static constexpr bool kHasPublisher = true;
    static Dulo::Publisher const& publisherOf(This_ const& o) { return o.publisher_; }
  };
  struct A_key : Attrs {
    static constexpr Dulo::FieldId id = 130;
    static std::uint16_t& field(This_& o) { return o.key_; }
    static std::uint16_t const& field(This_ const& o) { return o.key_; }
  };
  struct A_color : Attrs {
    static constexpr Dulo::FieldId id = 131;
    static Smp::Color& field(This_& o) { return o.color_; }
    static Smp::Color const& field(This_ const& o) { return o.color_; }
    static void set(This_& o, Smp::Color const& v) { o.colorIs(v); }
  };
  struct A_hits : Attrs {
    static constexpr Dulo::FieldId id = 132;
    static std::uint32_t& field(This_& o) { return o.hits_; }
    static std::uint32_t const& field(This_ const& o) { return o.hits_; }
    static void set(This_& o, std::uint32_t v) { Vorl::Gen::scalarIs<A_hits>(o, v); }
  };

  std::uint16_t key_;
  Smp::Color color_;
  std::uint32_t hits_;
  mutable Dulo::Publisher publisher_;
};

}  // namespace Smp

template <>
struct Dulo::HideMe<Smp::Leaf> {
  static std::uint8_t inspectOperation(void* result, void* object, Dulo::FieldDescriptor field,
                                       std::uint8_t op, void* key, void* value);
};

namespace Smp {

class Tree : public Dulo::Node {
 public:
  Tree();
  ~Tree() override;
  static void operator delete(void* p) { Dulo::releaseCreated<Tree>(p); }
  Vorl::VorlType typeData() const override { return {&sampleModule, 5}; }
  static Dulo::Ptr<Tree> TreeIs() { return Dulo::ptrIsImpl<Tree>(); }
  static inline Vorl::AllocTrackTypeInfo* memAllocationTracker_ = nullptr;

  struct HN_Tags : Vorl::Hm2018NE<0x1234u, Bridging::VlanId, void, Vorl::HashMap2018Alloc(1)> {
    using Hm2018NE::Hm2018NE;
    static inline Vorl::AllocTrackTypeInfo* memAllocationTracker_ = nullptr;
  };
  using TagsColl = Vorl::HashMap2018<HN_Tags, Bridging::VlanId, void>;
  TagsColl const& tags() const { return tags_; }
  bool tagsHas(Bridging::VlanId const& k) const { return Vorl::Gen::has<A_tags>(*this, k); }
  void tagsIs(Bridging::VlanId const& k) { Vorl::Gen::setIs<A_tags>(*this, k); }
  bool tagsDel(Bridging::VlanId const& k) { return Vorl::Gen::setDel<A_tags>(*this, k); }
  void tagsDelAll() { Vorl::Gen::delAll<A_tags>(*this); }

  struct HN_Names : Vorl::Hm2018NE<0x0u, std::uint32_t, Dulo::String, Vorl::HashMap2018Alloc(1)> {
    using Hm2018NE::Hm2018NE;
    static inline Vorl::AllocTrackTypeInfo* memAllocationTracker_ = nullptr;
  };
  using NamesColl = Vorl::HashMap2018<HN_Names, std::uint32_t, Dulo::String>;
  NamesColl const& names() const { return names_; }
  Dulo::String names(std::uint32_t k) const { return Vorl::Gen::mapValue<A_names>(*this, k); }
  bool namesHas(std::uint32_t k) const { return Vorl::Gen::has<A_names>(*this, k); }
  void namesIs(std::uint32_t k, Dulo::String const& v) { Vorl::Gen::mapIs<A_names>(*this, k, v); }
  Dulo::String namesDel(std::uint32_t k) { return Vorl::Gen::mapDel<A_names>(*this, k); }
  void namesDelAll() { Vorl::Gen::delAll<A_names>(*this); }

  struct LeavesKeyFunktor {
    std::uint16_t operator()(Dulo::Ptr<Leaf> const& m) const { return m->key(); }
  };
  struct HN_Leaves : Vorl::Hm2018NI<0x0u, std::uint16_t, Dulo::Ptr<Leaf>, LeavesKeyFunktor, Vorl::HashMap2018Alloc(1)> {
    using Hm2018NI::Hm2018NI;
    static inline Vorl::AllocTrackTypeInfo* memAllocationTracker_ = nullptr;
  };
  using LeavesColl = Vorl::HashMap2018<HN_Leaves, std::uint16_t, Dulo::Ptr<Leaf>>;
  LeavesColl const& leaves() const { return leaves_; }
  Dulo::Ptr<Leaf> leaves(std::uint16_t k) const { return Vorl::Gen::childOf<A_leaves>(*this, k); }
  Dulo::Ptr<Leaf> leavesIs(std::uint16_t key, Smp::Color const& color) { return Vorl::Gen::childIs<A_leaves>(*this, key, color); }
  Dulo::Ptr<Leaf> leavesDel(std::uint16_t k) { return Vorl::Gen::childDel<A_leaves>(*this, k); }
  void leavesDelAll() { Vorl::Gen::delAll<A_leaves>(*this); }

  void rebuild(std::uint8_t depth, Dulo::Ptr<Smp::Leaf const> const& seed) const;  // hand-written
 private:
  friend struct Dulo::HideMe<Tree>;
  friend struct ::SampleRecords;
  struct Attrs {
    using This_ = Tree;
    static constexpr bool kHasPublisher = false;
  };
  struct A_tags : Attrs {
    static constexpr Dulo::FieldId id = 130;
    using Coll = TagsColl;
    using Key = Bridging::VlanId;
    static Coll& coll(This_& o) { return o.tags_; }
    static Coll const& coll(This_ const& o) { return o.tags_; }
    static constexpr char kKind = 's';
    static constexpr bool kChildren = false;
    static void is(This_& o, Bridging::VlanId const& key) { o.tagsIs(key); }
    static bool del(This_& o, Bridging::VlanId const& key) { return o.tagsDel(key); }
  };
  struct A_names : Attrs {
    static constexpr Dulo::FieldId id = 131;
    using Coll = NamesColl;
    using Key = std::uint32_t;
    static Coll& coll(This_& o) { return o.names_; }
    static Coll const& coll(This_ const& o) { return o.names_; }
    static constexpr char kKind = 'm';
    static constexpr bool kChildren = false;
    using Value = Dulo::String;
    static constexpr bool kReadOnly = true;
    static Dulo::String defaultValue() { return Dulo::String(); }
    static void is(This_& o, std::uint32_t key, Dulo::String const& v) { o.namesIs(key, v); }
    static Dulo::String del(This_& o, std::uint32_t key) { return o.namesDel(key); }
  };
  struct A_leaves : Attrs {
    static constexpr Dulo::FieldId id = 132;
    using Coll = LeavesColl;
    using Key = std::uint16_t;
    static Coll& coll(This_& o) { return o.leaves_; }
    static Coll const& coll(This_ const& o) { return o.leaves_; }
    static constexpr char kKind = 'c';
    static constexpr bool kChildren = true;
    using Member = Leaf;
    static Dulo::Ptr<Leaf> create(std::uint16_t key, Smp::Color const& color) { return Dulo::ptrIsImpl<Leaf>(key, color); }
    static Dulo::Ptr<Leaf> del(This_& o, std::uint16_t key) { return o.leavesDel(key); }
    static Dulo::Ptr<Leaf> isFromArgs(This_& o, void* const* args) { return o.leavesIs(*static_cast<std::uint16_t const*>(args[0]), *static_cast<Smp::Color const*>(args[1])); }
    static void applyArgs(Leaf& m, Smp::Color const& color) { m.colorIs(color); }
  };
  struct A_rebuild : Attrs {
    static constexpr Dulo::FieldId id = 133;
    static constexpr bool kServed = false;
    static constexpr bool kReturns = false;
    static void call(This_& o, void* const* args, void* result) {
      (void)o; (void)args; (void)result;
      o.rebuild(*static_cast<std::uint8_t const*>(args[0]), Dulo::Ptr<Smp::Leaf const>(static_cast<Smp::Leaf const*>(args[1])));
    }
  };

  TagsColl tags_;
  NamesColl names_;
  LeavesColl leaves_;
};

inline Dulo::Ptr<Tree> treeFactory() { return Dulo::ptrIsImpl<Tree>(); }

}  // namespace Smp

template <>
struct Dulo::HideMe<Smp::Tree> {
  static std::uint8_t inspectOperation(void* result, void* object, Dulo::FieldDescriptor field,
                                       std::uint8_t op, void* key, void* value);
  static void* genericIfIterator(void* object, void** start, Dulo::FieldDescriptor field,
                                 void const** callbacks);
  static bool iterObj(Dulo::FieldDescriptor attr, void const* iterator, void* out);
  static bool iterKey(Dulo::FieldDescriptor attr, void const* iterator, void* out);
  static bool iterNonnull(Dulo::FieldDescriptor attr, void const* iterator);
  static void iterInc(Dulo::FieldDescriptor attr, void* iterator);
  static void iterDel(Dulo::FieldDescriptor attr, void* iterator);
  static const Dulo::Inspect::IteratorCallbacks iteratorCallbacks_;
  static void genericIfConstructFromCtorArgs(void* result, void* const* args);
};

namespace Smp {

class Dir : public Vorl::Entity {
 public:
  explicit Dir(Dulo::String const& name);
  ~Dir() override;
  static void operator delete(void* p) { Dulo::releaseCreated<Dir>(p); }
  Vorl::VorlType typeData() const override { return {&sampleModule, 6}; }
  Dulo::Publisher* publisher() const override { return &publisher_; }
  static inline Vorl::AllocTrackTypeInfo* memAllocationTracker_ = nullptr;

  Dulo::String const& name() const { return name_; }
  Dulo::String nameString() const { return name_; }

  struct HN_Modes : Vorl::Hm2018NE<0x0u, std::uint8_t, Smp::Key::Mode, Vorl::HashMap2018Alloc(1)> {
    using Hm2018NE::Hm2018NE;
    static inline Vorl::AllocTrackTypeInfo* memAllocationTracker_ = nullptr;
  };
  using ModesColl = Vorl::HashMap2018<HN_Modes, std::uint8_t, Smp::Key::Mode>;
  ModesColl const& modes() const { return modes_; }
  Smp::Key::Mode modes(std::uint8_t k) const { return Vorl::Gen::mapValue<A_modes>(*this, k); }
  bool modesHas(std::uint8_t k) const { return Vorl::Gen::has<A_modes>(*this, k); }
  void modesIs(std::uint8_t k, Smp::Key::Mode const& v) { Vorl::Gen::mapIs<A_modes>(*this, k, v); }
  Smp::Key::Mode modesDel(std::uint8_t k) { return Vorl::Gen::mapDel<A_modes>(*this, k); }
  void modesDelAll() { Vorl::Gen::delAll<A_modes>(*this); }

 private:
  friend struct Dulo::HideMe<Dir>;
  friend struct ::SampleRecords;
  struct Attrs {
    using This_ = Dir;
    static constexpr bool kHasPublisher = true;
    static Dulo::Publisher const& publisherOf(This_ const& o) { return o.publisher_; }
  };
  struct A_nameString : Attrs {
    static constexpr Dulo::FieldId id = 154;
    static Dulo::String call(This_ const& o) { return o.nameString(); }
  };
  struct A_modes : Attrs {
    static constexpr Dulo::FieldId id = 258;
    using Coll = ModesColl;
    using Key = std::uint8_t;
    static Coll& coll(This_& o) { return o.modes_; }
    static Coll const& coll(This_ const& o) { return o.modes_; }
    static constexpr char kKind = 'm';
    static constexpr bool kChildren = false;
    using Value = Smp::Key::Mode;
    static constexpr bool kReadOnly = false;
    static Smp::Key::Mode defaultValue() { return Smp::Key::Mode(Smp::Key::Mode::off); }
    static void is(This_& o, std::uint8_t key, Smp::Key::Mode const& v) { o.modesIs(key, v); }
    static Smp::Key::Mode del(This_& o, std::uint8_t key) { return o.modesDel(key); }
  };

  mutable Dulo::Publisher publisher_;
  Dulo::String name_;
  ModesColl modes_;
};

inline Dulo::Ptr<Dir> dirFactory(Dulo::String const& name) { return Dulo::ptrIsImpl<Dir>(name); }

}  // namespace Smp

template <>
struct Dulo::HideMe<Smp::Dir> {
  static std::uint8_t inspectOperation(void* result, void* object, Dulo::FieldDescriptor field,
                                       std::uint8_t op, void* key, void* value);
  static void* genericIfIterator(void* object, void** start, Dulo::FieldDescriptor field,
                                 void const** callbacks);
  static bool iterObj(Dulo::FieldDescriptor attr, void const* iterator, void* out);
  static bool iterKey(Dulo::FieldDescriptor attr, void const* iterator, void* out);
  static bool iterNonnull(Dulo::FieldDescriptor attr, void const* iterator);
  static void iterInc(Dulo::FieldDescriptor attr, void* iterator);
  static void iterDel(Dulo::FieldDescriptor attr, void* iterator);
  static const Dulo::Inspect::IteratorCallbacks iteratorCallbacks_;
  static void genericIfConstructFromCtorArgs(void* result, void* const* args);
  static Dulo::Ptr<Vorl::Entity> newEntityForDir(Dulo::String const& name, void* args);
};

