// The abstract interface of one shared-memory table.
//
// Varo::VaroInterface<Ops> is what a table's facade holds and calls: the
// writer (and its process-local form), the plain and notifying readers and
// the placeholders implement it. Its virtual operations keep one order
// (destructor, then 35 operations); six have bodies here (updates refuse,
// directLookup is lookup), thirteen forward to Varo::VaroInterfaceBase, the
// rest every implementation gives. The interface holds the per-object state
// of the table's Ops (the hash seed, which the slot table sets from the
// file's creationId at every attach).
#pragma once

#include <cstdint>

#include "base/Trace.h"
#include "platform/Mem.h"
#include "platform/Varo.h"
#include "platform/VaroCore.h"

namespace Varo {

// 0 reads an entry's mark flag, 2 sets it, any other value clears it.
using MarkAndSweepOperation = std::uint32_t;
constexpr MarkAndSweepOperation kMarkQuery = 0;
constexpr MarkAndSweepOperation kMarkClear = 1;
constexpr MarkAndSweepOperation kMarkSet = 2;

template <class Ops>
class VaroInterface : public VaroInterfaceBase {
 public:
  using Key = typename Ops::KeyType;
  using ValWrap = typename Ops::ValueType;
  using StatefulOps = typename Ops::StatefulOps;

  virtual ~VaroInterface() = default;

  virtual bool initialize(Dulo::String const& event) = 0;
  virtual void detach(bool force) = 0;
  virtual bool validate() { return validateDefault(); }
  virtual void validateFiles() { validateFilesDefault(); }
  virtual void cleanup() { cleanupDefault(); }
  virtual std::uint32_t members() const = 0;
  virtual std::uint32_t buckets() const = 0;
  virtual std::uint32_t minSize() const = 0;
  virtual std::uint32_t maxSize() const = 0;
  virtual std::uint32_t capacity() const = 0;
  virtual VaroType type() const = 0;
  virtual bool quiesced() const { return quiescedDefault(); }
  virtual bool connected() const { return connectedDefault(); }
  virtual Reader::Counters readerCounters() const { return readerCountersDefault(); }
  virtual void notifyingIs(bool on) { notifyingIsDefault(on); }
  virtual void yieldTimeIs(double const& t) { yieldTimeIsDefault(t); }
  virtual Nock::Sequence sequence(Baldo::Priority p) const { return sequenceDefault(p); }
  virtual Mem::OxuRootPath rootPath() const = 0;
  virtual Dulo::String varoName() const = 0;
  virtual Mem::MountStatus mountStatus() const = 0;
  virtual SharedMem::FenixId fenixId() const { return fenixIdDefault(); }
  virtual void validateVersionAnchor() const = 0;
  virtual Mem::CacheVersionAnchor getCacheVersionAnchor() const {
    return getCacheVersionAnchorDefault();
  }
  virtual void criticalTaskCheckIs(bool on) { criticalTaskCheckIsDefault(on); }
  virtual bool criticalTaskCheck() const { return criticalTaskCheckDefault(); }
  virtual std::uint64_t scratchpad() const = 0;

  virtual ValWrap const* write(ValWrap const&, bool) {
    Dulo::fmthrow<Dulo::NoPermissionException>(nullptr, "Varo/VaroInterface", "write", __LINE__,
                                                "write to read-only Varo table");
  }
  virtual bool remove(Key const&, ValWrap&) {
    Dulo::fmthrow<Dulo::NoPermissionException>(nullptr, "Varo/VaroInterface", "remove", __LINE__,
                                                "remove to read-only Varo table");
  }
  virtual ValWrap const* lookup(Key const& key, bool& found, void* buffer) const = 0;
  virtual bool first(ValWrap& entry, IterHint& hint) const = 0;
  virtual bool next(Key const& key, ValWrap& entry, IterHint& hint) const = 0;
  virtual ValWrap* directWrite(ValWrap const&) {
    Dulo::fmthrow<Dulo::NoPermissionException>(nullptr, "Varo/VaroInterface", "directWrite",
                                                __LINE__, "write to read-only Varo table");
  }
  virtual void directCommit() {
    Dulo::fmthrow<Dulo::NoPermissionException>(nullptr, "Varo/VaroInterface", "directCommit",
                                                __LINE__, "write to read-only Varo table");
  }
  virtual ValWrap const* directLookup(Key const& key, bool& found, void* buffer) const {
    return lookup(key, found, buffer);
  }
  virtual bool markAndSweepFlag(Key const&, MarkAndSweepOperation) {
    throwNoPermissionException();
  }

  StatefulOps& statefulOps() { return statefulOps_; }
  StatefulOps const& statefulOps() const { return statefulOps_; }

 protected:
  VaroInterface() = default;
  explicit VaroInterface(Ops const& ops) { statefulOps_.hashSeed_ = ops.hashSeed_; }

  StatefulOps statefulOps_;
};

}  // namespace Varo
