// VaroCore (and the parts of Varo that go with it): the non-template half of
// the hash index and of the table validator.
//
// - The split-order arithmetic of the hash index (VaroCore::splitSuccessor,
//   markerOf, log2Of, ...), which the bucket tables and the library's index
//   share.
// - Varo::IterHint, the iteration state a caller keeps between first/next.
// - The index diagnostics (VaroCore::WriterHashMapCommon,
//   VaroCore::ReaderHashMapCommon): each raises
//   Dulo::CorruptionDetectedException and never returns.
// - The bucket file and its tables: VaroCore::BucketWriter maps it
//   read-write, creates, formats, checks, resizes and removes it;
//   VaroCore::BucketReader maps it read-only and remaps it when the writer
//   has published a new bucket count. Layout (native byte order):
//     0-7    magic "VEDEBKTS", stored last when a file is formatted
//     8-11   fenix id of the writer that formatted it
//     12-15  size of a bucket head (8)
//     16-23  {version, bucket count}, one 8-byte word; the hash index
//            publishes every resize here, the bucket tables never write it
//            after formatting
//     24 + 8 b  head of bucket b, a Varo::SlotLink
//   A new file holds an empty split-ordered list of a power-of-two count of
//   at least 2 buckets. The file is never shortened: halving lowers the
//   count, and the heads beyond it stay as they were for readers that still
//   map the larger count.
// - Varo::ValidatorCommon: the counts, marks, reason and diagnostics of a
//   validation run of Varo::Validator.
#pragma once

#include <cstdint>

#include <fmt/format.h>

#include "platform/Dulo.h"
#include "platform/Mem.h"
#include "platform/Pirn.h"
#include "platform/Varo.h"

namespace Varo {

// {control word of the slot last returned, its slot index, the bucket whose
// chain the iteration last entered}. A default hint is unusable: no slot
// count and no bucket count reaches 0xffffffff.
struct IterHint {
  std::uint32_t controlWord = 0;
  std::uint32_t slotIndex = 0xffffffffu;
  std::uint32_t bucket = 0xffffffffu;

  IterHint() = default;
  IterHint(std::uint32_t c, std::uint32_t s, std::uint32_t b)
      : controlWord(c), slotIndex(s), bucket(b) {}
  friend bool operator==(IterHint const&, IterHint const&) = default;
};
static_assert(sizeof(IterHint) == 12);

}  // namespace Varo

template <>
struct fmt::formatter<Varo::IterHint> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  template <class Ctx>
  auto format(Varo::IterHint const& h, Ctx& ctx) const {
    return fmt::format_to(ctx.out(), "{{control:{:#x} slot:{} bucket:{}}}", h.controlWord,
                          h.slotIndex, h.bucket);
  }
};

namespace VaroCore {

// ----------------------------------------------------- split order
// A key hashes to h, lies in bucket h mod n (n a power of two) and is kept
// in its chain by rhash, the 32-bit bit reversal of h. Taken in split order
// (the buckets by their bit-reversed index) the chains form one list sorted
// by rhash, whatever n is. The last link of chain b is the next-bucket
// marker 0x80000000 | successor(b), or 0xbfffffff (end of table) in bucket
// n - 1.

inline std::uint32_t rhashOf(std::uint32_t hash) { return Varo::bitReverse32(hash); }

inline bool isPowerOfTwo(std::uint32_t n) { return n && !(n & (n - 1)); }

// log2 of a power of two.
inline unsigned log2Of(std::uint32_t n) {
  unsigned k = 0;
  while (n > 1) {
    n >>= 1;
    ++k;
  }
  return k;
}

// The successor of bucket b (its low k bits) in the split order of 2^k
// buckets: its reversed index plus one, reversed back, the carry out of the
// top bit dropped, so the last bucket (all k bits set) gives 0. Adding one
// to the reversed index clears the run of ones at the top of b and sets the
// clear bit below it, which is what is computed here, without reversing.
// Below 1 or above 31 bits there is no split order: 0xffffffff.
inline std::uint32_t splitSuccessor(std::uint32_t b, unsigned k) {
  if (k < 1 || k > 31) return 0xffffffffu;
  std::uint32_t clear = ~b & ((1u << k) - 1);
  if (!clear) return 0;
  std::uint32_t below = 1u << (31 - __builtin_clz(clear));
  return (b & (below - 1)) | below;
}

// The next-bucket marker of bucket b among n = 2^k buckets.
inline std::uint32_t markerOf(std::uint32_t b, std::uint32_t n, unsigned k) {
  return b == n - 1 ? Varo::kNoSlot : (Varo::kChainEnd | splitSuccessor(b, k));
}

// ------------------------------------------------------- diagnostics

class WriterHashMapCommon {
 public:
  [[noreturn]] void throwCorruptKey(unsigned slot) const;
  [[noreturn]] void throwNotOccupied(unsigned slot) const;
  [[noreturn]] void throwNotOccupied(unsigned slot, unsigned bucket) const;
  [[noreturn]] void throwHashChainCycle(unsigned steps, unsigned slotCount) const;
  [[noreturn]] void throwHashBucketCycle(unsigned steps, unsigned count) const;
  [[noreturn]] void throwHasBucket(unsigned bucket, unsigned named, unsigned count) const;
  [[noreturn]] void throwReachedEnd(unsigned bucket, unsigned count) const;
  [[noreturn]] void throwCorruptRhash(unsigned slot, unsigned stored, unsigned computed) const;
  // An iteration step from slot `after` to `slot` that does not move
  // forward in (rhash, key) order.
  [[noreturn]] void throwChainOrder(unsigned slot, unsigned after) const;
};

// `key` is a copy of the key read from a slot, `keySize` its size in bytes.
class ReaderHashMapCommon {
 public:
  [[noreturn]] void throwCorruptKey(unsigned bucket, void const* key, unsigned keySize) const;
  [[noreturn]] void throwNotOccupied(unsigned slot, void const* key, unsigned keySize) const;
  [[noreturn]] void throwSlowPathNotOccupied(unsigned slot, void const* key, unsigned keySize,
                                             unsigned steps) const;
  [[noreturn]] void throwHashChainCycle(unsigned steps, unsigned slotCount) const;
  [[noreturn]] void throwHashBucketCycle(unsigned steps, unsigned count) const;
  [[noreturn]] void throwHasBucket(unsigned bucket, unsigned named, unsigned count) const;
  [[noreturn]] void throwChainOrder(unsigned slot, unsigned after, void const* key,
                                    unsigned keySize) const;
};

// ------------------------------------------------------ bucket tables

// The mapping and the cached count common to both bucket tables.
class BucketTableCommon : public Dulo::Debuggable {
 public:
  static constexpr std::uint64_t kMagic = 0x53544b4245444556ull;  // "VEDEBKTS"
  static constexpr unsigned kHeaderSize = 24;
  static constexpr unsigned kHeadSize = 8;
  static constexpr unsigned kVersionOffset = 16;
  static constexpr unsigned kMaxCount = (0xffffffffu - kHeaderSize) / kHeadSize;

  struct Header {
    std::uint64_t magic;
    std::uint32_t fenixId;
    std::uint32_t headSize;
    Mem::VersionedRef<std::uint32_t> numBuckets;

    // The header's fields as text, each read as one shared word.
    Dulo::String toString() const;
  };
  static_assert(sizeof(Header) == kHeaderSize);

  using Mapping = Mem::Tracked<Mem::SharedMemWrapper>;

  BucketTableCommon(Dulo::Platform::DebugHandler& handler, Mem::OxuRootPath const& root, bool local);
  BucketTableCommon(BucketTableCommon const&) = delete;
  BucketTableCommon& operator=(BucketTableCommon const&) = delete;

  // The bytes a file of `count` buckets needs.
  static unsigned fileSize(unsigned count) { return kHeaderSize + kHeadSize * count; }

  bool mapped() const { return header_ != nullptr; }
  Header const* header() const { return header_; }
  unsigned count() const { return count_; }
  unsigned log2() const { return log2_; }
  Varo::SlotLink* heads() const {
    return header_ ? reinterpret_cast<Varo::SlotLink*>(reinterpret_cast<char*>(header_) +
                                                       kHeaderSize)
                   : nullptr;
  }
  // The header's {version, count} now, as one 8-byte load.
  Mem::VersionedRef<std::uint32_t> headerNumBuckets() const {
    return Varo::loadVersioned(&header_->numBuckets, std::memory_order_acquire);
  }
  // The header's version word alone: inline, since a reader compares it
  // after every call into its index.
  std::uint32_t headerVersion() const {
    return Varo::loadShared(&header_->numBuckets.version, std::memory_order_acquire);
  }
  Mapping& mem() { return mem_; }
  Mem::OxuRootPath const& rootPath() const { return root_; }
  // The header's text; says so when no file is mapped.
  Dulo::String headerToString() const;

  void detach();

 protected:
  // Why the mapped header does not describe a valid file of `fileSize`
  // bytes for `fenixId`; empty when it does.
  Dulo::String rejection(unsigned fenixId, unsigned size) const;
  void countIs(unsigned count);
  // The heads of a mapped file.
  Varo::SlotLink* mappedHeads() const {
    return reinterpret_cast<Varo::SlotLink*>(reinterpret_cast<char*>(header_) + kHeaderSize);
  }

  Mem::OxuRootPath const& root_;
  Mapping mem_;
  Header* header_ = nullptr;
  unsigned count_ = 0;
  unsigned log2_ = 0;
};

class BucketWriterCommon : public BucketTableCommon {
 public:
  using BucketTableCommon::BucketTableCommon;
  [[noreturn]] void throwOutOfRange(unsigned bucket) const;
};

class BucketReaderCommon : public BucketTableCommon {
 public:
  using BucketTableCommon::BucketTableCommon;
  [[noreturn]] void throwOutOfRange(unsigned bucket) const;
  [[noreturn]] void throwNumBucketsMismatch(Mem::VersionedRef<std::uint32_t> header) const;

  // {version, count} of the header as last mapped; {0, 0} while unmapped.
  Mem::VersionedRef<std::uint32_t> const& cachedNumBuckets() const { return cached_; }
  // Whether the writer has published a bucket count since the last mapping
  // (a mapped file only): one load and one compare.
  bool versionChanged() const { return headerVersion() != cached_.version; }

 protected:
  Mem::VersionedRef<std::uint32_t> cached_{0, 0};
};

template <class Link>
class BucketWriter;

// The writer's bucket table.
template <>
class BucketWriter<Varo::SlotLink> : public BucketWriterCommon {
 public:
  // Attach results.
  static constexpr unsigned kNewFile = 1;
  static constexpr unsigned kExistingFile = 2;
  static constexpr unsigned kRejectedFile = 8;

  // `initialCount` is the bucket count of a new file, 0 for the default of 2.
  BucketWriter(Dulo::Platform::DebugHandler& handler, Mem::OxuRootPath const& root,
               Bucket::WriterCounters& counters, bool local, unsigned initialCount);

  // Maps the file, formatting a new (absent or empty) one: 1 new, 2 existing
  // and accepted, 8 existing and rejected (nothing stays mapped).
  unsigned attach(unsigned fenixId);

  // Head of bucket i; i at or beyond the count is corruption (every i
  // while nothing is mapped: the count is then 0).
  Varo::SlotLink* bucket(unsigned i) const {
    if (i >= count_) throwOutOfRange(i);
    return mappedHeads() + i;
  }
  // Publishes {version, count} with one 8-byte store.
  void headerNumBucketsIs(Mem::VersionedRef<std::uint32_t> v);

  // The count becomes `count`, a power of two; the mapping holds at least
  // that many heads (it may move: re-read heads() afterwards); the heads
  // below the old count keep their contents. Bytes 16-23 are left alone and
  // the file never gets shorter.
  void resize(unsigned count);

  bool validate(unsigned fenixId, Dulo::String& reason) const;
  // Raises Dulo::CorruptionDetectedException on a bad file.
  void validateFile() const;
  // Removes the file; the mapping stays until detached.
  void cleanup();

  Bucket::WriterCounters& counters() const { return counters_; }

 private:
  Bucket::WriterCounters& counters_;
  unsigned initialCount_;
  unsigned fenixId_ = 0;
};

template <class Link>
class BucketReader;

// A reader's bucket table. Its count is 0 while no file is mapped.
template <>
class BucketReader<Varo::SlotLink> : public BucketReaderCommon {
 public:
  BucketReader(Dulo::Platform::DebugHandler& handler, Mem::OxuRootPath const& root,
               Bucket::ReaderCounters& counters, unsigned flags);

  // Maps the file read-only at the count its header announces; false when
  // there is no valid file.
  bool attach();
  // Maps the file again when the header's version differs from the cached
  // one; true when it did. A count that is not a power of two of at least 2
  // or a file too short for it is corruption.
  bool doResize();

  Varo::SlotLink const* bucket(unsigned i) const {
    if (i >= count_) throwOutOfRange(i);
    return mappedHeads() + i;
  }
  bool validate(unsigned fenixId, Dulo::String& reason) const;

  void detach();

 private:
  void mapAt(Mem::VersionedRef<std::uint32_t> v);

  Bucket::ReaderCounters& counters_;
};

}  // namespace VaroCore

namespace Varo {

// The state of one validation run and the diagnostics that word its
// failures. Verdicts leave the reason and return the verdict; throwers
// raise Dulo::CorruptionDetectedException.
class ValidatorCommon : public Dulo::Debuggable {
 public:
  ValidatorCommon(Dulo::Platform::DebugHandler& handler, unsigned capacity);
  ~ValidatorCommon();
  ValidatorCommon(ValidatorCommon const&) = delete;
  ValidatorCommon& operator=(ValidatorCommon const&) = delete;

  Dulo::String const& reason() const { return reason_; }
  unsigned occupiedCount() const { return occupiedCount_; }
  unsigned freeCount() const { return freeCount_; }
  unsigned positionCount() const { return positionCount_; }

  bool walkFreeSlotsOutOfBounds(unsigned slot);
  bool walkFreeSlotsDuplicate(unsigned slot);
  bool walkFreeSlotsBaldoOutOfRange(unsigned slot, unsigned pos);
  bool walkFreeSlotsBaldoSlotWrong(unsigned slot, unsigned named, unsigned pos);
  bool walkFreeSlotsNotEmpty(unsigned slot);
  bool walkFreeSlotsBadControl(unsigned slot, unsigned control);
  bool walkFreeSlotsEpilogue();
  bool walkOccupiedSlotsWrong(unsigned found, unsigned occupancy);
  bool walkOccupiedSlotsEpilogue(unsigned occupancy);
  bool doValidateBadSlotCount(unsigned found, unsigned capacity);
  bool doValidateInCorral(unsigned pos, std::uint64_t seq, unsigned slot, unsigned slotPos);
  bool doValidateActiveTombstone(unsigned pos);
  bool doValidateOccupied(unsigned pos, unsigned slot);
  bool doValidateWrongBaldoSlot(unsigned pos, std::uint64_t seq, unsigned slot, unsigned slotPos);

  [[noreturn]] void throwDuplicateSlot(unsigned slot) const;
  [[noreturn]] void throwMissingOccupied(unsigned control) const;
  [[noreturn]] void throwStuckLookaside(unsigned control) const;
  [[noreturn]] void throwBadBaldoIndex(unsigned slot, unsigned pos, unsigned count) const;
  [[noreturn]] void throwBadNotification(unsigned slot, unsigned pos, unsigned named) const;
  [[noreturn]] void throwDuplicateBaldoPos(unsigned slot, unsigned pos) const;
  void traceNoNotification(unsigned slot);

 protected:
  bool fail(Dulo::String text);

  unsigned capacity_;
  unsigned occupiedCount_ = 0;
  unsigned freeCount_ = 0;
  unsigned positionCount_ = 0;
  Pirn::Local<bool> occupied_;
  Pirn::Local<bool> free_;
  Pirn::Local<bool> position_;
  Dulo::String reason_;
};

}  // namespace Varo
