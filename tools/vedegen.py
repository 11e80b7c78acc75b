#!/usr/bin/env python3
"""Generator of the library's generated types.

One description per type-definition unit (JSON) gives the unit's types and
attributes; this script emits a thin C++ header and source per unit: the
classes with their fields, accessors and mutators (each mutator one call of a
template of types/), the reflection entry points, the collection node
classes and the unit's type-module records. The record tables are computed
here (name texts, offsets, flags, constructor-argument lists); sizes,
alignments and field offsets are left to the compiler of each target.

The work is done by the package beside this script (tools/vedegen/): the
model reads and checks a description (and never changes it), the record
builder computes the module's records, the emitters write the C++.

  vedegen.py unit DESCRIPTION OUTDIR [--self-register]
  vedegen.py registration OUTFILE UNIT...
  vedegen.py library DESCRIPTION OUTDIR

Description format (keys not listed are errors):

  unit        unit name ("BridgingCommonTypes")
  id          the unit's 32-bit identifier, lower-case hex without leading zeros
  namespace   (optional) namespace of the factories; default: of the first type
  includes    headers the generated header includes (imported types)
  imports     [{type, cpp?, module, index}]: types of other modules; `module`
              is the C++ name of that module's record
  typeRefs    the module's type references in order: type names (imported
              or own)
  slots       (optional) true: the unit's value types are stored whole in the
              slots of shared table files: every stored member is held with
              8-byte members aligned to 4 on every target (accessors answer
              values), and `hash: "fields"` mixes by the slot-key rules
              (types/SlotValue.h)
  module      (optional) "exported" (default) or "internal": the module record
              is built for the unit's own use (text forms, reflection) but is
              neither exported under the unit's module name nor registered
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
    creation  list of: factory (free tFactory in the type's namespace,
              exported: defined in the unit's source), creator (static
              TIs), byName
    reserved  (entity) true: the index is held for an entity whose class is
              not generated from this description: its type record (name,
              kind, base, the constructor list (`name` Dulo::String) unless
              `ctor` says otherwise) is written with no attributes, size 0
              and no glue but the generic entity interface
    ctor      constructor arguments: attribute names in parameter order
    pb        (value) "codec" | "assert" | absent. A codec type gets, in its
              namespace, readMessageField, readMessage, constructFromPbMessage,
              writeMessage and writePbMessage, and T::pbEncodeDecode (the value
              operations' slot); every stored attribute needs its `pbField`,
              the wire form of each comes from Vorl::Gen::PbField of its type
              (types/PbFields.h). With `validate` the value is checked after
              its whole record and keeps its former value when refused.
    ordered   (value) generates operator<=> over the stored attributes
    hash      (value) "fields": hash(seed) over the stored attributes
    attrs     in declaration order, ids from 2 (value), 130 (node) or 258
              (entity), each:
      id, name, kind: fixed | field | counter | set | map | readOnlyMap |
                      children | constant | function | entryMap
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
      pbField protocol-buffer field number of a codec type's stored attribute;
              unique within the type
      inc     (field of a value type in a `slots` unit) also an adder
              nInc(delta) that answers the new value (modulo the type's range)
    entryMap  a map whose values carry their own key: `type` the entry,
              `key` its key type, `keyAttr` the entry's key attribute; the
              mutators take the entry alone (nIs(entry)), nDel(key) answers the
              removed entry or the default
    table     (entity) a shared-memory table entity: the hand-written pattern
              of tables/TableEntity.h over the facts here; created by name
              (factory tFactory, static creator TIs, both by name), its attrs
              are one `table` attribute, its `control` attribute and
              `constant` or static `function` attributes of one argument
              (bodies hand-written), each:
      seedZero  the hash flag: keys hash with the literal 0, not with the
                slot file's seed (default false)
      notifications  the table has a reader-notification channel (default
                true)
      prevValue the table's Varo::Ops end in VorlVaro::EPVU: its mutators
                open notify-values scopes while capturing (default false)
      byValue   which mutators take their argument by value: "is" (the
                entry), "del" (the key)
  attrs, for a table entity:
    kind      also table: the collection, stored as the embedded binding,
              named n (mutators nIs, nDel, nDelAll, nCommit, callback
              targets nNotify, nNotifyQuiesced, nNotifyMountStatus, counters
              "nIs", "nDel", "nNotify"); `type` the entry, `key` its key
              type, `keyAttr` the entry's key accessor
              control: nControl, the collection's control (id n's + 1, type
              VorlVaro::CollectionControl; mutator nControlIs)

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
              validate(), which raises for a value out of range; in a `slots`
              unit the setters (and reflection sets) check the new value too
              and keep the former one when it is refused
    singleKey (value, slots) a key of one number: hashed as
              Vorl::hashSingleAttr(seed, value()) and ordered by value(),
              with no member hash or order of its own
    hashAsBytes (value, slots) mixed into the hash of a key that holds it as
              its own bytes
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
              passed as a counted pointer to a constant object;
              {byValue: true}: passed by value (default: the built-in
              numbers by value, every other type by constant reference).
              The parameter types are part of the exported name
    kind      also computed: a field without storage, computed from
              another; bits [shift, width] of the number the attribute
              `of` names (default "value"), else hand-written accessors;
              readOnly: no setter
  A value type may hold sets and maps (no text form: its text constructor
  refuses with an error). An enumeration whose name is a type of the unit
  plus a name is nested in that class.
Built-in types: U8 U16 U32 S32 U64 bool Dulo::String Seconds (a Vorl::Seconds,
held as a Dulo::Duration), void (a function result).

Imported-library description format (`library`; keys not listed are errors):
the type modules of a library stood in by the runtime (platform/<Lib>.h
declares the types by hand). It gives <Lib>.gen.h, the modules' export
declarations and each type's `vorlTypeOf` (the runtime header includes it
at its end), and <Lib>.gen.cpp, the records, registered at load.

  library     library name ("Bridging"): names the generated files
  header      the runtime header that declares the library's types
  includes    headers of hand-written glue the generated source includes
  modules     each:
    module    module name; with `id` the export name _<module>_<id>_vorlModule
    id        the module's 32-bit identifier, as a unit's
    var       C++ name of the module record
    count     the number of type indexes
    placeholder {name, size?, alignment?}: the value type without
              attributes at every index no type is given for (size and
              alignment default to 1); its name is in the module's text even
              where no index takes it. Needed when an index is free
    types     the types at the indexes our records refer to, each:
      index   its type index
      name    full C++ name, also the record's
      kind    value | node | enum
      size, alignment (optional) numbers; default sizeof and alignof
      attrs   (value) stored attributes, ids from 2: [{name, type, offset}];
              type a built-in type, offset a number or a C++ expression
      enumerators (enum) [[name, value], ...], values of 32 bits
      text    (value, enum) a hand-written Dulo::String f(T const&) that
              renders the value: the operation table renders with it
      ops     C++ expression of a hand-written operation table; default the
              runtime's value table (value, enum) or generic interface (node)
      inspect C++ expression of the inspect operation; default the stored-
              attribute glue (value, enum), none (node)
      construct C++ expression of the constructor from arguments; default none
"""
import json
import sys
from pathlib import Path

from vedegen.header import emit_header, header_name
from vedegen.library import Library, emit_library_header, emit_library_source, library_header_name
from vedegen.model import DescriptionError, Unit
from vedegen.registration import emit_registration
from vedegen.source import emit_source


def read_description(desc_path):
    """The parsed description; a missing or malformed file ends the program
    with its path and the error."""
    try:
        return json.loads(Path(desc_path).read_text())
    except OSError as e:
        sys.exit(f"{desc_path}: {e.strerror}")
    except ValueError as e:
        sys.exit(f"{desc_path}: not JSON: {e}")


def generate_unit(desc_path, outdir, self_register):
    """Writes the unit's header and source; a bad description ends the
    program with its path and the error, writing nothing."""
    desc = read_description(desc_path)
    try:
        unit = Unit(desc)
        header, source = emit_header(unit), emit_source(unit, self_register)
    except DescriptionError as e:
        sys.exit(f"{desc_path}: {e}")
    outdir.mkdir(parents=True, exist_ok=True)
    write_if_changed(outdir / header_name(unit), header)
    write_if_changed(outdir / f"{unit.name}.gen.cpp", source)


def generate_library(desc_path, outdir):
    """Writes an imported library's header and source, as generate_unit."""
    desc = read_description(desc_path)
    try:
        lib = Library(desc)
        header, source = emit_library_header(lib), emit_library_source(lib)
    except DescriptionError as e:
        sys.exit(f"{desc_path}: {e}")
    outdir.mkdir(parents=True, exist_ok=True)
    write_if_changed(outdir / library_header_name(lib), header)
    write_if_changed(outdir / f"{lib.name}.gen.cpp", source)


def main(argv):
    if len(argv) >= 4 and argv[1] == "unit":
        generate_unit(Path(argv[2]), Path(argv[3]), "--self-register" in argv[4:])
        return
    if len(argv) == 4 and argv[1] == "library":
        generate_library(Path(argv[2]), Path(argv[3]))
        return
    if len(argv) >= 3 and argv[1] == "registration":
        out = Path(argv[2])
        out.parent.mkdir(parents=True, exist_ok=True)
        write_if_changed(out, emit_registration(argv[3:]))
        return
    sys.exit(__doc__)


def write_if_changed(path, text):
    if path.exists() and path.read_text() == text:
        return
    path.write_text(text)


if __name__ == "__main__":
    main(sys.argv)
