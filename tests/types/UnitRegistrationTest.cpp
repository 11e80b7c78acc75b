// The thirteen value-type units' modules: exported under their names and
// registered at load in the library's order (not sorted: "Ramon3Constants"
// comes before "RamonConstants").
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/Vorl.h"

namespace {

TEST(ValueTypeUnits, ExportNamesAndRegistrationOrder) {
  char const* exports[] = {
      "_BridgingCommonTypes_2c559e10_vorlModule",  "_CosToTcProfileTypes_9c33c73_vorlModule",
      "_Fe1600Constants_9c689a5d_vorlModule",      "_Fe3200Constants_281f0f6c_vorlModule",
      "_Jericho2InternalHeaders_e7a21574_vorlModule", "_LearnPayloadContext_b8ab19b3_vorlModule",
      "_LifTypes_eba56343_vorlModule",             "_LlvpIvecTypes_945c6b80_vorlModule",
      "_PortMapUtils_34213a1a_vorlModule",         "_Ramon3Constants_d41d0f21_vorlModule",
      "_RamonConstants_ba5f3a9f_vorlModule",       "_VedeActionProfileTypes_9e683724_vorlModule",
      "_VedeCmicDmaTypes_d046fb14_vorlModule"};
  auto const& loaded = Vorl::TypeRegistry::instance().modules();
  std::ptrdiff_t previous = -1;
  for (char const* name : exports) {
    auto const* m = static_cast<Dulo::ModuleInspectData const*>(dlsym(RTLD_DEFAULT, name));
    ASSERT_NE(m, nullptr) << name;
    auto at = std::find(loaded.begin(), loaded.end(), m);
    ASSERT_NE(at, loaded.end()) << name;
    EXPECT_GT(at - loaded.begin(), previous) << name;
    previous = at - loaded.begin();
  }
}

}  // namespace
