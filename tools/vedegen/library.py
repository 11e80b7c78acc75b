"""Imported libraries: the type modules of a library this one is written
against, as far as our records use them. The library's runtime (platform/)
holds the types themselves, written by hand; a description gives each
module's export name, its number of type indexes, the types at the indexes
our records refer to (their stored attributes or enumerators and the
operations the runtime calls) and the placeholder at every other index.

Two files per library: a header of the modules' declarations under their
export names and of `vorlTypeOf` of each type (the runtime header includes
it at its end, so that the runtime and the library find the types in one
place), and a source of the records, which registers the modules at load.
The header includes runtime headers only; the source stands on the type
framework (types/Imported.h)."""
from .cpp import cstr
from .flags import BUILTIN, ENUMERATOR_FLAGS, AttrBit, AttrFlag, TypeBit
from .model import _Reader, check_id, fail, namespace_of
from .records import NO_OFFSET, name_text

LIBRARY_KEYS = ("library", "header", "includes", "modules", "doc")
MODULE_KEYS = ("module", "id", "var", "count", "placeholder", "types", "doc")
PLACEHOLDER_KEYS = ("name", "size", "alignment")
TYPE_KEYS = ("index", "name", "kind", "size", "alignment", "attrs", "enumerators", "text",
             "ops", "inspect", "construct", "doc")
ATTR_KEYS = ("name", "type", "offset")
KINDS = ("value", "node", "enum")
MAX_INDEX = 0xFFFF

# Interface defaults, by kind; `{t}` is the type's C++ name.
VALUE_OPS = "&Dulo::Inspect::InspectAtomicFnTable<{t}, false, false, 0>::fnTable"
TEXT_OPS = "&Vorl::Gen::Imported::SelfRendered<{t}, &{text}>::fnTable"
VALUE_INSPECT = "&Vorl::Gen::Imported::Glue<{t}>::inspect"
NODE_OPS = "&Vorl::GenericIfImpl::GenericIfPtrInterfaceMethods<Dulo::Node>::vtable_"

TYPE_BITS = {"value": TypeBit.VALUE, "node": TypeBit.COUNTED,
             "enum": TypeBit.VALUE | TypeBit.ENUMERATION | TypeBit.PB_SLOT}
BASE = {"value": "TypeRecord::kBaseNone", "node": "TypeRecord::kBaseNode",
        "enum": "TypeRecord::kBaseEnum"}
# A stored attribute of an imported value type: settable, served, tracked.
STORED_FLAGS = AttrFlag.SETTABLE | AttrFlag.SERVED | AttrFlag.STORED
STORED_BITS = AttrBit.STORAGE | AttrBit.TRACKED
FIRST_ATTR_ID = 2


def _size(r, key, default):
    """A size or an alignment (a power of two) given as a number."""
    v = r.get(key, int, default)
    if v is None:
        return None
    if key == "alignment" and (v < 1 or v & (v - 1)):
        fail(f"{r.where}: alignment {v} is no power of two")
    if v < 1:
        fail(f"{r.where}: {key} {v} is less than 1")
    return v


class ImportedType:
    def __init__(self, module, obj, i):
        where = f"{module}.types[{i}]"
        if isinstance(obj, dict) and isinstance(obj.get("name"), str):
            where = obj["name"]
        r = _Reader(where, obj, TYPE_KEYS)
        self.name = r.req("name")
        self.index = r.req("index", int)
        self.kind = r.choice("kind", KINDS)
        if self.kind is None:
            fail(f"{where}: missing key 'kind'")
        self.size = _size(r, "size", None)
        self.alignment = _size(r, "alignment", None)
        self.attrs = tuple(self._read_attr(where, a) for a in r.objects("attrs"))
        self.enumerators = tuple(self._read_enumerator(where, e) for e in r.objects("enumerators"))
        if self.kind != "value" and self.attrs:
            fail(f"{where}: only a value type has stored attributes")
        if self.kind != "enum" and self.enumerators:
            fail(f"{where}: only an enumeration has enumerators")
        if self.kind == "enum" and not self.enumerators:
            fail(f"{where}: an enumeration lists its enumerators")
        names = [a[0] for a in self.attrs] + [e[0] for e in self.enumerators]
        for n in names:
            if names.count(n) > 1:
                fail(f"{where}: {n!r} declared twice")
        text = r.get("text", str)
        ops = r.get("ops", str)
        if text is not None and ops is not None:
            fail(f"{where}: give either text or ops")
        if self.kind == "node" and text is not None:
            fail(f"{where}: a node has no text form")
        t = self.name
        if ops is None:
            ops = (NODE_OPS if self.kind == "node" else
                   VALUE_OPS if text is None else TEXT_OPS).format(t=t, text=text)
        default_inspect = "nullptr" if self.kind == "node" else VALUE_INSPECT.format(t=t)
        self.ops = ops
        self.inspect = r.get("inspect", str, default_inspect)
        self.construct = r.get("construct", str, "nullptr")

    @staticmethod
    def _read_attr(type_name, obj):
        where = f"{type_name}.{obj.get('name') if isinstance(obj, dict) else '?'}"
        r = _Reader(where, obj, ATTR_KEYS)
        name, ty = r.req("name"), r.req("type")
        if ty not in BUILTIN or ty == "void":
            fail(f"{where}: type {ty!r} is no built-in value type")
        offset = r.get("offset", (int, str), required=True)
        if isinstance(offset, bool) or isinstance(offset, int) and not 0 <= offset < 0xFFFF:
            fail(f"{where}: offset must be a number below 65535 or a C++ expression")
        return name, ty, offset

    @staticmethod
    def _read_enumerator(type_name, e):
        if not (isinstance(e, list) and len(e) == 2 and isinstance(e[0], str)
                and isinstance(e[1], int) and not isinstance(e[1], bool)
                and 0 <= e[1] <= 0xFFFFFFFF):
            fail(f"{type_name}: an enumerator is [name, value] with a value of 32 bits")
        return e[0], e[1]


class ImportedModule:
    def __init__(self, obj, i):
        where = f"modules[{i}]"
        if isinstance(obj, dict) and isinstance(obj.get("module"), str):
            where = obj["module"]
        r = _Reader(where, obj, MODULE_KEYS)
        self.name = r.req("module")
        self.id = r.req("id")
        check_id(f"{where}: module id", self.id)
        self.var = r.req("var")
        if not self.var.isidentifier():
            fail(f"{where}: var {self.var!r} is no C++ name")
        self.count = r.req("count", int)
        if not 1 <= self.count <= MAX_INDEX:
            fail(f"{where}: count {self.count} is not 1 to {MAX_INDEX}")
        self.placeholder = None
        if r.has("placeholder"):
            pr = _Reader(f"{where}.placeholder", r.get("placeholder", dict), PLACEHOLDER_KEYS)
            self.placeholder = pr.req("name")
            self.placeholder_size = _size(pr, "size", 1)
            self.placeholder_alignment = _size(pr, "alignment", 1)
        self.types = tuple(ImportedType(self.name, t, k)
                           for k, t in enumerate(r.get("types", list, required=True)))
        self.at = {}
        for t in self.types:
            if not 0 <= t.index < self.count:
                fail(f"{t.name}: index {t.index} is not below the module's count {self.count}")
            if t.index in self.at:
                fail(f"{t.name}: index {t.index} is taken by {self.at[t.index].name}")
            if t.name == self.placeholder or any(o.name == t.name for o in self.at.values()):
                fail(f"{t.name}: named twice in module {self.name}")
            self.at[t.index] = t
        if self.placeholder is None and len(self.at) < self.count:
            fail(f"{where}: a module with free indexes names its placeholder")

    @property
    def export_name(self):
        return f"_{self.name}_{self.id}_vorlModule"

    @property
    def records_struct(self):
        return f"{self.name}ModuleRecords"


class Library:
    def __init__(self, desc):
        r = _Reader("description", desc, LIBRARY_KEYS)
        self.name = r.req("library")
        if not self.name.isidentifier():
            fail(f"library name {self.name!r} is no file name")
        self.header = r.req("header")
        self.includes = r.strings("includes")
        self.modules = tuple(ImportedModule(m, i)
                             for i, m in enumerate(r.get("modules", list, required=True)))
        if not self.modules:
            fail("description: a library has at least one module")
        seen = {}
        for m in self.modules:
            for key in (m.name, m.var):
                if key in seen:
                    fail(f"{m.name}: {key!r} is also used by module {seen[key]}")
                seen[key] = m.name


# ------------------------------------------------------------------ records
class ModuleRecords:
    """The rows of one module's records, in index order."""

    def __init__(self, m):
        self.m = m
        # A placeholder's name is in the text even where no index takes it.
        names = {t.name for t in m.types} | ({m.placeholder} if m.placeholder else set())
        attr_names = {""} | {a[0] for t in m.types for a in t.attrs} \
            | {e[0] for t in m.types for e in t.enumerators}
        self.type_text, type_off = name_text(sorted(names, key=str.encode))
        self.attr_text, attr_off = name_text(sorted(attr_names, key=str.encode))
        self.types, self.attrs, self.refs, self.interfaces = [], [], [], []
        for i in range(m.count):
            t = m.at.get(i)
            first = len(self.attrs)
            if t is None:
                self.types.append((TypeBit.VALUE, type_off[m.placeholder], m.placeholder_alignment,
                                   m.placeholder_size, 0, first, BASE["value"]))
                self.interfaces.append(None)
                continue
            for k, (name, ty, offset) in enumerate(t.attrs):
                self.attrs.append((FIRST_ATTR_ID + k, STORED_FLAGS, STORED_BITS, attr_off[name],
                                   BUILTIN[ty][1], 0, -1, offset, name))
            if t.enumerators:
                # An enumerator names its type through the module's own reference.
                self_ref = len(self.refs)
                self.refs.append((m.var, i, t.name))
                for name, value in t.enumerators:
                    self.attrs.append((len(self.attrs), ENUMERATOR_FLAGS, 0, attr_off[name],
                                       self_ref, value, 0, NO_OFFSET, name))
            align = t.alignment if t.alignment is not None else f"alignof({t.name})"
            size = t.size if t.size is not None else f"sizeof({t.name})"
            self.types.append((TYPE_BITS[t.kind], type_off[t.name], align, size,
                               len(self.attrs) - first, first, BASE[t.kind]))
            self.interfaces.append(t)


# ----------------------------------------------------------------- emitters
def library_header_name(lib):
    return f"{lib.name}.gen.h"


def emit_library_header(lib):
    out = [f"// Generated from {lib.name}.json by tools/vedegen.py: do not edit.",
           f"// The {lib.name} library's type modules under their export names, and the",
           "// place of each of its types in them.",
           "#pragma once", "",
           f'#include "{lib.header}"', "",
           "#include \"platform/Dulo.h\"",
           "#include \"platform/Vorl.h\"", ""]
    for m in lib.modules:
        out.append(f'extern const Dulo::ModuleInspectData {m.var} __asm__("{m.export_name}");')
    out.append("")
    for m in lib.modules:
        for t in sorted(m.types, key=lambda t: t.index):
            out.append(f"namespace {namespace_of(t.name)} {{ inline Vorl::VorlType "
                       f"vorlTypeOf({t.name} const*) {{ return {{&{m.var}, {t.index}}}; }} }}")
    return "\n".join(out) + "\n"


def emit_library_source(lib):
    out = [f"// Generated from {lib.name}.json by tools/vedegen.py: do not edit.",
           f'#include "platform/{lib.name}/{library_header_name(lib)}"', "",
           "#include <cstddef>", "",
           '#include "types/Imported.h"']
    out += [f'#include "{inc}"' for inc in lib.includes]
    out += ["", "#pragma GCC diagnostic push", '#pragma GCC diagnostic ignored "-Winvalid-offsetof"']
    for m in lib.modules:
        out += _module_records(m)
    out += ["#pragma GCC diagnostic pop", "",
            "namespace {", f"// The {lib.name} library registers its modules when it is loaded.",
            "[[maybe_unused]] int const registered ="]
    out.append("    (" + ", ".join(f"{m.var}.loaded()" for m in lib.modules) + ");")
    out += ["}  // namespace", ""]
    return "\n".join(out)


def _module_records(m):
    rec = ModuleRecords(m)
    R, B = m.records_struct, "Vorl::Gen::Records"
    out = ["", f"struct {R} {{",
           "  using TypeRecord = Dulo::Inspect::TypeRecord;",
           "  static constexpr Dulo::Inspect::TypeRecord types[] = {"]
    for i, (bits, off, align, size, n, first, base) in enumerate(rec.types):
        what = rec.interfaces[i].name if rec.interfaces[i] else m.placeholder
        out.append(f"      {B}::type({bits:#x}, {off}, {align}, {size}, {n}, {first}, 0, {base}),"
                   f"  // {i} {what}")
    out.append("  };")
    out.append("  static constexpr Dulo::Inspect::AttrRecord attrs[] = {")
    if not rec.attrs:
        out.append("      {},")
    for (id_, flags, bits, off, vt, extra, key, offset, name) in rec.attrs:
        out.append(f"      {B}::attr({id_}, {flags:#06x}, {bits:#06x}, {off}, {vt}, {extra}, 0, "
                   f"{key}, {offset}),  // {name}")
    out.append("  };")
    out.append("  static constexpr Dulo::Inspect::CtorArgEntry ctorArgs[] = {{}};")
    out.append(f"  static constexpr char typeNames[] = {cstr(rec.type_text)};")
    out.append(f"  static constexpr char attrNames[] = {cstr(rec.attr_text)};")
    if rec.refs:
        out.append("  static constexpr Dulo::Inspect::TypeRefEntry typeRefs[] = {")
        out += [f"      {{&{var}, {index}}},  // {name}" for var, index, name in rec.refs]
        out.append("  };")
    out.append("  static constexpr Dulo::Inspect::InterfaceRecord interfaces[] = {")
    for t in rec.interfaces:
        out.append("      {}," if t is None else
                   f"      {{nullptr, nullptr, {t.ops}, {t.construct}, {t.inspect}, nullptr}},")
    out.append("  };")
    out.append("};")
    refs = f"{R}::typeRefs" if rec.refs else "nullptr"
    out += ["", f"const Dulo::ModuleInspectData {m.var} = {{",
            f"    {R}::types, {R}::attrs, {R}::ctorArgs, {R}::typeNames, {R}::attrNames,",
            f"    {refs}, {R}::interfaces, {B}::countWord({m.count}), 0}};"]
    return out
