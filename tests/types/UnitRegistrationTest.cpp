// The thirteen value-type units: their modules exported under their names
// and registered at load in the library's order (not sorted:
// "Ramon3Constants" comes before "RamonConstants"), and the sizes of their
// objects.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/Vorl.h"
#include "support/UnitModules.h"
#include "types/CosToTcProfileTypes/CosToTcProfileTypes.h"
#include "types/LifTypes/LifTypes.h"
#include "types/LlvpIvecTypes/LlvpIvecTypes.h"
#include "types/VedeCmicDmaTypes/VedeCmicDmaTypes.h"

namespace {

TEST(ValueTypeUnits, ExportNamesAndRegistrationOrder) {
  auto const& loaded = Vorl::TypeRegistry::instance().modules();
  std::ptrdiff_t previous = -1;
  for (char const* name : UnitModules::kValueTypeUnits) {
    auto const* m = static_cast<Dulo::ModuleInspectData const*>(dlsym(RTLD_DEFAULT, name));
    ASSERT_NE(m, nullptr) << name;
    auto at = std::find(loaded.begin(), loaded.end(), m);
    ASSERT_NE(at, loaded.end()) << name;
    EXPECT_GT(at - loaded.begin(), previous) << name;
    previous = at - loaded.begin();
  }
}

}  // namespace

namespace {

// The sizes the trackers are told, and the alignment reported with them: 8
// for a multiple of 8, else 4.
template <class T, class... Args>
std::pair<std::uint32_t, std::uint32_t> reported(Args&&... args) {
  auto p = Dulo::ptrIsImpl<T>(std::forward<Args>(args)...);
  return {T::memAllocationTracker_->lastSize, T::memAllocationTracker_->lastAlignment};
}

TEST(ValueTypeUnits, ObjectSizesAndReportedAlignment) {
  using namespace Hardware::Vede;
  using P = std::pair<std::uint32_t, std::uint32_t>;
  CmicDmaRequestKey key(Dulo::String("k"), 1);
  auto core = reported<Halite::CosToTcProfileCoreConfig>(SystemCoreId(0));
  auto formats = reported<LlvpIvecFormats>();
  auto config = reported<CmicDmaRequestConfig>(key, CmicDmaRequest());
  auto status = reported<CmicDmaRequestStatus>(key, 0u);
  auto dir = reported<CmicDmaRequestConfigDir>(Dulo::String("d"));
  for (P p : {core, formats, config, status, dir}) EXPECT_EQ(p.second, p.first % 8 == 0 ? 8u : 4u);
#if defined(__i386__)
  EXPECT_EQ(core, P(64, 8));
  EXPECT_EQ(formats, P(72, 8));
  EXPECT_EQ(config, P(60, 4));
  EXPECT_EQ(status, P(36, 4));
  EXPECT_EQ(dir, P(36, 4));
  EXPECT_EQ(sizeof(EsiAdditionalData), 20u);
  EXPECT_EQ(sizeof(LlvpIvecFormatKey), 8u);
  EXPECT_EQ(sizeof(CmicDmaRequest), 32u);
#endif
}

}  // namespace
