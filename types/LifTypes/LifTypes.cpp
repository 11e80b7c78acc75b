#include "types/LifTypes/LifTypes.h"

#include <algorithm>

#include <fmt/format.h>

namespace Hardware::Vede {

void InlifDaNotFoundProfile::validate() const {
  if (value_ > null())
    Dulo::RangeException::throwException(
        "Hardware::Vede::InlifDaNotFoundProfile::value < Hardware::Vede::InlifDaNotFoundProfile::min "
        "or > Hardware::Vede::InlifDaNotFoundProfile::null not allowed");
}

namespace {

constexpr std::uint32_t kMaxHwTunnelId = 6;
constexpr std::uint8_t kBitmapForm = 1;
constexpr std::uint32_t kLabelMask = 0xFFFFF;

// A set that cannot be encoded is a range error of the value (it may come
// from outside input): raised, not asserted.
[[noreturn]] void unencodable(char const* condition, std::string const& detail) {
  Dulo::RangeException::throwException(Dulo::String(fmt::format("{}: {}", condition, detail)));
}

// The encoded tunnel part of a non-empty set. The member that decides the
// form is the least one in the tunnel ids' own order, not the first one the
// set happens to yield, so that every process encodes one set alike.
std::uint32_t encodedTunnels(EsiAdditionalData::HwTunnelIdColl const& set) {
  Zell::HwTunnelId decider = set.first()->key();
  set.forEach([&](auto const& member) {
    if (member.key() < decider) decider = member.key();
  });
  if (decider.idType() != kBitmapForm) return decider.value();
  // Every member is checked before any error is raised, so that the error
  // does not depend on the order the set yields its members in.
  std::uint32_t bits = 0, highest = 0;
  bool zero = false;
  set.forEach([&](auto const& member) {
    std::uint32_t v = member.key().value();
    highest = std::max(highest, v);
    if (v == 0)
      zero = true;
    else if (v <= kMaxHwTunnelId)
      bits |= 1u << (v - 1);
  });
  if (highest > kMaxHwTunnelId)
    unencodable("hwTunnelIdValue <= maxHwTunnelId",
                fmt::format("tunnel id {} above {} in bitmap form", highest, kMaxHwTunnelId));
  // 0 has no bit of its own: it can never be encoded (never shifted by -1).
  if (zero)
    unencodable("encodedHwTunnelId < ( 1 << hwTunnelIdLength() )", "tunnel id 0 in bitmap form has no bit");
  return bits | 0x80;
}

}  // namespace

std::uint32_t EsiAdditionalData::additionalData() const {
  std::uint32_t label = esiLabel().value();
  if (hwTunnelId().count() == 0) return label;
  std::uint32_t encoded = encodedTunnels(hwTunnelId());
  if (encoded >= (1u << hwTunnelIdLength()))
    unencodable("encodedHwTunnelId < ( 1 << hwTunnelIdLength() )",
                fmt::format("encoded tunnel id {} does not fit {} bits", encoded, hwTunnelIdLength()));
  // The label contributes its 20 bits only: the null label (0x100000) would
  // otherwise set bit 0 of the encoded part.
  return (encoded << 20) | (label & kLabelMask);
}

}  // namespace Hardware::Vede
