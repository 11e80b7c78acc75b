#include "platform/FlowTracking.h"

#include <cstring>

#include "platform/StandIn.h"

namespace FlowTracking {

namespace {
constexpr char const* kFields[] = {"srcIp", "dstIp", "srcPort", "dstPort",
                                   "protocol", "vrfId", "ingressPort"};
}  // namespace

HoIpFlowKey::HoIpFlowKey(Vorl::CharRange& range) {
  f_[0] = Vorl::desAttrPre<std::uint32_t>(range, "FlowTracking::HoIpFlowKey", kFields[0]);
  for (unsigned i = 1; i < 6; ++i) f_[i] = Vorl::desAttrIntra<std::uint32_t>(range, kFields[i]);
  f_[6] = Vorl::desAttrPost<std::uint32_t>(range, kFields[6]);
}

bool HoIpFlowKey::isEq(void const* a, void const* b) {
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

}  // namespace FlowTracking

namespace {

Dulo::String counterTypeText(FlowTracking::HoFlowCounterType const& t) {
  return Vorl::EnumType<std::uint8_t>::stringValue(
      std::uint8_t(t), vorlTypeOf(static_cast<FlowTracking::HoFlowCounterType const*>(nullptr)));
}

std::vector<StandIn::Attr> flowKeyAttrs() {
  std::vector<StandIn::Attr> out;
  for (std::uint16_t i = 0; i < 7; ++i) out.push_back({FlowTracking::kFields[i], -9, std::uint16_t(4 * i)});
  return out;
}

}  // namespace

const Dulo::ModuleInspectData flowTrackingHoFlowModule = StandIn::module(
    &flowTrackingHoFlowModule, "FlowTracking::Unused", 2,
    {{0, "FlowTracking::HoIpFlowKey", 0x1, sizeof(FlowTracking::HoIpFlowKey),
      alignof(FlowTracking::HoIpFlowKey), flowKeyAttrs(), {},
      StandIn::Glue<FlowTracking::HoIpFlowKey>::interface()},
     {1, "FlowTracking::HoFlowCounterType", 0x10025, 1, 1, {}, {{"packets", 0}, {"bytes", 1}},
      {nullptr, nullptr,
       &StandIn::SelfRendered<FlowTracking::HoFlowCounterType, &counterTypeText>::fnTable, nullptr,
       &Dulo::Inspect::InspectEnumFnTable<std::uint8_t>::inspectOperation, nullptr}}});

namespace {
[[maybe_unused]] int const registered = flowTrackingHoFlowModule.loaded();
}  // namespace
