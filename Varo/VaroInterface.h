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
#include "Varo/Operations.h"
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
  explicit VaroInterface(Ops const& ops) {
    statefulOps_.hashSeed_ = ops.hashSeed_;
    static_cast<typename Ops::ExtraType&>(statefulOps_) =
        static_cast<typename Ops::ExtraType const&>(ops);
  }

  StatefulOps statefulOps_;
};

}  // namespace Varo

// ------------------------------------------------------------ placeholders
//
// What a facade holds while its table has no writer or reader attached:
// Varo::VaroDummy answers as an empty table that is not mounted (lookups
// miss, iteration ends at once, sizes 0, mount status 0, updates refused),
// Varo::VaroStrictDummy, installed once an entity with assertOnOrphanAccess
// became an orphan, stops the process on every read. Both own the
// implementation they replaced (which may itself be a placeholder): they
// pass cleanup on to it and delete it, without detaching or cleaning it,
// when they are deleted, so a chain is deleted with its head.

// Traces go out under the placeholder's own component.
#define VARO_DUMMY_TRACE(function, ...)                                                       \
  do {                                                                                        \
    if (::Dulo::traceEnabled(this->debugHandler(), 5))                                        \
      ::Dulo::fmtrace(this->debugHandler(), 5, "Varo/VaroInterface", (function), __LINE__,    \
                      this->traceComponent(), __VA_ARGS__);                                   \
  } while (0)

namespace Varo {

namespace Detail {
// A key in its text form where it has one.
template <class Key>
Dulo::String keyText(Key const& key) {
  if constexpr (fmt::is_formattable<Key>::value) {
    return Dulo::String(fmt::format("{}", key));
  } else {
    static_cast<void>(key);
    return Dulo::String("<key>");
  }
}

// What both placeholders hold and do alike: the table's name and root path,
// the replaced implementation they own, and the operations that work the
// same in both (detach, validation, cleanup, the root path). `Derived`
// names the trace component.
template <class Ops, class Derived>
class Placeholder : public Dulo::Debuggable, public VaroInterface<Ops> {
 public:
  Placeholder(Dulo::Platform::DebugHandler& handler, Dulo::String const& name, Ops const& ops,
              VaroInterface<Ops>* previous, bool flag)
      : Dulo::Debuggable(handler),
        VaroInterface<Ops>(ops),
        tableName_(name),
        rootPath_(handler, name, flag),
        previous_(previous) {}
  Placeholder(Placeholder const&) = delete;
  Placeholder& operator=(Placeholder const&) = delete;
  ~Placeholder() override { delete previous_; }

  VaroInterface<Ops>* previous() const { return previous_; }

  void detach(bool) override { VARO_DUMMY_TRACE("detach", "{}", tableName_); }
  bool validate() override {
    VARO_DUMMY_TRACE("validate", "{}", tableName_);
    return true;
  }
  void validateFiles() override { VARO_DUMMY_TRACE("validateFiles", "{}", tableName_); }
  void cleanup() override {
    VARO_DUMMY_TRACE("cleanup", "{}", tableName_);
    if (previous_) previous_->cleanup();
  }
  Mem::OxuRootPath rootPath() const override { return rootPath_; }
  Dulo::String varoName() const override { return rootPath_.dirName(); }

 protected:
  static constexpr char const* traceComponent() { return Derived::kTraceComponent; }

  Dulo::String tableName_;
  Mem::OxuRootPath rootPath_;

 private:
  VaroInterface<Ops>* previous_;
};
}  // namespace Detail

template <class Ops>
class VaroDummy : public Detail::Placeholder<Ops, VaroDummy<Ops>> {
  using Base = Detail::Placeholder<Ops, VaroDummy<Ops>>;
  using Base::tableName_;

 public:
  using Key = typename Ops::KeyType;
  using ValWrap = typename Ops::ValueType;
  static constexpr char const* kTraceComponent = "VaroDummy";

  using Base::Base;

  bool initialize(Dulo::String const& event) override {
    VARO_DUMMY_TRACE("initialize", "{} event:{}", tableName_, event);
    return true;
  }
  std::uint32_t members() const noexcept override { return empty("members"); }
  std::uint32_t buckets() const override { return empty("buckets"); }
  std::uint32_t minSize() const override { return empty("minSize"); }
  std::uint32_t maxSize() const override { return empty("maxSize"); }
  std::uint32_t capacity() const override { return empty("capacity"); }
  VaroType type() const override {
    VARO_DUMMY_TRACE("type", "{}", tableName_);
    return VaroType::reader;
  }
  Reader::Counters readerCounters() const override {
    VARO_DUMMY_TRACE("readerCounters", "{}", tableName_);
    return Reader::Counters();
  }
  Mem::MountStatus mountStatus() const override {
    VARO_DUMMY_TRACE("mountStatus", "{}", tableName_);
    return Mem::MountStatus::notMounted;
  }
  void validateVersionAnchor() const override {
    Dulo::fmassert(kTraceComponent, "Varo/VaroInterface", "validateVersionAnchor", __LINE__,
                   "should never be called since it's impossible for a lookup to succeed");
  }
  std::uint64_t scratchpad() const override { return 0; }
  ValWrap const* lookup(Key const&, bool& found, void*) const override {
    VARO_DUMMY_TRACE("lookup", "{}", tableName_);
    found = false;
    return &AllocBase<ValWrap>::type_default;
  }
  bool first(ValWrap& out, IterHint&) const override {
    VARO_DUMMY_TRACE("first", "{}", tableName_);
    out = AllocBase<ValWrap>::type_default;
    return false;
  }
  bool next(Key const&, ValWrap& out, IterHint& hint) const override {
    VARO_DUMMY_TRACE("next", "{}", tableName_);
    return this->first(out, hint);
  }

 private:
  // Every size of an empty table, after its trace.
  std::uint32_t empty(char const* function) const {
    VARO_DUMMY_TRACE(function, "{}", tableName_);
    return 0;
  }
};

template <class Ops>
class VaroStrictDummy : public Detail::Placeholder<Ops, VaroStrictDummy<Ops>> {
  using Base = Detail::Placeholder<Ops, VaroStrictDummy<Ops>>;
  using Base::rootPath_;
  using Base::tableName_;

 public:
  using Key = typename Ops::KeyType;
  using ValWrap = typename Ops::ValueType;
  static constexpr char const* kTraceComponent = "VaroStrictDummy";

 private:
  // The fatal answer of every read: the table, its directory and the
  // orphan text (with the key where there is one).
  template <class R = void>
  R invoked(char const* function) const {
    Dulo::fmassert(kTraceComponent, "Varo/VaroInterface", function, __LINE__,
                   "invoked, name:{} rootpath:{}{}", tableName_, rootPath_, orphanText_);
  }
  template <class R>
  R invokedWithKey(char const* function, Key const& key) const {
    Dulo::fmassert(kTraceComponent, "Varo/VaroInterface", function, __LINE__,
                   "invoked, name:{} rootpath:{} key:{}{}", tableName_, rootPath_,
                   Detail::keyText(key), orphanText_);
  }

 public:
  VaroStrictDummy(Dulo::Platform::DebugHandler& handler, Dulo::String const& name,
                  Ops const& ops, VaroInterface<Ops>* previous, bool flag,
                  Dulo::String orphanText)
      : Base(handler, name, ops, previous, flag), orphanText_(std::move(orphanText)) {}

  bool initialize(Dulo::String const& event) override {
    Dulo::fmassert(kTraceComponent, "Varo/VaroInterface", "initialize", __LINE__,
                   "{} rootPath:{} event:{}{}", tableName_, rootPath_, event, orphanText_);
    return false;
  }
  std::uint32_t members() const noexcept override { return invoked<std::uint32_t>("members"); }
  std::uint32_t buckets() const override { return invoked<std::uint32_t>("buckets"); }
  std::uint32_t minSize() const override { return invoked<std::uint32_t>("minSize"); }
  std::uint32_t maxSize() const override { return invoked<std::uint32_t>("maxSize"); }
  std::uint32_t capacity() const override { return invoked<std::uint32_t>("capacity"); }
  VaroType type() const override { return invoked<VaroType>("type"); }
  Reader::Counters readerCounters() const override {
    return invoked<Reader::Counters>("readerCounters");
  }
  Mem::MountStatus mountStatus() const override { return Mem::MountStatus::notMounted; }
  void validateVersionAnchor() const override { invoked("validateVersionAnchor"); }
  std::uint64_t scratchpad() const noexcept override {
    return invoked<std::uint64_t>("scratchpad");
  }
  ValWrap const* lookup(Key const& key, bool&, void*) const override {
    return invokedWithKey<ValWrap const*>("lookup", key);
  }
  bool first(ValWrap&, IterHint&) const override { return invoked<bool>("first"); }
  bool next(Key const& key, ValWrap&, IterHint&) const override {
    return invokedWithKey<bool>("next", key);
  }

 private:
  Dulo::String orphanText_;
};

}  // namespace Varo

#undef VARO_DUMMY_TRACE
