// A reader's view of a table's "slots" file.
//
// Varo::SlotReaderTable maps the file read-only, checks a consistent copy of
// its header against the writer incarnation the reader expects, copies the
// file's creationId into the reader's hash seed and follows every resize the
// writer publishes: doResize maps the file again at the size the new count
// needs. A remap the system refuses keeps the old mapping, which still
// reads the writer's slots it covers, and the next doResize tries again, so
// a reader that meets a refusal names it on every read until the remap
// succeeds and never reads an empty table in its place. It never stores
// into the file and takes no lock; one reader uses it on one thread at a
// time. Slot addresses must not be kept across doResize, since the base may
// move.
//
// It keeps two version anchors, the reader's (of its last read) and a second
// one for the shadow store; a remap carries both over to the new mapping.
// An anchor notes the slot count's version it was set under: a check after
// that version moved reports a mismatch whatever the control word says,
// because a slot dropped by a shrink and formatted again by a growth restarts
// its control word at 0.
#pragma once

#include "Varo/Operations.h"
#include "Varo/SlotTable.h"

namespace Varo {

#define VARO_TRACE_FILE "Varo/SlotReader"

template <SlotTableOps Ops>
class SlotReaderTable : public SlotTable<typename Ops::ValueType> {
 public:
  using Entry = typename Ops::ValueType;
  using Base = SlotTable<Entry>;
  using Header = typename Base::Header;
  using SlotType = typename Base::SlotType;
  using StatefulOps = typename Ops::StatefulOps;
  using Base::kHeaderSize;
  using Base::kSlotSize;

  SlotReaderTable(Dulo::Platform::DebugHandler& handler, Mem::OxuRootPath const& root,
                  StatefulOps& stateful, Reader::Counters& counters)
      : Base(handler, root, false, slotsCoreDumpMode()), stateful_(stateful), counters_(&counters) {}

  // The slot at `index` of the current mapping; an index at or beyond the
  // mapped count (every index while nothing is mapped) is corruption.
  SlotType const* operator[](unsigned index) const {
    if (index >= count_) throwOutOfRange(index);
    return slots_ + index;
  }

  // A copy of slot `index` (its entry, and its rhash when asked) through the
  // control word and the lookaside slot. It counts (true) only when the
  // control word and the version of the slot count both held still across
  // the copy; `control` receives the control word it was made under.
  bool copySlot(unsigned index, Entry& out, std::uint32_t& control,
                std::uint32_t* rhash = nullptr, bool* fromLookaside = nullptr) const {
    SlotType const* slot = (*this)[index];
    Header const* h = this->header_;
    std::uint32_t version = h->numSlotsVersion(std::memory_order_acquire);
    if (!copyStable(slot, &h->lookaside, out, control, rhash, fromLookaside)) return false;
    return h->numSlotsVersion(std::memory_order_acquire) == version;
  }

  Mem::VersionedRef<std::uint32_t> const& numSlots() const { return numSlots_; }
  unsigned mappedSlots() const { return count_; }
  SlotType const* slotsBase() const { return slots_; }
  SlotType const* lookaside() const {
    return this->header_ ? &this->header_->lookaside : nullptr;
  }
  Reader::Counters* counters() const { return counters_; }
  Mem::VersionAnchor& secondAnchor() { return secondAnchor_; }
  Mem::VersionAnchor const& secondAnchor() const { return secondAnchor_; }

  // Notes on an anchor just set through this mapping the slot count's
  // version it belongs to.
  void noteAnchor(Mem::VersionAnchor& a) const { a.slotsVersion = numSlots_.version; }

  // Returns when the entry an anchor names is unchanged; raises the
  // anchor's version mismatch when it may have changed: no entry, a mapping
  // that is gone or not the anchor's, a slot count moved since, or another
  // control word. A default anchor is reported by its assertion and never
  // read through.
  void checkAnchor(Mem::VersionAnchor const& a) const {
    if (a.offset == Mem::VersionAnchor::kDefault) {
      a.assertNotDefaultConstructed();
      return;
    }
    Header const* h = this->header_;
    if (a.offset == Mem::VersionAnchor::kNoEntry || !h || a.base != h ||
        std::uint64_t{a.offset} + 4 > this->mem_.mappedSize() ||
        a.slotsVersion != numSlots_.version ||
        h->numSlotsVersion(std::memory_order_acquire) != numSlots_.version) {
      a.throwVersionMismatch();
    }
    auto const* word = reinterpret_cast<std::uint32_t const*>(
        reinterpret_cast<char const*>(a.base) + a.offset);
    if (loadShared(word, std::memory_order_acquire) != a.version) a.throwVersionMismatch();
  }
  StatefulOps& statefulOps() const { return stateful_; }

  // Maps the header of "slots"; false when there is no file or it cannot be
  // mapped. The slots become reachable with the first doResize.
  bool attach() {
    if (this->mem_.memSize() == 0) {
      VARO_TRACE(0, "no shared memory region");
      return false;
    }
    // Mapping anew drops any earlier mapping: its slots must not stay
    // reachable when the new one fails.
    clearWindow();
    this->header_ = static_cast<Header*>(this->mem_.attach(kHeaderSize, Mem::kReadOnly, nullptr));
    if (!this->header_) {
      VARO_TRACE(0, "cannot attach to shmem size:{}", kHeaderSize);
      return false;
    }
    HeaderCopy copy;
    consistentCopy(copy);
    VARO_TRACE_HEADER(copy.header());
    // {0xffffffff, 0} shows "not mapped yet"; the empty window is what
    // makes the first doResize map.
    numSlots_ = {0xffffffffu, 0};
    clearWindow();
    stateful_.hashSeed_ = copy.header().creationId();
    return true;
  }

  bool validate(unsigned fenixId, Dulo::String& reason) {
    if (!this->header_) {
      reason = VARO_TEXT("no slot file mapped for {}", this->rootPath_);
      return false;
    }
    HeaderCopy copy;
    consistentCopy(copy);
    return copy.header().validate(this->debugHandler(), copy.fileSize, fenixId, reason);
  }

  // Maps the file again when the writer has published a new slot count;
  // true when it did. The check is inline, one load and one compare while
  // the count holds still (a reader makes it after every call into its
  // index); the remap is not.
  bool doResize() {
    // Whether the slots were ever mapped is the window's to say, not a
    // version value: a file can hold any version, 0xffffffff included.
    if (slots_ &&
        this->header_->numSlotsVersion(std::memory_order_acquire) == numSlots_.version) {
      return false;
    }
    if (!this->header_) return false;
    return remap();
  }

  void detach() {
    VARO_TRACE(5, "delegating to SlotTable::detach()");
    Base::detach();
    numSlots_ = {0, 0};
    clearWindow();
  }

 private:
  static constexpr char const* kTraceComponent = "SlotReaderTable";

  // Out of line, so every slot access of the index stays a compare. The
  // bound check names no component.
  [[noreturn, gnu::cold, gnu::noinline]] void throwOutOfRange(unsigned index) const {
    Dulo::fmthrow<Dulo::CorruptionDetectedException>(nullptr, VARO_TRACE_FILE, "operator[]",
                                                     __LINE__, "out-of-range index:{} numSlots:{}",
                                                     index, count_);
  }

  // The remap of doResize, which its traces and errors name.
  static constexpr char const* kResize = "doResize";
  [[gnu::noinline]] bool remap() {
    HeaderCopy copy;
    consistentCopy(copy);
    auto fresh = copy.header().numSlots(std::memory_order_relaxed);
    unsigned n = fresh.value;
    unsigned needed;
    try {
      needed = Base::fileSize(n);
    } catch (Dulo::RuntimeException const& e) {
      VARO_THROW_AS(kResize, Dulo::CorruptionDetectedException, "bad newNumSlots:{} message:{}",
                    n, e.msg());
    }
    if (needed > copy.fileSize) {
      VARO_THROW_AS(
          kResize, Dulo::CorruptionDetectedException,
          "requesting to map {} {} slots. Requested file resize to {} but real file size is {}",
          this->mem_.getFilename(), n, needed, copy.fileSize);
    }
    VARO_TRACE_AS(kResize, 2, "{} from {} slots to {}", this->rootPath_, numSlots_, n);
    Header* old = this->header_;
    this->header_ = static_cast<Header*>(this->mem_.resize(needed));
    if (!this->header_) {
      // The refused remap leaves the old mapping in place, and the slots it
      // covers are still the writer's (the file never shrinks while the
      // table lives): keep reading through it, and since numSlots_ keeps
      // the old version the next doResize tries the remap again.
      this->header_ = old;
      VARO_THROW_AS(kResize, Dulo::MemoryResourceException,
                    "failed to resize {} from {} to {} slots, needed {} bytes. Reason: {}",
                    this->mem_.getFilename(), numSlots_, n, needed, this->mem_.errorText());
    }
    if (this->header_ != old) {
      VARO_TRACE_AS(kResize, 5, "changed base address mapping from {} to {}",
                    Dulo::DisplayPointer(old), Dulo::DisplayPointer(this->header_));
      ++counters_->slotMapMoves;
    }
    // Against the mapped size, so the anchor never points past the mapping.
    Base::rebaseAnchor(this->anchor_, this->header_, this->mem_.mappedSize());
    Base::rebaseAnchor(secondAnchor_, this->header_, this->mem_.mappedSize());
    ++counters_->slotRemaps;
    onResize(copy.header());
    VARO_TRACE_AS(kResize, 5, "successful");
    return true;
  }

  // The window onto the slots of the remapped file at the count `header`
  // (the consistent copy doResize read) announces.
  void onResize(Header const& header) {
    VARO_TRACE_HEADER(header);
    numSlots_ = header.numSlots(std::memory_order_relaxed);
    slots_ = reinterpret_cast<SlotType const*>(reinterpret_cast<char const*>(this->header_) +
                                               kHeaderSize);
    count_ = numSlots_.value;
  }

  // A private copy of the header whose slot count belongs to one version,
  // with the file size read after the copy.
  struct HeaderCopy {
    alignas(8) unsigned char bytes[kHeaderSize];
    unsigned fileSize = 0;
    Header const& header() const { return *reinterpret_cast<Header const*>(bytes); }
  };

  void consistentCopy(HeaderCopy& copy) const {
    std::uint32_t v = this->header_->numSlotsVersion(std::memory_order_acquire);
    for (;;) {
      loadWords(copy.bytes, this->header_, kHeaderSize);
      copy.fileSize = this->mem_.memSize();
      std::atomic_thread_fence(std::memory_order_acquire);
      std::uint32_t again = this->header_->numSlotsVersion(std::memory_order_relaxed);
      if (again == v) return;
      v = again;
    }
  }

  void clearWindow() {
    slots_ = nullptr;
    count_ = 0;
  }

  StatefulOps& stateful_;
  Reader::Counters* counters_;
  Mem::VersionedRef<std::uint32_t> numSlots_{0, 0};
  SlotType const* slots_ = nullptr;
  unsigned count_ = 0;
  Mem::VersionAnchor secondAnchor_;
};

#undef VARO_TRACE_FILE

}  // namespace Varo
