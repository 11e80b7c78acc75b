// The factories of the table entities and of the companion collections are
// exported: each resolves by its mangled name from the library itself, and
// the function found there creates what its declaration promises.
#include <gtest/gtest.h>

#include <string>
#include <typeinfo>

#include "Varo/helpers/SharedDir.h"
#include "support/LibrarySymbols.h"
#include "tables/LatencyCounterTable/LatencyCounterTable.gen.h"
#include "tables/MaxQueueSizeCounterTable/MaxQueueSizeCounterTable.gen.h"
#include "tables/MplsLfibVirtualPortMap/MplsLfibVirtualPortMap.gen.h"
#include "tables/Prge/Prge.gen.h"
#include "tables/Srv6CountersHwKeyMapTable/Srv6CountersHwKeyMapTable.gen.h"
#include "tables/SubIntfOutLifVaroTypes/SubIntfOutLifVaroTypes.gen.h"
#include "tables/VedeCounterHwKey/VedeCounterHwKey.gen.h"
#include "tables/VedeRecircPortTypes/VedeRecircPortTypes.gen.h"

namespace {

using namespace Hardware::Vede;

// One counter shared by all instantiations of createsTable. A static inside the template would be
// separate for each T and would repeat names; this way they run exported1, exported2 and so on.
int tables = 0;

// (Dulo::String const& name) -> Dulo::Ptr<T>: a new table of that name.
template <class T>
void createsTable(void* fn) {
  // The cast checks nothing. The mangled name of an ordinary function encodes its parameters but
  // not its return type, so resolving the symbol does not prove that T is right. Each row of the
  // case list must pair a symbol with the type its factory really returns.
  auto factory = reinterpret_cast<Dulo::Ptr<T> (*)(Dulo::String const&)>(fn);
  std::string name = "exported" + std::to_string(++tables);
  Dulo::Ptr<T> t = factory(Dulo::String(name.c_str()));
  // Leaves only this helper on failure, before the pointer is used. The loop in the test then goes
  // on with the next case.
  ASSERT_TRUE(t);
  EXPECT_EQ(t->typeData(), T::kTypeRef);
  // The returned pointer must be the sole owner: a higher count would mean that something else
  // still holds the new table.
  EXPECT_EQ(t->useCount(), 1u);
  // The binding's name joins the given name and the type's attribute with a slash, so the first
  // table created is expected to start with "exported1/".
  EXPECT_EQ(t->binding().name().view(), name + "/" + T::Facts::kAttribute);
}

// () -> Dulo::Ptr<T>: a new, empty collection.
template <class T>
void createsCollection(void* fn) {
  auto factory = reinterpret_cast<Dulo::Ptr<T> (*)()>(fn);
  Dulo::Ptr<T> c = factory();
  ASSERT_TRUE(c);
  // The expected name is derived from the C++ type itself through typeid, so the registered type
  // name has to match the demangled one exactly.
  EXPECT_EQ(c->typeData().name(), Vorl::demangleStdString(typeid(T), nullptr));
  EXPECT_EQ(c->useCount(), 1u);
}

using ExportedFactories = VaroTest::SharedDir;

TEST_F(ExportedFactories, ResolveFromTheLibraryAndCreate) {
  struct Case {
    char const* symbol;
    // Takes an untyped pointer so that instantiations for different table types share one
    // signature and fit in a single array. The real function type is restored inside the helper.
    void (*creates)(void* fn);
  };
  // In a mangled name the number before each part is its length, as in 27 for
  // counterHwKeyMapTableFactory, so renaming a factory changes both. The ending also picks the
  // helper: ERKN4Dulo6StringE takes a Dulo::String const& and goes with createsTable, while Ev
  // takes no parameters and goes with createsCollection.
  static Case const cases[] = {
      {"_ZN8Hardware4Vede27counterHwKeyMapTableFactoryERKN4Dulo6StringE", &createsTable<CounterHwKeyMapTable>},
      {"_ZN8Hardware4Vede31lfibCounterHwKeyMapTableFactoryERKN4Dulo6StringE", &createsTable<LfibCounterHwKeyMapTable>},
      {"_ZN8Hardware4Vede34subIntfCounterHwKeyMapTableFactoryERKN4Dulo6StringE", &createsTable<SubIntfCounterHwKeyMapTable>},
      {"_ZN8Hardware4Vede37decapGroupCounterHwKeyMapTableFactoryERKN4Dulo6StringE", &createsTable<DecapGroupCounterHwKeyMapTable>},
      {"_ZN8Hardware4Vede39encryptedPfcCounterHwKeyMapTableFactoryERKN4Dulo6StringE", &createsTable<EncryptedPfcCounterHwKeyMapTable>},
      {"_ZN8Hardware4Vede40greTunnelIntfCounterHwKeyMapTableFactoryERKN4Dulo6StringE", &createsTable<GreTunnelIntfCounterHwKeyMapTable>},
      {"_ZN8Hardware4Vede37nexthopCbfCounterHwKeyMapTableFactoryERKN4Dulo6StringE", &createsTable<NexthopCbfCounterHwKeyMapTable>},
      {"_ZN8Hardware4Vede40sampFlowTrackCounterHwKeyMapTableFactoryERKN4Dulo6StringE", &createsTable<SampFlowTrackCounterHwKeyMapTable>},
      {"_ZN8Hardware4Vede36sviEgressCounterHwKeyMapTableFactoryERKN4Dulo6StringE", &createsTable<SviEgressCounterHwKeyMapTable>},
      {"_ZN8Hardware4Vede36vtepDecapCounterHwKeyMapTableFactoryERKN4Dulo6StringE", &createsTable<VtepDecapCounterHwKeyMapTable>},
      {"_ZN8Hardware4Vede36latencyEndToEndHistogramTableFactoryERKN4Dulo6StringE", &createsTable<LatencyEndToEndHistogramTable>},
      {"_ZN8Hardware4Vede30latencyEndToEndMaxTableFactoryERKN4Dulo6StringE", &createsTable<LatencyEndToEndMaxTable>},
      {"_ZN8Hardware4Vede31maxQueueSizeCounterTableFactoryERKN4Dulo6StringE", &createsTable<MaxQueueSizeCounterTable>},
      {"_ZN8Hardware4Vede34mplsLfibVirtualPortMapTableFactoryERKN4Dulo6StringE", &createsTable<MplsLfibVirtualPortMapTable>},
      {"_ZN8Hardware4Vede17prgeConfigFactoryERKN4Dulo6StringE", &createsTable<PrgeConfig>},
      {"_ZN8Hardware4Vede40srv6EndpointCountersHwKeyMapTableFactoryERKN4Dulo6StringE", &createsTable<Srv6EndpointCountersHwKeyMapTable>},
      {"_ZN8Hardware4Vede31subIntfGlobalOutLifTableFactoryERKN4Dulo6StringE", &createsTable<SubIntfGlobalOutLifTable>},
      {"_ZN8Hardware4Vede30subIntfLocalOutLifTableFactoryERKN4Dulo6StringE", &createsTable<SubIntfLocalOutLifTable>},
      {"_ZN8Hardware4Vede23recircPortConfigFactoryEv", &createsCollection<RecircPortConfig>},
      {"_ZN8Hardware4Vede23recircPortStatusFactoryEv", &createsCollection<RecircPortStatus>},
      {"_ZN8Hardware4Vede47srv6EndpointCountersHwKeyReverseMapTableFactoryEv", &createsCollection<Srv6EndpointCountersHwKeyReverseMapTable>},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.symbol);
    void* fn = LibrarySymbols::definedInLibrary(c.symbol);
    // Unlike the assertions inside the helpers, this one ends the whole test, so the cases after a
    // missing symbol are not tried. It also keeps a null address from being called.
    ASSERT_NE(fn, nullptr);
    c.creates(fn);
  }
}

}  // namespace
