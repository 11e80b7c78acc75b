// Hardware::Vede: value types of the Vede type library that this library's
// units use (cores, FAP ids and ports, the chip status, VLAN-edit command
// formats and their keys). Its type modules (VedeTypes, VedeQosTypes,
// VlanTransCommon) are generated from platform/HardwareVede/HardwareVede.json;
// the generated header, included at the end, declares them and each type's
// vorlTypeOf.
#pragma once

#include <compare>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <unordered_map>

#include "platform/Dulo.h"
#include "platform/Hardware.h"
#include "platform/Obnet.h"
#include "platform/Vorl.h"

namespace Hardware::Vede {

// A number with equality and order; Tag, the derived class, keeps the
// kinds apart. isEq is the key equality handed to subscribers.
template <class Tag, class U>
class SmallNumber {
 public:
  constexpr SmallNumber() = default;
  explicit constexpr SmallNumber(U v) : value_(v) {}
  constexpr U value() const { return value_; }
  static bool isEq(void const* a, void const* b) {
    return static_cast<Tag const*>(a)->value() == static_cast<Tag const*>(b)->value();
  }
  friend constexpr bool operator==(SmallNumber, SmallNumber) = default;
  friend constexpr auto operator<=>(SmallNumber, SmallNumber) = default;

 protected:
  U value_ = 0;
};

// A core of the system: 16 bits.
class SystemCoreId : public SmallNumber<SystemCoreId, std::uint16_t> {
 public:
  using SmallNumber::SmallNumber;
  explicit SystemCoreId(Vorl::CharRange& range)
      : SmallNumber(Vorl::deserializeAttr<std::uint16_t>(range, "value")) {}
};

// A core within one device: 0 to 5, 6 being the null core (the default).
class LocalCoreId : public SmallNumber<LocalCoreId, std::uint16_t> {
 public:
  static constexpr std::uint16_t kNull = 6;
  static constexpr char const* kRangeMessage =
      "Hardware::Vede::LocalCoreId::value < Hardware::Vede::LocalCoreId::min or > "
      "Hardware::Vede::LocalCoreId::null not allowed";

  static constexpr bool kHashAsOwnBytes = true;
  constexpr LocalCoreId() : SmallNumber(kNull) {}
  static LocalCoreId checked(std::uint16_t v) { return LocalCoreId(v); }
  explicit LocalCoreId(std::uint16_t v) : SmallNumber(v) { check(); }
  explicit LocalCoreId(Vorl::CharRange& range)
      : SmallNumber(Vorl::deserializeAttr<std::uint16_t>(range, "value")) {
    check();
  }

 private:
  void check() const {
    if (value_ > kNull) Dulo::RangeException::throwException(kRangeMessage);
  }
};

// The hardware index of a CoS-to-TC profile: 8 bits, 4 by default.
class CosToTcHwProfileIndex : public SmallNumber<CosToTcHwProfileIndex, std::uint8_t> {
 public:
  constexpr CosToTcHwProfileIndex() : SmallNumber(4) {}
  explicit constexpr CosToTcHwProfileIndex(std::uint8_t v) : SmallNumber(v) {}
  explicit CosToTcHwProfileIndex(Vorl::CharRange& range)
      : SmallNumber(Vorl::deserializeAttr<std::uint8_t>(range, "value")) {}
};

// A FAP device: 16 bits, 0 to 2048, 2048 being the null device. The port map
// keeps entries shared by all devices under kShared. Its text form is its
// number; text and checked() refuse a number above kNull.
class FapId : public SmallNumber<FapId, std::uint16_t> {
 public:
  static constexpr std::uint16_t kShared = 2047;
  static constexpr std::uint16_t kNull = 2048;
  static constexpr char const* kRangeMessage =
      "Hardware::Vede::FapId::value < Hardware::Vede::FapId::min or > "
      "Hardware::Vede::FapId::null not allowed";
  static constexpr bool kHashAsOwnBytes = true;
  using SmallNumber::SmallNumber;
  explicit FapId(Vorl::CharRange& range)
      : SmallNumber(checked(Vorl::deserializeAttr<std::uint16_t>(range, "value")).value()) {}
  static FapId checked(std::uint16_t v) {
    if (v > kNull) Dulo::RangeException::throwException(kRangeMessage);
    return FapId(v);
  }
};

// A port within a FAP device: 32 bits.
class FapPortId : public SmallNumber<FapPortId, std::uint32_t> {
 public:
  using SmallNumber::SmallNumber;
};

// The FAP generation of a chip; 0 is also what an absent entry answers.
enum class FapType : std::uint8_t {
  fapTypeNone_ = 0,
  fapTypeGen1_ = 1,
  fapTypeJericho_ = 2,
  fapTypeJericho2_ = 3,
  fapTypeGen4_ = 4,
  fapTypeGen5_ = 5,
};
std::ostream& operator<<(std::ostream& os, FapType const& fapType);

// The FAP generation of a chip model, or nothing for a model this library
// does not know.
constexpr std::optional<FapType> fapTypeOf(ChipType chip) {
  unsigned c = static_cast<unsigned>(chip);
  if (c == 0) return FapType::fapTypeNone_;
  if (c <= 3) return FapType::fapTypeGen1_;
  if (c <= 8) return FapType::fapTypeJericho_;
  if (c <= 16) return FapType::fapTypeJericho2_;
  if (c <= 26) return FapType::fapTypeGen4_;
  if (c <= 28) return FapType::fapTypeGen5_;
  if (c <= kLastChipType) return FapType::fapTypeGen4_;
  return std::nullopt;
}

// The same; a model it does not know stops the process.
FapType chipTypeToFapType(ChipType chip);

// Key of the status's port map.
struct PortMap {
  FapId fapId;
  FapPortId fapPortId;
  LocalCoreId localCoreId;

  std::uint32_t hash(std::uint32_t seed) const {
    Vorl::Hash h(seed);
    h.hashMix<2>(fapId.value());
    h.hashMix<4>(fapPortId.value());
    h.hashMix<2>(localCoreId.value());
    return h.result();
  }
  friend bool operator==(PortMap const&, PortMap const&) = default;
};

// The Vede chip status, as far as the port-map lookups read it: the FAP
// generation and core count of each FAP device, and the interface mapped to
// each (FAP, port, core).
class Status : public Dulo::Node {
 public:
  Status() = default;
  ~Status() override;
  static void operator delete(void* p);
  Vorl::VorlType typeData() const override;
  static inline Vorl::AllocTrackTypeInfo* memAllocationTracker_ = nullptr;

  // Lookups answer the stored value, or 0 / the empty-name interface.
  FapType fapType(FapId id) const;
  std::uint16_t fapNumCores(FapId id) const;
  Obnet::IntfId portMapToIntfId(PortMap const& key) const;

  void fapTypeIs(FapId id, FapType t) { fapType_[id.value()] = t; }
  void fapNumCoresIs(FapId id, std::uint16_t n) { fapNumCores_[id.value()] = n; }
  void portMapToIntfIdIs(PortMap const& key, Obnet::IntfId intf) { portMapToIntfId_[key] = intf; }
  void portMapToIntfIdDel(PortMap const& key) { portMapToIntfId_.erase(key); }

  // How many port-map lookups have been made (tests).
  std::uint64_t portMapLookups() const { return lookups_; }

 private:
  struct PortMapHash {
    std::size_t operator()(PortMap const& k) const { return k.hash(0); }
  };
  std::unordered_map<std::uint16_t, FapType> fapType_;
  std::unordered_map<std::uint16_t, std::uint16_t> fapNumCores_;
  std::unordered_map<PortMap, Obnet::IntfId, PortMapHash> portMapToIntfId_;
  mutable std::uint64_t lookups_ = 0;
};
Dulo::Ptr<Status> statusFactory();

// A VLAN classification profile: an enumeration held in 32 bits, 0 to 7.
enum class VlanClassificationProfile : std::uint32_t {};
// A profile's name or number at the cursor; raises Dulo::RangeException for
// a value that is no profile.
VlanClassificationProfile sequenceToValue(Vorl::CharRange& range, VlanClassificationProfile*);

// An Ethernet tag format: outer TPID index in bits 3-4, the priority-tagged
// flag in bit 2, inner TPID index in bits 0-1 (0 to 31).
class EthernetTagFormat {
 public:
  static constexpr std::uint8_t kMax = 31;

  constexpr EthernetTagFormat() = default;
  explicit constexpr EthernetTagFormat(std::uint8_t v) : value_(v) {}
  explicit EthernetTagFormat(Vorl::CharRange& range);

  constexpr std::uint8_t value() const { return value_; }
  static bool isEq(void const* a, void const* b) {
    return static_cast<EthernetTagFormat const*>(a)->value_ ==
           static_cast<EthernetTagFormat const*>(b)->value_;
  }
  friend constexpr bool operator==(EthernetTagFormat, EthernetTagFormat) = default;
  friend constexpr auto operator<=>(EthernetTagFormat, EthernetTagFormat) = default;

 private:
  std::uint8_t value_ = 0;
};

// A VLAN-edit command format: five fields of 32 bits, in this order.
class IvecFormat {
 public:
  constexpr IvecFormat() = default;
  constexpr IvecFormat(std::uint32_t tagsToRemove, std::uint32_t outerTagAction,
                       std::uint32_t outerPriorityAction, std::uint32_t innerTagAction,
                       std::uint32_t innerPriorityAction)
      : fields_{tagsToRemove, outerTagAction, outerPriorityAction, innerTagAction,
                innerPriorityAction} {}
  explicit IvecFormat(Vorl::CharRange& range);

  std::uint32_t tagsToRemove() const { return fields_[0]; }
  void tagsToRemoveIs(std::uint8_t n) { fields_[0] = n; }
  std::uint32_t field(unsigned position) const { return fields_[position]; }

  std::uint32_t hash(std::uint32_t seed) const {
    Vorl::Hash h(seed);
    for (std::uint32_t f : fields_) h.hashMix<4>(f);
    return h.result();
  }
  static bool isEq(void const* a, void const* b) {
    return *static_cast<IvecFormat const*>(a) == *static_cast<IvecFormat const*>(b);
  }
  friend bool operator==(IvecFormat const&, IvecFormat const&) = default;
  friend std::strong_ordering operator<=>(IvecFormat const&, IvecFormat const&) = default;

 private:
  std::uint32_t fields_[5] = {0, 0, 0, 0, 0};
};

// ------------------------------------------ types of the table records

// A number of Min to Max, Default by default; the constructors from a number
// and from text refuse another with Tag::kRangeMessage.
template <class Tag, class U, U Min, U Max, U Default>
class RangedNumber : public SmallNumber<Tag, U> {
 public:
  constexpr RangedNumber() : SmallNumber<Tag, U>(Default) {}
  explicit RangedNumber(U v) : SmallNumber<Tag, U>(v) { check(); }
  explicit RangedNumber(Vorl::CharRange& range)
      : SmallNumber<Tag, U>(Vorl::deserializeAttr<U>(range, "value")) {
    check();
  }
  static Tag checked(U v) { return Tag(v); }

 private:
  void check() const {
    bool below = false;
    if constexpr (Min > 0) below = this->value_ < Min;
    if (below || this->value_ > Max) Dulo::RangeException::throwException(Tag::kRangeMessage);
  }
};

// A system port: 2 to 32767, 32767 being the null port (the default).
class SystemPhyPortId : public RangedNumber<SystemPhyPortId, std::uint16_t, 2, 32767, 32767> {
 public:
  static constexpr char const* kRangeMessage =
      "Hardware::Vede::SystemPhyPortId::value < Hardware::Vede::SystemPhyPortId::min or > "
      "Hardware::Vede::SystemPhyPortId::null not allowed";
  static constexpr bool kHashAsOwnBytes = true;
  using RangedNumber::RangedNumber;
};

// An out-LIF (outgoing logical interface): 32 bits, all ones for none.
class Outlif : public SmallNumber<Outlif, std::uint32_t> {
 public:
  static constexpr std::uint32_t kNone = 0xffffffff;
  constexpr Outlif() : SmallNumber(kNone) {}
  explicit constexpr Outlif(std::uint32_t v) : SmallNumber(v) {}
  explicit Outlif(Vorl::CharRange& range)
      : SmallNumber(Vorl::deserializeAttr<std::uint32_t>(range, "value")) {}
  // A table keyed by out-LIFs hashes and orders by the number alone.
  std::uint32_t singleAttr() const { return value(); }
};

// The key of a local out-LIF: the FAP and core it is allocated on, the
// out-LIF, and its VLAN and flags words (20 bytes, all zero by default).
// Text form "Hardware::Vede::LocalOutLifKey(fapId=..., ..., flags=...)".
class LocalOutLifKey {
 public:
  LocalOutLifKey() = default;
  LocalOutLifKey(std::uint32_t fapId, std::uint32_t coreId, std::uint32_t localOutLif,
                 std::uint32_t vlan, std::uint32_t flags)
      : f_{fapId, coreId, localOutLif, vlan, flags} {}
  explicit LocalOutLifKey(Vorl::CharRange& range);

  std::uint32_t field(unsigned i) const { return f_[i]; }
  static bool isEq(void const* a, void const* b);
  friend bool operator==(LocalOutLifKey const& a, LocalOutLifKey const& b) { return isEq(&a, &b); }

 private:
  std::uint32_t f_[5] = {};
};

namespace Counters {

// A traffic class of the counters: 0 to 55, 56 standing for all of them
// (the default).
class TrafficClass : public RangedNumber<TrafficClass, std::uint8_t, 0, 56, 56> {
 public:
  static constexpr std::uint8_t kAll = 56;
  static constexpr char const* kRangeMessage =
      "Hardware::Vede::Counters::TrafficClass::value < Hardware::Vede::Counters::TrafficClass::min "
      "or > Hardware::Vede::Counters::TrafficClass::all not allowed";
  using RangedNumber::RangedNumber;
};

}  // namespace Counters

}  // namespace Hardware::Vede

#include "platform/HardwareVede/HardwareVede.gen.h"
