// The mounters: a process-wide list that serviceAll walks, the reader
// mounter's decision when to attach and detach, the writer mounter's checks.
#include <algorithm>
#include <pthread.h>
#include <vector>

#include "platform/Mem.h"
#include "platform/Nock.h"
#include "platform/SharedMem.h"

namespace Mem {

namespace {

// The process's mounters in creation order. A mounter belongs to the
// process that made it: at the fork a child lets go of the parent's list
// (kept, reachable, never used again) and makes its own at its first use.
// It empties its copy of the parent's list, which frees nothing, so that
// the rest of a round the fork came in calls none of the parent's.
struct Mounters {
  Dulo::Util::RoundList<Sentry> list;
  Mounters* parents;
};
Mounters* mounters = nullptr;
Mounters* abandoned = nullptr;

void forked() {
  if (!mounters) return;
  mounters->list.clear();
  abandoned = mounters;
  mounters = nullptr;
}

[[maybe_unused]] bool const forksNoted = (::pthread_atfork(nullptr, nullptr, &forked), true);

[[gnu::noinline]] Mounters& renewMounters() {
  mounters = new Mounters{{}, abandoned};
  return *mounters;
}

Dulo::Util::RoundList<Sentry>& sentries() {
  if (mounters) [[likely]] return mounters->list;
  return renewMounters().list;
}

constexpr char kInit[] = "VaroMap::init";
constexpr char kFlushComplete[] = "VaroMap::flushComplete";
constexpr char kDisconnect[] = "VaroMap::handleDisconnect";

template <class... Args>
void trace(Dulo::Platform::DebugHandler const& h, unsigned level, char const* component,
           char const* function, int line, char const* format, Args const&... args) {
  if (h.levelEnabled(level))
    Dulo::Impl::trace(h, level, component, "platform/MemSentry", function, line, format, args...);
}

}  // namespace

// ----------------------------------------------------------------- Sentry

Sentry::Sentry(Dulo::Platform::DebugHandler& handler)
    : handler_(&handler), alive_(std::make_shared<bool>(true)) {
  sentries().add(this);
  // The first look is due at once: a process that waits on the service
  // descriptor makes its first service call for it.
  checks_.remind();
}

Sentry::~Sentry() {
  *alive_ = false;
  sentries().remove(this);
}

bool Sentry::checkDue() { return checks_.due(Nock::now()); }

void Sentry::serviceAll() {
  {
    Nock::Impl::ServiceFrame frame;
    serviceMounters();
  }
  Nock::raiseKept();
}

void Sentry::serviceMounters() {
  // What a mounter raises (an attach passes on what the reader's start
  // raised) is its table's: traced, and every other mounter still runs.
  // The mounter's state is that of before the call, so its next look tries
  // again. An application callback's exception is kept for the caller.
  sentries().forEach(
      [](Sentry& s) { s.service(); },
      [](Sentry* s) {
        if (Nock::keptForCaller(std::current_exception())) return;
        Dulo::Platform::DebugHandler const& h = s ? s->handler() : Dulo::Platform::debugHandler("Mem");
        trace(h, 0, "Sentry", "serviceAll", __LINE__, "service raised: {}",
              Dulo::exceptionText(std::current_exception()));
      });
}

std::size_t Sentry::count() { return sentries().size(); }

// ----------------------------------------------------------- ReaderSentry

ReaderSentry::ReaderSentry(Dulo::Platform::DebugHandler& handler, RootPath const& root,
                           Notifiee& notifiee)
    : Sentry(handler), root_(root.tableName()), notifiee_(notifiee) {}

ReaderSentry::~ReaderSentry() = default;

ReaderSentry::WriterState ReaderSentry::writerState() const {
  WriterState w;
  SharedMem::OwnerPeek owner = SharedMem::OwnerFile::peek(root_);
  if (!owner.sound || owner.socketName.empty()) return w;
  Dulo::String text;
  if (!WriterLock::ownerIsAlive(handler(), owner.socketName, text)) return w;
  w.pid = SharedMem::ShocketName::ShocketNameIs(owner.socketName).pid;
  w.tableId = owner.tableId;
  w.fenix = SharedMem::FenixFile(handler(), root_, false).read().value;
  w.up = w.pid != 0 && w.fenix != 0;
  return w;
}

void ReaderSentry::handleEvent(Dulo::String const& event, unsigned) {
  trace(handler(), 5, "ReaderSentry", "handleEvent", __LINE__, "{} event:{} busy:{}", root_,
        event, busy());
  if (event.view() == kDisconnect) disconnected_ = true;
  // A disconnection and a completed flush arrive from inside the reader's
  // own calls: the reader is replaced only from a clean stack, at the next
  // service.
  if (busy() || event.view() == kDisconnect || event.view() == kFlushComplete) {
    pending_ = true;
    Nock::stayAwake();
    return;
  }
  evaluate(event);
}

void ReaderSentry::service() {
  if (busy()) return;
  // A lost channel or a completed flush is acted on now; the files are
  // otherwise read at the bounded rate (asked for in every call, so that
  // the next look comes also to a process that waits on the descriptor).
  if (!checkDue() && !pending_) return;
  pending_ = false;
  evaluate(Dulo::String("service"));
}

void ReaderSentry::afterDetach() {
  attachedPid_ = 0;
  attachedFenix_ = 0;
}

void ReaderSentry::evaluate(Dulo::String const& event) {
  WriterState w = writerState();
  if (attachedPid_ != 0) {
    bool lost = !w.up || w.pid != attachedPid_ || w.fenix != attachedFenix_ || disconnected_;
    if (!lost) return;
    trace(handler(), 1, "ReaderSentry", "evaluate", __LINE__,
          "{} writer changed: up:{} pid:{} was:{} fenix:{:#x} was:{:#x} disconnected:{}", root_,
          w.up, w.pid, attachedPid_, w.fenix, attachedFenix_, disconnected_);
    if (disconnected_) {
      lostPid_ = attachedPid_;
      lostTableId_ = attachedTableId_;
    }
    disconnected_ = false;
    Call call(*this);
    notifiee_.detach(false);
    if (!call.alive()) return;
    attachedPid_ = 0;
    attachedFenix_ = 0;
  }
  disconnected_ = false;
  if (!w.up || (w.pid == lostPid_ && w.tableId == lostTableId_)) return;
  if (!detachComplete_) {
    // The last reader's flush is still pending and the writer is back: a
    // forced detach completes it.
    Call call(*this);
    notifiee_.detach(true);
    if (!call.alive()) return;
    attachedPid_ = 0;
  }
  Call call(*this);
  try {
    notifiee_.attach(event);
  } catch (...) {
    // A reader that started stands though a callback of its start raised.
    if (call.alive()) noteAttached(w);
    throw;
  }
  if (!call.alive()) return;
  noteAttached(w);
}

void ReaderSentry::noteAttached(WriterState const& w) {
  if (!notifiee_.readerFullyAttached()) return;
  attachedPid_ = w.pid;
  attachedFenix_ = w.fenix;
  attachedTableId_ = w.tableId;
  trace(handler(), 2, "ReaderSentry", "evaluate", __LINE__, "{} attached pid:{} fenix:{:#x}",
        root_, w.pid, w.fenix);
}

// ----------------------------------------------------------- WriterSentry

WriterSentry::WriterSentry(Dulo::Platform::DebugHandler& handler, Notifiee* notifiee,
                           RootPath const& root, bool keepControlFile)
    : Sentry(handler), notifiee_(notifiee), root_(root), keepControlFile_(keepControlFile) {}

WriterSentry::~WriterSentry() = default;

void WriterSentry::handleEvent(Dulo::String const& event, unsigned) {
  trace(handler(), 5, "WriterSentry", "handleEvent", __LINE__, "{} event:{}", root_, event);
  if (busy()) return;
  if (event.view() == kInit) {
    detached_ = false;
    check();
  }
}

void WriterSentry::check() {
  Call call(*this);
  fenixId_ = notifiee_->fenixId();
  if (!call.alive()) return;
  try {
    validated_ = notifiee_->validate();
  } catch (Dulo::Exception const& e) {
    validated_ = false;
    trace(handler(), 0, "WriterSentry", "check", __LINE__, "validate failed: {}", e.msg());
  }
  if (!call.alive()) return;
  if (!validated_) trace(handler(), 0, "WriterSentry", "check", __LINE__, "{} failed validation", root_);
  try {
    notifiee_->validateFiles(Dulo::String("slots"), 0);
  } catch (Dulo::Exception const& e) {
    validated_ = false;
    trace(handler(), 0, "WriterSentry", "check", __LINE__, "file check failed: {}", e.msg());
  }
}

void WriterSentry::service() {
  if (busy() || detached_ || !keepControlFile_ || !checkDue()) return;
  // A control file someone removed is written again.
  if (Shared(root_, Util::Clone::CONTROL_FILENAME.view(), !root_.shared()).memSize() == 0) {
    Call call(*this);
    notifiee_->validateFiles(Util::Clone::CONTROL_FILENAME, 0);
  }
}

void WriterSentry::afterDetach() { detached_ = true; }

}  // namespace Mem
