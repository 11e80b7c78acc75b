/*
 * Prints a chip model, cast so that its number appears, not a character.
 */
#include "platform/Hardware.h"

#include <ostream>

namespace Hardware {

std::ostream& operator<<(std::ostream& os, ChipType const& chip) {
  return os << "chipType" << static_cast<unsigned>(chip);
}

}  // namespace Hardware
