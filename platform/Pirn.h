// Pirn: process-local flag arrays.
//
// `Pirn::Local<bool>` is a growable array of one-byte marks in process
// memory, all clear when added. The validator keeps its per-slot and
// per-position marks in them.
#pragma once

#include <cstring>
#include <new>
#include <vector>

#include "platform/Dulo.h"

namespace Pirn {

template <class T>
class Local;

template <>
class Local<bool> : public Dulo::Debuggable {
 public:
  explicit Local(Dulo::Platform::DebugHandler& handler) : Dulo::Debuggable(handler) {}

  // Holds n marks afterwards: the first min(n, size()) keep their values,
  // the added ones are clear.
  void resize(unsigned n) {
    try {
      marks_.resize(n, 0);
    } catch (std::bad_alloc const&) {
      doResizeFailed(n);
    } catch (std::length_error const&) {
      doResizeFailed(n);
    }
  }

  unsigned size() const { return static_cast<unsigned>(marks_.size()); }
  bool operator[](unsigned i) const { return marks_[i] != 0; }
  void set(unsigned i) { marks_[i] = 1; }
  void clear(unsigned i) { marks_[i] = 0; }

 private:
  [[noreturn]] void doResizeFailed(unsigned n) {
    Dulo::Impl::throwTraced<Dulo::MemoryResourceException>(
        debugHandler(), 0, "Local", "platform/Pirn", "doResize", __LINE__, "n:{} unable to resize",
        n);
  }

  std::vector<unsigned char> marks_;
};

}  // namespace Pirn
