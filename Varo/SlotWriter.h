// The writer's view of a table's "slots" file.
//
// Varo::SlotWriterTable maps the file read-write, creates and formats it,
// checks it, grows it when the free list runs dry (up to the largest file the
// format holds and the build makes, 4 GiB less a byte, 2 GiB less a byte in
// a 32-bit process, where the table is full), compacts and shrinks it, and
// carries the writer's critical section (bit 0 of runtimeFlags). Only the
// table's single writer process uses it, on the thread that owns the writer;
// readers in other processes follow its stores through the order kept here:
// new slots are formatted before a larger count is published, a smaller
// count is published before the mapping shrinks, every {control, link}
// change is one 8-byte store, and a value copy is bracketed by control + 2
// and (control + 2) | 1.
//
// The file is never shortened while the table lives (see platform/Mem.h), so
// a reader that still maps the larger size never faults; only a growth
// refused at its remap gives back the length it had just reserved.
#pragma once

#include <algorithm>
#include <cmath>
#include <exception>
#include <functional>
#include <new>
#include <type_traits>

#include "Varo/CriticalTasks.h"
#include "Varo/Operations.h"
#include "Varo/SlotTable.h"

namespace Varo {

#define VARO_TRACE_FILE "Varo/SlotWriter"

template <SlotTableOps Ops>
class SlotWriterTable : public SlotTable<typename Ops::ValueType> {
 public:
  using Entry = typename Ops::ValueType;
  using Base = SlotTable<Entry>;
  using Header = typename Base::Header;
  using SlotType = typename Base::SlotType;
  using StatefulOps = typename Ops::StatefulOps;
  using Base::kEntrySize;
  using Base::kHeaderSize;
  using Base::kSlotSize;

  // Attach results.
  static constexpr unsigned kNewFile = 1;
  static constexpr unsigned kExistingFile = 2;
  static constexpr unsigned kRejectedFile = 8;

  // The writer's indexed view of the slot array. Every slot access of the
  // writer side goes through its bound check; an empty view (nothing mapped,
  // a rejected file, a failed remap or a count of 0) fails it for every
  // index, 0 included.
  class Slots {
   public:
    static constexpr char const* kTraceComponent = "SlotWriterTable::Slots";

    SlotType* operator[](unsigned index) const {
      if (index >= reach_) throwOutOfRange(index);
      return base_ + index;
    }
    SlotType* base() const { return base_; }
    unsigned maxIndex() const { return maxIndex_; }

   private:
    friend class SlotWriterTable;
    // Out of line, so every slot access of the index stays a compare.
    [[noreturn, gnu::cold, gnu::noinline]] void throwOutOfRange(unsigned index) const {
      Dulo::fmthrow<Dulo::CorruptionDetectedException>(kTraceComponent, VARO_TRACE_FILE,
                                                       "operator[]", __LINE__,
                                                       "out-of-range index: {} max:{}", index,
                                                       maxIndex_);
    }
    void set(void* header, unsigned count) {
      base_ = header && count
                  ? reinterpret_cast<SlotType*>(static_cast<char*>(header) + kHeaderSize)
                  : nullptr;
      maxIndex_ = count ? count - 1 : 0;
      reach_ = base_ ? count : 0;
    }
    void clear() { base_ = nullptr; maxIndex_ = 0; reach_ = 0; }

    SlotType* base_ = nullptr;
    unsigned maxIndex_ = 0;
    // The indexes below it are in the view: the count, 0 for an empty view.
    unsigned reach_ = 0;
  };

  // Marks one update of the table in the file: bit 0 of runtimeFlags is set
  // while it lives, and cleared at its end unless the update is being left
  // by an exception of its own.
  class CriticalSectionAnchor {
   public:
    CriticalSectionAnchor(CriticalSectionAnchor const&) = delete;
    CriticalSectionAnchor& operator=(CriticalSectionAnchor const&) = delete;
    ~CriticalSectionAnchor() {
      // An update begun while another exception was unwinding ends normally
      // when the count is what it was at entry.
      if (std::uncaught_exceptions() <= uncaught_) table_->leaveCriticalSection();
    }

   private:
    friend class SlotWriterTable;
    explicit CriticalSectionAnchor(SlotWriterTable& t)
        : table_(&t), uncaught_(std::uncaught_exceptions()) {}
    SlotWriterTable* table_;
    int uncaught_;
  };

  SlotWriterTable(Dulo::Platform::DebugHandler& handler, Mem::OxuRootPath const& root,
                  MapDescriptor const& desc, StatefulOps& stateful, Writer::Counters& counters)
      : Base(handler, root, desc.localMem_, slotsCoreDumpMode()),
        tableSize_(desc.size_),
        stateful_(stateful),
        counters_(counters),
        fixedSize_(desc.fixedSize_),
        shrink_(desc.shrinkSlots_) {
    this->mem_.useHeapIs(desc.heap_);
    if (desc.trackSlots_) this->mem_.enable(1);
    minSize_ = minSizeFor(fixedSize_, tableSize_, Mem::pageSize_);
  }

  // ---------------------------------------------------------- rules

  // The smallest slot count: the maximum size of a fixed-size table, else the
  // largest power of two of slots that fit one page after the header, at
  // least 1.
  static unsigned minSizeFor(bool fixedSize, unsigned tableSize, unsigned pageSize) {
    if (fixedSize) return tableSize;
    if (pageSize <= kHeaderSize || pageSize - kHeaderSize < kSlotSize) return 1;
    return floorPow2((pageSize - kHeaderSize) / kSlotSize);
  }
  // The compaction threshold for a slot count.
  static unsigned shrinkThresholdFor(bool shrink, bool fixedSize, unsigned minSize, unsigned n) {
    if (!shrink || fixedSize || n <= minSize) return 0;
    return floorPow2(n - 1);
  }
  // The slot count after n in one growth step, in single precision: doubling
  // up to tableSize, then 10 % rounded up.
  static unsigned growthFor(unsigned n, unsigned tableSize) {
    if (n < tableSize) {
      unsigned twice = 2u * n;
      auto next = static_cast<unsigned>(static_cast<float>(twice));
      return std::min(next, tableSize);
    }
    float grown = std::ceil(static_cast<float>(n) * 1.1f);
    return grown >= 4294967296.0f ? 0xffffffffu : static_cast<unsigned>(grown);
  }
  // The slot count a compaction shrinks to.
  static unsigned compactionTargetFor(unsigned minSize, unsigned occupancy) {
    if (occupancy == 0) return minSize;
    std::uint64_t t = 4ull * floorPow2(occupancy);
    return static_cast<unsigned>(std::max<std::uint64_t>(minSize, t));
  }
  static unsigned floorPow2(unsigned v) {
    unsigned p = 1;
    while (p <= v / 2) p <<= 1;
    return p;
  }

  // ------------------------------------------------------- accessors

  unsigned numSlots() const { return numSlots_; }
  unsigned tableSize() const { return tableSize_; }
  unsigned minSize() const { return minSize_; }
  unsigned shrinkThreshold() const { return shrinkThreshold_; }
  bool fixedSize() const { return fixedSize_; }
  Slots const& slots() const { return slots_; }
  StatefulOps& statefulOps() const { return stateful_; }
  Writer::Counters& counters() const { return counters_; }
  SlotType* lookaside() const { return &hdr(__func__)->lookaside; }

  // The last index the validator's walk of the free list met (kNoSlot when
  // none); set by the validator.
  unsigned lastFreeSlot() const { return lastFreeSlot_; }
  void lastFreeSlotIs(unsigned s) { lastFreeSlot_ = s; }

  // ---------------------------------------------------- attach, detach

  unsigned attach(unsigned fenixId) {
    detach();
    unsigned existing = this->mem_.memSize();
    unsigned size = Base::fileSize(minSize_);
    this->header_ = static_cast<Header*>(this->mem_.attach(size, Mem::kReadWrite, nullptr));
    if (!this->header_) {
      VARO_THROW(Dulo::InvalidInitializeException, "cannot attach to shmem {} size:{}: {}",
                 this->mem_.getFilename(), size, this->mem_.errorText());
    }
    unsigned result;
    if (existing) {
      Dulo::String reason;
      if (!this->header_->validate(this->debugHandler(), this->mem_.memSize(), fenixId, reason)) {
        return kRejectedFile;
      }
      stateful_.hashSeed_ = this->header_->creationId();
      unsigned full = Base::fileSize(this->header_->numSlots().value);
      this->header_ = static_cast<Header*>(this->mem_.resize(full));
      if (!this->header_) {
        VARO_THROW(Dulo::MemoryResourceException, "failed to resize {} to size {} : {}",
                   this->mem_.getFilename(), full, this->mem_.errorText());
      }
      refresh();
      result = kExistingFile;
      VARO_TRACE(2, "to existing {}", this->mem_.getFilename());
    } else {
      unsigned creationId = static_cast<unsigned>(Dulo::Random::rand64() % 0x7fffffffull);
      stateful_.hashSeed_ = creationId;
      Dulo::String typeName = Ops::entryTypeName();
      new (&this->header_->common) SlotHeaderCommon(
          this->debugHandler(), SlotHeaderCommon::kSize, 0, kEntrySize, kSlotSize, minSize_,
          tableSize_, Ops::kSlotFlags, fenixId, typeName, kEntrySize, creationId);
      formatSlot(&this->header_->lookaside);
      refresh();
      this->header_->freeListHeadIs(initializeSlots(0, minSize_));
      result = kNewFile;
      if (!this->mem_.quiet_) {
        VARO_TRACE(2, "to new file {}", this->mem_.getFilename());
      }
    }
    VARO_TRACE_HEADER(*this->header_);
    return result;
  }

  // Formats slots start to end - 1 as free slots chained start -> ... ->
  // end - 1; returns the new free-list head, start.
  unsigned initializeSlots(unsigned start, unsigned end) {
    if (start >= end) {
      VARO_ASSERT("bad index range, start: {} end: {}", start, end);
    }
    if (hdr(__func__)->freeListHead() != kNoSlot) {
      VARO_ASSERT("free-list is not empty");
    }
    unsigned next = kNoSlot;
    for (unsigned i = end; i-- > start;) {
      SlotType* s = slots_[i];
      formatSlot(s);
      relinkKeepingMark(&s->head, next);
      next = i;
    }
    return start;
  }

  bool validate(unsigned fenixId, Dulo::String& reason) {
    auto fail = [&, function = __func__](Dulo::String text) {
      reason = std::move(text);
      VARO_TRACE_AS(function, 0, "{}", reason);
      return false;
    };
    Header* h = this->header_;
    if (!h) {
      return fail(VARO_TEXT("no slot file mapped for {}", this->rootPath_));
    }
    std::uint16_t flags = h->runtimeFlags();
    if (flags & 1) {
      return fail(VARO_TEXT("bad critical section runtimeFlags:{:x}", flags));
    }
    SharedMem::FenixId fenix = h->fenixId();
    if (fenix.value != fenixId) {
      return fail(VARO_TEXT("mismatching fenix:{}, oldFenix:{}", fenixId, fenix));
    }
    auto ns = h->numSlots();
    if (fixedSize_ && minSize_ != ns.value) {
      return fail(
          VARO_TEXT("wanted capacity:{} for fixed-size table, but existing file has capacity:{}",
                    minSize_, ns));
    }
    return h->validate(this->debugHandler(), this->mem_.memSize(), fenixId, reason);
  }

  void detach() {
    VARO_TRACE(5, "");
    numSlots_ = 0;
    slots_.clear();
    Base::detach();
  }

  void cleanup() {
    VARO_TRACE(3, "removing file: {}", this->mem_.getFilename());
    this->mem_.removeFile();
  }

  // ------------------------------------------------- critical section

  CriticalSectionAnchor enterCriticalSection() {
    openCriticalSection(__func__);
    return CriticalSectionAnchor(*this);
  }
  // Runs `update` as one update, with the anchor's rule: the section closes
  // when it returns and stays open when an exception leaves it. Nothing is
  // counted on the way: the close is simply not reached by an exception.
  template <class F>
  std::invoke_result_t<F&> withCriticalSection(F&& update) {
    openCriticalSection("enterCriticalSection");
    if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
      update();
      leaveCriticalSection();
    } else {
      std::invoke_result_t<F&> result = update();
      leaveCriticalSection();
      return result;
    }
  }
  // Opens an update its caller closes itself (a direct write, closed by
  // its commit).
  void beginCriticalSection() { openCriticalSection("enterCriticalSection"); }
  // Clears bit 0 of runtimeFlags: the end of an update (a direct write's
  // commit calls it itself).
  void leaveCriticalSection() {
    if (Header* h = this->header_) h->runtimeFlagsIs(static_cast<std::uint16_t>(h->runtimeFlags() & 0xfffe));
  }
  bool inCriticalSection() const {
    return this->header_ && (this->header_->runtimeFlags() & 1);
  }
  // Set by the yield of a resize or compaction while the critical-priority
  // tasks run inside this table's update (Varo/CriticalTasks.h).
  TasksInUpdate*& tasksInUpdate() { return tasksInUpdate_; }
  bool tasksInUpdate() const { return tasksInUpdate_ != nullptr; }

  // ---------------------------------------------------------- growth

  // Takes the head of the free list for a new entry with key hash `hash`,
  // growing the file first when the list is empty. Addresses into the file
  // are stale afterwards when the mapping moved.
  unsigned alloc(unsigned hash) {
    Header* h = hdr(__func__);
    unsigned head = h->freeListHead();
    if (head == kNoSlot) {
      if (!grow()) {
        leaveCriticalSection();
        VARO_THROW_H(TableFullException, 0, "Varo table full (occupancy:{} tableSize:{}) {}",
                     h->occupancy(), tableSize_, this->rootPath_);
      }
      h = this->header_;
      head = h->freeListHead();
    }
    SlotType* s = slots_[head];
    s->storeRhash(bitReverse32(hash));
    h->freeListHeadIs(loadLink(&s->head, std::memory_order_relaxed).link & kUnmarked);
    unsigned occupancy = h->occupancy() + 1;
    h->occupancyIs(occupancy);
    if (occupancy > h->maxOccupancy()) h->maxOccupancyIs(occupancy);
    ++counters_.inserts;
    return head;
  }

  // What must hold a place for every slot of the file and so grows with it
  // (the writer's notification ring): called with the new slot count before
  // the file grows, it raises when the system refuses the room, and the
  // growth is then refused as one of the file itself is.
  void companionGrowthIs(std::function<void(unsigned)> reserve) {
    companionGrowth_ = std::move(reserve);
  }

  // Enlarges the file by one growth step and puts the new slots on the free
  // list; false, changing nothing, for a fixed-size table and for a file of
  // the largest slot count a file can hold (the format's 4 GiB less a byte,
  // or the build's largest file when that is smaller: 2 GiB less a byte in
  // a 32-bit process): a step that would pass that size stops at it, and
  // alloc then refuses the entry as a full table. A growth the system
  // refuses (no memory, no space, no room in the address space for the
  // larger mapping, the file size limit), for the file or for its
  // companion, changes nothing in the file either: the old mapping, count
  // and free list stay and the table stays usable; like a full fixed-size
  // table it ends the update (bit 0 cleared) before the error leaves, so
  // the next writer attaches to the intact file instead of wiping it.
  bool grow() {
    Header* h = hdr(__func__);
    auto ns = h->numSlots();
    if (h->occupancy() != ns.value) {
      VARO_THROW(Dulo::CorruptionDetectedException,
                 "the slot table is full but numSlots: {} and occupiedSlots: {} are not equal", ns,
                 h->occupancy());
    }
    if (fixedSize_) return false;
    unsigned n = numSlots_;
    unsigned next = growthFor(n, tableSize_);
    // Only a damaged file has no slots; it still grows by one.
    if (next <= n) next = n + 1;
    unsigned largest = Dulo::Util::maxRecordCount(kSlotSize, kHeaderSize);
    if (next > largest) {
      if (n >= largest) return false;
      next = largest;
    }
    unsigned size;
    try {
      size = Base::fileSize(next);
      if (companionGrowth_) companionGrowth_(next);
    } catch (Dulo::RuntimeException const&) {
      leaveCriticalSection();
      throw;
    }
    if (!remap(next, size)) {
      this->header_ = h;
      leaveCriticalSection();
      throwResizeFailed(next, size);
    }
    h = this->header_;
    slots_.set(h, next);
    initializeSlots(n, next);
    if (h->maxNumSlots() < next) h->maxNumSlotsIs(next);
    auto before = h->numSlots();
    h->numSlotsIs({before.version + 1, next});
    h->freeListHeadIs(n);
    VARO_TRACE(2, "{} from {} slots to {}", this->rootPath_, before, h->numSlots());
    refresh();
    ++counters_.slotGrows;
    return true;
  }

  // Remaps the file to hold exactly newNumSlots slots; the callers refresh
  // the cached count and the view. After a failure the table holds no
  // header and an empty view until it attaches again.
  void resize(unsigned newNumSlots) {
    unsigned size = Base::fileSize(newNumSlots);
    if (!remap(newNumSlots, size)) {
      slots_.clear();
      throwResizeFailed(newNumSlots, size);
    }
  }

  // ------------------------------------------------------ compaction

  // The threshold a compaction starts from: shrinkThreshold_ when the
  // occupancy is below half of it, else 0 (no compaction).
  unsigned compactionThreshold() const {
    Header const* h = this->header_;
    return h ? compactionThresholdFor(shrinkThreshold_, h->occupancy()) : 0;
  }
  static unsigned compactionThresholdFor(unsigned shrinkThreshold, unsigned occupancy) {
    return occupancy < shrinkThreshold / 2 ? shrinkThreshold : 0;
  }
  unsigned compactionTarget() const {
    return compactionTargetFor(minSize_, hdr(__func__)->occupancy());
  }

  // Drops every free slot at or above `threshold` from the free list,
  // keeping the others in their order. The walk takes at most numSlots
  // steps: a longer or cyclic list is reported as corruption.
  void purgeFreeSlots(unsigned threshold) {
    if (numSlots_ <= threshold) {
      VARO_ASSERT("bad threshold: {} numSlots:{}", threshold, numSlots_);
    }
    Header* h = hdr(__func__);
    if (h->freeListHead() == kNoSlot) {
      VARO_ASSERT("free-list is empty");
    }
    unsigned counter = 0;
    SlotLink* pred = nullptr;
    for (unsigned i = h->freeListHead(); i != kNoSlot;) {
      if (counter == numSlots_) {
        ++counter;
        break;
      }
      SlotType* s = slots_[i];
      ++counter;
      unsigned next = loadLink(&s->head, std::memory_order_relaxed).link & kUnmarked;
      if (i >= threshold) {
        VARO_TRACE(7, "removing slot id {} from free-list", i);
        if (!pred) {
          h->freeListHeadIs(next);
        } else {
          relinkKeepingMark(pred, next);
        }
      } else {
        pred = &s->head;
      }
      i = next;
    }
    auto ns = h->numSlots();
    if (counter + h->occupancy() != ns.value) {
      VARO_THROW(Dulo::CorruptionDetectedException,
                 "numSlots mismatch, length of freeList: {}, occupiedSlots: {} do not add up to "
                 "numSlots: {}",
                 counter, h->occupancy(), ns);
    }
  }

  // Copies the entry of slot fromSlotId into the head of the free list,
  // which must lie below it, publishes the copy and gives it the old slot's
  // successor and mark flag. The old slot and its predecessor are the
  // caller's.
  unsigned move(unsigned fromSlotId) {
    Header* h = hdr(__func__);
    unsigned toSlotId = h->freeListHead();
    if (toSlotId >= fromSlotId) {
      VARO_ASSERT("should always move entries to lower section fromSlotId:{} toSlotId:{}",
                  fromSlotId, toSlotId);
    }
    SlotType* to = slots_[toSlotId];
    SlotType* from = slots_[fromSlotId];
    to->storeRhash(from->loadRhash());
    h->freeListHeadIs(loadLink(&to->head, std::memory_order_relaxed).link & kUnmarked);
    to->storeEntry(from->loadEntry());
    std::uint32_t c = loadControl(&to->head, std::memory_order_relaxed);
    // Published without bit 1, which would send readers to the lookaside.
    storeControl(&to->head, ((c + kLinkChange) & ~kCopying) | kPublished);
    std::uint32_t oldLink = loadLink(&from->head, std::memory_order_relaxed).link;
    relinkKeepingMark(&to->head, oldLink & kUnmarked);
    std::uint32_t l = loadLink(&to->head, std::memory_order_relaxed).link;
    relink(&to->head, (l & ~kMarkBit) | (oldLink & kMarkBit));
    VARO_TRACE(7, "fromSlotId:{} toSlotId:{}", fromSlotId, toSlotId);
    return toSlotId;
  }

  // Publishes newNumSlots as the slot count, then remaps the writer to it.
  // The file keeps its length; no slot at or above newNumSlots may still be
  // reachable.
  void shrink(unsigned newNumSlots) {
    VARO_TRACE(5, "newNumSlots:{}", newNumSlots);
    Header* h = hdr(__func__);
    auto before = h->numSlots();
    h->numSlotsIs({before.version + 1, newNumSlots});
    resize(newNumSlots);
    refresh();
    ++counters_.slotShrinks;
    VARO_TRACE(2, "{} from {} slots to {}", this->rootPath_, before, this->header_->numSlots());
  }

  // One compaction in the order the writer runs it, with the writer's hash
  // index and notification writer:
  //   index.predecessorLink(slot) -> SlotLink* that links to the slot (it
  //                                  raises or stops when there is none)
  //   channel.markShrinkStart(), notify(slot, priority), tombstone(slot),
  //   markShrinkEnd()
  //   optional hooks of the index: afterShrinkStart() once the shrink is
  //   marked, skipped(slot) for a free slot passed, moved(from, to) after
  //   an entry's copy and before its predecessor is relinked, afterMove()
  //   after each moved entry
  // Compacts to `target`, which must lie below the slot count; the count
  // of moved entries is added when the compaction is done.
  template <class Index, class Channel>
  void compact(unsigned target, Index& index, Channel& channel) {
    purgeFreeSlots(target);
    channel.markShrinkStart();
    if constexpr (requires { index.afterShrinkStart(); }) index.afterShrinkStart();
    unsigned moved = 0;
    for (unsigned i = numSlots_; i-- > target;) {
      SlotType* s = slots_[i];
      if (!(loadControl(&s->head, std::memory_order_relaxed) & kPublished)) {
        if constexpr (requires { index.skipped(i); }) index.skipped(i);
        continue;
      }
      SlotLink* pred = index.predecessorLink(i);
      if (!pred) {
        VARO_ASSERT("no link to slot {} of {}", i, this->rootPath_);
      }
      unsigned to = move(i);
      if constexpr (requires { index.moved(i, to); }) index.moved(i, to);
      relinkKeepingMark(pred, to);
      channel.notify(to, 0);
      channel.tombstone(i);
      s = slots_[i];
      storeControl(&s->head, loadControl(&s->head, std::memory_order_relaxed) & ~kPublished);
      channel.notify(i, 0);
      ++moved;
      if constexpr (requires { index.afterMove(); }) index.afterMove();
    }
    channel.markShrinkEnd();
    shrink(target);
    counters_.movedEntries += moved;
  }

  // ------------------------------------------- value copies and frees

  // Publishes `e` in a slot just taken by alloc (rhash written, not linked
  // yet): control + 2, the entry, (control + 2) | 1.
  void publishNew(unsigned slot, Entry const& e) {
    SlotType* s = slots_[slot];
    copyBracketed(s, e);
  }
  // Rewrites a published entry in place: the old entry and rhash go to the
  // lookaside slot first, so a reader that finds bit 1 set reads them there.
  void rewrite(unsigned slot, Entry const& e) {
    SlotType* s = slots_[slot];
    SlotType* la = &hdr(__func__)->lookaside;
    la->storeEntry(s->loadEntry());
    la->storeRhash(s->loadRhash());
    copyBracketed(s, e);
  }
  // Frees a slot already unlinked from its chain: clears bit 0 and pushes it
  // on the free list, keeping its mark flag.
  void freeSlot(unsigned slot) {
    Header* h = hdr(__func__);
    SlotType* s = slots_[slot];
    storeControl(&s->head, loadControl(&s->head, std::memory_order_relaxed) & ~kPublished);
    relinkKeepingMark(&s->head, h->freeListHead());
    h->freeListHeadIs(slot);
    h->occupancyIs(h->occupancy() - 1);
  }

 private:
  static constexpr char const* kTraceComponent = "SlotWriterTable";
  // The operation remap and throwResizeFailed trace as (they serve it).
  static constexpr char const* kResizeOperation = "resize";

  // The remap of resize and grow: false, with the header null and the old
  // mapping still in place, when the system refuses it.
  bool remap(unsigned newNumSlots, unsigned size) {
    VARO_TRACE_AS(kResizeOperation, 5, "{} from {} to {} slots", this->rootPath_, numSlots_,
                  newNumSlots);
    if (newNumSlots > tableSize_) {
      VARO_TRACE_AS(kResizeOperation, 5, "overflowing by {} slots", newNumSlots - tableSize_);
    }
    void* old = this->header_;
    this->header_ = static_cast<Header*>(this->mem_.resize(size));
    if (!this->header_) return false;
    if (this->header_ != old) {
      VARO_TRACE_AS(kResizeOperation, 5, "remap base address changed from {} to {}",
                    Dulo::DisplayPointer(old), Dulo::DisplayPointer(this->header_));
      ++counters_.slotRemaps;
    }
    Base::rebaseAnchor(this->anchor_, this->header_, this->mem_.mappedSize());
    VARO_TRACE_AS(kResizeOperation, 5, "to {} successfully", newNumSlots);
    return true;
  }
  [[noreturn]] void throwResizeFailed(unsigned newNumSlots, unsigned size) const {
    Dulo::fmthrow<Dulo::MemoryResourceException>(
        kTraceComponent, VARO_TRACE_FILE, kResizeOperation, __LINE__,
        "failed to resize {} from {} to {} slots, needed {} bytes. Reason: {}",
        this->mem_.getFilename(), numSlots_, newNumSlots, size, this->mem_.errorText());
  }

  // Sets bit 0 of runtimeFlags; one already set is a reentrant update.
  // Located in the caller's function, which hands in its name.
  void openCriticalSection(char const* function) {
    Header* h = hdr(function);
    std::uint16_t flags = h->runtimeFlags();
    if (flags & 1) {
      ::Dulo::fmassert(kTraceComponent, VARO_TRACE_FILE, function, __LINE__,
                       "Varo reentrancy detected: {}", this->rootPath_);
    }
    h->runtimeFlagsIs(static_cast<std::uint16_t>(flags | 1));
  }

  Header* hdr(char const* function) const {
    if (!this->header_) {
      // Located in the caller's function, which hands in its __func__.
      Dulo::fmthrow<Dulo::MemoryResourceException>(kTraceComponent, VARO_TRACE_FILE, function,
                                                   __LINE__, "no slot file mapped for {}",
                                                   this->rootPath_);
    }
    return this->header_;
  }

  void copyBracketed(SlotType* s, Entry const& e) {
    // Release: a reader that sees bit 1 sees the lookaside copy made before
    // it. The fence keeps the entry stores after the "+2" store.
    std::uint32_t c = loadControl(&s->head, std::memory_order_relaxed);
    // Bit 1 is set only inside a copy; a damaged word that carries it is
    // carried past it first, so the copy ends with bit 1 clear and every
    // word it stores differs from the one before.
    if (c & kCopying) c += kCopying;
    storeControl(&s->head, c + kCopying);
    std::atomic_thread_fence(std::memory_order_release);
    s->storeEntry(e);
    storeControl(&s->head, (c + 2 * kCopying) | kPublished);
  }

  // Control and link 0, then {0, kNoSlot}; the default entry with its
  // remaining bytes, the rhash and the reserved word 0.
  static void formatSlot(SlotType* s) {
    storeShared(&s->head.control, 0u, std::memory_order_release);
    storeShared(&s->head.link, 0u, std::memory_order_release);
    storeLink(&s->head, SlotLink{0, kNoSlot});
    alignas(Entry) unsigned char bytes[sizeof(Entry)] = {};
    new (bytes) Entry();
    storeWords(&s->entry, bytes, sizeof(Entry));
    s->storeRhash(0);
    storeShared(&s->reserved, 0u, std::memory_order_release);
  }

  // Cached count, view and shrink threshold from the header.
  void refresh() {
    numSlots_ = this->header_->numSlots().value;
    slots_.set(this->header_, numSlots_);
    shrinkThreshold_ = shrinkThresholdFor(shrink_, fixedSize_, minSize_, numSlots_);
    VARO_TRACE_AS("shrinkThreshold", 5, "shrinkThreshold_:{}", shrinkThreshold_);
  }

  unsigned numSlots_ = 0;
  unsigned tableSize_;
  StatefulOps& stateful_;
  unsigned minSize_ = 1;
  Slots slots_;
  Writer::Counters& counters_;
  bool fixedSize_;
  bool shrink_;
  unsigned shrinkThreshold_ = 0;
  unsigned lastFreeSlot_ = kNoSlot;
  TasksInUpdate* tasksInUpdate_ = nullptr;
  std::function<void(unsigned)> companionGrowth_;
};

#undef VARO_TRACE_FILE

}  // namespace Varo
