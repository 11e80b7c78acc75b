/*
 * Compares the constants of the Ramon3 module with a table of expected sizes and register
 * addresses.
 */
#include <gtest/gtest.h>

#include "tests/types/FeFamilySupport.h"
#include "types/Ramon3Constants/Ramon3Constants.h"

namespace {

using namespace FeFamily;

TEST(Ramon3Constants, Device) {
  // The two address lists name the same registers in the same order, the second 0x100 higher:
  // 0x11000 becomes 0x11100.
  expectDevice({"Ramon3", &ramon3ConstantsModule, 18,
                {65536, 36, 0, 769, 1}, {65536, 32, 0, 768, 1},
                3, 4, 3u * 65536 + 4, 9, 9,
                {{"controlRegAddr", 0x11000}, {"requestRegAddr", 0x11004}, {"countRegAddr", 0x11008},
                 {"opcodeRegAddr", 0x1100c}, {"sbusStartRegAddr", 0x11010},
                 {"hostMemStartLoRegAddr", 0x11014}, {"hostMemStartHiRegAddr", 0x11018},
                 {"statusRegAddr", 0x1102c}},
                {{"controlRegAddr", 0x11100}, {"requestRegAddr", 0x11104}, {"countRegAddr", 0x11108},
                 {"opcodeRegAddr", 0x1110c}, {"sbusStartRegAddr", 0x11110},
                 {"hostMemStartLoRegAddr", 0x11114}, {"hostMemStartHiRegAddr", 0x11118},
                 {"statusRegAddr", 0x1112c}}});
  // 65536 * 32 = 2097152 bytes, from the same two numbers that open the second group above.
  EXPECT_EQ(Hardware::Vede::ramon3McastTableUpdateMemoryFactory()->tableSizeBytes(), 65536u * 32);
}

}  // namespace
