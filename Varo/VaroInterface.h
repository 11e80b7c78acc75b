// The abstract interface of one table: the operations every implementation
// (writer, temporary writer, plain reader, shadow reader, dummies) answers,
// in their fixed order, and the default bodies of the updating operations,
// which refuse: an implementation that does not own the table's files
// answers an update only with Dulo::NoPermissionException.
#pragma once

#include <cstdint>

#include "base/Trace.h"
#include "platform/Mem.h"
#include "platform/Varo.h"
#include "platform/VaroCore.h"

namespace Varo {

template <class Ops>
class VaroInterface : public VaroInterfaceBase {
 public:
  using Key = typename Ops::KeyType;
  using ValWrap = typename Ops::ValueType;
  using StatefulOps = typename Ops::StatefulOps;

  // Only the seed word of the table's Ops is taken over.
  explicit VaroInterface(Ops const& ops) { statefulOps_.hashSeed_ = ops.hashSeed_; }

  virtual bool initialize(Dulo::String const& event) = 0;
  virtual void detach(bool force) = 0;
  virtual std::uint32_t members() const = 0;
  virtual std::uint32_t buckets() const = 0;
  virtual std::uint32_t minSize() const = 0;
  virtual std::uint32_t maxSize() const = 0;
  virtual std::uint32_t capacity() const = 0;
  virtual VaroType type() const = 0;
  virtual Mem::OxuRootPath rootPath() const = 0;
  virtual Dulo::String varoName() const = 0;
  virtual Mem::MountStatus mountStatus() const = 0;
  virtual void validateVersionAnchor() const = 0;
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
    return false;
  }

 protected:
  // Per-object state of the table's Ops: the hash seed, which attaching a
  // slot file replaces with the file's creationId.
  StatefulOps statefulOps_;
};

}  // namespace Varo
