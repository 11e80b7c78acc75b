// FlexCounters: the flexible-counter library, as far as table records use it:
// `FlexCounters::CounterIndex`, type 0 of the CounterIndex module, and
// `FlexCounters::FeatureId`, type 0 of the FeatureId module.
// The type modules are generated from platform/FlexCounters/FlexCounters.json; the
// generated header, included at the end, declares them and each type's
// vorlTypeOf.
#pragma once

#include <compare>
#include <cstdint>

#include "platform/Dulo.h"
#include "platform/Vorl.h"

namespace FlexCounters {

// A counter in the counter engine: one 64-bit number, 0 (no counter) by
// default. Its text form is the number.
class CounterIndex {
 public:
  constexpr CounterIndex() = default;
  explicit constexpr CounterIndex(std::uint64_t v) : value_(v) {}
  explicit CounterIndex(Vorl::CharRange& range)
      : value_(Vorl::deserializeAttr<std::uint64_t>(range, "value")) {}

  constexpr std::uint64_t value() const { return value_; }
  static bool isEq(void const* a, void const* b) {
    return static_cast<CounterIndex const*>(a)->value_ == static_cast<CounterIndex const*>(b)->value_;
  }
  friend bool operator==(CounterIndex const&, CounterIndex const&) = default;
  friend std::strong_ordering operator<=>(CounterIndex const&, CounterIndex const&) = default;

 private:
  std::uint64_t value_ = 0;
};

// The counter feature of a counter table: one byte. Its text form is the
// number.
class FeatureId {
 public:
  constexpr FeatureId() = default;
  explicit constexpr FeatureId(std::uint8_t v) : value_(v) {}
  explicit FeatureId(Vorl::CharRange& range)
      : value_(Vorl::deserializeAttr<std::uint8_t>(range, "value")) {}

  constexpr std::uint8_t value() const { return value_; }
  static bool isEq(void const* a, void const* b) {
    return static_cast<FeatureId const*>(a)->value_ == static_cast<FeatureId const*>(b)->value_;
  }
  friend bool operator==(FeatureId const&, FeatureId const&) = default;
  friend std::strong_ordering operator<=>(FeatureId const&, FeatureId const&) = default;

 private:
  std::uint8_t value_ = 0;
};
static_assert(sizeof(FeatureId) == 1);

}  // namespace FlexCounters

#include "platform/FlexCounters/FlexCounters.gen.h"
