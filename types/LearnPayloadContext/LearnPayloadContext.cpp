#include "types/LearnPayloadContext/LearnPayloadContext.h"

#include <sstream>

#include "platform/HardwareVede.h"
#include "platform/Tessera.h"

namespace Hardware::VedeTunnel {

namespace {

template <class T>
[[noreturn]] void unhandled(char const* what, T const& v) {
  std::ostringstream m;
  m << what << v;
  Dulo::RangeException::throwException(Dulo::String(m.str()));
}

}  // namespace

// A chip type or an item this library does not know is a range error of
// the argument (the caller, or outside input through the runtime, gave it):
// it is raised, not asserted.
std::int32_t LearnPayloadContext::hwValue(ChipType chipType, Item item) {
  std::optional<Vede::FapType> fapType = Vede::fapTypeOf(chipType);
  if (!fapType) unhandled("Unhandled chipType ", chipType);
  int code;
  switch (item) {
    case Item::noLifOptimized: code = 8; break;
    case Item::symmetricLifBasic: code = *fapType == Vede::FapType::fapTypeGen4_ ? 17 : 11; break;
    case Item::asymmetricLifBasic: code = 0; break;
    case Item::noLifExt: code = 7; break;
    case Item::symmetricLifExt: code = 12; break;
    case Item::asymmetricLifExt: code = 1; break;
    default: unhandled("unhandled LearnPayloadContext ", item);
  }
  return Tessera::learn_payload_context_value(chipType,
                                              static_cast<Tessera::learn_payload_context>(code));
}

}  // namespace Hardware::VedeTunnel
