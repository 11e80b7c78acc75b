/*
 * Describes the hardware tunnel id to the reflection layer, with its size, alignment and two
 * fields, and calls loaded() on that description during static initialisation.
 */
#include "platform/Zell.h"

#include <cstddef>

#include "platform/StandIn.h"

namespace Zell {
// Where the records find the two fields.
struct HwTunnelIdLayout {
  static constexpr std::uint16_t kIdType = offsetof(HwTunnelId, idType_);
  static constexpr std::uint16_t kValue = offsetof(HwTunnelId, value_);
};
}  // namespace Zell

namespace {
using Layout = Zell::HwTunnelIdLayout;
}  // namespace

const Dulo::ModuleInspectData zellHwTunnelIdModule = StandIn::module(
    &zellHwTunnelIdModule, "Zell::Unused", 2,
    {{1, "Zell::HwTunnelId", 0x1, sizeof(Zell::HwTunnelId), alignof(Zell::HwTunnelId),
      {{"idType", -5, Layout::kIdType}, {"value", -9, Layout::kValue}}, {},
      StandIn::Glue<Zell::HwTunnelId>::interface()}});

namespace {
// Defined after the module because statics in one file are initialised in order; the variable
// exists for the call.
[[maybe_unused]] int const registered = zellHwTunnelIdModule.loaded();
}  // namespace
