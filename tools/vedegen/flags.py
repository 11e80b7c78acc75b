"""The bits of the type runtime's records, by what they mean to the runtime
(platform/Dulo.h: Dulo::Inspect::TypeRecord, AttrRecord)."""


class TypeBit:
    """Type bits: bits 0-21 of a type record's 64-bit field."""
    VALUE = 0x1          # a value type or an enumeration
    ENUMERATION = 0x24   # 0x4 with 0x20: carried by enumerations only
    COUNTED = 0x40       # a node or entity, held by counted pointer
    PB_ASSERTS = 0x400   # the protocol-buffer slot is present but only asserts
    PB_SLOT = 0x10000    # the value operation table has a protocol-buffer slot


class AttrFlag:
    """Attribute flags: the u16 at bytes 2-3 of an attribute record."""
    COLLECTION = 0x1     # a set or map
    RETURNS_NOTHING = 0x1  # the same bit on a function attribute
    CONSTANT = 0x8       # constants, enumerators
    STATIC = 0x8         # the same bit on a static function with arguments
    FUNCTION = 0x10
    COUNTED = 0x20       # the value is held by counted pointer
    ENUMERATOR = 0x80
    CREATES = 0x100      # the collection creates its members from constructor arguments
    STORED = 0x400       # has storage in the object
    SERVED = 0x800       # reflection serves the attribute
    SETTABLE = 0x1000
    READ_ONLY = 0x2000   # read-only after construction
    PUBLISHED = 0x4000   # changes are published through the owner's publisher


class AttrBit:
    """Attribute bits: bits 0-26 of an attribute record's 48-bit field."""
    STORAGE = 0x1
    SET = 0x8            # the collection is a set
    # Storage whose state the runtime follows: every stored attribute of a
    # value type, a constructor argument, or an attribute of an owner with
    # a publisher (a node without one leaves it off its other attributes).
    TRACKED = 0x200
    PB_FIELD = 0x2000    # settable stored field of a value type with a protocol-buffer slot
    CTOR_ARG = 0x4000    # a constructor argument


# Flags of records the generator writes whole.
CONSTANT_FLAGS = AttrFlag.READ_ONLY | AttrFlag.SERVED | AttrFlag.CONSTANT
ENUMERATOR_FLAGS = CONSTANT_FLAGS | AttrFlag.ENUMERATOR

# Built-in types: C++ type and the record's built-in type code.
BUILTIN = {
    "U8": ("std::uint8_t", -5), "U16": ("std::uint16_t", -7), "U32": ("std::uint32_t", -9),
    "S32": ("std::int32_t", -10), "U64": ("std::uint64_t", -11), "bool": ("bool", -13),
    "Dulo::String": ("Dulo::String", -18), "void": ("void", -4),
    "Seconds": ("Dulo::Duration", -26),
}

# The base field of a type record for a type without a base type.
BASE_CODE = {"value": "TypeRecord::kBaseNone", "node": "TypeRecord::kBaseNode",
             "entity": "TypeRecord::kBaseEntity", "enum": "TypeRecord::kBaseEnum"}

# The value-operation table's protocol-buffer slot, by the type's `pb`.
PB_SLOT = {None: 0, "codec": 1, "assert": 2}
