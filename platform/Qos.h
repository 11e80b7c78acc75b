// Qos: the quality-of-service type library, as far as our records use it.
// Its type module (QosTypes) is generated from platform/Qos/Qos.json; the
// generated header, included at the end, declares it and vorlTypeOf.
#pragma once

#include <compare>
#include <utility>

#include "platform/Dulo.h"
#include "platform/Vorl.h"

struct QosTypesModuleRecords;

namespace Qos {

// The name of a CoS-to-TC profile; the empty name is the default.
class CosToTcProfileName {
 public:
  CosToTcProfileName() = default;
  explicit CosToTcProfileName(Dulo::String name) : value_(std::move(name)) {}
  explicit CosToTcProfileName(Vorl::CharRange& range)
      : value_(Vorl::deserializeAttr<Dulo::String>(range, "value")) {}

  Dulo::String const& value() const { return value_; }
  bool empty() const { return value_.empty(); }

  static bool isEq(void const* a, void const* b) {
    return static_cast<CosToTcProfileName const*>(a)->value_ ==
           static_cast<CosToTcProfileName const*>(b)->value_;
  }
  friend bool operator==(CosToTcProfileName const& a, CosToTcProfileName const& b) {
    return a.value_ == b.value_;
  }
  friend std::strong_ordering operator<=>(CosToTcProfileName const& a,
                                          CosToTcProfileName const& b) {
    return a.value_.view().compare(b.value_.view()) <=> 0;
  }

 private:
  friend struct ::QosTypesModuleRecords;  // reads the field's offset
  Dulo::String value_;
};

}  // namespace Qos

#include "platform/Qos/Qos.gen.h"
