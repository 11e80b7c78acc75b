// What every value type of the table units answers alike: its default does
// not differ from the default, it equals its copy, it survives its text form
// and, for the types with a wire form, its record; only keys and the
// recirculation status entry are ordered; every record is trivially
// copyable. The table engine's inline forms of isEq and hash answer as the
// exported ones.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <type_traits>
#include <vector>

#include "Varo/Operations.h"
#include "Varo/ShadowHashMap.h"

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

// The caller states whether T supports opLess. Nothing deduces it, so a type that gains or loses
// an ordering fails here until its flag in the list below is changed.
template <class T>
void expectCommon(bool ordered) {
  // All types run inside one test, so the type name in the trace is what tells which of them
  // failed.
  SCOPED_TRACE(std::string(TableTypes::typeOf<T>().name()));
  static_assert(std::is_trivially_copyable_v<T>);
  T value{};
  T copy = value;
  // Starts as the opposite of the expected result, so the check also proves that the operation
  // wrote it. The same holds further down: false is left over before opEqual must give true, and
  // true is left over before opLess must give false.
  bool answer = true;
  EXPECT_EQ(TableTypes::inspect(value, 0, opDiffersFromDefault, &answer), resultDone);
  EXPECT_FALSE(answer);
  EXPECT_EQ(TableTypes::inspect(value, 0, opEqual, &answer, &copy), resultDone);
  EXPECT_TRUE(answer);
  // An unordered type must refuse the operation outright. The answer is then not looked at, since
  // it would still be the one left by opEqual.
  EXPECT_EQ(TableTypes::inspect(value, 0, opLess, &answer, &copy), ordered ? resultDone : resultUnsupported);
  if (ordered) {
    EXPECT_FALSE(answer);
  }
  // Formats the default and parses it back. The comparison goes through isEq, so the text form has
  // to carry whatever isEq looks at, at least for default values.
  T parsed = Vorl::strepToValue<T>(ObFmt::format("{}", value));
  EXPECT_TRUE(T::isEq(&value, &parsed));
  auto const& ops = TableTypes::typeOf<T>().valueOps();
  // Whether a type has a wire form is decided at compile time by the presence of a writeMessage
  // overload. For types without one the branch is discarded, so roundTrips is not instantiated for
  // them.
  if constexpr (requires(Dulo::WriteBufferItr c) { writeMessage(c, value); }) {
    EXPECT_TRUE(TableTypes::roundTrips(value));
  }
  // Checks both directions: a type with writeMessage must register the protobuf hook, and a type
  // without it must leave the hook null.
  EXPECT_EQ(ops.encodeDecodeProtobuf != nullptr,
            (requires(Dulo::WriteBufferItr c) { writeMessage(c, value); }));
  // Null-source construction builds the default.
  alignas(T) unsigned char storage[sizeof(T)];
  // The storage is raw and uninitialised, so equality with the default shows that construct filled
  // in what isEq reads. No destructor call is needed, because the static_assert above on trivial
  // copyability also implies a trivial destructor.
  ops.construct(storage, nullptr);
  EXPECT_TRUE(T::isEq(storage, &value));
}

// Checks in the helper do not abort, so a failure in one type leaves the remaining ones running. A
// new value type is covered only once it has a line here.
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

// Each pair of values of a type: the engine's equality answers as isEq,
// and where the type hashes, the engine's hash with the table's seed or
// with 0 answers as the exported hash. Both go through the type's inline
// forms, not through the exported functions.
template <class T>
void expectEngineForms(std::vector<T> const& values) {
  SCOPED_TRACE(std::string(TableTypes::typeOf<T>().name()));
  // Without slotEquals the comparisons below could not be exercising an inline form, so a type
  // lacking it stops the build instead of passing quietly.
  static_assert(requires(T const& v) { v.slotEquals(v); });
  constexpr bool hashes = requires(T const& v) { v.hash(0u); };
  // Reads as an implication: a type that has hash must also have slotHash, while a type without
  // hash passes.
  static_assert(!hashes || requires(T const& v) { v.slotHash(0u); });
  // Copies the text into a std::string because the formatted result is a temporary that is gone
  // once the lambda returns.
  auto text = [](T const& v) { return std::string(ObFmt::format("{}", v).view()); };
  for (T const& a : values) {
    SCOPED_TRACE(text(a));
    // The copy lives at another address, while the inner loop also meets a itself as b. Equality
    // is thus checked both between separate objects and for an object against itself.
    T const copy = a;
    EXPECT_EQ(Varo::entriesEqual(a, copy), T::isEq(&a, &copy));
    // Goes over ordered pairs, so each two values are compared both ways round: a list of four
    // gives 16 comparisons besides the four copies. Only agreement between the two forms is
    // checked, not which answer is right.
    for (T const& b : values) EXPECT_EQ(Varo::entriesEqual(a, b), T::isEq(&a, &b)) << text(b);
    if constexpr (hashes) {
      for (std::uint32_t seed : {0u, 1u, 0xc0ffee11u}) {
        // With false as the second template argument the engine's hash must follow the seed. With
        // true it must ignore the seed and match hash(0). The extra parentheses keep the comma in
        // the template arguments from splitting the macro's arguments.
        EXPECT_EQ((Varo::Hash<T, false>::hash(a, seed)), a.hash(seed));
        EXPECT_EQ((Varo::Hash<T, true>::hash(a, seed)), a.hash(0));
      }
    }
  }
}

// Values that differ in each attribute from the first of their list: nested
// keys, interface ids held at alignment 4, timestamps that are not a number
// (equal to nothing but themselves).
TEST(EveryValueType, EngineFormsOfEqualityAndHash) {
  // Two different interface names, reused in the lists below wherever only the interface is meant
  // to vary.
  Obnet::IntfId const i(Dulo::String("Ethernet3/1")), j(Dulo::String("Ethernet4"));
  using Counters::TrafficClass;
  CounterHwKey const k(5, FapId(3));
  // The element type is spelled out in these calls because it cannot be deduced from a braced
  // list.
  expectEngineForms<CounterHwKey>({k, CounterHwKey(5, FapId(4)), CounterHwKey(6, FapId(3)), CounterHwKey()});
  expectEngineForms<DecapGroupCounterHwKey>({DecapGroupCounterHwKey(7, CounterPtrType::soid),
                                             DecapGroupCounterHwKey(7, CounterPtrType::inLifIndex),
                                             DecapGroupCounterHwKey(8, CounterPtrType::soid)});
  expectEngineForms<VtepDecapCounterHwKey>({VtepDecapCounterHwKey(7, CounterPtrType::soid),
                                            VtepDecapCounterHwKey(7, CounterPtrType::inLifIndex),
                                            VtepDecapCounterHwKey(8, CounterPtrType::soid)});
  CounterHwKeyMapEntry counted(k);
  // Shares its key with the first entry of the list and differs in the counter index alone, so a
  // form that compared only keys would disagree with one that compares whole entries.
  counted.counterKeyIs(FlexCounters::CounterIndex(9));
  expectEngineForms<CounterHwKeyMapEntry>({CounterHwKeyMapEntry(k), counted, CounterHwKeyMapEntry(CounterHwKey(6, FapId(3)))});
  expectEngineForms<SubIntfCounterHwKeyMapEntry>(
      {SubIntfCounterHwKeyMapEntry(k, 1, i), SubIntfCounterHwKeyMapEntry(k, 2, i), SubIntfCounterHwKeyMapEntry(k, 1, j)});

  LatencyEndToEndHistogramKey const bin(i, TrafficClass(3), 9);
  expectEngineForms<LatencyEndToEndHistogramKey>({bin, LatencyEndToEndHistogramKey(j, TrafficClass(3), 9),
                                                  LatencyEndToEndHistogramKey(i, TrafficClass(4), 9),
                                                  LatencyEndToEndHistogramKey(i, TrafficClass(3), 10)});
  LatencyEndToEndMaxKey const max(i, TrafficClass(56));
  expectEngineForms<LatencyEndToEndMaxKey>({max, LatencyEndToEndMaxKey(j, TrafficClass(56)),
                                            LatencyEndToEndMaxKey(i, TrafficClass(2))});
  double const nan = std::numeric_limits<double>::quiet_NaN();
  // Each entry is built from the same key, so only the timestamp and the latency tell them apart.
  auto maxEntry = [&](double interval, std::uint64_t latency) {
    LatencyEndToEndMaxEntry e(max);
    e.intervalMaxTimestampUtcIs(Dulo::Duration(interval));
    e.allTimeMaxLatencyNsIs(latency);
    return e;
  };
  // Zero and minus zero are equal as doubles but differ in their bits, while a NaN is unequal to
  // itself although its bits match. A form comparing raw bytes and one comparing doubles would
  // therefore part ways on these entries.
  expectEngineForms<LatencyEndToEndMaxEntry>({maxEntry(1.0, 5), maxEntry(-0.0, 5), maxEntry(0.0, 5),
                                              maxEntry(nan, 5), maxEntry(1.0, 6)});
  MaxQueueSizeCounterEntry queue(MaxQueueSizeCounterKey(1ull << 40));
  // Differs from the first entry of the list only in the queue size, while the third entry differs
  // from it in the key.
  queue.queueSizeIs(3);
  expectEngineForms<MaxQueueSizeCounterEntry>({MaxQueueSizeCounterEntry(MaxQueueSizeCounterKey(1ull << 40)), queue,
                                               MaxQueueSizeCounterEntry(MaxQueueSizeCounterKey(1))});

  MplsLfibVirtualPortMapKey const port(FapId(12), LocalCoreId(1), MplsLfibVirtualPortId(7));
  // Each later key changes exactly one part of the first: the FapId from 12 to 13, the core from 1
  // to 0, or the port id from 7 to 8. A part skipped by just one of the two forms shows up as a
  // disagreement.
  expectEngineForms<MplsLfibVirtualPortMapKey>(
      {port, MplsLfibVirtualPortMapKey(FapId(13), LocalCoreId(1), MplsLfibVirtualPortId(7)),
       MplsLfibVirtualPortMapKey(FapId(12), LocalCoreId(0), MplsLfibVirtualPortId(7)),
       MplsLfibVirtualPortMapKey(FapId(12), LocalCoreId(1), MplsLfibVirtualPortId(8))});
  expectEngineForms<PrgeProgramKey>({PrgeProgramKey(PrgeProgram(0), FapId(1)), PrgeProgramKey(PrgeProgram(0), FapId(2))});
  // Key and value are varied separately: the second entry keeps the key and has 1 in place of 1ull
  // << 33, and the third keeps the value under another FapId.
  expectEngineForms<PrgeProgramEntry>({PrgeProgramEntry(PrgeProgramKey(PrgeProgram(0), FapId(1)), 1ull << 33),
                                       PrgeProgramEntry(PrgeProgramKey(PrgeProgram(0), FapId(1)), 1),
                                       PrgeProgramEntry(PrgeProgramKey(PrgeProgram(0), FapId(2)), 1ull << 33)});

  SubIntfLocalOutLifKey const local(Outlif(0x1234), i);
  SubIntfLocalOutLifKey mcast = local;
  // The constructor used above takes no such flag, so it has to be set on a copy. The outlif and
  // the interface stay those of local.
  mcast.isMcastOutAcIs(true);
  expectEngineForms<SubIntfLocalOutLifKey>({local, mcast, SubIntfLocalOutLifKey(Outlif(0x1235), i),
                                            SubIntfLocalOutLifKey(Outlif(0x1234), j)});
  // The second entry differs from the first only by the flag inside its nested key, so the
  // comparison has to reach all the way into the key.
  expectEngineForms<SubIntfLocalOutLifEntry>({SubIntfLocalOutLifEntry(local, i), SubIntfLocalOutLifEntry(mcast, i),
                                              SubIntfLocalOutLifEntry(local, j)});
  expectEngineForms<SubIntfGlobalOutLifEntry>({SubIntfGlobalOutLifEntry(Outlif(0x99), i),
                                               SubIntfGlobalOutLifEntry(Outlif(0x98), i),
                                               SubIntfGlobalOutLifEntry(Outlif(0x99), j)});
  expectEngineForms<RecircPortKey>({RecircPortKey(FapId(1), 0), RecircPortKey(FapId(2), 0), RecircPortKey(FapId(1), 1)});
}

}  // namespace
