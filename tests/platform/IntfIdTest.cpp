// The interface id's names and text form: every name the id prints reads
// back to the same id, and names that are no interface name are refused.
#include <gtest/gtest.h>

#include <string>

#include "platform/Obnet.h"
#include "platform/Obnet/ObnetGlue.h"

namespace {

using Obnet::IntfId;

std::string nameOf(IntfId id) { return std::string(id.name().view()); }

// Name -> id -> name and text -> id -> text, for a name of each kind.
TEST(IntfIdText, EveryKindsNameReadsBack) {
  char const* const names[] = {"",
                               "Ethernet",
                               "Ethernet1",
                               "Ethernet3/1",
                               "Ethernet3/1/4",
                               "Ethernet65535/65535/65535",
                               "Port-Channel",
                               "Port-Channel1",
                               "Port-Channel10",
                               "Port-Channel2000",
                               "Port-Channel10/2",
                               "Vlan100",
                               "Vlan4094",
                               "Loopback0",
                               "Management1",
                               "Management1/1",
                               "Recirc-Channel5",
                               "InternalRecirc1",
                               "InternalRecirc2/1",
                               "Intf0x0200000000000015",
                               "Intf0x2001000500000000"};
  for (char const* name : names) {
    SCOPED_TRACE(name);
    IntfId const id{Dulo::String(name)};
    EXPECT_EQ(nameOf(id), name);
    Dulo::String const text = Obnet::Glue::intfIdText(id);
    EXPECT_EQ(std::string(text.view()), std::string("\"") + name + "\"");
    IntfId back;
    EXPECT_NO_THROW(back = Vorl::strepToValue<IntfId>(text));
    EXPECT_EQ(back, id);
    EXPECT_EQ(std::string(Obnet::Glue::intfIdText(back).view()), std::string(text.view()));
  }
}

// Id -> name -> id for ids given as numbers, as stored entries hold them:
// every id the library can print reads back to itself.
TEST(IntfIdText, EveryPrintedIdReadsBack) {
  std::uint64_t const ids[] = {
      0x0101000100000000ull,  // Ethernet1
      0x0202000a00020000ull,  // Port-Channel10/2
      0x0301006400000000ull,  // Vlan100
      0x0401000000000000ull,  // Loopback0
      0x0603000100020003ull,  // Recirc-Channel1/2/3
      0x0701000100000000ull,  // InternalRecirc1
      0x0200000000000000ull,  // a port channel without a number
      0x0200000000000015ull,  // its number outside the named ones
      0x0100000000000003ull,  // an Ethernet id of that shape
      0x2001000500000000ull,  // a kind this library has no name for
      0x00000000000000ffull,  // no kind at all
  };
  for (std::uint64_t value : ids) {
    SCOPED_TRACE(::testing::Message() << std::hex << value);
    IntfId const id(value);
    std::string const name = nameOf(id);
    IntfId back;
    EXPECT_NO_THROW(back = IntfId(Dulo::String(name))) << name;
    EXPECT_EQ(back, id) << name;
    EXPECT_EQ(nameOf(back), name);
  }
}

TEST(IntfIdText, RefusesWhatIsNoInterfaceName) {
  char const* const bad[] = {"Port-Channel-1", "Ethernet1/",    "Ethernet/1",   "Ethernet1//2",
                             "Ethernet1/2/3/4", "Ethernet65536", "ethernet1",    "Tunnel1",
                             "Vlan1x",          " Vlan1",        "Port-Channel+1", "Intf0x",
                             "Intf0x12g4",      "Intf0x10000000000000000",        "Intf1"};
  for (char const* name : bad) {
    SCOPED_TRACE(name);
    EXPECT_THROW(IntfId{Dulo::String(name)}, Dulo::ParseException);
  }
}

}  // namespace
