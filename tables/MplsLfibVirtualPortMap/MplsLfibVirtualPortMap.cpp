// The range of an MPLS LFIB virtual port: 0 to 7, or 8 for none.
#include "tables/MplsLfibVirtualPortMap/MplsLfibVirtualPortMap.gen.h"

namespace Hardware::Vede {

void MplsLfibVirtualPortId::validate() const {
  if (value() > null())
    Dulo::RangeException::throwException(
        "Hardware::Vede::MplsLfibVirtualPortId::value < Hardware::Vede::MplsLfibVirtualPortId::min "
        "or > Hardware::Vede::MplsLfibVirtualPortId::null not allowed");
}

// The value itself, whatever the seed: a virtual port is mixed into the
// keys that hold it as its one byte.
std::uint32_t MplsLfibVirtualPortId::hash(std::uint32_t) const { return value(); }

}  // namespace Hardware::Vede
