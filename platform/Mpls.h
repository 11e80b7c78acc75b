// Mpls: the MPLS library, as far as table records use it: `Mpls::RouteKey`,
// type 0 of the MplsRoute module.
// The type modules are generated from platform/Mpls/Mpls.json; the
// generated header, included at the end, declares them and each type's
// vorlTypeOf.
#pragma once

#include <cstdint>

#include "platform/Dulo.h"
#include "platform/DuloPb.h"
#include "platform/Vorl.h"

namespace Mpls {

// An MPLS route: its top label (20 bits, the null label 0x100000 by
// default) in a VRF. Text form "Mpls::RouteKey(label=..., vrfId=...)".
class RouteKey {
 public:
  static constexpr std::uint32_t kNullLabel = 0x100000;
  RouteKey() = default;
  RouteKey(std::uint32_t label, std::uint32_t vrfId) : label_(label), vrfId_(vrfId) { check(); }
  explicit RouteKey(Vorl::CharRange& range)
      : label_(Vorl::desAttrPre<std::uint32_t>(range, "Mpls::RouteKey", "label")),
        vrfId_(Vorl::desAttrPost<std::uint32_t>(range, "vrfId")) {
    check();
  }

  std::uint32_t label() const { return label_; }
  std::uint32_t vrfId() const { return vrfId_; }
  static bool isEq(void const* a, void const* b) {
    auto const& x = *static_cast<RouteKey const*>(a);
    auto const& y = *static_cast<RouteKey const*>(b);
    return x.label_ == y.label_ && x.vrfId_ == y.vrfId_;
  }
  friend bool operator==(RouteKey const& a, RouteKey const& b) { return isEq(&a, &b); }

 private:
  friend void readMessage(Dulo::ReadBufferItr& cursor, RouteKey& value);
  void check() const;
  std::uint32_t label_ = kNullLabel;
  std::uint32_t vrfId_ = 0;
};

// Fields 1 label, 2 vrfId (varints); a label above the null label raises
// Dulo::RangeException.
void writeMessage(Dulo::WriteBufferItr& cursor, RouteKey const& value);
void readMessage(Dulo::ReadBufferItr& cursor, RouteKey& value);

}  // namespace Mpls

#include "platform/Mpls/Mpls.gen.h"
