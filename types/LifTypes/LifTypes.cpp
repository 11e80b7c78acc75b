#include "types/LifTypes/LifTypes.h"

#include <fmt/format.h>

namespace Hardware::Vede {

void InlifDaNotFoundProfile::validate() const {
  if (value_ > null)
    Dulo::RangeException::throwException(
        "Hardware::Vede::InlifDaNotFoundProfile::value < Hardware::Vede::InlifDaNotFoundProfile::min "
        "or > Hardware::Vede::InlifDaNotFoundProfile::null not allowed");
}

namespace {

// How an encoding that cannot be made ends: a direct call stops the
// process; one through the runtime's generic entry points raises.
enum class OnFault { stop, raise };

constexpr char const* kFunction = "U32 Hardware::Vede::EsiAdditionalData::additionalData() const";
constexpr char const* kValueCheck = "hwTunnelIdValue <= maxHwTunnelId";
constexpr char const* kEncodedCheck = "encodedHwTunnelId < ( 1 << hwTunnelIdLength() )";
constexpr std::uint32_t kMaxHwTunnelId = 6;
constexpr std::uint8_t kBitmapForm = 1;
constexpr std::uint32_t kLabelMask = 0xFFFFF;

[[noreturn]] void fault(OnFault onFault, char const* condition, unsigned line, std::string detail) {
  if (onFault == OnFault::raise)
    Dulo::RangeException::throwException(Dulo::String(fmt::format("{}: {}", condition, detail)));
  Vorl::standardAssertFail(condition, "LifTypes", line, kFunction);
}

// The encoded tunnel part of a non-empty set. The member that decides the
// form is the least one in the tunnel ids' own order, not the first one the
// set happens to yield, so that every process encodes one set alike.
std::uint32_t encodedTunnels(EsiAdditionalData::HwTunnelIdColl const& set, OnFault onFault) {
  Zell::HwTunnelId decider = set.first()->key();
  set.forEach([&](auto const& member) {
    if (member.key() < decider) decider = member.key();
  });
  if (decider.idType() != kBitmapForm) return decider.value();
  std::uint32_t bits = 0;
  set.forEach([&](auto const& member) {
    std::uint32_t v = member.key().value();
    if (v > kMaxHwTunnelId)
      fault(onFault, kValueCheck, 21, fmt::format("tunnel id {} above {} in bitmap form", v, kMaxHwTunnelId));
    // 0 has no bit of its own; the encoded part would not fit.
    if (v == 0) fault(onFault, kEncodedCheck, 29, "tunnel id 0 in bitmap form");
    bits |= 1u << (v - 1);
  });
  return bits | 0x80;
}

std::uint32_t encode(EsiAdditionalData const& d, OnFault onFault) {
  std::uint32_t label = d.esiLabel().value();
  if (d.hwTunnelId().count() == 0) return label;
  std::uint32_t encoded = encodedTunnels(d.hwTunnelId(), onFault);
  if (encoded >= (1u << EsiAdditionalData::hwTunnelIdLength))
    fault(onFault, kEncodedCheck, 29,
          fmt::format("encoded tunnel id {} does not fit {} bits", encoded,
                      EsiAdditionalData::hwTunnelIdLength));
  // The label contributes its 20 bits only: the null label (0x100000) would
  // otherwise set bit 0 of the encoded part.
  return (encoded << 20) | (label & kLabelMask);
}

}  // namespace

std::uint32_t EsiAdditionalData::additionalData() const { return encode(*this, OnFault::stop); }

std::uint32_t EsiAdditionalData::additionalDataChecked() const {
  return encode(*this, OnFault::raise);
}

}  // namespace Hardware::Vede
