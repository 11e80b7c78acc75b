/*
 * Hashes numbers and text to 32 bits in the manner of MurmurHash3: mix folds in one 32-bit word at
 * a time, then finish adds the length and spreads the bits.
 */
#include "types/KeyHash.h"

#include "platform/Dulo.h"

namespace Vorl::Gen {

namespace {
std::uint32_t mix(std::uint32_t h, std::uint32_t k) {
  k *= 0xcc9e2d51u;
  k = (k << 15) | (k >> 17);
  k *= 0x1b873593u;
  h ^= k;
  h = (h << 13) | (h >> 19);
  return h * 5 + 0xe6546b64u;
}
std::uint32_t finish(std::uint32_t h, std::uint32_t len) {
  h ^= len;
  h ^= h >> 16;
  h *= 0x85ebca6bu;
  h ^= h >> 13;
  h *= 0xc2b2ae35u;
  return h ^ (h >> 16);
}
}  // namespace

std::uint32_t processSeed() {
  // Drawn once, on the first call; hashes seeded with it agree within the process but must not be
  // stored or compared across processes.
  static std::uint32_t const seed = static_cast<std::uint32_t>(Dulo::Random::rand64());
  return seed;
}

std::uint32_t hashScalar(std::uint32_t seed, std::uint64_t value, unsigned bytes) {
  std::uint32_t h = mix(seed, static_cast<std::uint32_t>(value));
  // A width of 4 or less leaves the high half out.
  if (bytes > 4) h = mix(h, static_cast<std::uint32_t>(value >> 32));
  return finish(h, bytes);
}

std::uint32_t hashText(std::uint32_t seed, std::string_view text) {
  std::uint32_t h = seed;
  std::size_t i = 0;
  for (; i + 4 <= text.size(); i += 4) {
    std::uint32_t k = std::uint32_t(std::uint8_t(text[i])) |
                      std::uint32_t(std::uint8_t(text[i + 1])) << 8 |
                      std::uint32_t(std::uint8_t(text[i + 2])) << 16 |
                      std::uint32_t(std::uint8_t(text[i + 3])) << 24;
    h = mix(h, k);
  }
  std::uint32_t k = 0;
  for (unsigned s = 0; i < text.size(); ++i, s += 8) k |= std::uint32_t(std::uint8_t(text[i])) << s;
  // For "abcde" the loop mixes 0x64636261 and the tail is 0x65. A tail of zero bytes is not mixed,
  // so only the length in finish records it.
  if (k) h = mix(h, k);
  return finish(h, static_cast<std::uint32_t>(text.size()));
}

}  // namespace Vorl::Gen
