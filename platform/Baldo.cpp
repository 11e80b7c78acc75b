/*
 * Keeps a table's change notifications in a shared file: a header, a ring of slot and sequence
 * records, and a map from each slot to its ring position plus one. The writer side creates the
 * file or takes over an existing one after checking it, posts and tombstones records, and records
 * shrinks until no connected reader is behind them. The reader side maps just the header and ring,
 * read-only. Both sides trust a file only while its magic is set, so creation writes the magic
 * last and retirement clears it.
 */
#include "platform/Baldo.h"

#include <atomic>
#include <cstring>
#include <string>

#include <unistd.h>

#include "platform/SharedMem.h"

namespace Baldo {

using Impl::load;
using Impl::store;

BaldoTable::BaldoTable(Dulo::Platform::DebugHandler& handler, Mem::OxuRootPath const& root,
                       bool local, PruneMode prune)
    : Dulo::Debuggable(handler),
      root_(root),
      mem_(Mem::trackerOf<BaldoTable>(), handler, root, Dulo::String("notifications"), local,
           Mem::kCoreDumpDefault),
      prune_(prune) {}

// Returns 1 for a file laid out afresh, 2 for one taken over, and 8 for one that failed the
// checks, which is then unmapped but left on disk. A failed mapping throws instead.
unsigned BaldoTable::attach(unsigned fenixId, unsigned numSlots) {
  detach();
  unsigned existing = mem_.memSize();
  unsigned size = fileSize(kCapacity, numSlots);
  // An existing file is mapped at its own length, so validate can compare what its header claims
  // with what is really there.
  header_ = static_cast<Header*>(mem_.attach(existing ? existing : size, Mem::kReadWrite, nullptr));
  if (!header_) {
    Dulo::InvalidInitializeException::throwException(Dulo::String(fmt::format(
        "cannot attach to shmem {} size:{}: {}", mem_.getFilename(), size, mem_.errorText())));
  }
  if (existing) {
    Dulo::String reason;
    // The length test must come first: validate reads header fields, which a shorter file would
    // not hold.
    if (existing < kRingOffset || !validate(fenixId, 0, reason)) {
      detach();
      return 8;
    }
    // No reader is behind a shrink of the writer before this one: its
    // readers were connected to it.
    store(&header_->shrinkStart, std::uint64_t{0});
    store(&header_->shrinkEnd, std::uint64_t{0});
    reserve(numSlots);
    return 2;
  }
  Header* h = header_;
  // The magic stays 0 while the fields below are filled in, so a file whose setup was cut short is
  // refused by validate and by a reader's initialize.
  store(&h->magic, std::uint64_t{0});
  store(&h->fenixId, fenixId);
  store(&h->capacity, kCapacity);
  store(&h->mapSize, numSlots);
  // Written for a new file only; a file taken over keeps the mode it was created with.
  store(&h->pruneMode, static_cast<std::uint32_t>(prune_));
  store(&h->sequence, std::uint64_t{0});
  store(&h->shrinkStart, std::uint64_t{0});
  store(&h->shrinkEnd, std::uint64_t{0});
  Position* r = ring();
  for (unsigned p = 0; p < kCapacity; ++p) {
    store(&r[p].slot, kNone);
    store(&r[p].sequence, std::uint64_t{0});
  }
  std::uint32_t* m = map();
  // 0 means no position, which is why the map holds positions plus one.
  for (unsigned s = 0; s < numSlots; ++s) store(&m[s], 0u);
  store(&h->magic, kMagic);
  return 1;
}

void BaldoTable::detach() {
  mem_.detach();
  header_ = nullptr;
}

// Retires before removing, because a process that still has the file mapped keeps its mapping
// after the name is gone and can tell from the cleared magic that the table ended.
void BaldoTable::cleanup() {
  retire();
  mem_.removeFile();
}

// Works with or without a mapping: an attached table stays attached, while an unattached one maps
// the header briefly and lets it go again.
void BaldoTable::retire() {
  bool mapped = header_ != nullptr;
  if (!mapped) {
    // Mapped only for this: the header of a file that holds one.
    if (mem_.memSize() < kRingOffset) return;
    header_ = static_cast<Header*>(mem_.attach(kRingOffset, Mem::kReadWrite, nullptr));
    if (!header_) return;
  }
  // A file without the expected magic is left untouched.
  if (load(&header_->magic) == kMagic) store(&header_->magic, std::uint64_t{0});
  if (!mapped) detach();
}

// Checks the header first, then each used ring record, the whole map and the shrink record,
// stopping at the first mismatch. `reason` is set only on failure, and the second parameter is
// ignored.
bool BaldoTable::validate(unsigned fenixId, unsigned, Dulo::String& reason) const {
  auto fail = [&](std::string text) {
    reason = Dulo::String(text);
    return false;
  };
  if (!header_) return fail(fmt::format("no notification file mapped for {}", root_));
  unsigned size = mem_.mappedSize();
  if (load(&header_->magic, std::memory_order_acquire) != kMagic) {
    return fail(fmt::format("bad notification file magic:{:#x}", load(&header_->magic)));
  }
  if (load32(&header_->fenixId) != fenixId) {
    return fail(fmt::format("notification file fenix:{} expected:{}",
                            SharedMem::FenixId(load32(&header_->fenixId)),
                            SharedMem::FenixId(fenixId)));
  }
  unsigned capacity = load32(&header_->capacity);
  unsigned mapSize = load32(&header_->mapSize);
  // Zero must be refused before the modulo by capacity further down; the upper bound is 16777216
  // records.
  if (capacity == 0 || capacity > (1u << 24)) {
    return fail(fmt::format("bad notification ring capacity:{}", capacity));
  }
  unsigned needed;
  // fileSize throws for a map size it cannot express; that becomes an ordinary failure here.
  try {
    needed = fileSize(capacity, mapSize);
  } catch (Dulo::RuntimeException const& e) {
    return fail(fmt::format("bad notification position map size:{}: {}", mapSize, e.msg()));
  }
  // A file longer than needed passes, which is why growMapTo clears the entries it adds.
  if (needed > size) {
    return fail(fmt::format("notification file of {} bytes, wanted {}", size, needed));
  }
  Nock::Sequence last = sequence();
  Position const* r = ring();
  unsigned count = ringCount();
  for (unsigned p = 0; p < count; ++p) {
    Nock::Sequence q = load(&r[p].sequence);
    // Sequence q belongs at position (q - 1) % capacity. With a capacity of 8 and a last sequence
    // of 10, position 1 holds 10 and position 2 still holds 3.
    if (q > last || q == 0 || (q - 1) % capacity != p) {
      return fail(fmt::format("notification position:{} holds sequence:{}, last:{}", p, q, last));
    }
    unsigned s = load(&r[p].slot);
    // kNone is a valid slot: tombstone leaves it in a record whose sequence stays.
    if (s != kNone && s >= mapSize) {
      return fail(fmt::format("notification position:{} names slot:{} beyond the map of {}", p, s,
                              mapSize));
    }
  }
  std::uint32_t const* m = map();
  for (unsigned s = 0; s < mapSize; ++s) {
    unsigned v = load(&m[s]);
    // Values are positions plus one, so v equal to count names the last used record.
    if (v > count) {
      return fail(fmt::format("slot:{} has notification position:{} of {}", s, v - 1, count));
    }
  }
  Nock::Sequence start = shrinkStart(), end = shrinkEnd();
  // A start with no end is a shrink still under way. The start may be last + 1, and the end may be
  // one below the start when nothing was posted in between: with last 10, start 11 and end 10
  // pass, start 11 and end 9 do not.
  if ((start == 0 && end != 0) || start > last + 1 || end > last || (end && end + 1 < start)) {
    return fail(fmt::format("bad shrink record start:{} end:{} last:{}", start, end, last));
  }
  return true;
}

// Checks the file as such, then its contents if mapped. The header's own fenixId is passed as the
// expected one, so this finds damage and not a change of incarnation.
void BaldoTable::validateFile() const {
  Mem::validateFile(debugHandler(), mem_.getFilename(), mem_.checkValue(), mem_.localStore());
  Dulo::String reason;
  if (header_ && !validate(load32(&header_->fenixId), 0, reason)) {
    Dulo::CorruptionDetectedException::throwException(reason);
  }
}

Dulo::String BaldoTable::headersToString() const {
  if (!header_) return Dulo::String(fmt::format("notifications of {}: not mapped", root_));
  unsigned connected = readers_ ? readers_->readers() : 0;
  return Dulo::String(fmt::format(
      "notifications fenix:{} capacity:{} mapSize:{} sequence:{} shrinkStart:{} shrinkEnd:{} "
      "readers:{}",
      SharedMem::FenixId(load32(&header_->fenixId)), load32(&header_->capacity),
      load32(&header_->mapSize), sequence(), shrinkStart(), shrinkEnd(), connected));
}

// Needs a mapped header. The capacity stays as it is, so the ring keeps its place and only the map
// gets longer.
void BaldoTable::growMapTo(unsigned want) {
  unsigned capacity = load32(&header_->capacity);
  unsigned old = load32(&header_->mapSize);
  void* p = mem_.resize(fileSize(capacity, want));
  if (!p) {
    Dulo::MemoryResourceException::throwException(Dulo::String(fmt::format(
        "failed to resize {} to a position map of {}: {}", mem_.getFilename(), want,
        mem_.errorText())));
  }
  // The resize may return another address, so pointers taken into the old mapping must not be used
  // after this.
  header_ = static_cast<Header*>(p);
  // A file that grew reads 0 past the old map, which names no position; an
  // accepted file may have been longer than its map, so clear the new entries
  // before they are published rather than take old bytes for positions.
  std::uint32_t* m = mapOf(header_, capacity);
  for (unsigned s = old; s < want; ++s) store(&m[s], 0u);
  store(&header_->mapSize, want);
}

Nock::Sequence BaldoTable::postGrowing(unsigned slot) {
  unsigned old = positionMapSize();
  // At least doubles, to keep resizes rare: from 64 entries, slot 64 gives 128 and slot 200 gives
  // 201; an empty map starts at 64.
  if (slot >= old) growMapTo(std::max(slot + 1, old ? 2 * old : 64u));
  // header_ is read after the growth, since growMapTo may have replaced it.
  return postWithin(header_, slot);
}

// Blanks the slot of its latest record but keeps that record's sequence, so the ring still passes
// validate. A slot with no position, or beyond the map, is left alone.
void BaldoTable::tombstone(unsigned slot) {
  if (slot >= positionMapSize()) return;
  std::uint32_t* m = map();
  unsigned mine = load(&m[slot]);
  if (!mine) return;
  store(&ring()[mine - 1].slot, kNone);
  store(&m[slot], 0u);
}

void BaldoTable::shrinkStartIs(Nock::Sequence s) {
  // The old end goes first, so the new start is not paired with the end of an earlier shrink.
  store(&header_->shrinkEnd, std::uint64_t{0});
  store(&header_->shrinkStart, s);
}
void BaldoTable::shrinkEndIs(Nock::Sequence s) { store(&header_->shrinkEnd, s); }

bool BaldoTable::readerBehind(Nock::Sequence s) const {
  return readers_ && readers_->readerBehind(s);
}

// Forgets a finished shrink once no reader is behind its end, and returns true only if it did so.
// An end of 0 means the shrink is still running and must be kept.
bool BaldoTable::maybeClearShrink() {
  if (!header_) return false;
  Nock::Sequence end = shrinkEnd();
  if (shrinkStart() == 0 || end == 0 || readerBehind(end)) return false;
  store(&header_->shrinkStart, std::uint64_t{0});
  store(&header_->shrinkEnd, std::uint64_t{0});
  return true;
}

bool BaldoTable::quiesced() const { return !readerBehind(sequence()); }

// Unlike quiesced(), which holds when there are no reader connections to ask, this answers false
// without a mapping or connections.
bool BaldoTable::readerQuiesced(int pid) const {
  return header_ && readers_ && readers_->clientQuiesced(pid, sequence());
}

bool BaldoTable::readerQuiesced(Dulo::String const& readerName) const {
  std::string_view v = readerName.view();
  int pid = SharedMem::ShocketName::ShocketNameIs(readerName).pid;
  // Also accepts a bare decimal pid. Ten digits at most keep stoll within range, and the next test
  // drops values too large for an int: "4000000000" leaves pid at 0 and the answer is false.
  if (pid == 0 && !v.empty() && v.size() <= 10 &&
      v.find_first_not_of("0123456789") == std::string_view::npos) {
    long long n = std::stoll(std::string(v));
    if (n <= 0x7fffffff) pid = static_cast<int>(n);
  }
  return pid > 0 && readerQuiesced(pid);
}

Nock::Sequence BaldoTable::sequence() const {
  return header_ ? load(&header_->sequence, std::memory_order_acquire) : 0;
}
Nock::Sequence BaldoTable::shrinkStart() const {
  return header_ ? load(&header_->shrinkStart) : 0;
}
Nock::Sequence BaldoTable::shrinkEnd() const { return header_ ? load(&header_->shrinkEnd) : 0; }

// Number of records used so far: with a capacity of 8, sequence 3 gives 3 and sequence 20 gives 8,
// the ring having wrapped.
unsigned BaldoTable::ringCount() const {
  if (!header_) return 0;
  Nock::Sequence q = sequence();
  unsigned capacity = load32(&header_->capacity);
  return q < capacity ? static_cast<unsigned>(q) : capacity;
}
// The caller keeps p below the capacity and the table attached; neither this nor ringSequence
// checks.
unsigned BaldoTable::ringSlot(unsigned p) const { return load(&ring()[p].slot); }
Nock::Sequence BaldoTable::ringSequence(unsigned p) const { return load(&ring()[p].sequence); }
// Returns the position plus one, or 0 both for a slot without a notification and for one past the
// map.
unsigned BaldoTable::positionMapValue(unsigned slot) const {
  return slot < positionMapSize() ? load(&map()[slot]) : 0;
}

// ------------------------------------------------------------ reader

BaldoReaderTable::BaldoReaderTable(Dulo::Platform::DebugHandler& handler,
                                   Mem::OxuRootPath const& root, bool local)
    : Dulo::Debuggable(handler),
      mem_(Mem::trackerOf<BaldoReaderTable>(), handler, root, Dulo::String("notifications"), local,
           Mem::kCoreDumpDefault) {}

// Maps in two steps, as the ring's length is known only from the header. Any failure is traced,
// unmaps and returns false; success starts again from position 0.
bool BaldoReaderTable::initialize() {
  unmap();
  auto fail = [&](Dulo::String reason) {
    DULO_TRACE(debugHandler(), 0, "BaldoReader", "cannot follow {}: {}", mem_.getFilename(),
               reason);
    unmap();
    return false;
  };
  unsigned size = mem_.memSize();
  if (size < BaldoTable::kRingOffset) {
    return fail(Dulo::String(fmt::format("file of {} bytes holds no header", size)));
  }
  auto const* h = static_cast<BaldoTable::Header const*>(
      mem_.attach(BaldoTable::kRingOffset, Mem::kReadOnly, nullptr));
  if (!h) return fail(mem_.errorText());
  if (load(&h->magic, std::memory_order_acquire) != BaldoTable::kMagic) {
    return fail(Dulo::String("bad magic"));
  }
  unsigned capacity = load(&h->capacity);
  // Computed in 64 bits so the sum cannot wrap. Passing this test also means the 32-bit sum in the
  // resize below fits.
  if (capacity == 0 || capacity > (1u << 24) ||
      static_cast<std::uint64_t>(BaldoTable::kRingOffset) + 16ull * capacity > size) {
    return fail(Dulo::String(fmt::format("ring of {} records does not fit {} bytes", capacity, size)));
  }
  std::uint32_t fenix = load(&h->fenixId);
  // The position map is left out, so a reader's mapping does not depend on how far the writer has
  // grown it.
  h = static_cast<BaldoTable::Header const*>(mem_.resize(BaldoTable::kRingOffset + 16 * capacity));
  if (!h) return fail(mem_.errorText());
  header_ = h;
  capacity_ = capacity;
  fenixId_ = fenix;
  position_ = 0;
  return true;
}

// Disconnects before unmapping. initialize uses unmap alone and so keeps the connection.
bool BaldoReaderTable::detach() {
  if (connection_) connection_->disconnect();
  return unmap();
}

// Returns whether a file was mapped; fenixId_ and position_ keep their last values.
bool BaldoReaderTable::unmap() {
  bool was = header_ != nullptr;
  mem_.detach();
  header_ = nullptr;
  capacity_ = 0;
  return was;
}

// A file that fails the check counts as no longer current, so that corruption exception becomes
// false; other exceptions pass through.
bool BaldoReaderTable::followsCurrentTable() const {
  if (!headerMatches()) return false;
  try {
    Mem::validateFile(debugHandler(), mem_.getFilename(), mem_.checkValue());
  } catch (Dulo::CorruptionDetectedException const&) {
    return false;
  }
  return true;
}

void BaldoReaderTable::throwOutOfRange(unsigned p) const {
  Dulo::Impl::throwTraced<Dulo::CorruptionDetectedException>("BaldoReader::BaldoNotifications",
                                                            "Baldo/BaldoReader", "operator[]",
                                                            __LINE__, "out-of-range index:{} max:{}",
                                                            p, recordCount());
}

Nock::Sequence BaldoReaderTable::lastSequence() const {
  return header_ ? load(&header_->sequence, std::memory_order_acquire) : 0;
}

// The fenix and capacity are the copies taken by initialize, while the sequence is read live from
// the file.
Dulo::String BaldoReaderTable::headersToString() const {
  if (!header_) return Dulo::String(fmt::format("notifications {} not mapped", mem_.getFilename()));
  return Dulo::String(fmt::format("notifications {} fenix:{} capacity:{} sequence:{} position:{}",
                                  mem_.getFilename(), SharedMem::FenixId(fenixId_), capacity_,
                                  lastSequence(), position_));
}

}  // namespace Baldo
