"""The model of one unit: reads a description (parsed JSON), checks it and
answers the questions the record builder and the emitters ask. The
description is only read; what the generator adds (an enumeration's
enumerator records, a directory's `nameString`, a derived value's
constructor) lives in the model."""
from dataclasses import dataclass

from .flags import BUILTIN

TYPE_KINDS = ("node", "entity", "value", "enum")
ATTR_KINDS = ("fixed", "field", "counter", "set", "map", "readOnlyMap", "children",
              "constant", "function", "computed", "entryMap", "table", "control")
# A table entity's collection attribute (stored as the embedded binding)
# and its control attribute.
TABLE_ATTRS = ("table", "control")
COLLECTIONS = ("set", "map", "readOnlyMap", "children", "entryMap")
SCALARS = ("fixed", "field", "counter")  # stored in a field of their own
STORED = SCALARS + COLLECTIONS
# The first attribute id of a type without a base; one band (128) higher
# for a derived type.
FIRST_ID = {"value": 2, "node": 130, "entity": 258}
ID_BAND = 128
# A directory entity's `nameString`, in the id band of Vorl::Entity.
NAME_STRING_ID = 154

UNIT_KEYS = ("unit", "id", "namespace", "includes", "imports", "typeRefs", "types", "doc",
             "slots", "module")
# `module`: "exported" (the default) or "internal": the module record is
# built for the unit's own use (text forms) but neither exported nor
# registered.
MODULE_MODES = ("exported", "internal")
IMPORT_KEYS = ("type", "cpp", "module", "index")
TYPE_KEYS = ("name", "kind", "publisher", "directory", "creation", "ctor", "pb", "attrs", "doc",
             "hash", "ordered", "enumerators", "base", "ctorArgs", "whole", "truth",
             "validate", "textCtor", "overrides", "init", "singleKey", "hashAsBytes", "reserved",
             "table")
# A table entity's facts beside its attributes.
TABLE_KEYS = ("seedZero", "notifications", "prevValue", "byValue")
BY_VALUE = ("is", "del")
ATTR_KEYS = ("id", "name", "kind", "type", "key", "member", "keyAttr", "hash", "default",
             "pbField", "doc", "args", "value", "static", "served", "const", "bits", "of",
             "readOnly", "virtual", "body", "inc")
ARG_KEYS = ("name", "type", "counted", "byValue")
CTOR_ARG_KEYS = ("name", "type")
OVERRIDE_KEYS = ("name", "type", "args", "body")
CREATION = ("factory", "creator", "byName")
WHOLE_OPS = ("differs", "equal", "less")
MAX_PB_FIELD = (1 << 29) - 1


class DescriptionError(Exception):
    pass


def fail(msg):
    raise DescriptionError(msg)


def check_id(what, id_):
    """A module's 32-bit identifier: lower-case hex without leading zeros."""
    if not (1 <= len(id_) <= 8) or any(c not in "0123456789abcdef" for c in id_) \
            or id_ != format(int(id_, 16), "x"):
        fail(f"{what} {id_!r} must be lower-case hex without leading zeros")


@dataclass(frozen=True)
class Arg:
    """An argument of a function attribute or a constructor argument that is
    no attribute."""
    name: str
    type: str
    counted: bool = False
    by_value: bool = False


@dataclass(frozen=True)
class Attr:
    """An attribute as declared; the model adds two kinds of its own: an
    enumeration's "enumerator" records and a directory's "nameString"."""
    name: str
    kind: str
    id: int = None
    type: str = None  # absent: none (sets, children), or void (functions)
    key: str = None
    member: str = None
    key_attr: str = None
    hash: int = 0  # a collection's constant
    default: str = ""
    value: object = None  # a constant's C++ expression, an enumerator's number
    args: tuple = ()
    static: bool = False
    served: bool = True
    const: bool = True
    bits: tuple = None  # computed: (shift, width)
    of: str = "value"
    read_only: bool = False
    virtual: bool = False
    body: str = None
    pb_field: int = None
    inc: bool = False

    @property
    def result(self):
        """The value type, "void" when absent."""
        return self.type or "void"


@dataclass(frozen=True)
class Type:
    name: str
    kind: str
    index: int
    attrs: tuple
    ctor: tuple = ()
    ctor_args: tuple = ()
    publisher: bool = False
    directory: bool = False
    creation: tuple = ()
    pb: str = None
    ordered: bool = False
    hash: str = None
    enumerators: tuple = ()
    base: str = None
    whole: tuple = None
    truth: bool = False
    validate: bool = False
    text_ctor: str = None
    overrides: tuple = ()
    init: str = None
    single_key: bool = False
    hash_as_bytes: bool = False
    reserved: bool = False
    table: object = None  # a table entity's TableFacts

    @property
    def has_class(self):
        """False for an index reserved for a class defined elsewhere."""
        return not self.reserved

    @property
    def has_publisher(self):
        return self.kind == "entity" or self.publisher

    @property
    def stored(self):
        """Attributes stored in a field of their own."""
        return [a for a in self.attrs if a.kind in SCALARS]

    @property
    def collections(self):
        return [a for a in self.attrs if a.kind in COLLECTIONS]

    @property
    def iterable(self):
        """Its reflection hands out iterators: over its in-process
        collections, or a table entity's over its table."""
        return bool(self.collections) or self.table is not None

    @property
    def created_by_name(self):
        """A directory or table entity, which the runtime creates by name."""
        return self.directory or self.table is not None

    @property
    def inherits_value(self):
        """A derived value type without stored attributes of its own takes
        equality, order, hash and text form from its base."""
        return self.base is not None and not any(a.kind in STORED for a in self.attrs)

    @property
    def constructible(self):
        if self.kind == "enum":
            return False
        return (self.kind == "value" or "factory" in self.creation or "creator" in self.creation
                or self.table is not None)

    @property
    def collection(self):
        """A table entity's collection attribute."""
        return next(a for a in self.attrs if a.kind == "table")

    @property
    def control(self):
        """A table entity's control attribute."""
        return next(a for a in self.attrs if a.kind == "control")

    def ctor_type(self, name):
        """The type of constructor argument `name`."""
        if (self.directory or self.reserved or self.table is not None) and name == "name":
            return "Dulo::String"
        for a in self.ctor_args:
            if a.name == name:
                return a.type
        for a in self.attrs:
            if a.name == name:
                return a.type
        fail(f"{self.name}: no attribute {name!r}")


@dataclass(frozen=True)
class TableFacts:
    """What a table entity's Varo::Ops pack and mutators need beyond its
    attributes."""
    seed_zero: bool = False
    notifications: bool = True
    prev_value: bool = False
    by_value: tuple = ()


class _Reader:
    """Typed access to one object of a description; `where` prefixes every
    error."""

    def __init__(self, where, obj, keys):
        self.where = where
        if not isinstance(obj, dict):
            fail(f"{where}: expected an object")
        for k in obj:
            if k not in keys:
                fail(f"{where}: unknown key {k!r}")
        self.obj = obj

    def has(self, key):
        return key in self.obj

    def get(self, key, kind, default=None, required=False):
        if key not in self.obj:
            if required:
                fail(f"{self.where}: missing key {key!r}")
            return default
        v = self.obj[key]
        # JSON booleans are no numbers here.
        if kind is int and isinstance(v, bool) or not isinstance(v, kind):
            names = kind if isinstance(kind, tuple) else (kind,)
            what = " or ".join({str: "a string", int: "a number", bool: "true or false",
                                list: "a list", dict: "an object"}[k] for k in names)
            fail(f"{self.where}: {key!r} must be {what}")
        return v

    def req(self, key, kind=str):
        return self.get(key, kind, required=True)

    def choice(self, key, choices, default=None):
        v = self.get(key, str, default)
        if v is not default and v not in choices:
            fail(f"{self.where}: {key} {v!r} is none of {', '.join(choices)}")
        return v

    def strings(self, key):
        items = self.get(key, list, [])
        for s in items:
            if not isinstance(s, str):
                fail(f"{self.where}: {key!r} must be a list of strings")
        return tuple(items)

    def objects(self, key):
        return tuple(self.get(key, list, []))


class Unit:
    def __init__(self, desc):
        r = _Reader("description", desc, UNIT_KEYS)
        self.name = r.req("unit")
        self.id = r.req("id")
        check_id("unit id", self.id)
        r.get("namespace", str)
        self.includes = r.strings("includes")
        self.imports = {}
        for i, obj in enumerate(r.objects("imports")):
            ir = _Reader(f"imports[{i}]", obj, IMPORT_KEYS)
            entry = {"type": ir.req("type"), "module": ir.req("module"), "index": ir.req("index", int)}
            ir.get("cpp", str)
            self.imports[entry["type"]] = entry
        self.refs = r.strings("typeRefs")
        # Value types stored whole in the slots of a shared table file.
        self.slots = r.get("slots", bool, False)
        self.module_mode = r.choice("module", MODULE_MODES, "exported")
        types = r.get("types", list, required=True)
        names = []
        for i, obj in enumerate(types):
            if not isinstance(obj, dict) or not isinstance(obj.get("name"), str):
                fail(f"types[{i}]: an object with a 'name' string")
            names.append(obj["name"])
        self.own = {n: i for i, n in enumerate(names)}
        if len(self.own) != len(names):
            fail(f"{next(n for n in names if names.count(n) > 1)}: declared twice")
        self.types = tuple(self._read_type(i, obj) for i, obj in enumerate(types))
        for ref in self.refs:
            if ref not in self.own and ref not in self.imports:
                fail(f"type reference {ref!r} is neither an own type nor imported")
        for t in self.types:
            self._check(t)
            if t.pb == "codec":
                check_codec(t)

    # ------------------------------------------------------------ reading
    def _read_type(self, index, obj):
        name = obj["name"]
        r = _Reader(name, obj, TYPE_KEYS)
        kind = r.choice("kind", TYPE_KINDS)
        if kind is None:
            fail(f"{name}: missing key 'kind'")
        enumerators = ()
        if kind == "enum":
            enumerators = tuple(self._read_enumerator(name, e) for e in r.objects("enumerators"))
        elif r.has("enumerators"):
            fail(f"{name}: only an enumeration has enumerators")
        ctor_args = tuple(self._read_arg(f"{name}(ctorArgs)", a, CTOR_ARG_KEYS)
                          for a in r.objects("ctorArgs"))
        ctor = r.strings("ctor")
        if ctor_args:
            if r.has("ctor"):
                fail(f"{name}: give either ctor or ctorArgs")
            ctor = tuple(a.name for a in ctor_args)
        directory = r.get("directory", bool, False)
        reserved = r.get("reserved", bool, False)
        if reserved:
            if kind != "entity":
                fail(f"{name}: only an entity index is reserved")
            if r.has("attrs") or r.has("creation") or directory:
                fail(f"{name}: a reserved index has no attrs, creation or directory")
            if not r.has("ctor"):
                ctor = ("name",)
        attrs = tuple(self._read_attr(name, a) for a in r.objects("attrs"))
        if kind == "enum":
            if attrs:
                fail(f"{name}: an enumeration has enumerators, no attrs")
            attrs = tuple(Attr(name=n, kind="enumerator", value=v, type=name) for n, v in enumerators)
        if directory:
            if kind != "entity":
                fail(f"{name}: only an entity is a directory")
            # Listed first, in the id band of Vorl::Entity.
            if not r.has("ctor"):
                ctor = ("name",)
            attrs = (Attr(id=NAME_STRING_ID, name="nameString", kind="nameString",
                          type="Dulo::String"),) + attrs
        creation = r.strings("creation")
        for c in creation:
            if c not in CREATION:
                fail(f"{name}: creation {c!r} is none of {', '.join(CREATION)}")
        whole = None
        if r.has("whole"):
            whole = r.strings("whole")
            for op in whole:
                if op not in WHOLE_OPS:
                    fail(f"{name}: whole {op!r} is none of {', '.join(WHOLE_OPS)}")
        overrides = tuple(self._read_override(name, o) for o in r.objects("overrides"))
        pb = r.choice("pb", ("codec", "assert"))
        if pb == "codec" and kind != "value":
            fail(f"{name}: only a value type has a protocol-buffer codec")
        table = None
        if r.has("table"):
            if kind != "entity" or reserved or directory or creation:
                fail(f"{name}: a table is an entity without reserved, directory or creation")
            tr = _Reader(f"{name}(table)", r.get("table", dict), TABLE_KEYS)
            by_value = tr.strings("byValue")
            for b in by_value:
                if b not in BY_VALUE:
                    fail(f"{name}: byValue {b!r} is none of {', '.join(BY_VALUE)}")
            table = TableFacts(seed_zero=tr.get("seedZero", bool, False),
                               notifications=tr.get("notifications", bool, True),
                               prev_value=tr.get("prevValue", bool, False), by_value=by_value)
            if not r.has("ctor"):
                ctor = ("name",)
        return Type(
            name=name, kind=kind, index=index, attrs=attrs, ctor=ctor, ctor_args=ctor_args,
            publisher=r.get("publisher", bool, False), directory=directory, creation=creation,
            pb=pb, ordered=r.get("ordered", bool, False),
            hash=r.choice("hash", ("fields", "hand")), enumerators=enumerators,
            base=r.get("base", str), whole=whole, truth=r.get("truth", bool, False),
            validate=r.get("validate", bool, False), text_ctor=r.choice("textCtor", ("hand",)),
            overrides=overrides, init=r.get("init", str),
            single_key=r.get("singleKey", bool, False),
            hash_as_bytes=r.get("hashAsBytes", bool, False), reserved=reserved, table=table)

    @staticmethod
    def _read_enumerator(type_name, e):
        if not (isinstance(e, list) and len(e) == 2 and isinstance(e[0], str)
                and isinstance(e[1], int) and not isinstance(e[1], bool) and 0 <= e[1] <= 255):
            fail(f"{type_name}: an enumerator is [name, value] with a value of 0 to 255")
        return e[0], e[1]

    @staticmethod
    def _read_arg(where, obj, keys):
        r = _Reader(where, obj, keys)
        arg = Arg(name=r.req("name"), type=r.req("type"), counted=r.get("counted", bool, False),
                  by_value=r.get("byValue", bool, False))
        if arg.counted and arg.by_value:
            fail(f"{where}: {arg.name} is counted: it is passed as a counted pointer, not by value")
        return arg

    def _read_override(self, type_name, obj):
        where = f"{type_name}.{obj.get('name') if isinstance(obj, dict) else '?'}"
        r = _Reader(where, obj, OVERRIDE_KEYS)
        return Attr(name=r.req("name"), kind="function", type=r.req("type"),
                    args=tuple(self._read_arg(f"{where}(args)", a, ARG_KEYS) for a in r.objects("args")),
                    body=r.get("body", str))

    def _read_attr(self, type_name, obj):
        where = f"{type_name}.{obj.get('name') if isinstance(obj, dict) else '?'}"
        r = _Reader(where, obj, ATTR_KEYS)
        name = r.req("name")
        kind = r.choice("kind", ATTR_KINDS)
        if kind is None:
            fail(f"{where}: missing key 'kind'")
        hash_ = r.get("hash", (int, str), 0)
        if isinstance(hash_, bool):
            fail(f"{where}: 'hash' must be a number or a string")
        if isinstance(hash_, str):
            try:
                hash_ = int(hash_, 16)
            except ValueError:
                fail(f"{where}: hash {hash_!r} is no hexadecimal number")
        if not 0 <= hash_ <= 0xFFFFFFFF:
            fail(f"{where}: hash {hash_:#x} does not fit 32 bits")
        bits = r.get("bits", list)
        if bits is not None:
            if not (len(bits) == 2 and all(isinstance(b, int) and not isinstance(b, bool) and b >= 0
                                           for b in bits) and bits[1] >= 1):
                fail(f"{where}: bits is [shift, width]")
            bits = tuple(bits)
        pb_field = r.get("pbField", int)
        if pb_field is not None and not 1 <= pb_field <= MAX_PB_FIELD:
            fail(f"{where}: pbField {pb_field} is no protocol-buffer field number")
        value = r.get("value", str)
        default = r.get("default", str, "")
        attr = Attr(
            name=name, kind=kind, id=r.req("id", int), type=r.get("type", str),
            key=r.get("key", str), member=r.get("member", str), key_attr=r.get("keyAttr", str),
            hash=hash_, default=default, value=value,
            args=tuple(self._read_arg(f"{where}(args)", a, ARG_KEYS) for a in r.objects("args")),
            static=r.get("static", bool, False), served=r.get("served", bool, True),
            const=r.get("const", bool, True), bits=bits, of=r.get("of", str, "value"),
            read_only=r.get("readOnly", bool, False), virtual=r.get("virtual", bool, False),
            body=r.get("body", str), pb_field=pb_field, inc=r.get("inc", bool, False))
        needs = {"fixed": ("type",), "field": ("type",), "counter": ("type",), "set": ("key",),
                 "map": ("key", "type"), "readOnlyMap": ("key", "type"),
                 "children": ("key", "member", "keyAttr"), "constant": ("type", "value"),
                 "computed": ("type",), "function": (), "entryMap": ("key", "type", "keyAttr"),
                 "table": ("key", "type", "keyAttr"), "control": ("type",)}[kind]
        for k in needs:
            if not r.has(k):
                fail(f"{where}: a {kind} attribute needs {k!r}")
        return attr

    # ----------------------------------------------------------- checking
    def _check(self, t):
        if t.kind == "enum":
            if t.name not in self.refs:
                fail(f"{t.name}: an enumeration's records name it: list it in typeRefs")
            return
        # A table's base is the entity runtime's own: no band of its own.
        base_id = FIRST_ID[t.kind] + (ID_BAND if t.base is not None and t.table is None else 0)
        self._check_table(t)
        if t.base is not None and t.base not in self.refs:
            fail(f"{t.name}: its base must be among the type references")
        prev = None
        names = {a.name for a in t.attrs}
        for a in t.attrs:
            if a.kind == "nameString":
                continue
            where = f"{t.name}.{a.name}"
            if prev is None and a.id != base_id:
                fail(f"{t.name}: first attribute id must be {base_id}")
            if prev is not None and a.id != prev + 1:
                fail(f"{where}: ids follow declaration order")
            prev = a.id
            if a.kind == "fixed" and a.name not in t.ctor:
                fail(f"{where}: a fixed field is a constructor argument")
            if a.kind == "children":
                if a.member not in self.own:
                    fail(f"{where}: member type must be of this unit")
                # Get-or-create finds the member by its first constructor argument.
                if self.type_of(a.member).ctor[:1] != (a.key_attr,):
                    fail(f"{where}: the member's key {a.key_attr!r} "
                         "must be its first constructor argument")
            for ty in self.record_types(a):
                if ty not in BUILTIN and ty not in self.refs:
                    fail(f"{where}: type {ty!r} is not among the type references")
        names |= {a.name for a in t.ctor_args}
        for c in t.ctor:
            if c not in names and not ((t.directory or t.reserved or t.table) and c == "name"):
                fail(f"{t.name}: constructor argument {c!r} is no attribute")

    @staticmethod
    def _check_table(t):
        kinds = [a.kind for a in t.attrs]
        if t.table is None:
            if any(k in TABLE_ATTRS for k in kinds):
                fail(f"{t.name}: table and control attributes belong to a table entity")
            return
        if kinds.count("table") != 1 or kinds.count("control") != 1:
            fail(f"{t.name}: a table has one table and one control attribute")
        coll, control = t.collection, t.control
        if control.name != coll.name + "Control" or control.id != coll.id + 1:
            fail(f"{t.name}: the control attribute is {coll.name}Control, id {coll.id + 1}")
        if control.type != "VorlVaro::CollectionControl":
            fail(f"{t.name}: the control attribute's type is VorlVaro::CollectionControl")
        for a in t.attrs:
            if a.kind not in TABLE_ATTRS + ("constant", "function"):
                fail(f"{t.name}.{a.name}: a table has no {a.kind} attribute")
            if a.kind == "function" and not (a.static and len(a.args) == 1):
                fail(f"{t.name}.{a.name}: a table's function is static with one argument")

    @staticmethod
    def record_types(a):
        """The types an attribute's record names: value type, then key type."""
        if a.kind == "set":
            out = ["bool"]
        elif a.kind == "children":
            out = [a.member]
        else:
            out = [a.result]
        if a.kind in COLLECTIONS or a.kind == "table":
            out.append(a.key)
        return out

    # ------------------------------------------------------------ queries
    def type_of(self, name):
        return self.types[self.own[name]]

    @property
    def uses_bits(self):
        return any(a.bits is not None for t in self.types for a in t.attrs)

    def enclosing(self, t):
        """The own type an enumeration is nested in, or None."""
        outer = namespace_of(t.name)
        return self.type_of(outer) if t.kind == "enum" and outer in self.own else None

    def nested_in(self, t):
        return [e for e in self.types if self.enclosing(e) is t]

    def ordered_types(self):
        """Enumerations first, then every type after the members of its
        collections of children."""
        done, out = set(), []

        def visit(t):
            if t.name in done:
                return
            done.add(t.name)
            for a in t.attrs:
                if a.kind == "children":
                    visit(self.type_of(a.member))
            out.append(t)

        for t in self.types:
            if t.kind == "enum":
                visit(t)
        for t in self.types:
            visit(t)
        return out


def check_codec(t):
    """Every stored attribute of a codec type has its own field number."""
    seen = {}
    for a in t.stored:
        if a.pb_field is None:
            fail(f"{t.name}.{a.name}: a codec type's stored attribute needs 'pbField'")
        if a.pb_field in seen:
            fail(f"{t.name}.{a.name}: pbField {a.pb_field} is also {seen[a.pb_field]!r}'s")
        seen[a.pb_field] = a.name


def short(name):
    return name.rsplit("::", 1)[-1]


def namespace_of(name):
    return name.rsplit("::", 1)[0] if "::" in name else ""
