// The network library's type modules (stood in): IntfId, NetU16, MplsLabel.
#include "platform/Obnet.h"
#include "platform/StandIn.h"

namespace {

// An interface id's text form is its name, quoted.
Dulo::String intfIdText(Obnet::IntfId const& id) {
  Vorl::StrepWriter w;
  w.value(id.name());
  return w.take();
}

}  // namespace

const Dulo::ModuleInspectData obnetIntfIdModule = StandIn::module(
    &obnetIntfIdModule, "Obnet::Unused", 1,
    {{0, "Obnet::IntfId", 0x1, 8, alignof(Obnet::IntfId), {}, {},
      StandIn::Glue<Obnet::IntfId>::interface(
          &StandIn::SelfRendered<Obnet::IntfId, &intfIdText>::fnTable)}});

const Dulo::ModuleInspectData obnetNetUModule = StandIn::module(
    &obnetNetUModule, "Obnet::Unused", 2,
    {{1, "Obnet::NetU16", 0x1, 2, 1, {{"v0", -5, 0}, {"v1", -5, 1}}, {},
      StandIn::Glue<Obnet::NetU16>::interface()}});

const Dulo::ModuleInspectData obnetMplsLabelModule = StandIn::module(
    &obnetMplsLabelModule, "Obnet::Unused", 2,
    {{1, "Obnet::MplsLabel", 0x1, 4, 4, {{"value", -9, 0}}, {},
      StandIn::Glue<Obnet::MplsLabel>::interface()}});

namespace {
// The network library registers its modules when it is loaded.
[[maybe_unused]] int const registered =
    (obnetIntfIdModule.loaded(), obnetNetUModule.loaded(), obnetMplsLabelModule.loaded());
}  // namespace
