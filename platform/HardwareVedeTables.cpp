// Type modules of the Vede types that table records hold.
#include "platform/HardwareVede.h"
#include "platform/StandIn.h"

namespace {

using namespace Hardware::Vede;

template <class T>
constexpr Dulo::Inspect::InterfaceRecord glue() {
  return StandIn::Glue<T>::interface();
}

}  // namespace

const Dulo::ModuleInspectData vedeFapTypesModule = StandIn::module(
    &vedeFapTypesModule, "Hardware::Vede::Unused", 3,
    {{0, "Hardware::Vede::FapId", 0x1, 2, 2, {{"value", -7, 0}}, {}, glue<FapId>()},
     {1, "Hardware::Vede::SystemPhyPortId", 0x1, 2, 2, {{"value", -7, 0}}, {},
      glue<SystemPhyPortId>()},
     {2, "Hardware::Vede::Outlif", 0x1, 4, 4, {{"value", -9, 0}}, {}, glue<Outlif>()}});

const Dulo::ModuleInspectData vedeCountersModule = StandIn::module(
    &vedeCountersModule, "Hardware::Vede::Counters::Unused", 1,
    {{0, "Hardware::Vede::Counters::TrafficClass", 0x1, 1, 1, {{"value", -5, 0}}, {},
      glue<Counters::TrafficClass>()}});

namespace {
[[maybe_unused]] int const registered = (vedeFapTypesModule.loaded(), vedeCountersModule.loaded());
}  // namespace
