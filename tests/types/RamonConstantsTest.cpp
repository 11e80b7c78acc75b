/*
 * Checks one device's constants module against literal numbers handed to expectDevice, then the
 * block numbers of the two memories its factories make.
 */
#include <gtest/gtest.h>

#include "tests/types/FeFamilySupport.h"
#include "types/RamonConstants/RamonConstants.h"

namespace {

using namespace FeFamily;

TEST(RamonConstants, Device) {
  // Each address in the second register list is the one of the same name in the first plus 0x100,
  // as 0x3000 and 0x3100. The first sum, 0x50002, reuses 0x40000 and 65536 from the first memory's
  // list.
  expectDevice({"Ramon", &ramonConstantsModule, 18,
                {65536, 28, 0x40000, 87, 1}, {65536, 28, 0x80000, 86, 1},
                1, 2, 0x40000u + 65536 + 2, 7, 0x80000u + 7,
                {{"controlRegAddr", 0x3000}, {"requestRegAddr", 0x3004}, {"countRegAddr", 0x3008},
                 {"opcodeRegAddr", 0x300c}, {"sbusStartRegAddr", 0x3010},
                 {"hostMemStartLoRegAddr", 0x3014}, {"hostMemStartHiRegAddr", 0x3018},
                 {"statusRegAddr", 0x3024}},
                {{"controlRegAddr", 0x3100}, {"requestRegAddr", 0x3104}, {"countRegAddr", 0x3108},
                 {"opcodeRegAddr", 0x310c}, {"sbusStartRegAddr", 0x3110},
                 {"hostMemStartLoRegAddr", 0x3114}, {"hostMemStartHiRegAddr", 0x3118},
                 {"statusRegAddr", 0x3124}}});
  // The two memories lie in different blocks; the table memory's is 87.
  EXPECT_EQ(Hardware::Vede::ramonMcastTableMemoryFactory()->blockId(), 87u);
  EXPECT_EQ(Hardware::Vede::ramonMcastTableUpdateMemoryFactory()->blockId(), 86u);
}

}  // namespace
