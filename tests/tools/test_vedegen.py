"""Tests of the type generator: its output for a small description against
committed golden files, the model's reading of a description, and the error
for each kind of malformed description.

VEDEGEN_UPDATE_GOLDEN=1 rewrites the golden files from the generator."""
import copy
import json
import os
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent.parent
SCRIPT = ROOT / "tools" / "vedegen.py"
FIXTURE = HERE / "fixtures" / "Sample.json"
SLOT_FIXTURE = HERE / "fixtures" / "SlotSample.json"
# Golden files end in .golden: the test build compiles every .cpp under tests/.
GOLDEN = HERE / "golden"
sys.path.insert(0, str(ROOT / "tools"))

from vedegen.library import Library  # noqa: E402
from vedegen.model import DescriptionError, Unit  # noqa: E402


def run(*args):
    return subprocess.run([sys.executable, str(SCRIPT), *map(str, args)],
                          capture_output=True, text=True)


class GoldenOutput(unittest.TestCase):
    def check(self, produced, name):
        golden = GOLDEN / f"{name}.golden"
        text = produced.read_text()
        if os.environ.get("VEDEGEN_UPDATE_GOLDEN"):
            golden.write_text(text)
        self.assertEqual(golden.read_text(), text, f"{name} differs from its golden file")

    def test_unit(self):
        with tempfile.TemporaryDirectory() as out:
            r = run("unit", FIXTURE, out, "--self-register")
            self.assertEqual(r.returncode, 0, r.stderr)
            self.check(Path(out) / "Sample.gen.h", "Sample.gen.h")
            self.check(Path(out) / "Sample.gen.cpp", "Sample.gen.cpp")

    def test_slot_unit_with_codecs(self):
        # Slot layout, protocol-buffer codecs and a module record kept inside.
        with tempfile.TemporaryDirectory() as out:
            r = run("unit", SLOT_FIXTURE, out)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.check(Path(out) / "SlotSample.gen.h", "SlotSample.gen.h")
            self.check(Path(out) / "SlotSample.gen.cpp", "SlotSample.gen.cpp")

    def test_unit_registered_by_the_library(self):
        # Without --self-register the source ends with the entry point the
        # library's initialiser array calls.
        with tempfile.TemporaryDirectory() as out:
            self.assertEqual(run("unit", FIXTURE, out).returncode, 0)
            source = (Path(out) / "Sample.gen.cpp").read_text()
        golden = (GOLDEN / "Sample.gen.cpp.golden").read_text()
        self.assertTrue(golden.startswith(source), "the two sources differ before the tail")
        self.assertNotIn("registered", source)

    def test_registration(self):
        with tempfile.TemporaryDirectory() as out:
            path = Path(out) / "sub" / "Registration.gen.cpp"
            self.assertEqual(run("registration", path, "Sample", "Other").returncode, 0)
            self.check(path, "Registration.gen.cpp")
            # No units: the array keeps one null entry.
            self.assertEqual(run("registration", path).returncode, 0)
            self.assertIn("constexpr Register units[] = {\n    nullptr,\n};", path.read_text())

    def test_unchanged_output_is_not_rewritten(self):
        # The build's dependency tracking sees no change when nothing changed.
        with tempfile.TemporaryDirectory() as out:
            run("unit", FIXTURE, out)
            header = Path(out) / "Sample.gen.h"
            os.utime(header, (1, 1))
            run("unit", FIXTURE, out)
            self.assertEqual(header.stat().st_mtime, 1)


class Model(unittest.TestCase):
    def test_description_is_not_changed(self):
        desc = json.loads(FIXTURE.read_text())
        before = copy.deepcopy(desc)
        unit = Unit(desc)
        self.assertEqual(desc, before)
        # What the generator adds lives in the model.
        folder = unit.type_of("Smp::Dir")
        self.assertEqual([a.name for a in folder.attrs], ["nameString", "modes"])
        self.assertEqual(folder.ctor, ("name",))
        self.assertEqual(unit.type_of("Smp::WideKey").ctor, ("id", "word"))
        self.assertEqual([(a.name, a.value) for a in unit.type_of("Smp::Key::Mode").attrs],
                         [("off", 0), ("on", 3)])

    def test_landed_descriptions_are_accepted(self):
        for desc in sorted(ROOT.glob("types/*/*.json")) + sorted(ROOT.glob("tests/*/*.json")) \
                + sorted(ROOT.glob("tables/*/*.json")):
            with self.subTest(desc=desc.name):
                Unit(json.loads(desc.read_text()))


def minimal():
    """A small valid description that each malformed case changes in one place."""
    return {
        "unit": "Tiny", "id": "1f", "typeRefs": ["T::Color", "T::Leaf"],
        "imports": [],
        "types": [
            {"name": "T::Color", "kind": "enum", "enumerators": [["a", 0]]},
            {"name": "T::Val", "kind": "value", "ctor": ["x"],
             "attrs": [{"id": 2, "name": "x", "kind": "fixed", "type": "U8"}]},
            {"name": "T::Leaf", "kind": "node", "ctor": ["k"],
             "attrs": [{"id": 130, "name": "k", "kind": "fixed", "type": "U16"}]},
            {"name": "T::Tree", "kind": "node",
             "attrs": [{"id": 130, "name": "leaves", "kind": "children", "key": "U16",
                        "member": "T::Leaf", "keyAttr": "k"}]},
        ],
    }


def at(desc, path):
    for p in path[:-1]:
        desc = desc[p]
    return desc, path[-1]


def put(path, value):
    def change(d):
        obj, k = at(d, path)
        obj[k] = value
    return change


def drop(path):
    def change(d):
        obj, k = at(d, path)
        del obj[k]
    return change


def append(path, value):
    def change(d):
        obj, k = at(d, path)
        obj[k].append(value)
    return change


VAL = ("types", 1)
VAL_X = VAL + ("attrs", 0)
TREE_LEAVES = ("types", 3, "attrs", 0)

MALFORMED = [
    # The unit.
    (put(("extra",), 1), "description: unknown key 'extra'"),
    (drop(("unit",)), "description: missing key 'unit'"),
    (put(("unit",), 7), "description: 'unit' must be a string"),
    (put(("id",), "1F"), "unit id '1F' must be lower-case hex without leading zeros"),
    (put(("id",), "01f"), "unit id '01f' must be lower-case hex without leading zeros"),
    (put(("id",), "xyz"), "unit id 'xyz' must be lower-case hex without leading zeros"),
    (put(("id",), "123456789"), "unit id '123456789' must be lower-case hex without leading zeros"),
    (put(("id",), ""), "unit id '' must be lower-case hex without leading zeros"),
    (put(("id",), 31), "description: 'id' must be a string"),
    (drop(("types",)), "description: missing key 'types'"),
    (put(("includes",), "a.h"), "description: 'includes' must be a list"),
    (put(("includes",), [1]), "description: 'includes' must be a list of strings"),
    (put(("typeRefs",), ["T::Color", "T::Leaf", "T::Gone"]),
     "type reference 'T::Gone' is neither an own type nor imported"),
    (append(("imports",), {"type": "X::Y", "index": 0}), "imports[0]: missing key 'module'"),
    (append(("imports",), {"type": "X::Y", "module": "m", "index": "0"}),
     "imports[0]: 'index' must be a number"),
    (append(("imports",), {"type": "X::Y", "module": "m", "index": 0, "size": 4}),
     "imports[0]: unknown key 'size'"),
    # Types.
    (put(VAL, "T::Val"), "types[1]: an object with a 'name' string"),
    (append(("types",), {"name": "T::Val", "kind": "value"}), "T::Val: declared twice"),
    (put(VAL + ("colour",), "red"), "T::Val: unknown key 'colour'"),
    (put(VAL + ("kind",), "struct"), "T::Val: kind 'struct' is none of node, entity, value, enum"),
    (drop(VAL + ("kind",)), "T::Val: missing key 'kind'"),
    (put(VAL + ("ordered",), "yes"), "T::Val: 'ordered' must be true or false"),
    (put(VAL + ("pb",), "codec"), "T::Val.x: a codec type's stored attribute needs 'pbField'"),
    (lambda d: (put(VAL + ("pb",), "codec")(d), put(VAL_X + ("pbField",), 1)(d),
                append(VAL + ("attrs",), {"id": 3, "name": "y", "kind": "field", "type": "U8",
                                          "pbField": 1})(d)),
     "T::Val.y: pbField 1 is also 'x''s"),
    (put(("types", 2, "pb"), "codec"), "T::Leaf: only a value type has a protocol-buffer codec"),
    (put(("slots",), "yes"), "description: 'slots' must be true or false"),
    (put(("module",), "hidden"), "description: module 'hidden' is none of exported, internal"),
    (put(VAL + ("pb",), "wire"), "T::Val: pb 'wire' is none of codec, assert"),
    (put(VAL + ("hash",), "all"), "T::Val: hash 'all' is none of fields, hand"),
    (put(VAL + ("textCtor",), "auto"), "T::Val: textCtor 'auto' is none of hand"),
    (put(VAL + ("whole",), ["equal", "same"]), "T::Val: whole 'same' is none of differs, equal, less"),
    (put(VAL + ("creation",), ["maker"]), "T::Val: creation 'maker' is none of factory, creator, byName"),
    (put(VAL + ("base",), "T::Base"), "T::Val: its base must be among the type references"),
    (put(VAL + ("ctor",), ["x", "y"]), "T::Val: constructor argument 'y' is no attribute"),
    (put(VAL + ("ctorArgs",), [{"name": "x", "type": "U8"}]), "T::Val: give either ctor or ctorArgs"),
    (put(VAL + ("ctorArgs",), [{"name": "x", "kind": "U8"}]), "T::Val(ctorArgs): unknown key 'kind'"),
    (put(VAL + ("enumerators",), []), "T::Val: only an enumeration has enumerators"),
    (put(("types", 2, "directory"), True), "T::Leaf: only an entity is a directory"),
    (put(("types", 2, "reserved"), True), "T::Leaf: only an entity index is reserved"),
    (append(("types",), {"name": "T::Later", "kind": "entity", "reserved": True,
                         "attrs": [{"id": 258, "name": "x", "kind": "field", "type": "U8"}]}),
     "T::Later: a reserved index has no attrs, creation or directory"),
    (put(VAL + ("overrides",), [{"name": "f", "type": "U8", "virtual": True}]),
     "T::Val.f: unknown key 'virtual'"),
    # Enumerations.
    (put(("typeRefs",), ["T::Leaf"]),
     "T::Color: an enumeration's records name it: list it in typeRefs"),
    (put(("types", 0, "enumerators"), [["a", 256]]),
     "T::Color: an enumerator is [name, value] with a value of 0 to 255"),
    (put(("types", 0, "enumerators"), [["a"]]),
     "T::Color: an enumerator is [name, value] with a value of 0 to 255"),
    (put(("types", 0, "attrs"), [{"id": 2, "name": "b", "kind": "constant", "type": "U8", "value": "1"}]),
     "T::Color: an enumeration has enumerators, no attrs"),
    # Attributes.
    (put(VAL_X + ("size",), 1), "T::Val.x: unknown key 'size'"),
    (put(VAL_X + ("kind",), "fixd"),
     "T::Val.x: kind 'fixd' is none of fixed, field, counter, set, map, readOnlyMap, children, "
     "constant, function, computed, entryMap, table, control"),
    (put(VAL_X + ("kind",), "nameString"),
     "T::Val.x: kind 'nameString' is none of fixed, field, counter, set, map, readOnlyMap, "
     "children, constant, function, computed, entryMap, table, control"),
    (drop(VAL_X + ("id",)), "T::Val.x: missing key 'id'"),
    (put(VAL_X + ("id",), True), "T::Val.x: 'id' must be a number"),
    (put(VAL_X + ("id",), 3), "T::Val: first attribute id must be 2"),
    (append(VAL + ("attrs",), {"id": 4, "name": "y", "kind": "field", "type": "U8"}),
     "T::Val.y: ids follow declaration order"),
    (drop(VAL_X + ("type",)), "T::Val.x: a fixed attribute needs 'type'"),
    (put(VAL_X + ("type",), "T::Other"), "T::Val.x: type 'T::Other' is not among the type references"),
    (put(VAL + ("ctor",), []), "T::Val.x: a fixed field is a constructor argument"),
    (append(VAL + ("attrs",), {"id": 3, "name": "k", "kind": "constant", "type": "U8"}),
     "T::Val.k: a constant attribute needs 'value'"),
    (append(VAL + ("attrs",), {"id": 3, "name": "m", "kind": "map", "key": "U8"}),
     "T::Val.m: a map attribute needs 'type'"),
    (append(VAL + ("attrs",), {"id": 3, "name": "s", "kind": "set", "key": "T::Gone"}),
     "T::Val.s: type 'T::Gone' is not among the type references"),
    (append(VAL + ("attrs",), {"id": 3, "name": "s", "kind": "set", "key": "U8", "hash": "0xZZ"}),
     "T::Val.s: hash '0xZZ' is no hexadecimal number"),
    (append(VAL + ("attrs",), {"id": 3, "name": "s", "kind": "set", "key": "U8", "hash": 1 << 32}),
     "T::Val.s: hash 0x100000000 does not fit 32 bits"),
    (append(VAL + ("attrs",), {"id": 3, "name": "b", "kind": "computed", "type": "U8", "bits": [4]}),
     "T::Val.b: bits is [shift, width]"),
    (put(VAL_X + ("pbField",), 0), "T::Val.x: pbField 0 is no protocol-buffer field number"),
    (put(VAL_X + ("pbField",), 1 << 29), "T::Val.x: pbField 536870912 is no protocol-buffer field number"),
    (append(VAL + ("attrs",), {"id": 3, "name": "f", "kind": "function",
                               "args": [{"name": "a", "type": "U8", "byRef": True}]}),
     "T::Val.f(args): unknown key 'byRef'"),
    (append(("types", 2, "attrs"), {"id": 131, "name": "f", "kind": "function",
                                    "args": [{"name": "l", "type": "T::Leaf", "counted": True,
                                              "byValue": True}]}),
     "T::Leaf.f(args): l is counted: it is passed as a counted pointer, not by value"),
    (drop(TREE_LEAVES + ("keyAttr",)), "T::Tree.leaves: a children attribute needs 'keyAttr'"),
    (append(("types", 3, "attrs"), {"id": 131, "name": "byKey", "kind": "entryMap", "key": "U8",
                                    "type": "T::Val"}),
     "T::Tree.byKey: a entryMap attribute needs 'keyAttr'"),
    (put(TREE_LEAVES + ("member",), "T::Val2"), "T::Tree.leaves: member type must be of this unit"),
    (put(TREE_LEAVES + ("keyAttr",), "z"),
     "T::Tree.leaves: the member's key 'z' must be its first constructor argument"),
]


class ReservedEntityIndex(unittest.TestCase):
    """An index held for an entity whose class comes from elsewhere: its
    type record and constructor list, no class and no glue."""

    def test_record_without_class(self):
        from vedegen.header import emit_header
        from vedegen.records import Records
        from vedegen.source import emit_source
        desc = minimal()
        desc["types"].insert(2, {"name": "T::Later", "kind": "entity", "reserved": True})
        unit = Unit(desc)
        rec = Records(unit)
        row = rec.type_rows()[2]
        self.assertEqual((row.num_attrs, row.size, row.alignment), (0, 0, 1))
        self.assertEqual(row.base, "TypeRecord::kBaseEntity")
        self.assertEqual([(n, t) for n, t in rec.ctor_entries[row.ctor_list:row.ctor_list + 1]],
                         [(rec.attr_off["name"], rec.type_off["Dulo::String"])])
        iface = rec.interface_rows()[2]
        self.assertEqual((iface.new_entity, iface.construct, iface.inspect, iface.iterator),
                         ("nullptr",) * 4)
        header, source = emit_header(unit), emit_source(unit, False)
        self.assertNotIn("class Later :", header)
        self.assertNotIn("HideMe<T::Later>", header + source)
        # The indexes after it shift by one.
        self.assertIn("return {&tinyModule, 3}", header)


def with_table(desc, **facts):
    """`desc` with a table entity over its value type T::Val, keyed by its x."""
    desc["types"].append({
        "name": "T::Tab", "kind": "entity", "table": facts,
        "attrs": [{"id": 258, "name": "row", "kind": "table", "type": "T::Val", "key": "U8",
                   "keyAttr": "x"},
                  {"id": 259, "name": "rowControl", "kind": "control",
                   "type": "VorlVaro::CollectionControl"},
                  {"id": 260, "name": "path", "kind": "constant", "type": "Dulo::String",
                   "value": "Dulo::String(\"p\")"}]})
    desc["typeRefs"].append("T::Val")
    desc["imports"].append({"type": "VorlVaro::CollectionControl", "module": "m", "index": 1})
    desc["typeRefs"].append("VorlVaro::CollectionControl")
    return desc


TABLE = ("types", -1)
TABLE_MALFORMED = [
    (put(TABLE + ("table", "seed"), True), "T::Tab(table): unknown key 'seed'"),
    (put(TABLE + ("table", "byValue"), ["commit"]), "T::Tab: byValue 'commit' is none of is, del"),
    (put(TABLE + ("attrs", 1, "name"), "rowCtl"),
     "T::Tab: the control attribute is rowControl, id 259"),
    (drop(TABLE + ("attrs", 1)), "T::Tab: a table has one table and one control attribute"),
    (put(TABLE + ("kind",), "node"),
     "T::Tab: a table is an entity without reserved, directory or creation"),
    (put(TABLE + ("attrs", 2, "kind"), "field"), "T::Tab.path: a table has no field attribute"),
    (put(VAL_X + ("kind",), "control"),
     "T::Val: table and control attributes belong to a table entity"),
]


class TableEntityForm(unittest.TestCase):
    """A table entity: its facts, its records and its thin class."""

    def test_records_and_class(self):
        from vedegen.header import emit_header
        from vedegen.records import Records
        from vedegen.source import emit_source
        unit = Unit(with_table(minimal(), seedZero=True, prevValue=True, byValue=["del"]))
        rec = Records(unit)
        index = len(unit.types) - 1
        attrs = rec.attr_rows()[-3:]
        self.assertEqual([(a.id, a.flags, a.bits, a.offset) for a in attrs],
                         [(258, 0x5c01, 0x201, "0xFFFF"), (259, 0x5c20, 0x1, "0xFFFF"),
                          (260, 0x2808, 0, "0xFFFF")])
        self.assertEqual((attrs[0].value_type, attrs[0].key_type), (unit.refs.index("T::Val"), -5))
        iface = rec.interface_rows()[index]
        self.assertEqual((iface.new_entity, iface.construct, iface.iterator),
                         ("&Dulo::HideMe<T::Tab>::newEntityForDir",
                          "&Dulo::HideMe<T::Tab>::genericIfConstructFromCtorArgs",
                          "&Dulo::HideMe<T::Tab>::genericIfIterator"))
        header, source = emit_header(unit), emit_source(unit, False)
        self.assertIn('#include "tables/TableEntity.h"', header)
        self.assertIn("using Ops = Varo::Ops<Key, Value, Varo::Hash<Key, true>, Varo::Marshal<Value>, "
                      "Varo::DefaultSlotAllocator, true, VorlVaro::EPVU<Value>>;", header)
        for op in ("void rowIs(Entry const& entry)", "Entry rowDel(Key key)", "void rowDelAll()",
                   "void rowCommit(Entry const* staged)", "void rowControlIs(", "void rowNotify(",
                   "void rowNotifyQuiesced(bool", "void rowNotifyMountStatus()",
                   'kIsCounter[] = "rowIs"', "class TabZeroReferencesNotifiee",
                   "static Dulo::Ptr<Tab> TabIs(", "tabFactory(Dulo::String const& name)"):
            self.assertIn(op, header)
        self.assertIn("case 260: return Glue::constant(result, op, [] { return T::Tab::path(); });",
                      source)
        # The entry points are the glue's own members, each one call of the
        # shared template, and the iterator callbacks name them.
        self.assertIn("struct Dulo::HideMe<T::Tab> {\n  using Glue = T::TableGlue<T::Tab>;", header)
        for decl in ("static void* genericIfIterator(", "static bool iterObj(", "static bool iterKey(",
                     "static bool iterNonnull(", "static void iterInc(", "static void iterDel(",
                     "static void genericIfConstructFromCtorArgs(",
                     "static Dulo::Ptr<Vorl::Entity> newEntityForDir("):
            self.assertIn(decl, header)
        for call in ("Glue::genericIfIterator(object, start, field, callbacks, &iteratorCallbacks_);",
                     "bool Dulo::HideMe<T::Tab>::iterKey(Dulo::FieldDescriptor, void const* iterator, "
                     "void* out) { return Glue::iterKey(iterator, out); }",
                     "Dulo::HideMe<T::Tab>::newEntityForDir(Dulo::String const& name, void* args) "
                     "{ return Glue::newEntityForDir(name, args); }",
                     "const Dulo::Inspect::IteratorCallbacks Dulo::HideMe<T::Tab>::iteratorCallbacks_ = {\n"
                     "    &iterObj, &iterKey, &iterNonnull, &iterInc, &iterDel};"):
            self.assertIn(call, source)

    def test_errors(self):
        for change, message in TABLE_MALFORMED:
            with self.subTest(message=message):
                desc = with_table(minimal())
                change(desc)
                with self.assertRaises(DescriptionError) as e:
                    Unit(desc)
                self.assertEqual(str(e.exception), message)


class MalformedDescriptions(unittest.TestCase):
    def test_base_is_valid(self):
        Unit(minimal())

    def test_errors(self):
        for change, message in MALFORMED:
            with self.subTest(message=message):
                desc = minimal()
                change(desc)
                with self.assertRaises(DescriptionError) as e:
                    Unit(desc)
                self.assertEqual(str(e.exception), message)

    def test_command_line_reports_the_file_and_writes_nothing(self):
        with tempfile.TemporaryDirectory() as tmp:
            tmp = Path(tmp)
            cases = [("Bad.json", json.dumps({**minimal(), "id": "1F"}),
                      "Bad.json: unit id '1F' must be lower-case hex without leading zeros"),
                     ("Broken.json", '{"unit": "Tiny",', "Broken.json: not JSON: "),
                     ("Missing.json", None, "Missing.json: No such file or directory")]
            for name, text, message in cases:
                with self.subTest(name=name):
                    if text is not None:
                        (tmp / name).write_text(text)
                    r = run("unit", tmp / name, tmp / "out")
                    self.assertNotEqual(r.returncode, 0)
                    self.assertIn(message, r.stderr)
                    self.assertFalse((tmp / "out").exists())

    def test_usage(self):
        for args in ([], ["unit", "x.json"], ["make"]):
            with self.subTest(args=args):
                r = run(*args)
                self.assertNotEqual(r.returncode, 0)
                self.assertIn("vedegen.py unit DESCRIPTION OUTDIR", r.stderr)


# ------------------------------------------------------- imported libraries
LIB_FIXTURE = HERE / "fixtures" / "SampleLib.json"


class LibraryOutput(GoldenOutput):
    def test_library(self):
        with tempfile.TemporaryDirectory() as out:
            r = run("library", LIB_FIXTURE, out)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.check(Path(out) / "SampleLib.gen.h", "SampleLib.gen.h")
            self.check(Path(out) / "SampleLib.gen.cpp", "SampleLib.gen.cpp")

    def test_bad_description_writes_nothing(self):
        with tempfile.TemporaryDirectory() as tmp:
            tmp = Path(tmp)
            (tmp / "Bad.json").write_text(json.dumps({**minimal_library(), "modules": []}))
            r = run("library", tmp / "Bad.json", tmp / "out")
            self.assertNotEqual(r.returncode, 0)
            self.assertIn("Bad.json: description: a library has at least one module", r.stderr)
            self.assertFalse((tmp / "out").exists())


class LandedLibraries(unittest.TestCase):
    def libraries(self):
        return [Library(json.loads(d.read_text())) for d in sorted(ROOT.glob("platform/*/*.json"))]

    def test_accepted(self):
        self.assertTrue(self.libraries())

    def test_units_import_what_the_libraries_export(self):
        # A unit names an imported type by (module record, index); both must
        # be where the library's description puts the type. (Types of other
        # units are imported the same way.)
        libs = self.libraries()
        places = {t.name: (m.var, t.index) for lib in libs for m in lib.modules for t in m.types}
        library_vars = {m.var for lib in libs for m in lib.modules}
        checked = 0
        for desc in sorted(ROOT.glob("types/*/*.json")) + sorted(ROOT.glob("tables/*/*.json")):
            for imp in json.loads(desc.read_text()).get("imports", []):
                if imp["type"] not in places and imp["module"] not in library_vars:
                    continue
                checked += 1
                with self.subTest(unit=desc.name, type=imp["type"]):
                    self.assertIn(imp["type"], places)
                    self.assertEqual((imp["module"], imp["index"]), places[imp["type"]])
        self.assertTrue(checked, "no unit imports a library's type")


def minimal_library():
    return {
        "library": "Tiny", "header": "platform/Tiny.h",
        "modules": [
            {"module": "TinyTypes", "id": "2a", "var": "tinyModule", "count": 3,
             "placeholder": {"name": "T::Unused"},
             "types": [
                 {"index": 1, "name": "T::Val", "kind": "value",
                  "attrs": [{"name": "x", "type": "U8", "offset": 0}]},
                 {"index": 2, "name": "T::Color", "kind": "enum", "enumerators": [["a", 0]]},
             ]},
        ],
    }


MOD = ("modules", 0)
LVAL = MOD + ("types", 0)
LENUM = MOD + ("types", 1)

MALFORMED_LIBRARIES = [
    (put(("unit",), "Tiny"), "description: unknown key 'unit'"),
    (drop(("header",)), "description: missing key 'header'"),
    (put(("library",), "Ti/ny"), "library name 'Ti/ny' is no file name"),
    (put(("modules",), []), "description: a library has at least one module"),
    (put(MOD + ("id",), "2A"), "TinyTypes: module id '2A' must be lower-case hex without leading zeros"),
    (put(MOD + ("var",), "tiny module"), "TinyTypes: var 'tiny module' is no C++ name"),
    (put(MOD + ("count",), 0), "TinyTypes: count 0 is not 1 to 65535"),
    (put(MOD + ("count",), 2), "T::Color: index 2 is not below the module's count 2"),
    (drop(MOD + ("placeholder",)), "TinyTypes: a module with free indexes names its placeholder"),
    (put(MOD + ("placeholder", "alignment"), 3), "TinyTypes.placeholder: alignment 3 is no power of two"),
    (put(MOD + ("placeholder", "size"), 0), "TinyTypes.placeholder: size 0 is less than 1"),
    (put(MOD + ("placeholder", "name"), "T::Val"), "T::Val: named twice in module TinyTypes"),
    (append(("modules",), {"module": "TinyTypes", "id": "3", "var": "other", "count": 1,
                           "placeholder": {"name": "T::U"}, "types": []}),
     "TinyTypes: 'TinyTypes' is also used by module TinyTypes"),
    (put(LENUM + ("index",), 1), "T::Color: index 1 is taken by T::Val"),
    (put(LVAL + ("kind",), "entity"), "T::Val: kind 'entity' is none of value, node, enum"),
    (put(LVAL + ("width",), 4), "T::Val: unknown key 'width'"),
    (put(LVAL + ("attrs", 0, "type"), "T::Other"), "T::Val.x: type 'T::Other' is no built-in value type"),
    (drop(LVAL + ("attrs", 0, "offset")), "T::Val.x: missing key 'offset'"),
    (put(LVAL + ("attrs", 0, "offset"), -1),
     "T::Val.x: offset must be a number below 65535 or a C++ expression"),
    (append(LVAL + ("attrs",), {"name": "x", "type": "U8", "offset": 1}), "T::Val: 'x' declared twice"),
    (put(LVAL + ("text",), "f"), None),  # valid: a value may render itself
    (put(LVAL + ("enumerators",), [["a", 0]]), "T::Val: only an enumeration has enumerators"),
    (put(LVAL + ("kind",), "node"), "T::Val: only a value type has stored attributes"),
    (put(LENUM + ("enumerators",), []), "T::Color: an enumeration lists its enumerators"),
    (put(LENUM + ("enumerators",), [["a", 1 << 32]]),
     "T::Color: an enumerator is [name, value] with a value of 32 bits"),
    (put(LENUM + ("text",), "f"), None),
    (put(LENUM + ("ops",), "&t"), None),
]


class MalformedLibraries(unittest.TestCase):
    def test_errors(self):
        for change, message in MALFORMED_LIBRARIES:
            with self.subTest(message=message):
                desc = minimal_library()
                change(desc)
                if message is None:
                    Library(desc)
                    continue
                with self.assertRaises(DescriptionError) as e:
                    Library(desc)
                self.assertEqual(str(e.exception), message)

    def test_text_and_ops_exclude_each_other(self):
        desc = minimal_library()
        put(LVAL + ("text",), "f")(desc)
        put(LVAL + ("ops",), "&t")(desc)
        with self.assertRaises(DescriptionError) as e:
            Library(desc)
        self.assertEqual(str(e.exception), "T::Val: give either text or ops")


if __name__ == "__main__":
    unittest.main()
