// The callbacks of one table, and the extra words of the previous-value
// tables' Ops.
//
// Mem::Notify<Key, Value> is the facade's pack: per-entry callbacks (value
// changed, key changed, key gone with its previous entry), the mount-status
// and quiesced callbacks, and three saved per-entry callbacks that hold the
// real ones while a shadow reader's first synchronisation runs with
// do-nothing callbacks in their place (park, then restore). The shadow
// stores call the per-entry callbacks directly, on the thread that drives
// the shadow reader.
//
// Mem::callOut is how the library calls any of them: what a callback raises
// is the application's (Nock::callbackRaised), and passes on unchanged.
//
// VorlVaro::EPVU<Entry> is the Extra of the four previous-value tables'
// Varo::Ops: the capture flag, the owning entity and the collection
// attribute, which every reader copies with the hash seed.
#pragma once

#include <functional>
#include <utility>

#include "platform/Dulo.h"
#include "platform/Nock.h"

namespace Mem {

// Calls one of the application's callbacks. What it raises is marked as the
// application's before it passes on, so that the library's frames on the
// way out tell it from their own failures and the service call that ran it
// raises it to its caller. Nothing is touched after the call (it may have
// destroyed the callback itself).
template <class F, class... Args>
inline void callOut(F const& callback, Args&&... args) {
  try {
    callback(std::forward<Args>(args)...);
  } catch (...) {
    Nock::callbackRaised();
    throw;
  }
}

template <class Key, class Value>
struct Notify {
  using ValueFn = std::function<void(Value const&, Value const*)>;
  using KeyFn = std::function<void(Key const&)>;
  using KeyValueFn = std::function<void(Key const&, Value const*)>;

  ValueFn valueNotify;
  KeyFn keyNotify;
  KeyValueFn keyValueNotify;
  std::function<void()> mountStatusNotify;
  std::function<void(bool)> quiescedNotify;

  ValueFn savedValueNotify = Dulo::noop;
  KeyFn savedKeyNotify = Dulo::noop;
  KeyValueFn savedKeyValueNotify = Dulo::noop;
  bool keyNotifications = true;

  // Parks the per-entry callbacks: copies of the live ones go into the saved
  // fields and do-nothing ones take their places. A parked pack stays as it
  // is (parking it again would save the do-nothing callbacks over the real
  // ones).
  void park() {
    if (!keyNotifications) return;
    savedValueNotify = valueNotify;
    savedKeyNotify = keyNotify;
    savedKeyValueNotify = keyValueNotify;
    valueNotify = Dulo::noop;
    keyNotify = Dulo::noop;
    keyValueNotify = Dulo::noop;
    keyNotifications = false;
  }
  // Copies the saved callbacks back, in the order value, key, key-value;
  // the saved copies keep theirs. A live pack stays as it is.
  void restore() {
    if (keyNotifications) return;
    valueNotify = savedValueNotify;
    keyNotify = savedKeyNotify;
    keyValueNotify = savedKeyValueNotify;
    keyNotifications = true;
  }
};

}  // namespace Mem

namespace VorlVaro {

// Previous-value capture: with `capture_` set a notifying reader hands the
// previous and the new entry of each notification to the type runtime.
template <class Entry>
struct EPVU {
  using EntryType = Entry;
  bool capture_ = false;
  Dulo::Node const* entity_ = nullptr;
  Dulo::FieldId attr_ = 0;
};

template <class T>
inline constexpr bool kIsEpvu = false;
template <class Entry>
inline constexpr bool kIsEpvu<EPVU<Entry>> = true;

}  // namespace VorlVaro
