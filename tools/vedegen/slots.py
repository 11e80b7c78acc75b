"""What the generator adds for the table units: value types stored whole in
the slots of a shared table file (`slots` on the unit), and their
protocol-buffer codecs (`pb: "codec"` on a type).

Slot layout: every stored member is held as a Vorl::Gen::SlotMember of its
type, which aligns 8-byte members to 4 on every target (types/SlotValue.h),
so accessors answer values, not references. A slot key's hash mixes its
attributes by the rules of Vorl::Gen::slotHashMix. A slot record's equality
and hash are also written inline in its class (slotEquals, slotHash) for the
table engine; the exported isEq and hash answer through them.

Codecs: for each codec type T the generator writes, in T's namespace,
readMessageField, readMessage, constructFromPbMessage, writeMessage,
writePbMessage and T::pbEncodeDecode (the value operations' slot). The
field numbers are the attributes' `pbField`; the wire type and the value
form of each field come from Vorl::Gen::PbField of the attribute's type
(types/PbFields.h). A type with `validate` checks its value after the whole
record and keeps its former value when the check fails."""
from .cpp import cpp_type, param_type
from .model import COLLECTIONS, namespace_of, short


def member_type(a):
    return f"Vorl::Gen::SlotMember<{cpp_type(a.type)}>"


def scalar_accessor(a):
    ty = cpp_type(a.type)
    return f"  {ty} {a.name}() const {{ return {a.name}_; }}"


def emit_value_setters(t, a, w):
    """A mutable attribute's setter; in a type with `validate` the new value
    is checked first and a refused one leaves the value unchanged. With `inc`
    also an adder (modulo the type's range) that answers the new value."""
    n, ty = a.name, cpp_type(a.type)
    if t.validate:
        w(f"  void {n}Is({param_type(a.type)} v) {{")
        w(f"    if ({n}() == v) return;")
        w(f"    {short(t.name)} next = *this;")
        w(f"    next.{n}_ = v;")
        w("    next.validate();")
        w("    *this = next;")
        w("  }")
    else:
        w(f"  void {n}Is({param_type(a.type)} v) {{ {n}_ = v; }}")
    if a.inc:
        w(f"  {ty} {n}Inc({ty} delta) & {{")
        w(f"    {n}_ = {ty}({n}() + delta);")
        w(f"    return {n}();")
        w("  }")


def emit_key_traits(t, w):
    """What the hashing and ordering rules read of a type."""
    if t.single_key:
        w("  // Hashed as Vorl::hashSingleAttr(seed, value()) and ordered by")
        w("  // value(); no member hash or order of its own.")
        w("  static constexpr bool kSingleKey = true;")
        w("  // The one number the table engine hashes and orders by.")
        w("  auto singleAttr() const { return value(); }")
    if t.hash_as_bytes:
        w("  // Mixed into a key's hash as its own bytes.")
        w("  static constexpr bool kHashAsOwnBytes = true;")


def has_engine_forms(t):
    """A slot record whose members are all stored scalars gets inline forms
    of its equality and hash for the table engine."""
    return not t.inherits_value and not any(a.kind in COLLECTIONS for a in t.attrs)


def emit_engine_forms(t, w):
    """Inside the class: the equality and hash that the table engine calls
    for every probed slot and every changed entry, inline. The exported isEq
    and hash answer through them, so the two forms cannot differ."""
    if not has_engine_forms(t):
        return
    cls = short(t.name)
    eqs = " && ".join(f"Vorl::Gen::slotEqual({a.name}_, o.{a.name}_)" for a in t.stored)
    w(f"  // isEq{' and hash' if t.hash == 'fields' else ''}, inline for the table engine.")
    # Always inlined, also into the exported isEq and hash, which would
    # otherwise reach them through the shared object's symbol table.
    w(f"  [[gnu::always_inline]] bool slotEquals({cls} const& o) const {{")
    w(f"    return this == &o || ({eqs or 'true'});")
    w("  }")
    if t.hash == "fields":
        w("  [[gnu::always_inline]] std::uint32_t slotHash(std::uint32_t seed) const {")
        emit_hash_body(t, w, "    ")
        w("  }")


def emit_slot_equality(t, w):
    """The exported isEq of a slot record with inline forms; False for one
    without, whose isEq is the generic one."""
    if not has_engine_forms(t):
        return False
    cls = t.name
    w(f"bool {cls}::isEq(void const* a, void const* b) {{")
    w(f"  return static_cast<{cls} const*>(a)->slotEquals(*static_cast<{cls} const*>(b));")
    w("}\n")
    return True


def emit_slot_hash(t, w):
    w(f"std::uint32_t {t.name}::hash(std::uint32_t seed) const {{")
    if has_engine_forms(t):
        w("  return slotHash(seed);")
    else:
        emit_hash_body(t, w, "  ")
    w("}\n")


def emit_hash_body(t, w, indent):
    """A slot key's hash from `seed`: its attributes mixed in order."""
    w(f"{indent}Vorl::Hash h(seed);")
    for a in t.stored:
        w(f"{indent}Vorl::Gen::slotHashMix(h, {a.name}_);")
    w(f"{indent}return h.result();")


# ------------------------------------------------------------- codecs

def value_param(t):
    return f"{short(t.name)} const& value"


def codec_signatures(t):
    """The free functions of a codec type, without their `;` or body."""
    cls = short(t.name)
    return [
        f"void readMessageField(Dulo::ReadBufferItr& cursor, unsigned int field, "
        f"Dulo::Pb::PbWireType wireType, {cls}& value)",
        f"void readMessage(Dulo::ReadBufferItr& cursor, {cls}& value)",
        f"void constructFromPbMessage({cls}* value, void* cursor)",
        f"void writeMessage(Dulo::WriteBufferItr& cursor, {value_param(t)})",
        f"void writePbMessage(void* cursor, {value_param(t)})",
    ]


def emit_codec_members(t, w):
    """Inside the class: the value operations' slot and the friends."""
    w("  // The protocol-buffer slot: decode builds the value in first from the")
    w("  // read cursor second; encode writes the value second to the write")
    w("  // cursor first.")
    w("  static void pbEncodeDecode(void* first, void* second, bool decode);")
    for sig in codec_signatures(t):
        w(f"  friend {sig};")


def emit_codec_decls(t, w):
    """At namespace level, so that they are found without their argument."""
    for sig in codec_signatures(t):
        w(f"{sig};")
    w("")


def emit_codec_source(t, w):
    ns, cls = namespace_of(t.name), short(t.name)
    w(f"namespace {ns} {{\n")
    sigs = codec_signatures(t)
    w(f"{sigs[0]} {{")
    w("  switch (field) {")
    for a in t.stored:
        w(f"    case {a.pb_field}: Vorl::Gen::pbReadField(cursor, wireType, value.{a.name}_); return;")
    w("    default: Dulo::Pb::skip(cursor, wireType);")
    w("  }")
    w("}\n")
    w(f"{sigs[1]} {{")
    read = "Dulo::Pb::readRecord(cursor, [&](Dulo::ReadBufferItr& record, std::uint32_t field, " \
           "Dulo::Pb::PbWireType wireType) {"
    if t.validate:
        # Decoded aside, so that a value the check refuses leaves the
        # former one in place; the cursor is behind the record either way.
        w(f"  {cls} decoded = value;")
        w(f"  {read}")
        w("    readMessageField(record, field, wireType, decoded);")
        w("  });")
        w("  decoded.validate();")
        w("  value = decoded;")
    else:
        w(f"  {read}")
        w("    readMessageField(record, field, wireType, value);")
        w("  });")
    w("}\n")
    w(f"{sigs[2]} {{")
    w(f"  ::new (value) {cls}();")
    w("  readMessage(*static_cast<Dulo::ReadBufferItr*>(cursor), *value);")
    w("}\n")
    w(f"{sigs[3]} {{")
    if not t.stored:
        w("  (void)cursor; (void)value;")
    for a in t.stored:
        w(f"  Vorl::Gen::pbWriteField(cursor, {a.pb_field}, value.{a.name}_);")
    w("}\n")
    w(f"{sigs[4]} {{")
    w("  Dulo::Pb::writeRecord(*static_cast<Dulo::WriteBufferItr*>(cursor),")
    w("                        [&](Dulo::WriteBufferItr& c) { writeMessage(c, value); });")
    w("}\n")
    w(f"void {cls}::pbEncodeDecode(void* first, void* second, bool decode) {{")
    w(f"  if (decode)")
    w(f"    constructFromPbMessage(static_cast<{cls}*>(first), second);")
    w("  else")
    w(f"    writePbMessage(first, *static_cast<{cls} const*>(second));")
    w("}\n")
    w(f"}}  // namespace {ns}\n")


def uses_codec(unit):
    return any(t.pb == "codec" for t in unit.types)
