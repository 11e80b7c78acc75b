#include "types/VedeCmicDmaTypes/VedeCmicDmaTypes.h"

namespace Hardware::Vede {

// The name's hash (the base library's string hash) exclusive-or the id,
// then Thomas Wang's 32-bit integer hash; the directories' maps and the
// key's value operations hash with it.
std::uint32_t CmicDmaRequestKey::hash() const {
  std::uint32_t x = Vorl::hashSingleAttr(0u, name_.view()) ^ id_;
  x = (x << 15) - x - 1;
  x ^= x >> 12;
  x *= 5;
  x ^= x >> 4;
  x *= 2057;
  x ^= x >> 16;
  return x;
}

// A key without a name is null, whatever its id.
bool CmicDmaRequestKey::null() const { return name_.empty(); }

}  // namespace Hardware::Vede
