// Vorl: the type runtime the generated types are registered with.
//
// Process-local stand-in for the runtime: the text cursor and parse guards,
// value rendering, enumerations, hashing, allocation tracking, type
// references and the registry that type modules are loaded into, entities
// and the generic in-process hash maps.
#pragma once

#include "platform/Dulo.h"

namespace Vorl {

// ------------------------------------------- text cursor and parse guards
//
// One text syntax serves the renderer (value rendering, below) and the
// parsers, so that what one prints the other reads back:
//   numbers            decimal, '-' before a negative one (parsers also take
//                      0x and hexadecimal digits)
//   bool               true or false
//   double             the shortest text that reads back to the same number
//   strings            "..." with \" \\ \n \r \t and \xHH escapes
//   enumerations       the enumerator's name (parsers also take its number)
//   generated values   Type::Name(first=..., second=..., last=...), each
//                      attribute in declaration order; a value type of one
//                      attribute is that attribute's value alone
// Parsers allow spaces around the delimiters inside a value, never text
// after it. Malformed text raises Dulo::ParseException; a number outside its
// type's range raises Dulo::RangeException, which the attribute readers raise
// again naming the attribute it was read for.

class CharRange {
 public:
  CharRange(char const* begin, char const* end) : start_(begin), cur_(begin), end_(end) {}
  explicit CharRange(std::string_view text) : CharRange(text.data(), text.data() + text.size()) {}

  char const* start() const { return start_; }
  char const* current() const { return cur_; }
  char const* end() const { return end_; }
  bool atEnd() const { return cur_ == end_; }
  std::size_t offset() const { return static_cast<std::size_t>(cur_ - start_); }
  std::string_view rest() const { return {cur_, static_cast<std::size_t>(end_ - cur_)}; }
  char peek() const { return cur_ == end_ ? '\0' : *cur_; }
  void advance(std::size_t n) { cur_ += n < rest().size() ? n : rest().size(); }

  void skipSpace();
  // Consumes c after optional spaces; answers whether it was there.
  bool tryConsume(char c);
  void need(char c);
  // A name (letters, digits, '_' and "::"), not followed by a name character.
  void needName(std::string_view name);
  // The run of characters that may form a number or a word; may be empty.
  std::string_view token();

  // "Type(first=": the opening of a text form up to its first value.
  void needPre(char const* typeName, char const* attribute);
  // ", attr=": the separator and name before a further value.
  void needSep(char const* attribute);
  // ")": the closing of a text form.
  void needPost();

  [[noreturn]] void parseError(std::string_view expected) const;
  [[noreturn]] void trailingTextError() const;

 private:
  char const* start_;
  char const* cur_;
  char const* end_;
};

// Parsers of the built-in values; the pointer only selects the overload.
// Integers are instantiated for the 8- to 64-bit types of both signs.
bool sequenceToValue(CharRange& range, bool*);
template <class I>
  requires std::is_integral_v<I> && (!std::is_same_v<I, bool>)
I sequenceToValue(CharRange& range, I*);
template <class F>
  requires std::is_floating_point_v<F>
F sequenceToValue(CharRange& range, F*);
Dulo::String sequenceToValue(CharRange& range, Dulo::String*);

// Checks, when destroyed, that the whole text was consumed. The check is
// skipped while an exception leaves the parse, so that the first error is
// the one reported.
class CharRangeCheckAllDataConsumed {
 public:
  CharRangeCheckAllDataConsumed(char const* begin, char const* end)
      : range_(begin, end), exceptions_(std::uncaught_exceptions()) {}
  CharRangeCheckAllDataConsumed(CharRangeCheckAllDataConsumed const&) = delete;
  CharRangeCheckAllDataConsumed& operator=(CharRangeCheckAllDataConsumed const&) = delete;
  ~CharRangeCheckAllDataConsumed() noexcept(false) {
    if (std::uncaught_exceptions() > exceptions_) return;
    if (!range_.atEnd()) range_.trailingTextError();
  }

  CharRange& range() { return range_; }

 private:
  CharRange range_;
  int exceptions_;
};

// Held while the last attribute of a text form is read; its destruction
// consumes the closing, unless an exception is leaving.
class DesAttrPost {
 public:
  explicit DesAttrPost(CharRange* range)
      : range_(range), exceptions_(std::uncaught_exceptions()) {}
  DesAttrPost(DesAttrPost const&) = delete;
  DesAttrPost& operator=(DesAttrPost const&) = delete;
  ~DesAttrPost() noexcept(false) {
    if (std::uncaught_exceptions() > exceptions_) return;
    range_->needPost();
  }

 private:
  CharRange* range_;
  int exceptions_;
};

// Raises a range error again, naming the attribute it was read for.
[[noreturn]] void rethrowFromDeserializeAttr(Dulo::RangeException const& error,
                                             char const* attribute);

// One value of T at the cursor: T's text constructor, else the
// sequenceToValue overload for T (built-in, or found with T's namespace).
template <class T>
T parseValue(CharRange& range) {
  if constexpr (std::is_constructible_v<T, CharRange&>) {
    return T(range);
  } else {
    return sequenceToValue(range, static_cast<T*>(nullptr));
  }
}

template <class T>
T deserializeAttr(CharRange& range, char const* attribute) {
  try {
    return parseValue<T>(range);
  } catch (Dulo::ParseException const&) {
    throw;  // malformed text is not a range error of the attribute
  } catch (Dulo::RangeException const& e) {
    rethrowFromDeserializeAttr(e, attribute);
  }
}

template <class T>
T desAttrPre(CharRange& range, char const* typeName, char const* attribute) {
  range.needPre(typeName, attribute);
  return deserializeAttr<T>(range, attribute);
}

template <class T>
T desAttrIntra(CharRange& range, char const* attribute) {
  range.needSep(attribute);
  return deserializeAttr<T>(range, attribute);
}

template <class T>
T desAttrPost(CharRange& range, char const* attribute) {
  range.needSep(attribute);
  DesAttrPost closing(&range);
  return deserializeAttr<T>(range, attribute);
}

// The value whose text form is the whole of `text`.
template <class T>
T strepToValue(Dulo::String const& text, T* = nullptr) {
  std::string_view v = text.view();
  CharRangeCheckAllDataConsumed all(v.data(), v.data() + v.size());
  return parseValue<T>(all.range());
}

// ----------------------------------------------------- value rendering

// Writes text forms in the syntax above. The type runtime renders a value of
// a referenced type attribute by attribute through it: open() with the
// first attribute, sep() before each further one, close() after the last;
// a type of one attribute writes only its value.
class StrepWriter {
 public:
  void open(char const* typeName, char const* firstAttribute);
  void sep(char const* attribute);
  void close() { text_ += ')'; }
  void raw(std::string_view text) { text_.append(text.data(), text.size()); }

  void value(bool v) { raw(v ? "true" : "false"); }
  void value(std::uint8_t v) { number(v); }
  void value(std::uint16_t v) { number(v); }
  void value(std::uint32_t v) { number(v); }
  void value(std::uint64_t v) { number(v); }
  void value(std::int8_t v) { number(v); }
  void value(std::int16_t v) { number(v); }
  void value(std::int32_t v) { number(v); }
  void value(std::int64_t v) { number(v); }
  void value(float v);
  void value(double v);
  void value(std::string_view v);  // quoted
  void value(Dulo::String const& v) { value(v.view()); }
  void value(char const* v) { value(std::string_view(v ? v : "")); }

  std::string_view text() const { return text_; }
  Dulo::String take() { return Dulo::String(std::move(text_)); }

 private:
  void number(std::uint64_t v);
  void number(std::int64_t v);
  template <class I>
  void number(I v) {
    if constexpr (std::is_signed_v<I>) number(static_cast<std::int64_t>(v));
    else number(static_cast<std::uint64_t>(v));
  }

  std::string text_;
};

}  // namespace Vorl

namespace VorlDulo::Impl {

// The text form of a built-in value.
template <class T>
  requires requires(Vorl::StrepWriter& w, T const& v) { w.value(v); }
Dulo::String valueToStrep(T const& value) {
  Vorl::StrepWriter w;
  w.value(value);
  return w.take();
}

// The text form of a value of a referenced type. The reference's own
// namespace supplies `writeStrep(type, value, writer)`, which renders the
// value's attributes from its type's records.
template <class TypeRef>
Dulo::String valueToStrep(TypeRef const& type, void const* value) {
  Vorl::StrepWriter w;
  writeStrep(type, value, w);
  return w.take();
}

}  // namespace VorlDulo::Impl

namespace Vorl {

// -------------------------------------------------------- enumerations

struct Enumerator {
  char const* name;
  std::uint32_t value;
};

// What the enumeration support needs of an enumeration type. A type
// reference's namespace supplies `enumDescriptionOf(type)`, which the
// registry answers from the module's enumerator records; a description
// also serves as its own reference.
struct EnumDescription {
  char const* typeName;
  Enumerator const* enumerators;
  std::size_t count;

  Enumerator const* byValue(std::uint32_t value) const;
  Enumerator const* byName(std::string_view name) const;
};

inline EnumDescription const& enumDescriptionOf(EnumDescription const& d) { return d; }

template <class U>
struct EnumType;

// One-byte enumerations.
template <>
struct EnumType<std::uint8_t> {
  // Raise Dulo::RangeException when no enumerator has the value or name.
  template <class Ref>
  static std::uint8_t instance(std::uint32_t value, Ref const& type) {
    return instanceOf(value, enumDescriptionOf(type));
  }
  template <class Ref>
  static std::uint8_t instance(std::string_view name, Ref const& type) {
    return instanceOf(name, enumDescriptionOf(type));
  }
  template <class Ref>
  static std::ostream& operatorLessLess(std::ostream& os, std::uint8_t value, Ref const& type) {
    return streamOf(os, value, enumDescriptionOf(type));
  }
  // A name or a number at the cursor.
  template <class Ref>
  static std::uint8_t sequenceToValue(CharRange& range, Ref const& type) {
    return parseOf(range, enumDescriptionOf(type));
  }
  // The enumerator's name; a value without one prints as its number.
  template <class Ref>
  static Dulo::String stringValue(std::uint8_t value, Ref const& type) {
    return textOf(value, enumDescriptionOf(type));
  }

  static std::uint8_t instanceOf(std::uint32_t value, EnumDescription const& d);
  static std::uint8_t instanceOf(std::string_view name, EnumDescription const& d);
  static std::ostream& streamOf(std::ostream& os, std::uint8_t value, EnumDescription const& d);
  static std::uint8_t parseOf(CharRange& range, EnumDescription const& d);
  static Dulo::String textOf(std::uint8_t value, EnumDescription const& d);
};

// ------------------------------------------------------------- hashing

// Incremental 32-bit hash: started from a seed (state seed, 0, 0), fed
// values of a fixed number of bytes of their little-endian form, finished by
// result(). A pure function of the seed and the bytes fed, the same in every
// process and on both targets, since shared tables order their chains by it.
class Hash {
 public:
  explicit Hash(std::uint32_t seed) : a_(seed), b_(0), c_(0) {}

  // Mixes the low N bytes of v (zero-extended when v is narrower).
  template <unsigned N, class V>
  void hashMix(V const& v) {
    static_assert(N >= 1 && N <= 8, "mix 1 to 8 bytes");
    static_assert(std::is_trivially_copyable_v<V>);
    std::uint64_t bits = 0;
    std::memcpy(&bits, &v, sizeof(V) < N ? sizeof(V) : N);
    mixWord(bits, N);
  }
  void hashBytes(void const* data, std::size_t n);

  std::uint32_t result() const {
    std::uint32_t a = a_, b = b_, c = c_ + length_;
    finish(a, b, c);
    return c;
  }

 private:
  static std::uint32_t rot(std::uint32_t x, int k) { return (x << k) | (x >> (32 - k)); }
  static void mix(std::uint32_t& a, std::uint32_t& b, std::uint32_t& c) {
    a -= c; a ^= rot(c, 4);  c += b;
    b -= a; b ^= rot(a, 6);  a += c;
    c -= b; c ^= rot(b, 8);  b += a;
    a -= c; a ^= rot(c, 16); c += b;
    b -= a; b ^= rot(a, 19); a += c;
    c -= b; c ^= rot(b, 4);  b += a;
  }
  static void finish(std::uint32_t& a, std::uint32_t& b, std::uint32_t& c) {
    c ^= b; c -= rot(b, 14);
    a ^= c; a -= rot(c, 11);
    b ^= a; b -= rot(a, 25);
    c ^= b; c -= rot(b, 16);
    a ^= c; a -= rot(c, 4);
    b ^= a; b -= rot(a, 14);
    c ^= b; c -= rot(b, 24);
  }
  void mixWord(std::uint64_t bits, unsigned n) {
    a_ += static_cast<std::uint32_t>(bits);
    b_ += static_cast<std::uint32_t>(bits >> 32);
    c_ += n;
    length_ += n;
    mix(a_, b_, c_);
  }

  std::uint32_t a_, b_, c_;
  std::uint32_t length_ = 0;
};

// The hash of one unsigned number (all its bytes) or of a text, from a seed.
template <class V>
  requires std::is_unsigned_v<V> && (sizeof(V) <= 8)
std::uint32_t hashSingleAttr(std::uint32_t seed, V v) {
  Hash h(seed);
  h.hashMix<sizeof(V)>(v);
  return h.result();
}
inline std::uint32_t hashSingleAttr(std::uint32_t seed, std::string_view text) {
  Hash h(seed);
  h.hashBytes(text.data(), text.size());
  return h.result();
}

namespace HashHelper {
// The process's hash seed, drawn once per process: in-process collections
// hash with it so that their layout differs from one process to the next.
std::uint32_t hashSeed32();
}  // namespace HashHelper

// ------------------------------------------------ allocation tracking

// ----------------------------------- type references, modules, registry

// ------------------------------------------------------------ entities

// ------------------------------------------------- generic hash maps

}  // namespace Vorl
