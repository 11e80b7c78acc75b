// Type modules of the Vede types that table records hold.
#include <cstring>

#include "platform/HardwareVede.h"
#include "platform/StandIn.h"

namespace Hardware::Vede {

namespace {
constexpr char const* kLocalOutLifFields[] = {"fapId", "coreId", "localOutLif", "vlan", "flags"};
}  // namespace

LocalOutLifKey::LocalOutLifKey(Vorl::CharRange& range) {
  f_[0] = Vorl::desAttrPre<std::uint32_t>(range, "Hardware::Vede::LocalOutLifKey", kLocalOutLifFields[0]);
  for (unsigned i = 1; i < 4; ++i) f_[i] = Vorl::desAttrIntra<std::uint32_t>(range, kLocalOutLifFields[i]);
  f_[4] = Vorl::desAttrPost<std::uint32_t>(range, kLocalOutLifFields[4]);
}

bool LocalOutLifKey::isEq(void const* a, void const* b) {
  return std::memcmp(static_cast<LocalOutLifKey const*>(a)->f_, static_cast<LocalOutLifKey const*>(b)->f_,
                     sizeof(f_)) == 0;
}

}  // namespace Hardware::Vede

namespace {

using namespace Hardware::Vede;

template <class T>
constexpr Dulo::Inspect::InterfaceRecord glue() {
  return StandIn::Glue<T>::interface();
}

}  // namespace

const Dulo::ModuleInspectData vedeFapTypesModule = StandIn::module(
    &vedeFapTypesModule, "Hardware::Vede::Unused", 4,
    {{0, "Hardware::Vede::FapId", 0x1, 2, 2, {{"value", -7, 0}}, {}, glue<FapId>()},
     {1, "Hardware::Vede::SystemPhyPortId", 0x1, 2, 2, {{"value", -7, 0}}, {},
      glue<SystemPhyPortId>()},
     {2, "Hardware::Vede::Outlif", 0x1, 4, 4, {{"value", -9, 0}}, {}, glue<Outlif>()},
     {3, "Hardware::Vede::LocalOutLifKey", 0x1, sizeof(LocalOutLifKey), alignof(LocalOutLifKey),
      {{"fapId", -9, 0}, {"coreId", -9, 4}, {"localOutLif", -9, 8}, {"vlan", -9, 12}, {"flags", -9, 16}},
      {}, glue<LocalOutLifKey>()}});

const Dulo::ModuleInspectData vedeCountersModule = StandIn::module(
    &vedeCountersModule, "Hardware::Vede::Counters::Unused", 1,
    {{0, "Hardware::Vede::Counters::TrafficClass", 0x1, 1, 1, {{"value", -5, 0}}, {},
      glue<Counters::TrafficClass>()}});

namespace {
[[maybe_unused]] int const registered = (vedeFapTypesModule.loaded(), vedeCountersModule.loaded());
}  // namespace
