#include "types/LearnPayloadContext/LearnPayloadContext.h"

#include <sstream>

#include "platform/HardwareVede.h"
#include "platform/Tessera.h"

namespace Hardware::VedeTunnel {

namespace {

using Item = LearnPayloadContext::Item;

// How a call that breaks its precondition ends: a direct call stops the
// process; one through the runtime's generic entry points raises.
enum class OnFault { stop, raise };

template <class T>
std::string textOf(char const* what, T const& v) {
  std::ostringstream m;
  m << what << v;
  return m.str();
}

int hwValueOf(ChipType chipType, Item item, OnFault onFault) {
  std::optional<Vede::FapType> fapType = Vede::fapTypeOf(chipType);
  if (!fapType) {
    if (onFault == OnFault::raise)
      Dulo::RangeException::throwException(Dulo::String(textOf("Unhandled chipType ", chipType)));
    fapType = Vede::chipTypeToFapType(chipType);  // stops the process
  }
  int code;
  switch (item) {
    case Item::noLifOptimized: code = 8; break;
    case Item::symmetricLifBasic: code = *fapType == Vede::FapType::fapTypeGen4_ ? 17 : 11; break;
    case Item::asymmetricLifBasic: code = 0; break;
    case Item::noLifExt: code = 7; break;
    case Item::symmetricLifExt: code = 12; break;
    case Item::asymmetricLifExt: code = 1; break;
    default: {
      std::string m = textOf("unhandled LearnPayloadContext ", item);
      if (onFault == OnFault::raise) Dulo::RangeException::throwException(Dulo::String(m));
      Vorl::sassertFail("false", m, "LearnPayloadContext", 40,
                        "static int Hardware::VedeTunnel::LearnPayloadContext::hwValue("
                        "Hardware::ChipType, Hardware::VedeTunnel::LearnPayloadContext::Item)");
    }
  }
  return Tessera::learn_payload_context_value(chipType,
                                              static_cast<Tessera::learn_payload_context>(code));
}

}  // namespace

std::int32_t LearnPayloadContext::hwValue(ChipType chipType, Item item) {
  return hwValueOf(chipType, item, OnFault::stop);
}

std::int32_t LearnPayloadContext::hwValueChecked(ChipType chipType, Item item) {
  return hwValueOf(chipType, item, OnFault::raise);
}

}  // namespace Hardware::VedeTunnel
