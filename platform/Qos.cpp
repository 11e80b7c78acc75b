/*
 * Builds the type record of `CosToTcProfileName` and registers it during static initialization.
 */
#include "platform/Qos.h"

#include <cstddef>

#include "platform/StandIn.h"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
namespace Qos {
struct CosToTcProfileNameLayout {
  static constexpr std::uint16_t kValue = offsetof(CosToTcProfileName, value_);
};
}  // namespace Qos
#pragma GCC diagnostic pop

// Size, alignment and field offset are computed by the compiler, so they follow changes to the
// class.
const Dulo::ModuleInspectData qosTypesModule = StandIn::module(
    &qosTypesModule, "Qos::Unused", 56,
    {{55, "Qos::CosToTcProfileName", 0x1, sizeof(Qos::CosToTcProfileName),
      alignof(Qos::CosToTcProfileName), {{"value", -18, Qos::CosToTcProfileNameLayout::kValue}}, {},
      StandIn::Glue<Qos::CosToTcProfileName>::interface()}});

namespace {
// Must stay below `qosTypesModule`: initialization within one file runs in definition order.
[[maybe_unused]] int const registered = qosTypesModule.loaded();
}  // namespace
