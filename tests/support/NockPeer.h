// A reader's connection to a writer's activity machine of this process,
// over the real socket, for tests that need a connected reader without a
// shadow reader behind it. Only descriptors are handled: no client of the
// process service runs.
#pragma once

#include "platform/Nock.h"

namespace TestSupport {

class NockPeer {
 public:
  NockPeer(Dulo::Platform::DebugHandler& handler, Nock::WriterNockSm const& writer)
      : sm_(handler) {
    sm_.connect(Nock::ShocketAcceptSm::shocketAcceptSm().socketName(), writer.tableId());
    settle();
  }
  // Reports `s` applied and lets the writer take it.
  void applied(Nock::Sequence s) {
    sm_.sequenceApplied(s);
    settle();
  }
  void sleep() {
    sm_.sleep();
    settle();
  }
  void disconnect() {
    sm_.disconnect();
    settle();
  }
  Nock::ReaderNockSm& sm() { return sm_; }
  // Both ends' messages, both ways.
  static void settle() {
    for (int i = 0; i < 3; ++i) Nock::handleDescriptors(0);
  }

 private:
  Nock::ReaderNockSm sm_;
};

}  // namespace TestSupport
