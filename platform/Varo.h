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
//   552-555* maximum size (again; the readers' maxSize reads it here)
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
#include <optional>
#include <utility>

#include "platform/Baldo.h"
#include "platform/Dulo.h"
#include "platform/Mem.h"
#include "platform/Nock.h"
#include "platform/SharedMem.h"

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
  std::uint8_t reserved304_[248];
  std::uint32_t maxSizeShared_;  // the maximum size again, where readers take it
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
static_assert(offsetof(SlotHeaderCommon, maxSizeShared_) == 552);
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

// Table mode. Unscoped (callers convert it to an integer), always named
// qualified: a bare `writer` or `reader` would read as a variable.
enum VaroType : unsigned { writer = 0, shadow = 1, reader = 2, keyShadow = 3 };

// The mount-time options of a table. Built from the size alone it describes
// a process-local writer whose mappings stay out of core dumps (the
// temporary writer's); a shared table's options clear localMem_.
class MapDescriptor : public Mem::CollectionDescriptor {
 public:
  explicit MapDescriptor(unsigned size) : size_(size) {}
  MapDescriptor(MapDescriptor const& o) : Mem::CollectionDescriptor(o) { *this = o; }
  // Member by member, in declaration order; the object keeps its identity.
  MapDescriptor& operator=(MapDescriptor const& o);
  ~MapDescriptor() override = default;

  // Whether a table initialised with these options may be initialised
  // again with `incoming` (which then changes nothing); a refusal may put
  // its reason into `reason`.
  bool supportsReinitWith(MapDescriptor const& incoming,
                          std::optional<char const*>* reason) const;

  unsigned size_;  // writer: the count up to which the slot file doubles
  VaroType type_ = VaroType::writer;
  bool localMem_ = true;
  bool fixedSize_ = false;
  bool shrinkSlots_ = false;
  bool shrinkBuckets_ = false;
  bool pruneDisabled_ = false;
  bool synchronousStart_ = false;
  bool notifyOnFlush_ = false;
  bool heap_ = false;
  bool trackSlots_ = false;
  bool cleanupOnInit_ = false;
  bool resyncOnAttach_ = false;
  bool assertOnOrphanAccess_ = false;
  bool criticalTaskCheck_ = false;
  bool prevValue_ = false;
  Mem::CoreDump coreDump_ = Mem::kCoreDumpOff;
};

// The text form of a table mode: "writer", "shadow", "reader", "keyShadow",
// or "VaroType({})" for any other value.
Dulo::String toString(VaroType type);
// "{size:{} type:{} coreDump:{} flags:[...]}" with the set flags by name.
Dulo::String toString(MapDescriptor const& d);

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
  std::uint32_t mappedSize = 0;  // set by the reader when its counters are read
  std::uint32_t mapMoves = 0;
};
static_assert(sizeof(ReaderCounters) == 12);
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
  // Refreshed by the facade when it hands the block out: the activity
  // machine's figures, the mapped sizes and the header's largest occupancy.
  std::uint64_t nocks = 0;
  std::uint64_t sequencesProcessed = 0;
  std::uint32_t readers = 0;
  std::uint32_t sleepingReaders = 0;
  std::uint32_t slotMappedSize = 0;
  std::uint32_t maxOccupancy = 0;
  std::uint32_t bucketMappedSize = 0;
  std::uint32_t primaryMappedSize = 0;
  std::uint32_t secondaryMappedSize = 0;
  void reset() { *this = Counters(); }
};
}  // namespace Writer

namespace Reader {
// A reader's and its shadow store's statistics block: on the 32-bit target
// a 496-byte record whose named fields sit at fixed bytes (64-bit counts are
// 4-byte aligned there; other builds align them naturally). Fields marked
// "set" are overwritten with a current figure, the others count events.
struct Counters {
  std::uint8_t reserved0_[36] = {};
  std::uint32_t primaryMappedSize = 0;    // 36 set
  std::uint32_t secondaryMappedSize = 0;  // 40 set
  std::uint8_t reserved44_[8] = {};
  std::uint64_t lastSequence = 0;         // 52 set: last notification applied
  std::uint8_t reserved60_[16] = {};
  std::uint64_t sequencesSent = 0;        // 76 set
  std::uint8_t reserved84_[32] = {};
  VaroCore::Bucket::ReaderCounters buckets;  // 116: the bucket reader's (120: mapped size)
  std::uint32_t members = 0;              // 128: keys in a shadow store's index
  std::uint64_t lookups = 0;              // 132
  std::uint32_t lookasideReads = 0;       // 140: copies taken from the lookaside slot
  std::uint32_t keyIndexGrows = 0;        // 144
  std::uint32_t keyIndexShrinks = 0;      // 148
  std::uint32_t shadowGrows = 0;          // 152
  std::uint32_t shadowShrinks = 0;        // 156
  std::uint32_t slotRemaps = 0;           // 160
  std::uint32_t slotMappedSize = 0;       // 164 set
  std::uint8_t reserved168_[256] = {};
  std::uint32_t restarts = 0;             // 424: chain walks restarted from the bucket head
  std::uint32_t slotMapMoves = 0;         // 428: slot remaps that moved the mapping
  std::uint8_t reserved432_[4] = {};
  std::uint64_t syncedSequence = 0;       // 436 set
  std::uint32_t keyRelookups = 0;         // 444
  std::uint32_t unusableHints = 0;        // 448
  std::uint32_t keyIndexWrites = 0;       // 452
  std::uint8_t reserved456_[4] = {};
  std::uint32_t keysMoved = 0;            // 460
  std::uint8_t reserved464_[12] = {};
  std::uint32_t cacheHits = 0;            // 476
  std::uint32_t cacheMisses = 0;          // 480
  std::uint32_t shadowMappedSize = 0;     // 484 set
  std::uint32_t failedSlots = 0;          // 488
  std::uint32_t fenixMappedSize = 0;      // 492 set
};
#if defined(__i386__)
static_assert(sizeof(Counters) == 496);
static_assert(offsetof(Counters, lastSequence) == 52);
static_assert(offsetof(Counters, sequencesSent) == 76);
static_assert(offsetof(Counters, buckets) == 116);
static_assert(offsetof(Counters, members) == 128);
static_assert(offsetof(Counters, lookups) == 132);
static_assert(offsetof(Counters, slotMappedSize) == 164);
static_assert(offsetof(Counters, restarts) == 424);
static_assert(offsetof(Counters, syncedSequence) == 436);
static_assert(offsetof(Counters, unusableHints) == 448);
static_assert(offsetof(Counters, keysMoved) == 460);
static_assert(offsetof(Counters, fenixMappedSize) == 492);
#endif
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

// Occupancy of a shadow store's linked slot indexes by power-of-two class:
// index i falls in class 0 when i >> shift is 0, else in class
// floor(log2(i >> shift)) + 1. The shift is fixed at construction from the
// number of slots that fit the first page of a slot file, so class 0 is
// about that page.
class SlotCounters {
 public:
  static constexpr unsigned kClasses = 32;

  SlotCounters(Dulo::Platform::DebugHandler& handler, std::uint32_t count);

  void add(std::uint32_t slotIndex);
  void remove(std::uint32_t slotIndex);
  // A slot count above every linked index; 0 when none is linked.
  std::uint32_t largestOccupied() const;

  unsigned shift() const { return shift_; }
  std::uint32_t mask() const { return mask_; }
  std::uint32_t count(unsigned cls) const { return counts_[cls]; }
  static unsigned classOf(std::uint32_t slotIndex, unsigned shift);

 private:
  Dulo::Platform::DebugHandler* handler_;
  unsigned shift_;
  std::uint32_t mask_ = 0;
  std::uint32_t counts_[kClasses] = {};
};

// Memory-tracker tags of a shadow store's process-local regions: a value
// store's slot array (per entry type), a key-only store's (per key type) and
// a key index's bucket array.
namespace MT {
template <class Entry>
struct LST {};
template <class Key>
struct LKT {};
struct LBT {};
}  // namespace MT

namespace Util {
// Writes the marker "corruption-detected" with `reason` into a table's
// directory as a new file (a reader that found the table corrupt leaves it
// for the writer). Answers why the marker could not be written (a symbolic
// link, FIFO or directory in its place, say); empty when it was, or when
// another reader made it at the same time.
Dulo::String writeCorruptionFile(Mem::OxuRootPath const& root, Dulo::String const& reason);
// Process settings, off unless set: the process runs on a physical unit;
// start-up validation is strict there.
bool runningOnPhysicalDut();
void runningOnPhysicalDutIs(bool on);
bool strictValidation();
void strictValidationIs(bool on);
}  // namespace Util

// ------------------------------------------------------- facade base

// The table's not-implemented error: an operation the current
// implementation does not offer.
class UnimplementedException : public Dulo::RuntimeException {
 public:
  explicit UnimplementedException(Dulo::String m) : Dulo::RuntimeException(std::move(m)) {}
  [[noreturn]] static void throwException(Dulo::String const& m) {
    throw UnimplementedException(m);
  }
};

// The facade's own interface, in the slot order of its primary virtual
// table (the destructor after mountStatus).
class VaroMapInterface {
 public:
  virtual void validateVersionAnchor() const = 0;
  virtual Mem::CacheVersionAnchor getCacheVersionAnchor() const = 0;
  virtual bool compareVersionAnchor(Mem::CacheVersionAnchor const& anchor) const = 0;
  virtual void validateVersionAnchorHookIs(void (*hook)(Mem::VersionAnchor const&)) = 0;
  virtual Dulo::String collName() const = 0;
  // Initialised and mounted.
  virtual bool ready() const = 0;
  virtual SharedMem::FenixId fenixId() const = 0;
  virtual Mem::MountStatus mountStatus() const = 0;
  virtual ~VaroMapInterface() = default;
  virtual Reader::Counters readerCounters() const = 0;
  virtual Writer::Counters writerCounters() const = 0;
  virtual void init(Mem::CollectionDescriptor const& descriptor) = 0;
  // A descriptor of `size` in `type`, process-local or not, given to init.
  virtual void init(VaroType type, bool localMem, unsigned size) = 0;
  virtual bool initialized() const = 0;
  virtual void cleanupAndDetach() = 0;
  virtual void cleanup() = 0;
  virtual Mem::OxuRootPath rootPath() const = 0;
  virtual bool validate() = 0;
  virtual void validateFiles(Dulo::String const& fileName, unsigned n) = 0;
  virtual VaroType mode() const = 0;
  virtual bool localMem() const = 0;
  virtual Nock::Sequence sequence(Baldo::Priority priority) const = 0;
  virtual Dulo::String owner() const = 0;
  virtual void controlDetach() = 0;
  virtual std::uint32_t maxSize() const = 0;
  virtual std::uint32_t capacity() const = 0;
  virtual void notifyingIs(bool notifying) const = 0;
  virtual bool notifying() const = 0;
  virtual void yieldTimeIs(double const& yieldTime) const = 0;
  virtual void tryAttach() const = 0;
  // The table's directory holds a slot file.
  virtual bool exists() const = 0;
  virtual bool clientQuiesced(Dulo::String const& readerName) const = 0;
  virtual bool quiesced() const = 0;
  virtual bool connected() const = 0;
  virtual void criticalTaskCheckIs(bool on) const = 0;
  virtual bool criticalTaskCheck() const = 0;
  // The owner record's wiped flag (set when a writer re-formatted the files).
  virtual void clearWiped() = 0;
  virtual bool wiped() const = 0;
  virtual void scratchpadIs(std::uint64_t value) = 0;
  virtual std::uint64_t scratchpad() const = 0;
  virtual void attach(Dulo::String const& event) = 0;
  virtual void detach(bool force) = 0;
  virtual Dulo::String modeStr() const = 0;
  // The implementation reports itself mounted (1 or 2).
  virtual bool readerFullyAttached() const = 0;
  // A notifying reader that is mounted but not connected to its writer.
  virtual bool disconnectedActiveReader() const = 0;
  virtual Dulo::String classType() const = 0;
};

// The non-template base of every table facade: the facade's common state,
// its primary interface (first, so that it opens the facade's virtual
// tables) and the reader mounter's notifiee (second), the event texts the
// facade posts to its mounter, the interface's operations that every
// facade shares, and the publication of statistics and corruption reports.
class VaroMapBase : public VaroMapInterface, public Mem::ReaderSentry::Notifiee {
 public:
  static constexpr char const eventInit_[] = "VaroMap::init";
  static constexpr char const eventTryAttach_[] = "tryAttach";
  static constexpr char const eventNotifEnabled_[] = "notifications enabled";
  static constexpr char const eventFlushComplete_[] = "VaroMap::flushComplete";
  static constexpr char const eventDisconnect_[] = "VaroMap::handleDisconnect";

  VaroMapBase();
  VaroMapBase(VaroMapBase const&) = delete;
  VaroMapBase& operator=(VaroMapBase const&) = delete;
  // Deletes a mounter the facade still holds (which deregisters it).
  ~VaroMapBase() override;

  bool ready() const override;
  SharedMem::FenixId fenixId() const override = 0;
  using VaroMapInterface::init;
  void init(VaroType type, bool localMem, unsigned size) override;
  bool initialized() const override { return initialized_; }
  VaroType mode() const override { return descriptor_.type_; }
  bool localMem() const override { return descriptor_.localMem_; }
  bool notifying() const override = 0;
  bool exists() const override;
  void clearWiped() override;
  bool wiped() const override;
  void attach(Dulo::String const& event) override = 0;
  void detach(bool force) override = 0;
  Dulo::String modeStr() const override;
  bool readerFullyAttached() const override;
  bool disconnectedActiveReader() const override;

  [[noreturn]] void throwUnimplemented(Dulo::String const& text) const;
  // Publish a statistics block for the table and answer it.
  Writer::Counters varoMapUpdateWriterCounters(Writer::Counters&& counters) const;
  Reader::Counters varoMapUpdateReaderCounters(Reader::Counters&& counters) const;
  // The table's report of corrupt shared data: traced at level 0 and
  // counted.
  void doCorruptionDetected(Dulo::String const& message);
  unsigned corruptionReports() const { return corruptionReports_; }
  Dulo::String const& lastCorruption() const { return lastCorruption_; }

  Dulo::String const& name() const { return name_; }
  void nameIs(Dulo::String name) { name_ = std::move(name); }
  Dulo::Platform::DebugHandler& debugHandler() const { return *handler_; }
  void debugHandlerIs(Dulo::Ptr<Dulo::Platform::DebugHandler> h) { handler_ = std::move(h); }
  MapDescriptor const& descriptor() const { return descriptor_; }
  Mem::Sentry* mounter() const { return mounter_; }

 protected:
  // The root of the table the facade names (shared unless localMem), which
  // exists() and wiped() answer for.
  Mem::OxuRootPath namedRoot() const;

  Dulo::Ptr<Dulo::Platform::DebugHandler> handler_;
  MapDescriptor descriptor_;
  Mem::Sentry* mounter_ = nullptr;
  bool initialized_ = false;
  Dulo::String name_;
  Dulo::String attributeName_;
  Dulo::String traceTag_;
  mutable bool notifying_ = true;

 private:
  unsigned corruptionReports_ = 0;
  Dulo::String lastCorruption_;
};

// ------------------------------------------------- shadow-reader base

// The synchroniser's modes: following the ring, a full scan, a flush.
enum SyncerMode : unsigned { kSyncFollow = 0, kSyncFull = 1, kSyncFlush = 2 };

// What a shadow reader's base calls back on it.
class VaroShadowCallbacks {
 public:
  virtual bool doSlot(Baldo::BasicSlot slot, Nock::Sequence sequence, bool compare) = 0;
  virtual void handleQuiesced(bool quiesced) = 0;
  virtual Dulo::String dumpHeaders() const = 0;
  virtual void corruptionDetected(Dulo::String const& message) = 0;
  virtual void handleDisconnect() = 0;
  virtual void syncComplete() = 0;
  virtual void flushComplete() = 0;
  virtual void doFlushSlot(unsigned slotIndex) = 0;
  virtual unsigned localCapacity() const = 0;
  virtual bool resize() const = 0;
  virtual bool runtime() const = 0;
  virtual unsigned capacity() const = 0;

 protected:
  ~VaroShadowCallbacks() = default;
};

// The flush of a detached shadow reader: slots [next, end) still to hand to
// doFlushSlot, in passes of the process service when deferred.
class Syncer {
 public:
  static constexpr unsigned kFlushPass = 4096;

  explicit Syncer(VaroShadowCallbacks& owner) : owner_(owner) {}

  // Mode 2 flushes slots 0 to numSlots - 1; deferred, over later service
  // calls (the next is asked for at once: the detach that starts the flush
  // may come after every client of the call has run), else before
  // returning. flushComplete follows exactly once, whichever pass ends the
  // flush: a pass still on the stack when its flush ends or another starts
  // (a callback of it finished the flush) returns at once.
  void sync(unsigned numSlots, SyncerMode mode, bool deferred) {
    if (mode != kSyncFlush) return;
    life_.endCalls();
    mode_ = kSyncFlush;
    next_ = 0;
    end_ = numSlots;
    if (deferred) {
      Nock::stayAwake();
    } else {
      forceSyncCompletion();
    }
  }
  // Finishes a pending flush now. What a callback raises leaves it pending
  // after the slot the callback reported (see pass).
  void forceSyncCompletion() {
    if (mode_ != kSyncFlush) return;
    pass(~0u);
  }
  // One deferred pass; true when it ended the flush (or its callbacks ended
  // the synchroniser).
  bool servicePass() { return mode_ == kSyncFlush && pass(kFlushPass); }

  SyncerMode mode() const { return mode_; }
  bool done() const { return mode_ != kSyncFlush; }
  void notifyingIs(bool on) { notifying_ = on; }
  void yieldTimeIs(double t) { yieldTime_ = t; }
  bool notifying() const { return notifying_; }

 private:
  // True also when a callback of the pass ended the synchroniser or its
  // flush. What a callback raises passes on with the flush pending after
  // the slot it reported; the next service call goes on from there.
  bool pass(unsigned budget) {
    Dulo::Util::Lifetime::Call call(life_);
    try {
      while (next_ < end_ && budget--) {
        owner_.doFlushSlot(next_++);
        if (!call.alive()) return true;
      }
    } catch (...) {
      if (call.alive()) Nock::stayAwake();
      throw;
    }
    if (next_ < end_) return false;
    mode_ = kSyncFollow;
    life_.endCalls();
    owner_.flushComplete();
    return true;
  }

  Dulo::Util::Lifetime life_;
  VaroShadowCallbacks& owner_;
  SyncerMode mode_ = kSyncFollow;
  unsigned next_ = 0;
  unsigned end_ = 0;
  bool notifying_ = true;
  double yieldTime_ = 0;
};

// The base of a shadow reader: its root path, counters block, channel
// reader, connection to the writer and synchroniser. As a client of the
// process-wide service call it follows the writer's ring in each call: the
// first synchronisation is a full scan (every slot with the all-ones
// sequence, not comparing: the store starts empty) from a ring position
// taken before it, later records are applied one by one with their
// sequences, comparing, so that a record whose change the copy already
// holds (read after a later write) reports nothing; a reader the writer has
// lapped, or asked to resync, scans again, comparing. After each round it
// reports the sequence it has applied over its connection. Caught up, it
// keeps looking for its yield time, then asks the writer to wake it at the
// next post (the process's poll descriptor then turns readable); behind, or
// with a flush in passes, it keeps the poll descriptor readable. A
// callback may destroy the reader (its table ended): the frames that called
// it return at once.
//
// A reader that detaches (its channel reader's detach) closes its
// connection, so that its writer no longer counts it.
//
// The writer counts as gone (handleDisconnect, once per start) when its
// connection closes, when a reader that never connected finds the owner
// record's process dead, or when the table now belongs to another
// incarnation: the ring file was re-formatted or replaced, "fenix" names
// another id, or the owner record names another writer's socket. The file
// checks run at most every kFileCheckInterval seconds. A connection the
// writer could not take yet (its backlog full, or dropped before the writer
// took the reader in) is tried again as often, while the owner record still
// names the same socket and table id. Each of these asks the service for a
// wake-up in every call it waits (its interval does), so a process that
// waits on the service descriptor misses none.
//
// What its service raises (a remap the system refuses) is this table's:
// traced at level 0 under its handler, corruption handed to its report, and
// the service is called again within kFileCheckInterval, so that what was
// held back is applied once the cause is gone, without waiting for another
// post. A callback's exception (Nock::raisedByCallback) is the
// application's: the notification whose callback raised counts as applied
// (what it reported stays done), the exception passes on unchanged, and the
// pass it interrupted (a scan, the records after it, a flush) goes on from
// there at the next service call, which it asks for at once. A service call
// made from one of its callbacks skips it while one of its calls is under
// way (its pass, its start, its detach): that call goes on where it was.
template <class BaldoReaderT>
class VaroShadowBase : public Dulo::Debuggable, public Nock::Serviced, public VaroShadowCallbacks {
 public:
  // The mounters' bounded rate.
  static constexpr double kFileCheckInterval = Mem::Sentry::kCheckInterval;

  VaroShadowBase(Dulo::Platform::DebugHandler& handler, char const* name, unsigned options)
      : Dulo::Debuggable(handler),
        rootPath_(Dulo::String(name)),
        syncer_(*this),
        baldo_(handler, rootPath_, false),
        nockSm_(handler),
        options_(options) {
    baldo_.connectionIs(&nockSm_);
  }
  ~VaroShadowBase() override = default;

  // A full scan, comparing, at the next service call.
  virtual void resync() { fullSyncPending_ = kCompare; }
  virtual void maybeEnableBaldo() {}
  virtual bool syncFromBaldo() const { return true; }

  Nock::Sequence syncedSequence() const { return syncedSequence_; }
  Nock::Sequence nextSequence() const { return nextSeq_; }
  unsigned overruns() const { return overruns_; }
  Nock::ReaderNockSm& nockSm() { return nockSm_; }
  unsigned options() const { return options_; }
  BaldoReaderT& baldo() { return baldo_; }
  Syncer& syncer() { return syncer_; }

  void service() override {
    // Called from a callback of its own call under way (a service call made
    // inside it): that call goes on where it was, and reports what it did.
    if (life_.inCall()) [[unlikely]] return;
    if (syncer_.mode() == kSyncFlush) {
      Dulo::Util::Lifetime::Call call(life_);
      if (syncer_.servicePass()) return;  // flushComplete may hand this object to a dummy
      Nock::stayAwake();
    }
    if (!runtime()) return;
    if (checkDisconnect()) return;
    retryConnect();
    step();
  }

  void serviceFailed(std::exception_ptr const& raised) override {
    traceFailure(debugHandler(), raised);
    if (!Nock::raisedByCallback(raised)) {
      try {
        std::rethrow_exception(raised);
      } catch (Dulo::CorruptionDetectedException const& e) {
        corruptionDetected(e.msg());
      } catch (...) {
      }
    }
    Nock::wakeAt(Nock::now() + kFileCheckInterval);
  }

 protected:
  // A start-up call of an initialised shadow reader: reconnects when the
  // connection was lost.
  void maybeConnect() {
    if (!nockSm_.connected()) connect();
  }

  // Starts the first synchronisation: a pending flush ends first, so that
  // nothing of the new synchronisation reaches the store before it. A
  // callback's exception passes on once the synchronisation has started.
  void startSync() {
    Dulo::Util::Lifetime::Call call(life_);
    std::exception_ptr raised = completeFlush();
    if (!call.alive()) {
      Nock::rethrowCallback(raised);
      return;
    }
    connect();
    disconnectReported_ = false;
    fullSyncPending_ = kFirst;
    unreported_ = false;
    double now = Nock::now();
    nockSm_.activeAt(now);
    fileChecks_.restart(now);
    try {
      step();
    } catch (...) {
      if (!raised || !call.alive() || !Nock::raisedByCallback(std::current_exception())) throw;
      keepRaised(raised);
    }
    Nock::rethrowCallback(raised);
  }

  // Ends a pending flush now, every slot of it though a callback raises.
  // Answers the first exception of its callbacks (or `raised`, when given
  // one), for the caller to pass on when it is done; a later one is traced.
  // Anything else passes on at once.
  std::exception_ptr completeFlush(std::exception_ptr raised = nullptr) {
    Dulo::Util::Lifetime::Call call(life_);
    while (syncer_.mode() == kSyncFlush) {
      try {
        syncer_.forceSyncCompletion();
      } catch (...) {
        if (!call.alive() || !Nock::raisedByCallback(std::current_exception())) throw;
        keepRaised(raised);
      }
      if (!call.alive()) break;
    }
    return raised;
  }

  // In the handler of a callback's exception, in an operation that goes on
  // after it: the first is kept in `raised`, a later one traced.
  void keepRaised(std::exception_ptr& raised) {
    if (raised) {
      traceFailure(debugHandler(), std::current_exception());
    } else {
      raised = std::current_exception();
    }
  }

  bool connect() {
    ownerPid_ = 0;
    socketName_ = Dulo::String();
    target_ = SharedMem::ShocketInfo();
    try {
      SharedMem::OwnerFile owner(debugHandler(), rootPath_, false);
      ownerPid_ = owner.writerPid();
      auto info = owner.shocketInfo();
      if (info.tableId() == ~std::uint64_t{0}) return false;
      target_ = info;
      connectTries_.restart(Nock::now());
      if (!nockSm_.connect(info.socketName(), info.tableId())) return false;
      socketName_ = info.socketName();
      return true;
    } catch (Dulo::Exception const&) {
      return false;
    }
  }

  void retryConnect() {
    if (!nockSm_.wantsRetry() || !connectTries_.due(Nock::now())) return;
    SharedMem::OwnerPeek owner = SharedMem::OwnerFile::peek(rootPath_);
    if (!owner.sound || owner.socketName != target_.socketName() ||
        owner.tableId != target_.tableId()) {
      nockSm_.disconnect();  // another writer's: the file checks and the mounter see to it
      return;
    }
    if (nockSm_.connect(target_.socketName(), target_.tableId())) socketName_ = target_.socketName();
  }

  // Reports the writer gone once; true when it did.
  bool checkDisconnect() {
    if (disconnectReported_) return false;
    if (!nockSm_.closed() && !filesChanged()) return false;
    disconnectReported_ = true;
    handleDisconnect();
    return true;
  }

  // The file checks of a writer that is gone or was replaced.
  bool filesChanged() {
    if (!fileChecks_.due(Nock::now())) return false;
    if (!nockSm_.connected() && ownerPid_ > 0 && !Mem::WriterLock::ownerIsAlive(ownerPid_)) {
      return true;
    }
    if (!baldo_.mapped()) return false;
    if (!baldo_.followsCurrentTable()) return true;
    std::uint32_t fenix = SharedMem::FenixFile(debugHandler(), rootPath_, false).read();
    if (fenix != 0 && fenix != baldo_.fenixId()) return true;
    if (!socketName_.empty()) {
      SharedMem::OwnerPeek owner = SharedMem::OwnerFile::peek(rootPath_);
      if (owner.sound && owner.socketName != socketName_) return true;
    }
    return false;
  }

  void step() {
    Dulo::Util::Lifetime::Call call(life_);
    bool applied;
    try {
      applied = fullSyncPending_ != kNone ? fullSync(call) : follow(call);
    } catch (...) {
      if (Nock::raisedByCallback(std::current_exception())) {
        if (call.alive()) Nock::stayAwake();  // the pass goes on at the next call
        throw;
      }
      try {
        throw;
      } catch (Dulo::CorruptionDetectedException const& e) {
        if (call.alive()) corruptionDetected(e.msg());
        return;
      }
    }
    if (!call.alive()) return;
    Nock::Sequence done = nextSeq_ - 1;
    baldo_.appliedIs(done);
    if (!baldo_.quiesced()) {
      nockSm_.sequenceApplied(done);
      counters_.sequencesSent = nockSm_.sequencesSent();
      Nock::stayAwake();  // a record still being written, or a lap to scan
      return;
    }
    double now = Nock::now();
    if (applied) nockSm_.activeAt(now);
    nockSm_.caughtUp(now, done);
    counters_.sequencesSent = nockSm_.sequencesSent();
  }

  // Every slot, without a sequence: the scan due from its start, or the
  // one under way from where it stopped (a failure retries that slot, a
  // callback's exception goes on after it). True when it applied anything.
  bool fullSync(Dulo::Util::Lifetime::Call const& call) {
    if (fullSyncPending_ != kScanning) {
      scan_ = Scan{baldo_.lastSequence(), 0, fullSyncPending_ == kCompare};
      fullSyncPending_ = kScanning;
    }
    resize();
    unsigned n = std::max(capacity(), localCapacity());
    while (scan_.next < n) {
      unsigned slot = scan_.next;
      try {
        doSlot(slot, ~Nock::Sequence{0}, scan_.compare);
      } catch (...) {
        if (call.alive() && Nock::raisedByCallback(std::current_exception())) scan_.next = slot + 1;
        throw;
      }
      if (!call.alive()) return true;
      scan_.next = slot + 1;
    }
    // A scan asked for meanwhile (resync) is due next.
    if (fullSyncPending_ == kScanning) fullSyncPending_ = kNone;
    nextSeq_ = scan_.snap + 1;
    syncedSequence_ = scan_.snap;
    baldo_.appliedIs(scan_.snap);  // the quiesced report below sees what was applied
    syncComplete();
    return true;
  }

  // The records after the last applied; true when it applied any.
  bool follow(Dulo::Util::Lifetime::Call const& call) {
    unsigned c = baldo_.recordCount();
    if (!c) return false;
    Nock::Sequence last = baldo_.lastSequence();
    // Records a callback's exception cut short count as this round's.
    bool any = unreported_;
    if (any) [[unlikely]] unreported_ = false;
    // One 64-bit division per round (a library call on 32-bit x86), then
    // the position steps with the sequence.
    unsigned p = static_cast<unsigned>((nextSeq_ - 1) % c);
    for (; nextSeq_ <= last; p = p + 1 == c ? 0 : p + 1) {
      Nock::Sequence s = baldo_.recordSequence(p);
      if (s < nextSeq_) break;  // the writer is still writing it
      std::uint32_t slot = baldo_.recordSlot(p);
      if (s > nextSeq_ || baldo_.recordSequence(p) != nextSeq_) {
        ++overruns_;
        fullSyncPending_ = kCompare;  // lapped: scan again, comparing
        return fullSync(call);
      }
      if (slot != 0xffffffffu) {
        baldo_.positionIs(p);
        try {
          doSlot(slot, nextSeq_, true);
        } catch (...) {
          if (call.alive() && Nock::raisedByCallback(std::current_exception())) {
            ++nextSeq_;
            unreported_ = true;
          }
          throw;
        }
        if (!call.alive()) return true;
      }
      ++nextSeq_;
      any = true;
    }
    if (any) {
      syncedSequence_ = nextSeq_ - 1;
      baldo_.appliedIs(syncedSequence_);
      syncComplete();
    }
    return any;
  }

  // Ends with the reader: its frames (and the derived reader's) learn that a
  // callback destroyed it.
  Dulo::Util::Lifetime life_;
  Mem::OxuRootPath rootPath_;
  Reader::Counters counters_;
  Syncer syncer_;
  BaldoReaderT baldo_;
  Nock::ReaderNockSm nockSm_;
  unsigned options_;
  bool notifying_ = true;
  Nock::Sequence syncedSequence_ = 0;
  bool firstSyncDone_ = false;

 private:
  // The full scan due: none, the first (into an empty store), comparing,
  // or the one under way (scan_) to go on with.
  enum FullSync : unsigned char { kNone, kFirst, kCompare, kScanning };

  // A full scan under way: the ring's last sequence at its start, the next
  // slot, whether it compares.
  struct Scan {
    Nock::Sequence snap = 0;
    unsigned next = 0;
    bool compare = false;
  };

  Nock::Sequence nextSeq_ = 1;
  FullSync fullSyncPending_ = kNone;
  Scan scan_;
  bool unreported_ = false;  // records applied that no syncComplete has reported
  bool disconnectReported_ = false;
  int ownerPid_ = 0;
  Dulo::String socketName_;
  SharedMem::ShocketInfo target_;  // the socket record connect() read
  Dulo::Util::Interval connectTries_{kFileCheckInterval};
  Dulo::Util::Interval fileChecks_{kFileCheckInterval};
  unsigned overruns_ = 0;
};

}  // namespace Varo

template <>
struct fmt::formatter<Varo::VaroType> : fmt::formatter<fmt::string_view> {
  template <class Ctx>
  auto format(Varo::VaroType t, Ctx& ctx) const {
    Dulo::String text = Varo::toString(t);
    return fmt::formatter<fmt::string_view>::format(fmt::string_view(text.data(), text.size()),
                                                    ctx);
  }
};

template <>
struct fmt::formatter<Varo::MapDescriptor> : fmt::formatter<fmt::string_view> {
  template <class Ctx>
  auto format(Varo::MapDescriptor const& d, Ctx& ctx) const {
    Dulo::String text = Varo::toString(d);
    return fmt::formatter<fmt::string_view>::format(fmt::string_view(text.data(), text.size()),
                                                    ctx);
  }
};
