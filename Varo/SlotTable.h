// The "slots" file of a table: its layout and the conventions every process
// that touches it keeps.
//
// A file is a header of H = 608 + S bytes (the common part, then one
// lookaside slot) followed by numSlots slots of S = X + 16 bytes rounded up
// to 8 (X the entry size). A slot begins with a SlotLink {control, link}:
//   control: bit 0 published, bit 1 value copy in progress (read the
//            lookaside slot instead), +4 per link change, +2 before and
//            (+2) | 1 after a value copy;
//   link:    bits 0-29 a slot index, bit 30 the entry's mark flag, bit 31 end
//            of a chain (bits 0-29 then name the next bucket in split order);
//            0xbfffffff ends the table's list and the free list.
// The free list runs from freeListHead through bits 0-29 of each free slot's
// link (bit 30 masked off), last in first out.
//
// One writer process stores into the file; readers only load. Each
// {control, link} pair, numSlots and scratchpad is one aligned 8-byte atomic
// store and load. Every other shared word is a 32-bit (or smaller) atomic
// load or store, so readers never see half a word and neither the compiler
// nor the processor reorders what the protocol orders. Entries are copied
// word by word the same way. The writer uses no read-modify-write
// instruction: it is the only process that stores.
//
// Owners: Varo::SlotWriterTable (writer), Varo::SlotReaderTable (readers);
// the hash index chains slots through the same SlotLink words.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "base/Format.h"
#include "base/Trace.h"
#include "platform/Mem.h"
#include "platform/Toggles.h"
#include "platform/Varo.h"

// The engine's trace front ends. Each engine file names itself once
// (VARO_TRACE_FILE, defined after its includes and undefined at its end),
// each class its component (kTraceComponent); the function and the line are
// the caller's own. A trace tests its level before any argument is computed.
#define VARO_TRACE(level, ...) VARO_TRACE_AS(__func__, (level), __VA_ARGS__)
// The same for a lambda, or a helper that traces on behalf of the operation
// it serves, given that operation's name.
#define VARO_TRACE_AS(function, level, ...)                                                 \
  do {                                                                                      \
    if (::Dulo::traceEnabled(this->debugHandler(), (level)))                                \
      ::Dulo::fmtrace(this->debugHandler(), (level), VARO_TRACE_FILE, (function), __LINE__, \
                      kTraceComponent, __VA_ARGS__);                                        \
  } while (0)
#define VARO_TEXT(...) \
  ::Dulo::fmtracestr(false, kTraceComponent, VARO_TRACE_FILE, __func__, __LINE__, __VA_ARGS__)
#define VARO_THROW(E, ...) VARO_THROW_AS(__func__, E, __VA_ARGS__)
#define VARO_THROW_AS(function, E, ...) \
  ::Dulo::fmthrow<E>(kTraceComponent, VARO_TRACE_FILE, (function), __LINE__, __VA_ARGS__)
#define VARO_THROW_H(E, level, ...)                                                             \
  ::Dulo::fmthrow<E>(this->debugHandler(), (level), kTraceComponent, VARO_TRACE_FILE, __func__, \
                     __LINE__, __VA_ARGS__)
#define VARO_ASSERT(...) \
  ::Dulo::fmassert(kTraceComponent, VARO_TRACE_FILE, __func__, __LINE__, __VA_ARGS__)
// The level-3 dump of a header, located at the caller.
#define VARO_TRACE_HEADER(header) this->traceHeader((header), VARO_TRACE_FILE, __func__)

#define VARO_TRACE_FILE "Varo/SlotTable"

namespace Varo {

// ---------------------------------------------------------------- slot

// Sizes of the file of an entry type: X, S and H.
template <class Entry>
struct SlotSizes {
  static_assert(std::is_trivially_copyable_v<Entry>, "entries are copied byte for byte");
  static_assert(sizeof(Entry) % 4 == 0 && alignof(Entry) <= 4,
                "entries are copied as 4-byte words at 4-byte alignment");
  static constexpr unsigned kEntrySize = sizeof(Entry);                      // X
  static constexpr unsigned kSlotSize = (kEntrySize + 16 + 7) / 8 * 8;       // S
  static constexpr unsigned kHeaderSize = SlotHeaderCommon::kSize + kSlotSize;  // H
};

// One slot (the lookaside slot has the same layout).
template <class Entry>
struct Slot {
  SlotLink head;            // 0: {control, link}
  Entry entry;              // 8: X bytes
  std::uint32_t rhash;      // 8 + X: bit reversal of the key's hash
  std::uint32_t reserved;   // 12 + X: 0 when formatted, never read

  static constexpr unsigned kEntryOffset = 8;
  static constexpr unsigned kRhashOffset = 8 + sizeof(Entry);

  // The fields as shared words.
  Entry loadEntry() const {
    Entry e;
    loadWords(&e, &entry, sizeof(Entry));
    return e;
  }
  void storeEntry(Entry const& e) { storeWords(&entry, &e, sizeof(Entry)); }
  std::uint32_t loadRhash() const { return loadShared(&rhash); }
  void storeRhash(std::uint32_t r) { storeShared(&rhash, r, std::memory_order_release); }
};

// A reader's copy of a slot's entry (and rhash): the control word, then the
// entry word by word from the slot, or from the lookaside slot while bit 1
// is set, then the control word again. The result says whether both reads
// of the control word agree; `control` receives the first. That alone does
// not prove a stable copy: a slot dropped by a shrink and formatted again
// by a growth restarts its control word at 0 and can reach the same value
// with another entry. Readers copy through SlotReaderTable::copySlot, which
// also requires the slot count's version to hold still.
template <class Entry>
inline bool copyStable(Slot<Entry> const* slot, Slot<Entry> const* lookaside, Entry& out,
                       std::uint32_t& control, std::uint32_t* rhash = nullptr,
                       bool* fromLookaside = nullptr) {
  std::uint32_t before = loadControl(&slot->head, std::memory_order_acquire);
  Slot<Entry> const* src = (before & kCopying) ? lookaside : slot;
  loadWords(&out, &src->entry, sizeof(Entry));
  if (rhash) *rhash = loadShared(&src->rhash);
  std::atomic_thread_fence(std::memory_order_acquire);
  // Acquire: a version read after this one is read after it.
  std::uint32_t after = loadControl(&slot->head, std::memory_order_acquire);
  control = before;
  if (fromLookaside) *fromLookaside = src == lookaside;
  return before == after;
}

// The same copy, entry and rhash, closed by one 8-byte load of the slot's
// {control, link} pair instead of its control word alone: the pair is the
// slot's snapshot as the copy ended, so a walk that goes on from the slot
// needs no further load of it. The copy is stable when the pair's control
// word is `control`, the first read.
template <class Entry>
inline SlotLink copyStableLinked(Slot<Entry> const* slot, Slot<Entry> const* lookaside, Entry& out,
                                 std::uint32_t& control, std::uint32_t& rhash,
                                 bool& fromLookaside) {
  control = loadControl(&slot->head, std::memory_order_acquire);
  fromLookaside = control & kCopying;
  Slot<Entry> const* src = fromLookaside ? lookaside : slot;
  loadWords(&out, &src->entry, sizeof(Entry));
  rhash = loadShared(&src->rhash);
  std::atomic_thread_fence(std::memory_order_acquire);
  return loadLink(&slot->head, std::memory_order_acquire);
}

// ---------------------------------------------------------------- table

// Whether "slots" mappings go into core dumps: the "FullCoreDump" toggle of
// "Varo.json", read once per process by the first writer or reader.
inline Mem::CoreDump slotsCoreDumpMode() {
  static bool const on = getToggleState("FullCoreDump", "Varo.json", true);
  return on ? Mem::kCoreDumpOn : Mem::kCoreDumpDefault;
}

// The part of a table's view of its slot file that the writer and the
// readers share: the debug handle, the root path, the mapping, the mapped
// header and the version anchor of the last lookup.
template <class Entry>
class SlotTable : public Dulo::Debuggable {
 public:
  using SlotType = Slot<Entry>;
  static constexpr unsigned kEntrySize = SlotSizes<Entry>::kEntrySize;
  static constexpr unsigned kSlotSize = SlotSizes<Entry>::kSlotSize;
  static constexpr unsigned kHeaderSize = SlotSizes<Entry>::kHeaderSize;
  static_assert(sizeof(SlotType) == kSlotSize);
  static_assert(offsetof(SlotType, entry) == 8);
  static_assert(offsetof(SlotType, rhash) == 8 + kEntrySize);
  static_assert(offsetof(SlotType, reserved) == 12 + kEntrySize);

  // The mapped header: the common part and the lookaside slot.
  struct Header {
    static constexpr char const* kTraceComponent = "SlotTable::Header";

    SlotHeaderCommon common;
    SlotType lookaside;

    // Header fields the engine uses (Varo::SlotHeaderCommon gives the bytes).
    std::uint16_t runtimeFlags() const { return loadShared(&common.runtimeFlags_); }
    void runtimeFlagsIs(std::uint16_t v) { storeShared(&common.runtimeFlags_, v); }
    std::uint32_t occupancy() const { return loadShared(&common.occupancy_); }
    void occupancyIs(std::uint32_t v) { storeShared(&common.occupancy_, v); }
    std::uint32_t freeListHead() const { return loadShared(&common.freeListHead_); }
    void freeListHeadIs(std::uint32_t v) { storeShared(&common.freeListHead_, v); }
    std::uint32_t maxNumSlots() const { return loadShared(&common.maxNumSlots_); }
    void maxNumSlotsIs(std::uint32_t v) { storeShared(&common.maxNumSlots_, v); }
    std::uint32_t creationId() const { return loadShared(&common.creationId_); }
    // The table's maximum size where the readers take it (bytes 552-555).
    std::uint32_t maxSize() const { return loadShared(&common.maxSizeShared_); }
    std::uint32_t maxOccupancy() const { return loadShared(&common.maxOccupancy_); }
    void maxOccupancyIs(std::uint32_t v) { storeShared(&common.maxOccupancy_, v); }
    SharedMem::FenixId fenixId() const { return SharedMem::FenixId(loadShared(&common.fenixId_)); }
    bool hasNotifications() const {
      return loadShared(&common.flags_) & SlotHeaderCommon::kNotificationBit;
    }

    // numSlots: {version, count} as one 8-byte word.
    Mem::VersionedRef<std::uint32_t> numSlots(
        std::memory_order o = std::memory_order_acquire) const {
      return loadVersioned(&common.numSlots_, o);
    }
    std::uint32_t numSlotsVersion(std::memory_order o = std::memory_order_acquire) const {
      return loadShared(&common.numSlots_.version, o);
    }
    void numSlotsIs(Mem::VersionedRef<std::uint32_t> v) {
      storeVersioned(&common.numSlots_, v, std::memory_order_release);
    }
    std::uint64_t scratchpad() const {
      return loadShared(reinterpret_cast<std::uint64_t const*>(&common.scratchpad_),
                        std::memory_order_acquire);
    }
    void scratchpadIs(std::uint64_t v) {
      storeShared(reinterpret_cast<std::uint64_t*>(&common.scratchpad_), v,
                  std::memory_order_release);
    }

    // The header check shared by the writer's attach and file check and the
    // readers' check; `reason` receives the first failure.
    bool validate(Dulo::Platform::DebugHandler& handler, unsigned fileSize,
                  SharedMem::FenixId fenixId, Dulo::String& reason) const;

    // The text of the common part, as the level-3 dump shows it.
    Dulo::String toString() const { return VARO_TEXT("{}", common.toString()); }
  };
  static_assert(sizeof(Header) == kHeaderSize);

  // Byte offsets of the header fields.
  static constexpr unsigned kFenixIdOffset = 16;
  static constexpr unsigned kFlagsOffset = 556;
  static constexpr unsigned kRuntimeFlagsOffset = 558;
  static constexpr unsigned kOccupancyOffset = 564;
  static constexpr unsigned kFreeListHeadOffset = 568;
  static constexpr unsigned kMaxNumSlotsOffset = 572;
  static constexpr unsigned kCreationIdOffset = 576;
  static constexpr unsigned kNumSlotsOffset = 584;
  static constexpr unsigned kMaxOccupancyOffset = 592;
  static constexpr unsigned kScratchpadOffset = 600;
  static constexpr unsigned kLookasideOffset = 608;

  using Mapping = Mem::Tracked<Mem::SharedMemWrapper>;

  SlotTable(Dulo::Platform::DebugHandler& handler, Mem::OxuRootPath const& root, bool local,
            Mem::CoreDump mode)
      : Dulo::Debuggable(handler),
        rootPath_(root),
        mem_(Mem::trackerOf<SlotTable>(), handler, root, Dulo::String("slots"), local, mode) {}
  SlotTable(SlotTable const&) = delete;
  SlotTable& operator=(SlotTable const&) = delete;

  Mem::OxuRootPath const& rootPath() const { return rootPath_; }
  Mapping& mem() { return mem_; }
  Mapping const& mem() const { return mem_; }
  Header* header() const { return header_; }
  // The variable that holds the mapping's start (the header's address),
  // for guards that rebase pointers into the mapping across a remap.
  Header* const* headerVariable() const { return &header_; }
  Mem::VersionAnchor& versionAnchor() { return anchor_; }
  Mem::VersionAnchor const& versionAnchor() const { return anchor_; }

  // Carries a version anchor over a remap: it keeps its offset and takes the
  // new base while the offset lies inside the mapping, else it names no
  // entry. Default and no-entry anchors stay as they are.
  static void rebaseAnchor(Mem::VersionAnchor& a, void* base, unsigned mappedSize) {
    if (a.offset == Mem::VersionAnchor::kDefault || a.offset == Mem::VersionAnchor::kNoEntry) {
      return;
    }
    if (a.offset < mappedSize) {
      a.base = base;
    } else {
      a.offset = Mem::VersionAnchor::kNoEntry;
    }
  }

  // The size in bytes of a file of `n` slots.
  static unsigned fileSize(unsigned n) {
    return Dulo::Util::fileSizeHelper(n, kSlotSize, kHeaderSize);
  }

 protected:
  static constexpr char const* kTraceComponent = "SlotTable";

  // The level-3 dump of a header (the mapped one or a copy), in the caller's
  // file and function (VARO_TRACE_HEADER).
  void traceHeader(Header const& header, char const* file, char const* function) {
    if (Dulo::traceEnabled(this->debugHandler(), 3)) {
      Dulo::fmtrace(this->debugHandler(), 3, file, function, __LINE__, nullptr, "{}",
                    header.toString());
    }
  }

  void detach() {
    VARO_TRACE(5, "");
    mem_.detach();
    header_ = nullptr;
  }

  Mem::OxuRootPath const& rootPath_;
  Mapping mem_;
  Header* header_ = nullptr;
  Mem::VersionAnchor anchor_;
};

template <class Entry>
bool SlotTable<Entry>::Header::validate(Dulo::Platform::DebugHandler& handler, unsigned fileSize,
                                        SharedMem::FenixId fenixId, Dulo::String& reason) const {
  auto fail = [&, function = __func__](Dulo::String text) {
    reason = std::move(text);
    // Traced through the caller's handler, with no component.
    if (Dulo::traceEnabled(handler, 0)) {
      Dulo::fmtrace(handler, 0, VARO_TRACE_FILE, function, __LINE__, nullptr, "{}", reason);
    }
    return false;
  };
  Dulo::String commonReason;
  if (!common.validate(handler, SlotHeaderCommon::kSize, fileSize, fenixId, commonReason)) {
    return fail(std::move(commonReason));
  }
  // A file formatted for another entry type is not this table's.
  if (common.entrySize() != kEntrySize || common.slotSize() != kSlotSize) {
    return fail(Dulo::fmtracestr(false, "SlotTable::Header", "Varo/SlotTable", "validate",
                                 __LINE__, "bad entry size:{} slot size:{} wanted:{} and {}",
                                 common.entrySize(), common.slotSize(), kEntrySize, kSlotSize));
  }
  if (fileSize < kHeaderSize) {
    return fail(VARO_TEXT("bad header file size: {} wanted:{}", fileSize, kHeaderSize));
  }
  std::uint32_t count = numSlots().value;
  unsigned needed;
  try {
    needed = SlotTable::fileSize(count);
  } catch (Dulo::RuntimeException const& e) {
    return fail(VARO_TEXT("bad numSlots: {} message: {}", count, e.msg()));
  }
  if (needed > fileSize) {
    return fail(VARO_TEXT("bad shmem size:{} wanted:{} for {} slots", fileSize, needed, count));
  }
  return true;
}

}  // namespace Varo

#undef VARO_TRACE_FILE
