#include "types/PortMapUtils/PortMapUtils.h"

#include <sstream>
#include <utility>

#include <fmt/format.h>

namespace Hardware::Vede {

bool intfKnownToShareFapPortId(Obnet::IntfId intfId) {
  return Obnet::InternalRecircIntfId::isInternalRecircIntfId(intfId);
}

namespace {

using PtrConst = Dulo::Ptr<Status const>;

// A status that cannot answer the question (none given, a FAP of another
// generation, one without cores, one port id on two interfaces) is refused
// with an error: the status may come from outside input through the runtime.
[[noreturn]] void inconsistent(std::string const& message) {
  Dulo::RuntimeException::throwException(Dulo::String(message));
}

template <class T>
std::string textOf(T const& v) {
  std::ostringstream os;
  os << v;
  return os.str();
}

std::pair<LocalCoreId, Obnet::IntfId> localCoreIdAndIntfIdForFapPortId(PtrConst const& vedeStatus,
                                                                       FapId fapId,
                                                                       FapPortId fapPortId) {
  if (!vedeStatus) inconsistent("no Vede status to look the port map up in");
  Status const& status = *vedeStatus;
  Obnet::IntfId const none;
  Obnet::IntfId found = none;
  LocalCoreId foundCore;
  if (fapId.value() != FapId::kShared) {
    FapType fapType = status.fapType(fapId);
    if (fapType != FapType::fapTypeJericho_ && fapType != FapType::fapTypeJericho2_)
      inconsistent("Unsupported fapType " + textOf(fapType));
    std::uint16_t numCores = status.fapNumCores(fapId);
    if (numCores == 0) inconsistent(fmt::format("numCores: no cores for fapId={}", fapId.value()));
    for (std::uint16_t core = 0; core < numCores; ++core) {
      LocalCoreId coreId(core);  // a device of more than seven cores: a range error at core 7
      Obnet::IntfId candidate = status.portMapToIntfId({fapId, fapPortId, coreId});
      if (candidate == none) continue;
      if (found != none)
        inconsistent(fmt::format(
            "We found the same fapPortId={} on fapId={} to be allocated for intfId={} on "
            "localCoreId={} and intfId={} on localCoreId={}",
            fapPortId.value(), fapId.value(), textOf(found), foundCore.value(), textOf(candidate),
            core));
      found = candidate;
      foundCore = coreId;
      // Such interfaces may share the port id: the first core wins.
      if (intfKnownToShareFapPortId(candidate)) break;
    }
  }
  if (found == none) {
    LocalCoreId shared(4);
    found = status.portMapToIntfId({FapId(FapId::kShared), fapPortId, shared});
    foundCore = shared;
  }
  if (found == none) return {LocalCoreId(), none};
  return {foundCore, found};
}

}  // namespace

LocalCoreId PortMapUtils::localCoreIdForFapPortId(PtrConst const& vedeStatus, FapId fapId,
                                                  FapPortId fapPortId) {
  return localCoreIdAndIntfIdForFapPortId(vedeStatus, fapId, fapPortId).first;
}

Obnet::IntfId PortMapUtils::intfIdForFapPortId(PtrConst const& vedeStatus, FapId fapId,
                                               FapPortId fapPortId) {
  return localCoreIdAndIntfIdForFapPortId(vedeStatus, fapId, fapPortId).second;
}

}  // namespace Hardware::Vede
