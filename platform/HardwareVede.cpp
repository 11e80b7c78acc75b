#include "platform/HardwareVede.h"

#include <ostream>
#include <sstream>

#include "base/Ptr.h"
#include "platform/StandIn.h"

namespace Hardware::Vede {

namespace {
constexpr char const* kFapTypeNames[] = {"fapTypeNone_",     "fapTypeGen1_", "fapTypeJericho_",
                                         "fapTypeJericho2_", "fapTypeGen4_", "fapTypeGen5_"};
}  // namespace

std::ostream& operator<<(std::ostream& os, FapType const& fapType) {
  auto v = static_cast<unsigned>(fapType);
  if (v < std::size(kFapTypeNames)) return os << kFapTypeNames[v];
  return os << "fapType" << v;
}

FapType chipTypeToFapType(ChipType chip) {
  if (auto t = fapTypeOf(chip)) return *t;
  std::ostringstream m;
  m << "Unhandled chipType " << chip;
  Vorl::sassertFail("false", m.str(), "VedeTypes", 51,
                    "constexpr Hardware::Vede::FapType chipTypeToFapType(Hardware::ChipType)");
}

// ------------------------------------------------------------------ status

Status::~Status() { nodeFlagSet(Dulo::Node::kFlag29, false); }

void Status::operator delete(void* p) { Dulo::releaseCreated<Status>(p); }

Vorl::VorlType Status::typeData() const { return {&vedeTypesModule, 0}; }

FapType Status::fapType(FapId id) const {
  auto it = fapType_.find(id.value());
  return it == fapType_.end() ? FapType::fapTypeNone_ : it->second;
}

std::uint16_t Status::fapNumCores(FapId id) const {
  auto it = fapNumCores_.find(id.value());
  return it == fapNumCores_.end() ? 0 : it->second;
}

Obnet::IntfId Status::portMapToIntfId(PortMap const& key) const {
  ++lookups_;
  auto it = portMapToIntfId_.find(key);
  return it == portMapToIntfId_.end() ? Obnet::IntfId() : it->second;
}

Dulo::Ptr<Status> statusFactory() { return Dulo::ptrIsImpl<Status>(); }

// ------------------------------------------------------- text constructors

VlanClassificationProfile sequenceToValue(Vorl::CharRange& range, VlanClassificationProfile*) {
  return static_cast<VlanClassificationProfile>(
      Vorl::EnumType<std::uint8_t>::sequenceToValue(range, Vorl::VorlType{&vlanTransCommonModule, 1}));
}

EthernetTagFormat::EthernetTagFormat(Vorl::CharRange& range)
    : value_(Vorl::deserializeAttr<std::uint8_t>(range, "value")) {
  if (value_ > kMax)
    Dulo::RangeException::throwException(
        "Hardware::Vede::EthernetTagFormat::value < Hardware::Vede::EthernetTagFormat::min or > "
        "Hardware::Vede::EthernetTagFormat::max not allowed");
}

IvecFormat::IvecFormat(Vorl::CharRange& range)
    : fields_{Vorl::desAttrPre<std::uint32_t>(range, "Hardware::Vede::IvecFormat", "tagsToRemove"),
              Vorl::desAttrIntra<std::uint32_t>(range, "outerTagAction"),
              Vorl::desAttrIntra<std::uint32_t>(range, "outerPriorityAction"),
              Vorl::desAttrIntra<std::uint32_t>(range, "innerTagAction"),
              Vorl::desAttrPost<std::uint32_t>(range, "innerPriorityAction")} {}

}  // namespace Hardware::Vede

// ----------------------------------------------------------- type modules

namespace {

using namespace Hardware::Vede;

template <class T>
constexpr Dulo::Inspect::InterfaceRecord glue() {
  return StandIn::Glue<T>::interface();
}

// Whole-value operations of a profile: the runtime's enumeration glue for a
// value held in 32 bits.
std::uint8_t profileInspect(void* result, void* object, Dulo::FieldDescriptor field,
                            std::uint8_t op, void* key, void*) {
  using namespace Dulo::Inspect;
  if (field.module) return resultNoAttr;
  auto v = static_cast<std::uint32_t>(*static_cast<VlanClassificationProfile const*>(object));
  auto other = [&] { return static_cast<std::uint32_t>(*static_cast<VlanClassificationProfile const*>(key)); };
  switch (op) {
    case opDiffersFromDefault: *static_cast<bool*>(result) = v != 0; return resultDone;
    case opEqual: *static_cast<bool*>(result) = v == other(); return resultDone;
    case opLess: *static_cast<bool*>(result) = v < other(); return resultDone;
    default: return resultUnsupported;
  }
}

// A profile's text is its enumerator's name.
Dulo::String profileText(VlanClassificationProfile const& p) {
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
