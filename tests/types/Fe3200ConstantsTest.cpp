/*
 * Hands the Fe3200's expected constants to expectDevice, which creates both memories through the
 * runtime and compares them, the DMA registers, the block ids and the module.
 */
#include <gtest/gtest.h>

#include "tests/types/FeFamilySupport.h"
#include "types/Fe3200Constants/Fe3200Constants.h"

namespace {

using namespace FeFamily;

// With granularity 1, array 2 and entry 5 give 0x1820005, and update entry 7 gives 0x100007. The
// 16 attributes are two sets of seven registers plus two block ids.
TEST(Fe3200Constants, Device) {
  expectDevice({"Fe3200", &fe3200ConstantsModule, 16,
                {65536, 20, 0x1800000, 20, 1}, {65536, 20, 0x100000, 20, 1},
                2, 5, 0x1800000u + 2 * 65536 + 5, 7, 0x100000u + 7,
                {{"controlRegAddr", 0x31600}, {"requestRegAddr", 0x31604}, {"countRegAddr", 0x31608},
                 {"opcodeRegAddr", 0x3160c}, {"sbusStartRegAddr", 0x31610},
                 {"hostMemStartRegAddr", 0x31614}, {"statusRegAddr", 0x3161c}},
                {{"controlRegAddr", 0x31650}, {"requestRegAddr", 0x31654}, {"countRegAddr", 0x31658},
                 {"opcodeRegAddr", 0x3165c}, {"sbusStartRegAddr", 0x31660},
                 {"hostMemStartRegAddr", 0x31664}, {"statusRegAddr", 0x3166c}}});
  // Both memories lie in block 20, and the factories make them.
  EXPECT_EQ(Hardware::Vede::fe3200McastTableMemoryFactory()->tableSizeBytes(), 65536u * 20);
  EXPECT_EQ(Hardware::Vede::fe3200McastTableUpdateMemoryFactory()->blockId(), 20u);
}

}  // namespace
