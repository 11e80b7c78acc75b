// The type runtime's hashing: byte runs and the process seed.
#include "platform/Vorl.h"

namespace Vorl {

void Hash::hashBytes(void const* data, std::size_t n) {
  auto const* p = static_cast<unsigned char const*>(data);
  for (; n >= 8; n -= 8, p += 8) {
    std::uint64_t bits;
    std::memcpy(&bits, p, 8);
    mixWord(bits, 8);
  }
  if (n > 0) {
    std::uint64_t bits = 0;
    std::memcpy(&bits, p, n);
    mixWord(bits, static_cast<unsigned>(n));
  }
}

namespace HashHelper {

std::uint32_t hashSeed32() {
  static std::uint32_t const seed = static_cast<std::uint32_t>(Dulo::Random::rand64());
  return seed;
}

}  // namespace HashHelper
}  // namespace Vorl
