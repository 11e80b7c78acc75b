// Bridging: value types of the bridging type library. Its type modules
// (Bridging, VlanId, BridgingCommon: the export names, the index of each
// type, the placeholders at the other indexes) are generated from
// platform/Bridging/Bridging.json; the generated header, included at the
// end, declares them and each type's vorlTypeOf.
#pragma once

#include <compare>
#include <cstdint>

#include "platform/Dulo.h"
#include "platform/Vorl.h"

namespace Bridging {

// A 16-bit number with the text form of its decimal value.
template <class Tag, class U>
struct SmallValue {
  U value_ = 0;
  constexpr SmallValue() = default;
  constexpr SmallValue(U v) : value_(v) {}
  constexpr U value() const { return value_; }
  static bool isEq(void const* a, void const* b) {
    return static_cast<SmallValue const*>(a)->value_ == static_cast<SmallValue const*>(b)->value_;
  }
  friend constexpr bool operator==(SmallValue, SmallValue) = default;
  friend constexpr auto operator<=>(SmallValue, SmallValue) = default;
};

using Fid = SmallValue<struct FidTag, std::uint16_t>;
using VlanId = SmallValue<struct VlanIdTag, std::uint16_t>;
// Class of a forwarding id.
using FidClass = SmallValue<struct FidClassTag, std::uint8_t>;

inline constexpr char const* kVlanIdRangeMessage = "Bridging::VlanId::value < 1 or > 4094 not allowed";

// A VLAN id's text form is its number; one outside 1 to 4094 raises
// Dulo::RangeException.
inline VlanId sequenceToValue(Vorl::CharRange& range, VlanId*) {
  std::uint16_t v = Vorl::sequenceToValue(range, static_cast<std::uint16_t*>(nullptr));
  if (v < 1 || v > 4094) Dulo::RangeException::throwException(kVlanIdRangeMessage);
  return VlanId(v);
}

}  // namespace Bridging

#include "platform/Bridging/Bridging.gen.h"
