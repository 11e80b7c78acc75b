#include "platform/Obnet.h"

#include <charconv>
#include <ostream>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "platform/StandIn.h"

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

namespace {

// An interface id's text form is its name, quoted.
Dulo::String intfIdText(Obnet::IntfId const& id) {
  Vorl::StrepWriter w;
  w.value(id.name());
  return w.take();
}

}  // namespace

const Dulo::ModuleInspectData obnetIntfIdModule = StandIn::module(
    &obnetIntfIdModule, "Obnet::Unused", 1,
    {{0, "Obnet::IntfId", 0x1, 8, alignof(Obnet::IntfId), {}, {},
      StandIn::Glue<Obnet::IntfId>::interface(
          &StandIn::SelfRendered<Obnet::IntfId, &intfIdText>::fnTable)}});

const Dulo::ModuleInspectData obnetNetUModule = StandIn::module(
    &obnetNetUModule, "Obnet::Unused", 2,
    {{1, "Obnet::NetU16", 0x1, 2, 1, {{"v0", -5, 0}, {"v1", -5, 1}}, {},
      StandIn::Glue<Obnet::NetU16>::interface()}});

const Dulo::ModuleInspectData obnetMplsLabelModule = StandIn::module(
    &obnetMplsLabelModule, "Obnet::Unused", 2,
    {{1, "Obnet::MplsLabel", 0x1, 4, 4, {{"value", -9, 0}}, {},
      StandIn::Glue<Obnet::MplsLabel>::interface()}});

namespace {
// The network library registers its modules when it is loaded.
[[maybe_unused]] int const registered =
    (obnetIntfIdModule.loaded(), obnetNetUModule.loaded(), obnetMplsLabelModule.loaded());
}  // namespace
