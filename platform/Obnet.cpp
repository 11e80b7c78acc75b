#include "platform/Obnet.h"

#include <charconv>
#include <ostream>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace Obnet {

namespace {

// Kinds of interface by the prefix of their names; the index is the kind.
constexpr std::string_view kKinds[] = {"",         "Ethernet",   "Port-Channel",  "Vlan",
                                       "Loopback", "Management", "Recirc-Channel", "InternalRecirc"};
constexpr std::uint64_t kInternalRecirc = 7;
constexpr unsigned kMaxNumbers = 3;
// The name of an id that no interface name describes (a kind without a
// name, bits outside the numbers it counts): its 64-bit number in hex, so
// that the name still reads back to the same id.
constexpr std::string_view kRawPrefix = "Intf0x";

std::uint64_t kindOf(std::uint64_t v) { return v >> 56; }
unsigned countOf(std::uint64_t v) { return static_cast<unsigned>((v >> 48) & 3); }
unsigned numberOf(std::uint64_t v, unsigned i) {
  return static_cast<unsigned>((v >> (32 - 16 * i)) & 0xFFFF);
}

// Whether the kind's name and the counted numbers say all of the id.
bool named(std::uint64_t v) {
  std::uint64_t const kind = kindOf(v);
  if (kind == 0 || kind >= std::size(kKinds)) return false;
  std::uint64_t shown = (kind << 56) | (std::uint64_t(countOf(v)) << 48);
  for (unsigned i = 0; i < countOf(v); ++i) shown |= std::uint64_t(numberOf(v, i)) << (32 - 16 * i);
  return shown == v;
}

[[noreturn]] void notAName(std::string_view name) {
  Dulo::ParseException::throwException(
      Dulo::String(fmt::format("\"{}\" is not an interface name", name)));
}

}  // namespace

void IntfId::handleInitialized(Dulo::String const& name) {
  std::string_view n = name.view();
  if (n.empty()) {
    value_ = 0;
    return;
  }
  if (n.substr(0, kRawPrefix.size()) == kRawPrefix) {
    std::string_view digits = n.substr(kRawPrefix.size());
    std::uint64_t v = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, 16);
    if (ec != std::errc() || digits.empty() || end != digits.data() + digits.size()) notAName(n);
    value_ = v;
    return;
  }
  std::uint64_t kind = 0;
  for (std::uint64_t k = 1; k < std::size(kKinds); ++k) {
    if (n.substr(0, kKinds[k].size()) == kKinds[k] &&
        (kind == 0 || kKinds[k].size() > kKinds[kind].size()))
      kind = k;
  }
  if (kind == 0) notAName(n);
  std::string_view rest = n.substr(kKinds[kind].size());
  std::uint64_t v = kind << 56;
  unsigned count = 0;
  // The kind's name alone is the id that counts no number.
  while (!rest.empty()) {
    if (count == kMaxNumbers) notAName(n);
    unsigned number = 0;
    auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), number);
    if (ec != std::errc() || end == rest.data() || number > 0xFFFF) notAName(n);
    v |= std::uint64_t(number) << (32 - 16 * count);
    ++count;
    rest.remove_prefix(static_cast<std::size_t>(end - rest.data()));
    if (rest.empty()) break;
    if (rest[0] != '/' || rest.size() == 1) notAName(n);
    rest.remove_prefix(1);
  }
  value_ = v | (std::uint64_t(count) << 48);
}

Dulo::String IntfId::name() const {
  if (value_ == 0) return {};
  if (!named(value_)) return Dulo::String(fmt::format("{}{:016x}", kRawPrefix, value_));
  std::string out(kKinds[kindOf(value_)]);
  for (unsigned i = 0; i < countOf(value_); ++i) {
    if (i) out += '/';
    out += std::to_string(numberOf(value_, i));
  }
  return Dulo::String(std::move(out));
}

std::ostream& operator<<(std::ostream& os, IntfId const& id) { return os << id.name().view(); }

IntfId sequenceToValue(Vorl::CharRange& range, IntfId*) {
  Dulo::String name = Vorl::sequenceToValue(range, static_cast<Dulo::String*>(nullptr));
  return IntfId(name);
}

bool InternalRecircIntfId::isInternalRecircIntfId(IntfId id) {
  return kindOf(id.value_) == kInternalRecirc;
}

}  // namespace Obnet
