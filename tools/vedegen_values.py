"""Generator additions for the value-type units: value types, one-byte
enumerations, constants, fields computed from another field, function
attributes, types derived from another type, and directory entities.

Used by vedegen.py (class Unit mixes this in). Further description keys:

  types:
    kind       value | enum (besides node and entity)
    base       a type (in typeRefs) the type derives from
    ctorArgs   [{name, type}]: constructor arguments that are not attributes
               of the type (a directory's `name`, a derived value's `value`,
               forwarded to the base)
    whole      (value) whole-value operations served: differs, equal, less
    valueHash  (value) single | value | own; absent: not hashable
    order      (value) "fields": a three-way order over the stored fields
    truth      (value) true: operator bool answers "differs from default"
    validate   (value) true: the constructors call the hand-written
               validate() after the fields are set
    textCtor   (value) "hand": the text constructor is hand-written
    init       (node) a member function the constructor calls last
    overrides  (node) [{name, type, args?, body?}]: virtual functions of the
               base that the type overrides; without body hand-written
    shareGlue  (value) the type whose reflection entry this one uses
  attrs:
    kind       computed | enumerator (besides the kinds of vedegen.py)
    value      (constant, enumerator) the value
    args       (function) [{name, type, counted?, byValue?}]: a counted
               argument is passed as a counted pointer to a constant object;
               own enumerations and byValue arguments are passed by value
    static, virtual, const (default true), served (default true), body
               (function) an inline return expression; without one the
               function is hand-written
    via        (function) the hand-written function reflection calls instead
    bits       (computed) [shift, width] of the number that `of` names
    of         (computed) the attribute (or base accessor) it is computed from
    readOnly   (computed) no setter
Enumerators take their record index as id; a directory entity lists the
function attribute nameString (id 154) first.
"""

EXTRA_TYPE_KEYS = {"base", "ctorArgs", "whole", "valueHash", "order", "truth", "validate",
                   "textCtor", "init", "overrides", "shareGlue"}
EXTRA_ATTR_KEYS = {"static", "virtual", "const", "served", "body", "via", "bits", "of",
                   "readOnly"}
EXTRA_ATTR_KINDS = {"computed", "enumerator"}
EXTRA_BUILTIN = {"Seconds": ("Dulo::Duration", -26)}

NAME_STRING = {"id": 154, "name": "nameString", "kind": "function", "type": "Dulo::String",
               "body": "name_"}
WHOLE_BITS = {"differs": "Vorl::Gen::wholeDiffers", "equal": "Vorl::Gen::wholeEqual",
              "less": "Vorl::Gen::wholeLess"}
RESULT = "Dulo::Inspect::result"


class ValueTypesMixin:
    # ------------------------------------------------------- description
    def prepare_extra(self):
        """Fills in what the description leaves implicit: enumerator ids
        (their record indexes) and a directory's name argument."""
        index = 0
        for t in self.types:
            if t["kind"] == "entity" and t.get("directory"):
                t.setdefault("ctorArgs", [{"name": "name", "type": "Dulo::String"}])
            if t["kind"] == "enum":
                for a in t.get("attrs", []):
                    a.setdefault("kind", "enumerator")
                    a["id"] = index
                    index += 1
            else:
                index += len(self.record_attrs(t))

    def check_type_extra(self, t):
        """Checks of the added kinds; True when the common checks do not
        apply (enumerations)."""
        if t["kind"] == "enum":
            for a in t.get("attrs", []):
                if a["kind"] != "enumerator" or "value" not in a:
                    self.fail_extra(f"{t['name']}: an enumeration holds enumerators with values")
            return True
        if "ctor" in t and "ctorArgs" in t:
            self.fail_extra(f"{t['name']}: ctor and ctorArgs exclude each other")
        if "base" in t and t["base"] not in self.refs:
            self.fail_extra(f"{t['name']}: base {t['base']!r} is not among the type references")
        return False

    @staticmethod
    def fail_extra(msg):
        from vedegen import DescriptionError
        raise DescriptionError(msg)

    def first_attr_id(self, t):
        depth = {"value": 0, "node": 1, "entity": 2}[t["kind"]] + (1 if "base" in t else 0)
        return 2 + 128 * depth

    def record_attrs(self, t):
        """The attribute records of a type, in record order."""
        attrs = t.get("attrs", [])
        if t["kind"] == "entity" and t.get("directory"):
            return [NAME_STRING] + attrs
        return attrs

    def ctor_list(self, t):
        """Constructor arguments as (name, type), in parameter order."""
        if "ctorArgs" in t:
            return [(a["name"], a["type"]) for a in t["ctorArgs"]]
        return [(c, self.attr(t, c)["type"]) for c in t.get("ctor", [])]

    def enclosing(self, t):
        """The own type an enumeration is nested in, or None."""
        outer = t["name"].rsplit("::", 1)[0]
        return self.type_of(outer) if outer in self.own else None

    def nested_enums(self, t):
        return [e for e in self.types if e["kind"] == "enum" and self.enclosing(e) is t]

    # ------------------------------------------------------------- texts
    def extra_texts(self, type_names, attr_names):
        for t in self.types:
            for name, ty in self.ctor_list(t):
                attr_names.add(name)
                type_names.add(ty)
            for a in self.record_attrs(t):
                attr_names.add(a["name"])

    def layout_arg_lists(self, lists):
        """Argument lists of function attributes, after the constructor
        lists; equal lists are shared."""
        self.arg_list_index = {}
        for t in self.types:
            for a in self.record_attrs(t):
                if a["kind"] != "function" or not a.get("args"):
                    continue
                args = tuple((self.attr_off[g["name"]], self.type_off[g["type"]]) for g in a["args"])
                if args not in lists:
                    lists[args] = len(self.ctor_entries)
                    self.ctor_entries += list(args) + [(0, 0)]
                self.arg_list_index[(t["name"], a["name"])] = lists[args]

    # ------------------------------------------------------ record fields
    def attr_flags_extra(self, t, a):
        kind = a["kind"]
        if kind == "enumerator":
            return 0x2888, 0
        if kind == "computed":
            return (0x2800 if a.get("readOnly") else 0x1800), 0
        if kind == "function":
            if a.get("served") is False:
                return 0x0011, 0
            flags = 0x0810
            if a.get("static") and a.get("args"):
                flags |= 0x8
            if a.get("type", "void") == "void":
                flags |= 0x1
            return flags, 0
        return None

    def type_bits_extra(self, t):
        return 0x10025 if t["kind"] == "enum" else None

    def base_code_extra(self, t):
        if t["kind"] == "enum":
            return "TypeRecord::kBaseEnum"
        if "base" in t:
            return str(self.type_code(t["base"]))
        return None

    def attr_record_extra(self, t, a):
        """The record of an attribute without storage, or None."""
        kind = a["kind"]
        if kind not in ("constant", "function", "computed", "enumerator"):
            return None
        flags, bits = self.attr_flags(t, a)
        extra, arglist, key = 0, 0, -1
        if kind == "enumerator":
            vt, extra, key = self.type_code(t["name"]), int(a["value"]), 0
        elif kind == "function":
            vt = self.type_code(a.get("type", "void"))
            arglist = self.arg_list_index.get((t["name"], a["name"]), 0)
        else:
            vt = self.type_code(a["type"])
        return (f"      Vorl::Gen::Records::attr({a['id']}, {flags:#06x}, {bits:#06x}, "
                f"{self.attr_off[a['name']]}, {vt}, {extra}, {arglist}, {key}, 0xFFFF),  // {a['name']}")

    def interface_record_extra(self, t):
        if t["kind"] == "enum":
            e = "Dulo::Inspect::InspectEnumFnTable<std::uint8_t>"
            return f"      {{nullptr, nullptr, &{e}::fnTable, nullptr, &{e}::inspectOperation, nullptr}},"
        return None

    # ------------------------------------------------------------ header
    def forward_decl(self, t):
        from vedegen import namespace_of, short
        if t["kind"] == "enum":
            if self.enclosing(t):
                return None
            return (f"namespace {namespace_of(t['name'])} {{ enum class {short(t['name'])} "
                    f": std::uint8_t; }}")
        return f"namespace {namespace_of(t['name'])} {{ class {short(t['name'])}; }}"

    def cpp_base(self, t):
        if "base" in t:
            return t["base"]
        return {"node": "Dulo::Node", "entity": "Vorl::Entity"}[t["kind"]]

    def arg_params(self, args):
        from vedegen import cpp_type
        out = []
        for g in args:
            if g.get("counted"):
                ty = f"Dulo::Ptr<{cpp_type(g['type'])} const> const&"
            elif g.get("byValue") or (g["type"] in self.own and self.type_of(g["type"])["kind"] == "enum"):
                ty = cpp_type(g["type"])
            else:
                ty = self.param_type(g["type"])
            out.append(f"{ty} {g['name']}")
        return ", ".join(out)

    def function_decl(self, a, override=False):
        """The declaration of a function attribute (or an override), with
        its inline body where it has one."""
        from vedegen import cpp_type
        ret = cpp_type(a.get("type", "void"))
        params = self.arg_params(a.get("args", []))
        static = a.get("static", False)
        const = "" if static or a.get("const", True) is False else " const"
        prefix = "static " if static else ("virtual " if a.get("virtual") else "")
        suffix = " override" if override else ""
        head = f"  {prefix}{ret} {a['name']}({params}){const}{suffix}"
        lines = []
        if "body" in a and a["body"] is not None:
            ret_kw = "" if ret == "void" else "return "
            lines.append(f"{head} {{ {ret_kw}{a['body']}; }}")
        else:
            lines.append(f"{head};")
        if a.get("via"):
            vconst = "" if static or a.get("const", True) is False else " const"
            lines.append(f"  {'static ' if static else ''}{ret} {a['via']}({params}){vconst};")
        return lines

    def emit_attr_public_extra(self, t, a, w):
        from vedegen import cpp_type
        kind, n = a["kind"], a["name"]
        if kind == "function":
            for line in self.function_decl(a):
                w(line)
        elif kind == "constant":
            ty = cpp_type(a["type"])
            if a["type"] in self.own or a["type"] in self.imports:
                w(f"  static const {ty} {n};")
            else:
                w(f"  static constexpr {ty} {n} = {a['value']};")
        elif kind == "computed":
            ty = cpp_type(a["type"])
            if "bits" in a:
                shift, width = a["bits"]
                src = a.get("of", "value")
                w(f"  {ty} {n}() const {{ return Vorl::Gen::bitsOf<{ty}, {shift}, {width}>({src}()); }}")
                if not a.get("readOnly"):
                    w(f"  void {n}Is({ty} v) {{ {src}Is(Vorl::Gen::bitsIs<{shift}, {width}>({src}(), v)); }}")
            else:
                w(f"  {ty} {n}() const;")
                if not a.get("readOnly"):
                    w(f"  void {n}Is({ty} v);")

    def emit_overrides(self, t, w):
        for o in t.get("overrides", []):
            for line in self.function_decl(dict(o, virtual=False), override=True):
                w(line)

    def emit_storage_extra(self, t, w):
        if t["kind"] == "entity" and t.get("directory"):
            w("  Dulo::String name_;")

    # --------------------------------------------------- node constructor
    def ctor_inits_extra(self, t):
        if t["kind"] == "entity" and t.get("directory"):
            return ["name_(name)"]
        return []

    def ctor_body_extra(self, t):
        return f" {t['init']}(); " if "init" in t else ""

    # ------------------------------------------------------ enumerations
    def emit_enum_decl(self, t, w, nested):
        from vedegen import short
        name = short(t["name"])
        values = ", ".join(f"{a['name']} = {a['value']}" for a in t["attrs"])
        w(f"  enum class {name} : std::uint8_t {{ {values} }};")
        static = "static " if nested else ""
        w(f"  {static}{name} {name}Instance(std::uint32_t value);")
        w(f"  {static}{name} {name}Instance(Dulo::String const& name);")

    def emit_enum_free_decls(self, t, w):
        ty = t["name"]
        w(f"std::ostream& operator<<(std::ostream& os, {ty} const& v);")
        w(f"{ty} sequenceToValue(Vorl::CharRange& range, {ty}*);")
        w(f"Dulo::String stringValue({ty} v);")

    def emit_enum_defs(self, t, w):
        from vedegen import short, namespace_of
        ty, name = t["name"], short(t["name"])
        ref = f"Vorl::VorlType{{&{self.module_var}, {self.own[ty]}}}"
        e = "Vorl::EnumType<std::uint8_t>"
        outer = self.enclosing(t)
        ns = namespace_of(outer["name"]) if outer else namespace_of(ty)
        scope = f"{ty.rsplit('::', 1)[0]}::"
        w(f"{ty} {scope}{name}Instance(std::uint32_t value) {{")
        w(f"  return static_cast<{ty}>({e}::instance(value, {ref}));")
        w("}")
        w(f"{ty} {scope}{name}Instance(Dulo::String const& name) {{")
        w(f"  return static_cast<{ty}>({e}::instance(name.view(), {ref}));")
        w("}")
        w(f"std::ostream& {ns}::operator<<(std::ostream& os, {ty} const& v) {{")
        w(f"  return {e}::operatorLessLess(os, static_cast<std::uint8_t>(v), {ref});")
        w("}")
        w(f"{ty} {ns}::sequenceToValue(Vorl::CharRange& range, {ty}*) {{")
        w(f"  return static_cast<{ty}>({e}::sequenceToValue(range, {ref}));")
        w("}")
        w(f"Dulo::String {ns}::stringValue({ty} v) {{")
        w(f"  return {e}::stringValue(static_cast<std::uint8_t>(v), {ref});")
        w("}\n")

    # ------------------------------------------------------- value types
    def own_stored(self, t):
        from vedegen import STORED
        return [a for a in t.get("attrs", []) if a["kind"] in STORED]

    def own_fields(self, t):
        from vedegen import COLLECTIONS
        return [a for a in self.own_stored(t) if a["kind"] not in COLLECTIONS]

    def inherits_value_ops(self, t):
        """A derived value type without fields of its own takes equality,
        order and hash from its base."""
        return "base" in t and not self.own_stored(t)

    def emit_value_class(self, t, w):
        from vedegen import namespace_of, short, cpp_type, COLLECTIONS
        if t["kind"] == "enum":
            if not self.enclosing(t):
                w(f"namespace {namespace_of(t['name'])} {{\n")
                self.emit_enum_decl(t, w, nested=False)
                self.emit_enum_free_decls(t, w)
                w(f"\n}}  // namespace {namespace_of(t['name'])}\n")
            return
        ns, cls = namespace_of(t["name"]), short(t["name"])
        base = f" : public {t['base']}" if "base" in t else ""
        params = self.ctor_params(t)
        nargs = len(self.ctor_list(t))
        w(f"namespace {ns} {{\n")
        w(f"class {cls}{base} {{")
        w(" public:")
        for e in self.nested_enums(t):
            self.emit_enum_decl(e, w, nested=True)
        w(f"  {cls}() = default;")
        if nargs:
            w(f"  {'explicit ' if nargs == 1 else ''}{cls}({params});")
        w(f"  explicit {cls}(Vorl::CharRange& range);")
        if not self.inherits_value_ops(t):
            w("  static bool isEq(void const* a, void const* b);")
            w(f"  friend bool operator==({cls} const& a, {cls} const& b) {{ return isEq(&a, &b); }}")
        if t.get("order") == "fields":
            w(f"  friend std::strong_ordering operator<=>({cls} const& a, {cls} const& b) {{")
            for a in self.own_fields(t):
                w(f"    if (auto c = Vorl::Gen::orderOf(a.{a['name']}_, b.{a['name']}_); c != 0) return c;")
            w("    return std::strong_ordering::equal;")
            w("  }")
        if t.get("truth"):
            w(f"  explicit operator bool() const {{ {cls} const d{{}}; return !isEq(this, &d); }}")
        if t.get("valueHash") == "own" and "base" not in t and not any(
                a["name"] == "hash" for a in t.get("attrs", [])):
            w("  std::uint32_t hash(std::uint32_t seed) const;")
        if t.get("validate"):
            w("  void validate() const;")
        w(f"  static inline Vorl::VorlType const vorlType_{{&{self.module_var}, {self.own[t['name']]}}};\n")
        for a in t.get("attrs", []):
            self.emit_attr_public(t, a, w)
        w(" private:")
        w(f"  friend struct Dulo::HideMe<{cls}>;")
        w(f"  friend struct ::{self.records};")
        w("  struct Attrs {")
        w(f"    using This_ = {cls};")
        w("    static constexpr bool kHasPublisher = false;")
        w("  };")
        for a in t.get("attrs", []):
            self.emit_attr_descriptor(t, a, w)
        w("")
        for a in self.own_stored(t):
            init = "" if a["kind"] in COLLECTIONS else "{" + a.get("default", "") + "}"
            w(f"  {self.storage_type(a)} {a['name']}_{init};")
        w("};\n")
        w(f"inline Vorl::VorlType vorlTypeOf({cls} const*) {{ return {cls}::vorlType_; }}")
        for e in self.nested_enums(t):
            self.emit_enum_free_decls(e, w)
        w(f"\n}}  // namespace {ns}\n")
        w(f"template <>\nstruct fmt::formatter<{t['name']}> : ObFmt::ValueFormatter<{t['name']}> {{}};\n")
        self.emit_hideme_decl(t, w)

    def hideme_decl_extra(self, t, w):
        if t["kind"] == "value":
            kind = t.get("valueHash", "none")
            w(f"  static Vorl::VorlType type() {{ return {{&{self.module_var}, {self.own[t['name']]}}}; }}")
            w(f"  static constexpr Vorl::Gen::ValueHash kHash = Vorl::Gen::ValueHash::{kind};")
            w(f"  static constexpr bool kProtobuf = {'true' if t.get('pb') else 'false'};")
            w("  static const Dulo::Inspect::InspectAtomicFnTableRecord valueOps;")
        if t["kind"] == "entity" and t.get("directory"):
            w("  static Dulo::Ptr<Vorl::Entity> newEntityForDir(Dulo::String const& name, void* args);")

    def text_ctor_def(self, t):
        """The definition of the text constructor, or None when it is
        hand-written."""
        from vedegen import cpp_type, short, COLLECTIONS
        cls, full = short(t["name"]), t["name"]
        head = f"{full}::{cls}(Vorl::CharRange& range)"
        if t.get("textCtor") == "hand":
            return None
        if any(a["kind"] in COLLECTIONS for a in t.get("attrs", [])):
            return (f"{head} : {cls}() {{\n  (void)range;\n  Vorl::Gen::noTextForm("
                    f"\"No String constructor for {cls} - has collection\");\n}}\n")
        body = " validate(); " if t.get("validate") else ""
        if "base" in t and not self.own_stored(t):
            return f"{head} : {t['base']}(range) {{{body}}}\n"
        fields = self.own_fields(t)
        if not fields:
            return f"{head} {{\n  (void)range;\n}}\n"
        inits = []
        if len(fields) == 1 and fields[0]["name"] == "value":
            a = fields[0]
            inits.append(f"value_(Vorl::deserializeAttr<{cpp_type(a['type'])}>(range, \"value\"))")
        else:
            for i, a in enumerate(fields):
                ty, n = cpp_type(a["type"]), a["name"]
                if i == 0:
                    call = f"Vorl::desAttrPre<{ty}>(range, \"{full}\", \"{n}\")"
                elif i == len(fields) - 1:
                    call = f"Vorl::desAttrPost<{ty}>(range, \"{n}\")"
                else:
                    call = f"Vorl::desAttrIntra<{ty}>(range, \"{n}\")"
                inits.append(f"{n}_({call})")
        return f"{head}\n    : " + ",\n      ".join(inits) + f" {{{body}}}\n"

    def emit_value_members(self, t, w):
        from vedegen import short, cpp_type
        if t["kind"] == "enum":
            self.emit_enum_defs(t, w)
            return
        cls, full = short(t["name"]), t["name"]
        args = self.ctor_list(t)
        if args:
            params = self.ctor_params(t)
            body = " validate(); " if t.get("validate") else ""
            if "base" in t:
                names = ", ".join(n for n, _ in args)
                w(f"{full}::{cls}({params}) : {t['base']}({names}) {{{body}}}\n")
            elif "ctorArgs" not in t:
                inits = ", ".join(f"{n}_({n})" for n, _ in args)
                w(f"{full}::{cls}({params}) : {inits} {{{body}}}\n")
        text = self.text_ctor_def(t)
        if text:
            w(text)
        if not self.inherits_value_ops(t):
            w(f"bool {full}::isEq(void const* a, void const* b) {{")
            fields = self.own_stored(t)
            if not fields:
                w("  (void)a;\n  (void)b;\n  return true;")
            else:
                w(f"  auto const& x = *static_cast<{cls} const*>(a);")
                w(f"  auto const& y = *static_cast<{cls} const*>(b);")
                cmp = " && ".join(f"Vorl::Gen::equal(x.{f['name']}_, y.{f['name']}_)" for f in fields)
                w(f"  return &x == &y || ({cmp});")
            w("}\n")
        for a in t.get("attrs", []):
            if a["kind"] == "constant" and (a["type"] in self.own or a["type"] in self.imports):
                w(f"const {cpp_type(a['type'])} {full}::{a['name']}({a['value']});")
        w("")

    # -------------------------------------------------------- reflection
    def whole_value_line(self, t):
        if t["kind"] != "value":
            return "  if (!field.module) return Dulo::Inspect::resultNoAttr;"
        ops = " | ".join(WHOLE_BITS[o] for o in t.get("whole", [])) or "0"
        return (f"  if (!field.module)\n    return Vorl::Gen::wholeValue<{t['name']}, {ops}>("
                f"result, *static_cast<{t['name']} const*>(object), op, key);")

    def reflect_call_extra(self, t, a):
        from vedegen import cpp_type
        kind, n, cls = a["kind"], a["name"], t["name"]
        R = "Vorl::Gen::Reflect"
        if kind == "constant":
            return f"{R}::constant(result, op, {cls}::{n})"
        if kind == "computed":
            setter = "nullptr" if a.get("readOnly") else f"&{cls}::{n}Is"
            return f"{R}::computed<&{cls}::{n}, {setter}>(result, o, op, value)"
        if kind != "function":
            return None
        if a.get("served") is False:
            return f"{RESULT}Unsupported"
        fn = a.get("via") or n
        parts = []
        for i, g in enumerate(a.get("args", [])):
            ty = cpp_type(g["type"])
            if g.get("counted"):
                parts.append(f"Dulo::Ptr<{ty} const>(static_cast<{ty} const*>("
                             f"static_cast<void* const*>(value)[{i}]))")
            else:
                parts.append(f"{R}::arg<{ty}>(value, {i})")
        target = f"{cls}::{fn}" if a.get("static") else f"o.{fn}"
        call = f"{target}({', '.join(parts)})"
        ret = a.get("type", "void")
        store = (f"{call};" if ret == "void"
                 else f"*static_cast<{cpp_type(ret)}*>(result) = {call};")
        return (f"[&]() -> std::uint8_t {{\n      if (op != Dulo::Inspect::opCall) return "
                f"{RESULT}Unsupported;\n      {store}\n      return {RESULT}Done;\n    }}()")

    def emit_hideme_extra(self, t, w):
        from vedegen import short
        cls = t["name"]
        hide = f"Dulo::HideMe<{cls}>"
        if t["kind"] == "value":
            w(f"const Dulo::Inspect::InspectAtomicFnTableRecord {hide}::valueOps =")
            w(f"    Vorl::Gen::ValueOps<{cls}, {hide}>::table;\n")
        if t["kind"] == "entity" and t.get("directory"):
            w(f"Dulo::Ptr<Vorl::Entity> {hide}::newEntityForDir(Dulo::String const& name, void* args) {{")
            w(f"  if (args) Vorl::throwNewEntityArgsException({{&{self.module_var}, {self.own[cls]}}});")
            w(f"  return Dulo::Ptr<Vorl::Entity>(Dulo::ptrIsImpl<{cls}>(name));")
            w("}\n")

    def interface_inspect(self, t):
        """The reflection entry an interface record names."""
        return f"&Dulo::HideMe<{t.get('shareGlue', t['name'])}>::inspectOperation"
