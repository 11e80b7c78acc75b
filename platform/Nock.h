// Nock: the activity state of a table's writer and of its readers.
//
// The process has one socket acceptor, whose name names the process
// ("vede-shocket-{pid}"); every writer's state machine has a 64-bit table id,
// unique in the process, and a listen state. The socket itself (listening,
// accepting readers, waking them) is not opened here: until it is, a
// listening writer is one that readers may connect to.
#pragma once

#include <cstdint>

#include "platform/Dulo.h"
#include "platform/Mem.h"

namespace Nock {

// A notification sequence number; 0 is none.
using Sequence = std::uint64_t;

class ShocketAcceptSm {
 public:
  // The process's acceptor.
  static ShocketAcceptSm& shocketAcceptSm();
  // Names this process; a forked child gets its own.
  Dulo::String socketName() const;
};

class WriterNockSm {
 public:
  WriterNockSm(Dulo::Platform::DebugHandler& handler, Mem::OxuRootPath const& root, bool local);

  std::uint64_t tableId() const { return tableId_; }
  // Readers may connect from now on.
  void doEnableListen();
  // The writer lets go of its table: no more connections.
  void onDetach();
  bool listening() const { return listening_; }

 private:
  std::uint64_t tableId_;
  bool listening_ = false;
};

}  // namespace Nock
