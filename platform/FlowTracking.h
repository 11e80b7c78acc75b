// FlowTracking: the flow-tracking library, as far as table records use it:
// `FlowTracking::HoIpFlowKey` (type 0) and `FlowTracking::HoFlowCounterType`
// (type 1) of the HoFlow module.
// The type modules are generated from platform/FlowTracking/FlowTracking.json; the
// generated header, included at the end, declares them and each type's
// vorlTypeOf.
#pragma once

#include <cstdint>
#include <iosfwd>

#include "platform/Dulo.h"
#include "platform/Vorl.h"

namespace FlowTracking {

// An IPv4 flow sampled in hardware: addresses, ports and protocol, the VRF
// and the ingress port; all zero by default. Text form
// "FlowTracking::HoIpFlowKey(srcIp=..., ..., ingressPort=...)".
class HoIpFlowKey {
 public:
  HoIpFlowKey() = default;
  HoIpFlowKey(std::uint32_t srcIp, std::uint32_t dstIp, std::uint32_t srcPort,
              std::uint32_t dstPort, std::uint32_t protocol, std::uint32_t vrfId,
              std::uint32_t ingressPort)
      : f_{srcIp, dstIp, srcPort, dstPort, protocol, vrfId, ingressPort} {}
  explicit HoIpFlowKey(Vorl::CharRange& range);

  std::uint32_t field(unsigned i) const { return f_[i]; }
  static bool isEq(void const* a, void const* b);
  friend bool operator==(HoIpFlowKey const& a, HoIpFlowKey const& b) { return isEq(&a, &b); }

 private:
  std::uint32_t f_[7] = {};
};

// What a sampled flow's counter counts.
enum class HoFlowCounterType : std::uint8_t { packets = 0, bytes = 1 };
HoFlowCounterType sequenceToValue(Vorl::CharRange& range, HoFlowCounterType*);
std::ostream& operator<<(std::ostream& os, HoFlowCounterType const& t);
// Its enumerator's name, for its type module.
Dulo::String counterTypeText(HoFlowCounterType const& t);


}  // namespace FlowTracking

#include "platform/FlowTracking/FlowTracking.gen.h"
