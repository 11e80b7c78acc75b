// Nock: the activity state of a table's writer and of its readers.
//
// The process has one socket acceptor, whose name names the process
// ("vede-shocket-{pid}"); every writer's state machine has a 64-bit table id,
// unique in the process, and a listen state. The socket itself (listening,
// accepting readers, waking them) is not opened here: until it is, a
// listening writer is one that readers may connect to.
#pragma once

#include <cstdint>
#include <functional>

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

// What a writer's channel knows of its readers: acknowledgements (readers
// at the last post), the sequences its readers have taken in all, readers
// connected and readers connected but behind (asleep).
struct Registrations {
  std::uint64_t nocks = 0;
  std::uint64_t sequencesProcessed = 0;
  std::uint32_t readers = 0;
  std::uint32_t sleepingReaders = 0;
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

  // The figures of the readers' registrations (all 0 before the channel
  // says how to read them).
  void registrationsIs(std::function<Registrations()> source) { source_ = std::move(source); }
  std::uint64_t nocks() const { return figures().nocks; }
  std::uint64_t sequencesProcessed() const { return figures().sequencesProcessed; }
  std::uint32_t readers() const { return figures().readers; }
  std::uint32_t sleepingReaders() const { return figures().sleepingReaders; }

 private:
  Registrations figures() const { return source_ ? source_() : Registrations{}; }

  std::uint64_t tableId_;
  bool listening_ = false;
  std::function<Registrations()> source_;
};

}  // namespace Nock
