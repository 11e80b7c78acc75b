#include "types/CosToTcProfileTypes/CosToTcProfileTypes.h"

namespace Hardware::Vede {

// The key equality of the slice nodes' publications: equal 16-bit cores.
bool SystemCoreId::isEq(void const* a, void const* b) {
  return static_cast<SystemCoreId const*>(a)->value() == static_cast<SystemCoreId const*>(b)->value();
}

}  // namespace Hardware::Vede
