// Hardware: the chip models of the hardware type library.
#pragma once

#include <cstdint>
#include <iosfwd>

namespace Hardware {

// A chip model. This library knows the models 0 to 36 (their FAP
// generation, see Hardware::Vede::chipTypeToFapType).
enum class ChipType : std::uint8_t {};

inline constexpr std::uint8_t kLastChipType = 36;

// "chipType" and the model's number.
std::ostream& operator<<(std::ostream& os, ChipType const& chip);

}  // namespace Hardware
