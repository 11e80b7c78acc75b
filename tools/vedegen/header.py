"""The header emitter: the unit's classes with their fields, accessors and
mutators (each mutator one call of a template of types/), the attribute
descriptors the templates read, and the declarations of the reflection
glue."""
from .cpp import (arg_cast, arg_casts, cpp_type, ctor_params, lower_first, module_var,
                  param_type, records_struct, upper_first)
from .flags import PB_SLOT
from .model import COLLECTIONS, SCALARS, STORED, namespace_of, short
from . import entrymap, slots, tables

# The collections' node allocation.
COLL_ALLOC = "Vorl::HashMap2018Alloc(1)"


class Lines:
    def __init__(self):
        self.lines = []

    def w(self, line):
        self.lines.append(line)

    def text(self):
        return "\n".join(self.lines) + "\n"


def header_name(unit):
    return f"{unit.name}.gen.h"


def storage_type(a, unit=None):
    if a.kind in COLLECTIONS:
        return f"{upper_first(a.name)}Coll"
    if unit is not None and unit.slots:
        return slots.member_type(a)
    return cpp_type(a.type)


def arg_param(x):
    # A counted argument is passed as a counted pointer to a constant object;
    # the declared type is part of the exported function's name.
    if x.counted:
        return f"Dulo::Ptr<{cpp_type(x.type)} const> const& {x.name}"
    if x.by_value:
        return f"{cpp_type(x.type)} {x.name}"
    return f"{param_type(x.type)} {x.name}"


def emit_function_decl(a, w, override=False):
    params = ", ".join(arg_param(x) for x in a.args)
    ret = cpp_type(a.result)
    static = "static " if a.static else ("virtual " if a.virtual else "")
    const = " const" if not a.static and a.const else ""
    head = f"  {static}{ret} {a.name}({params}){const}{' override' if override else ''}"
    if a.body is not None:
        w(f"{head} {{ {'' if ret == 'void' else 'return '}{a.body}; }}")
    else:
        w(f"{head};  // hand-written")


def emit_header(unit):
    out = Lines()
    HeaderEmitter(unit, out.w).emit()
    return out.text()


class HeaderEmitter:
    def __init__(self, unit, w):
        self.unit = unit
        self.w = w
        self.module = module_var(unit)
        self.records = records_struct(unit)

    def emit(self):
        u, w = self.unit, self.w
        w(f"// Generated from {u.name}.json by tools/vedegen.py: do not edit.")
        w("#pragma once\n")
        w('#include "types/Framework.h"')
        for inc in u.includes:
            w(f'#include "{inc}"')
        w("")
        if u.module_mode == "internal":
            w(f"extern const Dulo::ModuleInspectData {self.module};  // not exported")
        else:
            w(f"extern const Dulo::ModuleInspectData {self.module} __asm__(\"_{u.name}_{u.id}_vorlModule\");")
        w(f"struct {self.records};\n")
        if u.uses_bits:
            w('#include "types/BitFields.h"\n')
        if u.slots:
            w('#include "types/SlotValue.h"\n')
        if slots.uses_codec(u):
            w('#include "types/PbFields.h"\n')
        if tables.uses_tables(u):
            w(f'#include "{tables.TABLE_HEADER}"\n')
        for t in u.types:
            if u.enclosing(t):
                continue  # declared with its class
            decl = "enum class {} : std::uint8_t" if t.kind == "enum" else "class {}"
            w(f"namespace {namespace_of(t.name)} {{ {decl.format(short(t.name))}; }}")
        w("")
        for t in u.ordered_types():
            self.emit_class(t)

    def type_ref(self, t):
        return f"{{&{self.module}, {t.index}}}"

    def emit_class(self, t):
        if not t.has_class:
            return None
        if t.kind == "value":
            return self.emit_value_class(t)
        if t.kind == "enum":
            return None if self.unit.enclosing(t) else self.emit_enum(t)
        if t.table is not None:
            return tables.emit_table_class(self, t)
        w = self.w
        ns, cls = namespace_of(t.name), short(t.name)
        pub = t.has_publisher
        base = t.base or {"node": "Dulo::Node", "entity": "Vorl::Entity"}[t.kind]
        w(f"namespace {ns} {{\n")
        w(f"class {cls} : public {base} {{")
        w(" public:")
        params = ctor_params(t)
        w(f"  {'explicit ' if len(t.ctor) == 1 else ''}{cls}({params});")
        w(f"  ~{cls}() override;")
        w(f"  static void operator delete(void* p) {{ Dulo::releaseCreated<{cls}>(p); }}")
        w(f"  Vorl::VorlType typeData() const override {{ return {self.type_ref(t)}; }}")
        if pub:
            w("  Dulo::Publisher* publisher() const override { return &publisher_; }")
        if "creator" in t.creation:
            args = ", ".join(t.ctor)
            w(f"  static Dulo::Ptr<{cls}> {cls}Is({params}) {{ return Dulo::ptrIsImpl<{cls}>({args}); }}")
        w("  static inline Vorl::AllocTrackTypeInfo* memAllocationTracker_ = nullptr;\n")
        for a in t.attrs:
            self.emit_attr_public(t, a)
        for o in t.overrides:
            emit_function_decl(o, w, override=True)
        w(" private:")
        w(f"  friend struct Dulo::HideMe<{cls}>;")
        w(f"  friend struct ::{self.records};")
        w("  struct Attrs {")
        w(f"    using This_ = {cls};")
        w(f"    static constexpr bool kHasPublisher = {'true' if pub else 'false'};")
        if pub:
            w("    static Dulo::Publisher const& publisherOf(This_ const& o) { return o.publisher_; }")
        w("  };")
        for a in t.attrs:
            self.emit_attr_descriptor(t, a)
        w("")
        if t.kind == "entity":
            w("  mutable Dulo::Publisher publisher_;")
        if t.directory:
            w("  Dulo::String name_;")
        for a in t.attrs:
            if a.kind in STORED:
                w(f"  {storage_type(a)} {a.name}_;")
        if t.kind == "node" and pub:
            w("  mutable Dulo::Publisher publisher_;")
        w("};\n")
        if "factory" in t.creation:
            # Exported: defined with the unit's members.
            w(f"Dulo::Ptr<{cls}> {lower_first(cls)}Factory({params});\n")
        w(f"}}  // namespace {ns}\n")
        self.emit_hideme_decl(t)

    def emit_enum_decl(self, t, indent=""):
        w = self.w
        name = short(t.name)
        static = "static " if indent else ""
        w(f"{indent}enum class {name} : std::uint8_t {{")
        for n, v in t.enumerators:
            w(f"{indent}  {n} = {v},")
        w(f"{indent}}};")
        w(f"{indent}{static}{name} {name}Instance(std::uint32_t value);")
        w(f"{indent}{static}{name} {name}Instance(Dulo::String const& name);\n")

    def emit_enum(self, t, nested=False):
        w = self.w
        ns, name = namespace_of(t.name), short(t.name)
        if nested:
            ns = namespace_of(ns)
            name = t.name[len(ns) + 2:]
        else:
            w(f"namespace {ns} {{\n")
            self.emit_enum_decl(t)
        ref = f"vorlTypeOf(static_cast<{name} const*>(nullptr))"
        scope = f"{name.rsplit('::', 1)[0]}::" if nested else ""
        w(f"inline Vorl::VorlType vorlTypeOf({name} const*) {{ return {self.type_ref(t)}; }}")
        w(f"inline {name} {scope}{short(name)}Instance(std::uint32_t value) {{")
        w(f"  return {name}(Vorl::EnumType<std::uint8_t>::instance(value, {ref}));")
        w("}")
        w(f"inline {name} {scope}{short(name)}Instance(Dulo::String const& name) {{")
        w(f"  return {name}(Vorl::EnumType<std::uint8_t>::instance(name.view(), {ref}));")
        w("}")
        w(f"inline {name} sequenceToValue(Vorl::CharRange& range, {name}*) {{")
        w(f"  return {name}(Vorl::EnumType<std::uint8_t>::sequenceToValue(range, {ref}));")
        w("}")
        w(f"inline Dulo::String stringValue({name} v) {{")
        w(f"  return Vorl::EnumType<std::uint8_t>::stringValue(std::uint8_t(v), {ref});")
        w("}")
        w(f"inline std::ostream& operator<<(std::ostream& os, {name} const& v) {{")
        w(f"  return Vorl::EnumType<std::uint8_t>::operatorLessLess(os, std::uint8_t(v), {ref});")
        w("}\n")
        if nested:
            return
        w(f"}}  // namespace {ns}\n")
        self.emit_formatter(t)

    def emit_formatter(self, t):
        self.w(f"template <>\nstruct fmt::formatter<{t.name}> : ObFmt::ValueFormatter<{t.name}> {{}};\n")

    def emit_value_class(self, t):
        w, u = self.w, self.unit
        ns, cls = namespace_of(t.name), short(t.name)
        stored = t.stored
        w(f"namespace {ns} {{\n")
        w(f"class {cls}{' : public ' + t.base if t.base is not None else ''} {{")
        w(" public:")
        nested = u.nested_in(t)
        for e in nested:
            self.emit_enum_decl(e, "  ")
        w(f"  {cls}();")
        if t.ctor:
            w(f"  {'explicit ' if len(t.ctor) == 1 else ''}{cls}({ctor_params(t)});")
        w(f"  explicit {cls}(Vorl::CharRange& range);")
        if not t.inherits_value:
            w(f"  static bool isEq(void const* a, void const* b);")
            w(f"  friend bool operator==({cls} const& a, {cls} const& b) {{ return isEq(&a, &b); }}")
        if t.truth:
            w(f"  explicit operator bool() const {{ {cls} const byDefault; return !isEq(this, &byDefault); }}")
        if t.validate:
            w("  void validate() const;  // hand-written")
        if t.ordered:
            w(f"  friend std::strong_ordering operator<=>({cls} const& a, {cls} const& b) {{")
            for a in stored:
                w(f"    if (auto c = a.{a.name}_ <=> b.{a.name}_; c != 0) return c;")
            w("    return std::strong_ordering::equal;")
            w("  }")
        if t.hash in ("fields", "hand"):
            w("  std::uint32_t hash(std::uint32_t seed) const;")
        if u.slots:
            slots.emit_engine_forms(t, w)
        if t.pb == "codec":
            slots.emit_codec_members(t, w)
        if u.slots:
            slots.emit_key_traits(t, w)
        w("")
        for a in t.attrs:
            n, kind = a.name, a.kind
            ty = cpp_type(a.result)
            if kind == "function":
                emit_function_decl(a, w)
                continue
            if kind == "constant":
                own = a.type in u.own or a.type in u.imports or a.type == "Dulo::String"
                w(f"  static {'' if own else 'constexpr '}{ty} {n}() {{ return {ty}({a.value}); }}")
            elif kind in SCALARS:
                if u.slots:
                    w(slots.scalar_accessor(a))
                    if kind == "field":
                        slots.emit_value_setters(t, a, w)
                    continue
                w(f"  {ty} const& {n}() const {{ return {n}_; }}")
                if kind == "field":
                    w(f"  void {n}Is({param_type(a.type)} v) {{ {n}_ = v; }}")
            elif kind in COLLECTIONS:
                self.emit_attr_public(t, a)
            elif kind == "computed":
                self.emit_computed(a)
        w("")
        w(" private:")
        w(f"  friend struct Dulo::HideMe<{cls}>;")
        w(f"  friend struct ::{self.records};")
        w("  struct Attrs {")
        w(f"    using This_ = {cls};")
        w("    static constexpr bool kHasPublisher = false;")
        w("  };")
        for a in t.attrs:
            if a.kind == "constant":
                ty = cpp_type(a.type)
                w(f"  struct A_{a.name} : Attrs {{ static {ty} value() {{ return {cls}::{a.name}(); }} }};")
            else:
                self.emit_attr_descriptor(t, a)
        for a in t.attrs:
            if a.kind in STORED:
                w(f"  {storage_type(a, u)} {a.name}_;")
        w("};\n")
        w(f"inline Vorl::VorlType vorlTypeOf({cls} const*) {{ return {self.type_ref(t)}; }}\n")
        if t.pb == "codec":
            slots.emit_codec_decls(t, w)
        for e in nested:
            self.emit_enum(e, nested=True)
        w(f"}}  // namespace {ns}\n")
        for e in nested + [t]:
            self.emit_formatter(e)
        self.emit_hideme_decl(t)

    def emit_computed(self, a):
        w = self.w
        n, ty = a.name, cpp_type(a.type)
        if a.bits is None:
            w(f"  {ty} {n}() const;  // hand-written")
            if not a.read_only:
                w(f"  void {n}Is({ty} v);  // hand-written")
            return
        shift, width = a.bits
        of = a.of
        w(f"  {ty} {n}() const {{ return Vorl::Gen::bitsOf<{ty}, {shift}, {width}>({of}()); }}")
        if not a.read_only:
            w(f"  void {n}Is({ty} v) {{ {of}Is(Vorl::Gen::bitsIs<{shift}, {width}>({of}(), v)); }}")

    def emit_function_descriptor(self, a):
        w = self.w
        ret = a.result
        # For a counted argument the array holds the object itself; the call
        # holds a counted reference to it.
        casts = ", ".join(
            f"Dulo::Ptr<{cpp_type(x.type)} const>(static_cast<{cpp_type(x.type)} const*>(args[{i}]))"
            if x.counted else arg_cast(x.type, i)
            for i, x in enumerate(a.args))
        target = f"This_::{a.name}" if a.static else f"o.{a.name}"
        w(f"  struct A_{a.name} : Attrs {{")
        w(f"    static constexpr Dulo::FieldId id = {a.id};")
        w(f"    static constexpr bool kServed = {'true' if a.served else 'false'};")
        w(f"    static constexpr bool kReturns = {'false' if ret == 'void' else 'true'};")
        if a.static:
            w(f"    static void call(void* const* args, void* result) {{")
            w("      (void)args; (void)result;")
        else:
            w(f"    static void call(This_& o, void* const* args, void* result) {{")
            w("      (void)o; (void)args; (void)result;")
        if ret == "void":
            w(f"      {target}({casts});")
        else:
            w(f"      *static_cast<{cpp_type(ret)}*>(result) = {target}({casts});")
        w("    }")
        w("  };")

    def emit_attr_public(self, t, a):
        w = self.w
        n, kind, N = a.name, a.kind, upper_first(a.name)
        D = f"A_{n}"
        if kind == "function":
            return emit_function_decl(a, w)
        if kind == "nameString":
            w("  Dulo::String const& name() const { return name_; }")
            w("  Dulo::String nameString() const { return name_; }")
            w("  Dulo::String entityName() const override { return name_; }")
        if kind in SCALARS:
            ty = cpp_type(a.type)
            w(f"  {ty} const& {n}() const {{ return {n}_; }}")
            if kind in ("field", "counter"):
                w(f"  void {n}Is({param_type(a.type)} v) {{ Vorl::Gen::scalarIs<{D}>(*this, v); }}")
            if kind == "counter":
                w(f"  {ty} {n}Inc({ty} d) {{ return Vorl::Gen::counterAdd<{D}>(*this, d, true); }}")
                w(f"  {ty} {n}Dec({ty} d) {{ return Vorl::Gen::counterAdd<{D}>(*this, d, false); }}")
        elif kind == "entryMap":
            return entrymap.emit_public(a, w)
        elif kind in COLLECTIONS:
            k = cpp_type(a.key)
            kp = param_type(a.key)
            c = a.hash
            if kind == "set":
                w(f"  struct HN_{N} : Vorl::Hm2018NE<{c:#x}u, {k}, void, {COLL_ALLOC}> {{")
                w(f"    using Hm2018NE::Hm2018NE;")
                value = "void"
            elif kind in ("map", "readOnlyMap"):
                v = cpp_type(a.type)
                w(f"  struct HN_{N} : Vorl::Hm2018NE<{c:#x}u, {k}, {v}, {COLL_ALLOC}> {{")
                w(f"    using Hm2018NE::Hm2018NE;")
                value = v
            else:
                m = short(a.member)
                w(f"  struct {N}KeyFunktor {{")
                w(f"    {k} operator()(Dulo::Ptr<{m}> const& m) const {{ return m->{a.key_attr}(); }}")
                w("  };")
                w(f"  struct HN_{N} : Vorl::Hm2018NI<{c:#x}u, {k}, Dulo::Ptr<{m}>, "
                  f"{N}KeyFunktor, {COLL_ALLOC}> {{")
                w(f"    using Hm2018NI::Hm2018NI;")
                value = f"Dulo::Ptr<{m}>"
            w("    static inline Vorl::AllocTrackTypeInfo* memAllocationTracker_ = nullptr;")
            w("  };")
            w(f"  using {N}Coll = Vorl::HashMap2018<HN_{N}, {k}, {value}>;")
            w(f"  {N}Coll const& {n}() const {{ return {n}_; }}")
            if kind == "set":
                w(f"  bool {n}Has({kp} k) const {{ return Vorl::Gen::has<{D}>(*this, k); }}")
                w(f"  void {n}Is({kp} k) {{ Vorl::Gen::setIs<{D}>(*this, k); }}")
                w(f"  bool {n}Del({kp} k) {{ return Vorl::Gen::setDel<{D}>(*this, k); }}")
            elif kind in ("map", "readOnlyMap"):
                v = cpp_type(a.type)
                vp = param_type(a.type)
                w(f"  {v} {n}({kp} k) const {{ return Vorl::Gen::mapValue<{D}>(*this, k); }}")
                w(f"  bool {n}Has({kp} k) const {{ return Vorl::Gen::has<{D}>(*this, k); }}")
                w(f"  void {n}Is({kp} k, {vp} v) {{ Vorl::Gen::mapIs<{D}>(*this, k, v); }}")
                w(f"  {v} {n}Del({kp} k) {{ return Vorl::Gen::mapDel<{D}>(*this, k); }}")
            else:
                m = short(a.member)
                mt = self.unit.type_of(a.member)
                margs = ", ".join(mt.ctor)
                w(f"  Dulo::Ptr<{m}> {n}({kp} k) const {{ return Vorl::Gen::childOf<{D}>(*this, k); }}")
                w(f"  Dulo::Ptr<{m}> {n}Is({ctor_params(mt)}) {{ return Vorl::Gen::childIs<{D}>(*this, {margs}); }}")
                w(f"  Dulo::Ptr<{m}> {n}Del({kp} k) {{ return Vorl::Gen::childDel<{D}>(*this, k); }}")
            w(f"  void {n}DelAll() {{ Vorl::Gen::delAll<{D}>(*this); }}")
        w("")

    def emit_attr_descriptor(self, t, a):
        w = self.w
        n, kind, N = a.name, a.kind, upper_first(a.name)
        if kind == "function":
            return self.emit_function_descriptor(a)
        w(f"  struct A_{n} : Attrs {{")
        w(f"    static constexpr Dulo::FieldId id = {a.id};")
        if kind == "nameString":
            w("    static Dulo::String call(This_ const& o) { return o.nameString(); }")
        if kind == "computed":
            ty = cpp_type(a.type)
            w(f"    static {ty} get(This_ const& o) {{ return o.{n}(); }}")
            if not a.read_only:
                w(f"    static void set(This_& o, {ty} v) {{ o.{n}Is(v); }}")
        if kind in SCALARS:
            ty = cpp_type(a.type)
            st = storage_type(a, self.unit if t.kind == "value" else None)
            w(f"    static {st}& field(This_& o) {{ return o.{n}_; }}")
            w(f"    static {st} const& field(This_ const& o) {{ return o.{n}_; }}")
            if kind == "field":
                w(f"    static void set(This_& o, {param_type(a.type)} v) {{ o.{n}Is(v); }}")
                if self.unit.slots and t.validate:
                    w("    static constexpr bool kChecked = true;  // sets go through the setter")
            if kind == "counter":
                w(f"    static void set(This_& o, {param_type(a.type)} v) {{ "
                  f"Vorl::Gen::scalarIs<A_{n}>(o, v); }}")
        if kind == "entryMap":
            entrymap.emit_descriptor(a, w)
        elif kind in COLLECTIONS:
            k = param_type(a.key)
            w(f"    using Coll = {N}Coll;")
            w(f"    using Key = {cpp_type(a.key)};")
            w(f"    static Coll& coll(This_& o) {{ return o.{n}_; }}")
            w(f"    static Coll const& coll(This_ const& o) {{ return o.{n}_; }}")
            w(f"    static constexpr char kKind = '{ {'set': 's', 'children': 'c'}.get(kind, 'm') }';")
            w(f"    static constexpr bool kChildren = {'true' if kind == 'children' else 'false'};")
        if kind == "set":
            w(f"    static void is(This_& o, {k} key) {{ o.{n}Is(key); }}")
            w(f"    static bool del(This_& o, {k} key) {{ return o.{n}Del(key); }}")
        if kind in ("map", "readOnlyMap"):
            v = cpp_type(a.type)
            w(f"    using Value = {v};")
            w(f"    static constexpr bool kReadOnly = {'true' if kind == 'readOnlyMap' else 'false'};")
            w(f"    static {v} defaultValue() {{ return {v}({a.default}); }}")
            w(f"    static void is(This_& o, {k} key, {param_type(a.type)} v) {{ o.{n}Is(key, v); }}")
            w(f"    static {v} del(This_& o, {k} key) {{ return o.{n}Del(key); }}")
        if kind == "children":
            m = short(a.member)
            mt = self.unit.type_of(a.member)
            w(f"    using Member = {m};")
            margs = ", ".join(mt.ctor)
            w(f"    static Dulo::Ptr<{m}> create({ctor_params(mt)}) {{ return Dulo::ptrIsImpl<{m}>({margs}); }}")
            w(f"    static Dulo::Ptr<{m}> del(This_& o, {k} key) {{ return o.{n}Del(key); }}")
            casts = arg_casts(mt.ctor_type(c) for c in mt.ctor)
            w(f"    static Dulo::Ptr<{m}> isFromArgs(This_& o, void* const* args) {{ return o.{n}Is({casts}); }}")
            rest = mt.ctor[1:]
            if rest:
                rparams = ", ".join(f"{param_type(mt.ctor_type(c))} {c}" for c in rest)
                sets = " ".join(f"m.{c}Is({c});" for c in rest)
                w(f"    static void applyArgs({m}& m, {rparams}) {{ {sets} }}")
        w("  };")

    def emit_hideme_decl(self, t, glue=None):
        """The reflection glue's entry points of `t`; `glue`: the shared
        template their definitions call."""
        w = self.w
        cls = t.name
        w(f"template <>\nstruct Dulo::HideMe<{cls}> {{")
        if glue:
            w(f"  using Glue = {glue};")
        w("  static std::uint8_t inspectOperation(void* result, void* object, Dulo::FieldDescriptor field,")
        w("                                       std::uint8_t op, void* key, void* value);")
        if t.iterable:
            w("  static void* genericIfIterator(void* object, void** start, Dulo::FieldDescriptor field,")
            w("                                 void const** callbacks);")
            w("  static bool iterObj(Dulo::FieldDescriptor attr, void const* iterator, void* out);")
            w("  static bool iterKey(Dulo::FieldDescriptor attr, void const* iterator, void* out);")
            w("  static bool iterNonnull(Dulo::FieldDescriptor attr, void const* iterator);")
            w("  static void iterInc(Dulo::FieldDescriptor attr, void* iterator);")
            w("  static void iterDel(Dulo::FieldDescriptor attr, void* iterator);")
            w("  static const Dulo::Inspect::IteratorCallbacks iteratorCallbacks_;")
        if t.constructible:
            w("  static void genericIfConstructFromCtorArgs(void* result, void* const* args);")
        if t.created_by_name:
            w("  static Dulo::Ptr<Vorl::Entity> newEntityForDir(Dulo::String const& name, void* args);")
        if t.kind == "value":
            w(f"  static constexpr auto const& valueOps =")
            w(f"      Dulo::Inspect::InspectAtomicFnTable<{cls}, false, false, {PB_SLOT[t.pb]}>::fnTable;")
        w("};\n")
