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

std::uint64_t kindOf(std::uint64_t v) { return v >> 56; }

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
  while (true) {
    if (count == kMaxNumbers) notAName(n);
    unsigned number = 0;
    auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), number);
    if (ec != std::errc() || end == rest.data() || number > 0xFFFF) notAName(n);
    v |= std::uint64_t(number) << (32 - 16 * count);
    ++count;
    rest.remove_prefix(static_cast<std::size_t>(end - rest.data()));
    if (rest.empty()) break;
    if (rest[0] != '/') notAName(n);
    rest.remove_prefix(1);
  }
  value_ = v | (std::uint64_t(count) << 48);
}

Dulo::String IntfId::name() const {
  if (value_ == 0) return {};
  std::uint64_t kind = kindOf(value_);
  std::string out(kind < std::size(kKinds) ? kKinds[kind] : std::string_view("Intf"));
  unsigned count = static_cast<unsigned>((value_ >> 48) & 3);
  for (unsigned i = 0; i < count; ++i) {
    if (i) out += '/';
    out += std::to_string((value_ >> (32 - 16 * i)) & 0xFFFF);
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
