// The Vede type library's type modules (stood in): VedeTypes, VedeQosTypes
// and VlanTransCommon, with the operations of the types that need their own.
#include "platform/HardwareVede.h"
#include "platform/StandIn.h"

namespace {

using namespace Hardware::Vede;

// Forwards to StandIn::Glue, which supplies the interface record for T. The records below use it
// for types that need no operation written here; Status and VlanClassificationProfile spell out
// their entries instead.
template <class T>
constexpr Dulo::Inspect::InterfaceRecord glue() {
  return StandIn::Glue<T>::interface();
}

// Whole-value operations of a profile: the runtime's enumeration glue for a
// value held in 32 bits.
std::uint8_t profileInspect(void* result, void* object, Dulo::FieldDescriptor field,
                            std::uint8_t op, void* key, void*) {
  using namespace Dulo::Inspect;
  // A set module means the request names a field, and a profile has none, so it is answered before
  // the object is read.
  if (field.module) return resultNoAttr;
  auto v = static_cast<std::uint32_t>(*static_cast<VlanClassificationProfile const*>(object));
  // A lambda, so that key is dereferenced only by opEqual and opLess; the default test works on
  // the object alone.
  auto other = [&] { return static_cast<std::uint32_t>(*static_cast<VlanClassificationProfile const*>(key)); };
  switch (op) {
    // The default is the value 0, which the module record below names profile0.
    case opDiffersFromDefault: *static_cast<bool*>(result) = v != 0; return resultDone;
    case opEqual: *static_cast<bool*>(result) = v == other(); return resultDone;
    case opLess: *static_cast<bool*>(result) = v < other(); return resultDone;
    default: return resultUnsupported;
  }
}

// A profile's text is its enumerator's name.
Dulo::String profileText(VlanClassificationProfile const& p) {
  // The value is narrowed to one byte for the lookup. The enumerators run from 0 to 7, so each
  // fits; one above 255 would be cut, 256 becoming 0. The null pointer only carries the type to
  // vorlTypeOf.
  return Vorl::EnumType<std::uint8_t>::stringValue(
      static_cast<std::uint8_t>(p), vorlTypeOf(static_cast<VlanClassificationProfile*>(nullptr)));
}

Vorl::GenericIfImpl::GenericIfPtrMethods const* nodeInterface() {
  return &Vorl::GenericIfImpl::GenericIfPtrInterfaceMethods<Dulo::Node>::vtable_;
}

}  // namespace

const Dulo::ModuleInspectData vedeTypesModule = StandIn::module(
    &vedeTypesModule, "Hardware::Vede::Unused", 18,
    {{0, "Hardware::Vede::Status", 0x40, sizeof(Status), alignof(Status), {}, {},
      {nullptr, nullptr, nodeInterface(), nullptr, nullptr, nullptr}},
     {16, "Hardware::Vede::SystemCoreId", 0x1, 2, 2, {{"value", -7, 0}}, {},
      glue<SystemCoreId>()},
     {17, "Hardware::Vede::LocalCoreId", 0x1, 2, 2, {{"value", -7, 0}}, {},
      glue<LocalCoreId>()}});

const Dulo::ModuleInspectData vedeQosTypesModule = StandIn::module(
    &vedeQosTypesModule, "Hardware::Vede::Unused", 32,
    {{31, "Hardware::Vede::CosToTcHwProfileIndex", 0x1, 1, 1, {{"value", -5, 0}}, {},
      glue<CosToTcHwProfileIndex>()}});

// As in the two modules above, the number after the name is one more than the highest record
// number, here 36 for 35. The offsets of IvecFormat, 0 to 16 in steps of 4, are written by hand
// while its size comes from sizeof, so a changed layout must be followed here.
const Dulo::ModuleInspectData vlanTransCommonModule = StandIn::module(
    &vlanTransCommonModule, "Hardware::Vede::Unused", 36,
    {{1, "Hardware::Vede::VlanClassificationProfile", 0x10025, 4, 4, {},
      {{"profile0", 0}, {"profile1", 1}, {"profile2", 2}, {"profile3", 3},
       {"profile4", 4}, {"profile5", 5}, {"profile6", 6}, {"profile7", 7}},
      {nullptr, nullptr, &StandIn::SelfRendered<VlanClassificationProfile, &profileText>::fnTable,
       nullptr, &profileInspect, nullptr}},
     {18, "Hardware::Vede::IvecFormat", 0x1, sizeof(IvecFormat), alignof(IvecFormat),
      {{"tagsToRemove", -9, 0}, {"outerTagAction", -9, 4}, {"outerPriorityAction", -9, 8},
       {"innerTagAction", -9, 12}, {"innerPriorityAction", -9, 16}},
      {},
      glue<IvecFormat>()},
     {35, "Hardware::Vede::EthernetTagFormat", 0x1, 1, 1, {{"value", -5, 0}}, {},
      glue<EthernetTagFormat>()}});

namespace {
// The Vede type library registers its modules when it is loaded.
[[maybe_unused]] int const registered =
    (vedeTypesModule.loaded(), vedeQosTypesModule.loaded(), vlanTransCommonModule.loaded());
}  // namespace
