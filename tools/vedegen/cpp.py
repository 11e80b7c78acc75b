"""Spelling of C++ names, types and literals."""
from .flags import BUILTIN


def cpp_type(t):
    return BUILTIN[t][0] if t in BUILTIN else t


def param_type(ty):
    """How a parameter of type `ty` is passed: numbers by value, the rest by
    constant reference."""
    c = cpp_type(ty)
    return c if ty in BUILTIN and ty != "Dulo::String" else f"{c} const&"


def arg_cast(ty, i):
    """Argument i read from a runtime argument array."""
    return f"*static_cast<{cpp_type(ty)} const*>(args[{i}])"


def arg_casts(types):
    """The arguments read from a runtime argument array, in order."""
    return ", ".join(arg_cast(ty, i) for i, ty in enumerate(types))


def lower_first(s):
    return s[:1].lower() + s[1:]


def upper_first(s):
    return s[:1].upper() + s[1:]


def cstr(text):
    """A C string literal of `text`, NUL bytes included."""
    out = []
    for ch in text.encode():
        if ch == 0:
            out.append("\\0")
        elif ch in (0x22, 0x5C):
            out.append("\\" + chr(ch))
        else:
            out.append(chr(ch))
    return '"' + "".join(out) + '"'


def ctor_params(t):
    return ", ".join(f"{param_type(t.ctor_type(c))} {c}" for c in t.ctor)


def module_var(unit):
    return lower_first(unit.name) + "Module"


def records_struct(unit):
    return unit.name + "Records"
