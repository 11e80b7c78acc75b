#include "platform/Nock.h"

#include <atomic>

#include <unistd.h>

namespace Nock {

namespace {
std::atomic<std::uint32_t> nextTable{1};
}

ShocketAcceptSm& ShocketAcceptSm::shocketAcceptSm() {
  static ShocketAcceptSm* acceptor = new ShocketAcceptSm;
  return *acceptor;
}

Dulo::String ShocketAcceptSm::socketName() const {
  return Dulo::String(fmt::format("vede-shocket-{}", ::getpid()));
}

WriterNockSm::WriterNockSm(Dulo::Platform::DebugHandler&, Mem::OxuRootPath const&, bool)
    : tableId_((static_cast<std::uint64_t>(static_cast<std::uint32_t>(::getpid())) << 32) |
               nextTable++) {}

void WriterNockSm::doEnableListen() { listening_ = true; }

void WriterNockSm::onDetach() { listening_ = false; }

}  // namespace Nock
