// The type runtime's text layer: the cursor, the parsers of built-in values,
// the renderer and the enumeration support.
#include <charconv>
#include <limits>
#include <ostream>

#include "platform/Vorl.h"

namespace Vorl {

namespace {

bool isNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool isTokenChar(char c) { return isNameChar(c) || c == '-' || c == '+' || c == '.'; }

// Enough of the text around an error to recognise it.
std::string excerpt(std::string_view text) {
  constexpr std::size_t kMax = 60;
  if (text.size() <= kMax) return std::string(text);
  return std::string(text.substr(0, kMax)) + "...";
}

}  // namespace

// ----------------------------------------------------------------- cursor

void CharRange::skipSpace() {
  while (cur_ != end_ && (*cur_ == ' ' || *cur_ == '\t' || *cur_ == '\n' || *cur_ == '\r')) ++cur_;
}

// A failed attempt still leaves the cursor past the leading white space; the character itself is
// not consumed.
bool CharRange::tryConsume(char c) {
  skipSpace();
  if (peek() != c) return false;
  ++cur_;
  return true;
}

void CharRange::need(char c) {
  if (!tryConsume(c)) parseError(fmt::format("'{}'", c));
}

void CharRange::needName(std::string_view name) {
  skipSpace();
  std::string_view r = rest();
  // The name must end where the text's name ends: "value" is refused in front of "value2", but
  // accepted before '=' or at the end of the text.
  if (r.substr(0, name.size()) != name ||
      (r.size() > name.size() && isNameChar(r[name.size()]))) {
    parseError(fmt::format("\"{}\"", name));
  }
  cur_ += name.size();
}

// The result may be empty, which callers have to check, and it is a view into the parsed text, not
// a copy.
std::string_view CharRange::token() {
  skipSpace();
  char const* b = cur_;
  while (cur_ != end_ && isTokenChar(*cur_)) ++cur_;
  return {b, static_cast<std::size_t>(cur_ - b)};
}

// Together with needSep and needPost this reads the form that StrepWriter's open and sep begin,
// such as `Zell::HwTunnelId(idType=1, value=7)`. White space is allowed before each name and mark.
void CharRange::needPre(char const* typeName, char const* attribute) {
  needName(typeName);
  need('(');
  needName(attribute);
  need('=');
}

void CharRange::needSep(char const* attribute) {
  need(',');
  needName(attribute);
  need('=');
}

void CharRange::needPost() { need(')'); }

// The excerpt is taken from the start of the whole text, not from the cursor, so an error far into
// a long text shows its offset but not the text around it.
void CharRange::parseError(std::string_view expected) const {
  Dulo::ParseException::throwException(Dulo::String(
      fmt::format("expected {} at offset {} of \"{}\"", expected, offset(),
                  excerpt(std::string_view(start_, static_cast<std::size_t>(end_ - start_))))));
}

void CharRange::trailingTextError() const {
  Dulo::ParseException::throwException(Dulo::String(fmt::format(
      "unexpected text after the value at offset {}: \"{}\"", offset(), excerpt(rest()))));
}

// ---------------------------------------------------------------- parsers

namespace {

template <class I>
std::string integerTypeText() {
  return fmt::format("{} {}-bit number", std::is_signed_v<I> ? "a signed" : "an unsigned",
                     sizeof(I) * 8);
}

template <class I>
I parseInteger(CharRange& range) {
  range.skipSpace();
  // token() moves `range` past the text, so the copy keeps the offset where the number starts.
  CharRange at = range;  // where an error is reported
  std::string_view t = range.token();
  if (t.empty()) at.parseError("a number");
  bool negative = t[0] == '-';
  std::string_view digits = negative ? t.substr(1) : t;
  int base = 10;
  // The sign is already stripped, so "-0x10" reads as -16. A bare "0x" is too short for this
  // branch and fails as decimal at the 'x'. A leading zero does not mean octal: "010" is ten.
  if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
    base = 16;
    digits.remove_prefix(2);
  }
  // Parse the magnitude wide, so that a value beyond the type is told
  // apart from text that is no number.
  unsigned long long magnitude = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude, base);
  // On overflow from_chars still moves `end` past all the digits, so this test holds for huge
  // numbers too: twenty nines go on to the range error, while the same digits followed by "z" are
  // no number. A second sign or a leading '+' is refused here as well.
  if (digits.empty() || end != digits.data() + digits.size() ||
      (ec != std::errc() && ec != std::errc::result_out_of_range)) {
    at.parseError("a number");
  }
  bool fits = ec == std::errc();
  I value = 0;
  if (fits) {
    if (negative) {
      if constexpr (std::is_signed_v<I>) {
        unsigned long long limit =
            static_cast<unsigned long long>(std::numeric_limits<I>::max()) + 1;
        fits = magnitude <= limit;
        // Negating magnitude - 1 and then subtracting 1 reaches the minimum without signed
        // overflow. For 8 bits the limit is 128, and 128 gives -127 - 1 = -128. For "-0" the
        // subtraction wraps, the cast makes it -1, and the result is 1 - 1 = 0.
        if (fits) value = static_cast<I>(-static_cast<long long>(magnitude - 1) - 1);
      } else {
        // An unsigned type accepts "-0" but answers "-1" with a range error, not a parse error.
        fits = magnitude == 0;
      }
    } else {
      fits = magnitude <= static_cast<unsigned long long>(std::numeric_limits<I>::max());
      if (fits) value = static_cast<I>(magnitude);
    }
  }
  if (!fits) {
    Dulo::RangeException::throwException(
        Dulo::String(fmt::format("{} is out of range for {}", t, integerTypeText<I>())));
  }
  return value;
}

template <class F>
F parseFloat(CharRange& range) {
  range.skipSpace();
  CharRange at = range;
  std::string_view t = range.token();
  F value = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
  // Syntax is settled before range, so "1e999x" is no number while "1e999" is out of range.
  // from_chars also accepts "inf" and "nan".
  if (t.empty() || end != t.data() + t.size()) at.parseError("a number");
  if (ec == std::errc::result_out_of_range) {
    Dulo::RangeException::throwException(
        Dulo::String(fmt::format("{} is out of range for a floating-point number", t)));
  }
  return value;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool sequenceToValue(CharRange& range, bool*) {
  range.skipSpace();
  CharRange at = range;
  std::string_view t = range.token();
  if (t == "true") return true;
  if (t == "false") return false;
  at.parseError("true or false");
}

// bool counts as an integral type, so it is excluded here and keeps its own overload. The pointer
// parameter selects the type and is never read; callers may pass null.
template <class I>
  requires std::is_integral_v<I> && (!std::is_same_v<I, bool>)
I sequenceToValue(CharRange& r, I*) {
  return parseInteger<I>(r);
}
// The template bodies live in this file, so other files can link against just the types
// instantiated here.
template std::uint8_t sequenceToValue(CharRange&, std::uint8_t*);
template std::uint16_t sequenceToValue(CharRange&, std::uint16_t*);
template std::uint32_t sequenceToValue(CharRange&, std::uint32_t*);
template std::uint64_t sequenceToValue(CharRange&, std::uint64_t*);
template std::int8_t sequenceToValue(CharRange&, std::int8_t*);
template std::int16_t sequenceToValue(CharRange&, std::int16_t*);
template std::int32_t sequenceToValue(CharRange&, std::int32_t*);
template std::int64_t sequenceToValue(CharRange&, std::int64_t*);

template <class F>
  requires std::is_floating_point_v<F>
F sequenceToValue(CharRange& r, F*) {
  return parseFloat<F>(r);
}
template float sequenceToValue(CharRange&, float*);
template double sequenceToValue(CharRange&, double*);

Dulo::String sequenceToValue(CharRange& range, Dulo::String*) {
  // White space is skipped before the opening quote; from there on the characters are read one by
  // one and spaces belong to the string.
  range.need('"');
  std::string out;
  for (;;) {
    if (range.atEnd()) range.parseError("the closing '\"' of a string");
    char c = range.peek();
    range.advance(1);
    if (c == '"') break;
    if (c != '\\') {
      out += c;
      continue;
    }
    char e = range.peek();
    range.advance(1);
    switch (e) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'x': {
        // Exactly two digits are taken: \x41 is 4 * 16 + 1 = 65, 'A', and in \x411 the last '1' is
        // an ordinary character.
        int hi = hexDigit(range.peek());
        range.advance(1);
        int lo = hexDigit(range.peek());
        range.advance(1);
        if (hi < 0 || lo < 0) range.parseError("two hexadecimal digits after \\x");
        out += static_cast<char>(hi * 16 + lo);
        break;
      }
      default:
        range.parseError("an escape (\\\" \\\\ \\n \\r \\t \\xHH)");
    }
  }
  return Dulo::String(std::move(out));
}

// Throws a new range error whose text names the attribute, for example "attribute idType: 300 is
// out of range for an unsigned 8-bit number".
void rethrowFromDeserializeAttr(Dulo::RangeException const& error, char const* attribute) {
  Dulo::RangeException::throwException(
      Dulo::String(fmt::format("attribute {}: {}", attribute, error.msg())));
}

// --------------------------------------------------------------- renderer

void StrepWriter::open(char const* typeName, char const* firstAttribute) {
  text_ += typeName;
  text_ += '(';
  text_ += firstAttribute;
  text_ += '=';
}

void StrepWriter::sep(char const* attribute) {
  text_ += ", ";
  text_ += attribute;
  text_ += '=';
}

void StrepWriter::number(std::uint64_t v) { fmt::format_to(std::back_inserter(text_), "{}", v); }
void StrepWriter::number(std::int64_t v) { fmt::format_to(std::back_inserter(text_), "{}", v); }
// The default format writes the shortest digits that read back as the same value, so float and
// double keep separate overloads: widening 0.1f to double would print extra digits.
void StrepWriter::value(float v) { fmt::format_to(std::back_inserter(text_), "{}", v); }
void StrepWriter::value(double v) { fmt::format_to(std::back_inserter(text_), "{}", v); }

// Writes the escapes that the string parser above reads back, so the two must change together.
void StrepWriter::value(std::string_view v) {
  text_ += '"';
  for (char c : v) {
    switch (c) {
      case '"': text_ += "\\\""; break;
      case '\\': text_ += "\\\\"; break;
      case '\n': text_ += "\\n"; break;
      case '\r': text_ += "\\r"; break;
      case '\t': text_ += "\\t"; break;
      default:
        // char may be signed; without the cast, bytes from 0x80 up would compare as negative and
        // be escaped. As it is they pass through unchanged, which keeps UTF-8 text readable.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          fmt::format_to(std::back_inserter(text_), "\\x{:02x}", static_cast<unsigned char>(c));
        } else {
          text_ += c;
        }
    }
  }
  text_ += '"';
}

// ----------------------------------------------------------- enumerations

Enumerator const* EnumDescription::byValue(std::uint32_t value) const {
  // The search is linear and the first match wins, so of two enumerators with one value the
  // earlier one supplies the name.
  for (std::size_t i = 0; i < count; ++i)
    if (enumerators[i].value == value) return &enumerators[i];
  return nullptr;
}

Enumerator const* EnumDescription::byName(std::string_view name) const {
  for (std::size_t i = 0; i < count; ++i)
    if (name == enumerators[i].name) return &enumerators[i];
  return nullptr;
}

std::uint8_t EnumType<std::uint8_t>::instanceOf(std::uint32_t value, EnumDescription const& d) {
  // Checked at full width before narrowing: where 256 is not an enumerator it is refused instead
  // of turning into 0.
  if (!d.byValue(value)) {
    Dulo::RangeException::throwException(
        Dulo::String(fmt::format("{} is not a value of {}", value, d.typeName)));
  }
  return static_cast<std::uint8_t>(value);
}

std::uint8_t EnumType<std::uint8_t>::instanceOf(std::string_view name, EnumDescription const& d) {
  Enumerator const* e = d.byName(name);
  if (!e) {
    Dulo::RangeException::throwException(
        Dulo::String(fmt::format("\"{}\" is not an enumerator of {}", name, d.typeName)));
  }
  return static_cast<std::uint8_t>(e->value);
}

std::ostream& EnumType<std::uint8_t>::streamOf(std::ostream& os, std::uint8_t value,
                                               EnumDescription const& d) {
  return os << textOf(value, d).view();
}

std::uint8_t EnumType<std::uint8_t>::parseOf(CharRange& range, EnumDescription const& d) {
  range.skipSpace();
  char first = range.peek();
  // Numbers go through the 8-bit parser first, so 300 or -1 fails with that parser's range error
  // before the enumeration is consulted. A number that fits must still be a listed value.
  if ((first >= '0' && first <= '9') || first == '-') {
    std::uint8_t v = Vorl::sequenceToValue(range, static_cast<std::uint8_t*>(nullptr));
    return instanceOf(v, d);
  }
  std::string_view name = range.token();
  if (name.empty()) range.parseError(fmt::format("an enumerator of {}", d.typeName));
  return instanceOf(name, d);
}

// A value without an enumerator is rendered as its number instead of throwing, so it can still be
// printed; parseOf would refuse that number.
Dulo::String EnumType<std::uint8_t>::textOf(std::uint8_t value, EnumDescription const& d) {
  if (Enumerator const* e = d.byValue(value)) return Dulo::String(e->name);
  return Dulo::String(fmt::format("{}", value));
}

}  // namespace Vorl
