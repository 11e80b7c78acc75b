#include "types/Jericho2InternalHeaders/Jericho2InternalHeaders.h"

namespace Hardware::Vede {

// The text form carries the header as its two wire bytes, "v0" and "v1",
// stored as they are read.
Ptch2B::Ptch2B(Vorl::CharRange& range) { readBytes(range, "Hardware::Vede::Ptch2B"); }

}  // namespace Hardware::Vede
