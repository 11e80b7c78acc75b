// The facade of one table, as far as its notifying reader reaches it.
//
// Varo::VaroMap<Ops> holds the table's callbacks (notify_) and its Ops
// (ops_). A shadow reader and its store call the per-entry callbacks
// directly, report the end of a flush (flushComplete), the loss of the
// writer (handleDisconnect) and corruption they met (doCorruptionDetected).
// The facade's own mounting, attaching and swapping of implementations
// complete this class.
#pragma once

#include "VorlVaro/Notify.h"
#include "platform/Dulo.h"

namespace Varo {

template <class Ops>
class VaroMap {
 public:
  using Key = typename Ops::KeyType;
  using ValWrap = typename Ops::ValueType;

  virtual ~VaroMap() = default;

  // The shadow reader's flush has ended and it is no longer initialised.
  virtual void flushComplete() {}
  // The writer of the table the shadow reader follows is gone.
  virtual void handleDisconnect() {}
  // Inconsistent shared data met by a read or a start-up.
  virtual void doCorruptionDetected(Dulo::String const&) {}

  Mem::Notify<Key, ValWrap> notify_;
  Ops ops_{};
};

}  // namespace Varo
