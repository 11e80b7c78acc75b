/*
 * Defines the inspect data of a one-type module for CounterIndex. It stands above registered so
 * that it is initialized before loaded() is called.
 */
#include "platform/FlexCounters.h"

#include "platform/StandIn.h"

const Dulo::ModuleInspectData flexCountersCounterIndexModule = StandIn::module(
    &flexCountersCounterIndexModule, "FlexCounters::Unused", 1,
    {{0, "FlexCounters::CounterIndex", 0x1, 8, alignof(FlexCounters::CounterIndex),
      {{"value", -11, 0}}, {}, StandIn::Glue<FlexCounters::CounterIndex>::interface()}});

namespace {
[[maybe_unused]] int const registered = flexCountersCounterIndexModule.loaded();
}  // namespace
