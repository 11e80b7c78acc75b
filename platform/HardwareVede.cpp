/*
 * Answers lookups in the chip status, maps chip models to FAP generations, and builds Vede value
 * types from text. The status maps are filled through the setters in the header, and a key that
 * was not set gets a default answer instead of an error. An unknown chip model ends in an
 * assertion, while a tag format out of range raises.
 */
#include "platform/HardwareVede.h"

#include <ostream>
#include <sstream>

namespace Hardware::Vede {

namespace {
// Indexed by the enumerator's value, so the order must match FapType: 3 prints fapTypeJericho2_.
constexpr char const* kFapTypeNames[] = {"fapTypeNone_",     "fapTypeGen1_", "fapTypeJericho_",
                                         "fapTypeJericho2_", "fapTypeGen4_", "fapTypeGen5_"};
}  // namespace

std::ostream& operator<<(std::ostream& os, FapType const& fapType) {
  auto v = static_cast<unsigned>(fapType);
  // A value past the table, such as 6, prints as fapType6 instead of reading beyond the array.
  if (v < std::size(kFapTypeNames)) return os << kFapTypeNames[v];
  return os << "fapType" << v;
}

// Model 37 is above kLastChipType, so fapTypeOf answers nothing and the message reads "Unhandled
// chipType chipType37".
FapType chipTypeToFapType(ChipType chip) {
  if (auto t = fapTypeOf(chip)) return *t;
  std::ostringstream m;
  m << "Unhandled chipType " << chip;
  Vorl::sassertFail("false", m.str(), "VedeTypes", 51,
                    "constexpr Hardware::Vede::FapType chipTypeToFapType(Hardware::ChipType)");
}

// ------------------------------------------------------------------ status

Status::~Status() { nodeFlagSet(Dulo::Node::kFlag29, false); }

void Status::operator delete(void* p) { Dulo::Impl::releaseCreated<Status>(p); }

Vorl::VorlType Status::typeData() const { return vorlTypeOf(this); }

FapType Status::fapType(FapId id) const {
  auto it = fapType_.find(id.value());
  return it == fapType_.end() ? FapType::fapTypeNone_ : it->second;
}

std::uint16_t Status::fapNumCores(FapId id) const {
  auto it = fapNumCores_.find(id.value());
  return it == fapNumCores_.end() ? 0 : it->second;
}

Obnet::IntfId Status::portMapToIntfId(PortMap const& key) const {
  // Counted before the search, so misses count too; lookups_ is mutable because this method is
  // const.
  ++lookups_;
  auto it = portMapToIntfId_.find(key);
  return it == portMapToIntfId_.end() ? Obnet::IntfId() : it->second;
}

Dulo::Ptr<Status> statusFactory() { return Dulo::Impl::created<Status>(); }

// ------------------------------------------------------- text constructors

VlanClassificationProfile sequenceToValue(Vorl::CharRange& range, VlanClassificationProfile*) {
  auto const type = vorlTypeOf(static_cast<VlanClassificationProfile*>(nullptr));
  return static_cast<VlanClassificationProfile>(
      Vorl::EnumType<std::uint8_t>::sequenceToValue(range, type));
}

EthernetTagFormat::EthernetTagFormat(Vorl::CharRange& range)
    : value_(Vorl::deserializeAttr<std::uint8_t>(range, "value")) {
  // 31 passes, 32 raises.
  if (value_ > kMax)
    Dulo::RangeException::throwException(
        "Hardware::Vede::EthernetTagFormat::value < Hardware::Vede::EthernetTagFormat::min or > "
        "Hardware::Vede::EthernetTagFormat::max not allowed");
}

// Braced initializers are evaluated left to right, which keeps the five reads from the shared
// range in the order of the text.
IvecFormat::IvecFormat(Vorl::CharRange& range)
    : fields_{Vorl::desAttrPre<std::uint32_t>(range, "Hardware::Vede::IvecFormat", "tagsToRemove"),
              Vorl::desAttrIntra<std::uint32_t>(range, "outerTagAction"),
              Vorl::desAttrIntra<std::uint32_t>(range, "outerPriorityAction"),
              Vorl::desAttrIntra<std::uint32_t>(range, "innerTagAction"),
              Vorl::desAttrPost<std::uint32_t>(range, "innerPriorityAction")} {}

}  // namespace Hardware::Vede
