#!/usr/bin/env python3
"""Generator of the library's generated types.

One description per type-definition unit (JSON) gives the unit's types and
attributes; this script emits a thin C++ header and source per unit: the
classes with their fields, accessors and mutators (each mutator one call of a
template of types/), the reflection entry points, the collection node
classes and the unit's type-module records. The record tables are computed
here (name texts, offsets, flags, constructor-argument lists); sizes,
alignments and field offsets are left to the compiler of each target.

  vedegen.py unit DESCRIPTION OUTDIR [--self-register]
  vedegen.py registration OUTFILE UNIT...

Description format (keys not listed are errors):

  unit        unit name ("BridgingCommonTypes")
  id          the unit's 32-bit identifier, lower-case hex without leading zeros
  namespace   (optional) namespace of the factories; default: of the first type
  includes    headers the generated header includes (imported types)
  imports     [{type, cpp?, module, index}]: types of other modules; `module`
              is the C++ name of that module's record
  typeRefs    the module's type references in order: type names (imported
              or own)
  types       in type-index order, each:
    name      full C++ name
    kind      node | entity | value | enum
    enumerators (enum) [[name, value], ...]: a one-byte enumeration at
              namespace level; it must be among the typeRefs (its
              enumerator records name it)
    publisher (node) true when the node has its own publisher (entities
              always have one, as their first field)
    directory (entity) created by name: holds its name first, takes it as
              its only constructor argument, lists `nameString` (id 154)
    creation  list of: factory, creator (static TIs), byName
    ctor      constructor arguments: attribute names in parameter order
    pb        (value) "codec" (T::pbEncodeDecode) | "assert" | absent
    ordered   (value) generates operator<=> over the stored attributes
    hash      (value) "fields": hash(seed) over the stored attributes
    attrs     in declaration order, ids from 2 (value), 130 (node) or 258
              (entity), each:
      id, name, kind: fixed | field | counter | set | map | readOnlyMap |
                      children | constant | function
      type    value type (field, counter, constant, map value, function
              result; "void" or absent: a function returning nothing)
      key     key type (set, map, children)
      member  member type (children); keyAttr: its key attribute
      hash    the collection's constant (0 or a hex string)
      default C++ expression of the declared default (fields, maps)
      value   C++ expression of a constant
      args    (function) [{name, type}] in argument order; static: no
              object; const (default true); served (default true): false
              for a function reflection does not call; bodies are written
              by hand in the unit's own source
      pbField protocol-buffer field number (table units; not used yet)

Further, for the value-type units:
    base      (value, node) a type among the typeRefs that the type derives
              from; its attribute ids start one band higher (130 for a
              value type). A derived value type without stored attributes
              of its own takes equality, order, hash and text form from
              its base.
    ctorArgs  [{name, type}]: constructor arguments that are no attributes
              of the type (a derived value's `value`, handed to the base)
    whole     (value) the whole-value operations served, of differs,
              equal, less; default all that the type supports
    truth     (value) true: explicit operator bool, "differs from default"
    validate  (value) true: the constructors end with the hand-written
              validate(), which raises for a value out of range
    textCtor  (value) "hand": the text constructor is hand-written
    hash      (value) also "hand": hash(seed) is hand-written
    overrides (node) [{name, type, args?, body?}]: virtual function
              attributes of the base that the type overrides; without a
              body the override is hand-written
    init      (node) a member function the constructor calls last
  attrs:
    virtual   (function) a virtual member function
    body      (function) the C++ expression it returns, written inline
    args      also {counted: true}: the argument is a counted object,
              passed as a counted pointer to a constant object
    kind      also computed: a field without storage, computed from
              another; bits [shift, width] of the number the attribute
              `of` names (default "value"), else hand-written accessors;
              readOnly: no setter
  A value type may hold sets and maps (no text form: its text constructor
  refuses with an error). An enumeration whose name is a type of the unit
  plus a name is nested in that class.
Not generated yet (the generator stops with a message): protocol-buffer
codecs.

Built-in types: U8 U16 U32 U64 bool Dulo::String.
"""
import json
import sys
from pathlib import Path

BUILTIN = {
    "U8": ("std::uint8_t", -5), "U16": ("std::uint16_t", -7), "U32": ("std::uint32_t", -9),
    "S32": ("std::int32_t", -10), "U64": ("std::uint64_t", -11), "bool": ("bool", -13),
    "Dulo::String": ("Dulo::String", -18), "void": ("void", -4),
    "Seconds": ("Dulo::Duration", -26),
}
ATTR_KINDS = {"fixed", "field", "counter", "set", "map", "readOnlyMap", "children",
              "constant", "function", "nameString", "computed"}
# A directory entity's name: the constructor argument behind `nameString`.
NAME_FIELD = {"name": "name", "kind": "nameField", "type": "Dulo::String"}
COLLECTIONS = {"set", "map", "readOnlyMap", "children"}
SCALARS = ("fixed", "field", "counter")  # stored in a field of their own
STORED = set(SCALARS) | COLLECTIONS
TYPE_KEYS = {"name", "kind", "publisher", "directory", "creation", "ctor", "pb", "attrs", "doc",
             "hash", "ordered", "enumerators", "base", "ctorArgs", "whole", "truth",
             "validate", "textCtor", "overrides", "init"}
ATTR_KEYS = {"id", "name", "kind", "type", "key", "member", "keyAttr", "hash", "default",
             "pbField", "doc", "args", "value", "static", "served", "const", "bits", "of",
             "readOnly", "virtual", "body"}


class DescriptionError(Exception):
    pass


def fail(msg):
    raise DescriptionError(msg)


def cpp_type(t):
    return BUILTIN[t][0] if t in BUILTIN else t


def arg_cast(ty, i):
    """Argument i read from a runtime argument array."""
    return f"*static_cast<{cpp_type(ty)} const*>(args[{i}])"


def arg_casts(types):
    """The arguments read from a runtime argument array, in order."""
    return ", ".join(arg_cast(ty, i) for i, ty in enumerate(types))


def short(name):
    return name.rsplit("::", 1)[-1]


def namespace_of(name):
    return name.rsplit("::", 1)[0] if "::" in name else ""


def lower_first(s):
    return s[:1].lower() + s[1:]


def upper_first(s):
    return s[:1].upper() + s[1:]


def cstr(text):
    out = []
    for ch in text.encode():
        if ch == 0:
            out.append("\\0")
        elif ch in (0x22, 0x5C):
            out.append("\\" + chr(ch))
        else:
            out.append(chr(ch))
    return '"' + "".join(out) + '"'


class Unit:
    def __init__(self, desc):
        self.d = desc
        for k in desc:
            if k not in {"unit", "id", "namespace", "includes", "imports", "typeRefs", "types",
                         "doc"}:
                fail(f"unknown key {k!r}")
        self.name = desc["unit"]
        self.id = desc["id"]
        if not (1 <= len(self.id) <= 8) or self.id != format(int(self.id, 16), "x"):
            fail(f"unit id {self.id!r} must be lower-case hex without leading zeros")
        self.module_var = lower_first(self.name) + "Module"
        self.symbol = f"_{self.name}_{self.id}_vorlModule"
        self.records = self.name + "Records"
        self.types = desc["types"]
        for t in self.types:
            if t["kind"] == "enum":
                t["attrs"] = [{"name": n, "kind": "enumerator", "value": v, "type": t["name"]}
                              for n, v in t.get("enumerators", [])]
            if "ctorArgs" in t:
                t["ctor"] = [a["name"] for a in t["ctorArgs"]]
            if t.get("directory"):
                # Listed first, in the id band of Vorl::Entity.
                t.setdefault("ctor", ["name"])
                t["attrs"] = [{"id": 154, "name": "nameString", "kind": "nameString",
                               "type": "Dulo::String"}] + t.get("attrs", [])
        self.own = {t["name"]: i for i, t in enumerate(self.types)}
        self.imports = {i["type"]: i for i in desc.get("imports", [])}
        self.refs = desc.get("typeRefs", [])
        for r in self.refs:
            if r not in self.own and r not in self.imports:
                fail(f"type reference {r!r} is neither an own type nor imported")
        self.check()
        self.layout_texts()

    # ------------------------------------------------------------ checks
    def check(self):
        for t in self.types:
            for k in t:
                if k not in TYPE_KEYS:
                    fail(f"{t['name']}: unknown key {k!r}")
            if t["kind"] not in ("node", "entity", "value", "enum"):
                fail(f"{t['name']}: kind {t['kind']!r}")
            if t["kind"] == "enum":
                if t["name"] not in self.refs:
                    fail(f"{t['name']}: an enumeration's records name it: list it in typeRefs")
                continue
            base_id = {"value": 2, "node": 130, "entity": 258}[t["kind"]] + (128 if "base" in t else 0)
            if "base" in t and t["base"] not in self.refs:
                fail(f"{t['name']}: its base must be among the type references")
            prev = None
            names = {a["name"] for a in t.get("attrs", [])}
            for a in t.get("attrs", []):
                if a["kind"] == "nameString":
                    continue
                for k in a:
                    if k not in ATTR_KEYS:
                        fail(f"{t['name']}.{a.get('name')}: unknown key {k!r}")
                if a["kind"] not in ATTR_KINDS:
                    fail(f"{t['name']}.{a['name']}: kind {a['kind']!r}")
                if prev is None and a["id"] != base_id:
                    fail(f"{t['name']}: first attribute id must be {base_id}")
                if prev is not None and a["id"] != prev + 1:
                    fail(f"{t['name']}.{a['name']}: ids follow declaration order")
                prev = a["id"]
                if a["kind"] == "fixed" and a["name"] not in t.get("ctor", []):
                    fail(f"{t['name']}.{a['name']}: a fixed field is a constructor argument")
                if a["kind"] == "children" and a["member"] not in self.own:
                    fail(f"{t['name']}.{a['name']}: member type must be of this unit")
                if a["kind"] == "children":
                    # Get-or-create finds the member by its first constructor argument.
                    mctor = self.type_of(a["member"]).get("ctor", [])
                    if mctor[:1] != [a["keyAttr"]]:
                        fail(f"{t['name']}.{a['name']}: the member's key {a['keyAttr']!r} "
                             "must be its first constructor argument")
            names |= {a["name"] for a in t.get("ctorArgs", [])}
            for c in t.get("ctor", []):
                if c not in names and not (t.get("directory") and c == "name"):
                    fail(f"{t['name']}: constructor argument {c!r} is no attribute")

    def type_of(self, name):
        return self.types[self.own[name]]

    def attr(self, t, name):
        if t.get("directory") and name == "name":
            return NAME_FIELD
        for a in t.get("ctorArgs", []):
            if a["name"] == name:
                return {"name": name, "kind": "ctorArg", "type": a["type"]}
        for a in t.get("attrs", []):
            if a["name"] == name:
                return a
        fail(f"{t['name']}: no attribute {name!r}")

    def has_publisher(self, t):
        return t["kind"] == "entity" or bool(t.get("publisher"))

    # ------------------------------------------------------------- texts
    def layout_texts(self):
        type_names = {t["name"] for t in self.types}
        attr_names = {""}
        for t in self.types:
            for c in t.get("ctor", []):
                type_names.add(self.attr(t, c)["type"])
                attr_names.add(c)
            for a in t.get("attrs", []):
                attr_names.add(a["name"])
                for arg in a.get("args", []):
                    attr_names.add(arg["name"])
                    type_names.add(arg["type"])
        self.type_text, self.type_off = self.text(sorted(type_names, key=str.encode))
        self.attr_text, self.attr_off = self.text(sorted(attr_names, key=str.encode))
        # Constructor-argument lists: entry 0 is the empty list; equal lists
        # are shared.
        self.ctor_entries = [(0, 0)]
        self.ctor_index = {}
        lists = {}

        def shared(args):
            if args not in lists:
                lists[args] = len(self.ctor_entries)
                self.ctor_entries += list(args) + [(0, 0)]
            return lists[args]

        for t in self.types:
            args = tuple((self.attr_off[c], self.type_off[self.attr(t, c)["type"]])
                         for c in t.get("ctor", []))
            self.ctor_index[t["name"]] = shared(args) if args else 0
        # Argument lists of function attributes share the array.
        self.arg_index = {}
        for t in self.types:
            for a in t.get("attrs", []):
                args = tuple((self.attr_off[x["name"]], self.type_off[x["type"]])
                             for x in a.get("args", []))
                if a["kind"] != "function" or not args:
                    continue
                self.arg_index[(t["name"], a["name"])] = shared(args)

    @staticmethod
    def text(names):
        offsets, pos, parts = {}, 0, []
        for n in names:
            offsets[n] = pos
            parts.append(n + "\0")
            pos += len(n.encode()) + 1
        return "".join(parts), offsets

    # ------------------------------------------------------ record fields
    def type_code(self, name):
        if name in BUILTIN:
            return BUILTIN[name][1]
        if name not in self.refs:
            fail(f"type {name!r} is not among the type references")
        return self.refs.index(name)

    def attr_flags(self, t, a):
        kind, pub = a["kind"], self.has_publisher(t)
        ctor = a["name"] in t.get("ctor", [])
        value_type = t["kind"] == "value"
        flags = 0x800
        bits = 0
        if kind in STORED:
            flags |= 0x400
            bits |= 0x1
            if value_type or ctor or pub:
                bits |= 0x200
        if ctor:
            bits |= 0x4000
        if kind == "fixed":
            flags |= 0x2000
        elif kind in ("field", "counter"):
            flags |= 0x1000
            if value_type and t.get("pb"):
                bits |= 0x2000
        elif kind == "set":
            flags |= 0x1001
            bits |= 0x8
        elif kind == "map":
            flags |= 0x1001
        elif kind == "readOnlyMap":
            flags |= 0x0001
        elif kind == "children":
            flags |= 0x1121
        elif kind == "constant":
            flags = 0x2808
        elif kind == "nameString":
            flags = 0x0810
        elif kind == "computed":
            flags = 0x2800 if a.get("readOnly") else 0x1800
        elif kind == "function":
            flags = 0x0810 if a.get("served", True) else 0x0010
            if a.get("static") and a.get("args"):
                flags |= 0x0008
            if a.get("type", "void") == "void":
                flags |= 0x0001
        if pub and kind in {"field", "counter", "set", "map", "children"}:
            flags |= 0x4000
        return flags, bits

    def type_bits(self, t):
        if t["kind"] == "enum":
            return 0x10025
        if t["kind"] != "value":
            return 0x40
        return {None: 0x1, "codec": 0x10001, "assert": 0x10401}[t.get("pb")]

    def base_code(self, t):
        if "base" in t:
            return str(self.type_code(t["base"]))
        return {"value": "TypeRecord::kBaseNone", "node": "TypeRecord::kBaseNode",
                "entity": "TypeRecord::kBaseEntity", "enum": "TypeRecord::kBaseEnum"}[t["kind"]]

    # ------------------------------------------------------------ emitters
    def emit_header(self):
        o = []
        w = o.append
        w(f"// Generated from {self.name}.json by tools/vedegen.py: do not edit.")
        w("#pragma once\n")
        w('#include "types/Framework.h"')
        for inc in self.d.get("includes", []):
            w(f'#include "{inc}"')
        w("")
        w(f"extern const Dulo::ModuleInspectData {self.module_var} __asm__(\"{self.symbol}\");")
        w(f"struct {self.records};\n")
        if any("bits" in a for t in self.types for a in t.get("attrs", [])):
            w('#include "types/BitFields.h"\n')
        for t in self.types:
            if self.enclosing(t):
                continue  # declared with its class
            ns = namespace_of(t["name"])
            decl = ("enum class {} : std::uint8_t" if t["kind"] == "enum" else "class {}")
            w(f"namespace {ns} {{ {decl.format(short(t['name']))}; }}")
        w("")
        for t in self.ordered_types():
            self.emit_class(t, w)
        return "\n".join(o) + "\n"

    def ordered_types(self):
        done, out = set(), []

        def visit(t):
            if t["name"] in done:
                return
            done.add(t["name"])
            for a in t.get("attrs", []):
                if a["kind"] == "children":
                    visit(self.type_of(a["member"]))
            out.append(t)

        for t in self.types:
            if t["kind"] == "enum":
                visit(t)
        for t in self.types:
            visit(t)
        return out

    def ctor_params(self, t):
        return ", ".join(f"{self.param_type(self.attr(t, c)['type'])} {c}"
                         for c in t.get("ctor", []))

    @staticmethod
    def param_type(ty):
        c = cpp_type(ty)
        return c if ty in BUILTIN and ty != "Dulo::String" else f"{c} const&"

    def emit_class(self, t, w):
        if t["kind"] == "value":
            return self.emit_value_class(t, w)
        if t["kind"] == "enum":
            return None if self.enclosing(t) else self.emit_enum(t, w)
        ns, cls = namespace_of(t["name"]), short(t["name"])
        pub = self.has_publisher(t)
        base = t.get("base") or {"node": "Dulo::Node", "entity": "Vorl::Entity"}[t["kind"]]
        attrs = t.get("attrs", [])
        w(f"namespace {ns} {{\n")
        w(f"class {cls} : public {base} {{")
        w(" public:")
        params = self.ctor_params(t)
        w(f"  {'explicit ' if len(t.get('ctor', [])) == 1 else ''}{cls}({params});")
        w(f"  ~{cls}() override;")
        w(f"  static void operator delete(void* p) {{ Dulo::releaseCreated<{cls}>(p); }}")
        w(f"  Vorl::VorlType typeData() const override {{ return {{&{self.module_var}, "
          f"{self.own[t['name']]}}}; }}")
        if pub:
            w("  Dulo::Publisher* publisher() const override { return &publisher_; }")
        if "creator" in t.get("creation", []):
            args = ", ".join(t.get("ctor", []))
            w(f"  static Dulo::Ptr<{cls}> {cls}Is({params}) {{ return Dulo::ptrIsImpl<{cls}>({args}); }}")
        w("  static inline Vorl::AllocTrackTypeInfo* memAllocationTracker_ = nullptr;\n")
        for a in attrs:
            self.emit_attr_public(t, a, w)
        for o in t.get("overrides", []):
            self.emit_function_decl(o, w, override=True)
        w(" private:")
        w(f"  friend struct Dulo::HideMe<{cls}>;")
        w(f"  friend struct ::{self.records};")
        w("  struct Attrs {")
        w(f"    using This_ = {cls};")
        w(f"    static constexpr bool kHasPublisher = {'true' if pub else 'false'};")
        if pub:
            w("    static Dulo::Publisher const& publisherOf(This_ const& o) { return o.publisher_; }")
        w("  };")
        for a in attrs:
            self.emit_attr_descriptor(t, a, w)
        w("")
        if t["kind"] == "entity":
            w("  mutable Dulo::Publisher publisher_;")
        if t.get("directory"):
            w("  Dulo::String name_;")
        for a in attrs:
            if a["kind"] in STORED:
                w(f"  {self.storage_type(a)} {a['name']}_;")
        if t["kind"] == "node" and pub:
            w("  mutable Dulo::Publisher publisher_;")
        w("};\n")
        if "factory" in t.get("creation", []):
            args = ", ".join(t.get("ctor", []))
            w(f"inline Dulo::Ptr<{cls}> {lower_first(cls)}Factory({params}) {{ "
              f"return Dulo::ptrIsImpl<{cls}>({args}); }}\n")
        w(f"}}  // namespace {ns}\n")
        self.emit_hideme_decl(t, w)

    def enclosing(self, t):
        """The own type an enumeration is nested in, or None."""
        outer = namespace_of(t["name"])
        return self.type_of(outer) if t["kind"] == "enum" and outer in self.own else None

    def emit_enum_decl(self, t, w, indent=""):
        name = short(t["name"])
        static = "static " if indent else ""
        w(f"{indent}enum class {name} : std::uint8_t {{")
        for n, v in t.get("enumerators", []):
            w(f"{indent}  {n} = {v},")
        w(f"{indent}}};")
        w(f"{indent}{static}{name} {name}Instance(std::uint32_t value);")
        w(f"{indent}{static}{name} {name}Instance(Dulo::String const& name);\n")

    def emit_enum(self, t, w, nested=False):
        ns, name = namespace_of(t["name"]), short(t["name"])
        if nested:
            ns = namespace_of(ns)
            name = t["name"][len(ns) + 2:]
        else:
            w(f"namespace {ns} {{\n")
            self.emit_enum_decl(t, w)
        ref = f"vorlTypeOf(static_cast<{name} const*>(nullptr))"
        scope = f"{name.rsplit('::', 1)[0]}::" if nested else ""
        w(f"inline Vorl::VorlType vorlTypeOf({name} const*) {{ return {{&{self.module_var}, "
          f"{self.own[t['name']]}}}; }}")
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
        w(f"template <>\nstruct fmt::formatter<{t['name']}> : ObFmt::ValueFormatter<{t['name']}> {{}};\n")

    def stored(self, t):
        return [a for a in t.get("attrs", []) if a["kind"] in SCALARS]

    def inherits_value(self, t):
        """A derived value type without stored attributes of its own takes
        equality, order, hash and text form from its base."""
        return "base" in t and not any(a["kind"] in STORED for a in t.get("attrs", []))

    def emit_value_class(self, t, w):
        ns, cls = namespace_of(t["name"]), short(t["name"])
        stored = self.stored(t)
        w(f"namespace {ns} {{\n")
        w(f"class {cls}{' : public ' + t['base'] if 'base' in t else ''} {{")
        w(" public:")
        nested = [e for e in self.types if self.enclosing(e) is t]
        for e in nested:
            self.emit_enum_decl(e, w, "  ")
        w(f"  {cls}();")
        if t.get("ctor"):
            w(f"  {'explicit ' if len(t['ctor']) == 1 else ''}{cls}({self.ctor_params(t)});")
        w(f"  explicit {cls}(Vorl::CharRange& range);")
        if not self.inherits_value(t):
            w(f"  static bool isEq(void const* a, void const* b);")
            w(f"  friend bool operator==({cls} const& a, {cls} const& b) {{ return isEq(&a, &b); }}")
        if t.get("truth"):
            w(f"  explicit operator bool() const {{ {cls} const byDefault; return !isEq(this, &byDefault); }}")
        if t.get("validate"):
            w("  void validate() const;  // hand-written")
        if t.get("ordered"):
            w(f"  friend std::strong_ordering operator<=>({cls} const& a, {cls} const& b) {{")
            for a in stored:
                w(f"    if (auto c = a.{a['name']}_ <=> b.{a['name']}_; c != 0) return c;")
            w("    return std::strong_ordering::equal;")
            w("  }")
        if t.get("hash") in ("fields", "hand"):
            w("  std::uint32_t hash(std::uint32_t seed) const;")
        w("")
        for a in t.get("attrs", []):
            n, kind = a["name"], a["kind"]
            ty = cpp_type(a.get("type", "void"))
            if kind == "function":
                self.emit_function_decl(a, w)
                continue
            if kind == "constant":
                own = a["type"] in self.own or a["type"] in self.imports
                w(f"  static {'' if own else 'constexpr '}{ty} {n}() {{ return {ty}({a['value']}); }}")
            elif kind in SCALARS:
                w(f"  {ty} const& {n}() const {{ return {n}_; }}")
                if kind == "field":
                    w(f"  void {n}Is({self.param_type(a['type'])} v) {{ {n}_ = v; }}")
            elif kind in COLLECTIONS:
                self.emit_attr_public(t, a, w)
            elif kind == "computed":
                self.emit_computed(a, w)
            else:
                fail(f"{t['name']}.{n}: {kind} in value types is not generated yet")
        w("")
        w(" private:")
        w(f"  friend struct Dulo::HideMe<{cls}>;")
        w(f"  friend struct ::{self.records};")
        w("  struct Attrs {")
        w(f"    using This_ = {cls};")
        w("    static constexpr bool kHasPublisher = false;")
        w("  };")
        for a in t.get("attrs", []):
            if a["kind"] == "constant":
                ty = cpp_type(a["type"])
                w(f"  struct A_{a['name']} : Attrs {{ static {ty} value() {{ return {cls}::{a['name']}(); }} }};")
            else:
                self.emit_attr_descriptor(t, a, w)
        for a in t.get("attrs", []):
            if a["kind"] in STORED:
                w(f"  {self.storage_type(a)} {a['name']}_;")
        w("};\n")
        w(f"inline Vorl::VorlType vorlTypeOf({cls} const*) {{ return {{&{self.module_var}, "
          f"{self.own[t['name']]}}}; }}\n")
        for e in nested:
            self.emit_enum(e, w, nested=True)
        w(f"}}  // namespace {ns}\n")
        for e in nested + [t]:
            w(f"template <>\nstruct fmt::formatter<{e['name']}> : ObFmt::ValueFormatter<{e['name']}> {{}};\n")
        self.emit_hideme_decl(t, w)

    def emit_computed(self, a, w):
        n, ty = a["name"], cpp_type(a["type"])
        if "bits" not in a:
            w(f"  {ty} {n}() const;  // hand-written")
            if not a.get("readOnly"):
                w(f"  void {n}Is({ty} v);  // hand-written")
            return
        shift, width = a["bits"]
        of = a.get("of", "value")
        w(f"  {ty} {n}() const {{ return Vorl::Gen::bitsOf<{ty}, {shift}, {width}>({of}()); }}")
        if not a.get("readOnly"):
            w(f"  void {n}Is({ty} v) {{ {of}Is(Vorl::Gen::bitsIs<{shift}, {width}>({of}(), v)); }}")

    @staticmethod
    def field_init(t, a, from_ctor=True):
        """A stored field's initialiser: its constructor argument, else its
        declared default."""
        if from_ctor and a["name"] in t.get("ctor", []):
            return f"{a['name']}_({a['name']})"
        return f"{a['name']}_({a.get('default', '')})"

    def emit_value_members(self, t, w):
        cls, sc = t["name"], short(t["name"])
        stored = self.stored(t)
        defaults = ", ".join(self.field_init(t, a, from_ctor=False) for a in stored)
        w(f"{cls}::{sc}(){' : ' + defaults if defaults else ''} {{}}\n")
        check = " validate(); " if t.get("validate") else ""
        if t.get("ctor"):
            if "ctorArgs" in t:
                inits = f"{t['base']}({', '.join(t['ctor'])})"
            else:
                inits = ", ".join(self.field_init(t, a) for a in stored)
            w(f"{cls}::{sc}({self.ctor_params(t)}) : {inits} {{{check}}}\n")
        if t.get("textCtor") == "hand":
            pass
        elif self.collections(t):
            # Such a value has no text form to read.
            w(f"{cls}::{sc}(Vorl::CharRange& range) : {sc}() {{")
            w("  (void)range;")
            w(f'  Dulo::RuntimeException::throwException("No String constructor for {sc} - has collection");')
            w("}\n")
        elif self.inherits_value(t):
            w(f"{cls}::{sc}(Vorl::CharRange& range) : {t['base']}(range) {{{check}}}\n")
        else:
            self.emit_text_ctor(t, stored, check, w)
        if self.inherits_value(t):
            return
        self.emit_value_equality(t, w)

    def emit_text_ctor(self, t, stored, check, w):
        cls, sc = t["name"], short(t["name"])
        # The text form: the one attribute alone, or Type(first=..., ...).
        parts = []
        for i, a in enumerate(stored):
            ty = cpp_type(a["type"])
            if len(stored) == 1:
                rd = f'Vorl::deserializeAttr<{ty}>(range, "{a["name"]}")'
            elif i == 0:
                rd = f'Vorl::desAttrPre<{ty}>(range, "{cls}", "{a["name"]}")'
            elif i == len(stored) - 1:
                rd = f'Vorl::desAttrPost<{ty}>(range, "{a["name"]}")'
            else:
                rd = f'Vorl::desAttrIntra<{ty}>(range, "{a["name"]}")'
            parts.append(f"{a['name']}_({rd})")
        w(f"{cls}::{sc}(Vorl::CharRange& range){' : ' + ', '.join(parts) if parts else ''} {{ (void)range;{check or ' '}}}\n")

    def emit_value_equality(self, t, w):
        cls, stored = t["name"], self.stored(t)
        w(f"bool {cls}::isEq(void const* a, void const* b) {{")
        w(f"  auto const& x = *static_cast<{cls} const*>(a);")
        w(f"  auto const& y = *static_cast<{cls} const*>(b);")
        # Collections compare by their members (collection equality).
        eqs = " && ".join(f"Vorl::Gen::equal(x.{a['name']}_, y.{a['name']}_)"
                          for a in t.get("attrs", []) if a["kind"] in STORED)
        w(f"  return &x == &y || ({eqs or 'true'});")
        w("}\n")
        if t.get("hash") == "fields":
            w(f"std::uint32_t {cls}::hash(std::uint32_t seed) const {{")
            w("  Vorl::Hash h(seed);")
            for a in stored:
                if a["type"] in BUILTIN:
                    w(f"  h.hashMix<sizeof({a['name']}_)>({a['name']}_);")
                else:
                    w(f"  h.hashMix<4>(Vorl::Gen::keyHash<0>({a['name']}_));")
            w("  return h.result();")
            w("}\n")

    def storage_type(self, a):
        if a["kind"] in COLLECTIONS:
            return f"{upper_first(a['name'])}Coll"
        return cpp_type(a["type"])

    def arg_param(self, x):
        # A counted argument is passed as a counted pointer to a constant object.
        if x.get("counted"):
            return f"Dulo::Ptr<{cpp_type(x['type'])} const> const& {x['name']}"
        return f"{self.param_type(x['type'])} {x['name']}"

    def emit_function_decl(self, a, w, override=False):
        params = ", ".join(self.arg_param(x) for x in a.get("args", []))
        ret = cpp_type(a.get("type", "void"))
        static = "static " if a.get("static") else ("virtual " if a.get("virtual") else "")
        const = " const" if not a.get("static") and a.get("const", True) else ""
        head = f"  {static}{ret} {a['name']}({params}){const}{' override' if override else ''}"
        if a.get("body") is not None:
            w(f"{head} {{ {'' if ret == 'void' else 'return '}{a['body']}; }}")
        else:
            w(f"{head};  // hand-written")

    def emit_function_descriptor(self, t, a, w):
        ret = a.get("type", "void")
        # For a counted argument the array holds the object itself; the call
        # holds a counted reference to it.
        casts = ", ".join(
            f"Dulo::Ptr<{cpp_type(x['type'])} const>(static_cast<{cpp_type(x['type'])} const*>(args[{i}]))"
            if x.get("counted") else arg_cast(x["type"], i)
            for i, x in enumerate(a.get("args", [])))
        target = f"This_::{a['name']}" if a.get("static") else f"o.{a['name']}"
        w(f"  struct A_{a['name']} : Attrs {{")
        w(f"    static constexpr Dulo::FieldId id = {a['id']};")
        w(f"    static constexpr bool kServed = {'true' if a.get('served', True) else 'false'};")
        w(f"    static constexpr bool kReturns = {'false' if ret == 'void' else 'true'};")
        if a.get("static"):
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

    def emit_attr_public(self, t, a, w):
        n, kind, N = a["name"], a["kind"], upper_first(a["name"])
        D = f"A_{n}"
        if kind == "function":
            return self.emit_function_decl(a, w)
        if kind == "nameString":
            w("  Dulo::String const& name() const { return name_; }")
            w("  Dulo::String nameString() const { return name_; }")
        if kind in SCALARS:
            ty = cpp_type(a["type"])
            w(f"  {ty} const& {n}() const {{ return {n}_; }}")
            if kind in ("field", "counter"):
                w(f"  void {n}Is({self.param_type(a['type'])} v) {{ Vorl::Gen::scalarIs<{D}>(*this, v); }}")
            if kind == "counter":
                w(f"  {ty} {n}Inc({ty} d) {{ return Vorl::Gen::counterAdd<{D}>(*this, d, true); }}")
                w(f"  {ty} {n}Dec({ty} d) {{ return Vorl::Gen::counterAdd<{D}>(*this, d, false); }}")
        elif kind in COLLECTIONS:
            k = cpp_type(a["key"])
            kp = self.param_type(a["key"])
            c = a.get("hash", 0)
            c = int(c, 16) if isinstance(c, str) else int(c)
            alloc = "Vorl::HashMap2018Alloc(1)"
            if kind == "set":
                w(f"  struct HN_{N} : Vorl::Hm2018NE<{c:#x}u, {k}, void, {alloc}> {{")
                w(f"    using Hm2018NE::Hm2018NE;")
                value = "void"
            elif kind in ("map", "readOnlyMap"):
                v = cpp_type(a["type"])
                w(f"  struct HN_{N} : Vorl::Hm2018NE<{c:#x}u, {k}, {v}, {alloc}> {{")
                w(f"    using Hm2018NE::Hm2018NE;")
                value = v
            else:
                m = short(a["member"])
                w(f"  struct {upper_first(a['name'])}KeyFunktor {{")
                w(f"    {k} operator()(Dulo::Ptr<{m}> const& m) const {{ return m->{a['keyAttr']}(); }}")
                w("  };")
                w(f"  struct HN_{N} : Vorl::Hm2018NI<{c:#x}u, {k}, Dulo::Ptr<{m}>, "
                  f"{N}KeyFunktor, {alloc}> {{")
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
                v = cpp_type(a["type"])
                vp = self.param_type(a["type"])
                w(f"  {v} {n}({kp} k) const {{ return Vorl::Gen::mapValue<{D}>(*this, k); }}")
                w(f"  bool {n}Has({kp} k) const {{ return Vorl::Gen::has<{D}>(*this, k); }}")
                w(f"  void {n}Is({kp} k, {vp} v) {{ Vorl::Gen::mapIs<{D}>(*this, k, v); }}")
                w(f"  {v} {n}Del({kp} k) {{ return Vorl::Gen::mapDel<{D}>(*this, k); }}")
            else:
                m = short(a["member"])
                mt = self.type_of(a["member"])
                mparams = self.ctor_params(mt)
                margs = ", ".join(mt.get("ctor", []))
                w(f"  Dulo::Ptr<{m}> {n}({kp} k) const {{ return Vorl::Gen::childOf<{D}>(*this, k); }}")
                w(f"  Dulo::Ptr<{m}> {n}Is({mparams}) {{ return Vorl::Gen::childIs<{D}>(*this, {margs}); }}")
                w(f"  Dulo::Ptr<{m}> {n}Del({kp} k) {{ return Vorl::Gen::childDel<{D}>(*this, k); }}")
            w(f"  void {n}DelAll() {{ Vorl::Gen::delAll<{D}>(*this); }}")
        w("")

    def emit_attr_descriptor(self, t, a, w):
        n, kind, N = a["name"], a["kind"], upper_first(a["name"])
        if kind == "function":
            return self.emit_function_descriptor(t, a, w)
        w(f"  struct A_{n} : Attrs {{")
        w(f"    static constexpr Dulo::FieldId id = {a['id']};")
        if kind == "nameString":
            w("    static Dulo::String call(This_ const& o) { return o.nameString(); }")
        if kind == "computed":
            ty = cpp_type(a["type"])
            w(f"    static {ty} get(This_ const& o) {{ return o.{n}(); }}")
            if not a.get("readOnly"):
                w(f"    static void set(This_& o, {ty} v) {{ o.{n}Is(v); }}")
        if kind in SCALARS:
            ty = cpp_type(a["type"])
            w(f"    static {ty}& field(This_& o) {{ return o.{n}_; }}")
            w(f"    static {ty} const& field(This_ const& o) {{ return o.{n}_; }}")
            if kind == "field":
                w(f"    static void set(This_& o, {self.param_type(a['type'])} v) {{ o.{n}Is(v); }}")
            if kind == "counter":
                w(f"    static void set(This_& o, {self.param_type(a['type'])} v) {{ "
                  f"Vorl::Gen::scalarIs<A_{n}>(o, v); }}")
        if kind in COLLECTIONS:
            k = self.param_type(a["key"])
            w(f"    using Coll = {N}Coll;")
            w(f"    using Key = {cpp_type(a['key'])};")
            w(f"    static Coll& coll(This_& o) {{ return o.{n}_; }}")
            w(f"    static Coll const& coll(This_ const& o) {{ return o.{n}_; }}")
            w(f"    static constexpr char kKind = '{ {'set': 's', 'children': 'c'}.get(kind, 'm') }';")
            w(f"    static constexpr bool kChildren = {'true' if kind == 'children' else 'false'};")
        if kind == "set":
            w(f"    static void is(This_& o, {k} key) {{ o.{n}Is(key); }}")
            w(f"    static bool del(This_& o, {k} key) {{ return o.{n}Del(key); }}")
        if kind in ("map", "readOnlyMap"):
            v = cpp_type(a["type"])
            w(f"    using Value = {v};")
            w(f"    static constexpr bool kReadOnly = {'true' if kind == 'readOnlyMap' else 'false'};")
            w(f"    static {v} defaultValue() {{ return {v}({a.get('default', '')}); }}")
            w(f"    static void is(This_& o, {k} key, {self.param_type(a['type'])} v) {{ o.{n}Is(key, v); }}")
            w(f"    static {v} del(This_& o, {k} key) {{ return o.{n}Del(key); }}")
        if kind == "children":
            m = short(a["member"])
            mt = self.type_of(a["member"])
            w(f"    using Member = {m};")
            mparams = self.ctor_params(mt)
            margs = ", ".join(mt.get("ctor", []))
            w(f"    static Dulo::Ptr<{m}> create({mparams}) {{ return Dulo::ptrIsImpl<{m}>({margs}); }}")
            w(f"    static Dulo::Ptr<{m}> del(This_& o, {k} key) {{ return o.{n}Del(key); }}")
            casts = arg_casts(self.attr(mt, c)["type"] for c in mt.get("ctor", []))
            w(f"    static Dulo::Ptr<{m}> isFromArgs(This_& o, void* const* args) {{ return o.{n}Is({casts}); }}")
            rest = mt.get("ctor", [])[1:]
            if rest:
                rparams = ", ".join(f"{self.param_type(self.attr(mt, c)['type'])} {c}" for c in rest)
                sets = " ".join(f"m.{c}Is({c});" for c in rest)
                w(f"    static void applyArgs({m}& m, {rparams}) {{ {sets} }}")
        w("  };")

    def emit_hideme_decl(self, t, w):
        cls = t["name"]
        w(f"template <>\nstruct Dulo::HideMe<{cls}> {{")
        w("  static std::uint8_t inspectOperation(void* result, void* object, Dulo::FieldDescriptor field,")
        w("                                       std::uint8_t op, void* key, void* value);")
        if self.collections(t):
            w("  static void* genericIfIterator(void* object, void** start, Dulo::FieldDescriptor field,")
            w("                                 void const** callbacks);")
            w("  static bool iterObj(Dulo::FieldDescriptor attr, void const* iterator, void* out);")
            w("  static bool iterKey(Dulo::FieldDescriptor attr, void const* iterator, void* out);")
            w("  static bool iterNonnull(Dulo::FieldDescriptor attr, void const* iterator);")
            w("  static void iterInc(Dulo::FieldDescriptor attr, void* iterator);")
            w("  static void iterDel(Dulo::FieldDescriptor attr, void* iterator);")
            w("  static const Dulo::Inspect::IteratorCallbacks iteratorCallbacks_;")
        if self.constructible(t):
            w("  static void genericIfConstructFromCtorArgs(void* result, void* const* args);")
        if t.get("directory"):
            w("  static Dulo::Ptr<Vorl::Entity> newEntityForDir(Dulo::String const& name, void* args);")
        if t["kind"] == "value":
            pb = {None: 0, "codec": 1, "assert": 2}[t.get("pb")]
            w(f"  static constexpr auto const& valueOps =")
            w(f"      Dulo::Inspect::InspectAtomicFnTable<{cls}, false, false, {pb}>::fnTable;")
        w("};\n")

    def collections(self, t):
        return [a for a in t.get("attrs", []) if a["kind"] in COLLECTIONS]

    def constructible(self, t):
        if t["kind"] == "enum":
            return False
        c = t.get("creation", [])
        return t["kind"] == "value" or "factory" in c or "creator" in c

    # -------------------------------------------------------------- source
    def emit_source(self, self_register):
        o = []
        w = o.append
        w(f"// Generated from {self.name}.json by tools/vedegen.py: do not edit.")
        w(f'#include "{self.header_name()}"\n')
        w("#include <cstddef>")
        w("#include <ios>\n")
        for t in self.types:
            self.emit_members(t, w)
        self.emit_records(w)
        for t in self.types:
            self.emit_hideme(t, w)
        w(f"void registerUnit_{self.name}() {{")
        w("  static std::ios_base::Init streams;")
        w(f"  {self.module_var}.loaded();")
        w("}")
        if self_register:
            w(f"\nnamespace {{\n[[maybe_unused]] int const registered = (registerUnit_{self.name}(), 0);\n}}")
        return "\n".join(o) + "\n"

    def header_name(self):
        return f"{self.name}.gen.h"

    def emit_members(self, t, w):
        if t["kind"] == "enum":
            return
        if t["kind"] == "value":
            return self.emit_value_members(t, w)
        cls = t["name"]
        sc = short(cls)
        inits = ["name_(name)"] if t.get("directory") else []
        inits += [self.field_init(t, a) for a in self.stored(t)]
        init = (" : " + ", ".join(inits)) if inits else ""
        body = f" {t['init']}(); " if "init" in t else ""
        w(f"{cls}::{sc}({self.ctor_params(t)}){init} {{{body}}}\n")
        w(f"{cls}::~{sc}() {{")
        w("  nodeFlagSet(Dulo::Node::kFlag29, false);")
        for a in t.get("attrs", []):
            if a["kind"] == "children":
                w(f"  {a['name']}DelAll();")
        w("}\n")

    def emit_records(self, w):
        R = self.records
        w("#pragma GCC diagnostic push")
        w('#pragma GCC diagnostic ignored "-Winvalid-offsetof"')
        w(f"struct {R} {{")
        w("  using TypeRecord = Dulo::Inspect::TypeRecord;")
        # types
        w("  static constexpr Dulo::Inspect::TypeRecord types[] = {")
        first = 0
        self.first_attr = {}
        for t in self.types:
            n = len(t.get("attrs", []))
            self.first_attr[t["name"]] = first
            w(f"      Vorl::Gen::Records::type({self.type_bits(t):#x}, {self.type_off[t['name']]}, "
              f"alignof({t['name']}), sizeof({t['name']}), {n}, {first}, "
              f"{self.ctor_index[t['name']]}, {self.base_code(t)}),")
            first += n
        w("  };")
        # attributes
        w("  static constexpr Dulo::Inspect::AttrRecord attrs[] = {")
        if first == 0:
            w("      {},")
        index = 0
        for t in self.types:
            for a in t.get("attrs", []):
                kind = a["kind"]
                if kind == "enumerator":
                    w(f"      Vorl::Gen::Records::attr({index}, 0x2888, 0x0000, {self.attr_off[a['name']]}, "
                      f"{self.type_code(t['name'])}, {a['value']}, 0, 0, 0xFFFF),  // {a['name']}")
                    index += 1
                    continue
                index += 1
                flags, bits = self.attr_flags(t, a)
                if kind == "set":
                    vt = BUILTIN["bool"][1]
                elif kind == "children":
                    vt = self.type_code(a["member"])
                elif kind == "function":
                    vt = self.type_code(a.get("type", "void"))
                else:
                    vt = self.type_code(a["type"])
                extra, arglist = 0, 0
                if kind == "children":
                    extra = self.attr_off[a["keyAttr"]]
                    arglist = self.ctor_index[a["member"]]
                if kind == "function":
                    arglist = self.arg_index.get((t["name"], a["name"]), 0)
                key = self.type_code(a["key"]) if kind in COLLECTIONS else -1
                if kind in SCALARS:
                    off = f"offsetof({t['name']}, {a['name']}_)"
                else:
                    off = "0xFFFF"
                w(f"      Vorl::Gen::Records::attr({a['id']}, {flags:#06x}, {bits:#06x}, "
                  f"{self.attr_off[a['name']]}, {vt}, {extra}, {arglist}, {key}, {off}),  // {a['name']}")
        w("  };")
        w("  static constexpr Dulo::Inspect::CtorArgEntry ctorArgs[] = {")
        for name_off, type_off in self.ctor_entries:
            w(f"      Vorl::Gen::Records::ctorArg({name_off}, {type_off}),")
        w("  };")
        w(f"  static constexpr char typeNames[] = {cstr(self.type_text)};")
        w(f"  static constexpr char attrNames[] = {cstr(self.attr_text)};")
        if self.refs:
            w("  static constexpr Dulo::Inspect::TypeRefEntry typeRefs[] = {")
            for r in self.refs:
                if r in self.own:
                    w(f"      {{&{self.module_var}, {self.own[r]}}},  // {r}")
                else:
                    i = self.imports[r]
                    w(f"      {{&{i['module']}, {i['index']}}},  // {r}")
            w("  };")
        w("  static constexpr Dulo::Inspect::InterfaceRecord interfaces[] = {")
        for t in self.types:
            cls = t["name"]
            hide = f"Dulo::HideMe<{cls}>"
            if t["kind"] == "enum":
                enum = "Dulo::Inspect::InspectEnumFnTable<std::uint8_t>"
                w(f"      {{nullptr, nullptr, &{enum}::fnTable, nullptr, &{enum}::inspectOperation, nullptr}},")
                continue
            if t["kind"] == "value":
                ops = f"&{hide}::valueOps"
            else:
                base = "Dulo::Node" if t["kind"] == "node" else "Vorl::Entity"
                ops = f"&Vorl::GenericIfImpl::GenericIfPtrInterfaceMethods<{base}>::vtable_"
            cons = f"&{hide}::genericIfConstructFromCtorArgs" if self.constructible(t) else "nullptr"
            it = f"&{hide}::genericIfIterator" if self.collections(t) else "nullptr"
            newent = f"&{hide}::newEntityForDir" if t.get("directory") else "nullptr"
            w(f"      {{{newent}, nullptr, {ops}, {cons}, &{hide}::inspectOperation, {it}}},")
        w("  };")
        w("};")
        w("#pragma GCC diagnostic pop\n")
        refs = f"{R}::typeRefs" if self.refs else "nullptr"
        w(f"const Dulo::ModuleInspectData {self.module_var} = {{")
        w(f"    {R}::types, {R}::attrs, {R}::ctorArgs, {R}::typeNames, {R}::attrNames,")
        w(f"    {refs}, {R}::interfaces, Vorl::Gen::Records::countWord({len(self.types)}), 0}};\n")

    def emit_hideme(self, t, w):
        if t["kind"] == "enum":
            return
        cls = t["name"]
        hide = f"Dulo::HideMe<{cls}>"
        R = "Vorl::Gen::Reflect"
        w(f"std::uint8_t {hide}::inspectOperation(void* result, void* object, Dulo::FieldDescriptor field,")
        w("                                       std::uint8_t op, void* key, void* value) {")
        if t["kind"] == "value":
            w("  if (!field.module) {")
            ops = {"differs": "opDiffersFromDefault", "equal": "opEqual", "less": "opLess"}
            for name in ops:
                if "whole" in t and name not in t["whole"]:
                    w(f"    if (op == Dulo::Inspect::{ops[name]}) return Dulo::Inspect::resultUnsupported;")
            w(f"    return {R}::wholeValue(result, *static_cast<{cls} const*>(object), op, key);")
            w("  }")
        else:
            w("  if (!field.module) return Dulo::Inspect::resultNoAttr;")
        # Static functions are called without an object (it may be null).
        statics = [a for a in t.get("attrs", []) if a["kind"] == "function" and a.get("static")]
        if statics:
            w("  switch (field.fieldId()) {")
            for a in statics:
                w(f"    case {a['id']}: return {R}::staticFunction<{cls}::A_{a['name']}>(result, op, value);")
            w("    default: break;")
            w("  }")
        w(f"  auto& o = {R}::objectOf<{cls}>(object);")
        w("  (void)o; (void)result; (void)op; (void)key; (void)value;")
        w("  switch (field.fieldId()) {")
        for a in t.get("attrs", []):
            if a in statics:
                continue
            D = f"{cls}::A_{a['name']}"
            k = a["kind"]
            call = {
                "fixed": f"{R}::fixedField<{D}>(result, o, op)",
                "field": f"{R}::settableField<{D}>(result, o, op, value)",
                "counter": f"{R}::settableField<{D}>(result, o, op, value)",
                "set": f"{R}::set<{D}>(result, o, field, op, key, value)",
                "map": f"{R}::map<{D}>(result, o, op, key, value)",
                "readOnlyMap": f"{R}::map<{D}>(result, o, op, key, value)",
                "children": f"{R}::children<{D}>(result, o, op, key, value)",
                "constant": f"{R}::constant<{D}>(result, op)",
                "nameString": f"{R}::call<{D}>(result, o, op)",
                "function": f"{R}::function<{D}>(result, o, op, value)",
                "computed": f"{R}::computed<{D}>(result, o, op, value)",
            }.get(k)
            if call is None:
                fail(f"{cls}.{a['name']}: reflection of {k} is not generated yet")
            w(f"    case {a['id']}: return {call};")
        w("    default: return Dulo::Inspect::resultNoAttr;")
        w("  }")
        w("}\n")
        colls = self.collections(t)
        if colls:
            w(f"void* {hide}::genericIfIterator(void* object, void** start, Dulo::FieldDescriptor field,")
            w("                                 void const** callbacks) {")
            w(f"  auto& o = {R}::objectOf<{cls}>(object);")
            w("  switch (field.fieldId()) {")
            for a in colls:
                w(f"    case {a['id']}: *callbacks = &iteratorCallbacks_; "
                  f"return {R}::newIterator<{cls}::A_{a['name']}>(o, start);")
            w("    default: return nullptr;")
            w("  }")
            w("}\n")
            for fn in ("iterObj", "iterKey"):
                w(f"bool {hide}::{fn}(Dulo::FieldDescriptor attr, void const* iterator, void* out) {{")
                w("  switch (attr.fieldId()) {")
                for a in colls:
                    w(f"    case {a['id']}: return {R}::{fn}<{cls}::A_{a['name']}>(iterator, out);")
                w("    default: return false;")
                w("  }")
                w("}\n")
            w(f"bool {hide}::iterNonnull(Dulo::FieldDescriptor, void const* iterator) {{ return {R}::iterNonnull(iterator); }}")
            w(f"void {hide}::iterInc(Dulo::FieldDescriptor, void* iterator) {{ {R}::iterInc(iterator); }}")
            w(f"void {hide}::iterDel(Dulo::FieldDescriptor, void* iterator) {{ {R}::iterDel(iterator); }}")
            w(f"const Dulo::Inspect::IteratorCallbacks {hide}::iteratorCallbacks_ = {{")
            w("    &iterObj, &iterKey, &iterNonnull, &iterInc, &iterDel};\n")
        if t.get("directory"):
            w(f"Dulo::Ptr<Vorl::Entity> {hide}::newEntityForDir(Dulo::String const& name, void* args) {{")
            w(f"  if (args) Vorl::throwNewEntityArgsException({{&{self.module_var}, {self.own[cls]}}});")
            w(f"  return Dulo::ptrIsImpl<{cls}>(name);")
            w("}\n")
        if self.constructible(t):
            casts = arg_casts(self.attr(t, c)["type"] for c in t.get("ctor", []))
            w(f"void {hide}::genericIfConstructFromCtorArgs(void* result, void* const* args) {{")
            w("  (void)args;")
            if t["kind"] == "value":
                w(f"  ::new (result) {cls}({casts});")
            else:
                sc = short(cls)
                how = (f"{cls}::{sc}Is({casts})" if "creator" in t.get("creation", [])
                       else f"Dulo::ptrIsImpl<{cls}>({casts})")
                w(f"  ::new (result) Dulo::Ptr<Dulo::Node>({how});")
            w("}\n")


def main(argv):
    if len(argv) >= 3 and argv[1] == "unit":
        desc_path, outdir = Path(argv[2]), Path(argv[3])
        self_register = "--self-register" in argv[4:]
        try:
            unit = Unit(json.loads(desc_path.read_text()))
        except KeyError as e:
            sys.exit(f"{desc_path}: missing or unknown name {e}")
        except (DescriptionError, ValueError) as e:
            sys.exit(f"{desc_path}: {e}")
        outdir.mkdir(parents=True, exist_ok=True)
        write_if_changed(outdir / unit.header_name(), unit.emit_header())
        write_if_changed(outdir / f"{unit.name}.gen.cpp", unit.emit_source(self_register))
        return
    if len(argv) >= 3 and argv[1] == "registration":
        out, units = Path(argv[2]), argv[3:]
        lines = ["// Generated by tools/vedegen.py: do not edit.",
                 "// Registers the type modules at load, in this order, from one array: the",
                 "// order of static initialisers across files follows the link order.", ""]
        lines += [f"void registerUnit_{u}();" for u in units]
        lines += ["", "namespace {", "using Register = void (*)();",
                  "constexpr Register units[] = {"]
        lines += [f"    &registerUnit_{u}," for u in units] or ["    nullptr,"]
        lines += ["};", "struct RegisterAll {", "  RegisterAll() {",
                  "    for (Register r : units)", "      if (r) r();", "  }",
                  "} const registerAll;", "}  // namespace", ""]
        out.parent.mkdir(parents=True, exist_ok=True)
        write_if_changed(out, "\n".join(lines))
        return
    sys.exit(__doc__)


def write_if_changed(path, text):
    if path.exists() and path.read_text() == text:
        return
    path.write_text(text)


if __name__ == "__main__":
    main(sys.argv)
