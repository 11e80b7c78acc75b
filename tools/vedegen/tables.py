"""The table-entity form: a shared-memory table entity is its facts (the
key, entry and Varo::Ops pack, the collection attribute and its ids, the
counter names) and thin named operations over the hand-written pattern of
tables/TableEntity.h, which holds all the behaviour."""
from .cpp import cpp_type, cstr, lower_first
from .model import namespace_of, short

TABLE_HEADER = "tables/TableEntity.h"


def uses_tables(unit):
    return any(t.table is not None for t in unit.types)


def facts_name(t):
    return f"{short(t.name)}Facts"


def ops_pack(t):
    """The table's Varo::Ops: key, stored entry, key hashing, marshalling,
    slot allocation, the notification flag and, in the previous-value
    tables, the capture options last."""
    f = t.table
    seed = "true" if f.seed_zero else "false"
    parts = ["Key", "Value", f"Varo::Hash<Key, {seed}>", "Varo::Marshal<Value>",
             "Varo::DefaultSlotAllocator", "true" if f.notifications else "false"]
    if f.prev_value:
        parts.append("VorlVaro::EPVU<Value>")
    return f"Varo::Ops<{', '.join(parts)}>"


def mounter_arg(a):
    x = a.args[0]
    return f"Dulo::Ptr<{cpp_type(x.type)}> const& {x.name}"


def emit_table_class(h, t):
    """The facts and the class of table entity `t` (h: the header emitter)."""
    w = h.w
    ns, cls = namespace_of(t.name), short(t.name)
    coll, ctl = t.collection, t.control
    stem, facts = coll.name, facts_name(t)
    f = t.table
    w(f"namespace {ns} {{\n")
    w(f"struct {facts} {{")
    w(f"  using Key = {cpp_type(coll.key)};")
    w(f"  using Entry = {cpp_type(coll.type)};")
    seed = "true" if f.seed_zero else "false"
    w(f"  using Value = VorlVaro::ValWrap<Entry, Key, &Entry::{coll.key_attr}, {seed}>;")
    w(f"  using Ops = {ops_pack(t)};")
    w(f"  static constexpr char kAttribute[] = {cstr(stem)};")
    for suffix in ("Is", "Del", "Notify"):
        w(f"  static constexpr char k{suffix}Counter[] = {cstr(stem + suffix)};")
    w(f"  static constexpr Dulo::FieldId kCollectionId = {coll.id};")
    w(f"  static constexpr Dulo::FieldId kControlId = {ctl.id};")
    w(f"  static Key key(Entry const& entry) {{ return entry.{coll.key_attr}(); }}")
    w("};\n")
    base = f"TableEntity<{cls}, {facts}>"
    notifiee = f"{cls}ZeroReferencesNotifiee"
    w(f"class {cls} : public {base} {{")
    w(" public:")
    w(f"  using Facts = {facts};")
    w(f"  class {notifiee} : public TableZeroReferencesNotifiee<{cls}> {{")
    w("   public:")
    w(f"    using TableZeroReferencesNotifiee<{cls}>::TableZeroReferencesNotifiee;")
    w(f"    static void operator delete(void* p) {{ Dulo::Impl::releaseCreated<{notifiee}>(p); }}")
    w("    static inline Vorl::AllocTrackTypeInfo* memAllocationTracker_ = nullptr;")
    w("  };")
    w(f"  using Notifiee = {notifiee};")
    w(f"  static constexpr Vorl::VorlType kTypeRef{{&{h.module}, {t.index}}};\n")
    w(f"  explicit {cls}(Dulo::String const& name);")
    w(f"  static Dulo::Ptr<{cls}> {cls}Is(Dulo::String const& name) {{ return create(name); }}")
    w("  Vorl::VorlType typeData() const override { return kTypeRef; }")
    w("  static inline Vorl::AllocTrackTypeInfo* memAllocationTracker_ = nullptr;\n")
    entry_param = "Entry entry" if "is" in f.by_value else "Entry const& entry"
    key_param = "Key key" if "del" in f.by_value else "Key const& key"
    w(f"  void {stem}Is({entry_param}) {{ doIs(entry); }}")
    w(f"  Entry {stem}Del({key_param}) {{ return doDel(key); }}")
    w(f"  void {stem}DelAll() {{ doDelAll(); }}")
    w(f"  void {stem}Commit(Entry const* staged) {{ doCommit(staged); }}")
    w(f"  void {ctl.name}Is(Dulo::Ptr<VorlVaro::CollectionControl> const& control) "
      "{ doControlIs(control); }")
    w(f"  void {stem}Notify(Key const& key) {{ doNotify(key); }}")
    w(f"  void {stem}NotifyQuiesced(bool quiesced) {{ doNotifyQuiesced(quiesced); }}")
    w(f"  void {stem}NotifyMountStatus() {{ doNotifyMountStatus(); }}")
    for a in t.attrs:
        if a.kind == "constant":
            w(f"  static {cpp_type(a.type)} {a.name}() {{ return {a.value}; }}")
        elif a.kind == "function":
            w(f"  static {cpp_type(a.result)} {a.name}({mounter_arg(a)});  // hand-written")
    w("};\n")
    # Exported: defined with the constructor.
    w(f"Dulo::Ptr<{cls}> {lower_first(cls)}Factory(Dulo::String const& name);\n")
    w(f"}}  // namespace {ns}\n")
    h.emit_hideme_decl(t, glue=f"{ns}::TableGlue<{t.name}>")


def emit_table_source(s, t):
    """The constructor and the reflection switch of table entity `t` (s:
    the source emitter)."""
    w = s.w
    cls, sc = t.name, short(t.name)
    stem = t.collection.name
    w(f"{cls}::{sc}(Dulo::String const& name)")
    w(f"    : TableEntity(this, name, &{sc}::{stem}Notify, &{sc}::{stem}NotifyMountStatus,")
    w(f"                  &{sc}::{stem}NotifyQuiesced) {{}}\n")
    w(f"Dulo::Ptr<{cls}> {namespace_of(cls)}::{lower_first(sc)}Factory(Dulo::String const& name) {{")
    w(f"  return {cls}::create(name);")
    w("}\n")
    hide = f"Dulo::HideMe<{cls}>"
    w(f"std::uint8_t {hide}::inspectOperation(void* result, void* object, Dulo::FieldDescriptor field,")
    w("                                       std::uint8_t op, void* key, void* value) {")
    w("  if (!field.module) return Dulo::Inspect::resultNoAttr;")
    w("  switch (field.fieldId()) {")
    for a in t.attrs:
        if a.kind == "table":
            call = "collection(result, object, op, key, value)"
        elif a.kind == "control":
            call = "control(result, object, op, value)"
        elif a.kind == "constant":
            call = f"constant(result, op, [] {{ return {cls}::{a.name}(); }})"
        else:
            call = f"tableMounter<{cpp_type(a.args[0].type)}>(result, op, value)"
        w(f"    case {a.id}: return Glue::{call};")
    w("    default: return Dulo::Inspect::resultNoAttr;")
    w("  }")
    w("}\n")
    emit_glue_calls(w, hide)
    s.emit_callback_record(hide)


# The entry points the interface record and the iterator callbacks name,
# each one call of the table glue: (result, name, parameters, arguments).
GLUE_CALLS = [
    ("void*", "genericIfIterator",
     "void* object, void** start, Dulo::FieldDescriptor field, void const** callbacks",
     "object, start, field, callbacks, &iteratorCallbacks_"),
    ("bool", "iterObj", "Dulo::FieldDescriptor, void const* iterator, void* out", "iterator, out"),
    ("bool", "iterKey", "Dulo::FieldDescriptor, void const* iterator, void* out", "iterator, out"),
    ("bool", "iterNonnull", "Dulo::FieldDescriptor, void const* iterator", "iterator"),
    ("void", "iterInc", "Dulo::FieldDescriptor, void* iterator", "iterator"),
    ("void", "iterDel", "Dulo::FieldDescriptor, void* iterator", "iterator"),
    ("void", "genericIfConstructFromCtorArgs", "void* result, void* const* args", "result, args"),
    ("Dulo::Ptr<Vorl::Entity>", "newEntityForDir", "Dulo::String const& name, void* args",
     "name, args"),
]


def emit_glue_calls(w, hide):
    for result, name, params, args in GLUE_CALLS:
        ret = "" if result == "void" else "return "
        w(f"{result} {hide}::{name}({params}) {{ {ret}Glue::{name}({args}); }}")
    w("")
