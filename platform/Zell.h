// Zell: hardware tunnel ids of the tunnel library. Its type module
// (ZellHwTunnelId) is generated from platform/Zell/Zell.json; the generated
// header, included at the end, declares it and vorlTypeOf.
#pragma once

#include <compare>
#include <cstdint>

#include "platform/Dulo.h"
#include "platform/Vorl.h"

struct ZellHwTunnelIdModuleRecords;

namespace Zell {

// A hardware tunnel id: a leading 8-bit field that says how to read the id,
// and its 32-bit value.
class HwTunnelId {
 public:
  constexpr HwTunnelId() = default;
  constexpr HwTunnelId(std::uint8_t idType, std::uint32_t value) : idType_(idType), value_(value) {}
  explicit HwTunnelId(Vorl::CharRange& range)
      : idType_(Vorl::desAttrPre<std::uint8_t>(range, "Zell::HwTunnelId", "idType")),
        value_(Vorl::desAttrPost<std::uint32_t>(range, "value")) {}

  constexpr std::uint8_t idType() const { return idType_; }
  constexpr std::uint32_t value() const { return value_; }

  std::uint32_t hash(std::uint32_t seed) const {
    Vorl::Hash h(seed);
    h.hashMix<1>(idType_);
    h.hashMix<4>(value_);
    return h.result();
  }
  static bool isEq(void const* a, void const* b) {
    return *static_cast<HwTunnelId const*>(a) == *static_cast<HwTunnelId const*>(b);
  }
  friend bool operator==(HwTunnelId const&, HwTunnelId const&) = default;
  friend std::strong_ordering operator<=>(HwTunnelId const&, HwTunnelId const&) = default;

 private:
  friend struct ::ZellHwTunnelIdModuleRecords;  // reads the fields' offsets
  std::uint8_t idType_ = 0;
  std::uint32_t value_ = 0;
};
static_assert(sizeof(HwTunnelId) == 8);

}  // namespace Zell

#include "platform/Zell/Zell.gen.h"
