// What every value type of the table units answers alike: its default does
// not differ from the default, it equals its copy, it survives its text form
// and, for the types with a wire form, its record; only keys and the
// recirculation status entry are ordered; every record is trivially
// copyable.
#include <gtest/gtest.h>

#include <string>
#include <type_traits>

#include "tables/LatencyCounterTable/LatencyCounterTable.gen.h"
#include "tables/MaxQueueSizeCounterTable/MaxQueueSizeCounterTable.gen.h"
#include "tables/MplsLfibVirtualPortMap/MplsLfibVirtualPortMap.gen.h"
#include "tables/Prge/Prge.gen.h"
#include "tables/Srv6CountersHwKeyMapTable/Srv6CountersHwKeyMapTable.gen.h"
#include "tables/SubIntfOutLifVaroTypes/SubIntfOutLifVaroTypes.gen.h"
#include "tables/TableTypesSupport.h"
#include "tables/VedeCounterHwKey/VedeCounterHwKey.gen.h"
#include "tables/VedeQosVaroTypes/VedeQosVaroTypes.gen.h"
#include "tables/VedeRecircPortTypes/VedeRecircPortTypes.gen.h"

namespace {

using namespace Hardware::Vede;
using namespace Dulo::Inspect;

template <class T>
void expectCommon(bool ordered) {
  SCOPED_TRACE(std::string(TableTypes::typeOf<T>().name()));
  static_assert(std::is_trivially_copyable_v<T>);
  T value{};
  T copy = value;
  bool answer = true;
  EXPECT_EQ(TableTypes::inspect(value, 0, opDiffersFromDefault, &answer), resultDone);
  EXPECT_FALSE(answer);
  EXPECT_EQ(TableTypes::inspect(value, 0, opEqual, &answer, &copy), resultDone);
  EXPECT_TRUE(answer);
  EXPECT_EQ(TableTypes::inspect(value, 0, opLess, &answer, &copy), ordered ? resultDone : resultUnsupported);
  if (ordered) {
    EXPECT_FALSE(answer);
  }
  T parsed = Vorl::strepToValue<T>(ObFmt::format("{}", value));
  EXPECT_TRUE(T::isEq(&value, &parsed));
  auto const& ops = TableTypes::typeOf<T>().valueOps();
  if constexpr (requires(Dulo::WriteBufferItr c) { writeMessage(c, value); }) {
    EXPECT_TRUE(TableTypes::roundTrips(value));
  }
  EXPECT_EQ(ops.encodeDecodeProtobuf != nullptr,
            (requires(Dulo::WriteBufferItr c) { writeMessage(c, value); }));
  // Null-source construction builds the default.
  alignas(T) unsigned char storage[sizeof(T)];
  ops.construct(storage, nullptr);
  EXPECT_TRUE(T::isEq(storage, &value));
}

TEST(EveryValueType, DefaultsEqualityTextAndWire) {
  expectCommon<CounterHwKey>(true);
  expectCommon<DecapGroupCounterHwKey>(true);
  expectCommon<VtepDecapCounterHwKey>(true);
  expectCommon<CounterHwKeyMapEntry>(false);
  expectCommon<LfibCounterHwKeyMapEntry>(false);
  expectCommon<SubIntfCounterHwKeyMapEntry>(false);
  expectCommon<DecapGroupCounterHwKeyMapEntry>(false);
  expectCommon<EncryptedPfcCounterHwKeyMapEntry>(false);
  expectCommon<GreTunnelIntfCounterHwKeyMapEntry>(false);
  expectCommon<NexthopCbfCounterHwKeyMapEntry>(false);
  expectCommon<SampFlowTrackCounterHwKeyMapEntry>(false);
  expectCommon<SviEgressCounterHwKeyMapEntry>(false);
  expectCommon<VtepDecapCounterHwKeyMapEntry>(false);
  expectCommon<LatencyEndToEndHistogramKey>(true);
  expectCommon<LatencyEndToEndHistogramEntry>(false);
  expectCommon<LatencyEndToEndMaxKey>(true);
  expectCommon<LatencyEndToEndMaxEntry>(false);
  expectCommon<MaxQueueSizeCounterKey>(true);
  expectCommon<MaxQueueSizeCounterEntry>(false);
  expectCommon<MplsLfibVirtualPortId>(true);
  expectCommon<MplsLfibVirtualPortMapKey>(true);
  expectCommon<MplsLfibVirtualPortMapEntry>(false);
  expectCommon<PrgeProgramKey>(true);
  expectCommon<PrgeProgramEntry>(false);
  expectCommon<Srv6EndpointCountersHwKeyMapEntry>(false);
  expectCommon<SubIntfGlobalOutLifEntry>(false);
  expectCommon<SubIntfLocalOutLifKey>(true);
  expectCommon<SubIntfLocalOutLifEntry>(false);
  expectCommon<RecircPortKey>(true);
  expectCommon<RecircPortStatusEntry>(true);
  expectCommon<PrgeConstants>(false);
  expectCommon<EcnCounterConstants>(false);
}

}  // namespace
