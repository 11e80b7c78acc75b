// Qos::Varo: the shared-table types of the quality-of-service library, as far as table records use them: `Qos::Varo::OverrideKey`, type 0 of the
// QosVaroTypes module.
// The type modules are generated from platform/QosVaro/QosVaro.json; the
// generated header, included at the end, declares them and each type's
// vorlTypeOf.
#pragma once

#include <compare>
#include <cstdint>
#include <tuple>

#include "platform/Dulo.h"
#include "platform/DuloPb.h"
#include "platform/Vorl.h"

namespace Qos::Varo {

// A class-based forwarding override: the FEC it applies to, in a VRF, for a
// traffic class and DSCP. All zero by default. Text form
// "Qos::Varo::OverrideKey(fecId=..., vrfId=..., tc=..., dscp=...)".
class OverrideKey {
 public:
  OverrideKey() = default;
  OverrideKey(std::uint32_t fecId, std::uint32_t vrfId, std::uint32_t tc, std::uint32_t dscp)
      : fecId_(fecId), vrfId_(vrfId), tc_(tc), dscp_(dscp) {}
  explicit OverrideKey(Vorl::CharRange& range)
      : fecId_(Vorl::desAttrPre<std::uint32_t>(range, "Qos::Varo::OverrideKey", "fecId")),
        vrfId_(Vorl::desAttrIntra<std::uint32_t>(range, "vrfId")),
        tc_(Vorl::desAttrIntra<std::uint32_t>(range, "tc")),
        dscp_(Vorl::desAttrPost<std::uint32_t>(range, "dscp")) {}

  std::uint32_t fecId() const { return fecId_; }
  std::uint32_t vrfId() const { return vrfId_; }
  std::uint32_t tc() const { return tc_; }
  std::uint32_t dscp() const { return dscp_; }
  static bool isEq(void const* a, void const* b) {
    auto const& x = *static_cast<OverrideKey const*>(a);
    auto const& y = *static_cast<OverrideKey const*>(b);
    return x.fecId_ == y.fecId_ && x.vrfId_ == y.vrfId_ && x.tc_ == y.tc_ && x.dscp_ == y.dscp_;
  }
  friend bool operator==(OverrideKey const& a, OverrideKey const& b) { return isEq(&a, &b); }
  // Field by field, in declaration order (a table keyed by overrides).
  friend auto operator<=>(OverrideKey const& a, OverrideKey const& b) {
    return std::tie(a.fecId_, a.vrfId_, a.tc_, a.dscp_) <=> std::tie(b.fecId_, b.vrfId_, b.tc_, b.dscp_);
  }
  std::uint32_t hash(std::uint32_t seed) const {
    Vorl::Hash h(seed);
    h.hashMix<4>(fecId_);
    h.hashMix<4>(vrfId_);
    h.hashMix<4>(tc_);
    h.hashMix<4>(dscp_);
    return h.result();
  }

 private:
  friend void readMessage(Dulo::ReadBufferItr& cursor, OverrideKey& value);
  std::uint32_t fecId_ = 0;
  std::uint32_t vrfId_ = 0;
  std::uint32_t tc_ = 0;
  std::uint32_t dscp_ = 0;
};

// Fields 1 fecId, 2 vrfId, 3 tc, 4 dscp (varints).
void writeMessage(Dulo::WriteBufferItr& cursor, OverrideKey const& value);
void readMessage(Dulo::ReadBufferItr& cursor, OverrideKey& value);

}  // namespace Qos::Varo

#include "platform/QosVaro/QosVaro.gen.h"
