"""Maps whose values carry their own key (`kind: "entryMap"`): the stored
value is a whole entry, its key is the entry's attribute `keyAttr`, and the
mutators take the entry alone (`nIs(entry)`), answer the removed entry or
the value type's default (`nDel(key)`), and look an entry up by its key
(`n(key)`). The node class is a Vorl::Hm2018NI over the entry with a key
functor; the mutators are Vorl::Gen::entryIs, mapValue and mapDel (types/Mutators.h)
and reflection is Vorl::Gen::Reflect::entryMap."""
from .cpp import cpp_type, param_type, upper_first

COLL_ALLOC = "Vorl::HashMap2018Alloc(1)"


def emit_public(a, w):
    n, N = a.name, upper_first(a.name)
    D = f"A_{n}"
    k, kp = cpp_type(a.key), param_type(a.key)
    v, vp = cpp_type(a.type), param_type(a.type)
    w(f"  struct {N}KeyFunktor {{")
    w(f"    {k} operator()({v} const& e) const {{ return e.{a.key_attr}(); }}")
    w("  };")
    w(f"  struct HN_{N} : Vorl::Hm2018NI<{a.hash:#x}u, {k}, {v}, {N}KeyFunktor, {COLL_ALLOC}> {{")
    w("    using Hm2018NI::Hm2018NI;")
    w("    static inline Vorl::AllocTrackTypeInfo* memAllocationTracker_ = nullptr;")
    w("  };")
    w(f"  using {N}Coll = Vorl::HashMap2018<HN_{N}, {k}, {v}>;")
    w(f"  {N}Coll const& {n}() const {{ return {n}_; }}")
    w(f"  {v} {n}({kp} k) const {{ return Vorl::Gen::mapValue<{D}>(*this, k); }}")
    w(f"  bool {n}Has({kp} k) const {{ return Vorl::Gen::has<{D}>(*this, k); }}")
    w(f"  void {n}Is({vp} e) {{ Vorl::Gen::entryIs<{D}>(*this, e); }}")
    w(f"  {v} {n}Del({kp} k) {{ return Vorl::Gen::mapDel<{D}>(*this, k); }}")
    w(f"  void {n}DelAll() {{ Vorl::Gen::delAll<{D}>(*this); }}")
    w("")


def emit_descriptor(a, w):
    n, N = a.name, upper_first(a.name)
    k, kp = cpp_type(a.key), param_type(a.key)
    v, vp = cpp_type(a.type), param_type(a.type)
    w(f"    using Coll = {N}Coll;")
    w(f"    using Key = {k};")
    w(f"    using Value = {v};")
    w(f"    static Coll& coll(This_& o) {{ return o.{n}_; }}")
    w(f"    static Coll const& coll(This_ const& o) {{ return o.{n}_; }}")
    w("    static constexpr char kKind = 'e';")
    w("    static constexpr bool kChildren = false;")
    w(f"    static {k} keyOf({v} const& e) {{ return e.{a.key_attr}(); }}")
    w(f"    static {v} defaultValue() {{ return {v}({a.default}); }}")
    w(f"    static void is(This_& o, {vp} e) {{ o.{n}Is(e); }}")
    w(f"    static {v} del(This_& o, {kp} key) {{ return o.{n}Del(key); }}")
