// The Vede types that table records hold.
#include <cstring>

#include "platform/HardwareVede.h"

namespace Hardware::Vede {

namespace {
// The order counts: the constructor stores the field named at index i in f_[i].
constexpr char const* kLocalOutLifFields[] = {"fapId", "coreId", "localOutLif", "vlan", "flags"};
}  // namespace

// Consumes the fields strictly in table order: the first call also takes the type's name, the last
// one ends the value, and the three between use the middle form.
LocalOutLifKey::LocalOutLifKey(Vorl::CharRange& range) {
  f_[0] = Vorl::desAttrPre<std::uint32_t>(range, "Hardware::Vede::LocalOutLifKey", kLocalOutLifFields[0]);
  for (unsigned i = 1; i < 4; ++i) f_[i] = Vorl::desAttrIntra<std::uint32_t>(range, kLocalOutLifFields[i]);
  f_[4] = Vorl::desAttrPost<std::uint32_t>(range, kLocalOutLifFields[4]);
}

bool LocalOutLifKey::isEq(void const* a, void const* b) {
  return std::memcmp(static_cast<LocalOutLifKey const*>(a)->f_, static_cast<LocalOutLifKey const*>(b)->f_,
                     sizeof(f_)) == 0;
}

}  // namespace Hardware::Vede
