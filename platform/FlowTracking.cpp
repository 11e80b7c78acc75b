/*
 * Reads flow keys from text, compares them, and converts counter types to and from text. A key is
 * seven 32-bit words, read in a fixed order. The enum conversions hand EnumType the result of
 * vorlTypeOf, where the null pointer serves only to pick the overload.
 */
#include "platform/FlowTracking.h"

#include <cstring>


namespace FlowTracking {

namespace {
// Entry i names word i of f_, so both orders must agree: kFields[3], dstPort, is read into f_[3].
constexpr char const* kFields[] = {"srcIp", "dstIp", "srcPort", "dstPort",
                                   "protocol", "vrfId", "ingressPort"};
}  // namespace

HoIpFlowKey::HoIpFlowKey(Vorl::CharRange& range) {
  f_[0] = Vorl::desAttrPre<std::uint32_t>(range, "FlowTracking::HoIpFlowKey", kFields[0]);
  for (unsigned i = 1; i < 6; ++i) f_[i] = Vorl::desAttrIntra<std::uint32_t>(range, kFields[i]);
  f_[6] = Vorl::desAttrPost<std::uint32_t>(range, kFields[6]);
}

bool HoIpFlowKey::isEq(void const* a, void const* b) {
  // Seven 32-bit words leave no padding between them, so equal bytes mean equal fields.
  return std::memcmp(static_cast<HoIpFlowKey const*>(a)->f_, static_cast<HoIpFlowKey const*>(b)->f_,
                     sizeof(f_)) == 0;
}

HoFlowCounterType sequenceToValue(Vorl::CharRange& range, HoFlowCounterType*) {
  return HoFlowCounterType(Vorl::EnumType<std::uint8_t>::sequenceToValue(
      range, vorlTypeOf(static_cast<HoFlowCounterType const*>(nullptr))));
}

std::ostream& operator<<(std::ostream& os, HoFlowCounterType const& t) {
  return Vorl::EnumType<std::uint8_t>::operatorLessLess(
      os, std::uint8_t(t), vorlTypeOf(static_cast<HoFlowCounterType const*>(nullptr)));
}

Dulo::String counterTypeText(HoFlowCounterType const& t) {
  return Vorl::EnumType<std::uint8_t>::stringValue(
      std::uint8_t(t), vorlTypeOf(static_cast<HoFlowCounterType const*>(nullptr)));
}

}  // namespace FlowTracking
