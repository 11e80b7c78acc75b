#include "types/LlvpIvecTypes/LlvpIvecTypes.h"

#include <fmt/format.h>

namespace Hardware::Vede {

std::uint32_t LlvpIvecFormatKey::hash(std::uint32_t seed) const {
  Vorl::Hash h(seed);
  h.hashMix<4>(static_cast<std::uint32_t>(vlanClassificationProfile_));
  h.hashMix<4>(Vorl::hashSingleAttr(0u, ethernetTagFormat_.value()));
  return h.result();
}

namespace {

// The four formats the table uses.
IvecFormat format(unsigned n) {
  switch (n) {
    case 1: return IvecFormat(1, 0, 0, 0, 0);  // one tag removed, nothing else set
    case 2: return IvecFormat(0, 2, 0, 2, 0);
    case 3: return IvecFormat(0, 2, 0, 4, 0);
    default: return IvecFormat();
  }
}

struct Cell {
  unsigned byDefault, tagPopPush;
};

// The table by profile and outer TPID (profile 2 has no entries); one cell
// holds for both priority flags and every inner TPID, but for profile 4 with
// outer TPID 1, where the inner TPID decides.
Cell cellOf(unsigned profile, unsigned outer, unsigned inner) {
  static constexpr Cell kCells[8][4] = {
      {{0, 0}, {0, 0}, {0, 0}, {0, 0}},  // 0
      {{0, 0}, {0, 1}, {0, 0}, {0, 0}},  // 1
      {},                                // 2: none
      {{2, 0}, {3, 0}, {3, 0}, {2, 0}},  // 3
      {{0, 0}, {0, 1}, {1, 0}, {0, 0}},  // 4
      {{2, 0}, {2, 0}, {3, 0}, {2, 0}},  // 5
      {{2, 0}, {3, 0}, {3, 0}, {2, 0}},  // 6
      {{2, 0}, {2, 0}, {3, 0}, {2, 0}},  // 7
  };
  if (profile == 4 && outer == 1 && (inner == 0 || inner == 3)) return {1, 1};
  return kCells[profile][outer];
}

// Each format's keys, from a forward map into its reverse map: the stored
// set of the format (or an empty one) with the key added, stored back.
template <class Forward, class Get, class Set>
void buildReverse(Forward const& forward, Get get, Set set) {
  forward.forEach([&](auto const& member) {
    LlvpIvecFormatKeySet keys = get(member.value_);
    keys.ivecFormatKeyIs(member.key());
    set(member.value_, keys);
  });
}

}  // namespace

void LlvpIvecFormats::addEntry(VlanClassificationProfile const& vlanClassificationProfile,
                               std::uint8_t outerTpid, std::uint8_t isPriority,
                               std::uint8_t innerTpid, IvecFormat const& ivecFormatDefault,
                               IvecFormat const& ivecFormatTagPopPush) {
  // Only the low two, one and two bits of the arguments count.
  EthernetTagFormat tagFormat(static_cast<std::uint8_t>(((outerTpid << 3) & 0x18) |
                                                       ((isPriority << 2) & 0x04) | (innerTpid & 0x03)));
  LlvpIvecFormatKey key(vlanClassificationProfile, tagFormat);
  ivecFormatDefaultIs(key, ivecFormatDefault);
  ivecFormatTagPopPushIs(key, ivecFormatTagPopPush);
}

void LlvpIvecFormats::handleInitialized() {
  for (unsigned profile = 0; profile < 8; ++profile) {
    if (profile == 2) continue;
    for (unsigned outer = 0; outer < 4; ++outer)
      for (unsigned priority = 0; priority < 2; ++priority)
        for (unsigned inner = 0; inner < 4; ++inner) {
          Cell c = cellOf(profile, outer, inner);
          addEntry(VlanClassificationProfile(profile), static_cast<std::uint8_t>(outer),
                   static_cast<std::uint8_t>(priority), static_cast<std::uint8_t>(inner),
                   format(c.byDefault), format(c.tagPopPush));
        }
  }
  using Keys = LlvpIvecFormatKeySet;
  buildReverse(
      ivecFormatDefault_, [this](IvecFormat const& f) { return ivecFormatKeySetDefault(f); },
      [this](IvecFormat const& f, Keys const& k) { ivecFormatKeySetDefaultIs(f, k); });
  buildReverse(
      ivecFormatTagPopPush_, [this](IvecFormat const& f) { return ivecFormatKeySetTagPopPush(f); },
      [this](IvecFormat const& f, Keys const& k) { ivecFormatKeySetTagPopPushIs(f, k); });
}

// A key that is not in the table is no format: refused with an error (it
// may come from outside input through the runtime) rather than asserted.
IvecFormat LlvpIvecFormats::ivecFormat(LlvpIvecFormatKey const& ivecFormatKey,
                                       bool tagPopPushEnabled) const {
  if (tagPopPushEnabled ? ivecFormatTagPopPushHas(ivecFormatKey) : ivecFormatDefaultHas(ivecFormatKey))
    return tagPopPushEnabled ? ivecFormatTagPopPush(ivecFormatKey) : ivecFormatDefault(ivecFormatKey);
  Dulo::RuntimeException::throwException(Dulo::String(fmt::format(
      "{}: Accessing an LLVP table entry not programmed by LlvpSm: {}",
      tagPopPushEnabled ? "ivecFormatTagPopPushHas( ivecFormatKey )" : "ivecFormatDefaultHas( ivecFormatKey )",
      ivecFormatKey)));
}

LlvpIvecFormatKeySet LlvpIvecFormats::llvpIvecFormatKeySet(IvecFormat const& ivecFormat,
                                                          bool tagPopPushEnabled) const {
  return tagPopPushEnabled ? ivecFormatKeySetTagPopPush(ivecFormat) : ivecFormatKeySetDefault(ivecFormat);
}

}  // namespace Hardware::Vede
