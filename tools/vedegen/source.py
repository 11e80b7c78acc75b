"""The source emitter: constructors and value operations of the unit's
classes, the type module's records and the reflection glue, and the unit's
registration entry point."""
from .cpp import arg_casts, cpp_type, cstr, ctor_params, lower_first, module_var, records_struct
from .flags import BUILTIN
from .header import Lines, header_name
from .model import STORED, namespace_of, short
from .records import Records
from . import slots, tables

REFLECT = "Vorl::Gen::Reflect"
# Whole-value operations a value type may leave unsupported.
WHOLE_OPS = {"differs": "opDiffersFromDefault", "equal": "opEqual", "less": "opLess"}


def emit_source(unit, self_register):
    out = Lines()
    SourceEmitter(unit, out.w).emit(self_register)
    return out.text()


def field_init(t, a, from_ctor=True):
    """A stored field's initialiser: its constructor argument, else its
    declared default."""
    if from_ctor and a.name in t.ctor:
        return f"{a.name}_({a.name})"
    return f"{a.name}_({a.default})"


class SourceEmitter:
    def __init__(self, unit, w):
        self.unit = unit
        self.w = w
        self.module = module_var(unit)

    def emit(self, self_register):
        u, w = self.unit, self.w
        w(f"// Generated from {u.name}.json by tools/vedegen.py: do not edit.")
        w(f'#include "{header_name(u)}"\n')
        w("#include <cstddef>")
        w("#include <ios>\n")
        classes = [t for t in u.types if t.has_class]
        for t in classes:
            self.emit_members(t)
        self.emit_records(Records(u))
        for t in classes:
            self.emit_hideme(t)
        w(f"void registerUnit_{u.name}() {{")
        w("  static std::ios_base::Init streams;")
        if u.module_mode != "internal":
            w(f"  {self.module}.loaded();")
        w("}")
        if self_register:
            w(f"\nnamespace {{\n[[maybe_unused]] int const registered = (registerUnit_{u.name}(), 0);\n}}")

    # --------------------------------------------------------- members
    def emit_members(self, t):
        if t.kind == "enum" or t.table is not None:
            return
        if t.kind == "value":
            return self.emit_value_members(t)
        w = self.w
        cls, sc = t.name, short(t.name)
        inits = ["name_(name)"] if t.directory else []
        inits += [field_init(t, a) for a in t.stored]
        init = (" : " + ", ".join(inits)) if inits else ""
        body = f" {t.init}(); " if t.init is not None else ""
        w(f"{cls}::{sc}({ctor_params(t)}){init} {{{body}}}\n")
        w(f"{cls}::~{sc}() {{")
        w("  nodeFlagSet(Dulo::Node::kFlag29, false);")
        for a in t.attrs:
            if a.kind == "children":
                w(f"  {a.name}DelAll();")
        w("}\n")
        if "factory" in t.creation:
            w(f"Dulo::Ptr<{cls}> {namespace_of(cls)}::{lower_first(sc)}Factory({ctor_params(t)}) {{")
            w(f"  return Dulo::ptrIsImpl<{cls}>({', '.join(t.ctor)});")
            w("}\n")

    def emit_value_members(self, t):
        w = self.w
        cls, sc = t.name, short(t.name)
        stored = t.stored
        defaults = ", ".join(field_init(t, a, from_ctor=False) for a in stored)
        w(f"{cls}::{sc}(){' : ' + defaults if defaults else ''} {{}}\n")
        check = " validate(); " if t.validate else ""
        if t.ctor:
            if t.ctor_args:
                inits = f"{t.base}({', '.join(t.ctor)})"
            else:
                inits = ", ".join(field_init(t, a) for a in stored)
            w(f"{cls}::{sc}({ctor_params(t)}) : {inits} {{{check}}}\n")
        if t.text_ctor == "hand":
            pass
        elif t.collections:
            # Such a value has no text form to read.
            w(f"{cls}::{sc}(Vorl::CharRange& range) : {sc}() {{")
            w("  (void)range;")
            w(f'  Dulo::RuntimeException::throwException("No String constructor for {sc} - has collection");')
            w("}\n")
        elif t.inherits_value:
            w(f"{cls}::{sc}(Vorl::CharRange& range) : {t.base}(range) {{{check}}}\n")
        else:
            self.emit_text_ctor(t, stored, check)
        if t.inherits_value:
            return
        self.emit_value_equality(t)
        if t.pb == "codec":
            slots.emit_codec_source(t, w)

    def emit_text_ctor(self, t, stored, check):
        cls, sc = t.name, short(t.name)
        # The text form: the one attribute alone, or Type(first=..., ...).
        parts = []
        for i, a in enumerate(stored):
            ty = cpp_type(a.type)
            if len(stored) == 1:
                rd = f'Vorl::deserializeAttr<{ty}>(range, "{a.name}")'
            elif i == 0:
                rd = f'Vorl::desAttrPre<{ty}>(range, "{cls}", "{a.name}")'
            elif i == len(stored) - 1:
                rd = f'Vorl::desAttrPost<{ty}>(range, "{a.name}")'
            else:
                rd = f'Vorl::desAttrIntra<{ty}>(range, "{a.name}")'
            parts.append(f"{a.name}_({rd})")
        self.w(f"{cls}::{sc}(Vorl::CharRange& range){' : ' + ', '.join(parts) if parts else ''} "
               f"{{ (void)range;{check or ' '}}}\n")

    def emit_value_equality(self, t):
        w = self.w
        cls = t.name
        if not (self.unit.slots and slots.emit_slot_equality(t, w)):
            w(f"bool {cls}::isEq(void const* a, void const* b) {{")
            w(f"  auto const& x = *static_cast<{cls} const*>(a);")
            w(f"  auto const& y = *static_cast<{cls} const*>(b);")
            # Collections compare by their members (collection equality).
            eqs = " && ".join(f"Vorl::Gen::equal(x.{a.name}_, y.{a.name}_)"
                              for a in t.attrs if a.kind in STORED)
            w(f"  return &x == &y || ({eqs or 'true'});")
            w("}\n")
        if t.hash == "fields" and self.unit.slots:
            slots.emit_slot_hash(t, w)
        elif t.hash == "fields":
            w(f"std::uint32_t {cls}::hash(std::uint32_t seed) const {{")
            w("  Vorl::Hash h(seed);")
            for a in t.stored:
                if a.type in BUILTIN:
                    w(f"  h.hashMix<sizeof({a.name}_)>({a.name}_);")
                else:
                    w(f"  h.hashMix<4>(Vorl::Gen::keyHash<0>({a.name}_));")
            w("  return h.result();")
            w("}\n")

    # --------------------------------------------------------- records
    def emit_records(self, rec):
        w, u = self.w, self.unit
        R = records_struct(u)
        w("#pragma GCC diagnostic push")
        w('#pragma GCC diagnostic ignored "-Winvalid-offsetof"')
        w(f"struct {R} {{")
        w("  using TypeRecord = Dulo::Inspect::TypeRecord;")
        w("  static constexpr Dulo::Inspect::TypeRecord types[] = {")
        for r in rec.type_rows():
            w(f"      Vorl::Gen::Records::type({r.bits:#x}, {r.name_off}, "
              f"{r.alignment}, {r.size}, {r.num_attrs}, {r.first_attr}, "
              f"{r.ctor_list}, {r.base}),")
        w("  };")
        w("  static constexpr Dulo::Inspect::AttrRecord attrs[] = {")
        rows = rec.attr_rows()
        if not rows:
            w("      {},")
        for r in rows:
            w(f"      Vorl::Gen::Records::attr({r.id}, {r.flags:#06x}, {r.bits:#06x}, "
              f"{r.name_off}, {r.value_type}, {r.extra}, {r.arg_list}, {r.key_type}, {r.offset}),"
              f"  // {r.name}")
        w("  };")
        w("  static constexpr Dulo::Inspect::CtorArgEntry ctorArgs[] = {")
        for name_off, type_off in rec.ctor_entries:
            w(f"      Vorl::Gen::Records::ctorArg({name_off}, {type_off}),")
        w("  };")
        w(f"  static constexpr char typeNames[] = {cstr(rec.type_text)};")
        w(f"  static constexpr char attrNames[] = {cstr(rec.attr_text)};")
        refs = rec.ref_rows()
        if refs:
            w("  static constexpr Dulo::Inspect::TypeRefEntry typeRefs[] = {")
            for r in refs:
                w(f"      {{{r.module}, {r.index}}},  // {r.name}")
            w("  };")
        w("  static constexpr Dulo::Inspect::InterfaceRecord interfaces[] = {")
        for r in rec.interface_rows():
            w(f"      {{{r.new_entity}, nullptr, {r.ops}, {r.construct}, {r.inspect}, {r.iterator}}},")
        w("  };")
        w("};")
        w("#pragma GCC diagnostic pop\n")
        refs = f"{R}::typeRefs" if refs else "nullptr"
        w(f"const Dulo::ModuleInspectData {self.module} = {{")
        w(f"    {R}::types, {R}::attrs, {R}::ctorArgs, {R}::typeNames, {R}::attrNames,")
        w(f"    {refs}, {R}::interfaces, Vorl::Gen::Records::countWord({len(u.types)}), 0}};\n")

    # ---------------------------------------------------- reflection glue
    def emit_callback_record(self, hide):
        """The iterator callbacks of `hide` (a Dulo::HideMe<T>), in the
        runtime's order."""
        self.w(f"const Dulo::Inspect::IteratorCallbacks {hide}::iteratorCallbacks_ = {{")
        self.w("    &iterObj, &iterKey, &iterNonnull, &iterInc, &iterDel};\n")

    def emit_hideme(self, t):
        if t.kind == "enum":
            return
        if t.table is not None:
            return tables.emit_table_source(self, t)
        w = self.w
        cls = t.name
        hide = f"Dulo::HideMe<{cls}>"
        R = REFLECT
        w(f"std::uint8_t {hide}::inspectOperation(void* result, void* object, Dulo::FieldDescriptor field,")
        w("                                       std::uint8_t op, void* key, void* value) {")
        if t.kind == "value":
            w("  if (!field.module) {")
            for name, op in WHOLE_OPS.items():
                if t.whole is not None and name not in t.whole:
                    w(f"    if (op == Dulo::Inspect::{op}) return Dulo::Inspect::resultUnsupported;")
            w(f"    return {R}::wholeValue(result, *static_cast<{cls} const*>(object), op, key);")
            w("  }")
        else:
            w("  if (!field.module) return Dulo::Inspect::resultNoAttr;")
        # Static functions are called without an object (it may be null).
        statics = [a for a in t.attrs if a.kind == "function" and a.static]
        if statics:
            w("  switch (field.fieldId()) {")
            for a in statics:
                w(f"    case {a.id}: return {R}::staticFunction<{cls}::A_{a.name}>(result, op, value);")
            w("    default: break;")
            w("  }")
        w(f"  auto& o = {R}::objectOf<{cls}>(object);")
        w("  (void)o; (void)result; (void)op; (void)key; (void)value;")
        w("  switch (field.fieldId()) {")
        for a in t.attrs:
            if a in statics:
                continue
            D = f"{cls}::A_{a.name}"
            call = {
                "fixed": f"{R}::fixedField<{D}>(result, o, op)",
                "field": f"{R}::settableField<{D}>(result, o, op, value)",
                "counter": f"{R}::settableField<{D}>(result, o, op, value)",
                "set": f"{R}::set<{D}>(result, o, field, op, key, value)",
                "map": f"{R}::map<{D}>(result, o, op, key, value)",
                "readOnlyMap": f"{R}::map<{D}>(result, o, op, key, value)",
                "children": f"{R}::children<{D}>(result, o, op, key, value)",
                "entryMap": f"{R}::entryMap<{D}>(result, o, op, key, value)",
                "constant": f"{R}::constant<{D}>(result, op)",
                "nameString": f"{R}::call<{D}>(result, o, op)",
                "function": f"{R}::function<{D}>(result, o, op, value)",
                "computed": f"{R}::computed<{D}>(result, o, op, value)",
            }[a.kind]
            w(f"    case {a.id}: return {call};")
        w("    default: return Dulo::Inspect::resultNoAttr;")
        w("  }")
        w("}\n")
        colls = t.collections
        if colls:
            w(f"void* {hide}::genericIfIterator(void* object, void** start, Dulo::FieldDescriptor field,")
            w("                                 void const** callbacks) {")
            w(f"  auto& o = {R}::objectOf<{cls}>(object);")
            w("  switch (field.fieldId()) {")
            for a in colls:
                w(f"    case {a.id}: *callbacks = &iteratorCallbacks_; "
                  f"return {R}::newIterator<{cls}::A_{a.name}>(o, start);")
            w("    default: return nullptr;")
            w("  }")
            w("}\n")
            for fn in ("iterObj", "iterKey"):
                w(f"bool {hide}::{fn}(Dulo::FieldDescriptor attr, void const* iterator, void* out) {{")
                w("  switch (attr.fieldId()) {")
                for a in colls:
                    w(f"    case {a.id}: return {R}::{fn}<{cls}::A_{a.name}>(iterator, out);")
                w("    default: return false;")
                w("  }")
                w("}\n")
            w(f"bool {hide}::iterNonnull(Dulo::FieldDescriptor, void const* iterator) {{ return {R}::iterNonnull(iterator); }}")
            w(f"void {hide}::iterInc(Dulo::FieldDescriptor, void* iterator) {{ {R}::iterInc(iterator); }}")
            w(f"void {hide}::iterDel(Dulo::FieldDescriptor, void* iterator) {{ {R}::iterDel(iterator); }}")
            self.emit_callback_record(hide)
        if t.directory:
            w(f"Dulo::Ptr<Vorl::Entity> {hide}::newEntityForDir(Dulo::String const& name, void* args) {{")
            w(f"  if (args) Vorl::throwNewEntityArgsException({{&{self.module}, {t.index}}});")
            w(f"  return Dulo::ptrIsImpl<{cls}>(name);")
            w("}\n")
        if t.constructible:
            casts = arg_casts(t.ctor_type(c) for c in t.ctor)
            w(f"void {hide}::genericIfConstructFromCtorArgs(void* result, void* const* args) {{")
            w("  (void)args;")
            if t.kind == "value":
                w(f"  ::new (result) {cls}({casts});")
            else:
                sc = short(cls)
                how = (f"{cls}::{sc}Is({casts})" if "creator" in t.creation
                       else f"Dulo::ptrIsImpl<{cls}>({casts})")
                w(f"  ::new (result) Dulo::Ptr<Dulo::Node>({how});")
            w("}\n")
