// The descriptor's copy, re-initialisation rule and text form; the facade
// base's own operations.
#include <string>

#include "platform/SharedMem.h"
#include "platform/Varo.h"

namespace Varo {

// Options are copied one by one, so a field added to the descriptor must be added here as well, or
// an assigned descriptor keeps its old value for it.
MapDescriptor& MapDescriptor::operator=(MapDescriptor const& o) {
  size_ = o.size_;
  type_ = o.type_;
  localMem_ = o.localMem_;
  fixedSize_ = o.fixedSize_;
  shrinkSlots_ = o.shrinkSlots_;
  shrinkBuckets_ = o.shrinkBuckets_;
  pruneDisabled_ = o.pruneDisabled_;
  synchronousStart_ = o.synchronousStart_;
  notifyOnFlush_ = o.notifyOnFlush_;
  heap_ = o.heap_;
  trackSlots_ = o.trackSlots_;
  cleanupOnInit_ = o.cleanupOnInit_;
  resyncOnAttach_ = o.resyncOnAttach_;
  assertOnOrphanAccess_ = o.assertOnOrphanAccess_;
  criticalTaskCheck_ = o.criticalTaskCheck_;
  prevValue_ = o.prevValue_;
  coreDump_ = o.coreDump_;
  return *this;
}

// A second initialisation must not change what the first one built: the
// mode, where the table lives, its storage and what its readers are told.
// Options that act only at start-up (cleanupOnInit, synchronousStart,
// resyncOnAttach) may differ.
bool MapDescriptor::supportsReinitWith(MapDescriptor const& in,
                                       std::optional<char const*>* reason) const {
  // Each check below returns through this helper. The reason is written only when the caller
  // passed a place for it, and it stays untouched when the answer is true.
  auto refuse = [&](char const* why) {
    if (reason) *reason = why;
    return false;
  };
  if (type_ != in.type_) return refuse("mode differs");
  if (localMem_ != in.localMem_) return refuse("localMem differs");
  // Mode and localMem are already known to be equal here, so looking at this side is enough. A
  // reader or shadow of a shared table may come back with another size, heap or fixedSize: a
  // shared reader of size 100 accepts 500, while a writer refuses it with "size differs".
  if (type_ == VaroType::writer || localMem_) {
    if (size_ != in.size_) return refuse("size differs");
    if (fixedSize_ != in.fixedSize_) return refuse("fixedSize differs");
    if (heap_ != in.heap_) return refuse("heap differs");
  }
  if (prevValue_ != in.prevValue_) return refuse("prevValue differs");
  if (notifyOnFlush_ != in.notifyOnFlush_) return refuse("notifyOnFlush differs");
  return true;
}

Dulo::String toString(VaroType type) {
  switch (type) {
    case VaroType::writer: return Dulo::String("writer");
    case VaroType::shadow: return Dulo::String("shadow");
    case VaroType::reader: return Dulo::String("reader");
    case VaroType::keyShadow: return Dulo::String("keyShadow");
  }
  // Reached only by a value outside the four enumerators, which is printed as its number, for
  // example VaroType(9).
  return Dulo::String(fmt::format("VaroType({})", static_cast<unsigned>(type)));
}

Dulo::String toString(MapDescriptor const& d) {
  std::string flags;
  // The comma goes in front of every name but the first, so localMem and heap alone give
  // "localMem,heap" with nothing trailing.
  auto add = [&](bool on, char const* name) {
    if (!on) return;
    if (!flags.empty()) flags += ',';
    flags += name;
  };
  add(d.localMem_, "localMem");
  add(d.fixedSize_, "fixedSize");
  add(d.shrinkSlots_, "shrinkSlots");
  add(d.shrinkBuckets_, "shrinkBuckets");
  add(d.pruneDisabled_, "pruneDisabled");
  add(d.synchronousStart_, "synchronousStart");
  add(d.notifyOnFlush_, "notifyOnFlush");
  add(d.heap_, "heap");
  add(d.trackSlots_, "trackSlots");
  add(d.cleanupOnInit_, "cleanupOnInit");
  add(d.resyncOnAttach_, "resyncOnAttach");
  add(d.assertOnOrphanAccess_, "assertOnOrphanAccess");
  add(d.criticalTaskCheck_, "criticalTaskCheck");
  add(d.prevValue_, "prevValue");
  // Doubled braces are how fmt writes a literal brace. A default size with two options set reads
  // like {size:100 type:reader coreDump:0 flags:[localMem,heap]}.
  return Dulo::String(fmt::format("{{size:{} type:{} coreDump:{} flags:[{}]}}", d.size_,
                                  toString(d.type_), static_cast<unsigned>(d.coreDump_), flags));
}

// ------------------------------------------------------------ VaroMapBase

VaroMapBase::VaroMapBase()
    : handler_(Dulo::Platform::getDebugHandler(Dulo::String("VaroTemp"), true)),
      descriptor_(100) {}

// The base owns mounter_; deleting it is harmless when none was ever set.
VaroMapBase::~VaroMapBase() {
  delete mounter_;
  mounter_ = nullptr;
}

// Any status other than notMounted will do here, so a map can be ready while readerFullyAttached()
// still says false.
bool VaroMapBase::ready() const {
  return initialized_ && mountStatus() != Mem::MountStatus::notMounted;
}

// Options not named in the arguments keep the defaults of a fresh descriptor, and the descriptor
// overload does the actual work.
void VaroMapBase::init(VaroType type, bool localMem, unsigned size) {
  MapDescriptor d(size);
  d.type_ = type;
  d.localMem_ = localMem;
  init(d);
}

// The table the facade names: shared unless its options say local, whatever
// implementation serves it now (one that stands in for an unattached table
// has a process-local root of its own).
Mem::OxuRootPath VaroMapBase::namedRoot() const {
  return Mem::OxuRootPath(*handler_, name_, !localMem());
}

// Judged by the size of the "slots" memory alone. Neither initialized_ nor the mount status of
// this facade is consulted.
bool VaroMapBase::exists() const {
  Mem::OxuRootPath root = namedRoot();
  return Mem::Shared(root, "slots", !root.shared()).memSize() != 0;
}

// Quietly does nothing unless this is an initialised writer, so readers cannot reset the mark.
void VaroMapBase::clearWiped() {
  if (mode() != VaroType::writer || !initialized_) return;
  Mem::OxuRootPath root = rootPath();
  SharedMem::OwnerFile(*handler_, root, !root.shared()).wipedIs(false);
}

bool VaroMapBase::wiped() const {
  Mem::OxuRootPath root = namedRoot();
  // The owner file is peeked at first and opened only if that finds it sound; otherwise the table
  // counts as not wiped.
  SharedMem::OwnerPeek peek = SharedMem::OwnerFile::peek(root);
  if (!peek.sound) return false;
  return SharedMem::OwnerFile(*handler_, root, !root.shared()).wiped();
}

Dulo::String VaroMapBase::modeStr() const { return toString(mode()); }

bool VaroMapBase::readerFullyAttached() const {
  Mem::MountStatus s = mountStatus();
  return s == Mem::MountStatus::mounted || s == Mem::MountStatus::synced;
}

// Only the two shadow modes can give true; a writer or a plain reader gives false whatever its
// connection.
bool VaroMapBase::disconnectedActiveReader() const {
  return (mode() == VaroType::shadow || mode() == VaroType::keyShadow) && readerFullyAttached() &&
         !connected();
}

void VaroMapBase::throwUnimplemented(Dulo::String const& text) const {
  UnimplementedException::throwException(text);
}

Writer::Counters VaroMapBase::varoMapUpdateWriterCounters(Writer::Counters&& c) const {
  return std::move(c);
}

Reader::Counters VaroMapBase::varoMapUpdateReaderCounters(Reader::Counters&& c) const {
  return std::move(c);
}

// The count and the message are stored before the trace level is tested, so a report is kept even
// with tracing off. Only the latest message survives.
void VaroMapBase::doCorruptionDetected(Dulo::String const& message) {
  ++corruptionReports_;
  lastCorruption_ = message;
  if (handler_->levelEnabled(0)) {
    Dulo::Impl::trace(*handler_, 0, "VaroMapBase", "platform/VaroMapBase",
                      "doCorruptionDetected", __LINE__, "{}: corruption detected: {}", name_,
                      message);
  }
}

}  // namespace Varo
