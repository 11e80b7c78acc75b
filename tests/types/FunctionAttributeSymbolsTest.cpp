// The function attributes that take arguments are exported under the names
// their declarations give, each argument passed by value or by reference as
// declared: every one resolves by its mangled name from the library itself,
// and the functions found there answer when called with that signature.
#include <gtest/gtest.h>

#include <cstdint>

#include "platform/HardwareVede.h"
#include "platform/Obnet.h"
#include "platform/Tessera.h"
#include "support/LibrarySymbols.h"
#include "types/LearnPayloadContext/LearnPayloadContext.h"
#include "types/PortMapUtils/PortMapUtils.h"

namespace {

using Hardware::ChipType;
using Hardware::VedeTunnel::LearnPayloadContext;
using namespace Hardware::Vede;

constexpr char kHwValue[] =  // (ChipType, Item)
    "_ZN8Hardware10VedeTunnel19LearnPayloadContext7hwValueENS_8ChipTypeENS1_4ItemE";
constexpr char kLocalCoreId[] =  // (Dulo::Ptr<Status const> const&, FapId, FapPortId)
    "_ZN8Hardware4Vede12PortMapUtils23localCoreIdForFapPortIdERKN4Dulo3PtrIKNS0_6StatusEEENS0_5FapIdENS0_9FapPortIdE";
constexpr char kIntfId[] =  // (Dulo::Ptr<Status const> const&, FapId, FapPortId)
    "_ZN8Hardware4Vede12PortMapUtils18intfIdForFapPortIdERKN4Dulo3PtrIKNS0_6StatusEEENS0_5FapIdENS0_9FapPortIdE";

TEST(FunctionAttributeSymbols, ResolveFromTheLibrary) {
  static char const* const symbols[] = {
      kHwValue,
      kLocalCoreId,
      kIntfId,
      // (LlvpIvecFormatKey const&, bool) const, (IvecFormat const&, bool) const
      "_ZNK8Hardware4Vede15LlvpIvecFormats10ivecFormatERKNS0_17LlvpIvecFormatKeyEb",
      "_ZNK8Hardware4Vede15LlvpIvecFormats20llvpIvecFormatKeySetERKNS0_10IvecFormatEb",
      // (U8, U32) const and (U32) const, base rules and the Fe1600 overrides
      "_ZNK8Hardware4Vede18FeMcastTableMemory11sbusAddressEhj",
      "_ZNK8Hardware4Vede22Fe1600McastTableMemory11sbusAddressEhj",
      "_ZNK8Hardware4Vede24FeMcastTableUpdateMemory11sbusAddressEj",
      "_ZNK8Hardware4Vede28Fe1600McastTableUpdateMemory11sbusAddressEj",
      // (Dulo::Ptr<entity manager> const&)
      "_ZN8Hardware4Vede29LatencyEndToEndHistogramTable12tableMounterERKN4Dulo3PtrIN13VorlSharedMem13EntityManagerEEE",
      "_ZN8Hardware4Vede23LatencyEndToEndMaxTable12tableMounterERKN4Dulo3PtrIN13VorlSharedMem13EntityManagerEEE",
      "_ZN8Hardware4Vede24MaxQueueSizeCounterTable12tableMounterERKN4Dulo3PtrIN5Ledra13EntityManagerEEE",
  };
  for (char const* s : symbols) EXPECT_NE(LibrarySymbols::definedInLibrary(s), nullptr) << s;
}

TEST(FunctionAttributeSymbols, TakeTheirSmallArgumentsByValue) {
  using HwValueFn = std::int32_t (*)(ChipType, LearnPayloadContext::Item);
  using CoreFn = LocalCoreId (*)(Dulo::Ptr<Status const> const&, FapId, FapPortId);
  using IntfFn = Obnet::IntfId (*)(Dulo::Ptr<Status const> const&, FapId, FapPortId);
  auto hwValue = reinterpret_cast<HwValueFn>(LibrarySymbols::definedInLibrary(kHwValue));
  auto core = reinterpret_cast<CoreFn>(LibrarySymbols::definedInLibrary(kLocalCoreId));
  auto intf = reinterpret_cast<IntfFn>(LibrarySymbols::definedInLibrary(kIntfId));
  ASSERT_TRUE(hwValue && core && intf);

  Tessera::Impl::valueHookIs(
      [](ChipType chip, Tessera::learn_payload_context code) {
        return static_cast<int>(chip) * 100 + static_cast<int>(code);
      });
  // symmetricLifBasic on chip 17 asks for code 17.
  EXPECT_EQ(hwValue(ChipType(17), LearnPayloadContext::Item::symmetricLifBasic), 1717);
  Tessera::Impl::valueHookIs({});

  Dulo::Ptr<Status> status = statusFactory();
  status->fapTypeIs(FapId(1), FapType::fapTypeJericho2_);
  status->fapNumCoresIs(FapId(1), 2);
  Obnet::IntfId const eth(Dulo::String("Ethernet3"));
  status->portMapToIntfIdIs({FapId(1), FapPortId(40), LocalCoreId(1)}, eth);
  Dulo::Ptr<Status const> s(status);
  EXPECT_EQ(core(s, FapId(1), FapPortId(40)).value(), 1u);
  EXPECT_EQ(intf(s, FapId(1), FapPortId(40)), eth);
}

}  // namespace
