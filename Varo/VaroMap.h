// The facade of one table: the one object through which a table is
// mounted, attached, detached and used.
//
// Varo::VaroMap<Ops> owns the table's current implementation (impl_: the
// process-local temporary writer, the writer, a plain or notifying reader,
// or a placeholder), its mounter and its callbacks (notify_). It is
// initialised from a Varo::MapDescriptor as writer (with a control file and
// a writer mounter unless the table is process-local) or as a reader (a
// placeholder and a reader mounter, which has the facade attach a plain or
// shadow reader when the table's writer is up). A shadow reader detached
// without force stays installed while it flushes its copy (mount status 3)
// and calls flushComplete when done. An implementation taken out of service is
// never deleted by the call that retires it: it goes into the new
// placeholder, which deletes it when it is itself replaced.
//
// A callback of notify_ may read its table, and may end it: detach it
// (detach, controlDetach, cleanupAndDetach), initialise it again, or destroy
// the facade or the entity that holds it. What fired it then fires no more
// callbacks and touches nothing the callback ended or freed: the facade's
// operation stops where it stands, keeping what the callback left, and a
// detach in any form also ends the shadow reader's own pass (nothing of
// the files it let go of is read, nothing reported). controlDetach lets go
// of the mount before any callback of its detach fires (its flush's
// included), so that an init one of them makes stands. A flush completes
// once, whichever call finishes it. A callback that ended or initialised
// its table again touches nothing of its own closure afterwards (captures
// included; the call may have freed it): it keeps on its stack what it
// needs.
//
// A callback may raise. What the library did before it stays done (the
// change it reported is not reported again) and the operation that called
// it completes, firing its other callbacks unless the table was ended, then
// passes the first exception on (a later one is traced at level 0). So an
// init whose callback raised leaves a completed mount whose callbacks all
// fired, and the same init again is the usual no-op. Raised inside
// Nock::service, the exception leaves that call (platform/Nock.h).
//
// Every operation runs on the calling thread; nothing here locks.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <exception>
#include <functional>
#include <optional>
#include <string_view>
#include <typeinfo>
#include <utility>

#include "Varo/Operations.h"
#include "Varo/VaroInterface.h"
#include "Varo/VaroReader.h"
#include "Varo/VaroWriter.h"
#include "VorlVaro/Notify.h"
#include "base/Format.h"
#include "base/Trace.h"
#include "platform/Dulo.h"
#include "platform/Mem.h"
#include "platform/SharedMem.h"
#include "platform/Varo.h"

#define VARO_MAP_TRACE(function, level, ...)                                                  \
  do {                                                                                        \
    if (::Dulo::traceEnabled(*this->handler_, (level)))                                       \
      ::Dulo::fmtrace(*this->handler_, (level), "Varo/VaroMap", (function), __LINE__,         \
                      "VaroMap", __VA_ARGS__);                                                \
  } while (0)

namespace Varo {

template <class Ops>
class VaroShadow;

// The Ops of the previous-value tables carry a capture flag.
template <class O>
concept CapturesPrevValue = requires(O o) { o.capture_ = true; };

// The first exception the callbacks of one operation raised: the operation
// goes on after it and passes it on when it is done; a later one is traced
// at level 0.
class FirstRaised {
 public:
  // In the handler of a callback's exception; `handler` null when the
  // facade is gone (nothing is traced then).
  void keep(Dulo::Platform::DebugHandler const* handler, char const* function) {
    if (!first_) {
      first_ = std::current_exception();
    } else if (handler && Dulo::traceEnabled(*handler, 0)) {
      Dulo::fmtrace(*handler, 0, "Varo/VaroMap", function, __LINE__, "VaroMap",
                    "callback raised: {}", Dulo::exceptionText(std::current_exception()));
    }
  }
  void passOn() { Nock::rethrowCallback(std::exchange(first_, nullptr)); }

 private:
  std::exception_ptr first_;
};

template <class Ops>
class VaroMap : public VaroMapBase, public Mem::WriterSentry::Notifiee {
 public:
  using Key = typename Ops::KeyType;
  using ValWrap = typename Ops::ValueType;
  using Value = ValWrap;
  using Interface = VaroInterface<Ops>;
  using Writer = VaroWriter<Ops>;
  using PlainReader = VaroReader<Ops>;
  // Held by an operation across its callbacks: alive() is false once a
  // callback destroyed the facade or ended the table's mount.
  using Call = Dulo::Util::Lifetime::Call;
  static constexpr bool kNotifications = Ops::kNotifications;
  static constexpr char const kOrphanText[] =
      ". If you're seeing this, you're trying to operate on an orphan varo entity";

  VaroMap() : removedValue_(AllocBase<Value>::type_default) {
    static_cast<void>(AllocBase<Key>::type_default);
  }
  VaroMap(VaroMap const&) = delete;
  VaroMap& operator=(VaroMap const&) = delete;

  ~VaroMap() override {
    VARO_MAP_TRACE("~VaroMap", 2, "deleting state");
    delete impl_;
    impl_ = nullptr;
  }

  // ------------------------------------------------------------ basics

  Dulo::String collName() const override { return impl_->varoName(); }
  Dulo::String classType() const override { return Dulo::String(); }

  Interface* impl() const { return impl_; }
  // Installs `impl` (the binding's temporary writer); the facade owns it.
  void implIs(Interface* impl) {
    delete impl_;
    impl_ = impl;
  }
  bool orphan() const { return orphan_; }
  void orphanIs(bool on) { orphan_ = on; }
  double yieldTime() const { return yieldTime_; }
  Value const& removedValue() const { return removedValue_; }

  // The table mutators' paths into the implementation.
  Value const* safeWrite(Value const& entry) {
    try {
      return impl_->write(entry, true);
    } catch (Dulo::CorruptionDetectedException const& e) {
      noMansLand("safeWrite", e);
    }
  }
  bool safeRemove(Key const& key) {
    try {
      return impl_->remove(key, removedValue_);
    } catch (Dulo::CorruptionDetectedException const& e) {
      noMansLand("safeRemove", e);
    }
    return false;
  }
  void directCommit() {
    try {
      impl_->directCommit();
    } catch (Dulo::CorruptionDetectedException const& e) {
      noMansLand("directCommit", e);
    }
  }

  // ------------------------------------------------- temporary writer

  // A new, initialised process-local writer under the table's current name;
  // the caller owns it. In the previous-value tables a writer that started
  // sets the capture flag.
  Interface* createDefaultLocalWriter(Dulo::Platform::DebugHandler& handler) {
    std::function<void(bool)> quiesced = Dulo::noop;
    Dulo::String className;
    MapDescriptor descriptor(100);
    auto* tmp = new Tmp<Ops>(handler, name_.c_str(), descriptor, ops_, className, quiesced);
    bool ok;
    try {
      ok = tmp->initialize(Dulo::String("none"));
    } catch (...) {
      delete tmp;
      throw;
    }
    if (!ok) {
      Dulo::fmassert("VaroMap", "Varo/VaroMap", "createDefaultLocalWriter", __LINE__,
                     "unable to initialize local VaroTemporary");
    }
    if constexpr (CapturesPrevValue<Ops>) ops_.capture_ = true;
    return tmp;
  }

  // ------------------------------------------------------ initialisation

  void init(Mem::CollectionDescriptor const& collection) override {
    if (orphan_) {
      Dulo::fmassert(nullptr, "Varo/VaroMap", "init", __LINE__,
                     "Re-initializing a collection that has already become an orphan and has "
                     "assertOnOrphanAccess set");
    }
    // A copy: the descriptor may be held by the closure of the callback
    // making this init, which parking its callbacks or deleting the old
    // writer frees.
    MapDescriptor const in = dynamic_cast<MapDescriptor const&>(collection);
    // A second initialisation that the check accepts changes nothing: it
    // must not clean up (remove the files of) the table it leaves mounted.
    if (initialized_) {
      std::optional<char const*> reason;
      if (descriptor_.supportsReinitWith(in, &reason)) {
        VARO_MAP_TRACE("init", 5, "name:{} already initialized; current {}; incoming {}", name_,
                       descriptor_, in);
        return;
      }
      Dulo::String text = Dulo::fmtracestr(
          false, "VaroMap", "Varo/VaroMap", "init", __LINE__,
          "name:{} failed subsequent initialize; old {}; new {}; reason: {}", name_, descriptor_,
          in, reason ? *reason : "<missing reason>");
      Dulo::fmthrow<Dulo::InvalidInitializeException>(nullptr, "Varo/VaroMap", "init", __LINE__,
                                                       "{}", text);
    }
    if (in.cleanupOnInit_) cleanupBeforeInit(in);
    VARO_MAP_TRACE("init", 1, "name:{} {}", name_, in);
    if (in.heap_ && !in.localMem_) {
      Dulo::fmthrow<Dulo::InvalidInitializeException>(
          "VaroMap", "Varo/VaroMap", "init", __LINE__,
          "cannot initialize collection {} heap allocation in non-local mode not allowed", name_);
    }
    if (in.type_ == VaroType::writer && in.size_ == 0) {
      Dulo::fmthrow<Dulo::InvalidInitializeException>(
          "VaroMap", "Varo/VaroMap", "init", __LINE__,
          "0 is not a valid initialization size for collection {} in writer mode", name_);
    }
    bool parked = false;
    if (!in.synchronousStart_ && !in.localMem_ &&
        (in.type_ == VaroType::shadow || in.type_ == VaroType::keyShadow)) {
      parked = notify_.keyNotifications;
      notify_.park();
      if (!notifying_) {
        Dulo::fmassert("VaroMap", "Varo/VaroMap", "init", __LINE__,
                       "notifications unexpectedly disabled prior to initialization with "
                       "asynchronous mode");
      }
    }
    // Callbacks parked above go back when init fails.
    struct Unpark {
      VaroMap& m;
      bool armed;
      ~Unpark() {
        if (armed) m.notify_.restore();
      }
    } unpark{*this, parked};
    if constexpr (!kNotifications) {
      if (in.type_ == VaroType::shadow || in.type_ == VaroType::keyShadow) {
        Dulo::String why = ObFmt::format("DummyBaldoWriter not supported in {} mode", in.type_);
        Dulo::fmthrow<Dulo::InvalidInitializeException>(
            "VaroMap", "Varo/VaroMap", "init", __LINE__, "cannot initialize collection {} with {}",
            name_, why);
      }
    }
    if (mounter_) {
      // A mounter left by an earlier failure is released before anything
      // else changes (the old one must not call into the new mount).
      Dulo::fmassert(nullptr, "Varo/VaroMap", "init", __LINE__, "Varo mounter should not exist");
    }
    endOperations();
    delete impl_;
    impl_ = nullptr;
    Call call(life_);
    descriptor_ = in;
    handler_ = Dulo::Platform::getDebugHandler(
        Dulo::Util::traceHandleName(Dulo::String(name_), traceTag_, false), true);
    // No operation may find impl_ empty: until the new implementation is
    // built a placeholder stands in (in a reader mode it stays, as the
    // table's placeholder). Like everything init builds it traces under the
    // table's own handler.
    impl_ = new VaroDummy<Ops>(*handler_, name_, ops_, nullptr, false);
    if constexpr (CapturesPrevValue<Ops>) {
      if (descriptor_.prevValue_ && descriptor_.type_ > VaroType::shadow) {
        Dulo::fmassert(*handler_, "VaroMap", "Varo/VaroMap", "init", __LINE__,
                       "prevValue mount-time option is only valid for writers and shadow readers");
      }
      ops_.capture_ = descriptor_.prevValue_ ? true : descriptor_.localMem_;
    } else {
      if (descriptor_.prevValue_) {
        Dulo::fmassert(*handler_, "VaroMap", "Varo/VaroMap", "init", __LINE__,
                       "prevValue mount-time option enabled without specifying "
                       "`captureNotifyValues property");
      }
    }
    FirstRaised raised;
    try {
      if (descriptor_.localMem_ || descriptor_.type_ == VaroType::writer) {
        initWriter(in);
      } else {
        initReader();
      }
    } catch (...) {
      if (!call.alive()) unpark.armed = false;
      // A callback of the reader attached meanwhile raised: the mount
      // stands, and is completed before the exception passes on.
      if (!call.alive() || !Nock::raisedByCallback(std::current_exception())) throw;
      raised.keep(handler_.ptr(), "init");
    }
    unpark.armed = false;
    // A callback of the reader attached meanwhile ended the table: what it
    // left stands.
    if (!call.alive()) return;
    initialized_ = true;
    if (descriptor_.type_ == VaroType::writer) {
      std::uint32_t const detaches = detaches_;
      if (fire(call, detaches, raised, "init", notify_.quiescedNotify, true))
        fire(call, detaches, raised, "init", notify_.mountStatusNotify);
    }
    raised.passOn();
  }

  // ---------------------------------------------------------- attaching

  void attach(Dulo::String const& event) override {
    if (descriptor_.type_ == VaroType::writer) {
      Dulo::fmassert("VaroMap", "Varo/VaroMap", "attach", __LINE__, "invoked for a writer");
    }
    // R: the implementation put back when the new one fails. An installed
    // shadow reader is initialised again in place; R is then a fresh
    // placeholder that is installed only if the shadow reader fails.
    Interface* replaced = impl_;
    if (descriptor_.type_ == VaroType::reader) {
      impl_ = new PlainReader(*handler_, name_.c_str(), ops_, nullptr);
    } else if constexpr (kNotifications) {
      if (impl_->type() == VaroType::shadow) {
        replaced = new VaroDummy<Ops>(*handler_, name_, ops_, nullptr, false);
      } else {
        impl_ = new VaroShadow<Ops>(this, *handler_, name_.c_str(), ops_, shadowOptions(event));
      }
    } else {
      // init refuses the shadow modes in a table without a channel.
      Dulo::fmassert("VaroMap", "Varo/VaroMap", "attach", __LINE__, "wrong type:{}",
                     descriptor_.type_);
    }
    bool ok = false;
    Call call(life_);
    std::uint32_t const detaches = detaches_;
    FirstRaised raised;
    attaching_ = true;
    try {
      VARO_MAP_TRACE("attach", 2, "attempting to attach {} as {}", impl_->rootPath(),
                     descriptor_.type_);
      impl_->yieldTimeIs(yieldTime_);
      impl_->notifyingIs(notifying_);
      ok = impl_->initialize(event);
    } catch (...) {
      if (!call.alive()) {
        delete replaced;
        throw;
      }
      // A callback of a reader that started raised: the attach stands (its
      // exception passes on once the attach is done). Anything else fails
      // it as a false answer does: the replaced implementation comes back,
      // unless the one that raised is still flushing.
      Mem::MountStatus started = impl_->mountStatus();
      if (!Nock::raisedByCallback(std::current_exception()) ||
          (started != Mem::MountStatus::mounted && started != Mem::MountStatus::synced)) {
        attaching_ = false;
        attachFailed(replaced);
        throw;
      }
      raised.keep(handler_.ptr(), "attach");
      ok = true;
    }
    // A callback of the start ended or detached the table: what it left
    // stands, and R alone is still this call's.
    if (!call.alive()) {
      delete replaced;
      raised.passOn();
      return;
    }
    attaching_ = false;
    if (detaches_ != detaches) {
      delete replaced;
      raised.passOn();
      return;
    }
    if (ok) {
      VARO_MAP_TRACE("attach", 2, "successful");
      delete replaced;
      if (impl_->type() != VaroType::reader ||
          fire(call, detaches, raised, "attach", notify_.quiescedNotify, true))
        fire(call, detaches, raised, "attach", notify_.mountStatusNotify);
      raised.passOn();
      return;
    }
    VARO_MAP_TRACE("attach", 1, "initialize failed for {}", impl_->rootPath());
    if (impl_->mountStatus() == Mem::MountStatus::flushPending) {
      VARO_MAP_TRACE("attach", 0, "not deleting Varo, waiting for flush to complete");
    }
    attachFailed(replaced);
  }

  void tryAttach() const override {
    VARO_MAP_TRACE("tryAttach", 5, "{}", impl_->rootPath());
    if (!mounter_ || mode() == VaroType::writer) return;
    Mem::MountStatus s = impl_->mountStatus();
    if (s != Mem::MountStatus::notMounted) {
      VARO_MAP_TRACE("tryAttach", 5, "{} is already mounted, mountStatus:{}", impl_->rootPath(),
                     static_cast<unsigned>(s));
      return;
    }
    Call call(life_);
    mounter_->handleEvent(Dulo::String(eventTryAttach_), 0);
    if (!call.alive() || impl_->mountStatus() == Mem::MountStatus::notMounted) return;
    Dulo::String text = ObFmt::format("mounted {} mountStatus:{}", impl_->rootPath(),
                                      static_cast<unsigned>(impl_->mountStatus()));
    Dulo::Util::emitCanaryLog(*handler_, text);
  }

  // ---------------------------------------------------------- detaching

  void detach(bool force) override {
    FirstRaised raised;
    detachAs(force, false, raised);
    raised.passOn();
  }

  void installDummy() {
    Interface* prev = impl_;
    Interface* dummy;
    if (orphan_) {
      dummy = new VaroStrictDummy<Ops>(*handler_, name_, ops_, prev, false,
                                       Dulo::String(kOrphanText));
    } else {
      dummy = new VaroDummy<Ops>(*handler_, name_, ops_, prev, false);
    }
    impl_ = dummy;
  }

  // The flush of a detached shadow reader has ended: the reader goes into
  // a placeholder.
  void flushComplete() {
    installDummy();
    if (mounter_) {
      mounter_->detachComplete_ = 1;
      mounter_->handleEvent(Dulo::String(eventFlushComplete_), 0);
    }
    Mem::callOut(notify_.mountStatusNotify);
  }

  // The flush of a shadow reader that was initialised again before the
  // flush ended: the reader stays installed (no placeholder); the mounter
  // learns that the flush is over and the callbacks the status the reader
  // now has, unless an attach under way reports it itself.
  void flushCompleteMounted() {
    if (mounter_) {
      mounter_->detachComplete_ = 1;
      mounter_->handleEvent(Dulo::String(eventFlushComplete_), 0);
    }
    if (!attaching_) Mem::callOut(notify_.mountStatusNotify);
  }

  // A shadow reader lost its writer's channel: the mounter decides.
  void handleDisconnect() {
    VARO_MAP_TRACE("handleDisconnect", 1, "");
    if (descriptor_.type_ != VaroType::shadow && descriptor_.type_ != VaroType::keyShadow) {
      Dulo::fmassert("VaroMap", "Varo/VaroMap", "handleDisconnect", __LINE__, "wrong type:{}",
                     descriptor_.type_);
    }
    if (mounter_) mounter_->handleEvent(Dulo::String(eventDisconnect_), 0);
  }

  void controlDetach() override {
    FirstRaised raised;
    detachAndUnmount(raised);
    raised.passOn();
  }

  void cleanupAndDetach() override {
    VARO_MAP_TRACE("cleanupAndDetach", 5, "{}", impl_->rootPath());
    refuseInWritersUpdate("cleanupAndDetach");
    if (!initialized_) {
      VARO_MAP_TRACE("cleanupAndDetach", 2, "detaching uninitialized varo:{}", impl_->rootPath());
    }
    this->cleanup();
    this->controlDetach();
  }

  // --------------------------------------------- files and the owner

  bool validate() override {
    VARO_MAP_TRACE("validate", 5, "{}", impl_->rootPath());
    return impl_->validate();
  }

  void validateFiles(Dulo::String const& fileName, unsigned) override {
    VARO_MAP_TRACE("validateFiles", 5, "{}", impl_->rootPath());
    if (fileName == Mem::Util::Clone::CONTROL_FILENAME) {
      static_cast<void>(Mem::Util::createControlFile(*handler_, impl_->rootPath()));
      return;
    }
    impl_->validateFiles();
  }

  void cleanup() override {
    VARO_MAP_TRACE("cleanup", 5, "{}", impl_->rootPath());
    impl_->cleanup();
  }

  Dulo::String owner() const override {
    Mem::OxuRootPath root = impl_->rootPath();
    SharedMem::OwnerFile file(*handler_, root, false);
    Dulo::String text;
    int pid = 0;
    try {
      SharedMem::ShocketInfo info = file.shocketInfo();
      Dulo::String const& socket = info.socketName();
      if (Mem::WriterLock::ownerIsAlive(*handler_, socket, text)) {
        pid = SharedMem::ShocketName::ShocketNameIs(socket).pid;
      }
    } catch (Dulo::CorruptionDetectedException const& e) {
      VARO_MAP_TRACE("owner", 1, "corruption detected: {}", e.msg());
      pid = 0;
    }
    return ObFmt::format("{}:{}", text, pid);
  }

  // -------------------------------------- reader control, quiescence

  Mem::MountStatus mountStatus() const override {
    VARO_MAP_TRACE("mountStatus", 5, "{}", impl_->rootPath());
    return impl_->mountStatus();
  }

  void notifyingIs(bool notifying) const override {
    VARO_MAP_TRACE("notifyingIs", 5, "{} notifying:{}", impl_->rootPath(), notifying);
    if (initialized_ && !notify_.keyNotifications) {
      Dulo::fmassert("VaroMap", "Varo/VaroMap", "notifyingIs", __LINE__,
                     "not allowed at this time, initialized:{} keyNotifications:{}", true, false);
    }
    notifying_ = notifying;
    impl_->notifyingIs(notifying);
    if (notifying && mounter_) mounter_->handleEvent(Dulo::String(eventNotifEnabled_), 0);
  }

  bool notifying() const override { return notifying_; }

  void yieldTimeIs(double const& yieldTime) const override {
    VARO_MAP_TRACE("yieldTimeIs", 5, "{} yieldTime:{}", impl_->rootPath(), yieldTime);
    yieldTime_ = yieldTime;
    impl_->yieldTimeIs(yieldTime);
  }

  bool quiesced() const override {
    // The strict placeholder's type() is fatal: the trace names the
    // placeholder's kind instead of asking it.
    if (Dulo::traceEnabled(*handler_, 5)) {
      if (dynamic_cast<VaroStrictDummy<Ops> const*>(impl_)) {
        Dulo::fmtrace(*handler_, 5, "Varo/VaroMap", "quiesced", __LINE__, "VaroMap",
                      "{} type:{}", impl_->rootPath(), "orphan");
      } else {
        VaroType t = impl_->type();
        Dulo::fmtrace(*handler_, 5, "Varo/VaroMap", "quiesced", __LINE__, "VaroMap",
                      "{} type:{}", impl_->rootPath(), t);
      }
    }
    return impl_->quiesced();
  }

  bool clientQuiesced(Dulo::String const& readerName) const override {
    if (Dulo::traceEnabled(*handler_, 5) && impl_) {
      Dulo::fmtrace(*handler_, 5, "Varo/VaroMap", "clientQuiesced", __LINE__, "VaroMap",
                    "{} readerName:{}", impl_->rootPath(), readerName);
    }
    Writer const* w = startedWriter();
    if (!w) throwUnimplemented(Dulo::String("not implemented"));
    if (readerName.empty()) return false;
    return w->notificationWriter().clientQuiesced(readerName);
  }

  // ------------------------------------- queries, counters, scratchpad

  void validateVersionAnchor() const override { unsupportedAnchor("validateVersionAnchor"); }
  Mem::CacheVersionAnchor getCacheVersionAnchor() const override {
    unsupportedAnchor("getCacheVersionAnchor");
    return {};
  }
  bool compareVersionAnchor(Mem::CacheVersionAnchor const& anchor) const override {
    Mem::CacheVersionAnchor mine = this->getCacheVersionAnchor();
    return mine.version == anchor.version && mine.offset == anchor.offset;
  }
  void validateVersionAnchorHookIs(void (*)(Mem::VersionAnchor const&)) override {
    unsupportedAnchor("validateVersionAnchorHookIs");
  }

  SharedMem::FenixId fenixId() const override { return impl_->fenixId(); }
  Reader::Counters readerCounters() const override {
    return varoMapUpdateReaderCounters(impl_->readerCounters());
  }
  ::Varo::Writer::Counters writerCounters() const override {
    Writer* w = const_cast<Writer*>(startedWriter());
    if (!w) throwUnimplemented(Dulo::String("not implemented"));
    ::Varo::Writer::Counters& c = w->counters();
    if constexpr (kNotifications) {
      auto const& sm = w->notificationWriter().nockSm();
      c.nocks = sm.nocks();
      c.sequencesProcessed = sm.sequencesProcessed();
      c.readers = sm.readers();
      c.sleepingReaders = sm.sleepingReaders();
    } else {
      c.sequencesProcessed = 0;
      c.readers = 0;
      c.sleepingReaders = 0;
    }
    c.slotMappedSize = w->slotTable().mem().mappedSize();
    auto const* h = w->slotTable().header();
    c.maxOccupancy = h ? loadShared(&h->common.maxOccupancy_) : 0;
    c.bucketMappedSize = w->index().bucketWriter().mem().mappedSize();
    c.primaryMappedSize = w->notificationWriter().primaryMappedSize();
    c.secondaryMappedSize = w->notificationWriter().secondaryMappedSize();
    ::Varo::Writer::Counters copy = c;
    return varoMapUpdateWriterCounters(std::move(copy));
  }
  Mem::OxuRootPath rootPath() const override { return impl_->rootPath(); }
  Nock::Sequence sequence(Baldo::Priority p) const override { return impl_->sequence(p); }
  std::uint32_t maxSize() const override { return impl_->maxSize(); }
  std::uint32_t capacity() const override { return impl_->capacity(); }
  bool connected() const override { return impl_->connected(); }
  void criticalTaskCheckIs(bool on) const override { impl_->criticalTaskCheckIs(on); }
  bool criticalTaskCheck() const override { return impl_->criticalTaskCheck(); }

  void scratchpadIs(std::uint64_t value) override {
    Writer* w = const_cast<Writer*>(startedWriter());
    if (!w) {
      Dulo::fmthrow<Dulo::NoPermissionException>("VaroMap", "Varo/VaroMap", "scratchpadIs",
                                                 __LINE__,
                                                 "invalid attempt to write scratchpad as reader");
    }
    storeShared(&w->slotTable().header()->common.scratchpad_, value);
  }
  std::uint64_t scratchpad() const override { return impl_->scratchpad(); }

  Mem::Notify<Key, Value> notify_{Dulo::noop, Dulo::noop, Dulo::noop, Dulo::noop, Dulo::noop};
  Ops ops_{};

 protected:
  // A writer refuses a detach or a cleanup from a critical task inside its
  // own update: refused here first, the facade and the files stay as they
  // were.
  void refuseInWritersUpdate(char const* operation) const {
    if (auto const* w = dynamic_cast<Writer const*>(impl_)) w->refuseInUpdate(operation);
  }

  // A forced detach that lets go of the mount before the implementation
  // detaches, so before any callback of the detach fires (its flush's
  // included); false when a callback ended the table (mounted it again,
  // say) or destroyed the facade, which then stands as the callback left
  // it. A callback's exception is left in `raised`.
  bool detachAndUnmount(FirstRaised& raised) { return detachAs(true, true, raised); }

  // A detach: the mount let go of when `unmounting`, the implementation
  // detached and replaced by a placeholder (unless it flushes under the
  // mounter), then the callbacks and the mounter's after-detach entry.
  // Every operation of the facade under way fires no more callbacks from
  // its start: the table it served is detached. What a callback of the
  // implementation's flush raises does not stop it: the first exception is
  // left in `raised`. False when a callback ended or detached the table
  // (the detach then stops where it stands) or destroyed the facade.
  bool detachAs(bool force, bool unmounting, FirstRaised& raised) {
    Mem::OxuRootPath root(*handler_, Dulo::String(name_), false);
    VARO_MAP_TRACE("detach", 1, "{}", root);
    refuseInWritersUpdate("detach");
    std::uint32_t const detaches = ++detaches_;
    if (unmounting) {
      // The mounter goes and the facade is uninitialised before any
      // callback of the detach fires: an init one of them makes stands.
      endOperations();
      delete mounter_;
      mounter_ = nullptr;
      initialized_ = false;
    }
    Call call(life_);
    try {
      if (impl_) impl_->detach(force);
    } catch (...) {
      if (!call.alive() || !Nock::raisedByCallback(std::current_exception())) throw;
      raised.keep(handler_.ptr(), "detach");
    }
    if (!call.alive()) return false;
    // An asynchronous first synchronisation cut short will not complete:
    // its parked callbacks come back, so that the table can be mounted
    // again (as writer, say) and take notifyingIs. They come back after the
    // detach, whose flush must not report entries the entity never heard
    // of.
    if (unmounting) notify_.restore();
    if (detaches_ != detaches) return false;
    if (impl_ && impl_->mountStatus() == Mem::MountStatus::flushPending && mounter_) {
      mounter_->detachComplete_ = 0;
    } else {
      installDummy();
    }
    return detached(call, detaches, raised);
  }

  // The callbacks of a detach, then the mounter's after-detach entry.
  bool detached(Call const& call, std::uint32_t detaches, FirstRaised& raised) {
    if (!fire(call, detaches, raised, "detach", notify_.quiescedNotify, false) ||
        !fire(call, detaches, raised, "detach", notify_.mountStatusNotify)) {
      return false;
    }
    if (mounter_) mounter_->afterDetach();
    return true;
  }

  // Fires one of an operation's callbacks in turn (see FirstRaised): false
  // when the table was ended or detached before it or by it, after which
  // the operation fires no more.
  template <class F, class... Args>
  bool fire(Call const& call, std::uint32_t detaches, FirstRaised& raised, char const* function,
            F const& callback, Args... args) {
    if (!call.alive() || detaches_ != detaches) return false;
    try {
      Mem::callOut(callback, args...);
    } catch (...) {
      raised.keep(call.exists() ? handler_.ptr() : nullptr, function);
    }
    return call.alive() && detaches_ == detaches;
  }

  // The table's mount ends (unmount, a new init): every operation of the
  // facade still on the stack (the one whose callback got here) stops where
  // it stands instead of going on with a mount that is gone.
  void endOperations() {
    life_.endCalls();
    attaching_ = false;
  }

  mutable Dulo::Util::Lifetime life_;

  Interface* impl_ = nullptr;
  mutable double yieldTime_ = 0.05;
  Value removedValue_;
  bool orphan_ = false;
  // Set while attach initialises an implementation.
  bool attaching_ = false;
  // Counts the detaches: an operation that saw the count move fires no more
  // callbacks.
  std::uint32_t detaches_ = 0;

 private:
  // The writer test of the writer-only operations: the implementation is a
  // writer (the temporary writer included) that started and has its files
  // mapped.
  Writer const* startedWriter() const {
    auto const* w = dynamic_cast<Writer const*>(impl_);
    if (!w || !w->initialized() || !w->slotTable().header()) return nullptr;
    return w;
  }

  // The options word of a new shadow reader: key-only copy, resynchronise
  // (asked for, or attached by any event but init's), deletes on flush.
  unsigned shadowOptions(Dulo::String const& event) const {
    unsigned options = 0;
    if (descriptor_.type_ == VaroType::keyShadow) options |= 1;
    if (descriptor_.resyncOnAttach_ || event.view() != std::string_view(eventInit_)) options |= 2;
    if (descriptor_.notifyOnFlush_) options |= 4;
    return options;
  }

  // After a failed initialisation (false, or raised) of the installed
  // implementation: one still flushing stays and R goes; any other is
  // deleted and R installed again.
  void attachFailed(Interface* replaced) {
    if (impl_->mountStatus() == Mem::MountStatus::flushPending) {
      delete replaced;
      return;
    }
    delete impl_;
    impl_ = replaced;
  }

  [[noreturn]] void unsupportedAnchor(char const* function) const {
    Dulo::String name = collName();
    Dulo::fmassert(*handler_, "VaroMap", "Varo/VaroMap", function, __LINE__,
                   "{}: called with unsupported slot variant", name);
  }

  [[noreturn]] void noMansLand(char const* function, Dulo::CorruptionDetectedException const& e) {
    doCorruptionDetected(e.msg());
    Dulo::fmassert("VaroMap", "Varo/VaroMap", function, __LINE__, "in no man's land");
  }

  // cleanupOnInit. In a reader mode the implementation may be a placeholder
  // holding a detached writer whose cleanup would take the writer lock and
  // remove the files: never while another live process writes the table.
  // A temporary writer's own cleanup removes only its private store: the
  // table of the facade's name, the one this init mounts (shared unless
  // local), is cleaned besides, on the same condition in every mode (in
  // writer mode the start-up then meets the other writer's lock itself).
  void cleanupBeforeInit(MapDescriptor const& in) {
    if (in.type_ != VaroType::writer && !in.localMem_ && writtenByAnother()) return;
    impl_->cleanup();
    if (!dynamic_cast<Tmp<Ops>*>(impl_)) return;
    if (in.type_ == VaroType::writer && !in.localMem_ && writtenByAnother()) return;
    MapDescriptor named = in;
    named.coreDump_ = Mem::kCoreDumpOff;
    Writer(*handler_, name_.c_str(), named, ops_, Dulo::String(), [](bool) {}).cleanup();
  }

  // Whether another live process writes the shared table of the facade's
  // name (traced at level 1).
  bool writtenByAnother() const {
    Mem::OxuRootPath shared{Dulo::String(name_)};
    SharedMem::OwnerPeek peek = SharedMem::OwnerFile::peek(shared);
    Dulo::String text;
    if (!peek.sound || SharedMem::ShocketName::ShocketNameIs(peek.socketName).pid == ::getpid() ||
        !Mem::WriterLock::ownerIsAlive(*handler_, peek.socketName, text)) {
      return false;
    }
    VARO_MAP_TRACE("init", 1, "{}: not cleaning up, the table is written by {}", name_, text);
    return true;
  }

  void initWriter(MapDescriptor const& in) {
    delete impl_;
    impl_ = nullptr;
    // The writer's copy of the quiesced callback, called out as any.
    std::function<void(bool)> quiesced;
    if (notify_.quiescedNotify) {
      quiesced = [callback = notify_.quiescedNotify](bool q) { Mem::callOut(callback, q); };
    }
    Writer* w = new Writer(*handler_, name_.c_str(), in, ops_, this->classType(),
                           std::move(quiesced));
    w->corruptionReportIs([this](Dulo::String const& message) { doCorruptionDetected(message); });
    impl_ = w;
    if (!w->initialize(Dulo::String("none"))) {
      Dulo::fmthrow<Dulo::InvalidInitializeException>("VaroMap", "Varo/VaroMap", "init",
                                                       __LINE__,
                                                       "failed to initialize collection {}", name_);
    }
    if (descriptor_.localMem_) return;
    Mem::OxuRootPath root = w->rootPath();
    // A writer does not run without its control file (something planted in
    // its place, say): it takes its socket record back and lets go of its
    // files before the error leaves, and stays installed not started.
    if (!Mem::Util::createControlFile(*handler_, root)) {
      w->withdraw();
      Dulo::fmthrow<Dulo::InvalidInitializeException>(
          "VaroMap", "Varo/VaroMap", "init", __LINE__, "cannot create control file {}",
          root.file(Mem::Util::Clone::CONTROL_FILENAME.view()));
    }
    mounter_ = new Mem::WriterSentry(*handler_, this, root, true);
    postFirst();
  }

  void initReader() {
    if (descriptor_.type_ != VaroType::shadow && descriptor_.type_ != VaroType::reader &&
        descriptor_.type_ != VaroType::keyShadow) {
      Dulo::fmassert("VaroMap", "Varo/VaroMap", "init", __LINE__, "not a valid reader type:{}",
                     descriptor_.type_);
    }
    // impl_ is the placeholder init installed.
    try {
      Mem::OxuRootPath root = this->rootPath();
      mounter_ = new Mem::ReaderSentry(*handler_, root, *this);
      postFirst();
    } catch (Dulo::InvalidInitializeException const&) {
      if (!std::getenv("Q9_CHROOT") || Nock::raisedByCallback(std::current_exception())) throw;
    }
  }

  // The first event of a new mounter. A mounter whose first event raised is
  // released (else the next init would find it), except where Q9_CHROOT
  // lets init go on, which keeps it, and where a callback of the reader it
  // attached raised (the mount stands).
  void postFirst() {
    Call call(life_);
    try {
      mounter_->handleEvent(Dulo::String(eventInit_), 0);
    } catch (Dulo::InvalidInitializeException const&) {
      if (!call.alive() || Nock::raisedByCallback(std::current_exception())) throw;
      if (descriptor_.type_ != VaroType::writer && !descriptor_.localMem_ &&
          std::getenv("Q9_CHROOT"))
        throw;
      delete mounter_;
      mounter_ = nullptr;
      throw;
    } catch (...) {
      if (!call.alive() || Nock::raisedByCallback(std::current_exception())) throw;
      delete mounter_;
      mounter_ = nullptr;
      throw;
    }
  }
};

}  // namespace Varo

#undef VARO_MAP_TRACE

// The shadow reader the facade builds in modes 1 and 3 (it includes this
// header for the facade's notify pack).
#include "Varo/VaroShadow.h"
