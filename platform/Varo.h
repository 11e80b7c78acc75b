// Varo: the non-template half of the shared-memory table engine.
//
// The shared-word access of the table files, the {control, link} pair
// (SlotLink) the slot file and the bucket file are made of, with its 8-byte
// loads and stores, the common part of a slot file's header (bytes 0-607:
// its format, check and text form), the table-full error and the writer's
// and readers' statistics blocks. The per-table template half lives in
// Varo/.
//
// Common header layout (bytes; * marks the fields the template half uses):
//   0-7     magic "VEDESLOT", stored last when a header is formatted
//   8-9     header size (608)          10-11  reserved
//   12-15   format argument (0)        16-19* fenix id
//   20-23   entry size                 24-27  slot size
//   28-31   minimum size               32-35  maximum size
//   36-39   value size                 40-43  flags argument
//   48-303  entry type name, NUL-terminated
//   556*    flags byte (bit 1: the table has a reader-notification channel)
//   558-559* runtimeFlags              564-567* occupancy
//   568-571* freeListHead              572-575* maxNumSlots
//   576-579* creationId                584-591* numSlots {version, count}
//   592-595* maxOccupancy              600-607* scratchpad
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "platform/Baldo.h"
#include "platform/Dulo.h"
#include "platform/Mem.h"
#include "platform/Nock.h"

namespace Varo {

// -------------------------------------------------------- shared words

// Word access to shared memory. The writer is the only process that stores
// into a table's files; every access is a plain atomic load or store (no
// read-modify-write instruction), so readers never see half a word and the
// compiler keeps the order the protocol gives.
template <class T>
inline T loadShared(T const* p, std::memory_order o = std::memory_order_relaxed) {
  return std::atomic_ref<T>(*const_cast<T*>(p)).load(o);
}
template <class T>
inline void storeShared(T* p, T v, std::memory_order o = std::memory_order_relaxed) {
  std::atomic_ref<T>(*p).store(v, o);
}
// Word-wise copies of shared bytes (entries, header copies, names). `n` is a
// multiple of 4 and both ends are 4-byte aligned.
inline void loadWords(void* dst, void const* src, std::size_t n) {
  auto const* s = static_cast<std::uint32_t const*>(src);
  auto* d = static_cast<unsigned char*>(dst);
  // Entries are small and their size a constant: a straight run of loads.
#pragma GCC unroll 16
  for (std::size_t i = 0; i < n / 4; ++i) {
    std::uint32_t w = loadShared(s + i);
    std::memcpy(d + 4 * i, &w, 4);
  }
}
// The writer's stores into slots are releases (plain moves on x86): none
// may become visible before a store the writer made earlier, so a reader
// that sees one of them also sees every control word written before it.
inline void storeWords(void* dst, void const* src, std::size_t n) {
  auto const* s = static_cast<unsigned char const*>(src);
  auto* d = static_cast<std::uint32_t*>(dst);
#pragma GCC unroll 16
  for (std::size_t i = 0; i < n / 4; ++i) {
    std::uint32_t w;
    std::memcpy(&w, s + 4 * i, 4);
    storeShared(d + i, w, std::memory_order_release);
  }
}

// A {version, count} word (the slot count, the bucket count) as one 8-byte
// load or store.
inline Mem::VersionedRef<std::uint32_t> loadVersioned(Mem::VersionedRef<std::uint32_t> const* p,
                                                      std::memory_order o) {
  std::uint64_t w = loadShared(reinterpret_cast<std::uint64_t const*>(p), o);
  return {static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(w >> 32)};
}
inline void storeVersioned(Mem::VersionedRef<std::uint32_t>* p, Mem::VersionedRef<std::uint32_t> v,
                           std::memory_order o) {
  storeShared(reinterpret_cast<std::uint64_t*>(p),
              static_cast<std::uint64_t>(v.version) | (static_cast<std::uint64_t>(v.value) << 32),
              o);
}

// ------------------------------------------------------------ SlotLink
// The link word that begins every slot and heads every bucket: the slot
// file and the bucket file are made of them.


constexpr std::uint32_t kNoSlot = 0xbfffffffu;     // end of table, empty free list, no slot
constexpr std::uint32_t kMarkBit = 0x40000000u;    // the entry's mark flag
constexpr std::uint32_t kChainEnd = 0x80000000u;   // end of a chain
constexpr std::uint32_t kIndexMask = 0x3fffffffu;  // slot or bucket index of a link
constexpr std::uint32_t kUnmarked = 0xbfffffffu;   // link & kUnmarked drops the mark flag

constexpr std::uint32_t kPublished = 1u;      // control bit 0
constexpr std::uint32_t kCopying = 2u;        // control bit 1
constexpr std::uint32_t kLinkChange = 4u;     // control step of a link change

// The pair that heads each bucket and begins each slot.
struct alignas(8) SlotLink {
  std::uint32_t control;
  std::uint32_t link;

  friend bool operator==(SlotLink const&, SlotLink const&) = default;

  static constexpr std::uint64_t pack(SlotLink l) {
    return static_cast<std::uint64_t>(l.control) | (static_cast<std::uint64_t>(l.link) << 32);
  }
  static constexpr SlotLink unpack(std::uint64_t w) {
    return SlotLink{static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(w >> 32)};
  }
};
static_assert(sizeof(SlotLink) == 8 && alignof(SlotLink) == 8);
static_assert(std::atomic_ref<std::uint64_t>::is_always_lock_free,
              "8-byte atomics must be plain loads and stores");

// One 8-byte load of a {control, link} pair. Acquire: what the writer stored
// before the pair is visible once the pair is.
inline SlotLink loadLink(SlotLink const* p, std::memory_order o = std::memory_order_acquire) {
  return SlotLink::unpack(loadShared(reinterpret_cast<std::uint64_t const*>(p), o));
}
// One 8-byte store of a {control, link} pair, released after every earlier
// store of the writer.
inline void storeLink(SlotLink* p, SlotLink l, std::memory_order o = std::memory_order_release) {
  storeShared(reinterpret_cast<std::uint64_t*>(p), SlotLink::pack(l), o);
}
// The control word alone (32-bit load or store).
inline std::uint32_t loadControl(SlotLink const* p,
                                 std::memory_order o = std::memory_order_acquire) {
  return loadShared(&p->control, o);
}
inline void storeControl(SlotLink* p, std::uint32_t c,
                         std::memory_order o = std::memory_order_release) {
  storeShared(&p->control, c, o);
}
// A link change: {control + 4, new link} in one store.
inline void relink(SlotLink* p, std::uint32_t newLink) {
  SlotLink old = loadLink(p, std::memory_order_relaxed);
  storeLink(p, SlotLink{old.control + kLinkChange, newLink});
}
// A link change that keeps the link's own mark flag: {control + 4,
// mark | target}. `target` carries no mark flag.
inline void relinkKeepingMark(SlotLink* p, std::uint32_t target) {
  SlotLink old = loadLink(p, std::memory_order_relaxed);
  storeLink(p, SlotLink{old.control + kLinkChange, (old.link & kMarkBit) | target});
}

// Bits within each byte, then the bytes (one byte swap for the last two
// exchanges). Every lookup takes it, so it is kept inline.
[[gnu::always_inline]] inline std::uint32_t bitReverse32(std::uint32_t v) {
  v = ((v >> 1) & 0x55555555u) | ((v & 0x55555555u) << 1);
  v = ((v >> 2) & 0x33333333u) | ((v & 0x33333333u) << 2);
  v = ((v >> 4) & 0x0f0f0f0fu) | ((v & 0x0f0f0f0fu) << 4);
  return __builtin_bswap32(v);
}

// ------------------------------------------------------ common header

struct alignas(8) SlotHeaderCommon {
  static constexpr std::uint64_t kMagic = 0x544f4c5345444556ull;  // "VEDESLOT"
  static constexpr unsigned kSize = 608;
  static constexpr unsigned kNameBytes = 256;
  static constexpr std::uint8_t kNotificationBit = 2;

  std::uint64_t magic_;
  std::uint16_t headerSize_;
  std::uint16_t reserved10_;
  std::uint32_t formatArg_;
  std::uint32_t fenixId_;
  std::uint32_t entrySize_;
  std::uint32_t slotSize_;
  std::uint32_t minSize_;
  std::uint32_t maxSize_;
  std::uint32_t valueSize_;
  std::uint32_t flagsArg_;
  std::uint32_t reserved44_;
  char entryTypeName_[kNameBytes];
  std::uint8_t reserved304_[252];
  std::uint8_t flags_;
  std::uint8_t reserved557_;
  std::uint16_t runtimeFlags_;
  std::uint32_t reserved560_;
  std::uint32_t occupancy_;
  std::uint32_t freeListHead_;
  std::uint32_t maxNumSlots_;
  std::uint32_t creationId_;
  std::uint32_t reserved580_;
  Mem::VersionedRef<std::uint32_t> numSlots_;
  std::uint32_t maxOccupancy_;
  std::uint32_t reserved596_;
  std::uint64_t scratchpad_;

  // Formats the common part of a new file in place: every field from its
  // argument, runtimeFlags and occupancy 0, an empty free list, the count of
  // numSlots the minimum size; the magic word last, so a reader that sees it
  // sees the rest.
  SlotHeaderCommon(Dulo::Platform::DebugHandler& handler, unsigned short headerSize,
                   unsigned formatArg, unsigned entrySize, unsigned slotSize, unsigned minSize,
                   unsigned maxSize, unsigned flags, unsigned fenixId,
                   Dulo::String const& entryTypeName, unsigned valueSize, unsigned creationId);

  // The common part's own check: magic, header size, file size and fenix id.
  bool validate(Dulo::Platform::DebugHandler& handler, unsigned short headerSize,
                unsigned fileSize, SharedMem::FenixId fenixId, Dulo::String& reason) const;

  Dulo::String toString() const;

  // The sizes the file was formatted for: a table of another entry type
  // must not take the file as its own.
  unsigned entrySize() const { return loadShared(&entrySize_); }
  unsigned slotSize() const { return loadShared(&slotSize_); }
};
static_assert(sizeof(SlotHeaderCommon) == 608);
static_assert(offsetof(SlotHeaderCommon, fenixId_) == 16);
static_assert(offsetof(SlotHeaderCommon, flags_) == 556);
static_assert(offsetof(SlotHeaderCommon, runtimeFlags_) == 558);
static_assert(offsetof(SlotHeaderCommon, occupancy_) == 564);
static_assert(offsetof(SlotHeaderCommon, freeListHead_) == 568);
static_assert(offsetof(SlotHeaderCommon, maxNumSlots_) == 572);
static_assert(offsetof(SlotHeaderCommon, creationId_) == 576);
static_assert(offsetof(SlotHeaderCommon, numSlots_) == 584);
static_assert(offsetof(SlotHeaderCommon, maxOccupancy_) == 592);
static_assert(offsetof(SlotHeaderCommon, scratchpad_) == 600);

// ---------------------------------------------------------- exceptions

// A fixed-size table has no free slot.
class TableFullException : public Dulo::RuntimeException {
 public:
  explicit TableFullException(Dulo::String m) : Dulo::RuntimeException(std::move(m)) {}
  [[noreturn]] static void throwException(Dulo::String const& m) { throw TableFullException(m); }
  [[noreturn]] static void throwException(char const* m) {
    throw TableFullException(Dulo::String(m));
  }
};

// ---------------------------------------------------------- descriptor

// Table mode.
enum VaroType : unsigned { kWriter = 0, kShadowReader = 1, kReader = 2, kKeyShadowReader = 3 };

// The mount-time options of a table. Built from the size alone it describes
// a process-local writer whose mappings stay out of core dumps (the
// temporary writer's); a shared table's options clear localMem_.
struct MapDescriptor {
  explicit MapDescriptor(unsigned size) : size_(size) {}

  unsigned size_;  // writer: the count up to which the slot file doubles
  VaroType mode_ = kWriter;
  bool localMem_ = true;
  bool fixedSize_ = false;
  bool shrinkSlots_ = false;
  bool shrinkBuckets_ = false;
  bool pruneDisabled_ = false;
  bool syncStart_ = false;
  bool notifyOnFlush_ = false;
  bool heap_ = false;
  bool trackSlots_ = false;
  bool cleanupOnInit_ = false;
  bool shadowResync_ = false;
  bool assertOnOrphanAccess_ = false;
  bool criticalTaskCheck_ = false;
  bool prevValue_ = false;
  Mem::CoreDump coreDump_ = Mem::kCoreDumpOff;
};

// ------------------------------------------------------------ counters

}  // namespace Varo

namespace VaroCore::Bucket {
// Durations, in seconds, of the bucket index's resizes.
struct WriterCounters {
  double longestGrow = 0;
  double longestShrink = 0;
  double lastResize = 0;
};
struct ReaderCounters {
  std::uint32_t remaps = 0;
  std::uint32_t mapMoves = 0;
};
}  // namespace VaroCore::Bucket

namespace Varo {

namespace Writer {
// The writer's statistics block; reset at every attach. Its first part is
// the notification writer's, which holds the last notification sequence.
struct Counters : Baldo::Writer::Counters {
  VaroCore::Bucket::WriterCounters buckets;
  std::uint64_t lookups = 0;
  std::uint64_t inserts = 0;
  std::uint64_t removes = 0;
  std::uint64_t slotRemaps = 0;
  std::uint64_t slotGrows = 0;
  std::uint64_t slotShrinks = 0;
  std::uint64_t movedEntries = 0;
  std::uint64_t directWrites = 0;
  std::uint64_t directCommits = 0;
  std::uint64_t slowPaths = 0;
  void reset() { *this = Counters(); }
};
}  // namespace Writer

namespace Reader {
// A reader's and its shadow store's statistics block.
struct Counters {
  std::uint64_t members = 0;
  std::uint64_t lookups = 0;
  std::uint64_t cacheHits = 0;
  std::uint64_t cacheMisses = 0;
  std::uint64_t retries = 0;
  std::uint64_t grows = 0;
  std::uint64_t shrinks = 0;
  std::uint64_t lastSequence = 0;
  std::uint32_t slotRemaps = 0;
  std::uint32_t slotMapMoves = 0;
  std::uint32_t unusableHints = 0;
  std::uint32_t restarts = 0;
  std::uint32_t lookasideReads = 0;
  VaroCore::Bucket::ReaderCounters buckets;
};
}  // namespace Reader

// A notification position of the channel's ring.
struct BaldoPos {
  std::uint32_t value = 0;
};

// The engine's refusal of an update on a read-only implementation; raises
// Dulo::NoPermissionException.
[[noreturn]] void throwNoPermissionException();

// Base of every implementation of a table's interface: the initialised flag
// and the bodies of the operations that most implementations share. The
// interface's virtual operations forward to these.
class VaroInterfaceBase {
 public:
  bool initialized() const { return initialized_; }
  void initializedIs(bool on) { initialized_ = on; }

 protected:
  VaroInterfaceBase() = default;
  ~VaroInterfaceBase() = default;

  static bool validateDefault() { return true; }
  static void validateFilesDefault() {}
  static void cleanupDefault() {}
  static bool quiescedDefault() { return true; }
  static bool connectedDefault() { return false; }
  static Reader::Counters readerCountersDefault() { return {}; }
  static void notifyingIsDefault(bool) {}
  static void yieldTimeIsDefault(double const&) {}
  static Nock::Sequence sequenceDefault(Baldo::Priority) { return 0; }
  static SharedMem::FenixId fenixIdDefault() { return SharedMem::FenixId(0); }
  static Mem::CacheVersionAnchor getCacheVersionAnchorDefault() { return {}; }
  static void criticalTaskCheckIsDefault(bool) {}
  static bool criticalTaskCheckDefault() { return false; }

 private:
  bool initialized_ = false;
};

namespace Util {
// Writes the marker "corruption-detected" with `reason` into a table's
// directory (a reader that found the table corrupt leaves it for the writer).
void writeCorruptionFile(Mem::OxuRootPath const& root, Dulo::String const& reason);
// Process settings, off unless set: the process runs on a physical unit;
// start-up validation is strict there.
bool runningOnPhysicalDut();
void runningOnPhysicalDutIs(bool on);
bool strictValidation();
void strictValidationIs(bool on);
}  // namespace Util

}  // namespace Varo
