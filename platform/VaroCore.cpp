/*
 * Manages the shared file of bucket heads for a writer and its readers, and words the failures of
 * the hash index, the bucket tables and the validator. The writer formats or accepts the file in
 * attach, changes its own mapping and count in resize, and announces a count through the header's
 * {version, count} word. A reader maps the header, checks it, maps the heads, and later follows
 * that word in doResize. A remap may move the mapping, so pointers to heads must be fetched again
 * afterwards. The tables hold the root path and the counters by reference, so both must outlive
 * them.
 */
#include "platform/VaroCore.h"

#include <string>

namespace {

// The component each class of this file traces as.
constexpr char const* componentOf(VaroCore::WriterHashMapCommon const*) { return "WriterHashMap"; }
constexpr char const* componentOf(VaroCore::ReaderHashMapCommon const*) { return "ReaderHashMap"; }
// Overloads are chosen at compile time from the type of `this`. Methods of BucketTableCommon
// therefore trace as BucketTable even on a writer or reader object, while BucketWriter's and
// BucketReader's own methods take the closer overload of their direct base.
constexpr char const* componentOf(VaroCore::BucketTableCommon const*) { return "BucketTable"; }
constexpr char const* componentOf(VaroCore::BucketWriterCommon const*) { return "BucketWriter"; }
constexpr char const* componentOf(VaroCore::BucketReaderCommon const*) { return "BucketReader"; }
constexpr char const* componentOf(Varo::ValidatorCommon const*) { return "Validator"; }

}  // namespace

// This file's call sites: the component is the calling class's.
#define VC_TRACE(level, ...) DULO_TRACE(debugHandler(), (level), componentOf(this), __VA_ARGS__)
// Yields the text as a Dulo::String instead of tracing it, which lets rejection and the
// validator's verdicts hand it on as a reason.
#define VC_TRACESTR(...) DULO_TRACESTR(componentOf(this), __VA_ARGS__)
#define VC_THROW(E, ...) DULO_THROW(E, componentOf(this), __VA_ARGS__)
#define VC_ASSERT(...) DULO_ASSERT(componentOf(this), __VA_ARGS__)

namespace VaroCore {

namespace {

using Corruption = Dulo::CorruptionDetectedException;

// A key's bytes as hexadecimal, for the readers' diagnostics.
std::string hexBytes(void const* key, unsigned size) {
  std::string out;
  auto const* b = static_cast<unsigned char const*>(key);
  // Two digits per byte keep leading zeros, so the bytes 0a ff give "0aff". The bytes appear in
  // memory order, not as a number, and a size of 0 gives an empty string.
  for (unsigned i = 0; i < size; ++i) out += fmt::format("{:02x}", b[i]);
  return out;
}

// The diagnostics both sides word alike.
[[noreturn]] void chainCycle(char const* component, unsigned steps, unsigned slotCount) {
  // A chain that visits no slot twice has at most slotCount slots, so more steps than that prove a
  // loop. The component comes in as an argument because a free function has no `this` for VC_THROW
  // to look at.
  DULO_THROW(Corruption, component, "hash chain cycle: {} steps in a table of {} slots", steps,
         slotCount);
}
// The same bound for a walk from bucket to bucket: following markers without a repeat cannot take
// more steps than there are buckets.
[[noreturn]] void bucketCycle(char const* component, unsigned steps, unsigned count) {
  DULO_THROW(Corruption, component, "hash bucket cycle: {} marker steps among {} buckets", steps,
         count);
}
// The chain of a bucket must end with the marker of its successor in split order. Among 4 buckets
// that order is 0, 2, 1, 3, so a chain of bucket 0 whose marker names bucket 1 instead of 2
// belongs here.
[[noreturn]] void hasBucket(char const* component, unsigned bucket, unsigned named,
                            unsigned count) {
  DULO_THROW(Corruption, component,
         "bucket:{} ends with a marker naming bucket:{}, not its successor among {} buckets",
         bucket, named, count);
}

}  // namespace

// ------------------------------------------------------- diagnostics

void WriterHashMapCommon::throwCorruptKey(unsigned slot) const {
  VC_THROW(Corruption, "corrupt key: slot:{} holds a key of another bucket", slot);
}
void WriterHashMapCommon::throwNotOccupied(unsigned slot) const {
  VC_THROW(Corruption, "slot:{} in a hash chain is not occupied", slot);
}
// For a slot named directly by a bucket head, where the bucket is known; the overload without a
// bucket is worded for a slot met within a chain.
void WriterHashMapCommon::throwNotOccupied(unsigned slot, unsigned bucket) const {
  VC_THROW(Corruption, "slot:{} heading bucket:{} is not occupied", slot, bucket);
}
void WriterHashMapCommon::throwHashChainCycle(unsigned steps, unsigned slotCount) const {
  chainCycle(componentOf(this), steps, slotCount);
}
void WriterHashMapCommon::throwHashBucketCycle(unsigned steps, unsigned count) const {
  bucketCycle(componentOf(this), steps, count);
}
void WriterHashMapCommon::throwHasBucket(unsigned bucket, unsigned named, unsigned count) const {
  hasBucket(componentOf(this), bucket, named, count);
}
// Only bucket count - 1 may end with the end-of-table link, as markerOf shows. Among 4 buckets,
// meeting it in bucket 0, 1 or 2 means that the rest of the list has been cut off.
void WriterHashMapCommon::throwReachedEnd(unsigned bucket, unsigned count) const {
  VC_THROW(Corruption, "end of table reached in bucket:{} of {} buckets", bucket, count);
}
// Both values are bit-reversed hashes, printed at full width so that they can be compared digit by
// digit: a hash of 1 gives 0x80000000 and a hash of 0x80000000 gives 0x00000001.
void WriterHashMapCommon::throwCorruptRhash(unsigned slot, unsigned stored,
                                            unsigned computed) const {
  VC_THROW(Corruption, "corrupt rhash: slot:{} stores {:#010x}, its key gives {:#010x}", slot,
           stored, computed);
}

void WriterHashMapCommon::throwChainOrder(unsigned slot, unsigned after) const {
  VC_THROW(Corruption,
           "hash chain out of order: slot:{} follows slot:{} but does not order after it", slot,
           after);
}

// The reader's messages carry the bytes of the copied key, since the slot itself may hold
// something else by the time the message is read.
void ReaderHashMapCommon::throwCorruptKey(unsigned bucket, void const* key,
                                          unsigned keySize) const {
  VC_THROW(Corruption, "corrupt key: key:{} does not belong to bucket:{}", hexBytes(key, keySize),
           bucket);
}
void ReaderHashMapCommon::throwNotOccupied(unsigned slot, void const* key, unsigned keySize) const {
  VC_THROW(Corruption, "slot:{} (key:{}) in a hash chain is not occupied", slot,
           hexBytes(key, keySize));
}
void ReaderHashMapCommon::throwSlowPathNotOccupied(unsigned slot, void const* key,
                                                   unsigned keySize, unsigned steps) const {
  VC_THROW(Corruption, "slot:{} (key:{}) in a hash chain is not occupied, {} steps from its bucket",
           slot, hexBytes(key, keySize), steps);
}
void ReaderHashMapCommon::throwHashChainCycle(unsigned steps, unsigned slotCount) const {
  chainCycle(componentOf(this), steps, slotCount);
}
void ReaderHashMapCommon::throwHashBucketCycle(unsigned steps, unsigned count) const {
  bucketCycle(componentOf(this), steps, count);
}
void ReaderHashMapCommon::throwHasBucket(unsigned bucket, unsigned named, unsigned count) const {
  hasBucket(componentOf(this), bucket, named, count);
}
void ReaderHashMapCommon::throwChainOrder(unsigned slot, unsigned after, void const* key,
                                          unsigned keySize) const {
  VC_THROW(Corruption,
           "hash chain out of order: slot:{} (key:{}) follows slot:{} but does not order after it",
           slot, hexBytes(key, keySize), after);
}

// ------------------------------------------------------ bucket tables

BucketTableCommon::BucketTableCommon(Dulo::Platform::DebugHandler& handler,
                                     Mem::OxuRootPath const& root, bool local)
    : Dulo::Debuggable(handler),
      root_(root),
      mem_(Mem::trackerOf<BucketTableCommon>(), handler, root, Dulo::String("buckets"), local,
           Mem::kCoreDumpOn) {}

// The fields are loaded separately, so text taken while a writer is formatting the file can mix
// old and new fields. Version and count come from a single load and always belong together.
Dulo::String BucketTableCommon::Header::toString() const {
  return DULO_TRACESTR("BucketTable::Header", "magic:{:#x} fenix:{} headSize:{} numBuckets:{}",
                       Varo::loadShared(&magic, std::memory_order_acquire),
                       SharedMem::FenixId(Varo::loadShared(&fenixId)), Varo::loadShared(&headSize),
                       Varo::loadVersioned(&numBuckets, std::memory_order_acquire));
}

// Setting the count to 0 along with the null header makes bucket(i) throw for every i instead of
// computing an address from a mapping that is gone.
void BucketTableCommon::detach() {
  VC_TRACE(5, "{}", root_);
  mem_.detach();
  header_ = nullptr;
  countIs(0);
}

// In these classes count_ and log2_ change only here, which keeps them a matching pair; 8 buckets
// give 3. A count above 0 must already be known to be a power of two, since log2Of rounds others
// down.
void BucketTableCommon::countIs(unsigned count) {
  count_ = count;
  log2_ = count ? log2Of(count) : 0;
}

Dulo::String BucketTableCommon::rejection(unsigned fenixId, unsigned size) const {
  // The size comes first because every later check reads the header. The checks then run from the
  // magic word, without which no other field means anything, to the file length.
  if (size < kHeaderSize) {
    return VC_TRACESTR("bucket file of {} bytes holds no header", size);
  }
  // The acquire load pairs with the release store that ends formatting in BucketWriter::attach:
  // whoever sees the magic word also sees the fields and heads stored before it.
  std::uint64_t magic = Varo::loadShared(&header_->magic, std::memory_order_acquire);
  if (magic != kMagic) return VC_TRACESTR("bad bucket file magic:{:#x}", magic);
  std::uint32_t fenix = Varo::loadShared(&header_->fenixId);
  if (fenix != fenixId) {
    return VC_TRACESTR("bucket file fenix:{} expected:{}", SharedMem::FenixId(fenix),
                       SharedMem::FenixId(fenixId));
  }
  std::uint32_t headSize = Varo::loadShared(&header_->headSize);
  if (headSize != kHeadSize) return VC_TRACESTR("bad bucket head size:{}", headSize);
  auto nb = headerNumBuckets();
  // The upper limit keeps fileSize within 32 bits. The largest power of two it admits is 2^28; at
  // 2^29 the product 8 * 2^29 would wrap to 0 and the length check below would accept a far too
  // short file.
  if (nb.value < 2 || !isPowerOfTwo(nb.value) || nb.value > kMaxCount) {
    return VC_TRACESTR("bad bucket count:{}", nb);
  }
  if (size < fileSize(nb.value)) {
    return VC_TRACESTR("bucket file of {} bytes too short for {} buckets", size, nb.value);
  }
  return {};
}

// A message with numBuckets:0 means that no file was mapped at the time, not that the file
// announced an empty table.
void BucketWriterCommon::throwOutOfRange(unsigned bucket) const {
  VC_THROW(Corruption, "bucket:{} out of range numBuckets:{} {}", bucket, count_, root_);
}

void BucketReaderCommon::throwOutOfRange(unsigned bucket) const {
  VC_THROW(Corruption, "bucket:{} out of range numBuckets:{} {}", bucket, count_, root_);
}

void BucketReaderCommon::throwNumBucketsMismatch(Mem::VersionedRef<std::uint32_t> header) const {
  VC_THROW(Corruption, "numBuckets changed to {} from {} {}", header, cached_, root_);
}

// ---------------------------------------------------------- writer

BucketWriter<Varo::SlotLink>::BucketWriter(Dulo::Platform::DebugHandler& handler,
                                           Mem::OxuRootPath const& root,
                                           Bucket::WriterCounters& counters, bool local,
                                           unsigned initialCount)
    : BucketWriterCommon(handler, root, local),
      counters_(counters),
      initialCount_(initialCount ? initialCount : 2) {
  // An initialCount of 0 has already become 2 here, so it passes, while 1 or 3 does not. attach
  // relies on this check: it computes the file size and the markers from initialCount_ without
  // testing it again.
  if (initialCount_ < 2 || !isPowerOfTwo(initialCount_) || initialCount_ > kMaxCount) {
    VC_ASSERT("bad initial bucket count:{}", initialCount_);
  }
}

Dulo::String BucketTableCommon::headerToString() const {
  if (!header_) {
    return DULO_TRACESTR("BucketTable::Header", "bucket file {} not mapped", mem_.getFilename());
  }
  return header_->toString();
}

// Starts by dropping any earlier mapping, so calling it again is allowed. A rejected file is
// neither changed nor removed; the caller learns of it only from the return value, whereas a
// failure to map throws.
unsigned BucketWriter<Varo::SlotLink>::attach(unsigned fenixId) {
  detach();
  fenixId_ = fenixId;
  unsigned existing = mem_.memSize();
  // The full size of an existing file depends on a count not yet checked, so only its 24-byte
  // header is mapped at first. A new file's size is known: 24 + 8 * 2 = 40 bytes for two buckets.
  unsigned size = existing ? kHeaderSize : fileSize(initialCount_);
  header_ = static_cast<Header*>(mem_.attach(size, Mem::kReadWrite, nullptr));
  if (!header_) {
    VC_THROW(Dulo::InvalidInitializeException, "cannot attach to {} size:{}: {}",
             mem_.getFilename(), size, mem_.errorText());
  }
  if (existing) {
    // Passes the size of the file, not of the 24-byte mapping, because the last check compares it
    // with the room all heads need.
    Dulo::String why = rejection(fenixId, mem_.memSize());
    if (!why.empty()) {
      VC_TRACE(0, "rejecting {}: {}", mem_.getFilename(), why);
      detach();
      return kRejectedFile;
    }
    auto nb = headerNumBuckets();
    void* p = mem_.resize(fileSize(nb.value));
    if (!p) {
      // Without this the table would keep a mapped header with a count of 0. The message can still
      // name the count because nb is a copy taken from the header.
      detach();
      VC_THROW(Dulo::MemoryResourceException, "failed to map {} buckets of {}: {}", nb.value,
               mem_.getFilename(), mem_.errorText());
    }
    header_ = static_cast<Header*>(p);
    countIs(nb.value);
    VC_TRACE(2, "to existing {} numBuckets:{}", mem_.getFilename(), nb);
    return kExistingFile;
  }
  // A new file: every head holds its own marker, so the heads form an empty
  // split-ordered list; the magic word goes last.
  countIs(initialCount_);
  Varo::SlotLink* h = heads();
  // With 2 buckets, head 0 gets 0x80000001, the marker naming bucket 1, and head 1 gets the
  // end-of-table link. With 4 the markers lead from 0 to 2, 1 and 3, so a walk from bucket 0
  // passes every bucket once.
  for (unsigned b = 0; b < count_; ++b) {
    Varo::storeLink(h + b, Varo::SlotLink{0, markerOf(b, count_, log2_)});
  }
  Varo::storeShared(&header_->fenixId, fenixId);
  Varo::storeShared(&header_->headSize, kHeadSize);
  // A new file starts at version 0, the same version an unmapped reader has cached. This is why
  // BucketReader::attach maps without comparing versions.
  headerNumBucketsIs({0, count_});
  Varo::storeShared(&header_->magic, kMagic, std::memory_order_release);
  VC_TRACE(2, "to new file {} numBuckets:{}", mem_.getFilename(), count_);
  return kNewFile;
}

// Release order lets a reader that sees the new pair also see the heads written before it. Readers
// compare only the version, so a count stored under an unchanged version goes unnoticed. A file
// must be mapped, as header_ is not tested.
void BucketWriter<Varo::SlotLink>::headerNumBucketsIs(Mem::VersionedRef<std::uint32_t> v) {
  Varo::storeVersioned(&header_->numBuckets, v, std::memory_order_release);
}

// Changes only this process's mapping and count_; readers learn nothing until headerNumBucketsIs
// is called. Heads added by growing are not filled in here, so they must be written before the new
// count is published. Until then validate fails, because the header still announces the old count.
void BucketWriter<Varo::SlotLink>::resize(unsigned count) {
  if (!header_) {
    VC_THROW(Dulo::MemoryResourceException, "no bucket file mapped for {}", root_);
  }
  if (!isPowerOfTwo(count) || count > kMaxCount) {
    VC_THROW(Corruption, "impossible resize of {} from {} to {} buckets", root_, count_, count);
  }
  unsigned needed = fileSize(count);
  // Growing from 4 to 8 buckets needs 24 + 8 * 8 = 88 bytes and remaps if fewer are mapped. Going
  // back to 4 needs 56, which the mapping already covers, so only the count changes.
  if (needed > mem_.mappedSize()) {
    void* p = mem_.resize(needed);
    if (!p) {
      // The old mapping and count stay usable.
      VC_THROW(Dulo::MemoryResourceException, "failed to resize {} from {} to {} buckets: {}",
               mem_.getFilename(), count_, count, mem_.errorText());
    }
    header_ = static_cast<Header*>(p);
  }
  VC_TRACE(5, "{} from {} to {} buckets", root_, count_, count);
  countIs(count);
}

// Beyond the header checks, the writer requires the announced count to equal its own. `reason` is
// written only on failure, so a caller's earlier text survives a success.
bool BucketWriter<Varo::SlotLink>::validate(unsigned fenixId, Dulo::String& reason) const {
  Dulo::String why;
  if (!header_) {
    why = VC_TRACESTR("no bucket file mapped for {}", root_);
  } else {
    why = rejection(fenixId, mem_.memSize());
    if (why.empty() && headerNumBuckets().value != count_) {
      why = VC_TRACESTR("bucket file announces {} buckets, the table holds {}", headerNumBuckets(),
                        count_);
    }
  }
  if (why.empty()) return true;
  reason = why;
  VC_TRACE(0, "{}", reason);
  return false;
}

// Checks the file itself first and then the mapped header, against the fenix id given to the last
// attach.
void BucketWriter<Varo::SlotLink>::validateFile() const {
  Mem::validateFile(debugHandler(), mem_.getFilename(), mem_.checkValue(), mem_.localStore());
  Dulo::String reason;
  if (!validate(fenixId_, reason)) VC_THROW(Corruption, "{}", reason);
}

void BucketWriter<Varo::SlotLink>::cleanup() {
  VC_TRACE(3, "removing file: {}", mem_.getFilename());
  mem_.removeFile();
}

// ---------------------------------------------------------- reader

BucketReader<Varo::SlotLink>::BucketReader(Dulo::Platform::DebugHandler& handler,
                                           Mem::OxuRootPath const& root,
                                           Bucket::ReaderCounters& counters, unsigned)
    : BucketReaderCommon(handler, root, false), counters_(counters) {}

// Tests only the size, the magic word and what mapAt needs. The fenix id and head size are left to
// validate, so a true result does not say which writer formatted the file.
bool BucketReader<Varo::SlotLink>::attach() {
  detach();
  if (mem_.memSize() < kHeaderSize) {
    VC_TRACE(0, "no bucket file {}", mem_.getFilename());
    return false;
  }
  header_ = static_cast<Header*>(mem_.attach(kHeaderSize, Mem::kReadOnly, nullptr));
  if (!header_) {
    VC_TRACE(0, "cannot attach to {}: {}", mem_.getFilename(), mem_.errorText());
    return false;
  }
  std::uint64_t magic = Varo::loadShared(&header_->magic, std::memory_order_acquire);
  if (magic != kMagic) {
    VC_TRACE(0, "bad magic:{:#x} in {}", magic, mem_.getFilename());
    detach();
    return false;
  }
  // A Dulo::RuntimeException from mapAt becomes a traced false here, and the header mapped above
  // is released. In doResize the same exception goes on to the caller.
  try {
    mapAt(headerNumBuckets());
  } catch (Dulo::RuntimeException const& e) {
    VC_TRACE(0, "{}", e.msg());
    detach();
    return false;
  }
  return true;
}

// Compares versions, not counts: a table that went from 4 to 8 and back to 4 buckets between two
// calls still has a new version and is mapped again. The pair is loaded once, so the count mapped
// and the version cached belong together.
bool BucketReader<Varo::SlotLink>::doResize() {
  if (!header_) return false;
  auto nb = headerNumBuckets();
  if (nb.version == cached_.version) return false;
  mapAt(nb);
  return true;
}

void BucketReader<Varo::SlotLink>::mapAt(Mem::VersionedRef<std::uint32_t> nb) {
  if (nb.value < 2 || !isPowerOfTwo(nb.value) || nb.value > kMaxCount) {
    VC_THROW(Corruption, "bad bucket count {} in {}", nb, mem_.getFilename());
  }
  unsigned needed = fileSize(nb.value);
  unsigned size = mem_.memSize();
  // A mapping longer than the file would include heads with no bytes of the file behind them, so
  // the length is checked before mapping.
  if (size < needed) {
    VC_THROW(Corruption, "bucket file {} of {} bytes too short for {} buckets", mem_.getFilename(),
             size, nb.value);
  }
  // The old address is kept for comparison because header_ is about to be replaced. mapMoves
  // counts only remaps that changed the address, while remaps counts each one that succeeded.
  void* old = header_;
  void* p = mem_.resize(needed);
  if (!p) {
    // The old mapping and cached count stay; the next remap tries again.
    VC_THROW(Dulo::MemoryResourceException, "failed to remap {} from {} to {} buckets: {}",
             mem_.getFilename(), cached_, nb, mem_.errorText());
  }
  header_ = static_cast<Header*>(p);
  if (p != old) ++counters_.mapMoves;
  ++counters_.remaps;
  VC_TRACE(2, "{} from {} to {}", root_, cached_, nb);
  // Stored only once the mapping has succeeded. Caching the new version earlier would make
  // doResize take a failed remap for a finished one.
  cached_ = nb;
  countIs(nb.value);
}

// Unlike the writer's check, this does not compare the header's count with the cached one, so a
// count published since the last mapping is no failure here.
bool BucketReader<Varo::SlotLink>::validate(unsigned fenixId, Dulo::String& reason) const {
  if (!header_) {
    reason = VC_TRACESTR("no bucket file mapped for {}", root_);
    return false;
  }
  Dulo::String why = rejection(fenixId, mem_.memSize());
  if (why.empty()) return true;
  reason = why;
  return false;
}

// Clears the cached pair together with the mapping, so the next mapAt reports its change as
// starting from {0, 0}.
void BucketReader<Varo::SlotLink>::detach() {
  BucketReaderCommon::detach();
  cached_ = {0, 0};
}

}  // namespace VaroCore

namespace Varo {

// ------------------------------------------------------- validator

ValidatorCommon::ValidatorCommon(Dulo::Platform::DebugHandler& handler, unsigned capacity)
    : Dulo::Debuggable(handler),
      capacity_(capacity),
      occupied_(handler),
      free_(handler),
      position_(handler) {
  // One mark per slot, so an index must be below capacity before it is used here. position_ is not
  // sized at this point, because the number of notification positions does not follow from the
  // capacity.
  occupied_.resize(capacity);
  free_.resize(capacity);
}

ValidatorCommon::~ValidatorCommon() = default;

// Returns false so that a verdict can store its text and give its result in one statement. A later
// failure replaces the earlier reason.
bool ValidatorCommon::fail(Dulo::String text) {
  reason_ = std::move(text);
  return false;
}

// Like most verdicts below, this tests nothing: the caller has found the fault, and the method
// stores the wording and returns false.
bool ValidatorCommon::walkFreeSlotsOutOfBounds(unsigned slot) {
  return fail(VC_TRACESTR("free list slot:{} out of bounds", slot));
}
bool ValidatorCommon::walkFreeSlotsDuplicate(unsigned slot) {
  return fail(VC_TRACESTR("free list meets slot:{} twice", slot));
}
bool ValidatorCommon::walkFreeSlotsBaldoOutOfRange(unsigned slot, unsigned pos) {
  return fail(VC_TRACESTR("free slot:{} has notification position:{} out of range", slot, pos));
}
bool ValidatorCommon::walkFreeSlotsBaldoSlotWrong(unsigned slot, unsigned named, unsigned pos) {
  return fail(VC_TRACESTR("free slot:{} has notification position:{}, which names slot:{}", slot,
                          pos, named));
}
bool ValidatorCommon::walkFreeSlotsNotEmpty(unsigned slot) {
  return fail(VC_TRACESTR("free list slot:{} is occupied", slot));
}
bool ValidatorCommon::walkFreeSlotsBadControl(unsigned slot, unsigned control) {
  return fail(
      VC_TRACESTR("free list slot:{} has control:{:#x}, which no free slot has", slot, control));
}
bool ValidatorCommon::walkFreeSlotsEpilogue() { return true; }
bool ValidatorCommon::walkOccupiedSlotsWrong(unsigned found, unsigned occupancy) {
  return fail(VC_TRACESTR("hash index holds at least {} entries, occupancy:{}", found, occupancy));
}
// Compares the final count, so it belongs after the whole index has been walked. With 5 entries
// counted and an occupancy of 6 it fails and names both numbers.
bool ValidatorCommon::walkOccupiedSlotsEpilogue(unsigned occupancy) {
  if (occupiedCount_ == occupancy) return true;
  return fail(VC_TRACESTR("hash index holds {} entries, occupancy:{}", occupiedCount_, occupancy));
}
bool ValidatorCommon::doValidateBadSlotCount(unsigned found, unsigned capacity) {
  return fail(
      VC_TRACESTR("occupied and free slots:{} do not add up to capacity:{}", found, capacity));
}
bool ValidatorCommon::doValidateInCorral(unsigned pos, std::uint64_t seq, unsigned slot,
                                         unsigned slotPos) {
  return fail(VC_TRACESTR("position:{} seq:{} in the corral is still the position of slot:{} ({})",
                          pos, seq, slot, slotPos));
}
bool ValidatorCommon::doValidateActiveTombstone(unsigned pos) {
  return fail(VC_TRACESTR("tombstoned position:{} is claimed by a slot", pos));
}
bool ValidatorCommon::doValidateOccupied(unsigned pos, unsigned slot) {
  return fail(VC_TRACESTR("unclaimed position:{} names occupied slot:{}", pos, slot));
}
bool ValidatorCommon::doValidateWrongBaldoSlot(unsigned pos, std::uint64_t seq, unsigned slot,
                                               unsigned slotPos) {
  return fail(VC_TRACESTR("position:{} seq:{} names slot:{}, whose position is {}", pos, seq, slot,
                          slotPos));
}

// The throwers from here on raise their text instead of storing it, so reason() does not change
// when one of them is used.
void ValidatorCommon::throwDuplicateSlot(unsigned slot) const {
  VC_THROW(Dulo::CorruptionDetectedException, "duplicate slot:{} in the hash index", slot);
}
void ValidatorCommon::throwMissingOccupied(unsigned control) const {
  VC_THROW(Dulo::CorruptionDetectedException,
           "slot in the hash index is not occupied, control:{:#x}", control);
}
void ValidatorCommon::throwStuckLookaside(unsigned control) const {
  VC_THROW(Dulo::CorruptionDetectedException,
           "slot in the hash index is stuck in a rewrite, control:{:#x}", control);
}
void ValidatorCommon::throwBadBaldoIndex(unsigned slot, unsigned pos, unsigned count) const {
  VC_THROW(Dulo::CorruptionDetectedException,
           "slot:{} has notification position:{} beyond the ring's {}", slot, pos, count);
}
void ValidatorCommon::throwBadNotification(unsigned slot, unsigned pos, unsigned named) const {
  VC_THROW(Dulo::CorruptionDetectedException,
           "slot:{} has notification position:{}, which names slot:{}", slot, pos, named);
}
void ValidatorCommon::throwDuplicateBaldoPos(unsigned slot, unsigned pos) const {
  VC_THROW(Dulo::CorruptionDetectedException,
           "slot:{} claims notification position:{}, already claimed", slot, pos);
}
// Only a trace: a slot without a notification position is not counted as a failure, and no reason
// is set.
void ValidatorCommon::traceNoNotification(unsigned slot) {
  VC_TRACE(9, "slot:{} has no notification position", slot);
}

}  // namespace Varo

#undef VC_TRACE
#undef VC_TRACESTR
#undef VC_THROW
#undef VC_ASSERT
