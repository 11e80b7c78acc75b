"""The record builder: the contents of a unit's type module (type records,
attribute records, constructor-argument lists, name texts, type references,
interface records). Sizes, alignments and field offsets are left to the
compiler of each target: those fields are C++ expressions."""
from collections import namedtuple

from .cpp import module_var
from .flags import (BASE_CODE, BUILTIN, ENUMERATOR_FLAGS, AttrBit, AttrFlag, TypeBit)
from .model import COLLECTIONS, SCALARS, STORED

TypeRow = namedtuple("TypeRow", "bits name_off alignment size num_attrs first_attr ctor_list base")
AttrRow = namedtuple("AttrRow", "id flags bits name_off value_type extra arg_list key_type offset name")
RefRow = namedtuple("RefRow", "module index name")
InterfaceRow = namedtuple("InterfaceRow", "new_entity ops construct inspect iterator")

# Published changes reach the owner's publisher from these kinds.
PUBLISHED_KINDS = ("field", "counter", "set", "map", "children", "entryMap")
# Record offset of an attribute without storage of its own.
NO_OFFSET = "0xFFFF"
# Collections whose entries carry their key: the record names the entry's
# key attribute.
KEYED_KINDS = ("children", "entryMap", "table")


def name_text(names):
    """The NUL-terminated names in the given order and each one's offset."""
    offsets, pos, parts = {}, 0, []
    for n in names:
        offsets[n] = pos
        parts.append(n + "\0")
        pos += len(n.encode()) + 1
    return "".join(parts), offsets


class Records:
    def __init__(self, unit):
        self.unit = unit
        type_names = {t.name for t in unit.types}
        attr_names = {""}
        for t in unit.types:
            for c in t.ctor:
                type_names.add(t.ctor_type(c))
                attr_names.add(c)
            for a in t.attrs:
                attr_names.add(a.name)
                if a.kind in KEYED_KINDS:
                    attr_names.add(a.key_attr)
                for arg in a.args:
                    attr_names.add(arg.name)
                    type_names.add(arg.type)
        self.type_text, self.type_off = name_text(sorted(type_names, key=str.encode))
        self.attr_text, self.attr_off = name_text(sorted(attr_names, key=str.encode))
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

        for t in unit.types:
            args = tuple((self.attr_off[c], self.type_off[t.ctor_type(c)]) for c in t.ctor)
            self.ctor_index[t.name] = shared(args) if args else 0
        # Argument lists of function attributes share the array.
        self.arg_index = {}
        for t in unit.types:
            for a in t.attrs:
                args = tuple((self.attr_off[x.name], self.type_off[x.type]) for x in a.args)
                if a.kind != "function" or not args:
                    continue
                self.arg_index[(t.name, a.name)] = shared(args)

    # ------------------------------------------------------ record fields
    def type_code(self, name):
        """A built-in type's code, else the index of its type reference."""
        if name in BUILTIN:
            return BUILTIN[name][1]
        return self.unit.refs.index(name)

    @staticmethod
    def type_bits(t):
        if t.kind == "enum":
            return TypeBit.VALUE | TypeBit.ENUMERATION | TypeBit.PB_SLOT
        if t.kind != "value":
            return TypeBit.COUNTED
        return {None: TypeBit.VALUE,
                "codec": TypeBit.VALUE | TypeBit.PB_SLOT,
                "assert": TypeBit.VALUE | TypeBit.PB_SLOT | TypeBit.PB_ASSERTS}[t.pb]

    def base_code(self, t):
        if t.base is not None:
            return str(self.type_code(t.base))
        return BASE_CODE[t.kind]

    @staticmethod
    def attr_flags(t, a):
        """The attribute flags and attribute bits of an attribute record."""
        kind, pub = a.kind, t.has_publisher
        ctor = a.name in t.ctor
        value_type = t.kind == "value"
        flags = AttrFlag.SERVED
        bits = 0
        if kind in STORED:
            flags |= AttrFlag.STORED
            bits |= AttrBit.STORAGE
            if value_type or ctor or pub:
                bits |= AttrBit.TRACKED
        if ctor:
            bits |= AttrBit.CTOR_ARG
        if kind == "fixed":
            flags |= AttrFlag.READ_ONLY
        elif kind in ("field", "counter"):
            flags |= AttrFlag.SETTABLE
            if value_type and t.pb:
                bits |= AttrBit.PB_FIELD
        elif kind == "set":
            flags |= AttrFlag.SETTABLE | AttrFlag.COLLECTION
            bits |= AttrBit.SET
        elif kind in ("map", "entryMap"):
            flags |= AttrFlag.SETTABLE | AttrFlag.COLLECTION
        elif kind == "readOnlyMap":
            flags |= AttrFlag.COLLECTION
        elif kind == "children":
            flags |= AttrFlag.SETTABLE | AttrFlag.CREATES | AttrFlag.COUNTED | AttrFlag.COLLECTION
        elif kind == "constant":
            flags = AttrFlag.READ_ONLY | AttrFlag.SERVED | AttrFlag.CONSTANT
        elif kind == "nameString":
            flags = AttrFlag.SERVED | AttrFlag.FUNCTION
        elif kind == "computed":
            flags = AttrFlag.SERVED | (AttrFlag.READ_ONLY if a.read_only else AttrFlag.SETTABLE)
        elif kind == "table":
            # Stored as the embedded binding; changes are published.
            flags = (AttrFlag.SERVED | AttrFlag.STORED | AttrFlag.SETTABLE | AttrFlag.COLLECTION
                     | AttrFlag.PUBLISHED)
            bits = AttrBit.STORAGE | AttrBit.TRACKED
        elif kind == "control":
            flags = (AttrFlag.SERVED | AttrFlag.STORED | AttrFlag.SETTABLE | AttrFlag.COUNTED
                     | AttrFlag.PUBLISHED)
            bits = AttrBit.STORAGE
        elif kind == "function":
            flags = AttrFlag.FUNCTION | (AttrFlag.SERVED if a.served else 0)
            if a.static and a.args:
                flags |= AttrFlag.STATIC
            if a.result == "void":
                flags |= AttrFlag.RETURNS_NOTHING
        if pub and kind in PUBLISHED_KINDS:
            flags |= AttrFlag.PUBLISHED
        return flags, bits

    # ---------------------------------------------------------- the rows
    def type_rows(self):
        rows, first = [], 0
        for t in self.unit.types:
            n = len(t.attrs)
            # A reserved index has no class yet: size 0, alignment 1.
            align, size = (f"alignof({t.name})", f"sizeof({t.name})") if t.has_class else (1, 0)
            rows.append(TypeRow(self.type_bits(t), self.type_off[t.name], align, size, n, first,
                                self.ctor_index[t.name], self.base_code(t)))
            first += n
        return rows

    def attr_rows(self):
        rows, index = [], 0
        for t in self.unit.types:
            for a in t.attrs:
                if a.kind == "enumerator":
                    # Numbered by the record's index in the module.
                    rows.append(AttrRow(index, ENUMERATOR_FLAGS, 0, self.attr_off[a.name],
                                        self.type_code(t.name), a.value, 0, 0, NO_OFFSET, a.name))
                    index += 1
                    continue
                index += 1
                flags, bits = self.attr_flags(t, a)
                value_type, *key = (self.type_code(ty) for ty in self.unit.record_types(a))
                extra, arg_list = 0, 0
                if a.kind in KEYED_KINDS:
                    extra = self.attr_off[a.key_attr]
                if a.kind == "children":
                    arg_list = self.ctor_index[a.member]
                if a.kind == "function":
                    arg_list = self.arg_index.get((t.name, a.name), 0)
                key_type = key[0] if a.kind in COLLECTIONS or a.kind == "table" else -1
                off = f"offsetof({t.name}, {a.name}_)" if a.kind in SCALARS else NO_OFFSET
                rows.append(AttrRow(a.id, flags, bits, self.attr_off[a.name], value_type, extra,
                                    arg_list, key_type, off, a.name))
        return rows

    def ref_rows(self):
        rows = []
        for r in self.unit.refs:
            if r in self.unit.own:
                rows.append(RefRow(f"&{module_var(self.unit)}", self.unit.own[r], r))
            else:
                i = self.unit.imports[r]
                rows.append(RefRow(f"&{i['module']}", i["index"], r))
        return rows

    def interface_rows(self):
        rows = []
        for t in self.unit.types:
            hide = f"Dulo::HideMe<{t.name}>"
            if t.kind == "enum":
                enum = "Dulo::Inspect::InspectEnumFnTable<std::uint8_t>"
                rows.append(InterfaceRow("nullptr", f"&{enum}::fnTable", "nullptr",
                                         f"&{enum}::inspectOperation", "nullptr"))
                continue
            if t.kind == "value":
                ops = f"&{hide}::valueOps"
            else:
                base = "Dulo::Node" if t.kind == "node" else "Vorl::Entity"
                ops = f"&Vorl::GenericIfImpl::GenericIfPtrInterfaceMethods<{base}>::vtable_"
            if not t.has_class:
                rows.append(InterfaceRow("nullptr", ops, "nullptr", "nullptr", "nullptr"))
                continue
            rows.append(InterfaceRow(
                f"&{hide}::newEntityForDir" if t.created_by_name else "nullptr", ops,
                f"&{hide}::genericIfConstructFromCtorArgs" if t.constructible else "nullptr",
                f"&{hide}::inspectOperation",
                f"&{hide}::genericIfIterator" if t.iterable else "nullptr"))
        return rows
