// The factories of the value-type units' node and entity types are exported:
// each resolves by its mangled name from the library itself.
#include <gtest/gtest.h>

#include "support/LibrarySymbols.h"

namespace {

TEST(ValueTypeFactories, ResolveFromTheLibrary) {
  static char const* const symbols[] = {
      "_ZN8Hardware4Vede22fidClassInfoMapFactoryEv",
      "_ZN6Halite32cosToTcProfileSliceConfigFactoryEv",
      "_ZN6Halite32cosToTcProfileSliceStatusFactoryEv",
      "_ZN8Hardware4Vede29fe1600McastTableMemoryFactoryEv",
      "_ZN8Hardware4Vede35fe1600McastTableUpdateMemoryFactoryEv",
      "_ZN8Hardware4Vede29fe3200McastTableMemoryFactoryEv",
      "_ZN8Hardware4Vede35fe3200McastTableUpdateMemoryFactoryEv",
      "_ZN8Hardware4Vede28ramonMcastTableMemoryFactoryEv",
      "_ZN8Hardware4Vede34ramonMcastTableUpdateMemoryFactoryEv",
      "_ZN8Hardware4Vede29ramon3McastTableMemoryFactoryEv",
      "_ZN8Hardware4Vede35ramon3McastTableUpdateMemoryFactoryEv",
      "_ZN8Hardware4Vede22llvpIvecFormatsFactoryEv",
      // (key, request), (name), (key, statusVersion), (name)
      "_ZN8Hardware4Vede27cmicDmaRequestConfigFactoryERKNS0_17CmicDmaRequestKeyERKNS0_14CmicDmaRequestE",
      "_ZN8Hardware4Vede30cmicDmaRequestConfigDirFactoryERKN4Dulo6StringE",
      "_ZN8Hardware4Vede27cmicDmaRequestStatusFactoryERKNS0_17CmicDmaRequestKeyEj",
      "_ZN8Hardware4Vede30cmicDmaRequestStatusDirFactoryERKN4Dulo6StringE",
  };
  for (char const* s : symbols) EXPECT_NE(LibrarySymbols::definedInLibrary(s), nullptr) << s;
}

}  // namespace
