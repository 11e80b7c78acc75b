// The writer of a shared-memory table: the one object through which the one
// process that owns a table creates, formats and changes its files.
//
// Varo::VaroWriter<Ops> owns the table's slot file (Varo::SlotWriterTable),
// its bucket file and index (VaroCore::WriterHashMap), its notification
// channel (Baldo::BaldoWriter, or the no-op Baldo::DummyBaldoWriter in the
// tables without one), its statistics block and its incarnation id. Start-up
// takes the owner file's lock and, for a shared table, the writer lock, then
// attaches to, or wipes and formats, the three files and validates them. A
// writer whose start-up raised (or that was detached) is not started: its
// updates are refused with Dulo::NoPermissionException naming the table, its
// lookups miss and its iterations end at once, without a corruption report,
// and its channel's service asks nothing of it; one that had already
// published its socket record takes it back before the error leaves.
//
// Every update runs inside the writer's critical section, bit 0 of
// runtimeFlags in the slot-file header: a write and the removal of a present
// key from start to end, a direct write from directWrite to the end of
// directCommit, a compaction inside the update (or the channel's shrink
// call) that asks for it. A writer that dies inside it, or an update left by
// an exception (the table-full error excepted), leaves the bit set and the
// next writer's validation rejects the files. The critical-priority tasks a
// bucket resize or a compaction runs in the middle of an update raise
// nothing into it: what they raise is traced (Varo/CriticalTasks.h). Such a
// task may read the table whose update it interrupts (lookups, iterations,
// mark-and-sweep queries), not change or end it: an update from there stops
// the process (the reentrancy assertion), a detach or a cleanup is refused
// with Dulo::NoPermissionException before it touches anything (the update
// completes, the table stays whole; a facade's detach, cleanup and
// cleanupAndDetach are refused before the facade or a file changes), and
// destroying the writer stops the process, naming the table, when the task
// returns (a task that exits the process ends it with its status; one that
// ends its thread ends only that thread).
// Readers in other processes follow the files without locks: a slot's or a
// bucket head's link changes only by one 8-byte store of {control + 4,
// link}, keeping the link's mark flag (bit 30); a value copy is bracketed by
// control + 2 and (control + 2) | 1; a new slot is complete before the one
// store that links it in; the slot is posted on the channel after every
// store of its update.
//
// A caveat for owners of mark-and-sweep flags: the flag belongs to the slot,
// so a new entry stored in a slot freed by a removal starts with the flag
// that slot's previous entry had.
//
// Varo::Tmp<Ops> is the process-local temporary writer every table entity
// holds until it is mounted: the same writer over a table of its own,
// reporting itself not mounted.
// Everything runs on the thread that owns the table's facade; nothing locks
// inside the process.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <type_traits>

#include <unistd.h>

#include "Varo/CriticalTasks.h"
#include "Varo/Operations.h"
#include "Varo/SlotWriter.h"
#include "Varo/Validator.h"
#include "Varo/VaroInterface.h"
#include "VaroCore/HashMapCommon.h"
#include "VaroCore/WriterHashMap.h"
#include "base/Trace.h"
#include "platform/Baldo.h"
#include "platform/Mem.h"
#include "platform/Nock.h"
#include "platform/SharedMem.h"
#include "platform/Varo.h"
#include "platform/VaroCore.h"

#define VARO_TRACE_FILE "Varo/VaroWriter"

namespace Varo {

// Rebases a pointer into the slot mapping when a slot allocation remapped
// the file: made before the allocation, it records the pointer's offset
// from the mapping's start (0 for a pointer outside the mapping, such as a
// bucket head, or one equal to the start); when it ends and the start has
// moved, the pointer becomes the new start plus that offset.
template <class Base>
class AutoMemMove {
 public:
  AutoMemMove(SlotLink** ptr, Base* const* baseVariable, unsigned fileSize)
      : ptr_(ptr), baseVariable_(baseVariable), base_(*baseVariable), offset_(0) {
    auto p = reinterpret_cast<std::uintptr_t>(*ptr);
    auto b = reinterpret_cast<std::uintptr_t>(base_);
    if (base_ && b <= p && p <= b + fileSize) offset_ = static_cast<std::uint32_t>(p - b);
  }
  AutoMemMove(AutoMemMove const&) = delete;
  AutoMemMove& operator=(AutoMemMove const&) = delete;
  ~AutoMemMove() {
    Base* now = *baseVariable_;
    if (offset_ != 0 && now != base_) {
      *ptr_ = reinterpret_cast<SlotLink*>(reinterpret_cast<char*>(now) + offset_);
    }
  }

 private:
  SlotLink** ptr_;
  Base* const* baseVariable_;
  Base* base_;
  std::uint32_t offset_;
};

// Linking a new slot into its chain and unlinking one, in the store order
// readers rely on. The writer's updates go through these, and so does every
// other owner of a writer's index that changes chains.
template <class Ops>
struct ChainLinks {
  using Table = SlotWriterTable<Ops>;
  using Entry = typename Ops::ValueType;
  using Header = typename Table::Header;

  // A new entry where a search did not find its key: *prev is the link it
  // goes after, *curr where the search stopped. Takes the free-list head
  // (growing the file, when both pointers follow a remap), gives it *prev's
  // successor and the entry, then links *prev to it. Returns the slot.
  static unsigned linkNew(Table& t, SlotLink*& prev, SlotLink*& curr, unsigned hash,
                          Entry const& e) {
    unsigned s;
    {
      unsigned size = Table::fileSize(t.numSlots());
      AutoMemMove<Header> guardPrev(&prev, t.headerVariable(), size);
      AutoMemMove<Header> guardCurr(&curr, t.headerVariable(), size);
      s = t.alloc(hash);
    }
    relinkKeepingMark(&t.slots()[s]->head, linkOf(prev) & kUnmarked);
    t.publishNew(s, e);
    relinkKeepingMark(prev, s);
    return s;
  }

  // Unlinks the slot that *prev names: *prev takes over its successor, then
  // the slot goes onto the free list. Returns the slot.
  static unsigned unlink(Table& t, SlotLink* prev) {
    unsigned s = linkOf(prev) & kIndexMask;
    relinkKeepingMark(prev, linkOf(&t.slots()[s]->head) & kUnmarked);
    t.freeSlot(s);
    return s;
  }

  static std::uint32_t linkOf(SlotLink const* p) {
    return loadLink(p, std::memory_order_relaxed).link;
  }
};

// The channel of a table without notifications, for the compaction's calls.
struct SilentChannel {
  void markShrinkStart() {}
  void markShrinkEnd() {}
  void notify(unsigned, unsigned) {}
  void tombstone(unsigned) {}
};

template <class Ops>
class VaroWriter : public Dulo::Debuggable,
                   public VaroInterface<Ops>,
                   public Baldo::BaldoWriterNotifiee {
 public:
  using OpsType = Ops;
  using Key = typename Ops::KeyType;
  using ValWrap = typename Ops::ValueType;
  using SlotTableType = SlotWriterTable<Ops>;
  using SlotType = typename SlotTableType::SlotType;
  using Header = typename SlotTableType::Header;
  using Index = VaroCore::WriterHashMap<VaroWriter>;
  using ValidatorType = Validator<Ops, VaroWriter>;
  static constexpr bool kNotifications = Ops::kNotifications;
  using Channel = std::conditional_t<kNotifications, Baldo::BaldoWriter<Baldo::BasicSlot, BaldoPos>,
                                     Baldo::DummyBaldoWriter>;
  using VersionAnchorHook = void (*)(Mem::VersionAnchor const&);
  static constexpr char const* kTraceComponent = "VaroWriter";

  VaroWriter(Dulo::Platform::DebugHandler& handler, char const* name,
             MapDescriptor const& descriptor, Ops const& ops, Dulo::String typeName,
             std::function<void(bool)> quiescedHandler)
      : VaroWriter(handler, name, descriptor, ops, std::move(typeName),
                   std::move(quiescedHandler), 0) {}

  ~VaroWriter() override {
    // Destroyed by a critical task inside its own update: the update, still
    // on the stack below the task, would go on in freed memory, so it stops
    // the process when the task returns to it. A process that exits from
    // the task (this writer of static storage, say) never returns to it,
    // and ends with the status it asked for.
    if (TasksInUpdate* mark = slotTable_.tasksInUpdate()) {
      mark->destroyed = Dulo::fmassertText(
          this->debugHandler(), "VaroWriter", VARO_TRACE_FILE, "~VaroWriter", __LINE__,
          "Varo reentrancy detected: the writer of {} destroyed inside its own update", rootPath_);
      slotTable_.tasksInUpdate() = nullptr;
    }
    VaroWriter::detach(false);
    Mem::LocalFile::removeStore(rootPath_.localStore());
  }

  VaroWriter(VaroWriter const&) = delete;
  VaroWriter& operator=(VaroWriter const&) = delete;

 protected:
  // A writer whose process-local files live in the private store
  // `localStore` (0: the process's named local tables). The writer owns
  // such a store: its files go when the writer is destroyed.
  VaroWriter(Dulo::Platform::DebugHandler& handler, char const* name,
             MapDescriptor const& descriptor, Ops const& ops, Dulo::String typeName,
             std::function<void(bool)> quiescedHandler, std::uint32_t localStore)
      : Dulo::Debuggable(handler),
        VaroInterface<Ops>(ops),
        localMem_(descriptor.localMem_),
        rootPath_(rootIn(handler, name, !localMem_, localStore)),
        quiescedHandler_(std::move(quiescedHandler)),
        slotTable_(handler, rootPath_, descriptor, this->statefulOps_, counters_),
        hashIndex_(handler, rootPath_, counters_, localMem_, *this, descriptor.shrinkBuckets_),
        baldoWriter_(handler, rootPath_, counters_, localMem_,
                     descriptor.pruneDisabled_ ? Baldo::kNoPrune : Baldo::kPrune, *this),
        typeName_(std::move(typeName)),
        criticalTaskCheck_(descriptor.criticalTaskCheck_) {
    Mem::CoreDump mode = descriptor.coreDump_;
    hashIndex_.bucketWriter().mem().dumpToCoreIs(mode);
    slotTable_.mem().dumpToCoreIs(mode);
    if constexpr (kNotifications) baldoWriter_.table().dumpToCoreIs(mode);
    if (mode != Mem::kCoreDumpOff) Dulo::Util::includeShmemInCore();
    // The ring's position map grows with the slot file, before a new slot
    // is used: a post never needs memory, so a stored entry always reaches
    // the readers.
    if constexpr (kNotifications) {
      slotTable_.companionGrowthIs([this](unsigned numSlots) { baldoWriter_.reserve(numSlots); });
    }
  }

 public:
  // ------------------------------------------------------- accessors

  std::uint32_t members() const override {
    Header const* h = slotTable_.header();
    return h ? h->occupancy() : 0;
  }
  std::uint32_t buckets() const override { return hashIndex_.bucketWriter().count(); }
  std::uint32_t minSize() const override {
    return SlotTableType::minSizeFor(slotTable_.fixedSize(), slotTable_.tableSize(),
                                     Mem::pageSize_);
  }
  std::uint32_t maxSize() const override { return slotTable_.tableSize(); }
  std::uint32_t capacity() const override { return slotTable_.numSlots(); }
  VaroType type() const override { return VaroType::writer; }
  Nock::Sequence sequence(Baldo::Priority) const override { return counters_.sequence; }
  Mem::OxuRootPath rootPath() const override { return rootPath_; }
  Dulo::String varoName() const override { return rootPath_.dirName(); }
  Mem::MountStatus mountStatus() const override {
    Mem::MountStatus status =
        this->initialized() ? Mem::MountStatus::mounted : Mem::MountStatus::notMounted;
    VARO_TRACE_AS("mountStatus", 5, "{}", static_cast<unsigned>(status));
    return status;
  }
  SharedMem::FenixId fenixId() const override { return fenixId_; }
  void criticalTaskCheckIs(bool on) override { criticalTaskCheck_ = on; }
  bool criticalTaskCheck() const override { return criticalTaskCheck_; }
  std::uint64_t scratchpad() const override {
    Header const* h = slotTable_.header();
    return h ? h->scratchpad() : 0;
  }
  bool quiesced() const override {
    if constexpr (kNotifications) {
      return baldoWriter_.quiesced();
    } else {
      return true;
    }
  }

  // What the hash index and the validator need of their writer.
  SlotTableType& slotTable() { return slotTable_; }
  SlotTableType const& slotTable() const { return slotTable_; }
  Index& index() { return hashIndex_; }
  Index const& index() const { return hashIndex_; }
  Writer::Counters& counters() const { return counters_; }
  Channel& notificationWriter() { return baldoWriter_; }
  Channel const& notificationWriter() const { return baldoWriter_; }
  ValidatorType* activeValidator() const { return validator_; }
  bool owner() const { return owner_; }
  std::uint32_t directSlotIndex() const { return directSlot; }
  bool directIsNew() const { return directNew; }

  // The channel's service call, made by the writer's owner between updates:
  // the channel may report quiescence and ask for a compaction.
  void service() {
    if constexpr (kNotifications) baldoWriter_.service();
  }

  // ------------------------------------------------------- start-up

  bool initialize(Dulo::String const&) override {
    if (!localMem_ && !Mem::Atomics::checkCpuSupport()) {
      Dulo::fmthrow<Dulo::InvalidInitializeException>(
          this->debugHandler(), 0, "VaroWriter", VARO_TRACE_FILE, "initialize", __LINE__,
          "Hardware does not support Atomics");
    }
    if (this->initialized()) return true;
    // Refused before any file is touched: such a table could hold nothing.
    if (slotTable_.fixedSize() && slotTable_.tableSize() == 0) {
      Dulo::fmthrow<Dulo::InvalidInitializeException>(
          this->debugHandler(), 0, "VaroWriter", VARO_TRACE_FILE, "initialize", __LINE__,
          "0 is not a valid size for fixed-size table {}", rootPath_);
    }
    try {
      attach();
    } catch (...) {
      // Not started: a writer that had published its socket record takes
      // it back before the error leaves; one that had not still closes the
      // readers' connections that waited for it to listen.
      if (owner_) {
        withdraw();
      } else if constexpr (kNotifications) {
        baldoWriter_.nockSm().onDetach();
      }
      throw;
    }
    this->initializedIs(true);
    return true;
  }

  void attach() {
    VARO_TRACE_AS("attach", 5, "localMem_:{} rootPath:{}", localMem_, rootPath_);
    SharedMem::FenixFile fenix(this->debugHandler(), rootPath_, localMem_);
    SharedMem::OwnerFile owner(this->debugHandler(), rootPath_, localMem_);
    owner.lock();
    SharedMem::ShocketInfo socket;
    if (localMem_) {
      fenixId_ = SharedMem::FenixId(0, ::getpid());
    } else {
      Mem::WriterLock::acquireWriterLock(this->debugHandler(), rootPath_, owner, false);
      socket.socketNameIs(Nock::ShocketAcceptSm::shocketAcceptSm().socketName());
      if constexpr (kNotifications) {
        socket.tableIdIs(baldoWriter_.nockSm().tableId());
      } else {
        socket.tableIdIs(~std::uint64_t{0});
      }
      SharedMem::FenixId stored = fenix.read();
      if (stored.value != 0) {
        fenixId_ = stored;
      } else {
        fenixId_ = SharedMem::FenixId(newIdGeneration()++, ::getpid());
      }
    }
    bool ownerValid = owner.validate();
    if (!ownerValid) {
      VARO_TRACE_AS("attach", 1, "owner file validation failed, dumping owner file string: {}",
                        owner.headerToString());
    }
    owner.typeNameIs(typeName_);
    owner.sharedMemTypeIs(SharedMem::kVaroType);
    unsigned result = attachAndValidate(!ownerValid, owner, socket);
    bool expectReattach = !localMem_ && ownerValid && fenix.read().value != 0;
    if (result == 0 || (result == 1 && expectReattach)) {
      VARO_TRACE_AS("attach", 1, "expectReattach: {}, attachResult: {}",
                        expectReattach, result);
      if (!ownerValid) {
        Dulo::fmassert("VaroWriter", VARO_TRACE_FILE, "attach", __LINE__,
                       "failed to attach to and validate new files");
      }
      attachAndValidate(true, owner, socket);
    }
    rootPath_.removeFile(Dulo::String("corruption-detected"));
    if (!localMem_) {
      if constexpr (kNotifications) {
        baldoWriter_.nockSm().doEnableListen();
      } else {
        baldoWriter_.listenIs(true);
      }
    }
    fenix.write(fenixId_);
    if (!localMem_) {
      VARO_TRACE_AS("attach", 1, "success {} capacity:{} fenixId:{} mtime:{} shocketInfo:{}", rootPath_,
                        this->capacity(), fenixId_, fenix.mtime(), owner.shocketInfo().toString());
    }
  }

  // One attempt: an optional wipe, the attach, the check; 0 for a failed
  // attempt that did not wipe, else the attach result (1 or 2).
  unsigned attachAndValidate(bool wipe, SharedMem::OwnerFile& owner,
                             SharedMem::ShocketInfo const& socketInfo) {
    if (wipe) {
      VARO_TRACE_AS("attachAndValidate", 1, "all entries from {} will be lost",
                        rootPath_);
      fenixId_.nextGeneration();
      owner.wipedIs(true);
      slotTable_.cleanup();
      hashIndex_.bucketWriter().cleanup();
      if constexpr (kNotifications) baldoWriter_.cleanup();
    }
    unsigned result = attach(fenixId_);
    if (result != 1 && result != 2) {
      if (wipe) {
        Dulo::fmassert("VaroWriter", VARO_TRACE_FILE, "attachAndValidate", __LINE__,
                       "expected successful attach post-wipe");
      }
      traceFailure("failed to attach to existing files", owner);
      return 0;
    }
    if (!validate(fenixId_, false)) {
      if (wipe) {
        Dulo::fmthrow<Dulo::InvalidInitializeException>(
            this->debugHandler(), 0, "VaroWriter", VARO_TRACE_FILE, "attachAndValidate",
            __LINE__, "failed validation");
      }
      if (Util::runningOnPhysicalDut() && Util::strictValidation()) {
        rootPath_.removeFile(Dulo::String(SharedMem::FenixFile::FENIX_NAME));
        hashIndex_.bucketWriter().mem().dumpToCoreIs(Mem::kCoreDumpForce);
        slotTable_.mem().dumpToCoreIs(Mem::kCoreDumpForce);
        if constexpr (kNotifications) baldoWriter_.table().dumpToCoreIs(Mem::kCoreDumpForce);
        Dulo::Util::includeShmemInCore();
        Dulo::fmthrow<Dulo::InvalidInitializeException>(
            this->debugHandler(), 0, "VaroWriter", VARO_TRACE_FILE, "attachAndValidate",
            __LINE__, "failed initial validation of {} after re-attaching", rootPath_);
      }
      traceFailure("failed to validate existing files", owner);
      return 0;
    }
    if (!localMem_) {
      owner.shocketInfoIs(socketInfo);
      Dulo::String reason;
      if (!owner.validate(reason)) {
        Dulo::fmassert("VaroWriter", VARO_TRACE_FILE, "attachAndValidate", __LINE__,
                       "wrote to owner file but validation failed: {}", reason);
      }
      owner_ = true;
      if (wipe) VARO_TRACE_AS("attachAndValidate", 1, "re-formatted successfully");
    }
    return result;
  }

  // Attaches or creates the three files; the OR of their reports (the no-op
  // channel's is left out).
  unsigned attach(SharedMem::FenixId fenixId) {
    // In place: the slot table, the index and the channel refer to it.
    counters_ = Writer::Counters();
    unsigned slots = slotTable_.attach(fenixId);
    VARO_TRACE_AS("attach", 2, "slotsAttached:{}", slots);
    if ((slots & ~4u) == 0) {
      Dulo::fmassert("VaroWriter", VARO_TRACE_FILE, "attach", __LINE__, "Invalid slot attach");
    }
    unsigned map = hashIndex_.bucketWriter().attach(fenixId);
    hashIndex_.bucketsAttached();
    VARO_TRACE_AS("attach", 2, "mapAttached:{}", map);
    if ((map & ~4u) == 0) {
      Dulo::fmassert("VaroWriter", VARO_TRACE_FILE, "attach", __LINE__, "Invalid map attach");
    }
    unsigned baldo = baldoWriter_.attach(fenixId);
    VARO_TRACE_AS("attach", 2, "baldoAttached:{}", baldo);
    if ((baldo & ~4u) == 0) {
      Dulo::fmassert("VaroWriter", VARO_TRACE_FILE, "attach", __LINE__, "Invalid baldo attach");
    }
    if constexpr (kNotifications) {
      return slots | map | baldo;
    } else {
      return slots | map;
    }
  }

  // ------------------------------------ detach, cleanup, validation

  // Raises while a critical task runs inside this writer's own update: the
  // update below the task needs the files to its end. `operation` (a
  // detach, a cleanup) is refused before it touches anything; the facade
  // asks first, before it changes anything of its own.
  void refuseInUpdate(char const* operation) const {
    if (!slotTable_.tasksInUpdate()) return;
    Dulo::fmthrow<Dulo::NoPermissionException>(
        kTraceComponent, VARO_TRACE_FILE, operation, __LINE__,
        "{} refused: a critical-priority task runs inside an update of Varo table {}", operation,
        rootPath_.dirName());
  }

  void detach(bool) override {
    VARO_TRACE_AS("detach", 5, "owner:{} localMem_:{} rootPath:{}", owner_,
                      localMem_, rootPath_);
    refuseInUpdate("detach");
    if (directNew) {
      Dulo::fmassert(this->debugHandler(), "VaroWriter", VARO_TRACE_FILE, "detach", __LINE__,
                     "unbalanced directSlot:{} containing value:{} - Make sure the DirectIs/Commit "
                     "are properly paired!",
                     directSlot, slotTable_.slots()[directSlot]->loadEntry());
    }
    if (directSlot != kNoSlot) {
      // An open direct write over an existing key: its staged entry lives
      // only in the lookaside slot, and the stored entry stays.
      VARO_TRACE_AS("detach", 0, "abandoning the open direct write of slot:{}",
                        directSlot);
      directSlot = kNoSlot;
      directPrev = nullptr;
      slotTable_.leaveCriticalSection();
    }
    if (owner_) {
      owner_ = false;
      SharedMem::OwnerFile owner(this->debugHandler(), rootPath_, false);
      try {
        SharedMem::ShocketInfo info = owner.shocketInfo();
        if (Mem::WriterLock::ownerIsMe(this->debugHandler(), info.socketName())) {
          VARO_TRACE_AS("detach", 5, "clearing shocketInfo");
          owner.shocketInfoIs(SharedMem::ShocketInfo());
        }
      } catch (Dulo::CorruptionDetectedException const& e) {
        VARO_TRACE_AS("detach", 0, "ignoring owner file corruption:{}", e.msg());
      }
    }
    if constexpr (kNotifications) {
      baldoWriter_.nockSm().onDetach();
    } else {
      baldoWriter_.onDetach();
    }
    slotTable_.detach();
    hashIndex_.bucketWriter().detach();
    if constexpr (kNotifications) baldoWriter_.detach();
    this->initializedIs(false);
  }

  // A start that does not go on: the socket record taken back, the channel
  // closed and the files let go of, as a detach does. The start's own error
  // is the one its caller hears, so a detach that fails here raises nothing.
  void withdraw() {
    try {
      detach(false);
    } catch (Dulo::Exception const&) {
    }
  }

  bool validate() override {
    bool ok = validate(fenixId_, true);
    if (!ok && Dulo::traceEnabled(this->debugHandler(), 0)) {
      Dulo::fmtrace(this->debugHandler(), 0, VARO_TRACE_FILE, "validate", __LINE__, nullptr, "{}",
                    dumpHeaders());
    }
    return ok;
  }

  bool validate(SharedMem::FenixId fenixId, bool checkOwner) {
    ValidatorType v(this->debugHandler(), this->capacity());
    v.writerIs(*this);
    struct Active {
      VaroWriter& w;
      Active(VaroWriter& writer, ValidatorType& validator) : w(writer) {
        w.validator_ = &validator;
        w.hashIndex_.activeValidatorIs(&validator);
      }
      ~Active() {
        w.validator_ = nullptr;
        w.hashIndex_.activeValidatorIs(nullptr);
      }
    } active(*this, v);
    bool ok = v.validate(fenixId);
    if (checkOwner) {
      SharedMem::OwnerFile owner(this->debugHandler(), rootPath_, localMem_);
      bool ownerOk = owner.validate();
      ok = ok && ownerOk;
    }
    return ok;
  }

  void validateFiles() override {
    hashIndex_.bucketWriter().validateFile();
    Mem::validateFile(slotTable_.debugHandler(), slotTable_.mem().getFilename(),
                      slotTable_.mem().checkValue(), slotTable_.mem().localStore());
    if constexpr (kNotifications) baldoWriter_.validateFile();
    SharedMem::FenixFile(this->debugHandler(), rootPath_, localMem_).validate(fenixId_);
    SharedMem::OwnerFile(this->debugHandler(), rootPath_, localMem_).validateFile();
    rootPath_.removeFile(Dulo::String("corruption-detected"));
  }

  void cleanup() override {
    VARO_TRACE_AS("cleanup", 5, "owner:{} localMem_:{} rootPath:{}", owner_,
                      localMem_, rootPath_);
    refuseInUpdate("cleanup");
    SharedMem::OwnerFile owner(this->debugHandler(), rootPath_, false);
    owner.lock();
    Mem::WriterLock::acquireWriterLock(this->debugHandler(), rootPath_, owner, true);
    bool valid = owner.validate();
    if (!valid) {
      VARO_TRACE_AS("cleanup", 1, "owner file corruption detected but continuing with cleanup, dumped owner "
                        "file: {}",
                        owner.headerToString());
    }
    owner_ = valid;
    removeFiles();
  }

  void removeFiles() {
    VARO_TRACE_AS("removeFiles", 1, "removing Varo files in {}", rootPath_);
    rootPath_.removeFile(Dulo::String("corruption-detected"));
    if constexpr (kNotifications) baldoWriter_.cleanup();
    hashIndex_.bucketWriter().cleanup();
    slotTable_.cleanup();
    rootPath_.removeFile(Dulo::String(SharedMem::FenixFile::FENIX_NAME));
    rootPath_.removeFile(Mem::Util::Clone::CONTROL_FILENAME);
    rootPath_.removeFile(Dulo::String(SharedMem::OwnerFile::FILENAME));
    owner_ = false;
  }

  // The files' headers as text: the bucket file's, then the slot file's,
  // then the channel's when the slot file says it has one.
  Dulo::String dumpHeaders() const {
    Header const* h = slotTable_.header();
    Dulo::String slots = Dulo::fmtracestr(
        false, "SlotTable::Header", "Varo/SlotTable", "toString", __LINE__, "{}",
        h ? h->common.toString()
          : Dulo::String(fmt::format("slot file {} not mapped", slotTable_.mem().getFilename())));
    Dulo::String bucketText = hashIndex_.bucketWriter().headerToString();
    Dulo::String path = rootPath_.path();
    Dulo::String text = ObFmt::Detail::formatDuloString(
        "Varo table \"{}\"\n\n\n{}\n\n{}\n\n", fmt::make_format_args(path, bucketText, slots));
    if (h && h->hasNotifications()) {
      if constexpr (kNotifications) text += baldoWriter_.table().headersToString().view();
    }
    return text;
  }

  // ---------------------------------------------------------- updates

  ValWrap const* write(ValWrap const& entry, bool overwrite) override {
    if (!this->initialized()) refuseUnstarted("write");
    Key key = entry.fwkKey();
    Place at = placeOf(key, "write",
                       "unbalanced directSlot:{} containing value:{} when writing value:{} - Make "
                       "sure the DirectIs/Commit are properly paired!",
                       entry);
    return slotTable_.withCriticalSection([&]() -> ValWrap const* {
      SlotLink* prev;
      SlotLink* curr;
      if (hashIndex_.find(key, at.bucket, &prev, &curr, at.hash)) {
        unsigned s = linkOf(prev) & kIndexMask;
        VARO_TRACE_AS("write", 9, "existing {} bucket:{} slot:{} next:{}", key, at.bucket, s,
                      linkOf(curr) & kIndexMask);
        SlotType* slot = slotTable_.slots()[s];
        if (!overwrite) return &slot->entry;
        slotTable_.rewrite(s, entry);
        post(s);
        return &slot->entry;
      }
      unsigned s = ChainLinks<Ops>::linkNew(slotTable_, prev, curr, at.hash, entry);
      SlotType* slot = slotTable_.slots()[s];
      VARO_TRACE_AS("write", 9, "new {} bucket:{} slot:{} next:{}", key, at.bucket,
                    linkOf(prev) & kIndexMask, linkOf(curr) & kIndexMask);
      maybeGrowBuckets();
      post(s);
      return &slot->entry;
    });
  }

  bool remove(Key const& key, ValWrap& entry) override {
    if (!this->initialized()) refuseUnstarted("remove");
    Place at = placeOf(key, "remove",
                       "unbalanced directSlot:{} containing value:{} when removing key:{} - Make "
                       "sure the DirectIs/Commit are properly paired!",
                       key);
    SlotLink* prev;
    SlotLink* curr;
    if (!hashIndex_.find(key, at.bucket, &prev, &curr, at.hash)) {
      VARO_TRACE_AS("remove", 9, "{} bucket:{} not found", key, at.bucket);
      return false;
    }
    return slotTable_.withCriticalSection([&] {
      entry = slotTable_.slots()[linkOf(prev) & kIndexMask]->loadEntry();
      unsigned s = ChainLinks<Ops>::unlink(slotTable_, prev);
      ++counters_.removes;
      unsigned threshold = slotTable_.compactionThreshold();
      post(s);
      VARO_TRACE_AS("remove", 9, "{} bucket:{} slot:{}", key, at.bucket, s);
      doMaybeShrinkSlots(threshold);
      if (hashIndex_.shrinkBuckets_ && members() < hashIndex_.quarter()) {
        hashIndex_.shrinkBuckets();
      }
      return true;
    });
  }

  // Opens the update that directCommit closes: an exception leaves it open.
  ValWrap* directWrite(ValWrap const& entry) override {
    if (!this->initialized()) refuseUnstarted("directWrite");
    Key key = entry.fwkKey();
    Place at = placeOf(key, "directWrite",
                       "unbalanced directSlot:{} containing value:{} when modifying key:{} - Make "
                       "sure the DirectIs/Commit are properly paired!",
                       key);
    slotTable_.beginCriticalSection();
    SlotLink* curr;
    try {
      bool found = hashIndex_.find(key, at.bucket, &directPrev, &curr, at.hash);
      unsigned s;
      SlotType* place;
      if (found) {
        s = linkOf(directPrev) & kIndexMask;
        SlotType* slot = slotTable_.slots()[s];
        // A published entry stays readable: the new one is staged in the
        // lookaside slot until the commit copies it in.
        place = (loadControl(&slot->head, std::memory_order_relaxed) & kPublished)
                    ? slotTable_.lookaside()
                    : slot;
      } else {
        {
          AutoMemMove<Header> guard(&directPrev, slotTable_.headerVariable(),
                                    SlotTableType::fileSize(slotTable_.numSlots()));
          s = slotTable_.alloc(at.hash);
        }
        place = slotTable_.slots()[s];
      }
      ++counters_.directWrites;
      place->storeEntry(entry);
      VARO_TRACE_AS("directWrite", 9, "{}{} bucket:{} slot:{} next:{}",
                    found ? " existing " : " new ", key, at.bucket, s,
                    linkOf(directPrev) & kIndexMask);
      directSlot = s;
      directNew = !found;
      return &place->entry;
    } catch (...) {
      directPrev = nullptr;
      throw;
    }
  }

  void directCommit() override {
    if (!this->initialized()) refuseUnstarted("directCommit");
    VARO_TRACE_AS("directCommit", 9, "slot: {}", directSlot);
    if (directSlot == kNoSlot) {
      Dulo::fmassert("VaroWriter", VARO_TRACE_FILE, "directCommit", __LINE__,
                     "not in direct mode! Make sure the DirectIs/Commit are properly paired!");
    }
    unsigned s = directSlot;
    SlotType* slot = slotTable_.slots()[s];
    if (directNew) {
      SlotLink own = loadLink(&slot->head, std::memory_order_relaxed);
      std::uint32_t target = linkOf(directPrev) & kUnmarked;
      storeLink(&slot->head, SlotLink{own.control + kLinkChange, target | (own.link & kMarkBit)});
    }
    ++counters_.directCommits;
    std::uint32_t control = loadControl(&slot->head, std::memory_order_relaxed);
    if (!(control & kPublished)) {
      storeControl(&slot->head, (control + kLinkChange) | kPublished);
    } else {
      SlotType* la = slotTable_.lookaside();
      la->storeRhash(slot->loadRhash());
      storeControl(&slot->head, control + kCopying);
      std::atomic_thread_fence(std::memory_order_release);
      slot->storeEntry(la->loadEntry());
      storeControl(&slot->head, loadControl(&slot->head, std::memory_order_relaxed) + kCopying);
    }
    directSlot = kNoSlot;
    if (directNew) {
      relinkKeepingMark(directPrev, s);
      directNew = false;
    }
    directPrev = nullptr;
    maybeGrowBuckets();
    post(s);
    slotTable_.leaveCriticalSection();
  }

  // --------------------------------------------------------- queries

  ValWrap const* lookup(Key const& key, bool& found, void* buffer) const override {
    ++counters_.lookups;
    ValWrap const* p = nullptr;
    if (answers()) {
      p = hashIndex_.lookup(key, found, buffer);
    } else {
      found = false;
    }
    if (p) return p;
    const_cast<SlotTableType&>(slotTable_).versionAnchor() = Mem::VersionAnchor();
    ValWrap const& dflt = AllocBase<ValWrap>::type_default;
    if (buffer) std::memcpy(buffer, static_cast<void const*>(&dflt), sizeof(ValWrap));
    return &dflt;
  }
  bool first(ValWrap& entry, IterHint& hint) const override {
    if (!answers()) return endOfTable(entry);
    return hashIndex_.first(0, entry, hint);
  }
  bool next(Key const& key, ValWrap& entry, IterHint& hint) const override {
    if (!answers()) return endOfTable(entry);
    return hashIndex_.next(key, entry, hint);
  }

  bool markAndSweepFlag(Key const& key, MarkAndSweepOperation op) override {
    if (!this->initialized()) refuseUnstarted("markAndSweepFlag");
    unsigned hash = hashIndex_.hashOf(key);
    unsigned bucket = bucketOf(hash);
    SlotLink* prev;
    SlotLink* curr;
    if (!hashIndex_.find(key, bucket, &prev, &curr, hash)) return false;
    SlotType* slot = slotTable_.slots()[linkOf(prev) & kIndexMask];
    if (!slotTable_.slots().base()) return false;
    SlotLink pair = loadLink(&slot->head, std::memory_order_relaxed);
    if (op == kMarkQuery) return (pair.link & kMarkBit) != 0;
    std::uint32_t link = op == kMarkSet ? (pair.link | kMarkBit) : (pair.link & ~kMarkBit);
    storeLink(&slot->head, SlotLink{pair.control + kLinkChange, link});
    return true;
  }

  void validateVersionAnchor() const override {
    Mem::VersionAnchor anchor = slotTable_.versionAnchor();
    if (versionAnchorHook_) versionAnchorHook_(anchor);
    if (anchor.offset == Mem::VersionAnchor::kDefault) {
      // The writer's anchor is always the default one: after its report
      // the check ends (a control word that regrew to the same value must
      // not pass for an unchanged entry).
      anchor.assertNotDefaultConstructed();
      return;
    }
    if (anchor.offset == Mem::VersionAnchor::kNoEntry || !anchor.base) anchor.throwVersionMismatch();
    auto const* word = reinterpret_cast<std::uint32_t const*>(static_cast<char const*>(anchor.base) +
                                                              anchor.offset);
    if (loadShared(word) != anchor.version) anchor.throwVersionMismatch();
  }

  // ------------------------------------------------------ compaction

  // Compacts the slot file when `shrinkThreshold` is not 0 and the channel
  // holds no shrink record.
  void doMaybeShrinkSlots(unsigned shrinkThreshold) {
    if (shrinkThreshold == 0) return;
    if constexpr (kNotifications) {
      if (baldoWriter_.shrinkStartSequence() != 0) {
        VARO_TRACE_AS("doMaybeShrinkSlots", 5, "shrink started, ignoring shrinkThreshold:{}", shrinkThreshold);
        return;
      }
    }
    unsigned target = slotTable_.compactionTarget();
    VARO_TRACE_AS("doMaybeShrinkSlots", 5, "threshold:{} shrinkThreshold:{}{}",
                      target, shrinkThreshold, shrinkThreshold > target ? " SUPER SHRINK!" : "");
    Compaction adapter(*this);
    if constexpr (kNotifications) {
      slotTable_.compact(target, adapter, baldoWriter_);
    } else {
      SilentChannel channel;
      slotTable_.compact(target, adapter, channel);
    }
    VARO_TRACE_AS("doMaybeShrinkSlots", 5, "at threshold:{} done", target);
  }

  // The channel asks for a compaction: made between updates only, inside
  // its own critical section, so that a death in the middle of it is seen.
  // Corruption met there is this table's report, not an error of the
  // process's service call, which serves every table: the section stays
  // open, so this writer compacts no more and the next writer's check
  // rejects the files.
  void shrink() override {
    if (!this->initialized() || !slotTable_.header() || slotTable_.inCriticalSection()) return;
    // Most calls find nothing to compact: they open no update (and store
    // nothing into the header the readers read).
    if (slotTable_.compactionThreshold() == 0) return;
    try {
      slotTable_.withCriticalSection([&] { doMaybeShrinkSlots(slotTable_.compactionThreshold()); });
    } catch (Dulo::CorruptionDetectedException const& e) {
      VARO_TRACE_AS("shrink", 0, "corruption detected: {}", e.msg());
      if (corruptionReport_) corruptionReport_(e.msg());
    }
  }

  // Where the writer reports corruption that no caller of its own receives
  // (the facade's corruption report).
  void corruptionReportIs(std::function<void(Dulo::String const&)> report) {
    corruptionReport_ = std::move(report);
  }

  void handleQuiesced(bool quiesced) override {
    if (quiescedHandler_) quiescedHandler_(quiesced);
  }

 private:
  // What the slot table's compaction asks of the writer.
  class Compaction {
   public:
    static constexpr char const* kTraceComponent = "VaroWriter";
    explicit Compaction(VaroWriter& w) : w_(w) {}
    Dulo::Platform::DebugHandler& debugHandler() const { return w_.debugHandler(); }

    void afterShrinkStart() {
      yield_.start();
      noted_ = w_.slotTable_.versionAnchor();
    }
    void skipped(unsigned slot) {
      VARO_TRACE_AS("doMaybeShrinkSlots", 9, "skipping not occupied slot:{}",
                        slot);
    }
    SlotLink* predecessorLink(unsigned slot) {
      Key key = w_.slotTable_.slots()[slot]->loadEntry().fwkKey();
      unsigned hash = w_.hashIndex_.hashOf(key);
      SlotLink* prev = nullptr;
      SlotLink* curr = nullptr;
      if (!w_.hashIndex_.find(key, w_.bucketOf(hash), &prev, &curr, hash)) {
        Dulo::fmassert("VaroWriter", VARO_TRACE_FILE, "doMaybeShrinkSlots", __LINE__,
                       "fromSlot:{} key not found", slot);
      }
      if (!prev || (linkOf(prev) & kIndexMask) != slot) {
        Dulo::fmassert("VaroWriter", VARO_TRACE_FILE, "doMaybeShrinkSlots", __LINE__,
                       "fromSlot:{} not referenced", slot);
      }
      return prev;
    }
    void moved(unsigned from, unsigned to) {
      VARO_TRACE_AS("doMaybeShrinkSlots", 9, "moving fromSlot:{} toSlot:{}",
                        from, to);
      Mem::VersionAnchor& a = w_.slotTable_.versionAnchor();
      if (a.version == noted_.version && a.offset == noted_.offset) a = Mem::VersionAnchor();
    }
    void afterMove() {
      if (!w_.criticalTaskCheck_) return;
      yield_.check(w_.slotTable_.tasksInUpdate(), [&](Dulo::String const& raised) {
        VARO_TRACE_AS("doMaybeShrinkSlots", 0,
                      "a critical-priority task raised, the compaction goes on: {}", raised);
      });
    }

   private:
    VaroWriter& w_;
    Mem::VersionAnchor noted_;
    CriticalTaskYield yield_;
  };

  static std::uint32_t linkOf(SlotLink const* p) { return ChainLinks<Ops>::linkOf(p); }
  // A writer that has not started (its start-up was refused or raised, or it
  // was detached) changes nothing, and its index answers nothing but to the
  // validator of its start-up: a lookup misses, an iteration ends at once,
  // neither reports corruption.
  [[noreturn]] void refuseUnstarted(char const* function) const {
    Dulo::fmthrow<Dulo::NoPermissionException>(kTraceComponent, VARO_TRACE_FILE, function,
                                               __LINE__,
                                               "{} refused: the writer of Varo table {} is not "
                                               "started",
                                               function, rootPath_.dirName());
  }
  bool answers() const { return this->initialized() || validator_; }
  static bool endOfTable(ValWrap& entry) {
    entry = AllocBase<ValWrap>::type_default;
    return false;
  }
  // An update while a direct write is open: stops the process, naming the
  // staged slot, the entry it holds and what the update was given.
  template <std::size_t N, class What>
  [[noreturn]] void unbalanced(char const* function, char const (&format)[N], What const& what) {
    Dulo::fmassert(this->debugHandler(), "VaroWriter", VARO_TRACE_FILE, function, __LINE__,
                   format, directSlot, slotTable_.slots()[directSlot]->loadEntry(), what);
  }
  // The index knows a resize in flight. No bucket file: 0, for which the
  // search raises the out-of-range error.
  unsigned bucketOf(unsigned hash) const { return hashIndex_.bucketOf(hash); }
  // Where an update of `key` starts: its hash and bucket. An update while a
  // direct write is open stops the process (see unbalanced).
  struct Place {
    unsigned hash;
    unsigned bucket;
  };
  template <std::size_t N, class What>
  Place placeOf(Key const& key, char const* function, char const (&format)[N], What const& what) {
    unsigned hash = hashIndex_.hashOf(key);
    Place at{hash, bucketOf(hash)};
    if (directSlot != kNoSlot || directNew) unbalanced(function, format, what);
    return at;
  }
  void post(unsigned slot) {
    if constexpr (kNotifications) baldoWriter_.notify(slot, 0);
  }
  // A doubling the system refuses leaves the index whole with its n buckets
  // (longer chains, same answers) and has already closed the update, so the
  // entry just stored stands and is posted; the next insert tries again.
  // That refusal, made before any chain changed, is the only
  // Dulo::MemoryResourceException a doubling raises: what the tasks it
  // yields to raise stays inside it.
  void maybeGrowBuckets() {
    if (members() <= hashIndex_.numBuckets()) return;
    try {
      hashIndex_.growBuckets();
    } catch (Dulo::MemoryResourceException const& e) {
      VARO_TRACE_AS("write", 0, "bucket growth refused, keeping {} buckets: {}",
                    hashIndex_.numBuckets(), e.msg());
    }
  }
  void traceFailure(char const* what, SharedMem::OwnerFile const& owner) {
    VARO_TRACE_AS("attachAndValidate", 0, "{}", what);
    // The dumps carry no component.
    if (Dulo::traceEnabled(this->debugHandler(), 0)) {
      Dulo::fmtrace(this->debugHandler(), 0, VARO_TRACE_FILE, "attachAndValidate", __LINE__,
                    nullptr, "{}", dumpHeaders());
    }
    if (Dulo::traceEnabled(this->debugHandler(), 0)) {
      Dulo::fmtrace(this->debugHandler(), 0, VARO_TRACE_FILE, "attachAndValidate", __LINE__,
                    nullptr, "owner file: {}", owner.headerToString());
    }
  }
  static Mem::OxuRootPath rootIn(Dulo::Platform::DebugHandler& handler, char const* name,
                                 bool shared, std::uint32_t localStore) {
    Mem::OxuRootPath root(handler, Dulo::String(name), shared);
    root.localStoreIs(localStore);
    return root;
  }
  // The generation of the next new incarnation id of this table type.
  static std::uint16_t& newIdGeneration() {
    static std::uint16_t generation = 0;
    return generation;
  }

  bool localMem_;
  Mem::OxuRootPath rootPath_;
  SharedMem::FenixId fenixId_{0};
  std::uint32_t directSlot = kNoSlot;
  SlotLink* directPrev = nullptr;
  bool directNew = false;
  mutable Writer::Counters counters_;
  std::function<void(bool)> quiescedHandler_;
  std::function<void(Dulo::String const&)> corruptionReport_;
  SlotTableType slotTable_;
  Index hashIndex_;
  Channel baldoWriter_;
  ValidatorType* validator_ = nullptr;
  VersionAnchorHook versionAnchorHook_ = nullptr;
  Dulo::String typeName_;
  bool owner_ = false;
  bool criticalTaskCheck_;
};

// The process-local temporary writer of a table entity that is not mounted
// yet: a writer that reports itself not mounted. Its table is its own (a
// private store): another temporary writer, or a local table, of the same
// name never finds its entries, and its memory goes with it.
template <class Ops>
class Tmp : public VaroWriter<Ops> {
 public:
  Tmp(Dulo::Platform::DebugHandler& handler, char const* name, MapDescriptor const& descriptor,
      Ops const& ops, Dulo::String typeName, std::function<void(bool)> quiescedHandler)
      : VaroWriter<Ops>(handler, name, descriptor, ops, std::move(typeName),
                        std::move(quiescedHandler), Mem::LocalFile::newStore()) {}
  ~Tmp() override = default;
  Mem::MountStatus mountStatus() const override { return Mem::MountStatus::notMounted; }
};

}  // namespace Varo

#undef VARO_TRACE_FILE
