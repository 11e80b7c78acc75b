// Baldo: the notification channel from a table's writer to its readers.
//
// The writer owns the channel's file "notifications" in the table's
// directory; readers in other processes map it read-only and follow it.
// Layout (native byte order):
//   0-7     magic "VEDEBALD", stored last when a file is formatted
//   8-11    fenix id of the writer that formatted it
//   12-15   ring capacity C (positions)
//   16-19   position-map length M (slot indexes)
//   20-23   prune mode
//   24-31   sequence of the last post (0: none yet); posts count from 1
//   32-39   shrink start: sequence of the first post of an open shrink
//           record, 0 when there is none
//   40-47   shrink end: the last sequence of the shrink, 0 while it runs
//   48-319  reserved, 0
//   320 + 16 p   ring position p: {slot u32, reserved u32, sequence u64}
//   320 + 16 C + 4 s   position map: slot s's current position + 1, 0: none
// A post of slot s takes sequence q = last + 1 and position (q - 1) mod C:
// the slot's earlier position is tombstoned (its slot word becomes
// 0xffffffff, its sequence stays), a slot whose current position is being
// overwritten loses its position, and the new position is written with its
// sequence word first cleared, then the slot, then the sequence, and last
// the header's sequence. A reader that expects sequence q at position
// (q - 1) mod C and finds a larger one has been overtaken. So every position
// that names a slot is that slot's current one, tombstones excepted. The
// writer keeps the position map as long as its slot count: the map grows
// before the slot file does (reserve), so a post never needs memory.
//
// The shrink record brackets a compaction: its start is set before the
// first move's posts and its end after the last; it clears once no
// connected reader is behind its end (at once when none is). What the
// writer knows of its readers comes only from their connections to its
// activity machine (Nock::WriterNockSm): readers write nothing here.
//
// A file the writer removes (its cleanup, a wipe) is first retired: its
// magic is cleared, so that a reader still mapping it sees from the header
// alone, without looking the file up, that it follows no table any more.
//
// The writer calls its notifiee back (shrink, handleQuiesced) only from
// service(), which its owner calls between updates; a quiesced report may
// destroy the writer.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/Dulo.h"
#include "platform/Mem.h"
#include "platform/Nock.h"

namespace Baldo {

namespace Impl {
// Every word of the file is read and written whole (atomic), so that a
// reader in another process never sees half a word; on x86 these are plain
// moves.
template <class T>
T load(T const* p, std::memory_order o = std::memory_order_relaxed) {
  return std::atomic_ref<T>(*const_cast<T*>(p)).load(o);
}
template <class T>
void store(T* p, T v, std::memory_order o = std::memory_order_release) {
  std::atomic_ref<T>(*p).store(v, o);
}
}  // namespace Impl

using BasicSlot = std::uint32_t;
using Priority = std::uint32_t;

// 1: positions of slots removed long ago may be pruned; 0: never.
enum PruneMode : unsigned { kNoPrune = 0, kPrune = 1 };

namespace Writer {
struct Counters {
  Nock::Sequence sequence = 0;  // the last post's
  std::uint64_t posts = 0;
  std::uint64_t tombstones = 0;
  std::uint64_t shrinks = 0;
};
}  // namespace Writer

// What the channel calls back on its writer.
class BaldoWriterNotifiee {
 public:
  virtual void shrink() = 0;
  virtual void handleQuiesced(bool quiesced) = 0;
  virtual unsigned capacity() const = 0;

 protected:
  ~BaldoWriterNotifiee() = default;
};

// The channel's file, mapped read-write.
class BaldoTable : public Dulo::Debuggable {
 public:
  static constexpr std::uint64_t kMagic = 0x444c414245444556ull;  // "VEDEBALD"
  static constexpr unsigned kCapacity = 8192;
  static constexpr unsigned kRingOffset = 320;
  static constexpr unsigned kNone = 0xffffffffu;

  struct Header {
    std::uint64_t magic;
    std::uint32_t fenixId;
    std::uint32_t capacity;
    std::uint32_t mapSize;
    std::uint32_t pruneMode;
    std::uint64_t sequence;
    std::uint64_t shrinkStart;
    std::uint64_t shrinkEnd;
    std::uint8_t reserved48[272];
  };
  static_assert(sizeof(Header) == kRingOffset);
  struct Position {
    std::uint32_t slot;
    std::uint32_t reserved;
    std::uint64_t sequence;
  };
  static_assert(sizeof(Position) == 16);

  BaldoTable(Dulo::Platform::DebugHandler& handler, Mem::OxuRootPath const& root, bool local,
             PruneMode prune);

  static unsigned fileSize(unsigned capacity, unsigned mapSize) {
    return Dulo::Util::fileSizeHelper(mapSize, 4, kRingOffset + 16 * capacity);
  }

  // 1 new (formatted), 2 existing and accepted, 8 existing and rejected
  // (nothing stays mapped). An accepted or new file's position map holds a
  // place for each of `numSlots` slots (see reserve).
  unsigned attach(unsigned fenixId, unsigned numSlots = 0);
  void detach();
  // Retires the file (mapped or not) and removes it; the mapping stays until
  // detached.
  void cleanup();
  void dumpToCoreIs(Mem::CoreDump mode) { mem_.dumpToCoreIs(mode); }
  Mem::CoreDump dumpToCore() const { return mem_.dumpToCore(); }
  bool mapped() const { return header_ != nullptr; }
  Dulo::String headersToString() const;
  Dulo::String getFilename() const { return mem_.getFilename(); }

  // The file's check: header, ring and position map agree.
  bool validate(unsigned fenixId, unsigned maxNumSlots, Dulo::String& reason) const;
  // Raises Dulo::CorruptionDetectedException when the file is missing, is
  // not the mapped one or fails its check.
  void validateFile() const;

  // Makes the position map hold a place for each of `numSlots` slots. The
  // writer calls it before its slot file grows to that count, so that no
  // post of a stored entry ever needs memory the system may refuse. Raises
  // Dulo::MemoryResourceException, the map and its mapping unchanged, when
  // the file cannot grow.
  void reserve(unsigned numSlots) {
    if (numSlots > positionMapSize()) growMapTo(numSlots);
  }

  // ---------------------------------------------------- the ring
  // Every write of the table posts, so the common case is inline: the file
  // mapped and the slot inside the position map. A slot beyond the map
  // (none once the writer reserves the map for its slots) grows it out of
  // line first.
  Nock::Sequence post(unsigned slot) {
    Header* h = header_;
    if (!h || slot >= load32(&h->mapSize)) return postGrowing(slot);
    return postWithin(h, slot);
  }
  void tombstone(unsigned slot);
  void shrinkStartIs(Nock::Sequence s);
  void shrinkEndIs(Nock::Sequence s);
  // Clears the shrink record when no connected reader is behind its end.
  bool maybeClearShrink();
  // No connected reader is behind the last post.
  bool quiesced() const;
  // Whether the reader of process `pid` is connected and has taken every
  // post.
  bool readerQuiesced(int pid) const;
  // The same for the reader named `readerName`: a process's socket name (in
  // either form SharedMem::ShocketName reads), or its pid in decimal.
  bool readerQuiesced(Dulo::String const& readerName) const;
  unsigned mappedSize() const { return mem_.mappedSize(); }

  Nock::Sequence sequence() const;
  Nock::Sequence shrinkStart() const;
  Nock::Sequence shrinkEnd() const;
  unsigned ringCount() const;
  unsigned ringCapacity() const { return header_ ? load32(&header_->capacity) : 0; }
  unsigned ringSlot(unsigned p) const;
  Nock::Sequence ringSequence(unsigned p) const;
  unsigned positionMapSize() const { return header_ ? load32(&header_->mapSize) : 0; }
  unsigned positionMapValue(unsigned slot) const;
  Header* header() const { return header_; }

 private:
  static std::uint32_t load32(std::uint32_t const* p) { return Impl::load(p); }
  Position* ring() const {
    return reinterpret_cast<Position*>(reinterpret_cast<char*>(header_) + kRingOffset);
  }
  std::uint32_t* map() const { return mapOf(header_, load32(&header_->capacity)); }
  static std::uint32_t* mapOf(Header* h, unsigned capacity) {
    return reinterpret_cast<std::uint32_t*>(reinterpret_cast<char*>(h) + kRingOffset +
                                            16 * capacity);
  }
  // (q - 1) mod capacity; the ring a writer formats has a power-of-two
  // capacity, a file it accepts may have any.
  static unsigned positionOf(Nock::Sequence q, unsigned capacity) {
    if ((capacity & (capacity - 1)) == 0) return static_cast<unsigned>(q - 1) & (capacity - 1);
    return static_cast<unsigned>((q - 1) % capacity);
  }
  // The post of a slot the position map holds, in the order of stores the
  // file's readers rely on.
  Nock::Sequence postWithin(Header* h, unsigned slot) {
    using Impl::load;
    using Impl::store;
    unsigned capacity = load32(&h->capacity);
    Position* r = ring();
    std::uint32_t* m = mapOf(h, capacity);
    Nock::Sequence q = load(&h->sequence, std::memory_order_acquire) + 1;
    unsigned p = positionOf(q, capacity);
    unsigned mine = load(&m[slot]);
    if (mine) store(&r[mine - 1].slot, kNone);
    unsigned overwritten = load(&r[p].slot);
    if (overwritten != kNone && overwritten < load32(&h->mapSize) && load(&m[overwritten]) == p + 1) {
      store(&m[overwritten], 0u);
    }
    store(&r[p].sequence, std::uint64_t{0});
    store(&r[p].slot, slot);
    store(&r[p].sequence, q);
    store(&m[slot], p + 1);
    store(&h->sequence, q);
    return q;
  }
  Nock::Sequence postGrowing(unsigned slot);
  void growMapTo(unsigned want);
  void retire();
  bool readerBehind(Nock::Sequence s) const;

  Mem::OxuRootPath const& root_;
  Mem::Tracked<Mem::SharedMemWrapper> mem_;
  Header* header_ = nullptr;
  PruneMode prune_;
  Nock::WriterNockSm const* readers_ = nullptr;

 public:
  // The connected readers, whose applied sequences hold the shrink record
  // and decide quiescence.
  void readersIs(Nock::WriterNockSm const* readers) { readers_ = readers; }
};

// The notification writer of a table with a channel.
// It is a client of the process-wide service call (Nock::service), which
// runs its service() between updates; what that raises (a compaction's
// remap the system refused) is traced under the table's handler.
template <class Slot, class Pos>
class BaldoWriter : public Nock::Serviced {
 public:
  BaldoWriter(Dulo::Platform::DebugHandler& handler, Mem::OxuRootPath const& root,
              Writer::Counters& counters, bool local, PruneMode prune,
              BaldoWriterNotifiee& notifiee)
      : handler_(&handler),
        table_(handler, root, local, prune),
        nockSm_(handler, root, local),
        counters_(counters),
        notifiee_(notifiee),
        prune_(prune) {
    table_.readersIs(&nockSm_);
  }
  BaldoWriter(BaldoWriter const&) = delete;
  BaldoWriter& operator=(BaldoWriter const&) = delete;

  // The position map covers the writer's slot count from the start; its
  // growths follow the slot file's (reserve).
  unsigned attach(unsigned fenixId) {
    unsigned r = table_.attach(fenixId, notifiee_.capacity());
    if (r == 1 || r == 2) counters_.sequence = table_.sequence();
    lastQuiesced_ = true;
    return r;
  }
  void detach() { table_.detach(); }
  void cleanup() { table_.cleanup(); }
  void validateFile() const { table_.validateFile(); }

  void notify(Slot slot, Priority) {
    counters_.sequence = table_.post(slot);
    ++counters_.posts;
    nockSm_.posted(counters_.sequence);
  }
  void reserve(unsigned numSlots) { table_.reserve(numSlots); }
  void tombstone(Slot slot) {
    table_.tombstone(slot);
    ++counters_.tombstones;
  }
  void markShrinkStart() {
    table_.shrinkStartIs(table_.sequence() + 1);
    ++counters_.shrinks;
  }
  void markShrinkEnd() {
    table_.shrinkEndIs(table_.sequence());
    table_.maybeClearShrink();
  }
  bool quiesced() const { return !table_.mapped() || table_.quiesced(); }
  // Whether the reader named `readerName` (a process's socket name, or its
  // pid in decimal) is connected and has taken every post.
  bool clientQuiesced(Dulo::String const& readerName) const {
    return table_.readerQuiesced(readerName);
  }
  unsigned primaryMappedSize() const { return table_.mappedSize(); }
  // The channel has one file.
  unsigned secondaryMappedSize() const { return 0; }

  // The explicit service call, between updates: clears a shrink record no
  // reader still needs, reports a change of the quiesced state and lets the
  // writer compact (unless the report destroyed the writer).
  void service() override {
    if (!table_.mapped()) return;
    table_.maybeClearShrink();
    bool q = table_.quiesced();
    if (q != lastQuiesced_) {
      lastQuiesced_ = q;
      Dulo::Util::Lifetime::Call call(life_);
      notifiee_.handleQuiesced(q);
      if (!call.alive()) return;
    }
    notifiee_.shrink();
  }
  void serviceFailed(std::exception_ptr const& raised) override {
    traceFailure(*handler_, raised);
  }

  BaldoTable& table() { return table_; }
  BaldoTable const& table() const { return table_; }
  Nock::WriterNockSm& nockSm() { return nockSm_; }
  Nock::WriterNockSm const& nockSm() const { return nockSm_; }
  PruneMode pruneMode() const { return prune_; }

  // What the validator reads.
  bool validate(unsigned fenixId, unsigned maxNumSlots, Dulo::String& reason) const {
    return table_.validate(fenixId, maxNumSlots, reason);
  }
  Nock::Sequence shrinkStartSequence() const { return table_.shrinkStart(); }
  unsigned ringCount() const { return table_.ringCount(); }
  unsigned ringCapacity() const { return table_.ringCapacity(); }
  unsigned ringSlot(unsigned p) const { return table_.ringSlot(p); }
  Nock::Sequence ringSequence(unsigned p) const { return table_.ringSequence(p); }
  unsigned positionMapSize() const { return table_.positionMapSize(); }
  unsigned positionMapValue(unsigned s) const { return table_.positionMapValue(s); }
  Nock::Sequence corralStart() const { return table_.shrinkStart(); }
  Nock::Sequence corralEnd() const { return table_.shrinkEnd(); }

 private:
  Dulo::Platform::DebugHandler* handler_;
  BaldoTable table_;
  Nock::WriterNockSm nockSm_;
  Writer::Counters& counters_;
  BaldoWriterNotifiee& notifiee_;
  PruneMode prune_;
  bool lastQuiesced_ = true;
  Dulo::Util::Lifetime life_;
};

// A reader's view of a writer's channel: the file mapped read-only (header
// and ring, never the position map), the fenix id of the table it follows
// and its current ring position, the record of the notification being
// applied. It stores nothing into the file. A reader that detaches lets go
// of the channel: the mapping, and its connection to the writer, which then
// no longer counts it (nor waits for it to quiesce or to pass a shrink).
class BaldoReaderTable : public Dulo::Debuggable {
 public:
  BaldoReaderTable(Dulo::Platform::DebugHandler& handler, Mem::OxuRootPath const& root, bool local);

  // Maps the file; false, traced at level 0 with the file and the reason,
  // when it is missing, foreign or damaged.
  bool initialize();
  // Unmaps the file and closes the connection; whether a file was mapped.
  bool detach();
  // The reader's connection to the writer, which detach closes.
  void connectionIs(Nock::ReaderNockSm* connection) { connection_ = connection; }
  bool mapped() const { return header_ != nullptr; }

  // Whether the mapped header still carries the incarnation the reader
  // mapped (two loads): false once the writer retired the file.
  bool headerMatches() const {
    return header_ && load(&header_->magic, std::memory_order_acquire) == BaldoTable::kMagic &&
           load(&header_->fenixId) == fenixId_;
  }
  // headerMatches, and the name still denotes the mapped file (another
  // process may have put a file in its place): a file system call.
  bool followsCurrentTable() const;
  unsigned position() const { return position_; }
  void positionIs(unsigned p) { position_ = p; }
  unsigned recordCount() const { return header_ ? capacity_ : 0; }
  // The first word of ring record p; p at or beyond the record count is
  // corruption.
  std::uint32_t recordWord(unsigned p) const {
    if (p >= recordCount()) throwOutOfRange(p);
    return load(&ring()[p].slot, std::memory_order_acquire);
  }
  std::uint32_t recordSlot(unsigned p) const { return recordWord(p); }
  Nock::Sequence recordSequence(unsigned p) const {
    if (p >= recordCount()) throwOutOfRange(p);
    return load(&ring()[p].sequence, std::memory_order_acquire);
  }
  Nock::Sequence lastSequence() const;
  std::uint32_t fenixId() const { return fenixId_; }
  // The reader has applied every post up to `s`.
  void appliedIs(Nock::Sequence s) { applied_ = s; }
  bool quiesced() const { return header_ && applied_ >= lastSequence(); }

  unsigned primaryMappedSize() const { return mem_.mappedSize(); }
  unsigned secondaryMappedSize() const { return 0; }
  Dulo::String headersToString() const;
  Dulo::String getFilename() const { return mem_.getFilename(); }

 private:
  template <class T>
  static T load(T const* p, std::memory_order o = std::memory_order_relaxed) {
    return Impl::load(p, o);
  }
  BaldoTable::Position const* ring() const {
    return reinterpret_cast<BaldoTable::Position const*>(reinterpret_cast<char const*>(header_) +
                                                         BaldoTable::kRingOffset);
  }
  [[noreturn]] void throwOutOfRange(unsigned p) const;
  bool unmap();

  Mem::Tracked<Mem::SharedMemWrapper> mem_;
  Nock::ReaderNockSm* connection_ = nullptr;
  BaldoTable::Header const* header_ = nullptr;
  unsigned capacity_ = 0;
  std::uint32_t fenixId_ = 0;
  unsigned position_ = 0;
  Nock::Sequence applied_ = 0;
};

template <class Slot>
class BaldoReader : public BaldoReaderTable {
 public:
  using BaldoReaderTable::BaldoReaderTable;
};

// The channel of a table without notifications: no file, no posts, no
// shrink record, no state machine.
class DummyBaldoWriter {
 public:
  DummyBaldoWriter(Dulo::Platform::DebugHandler&, Mem::OxuRootPath const&, Writer::Counters&,
                   bool, PruneMode prune, BaldoWriterNotifiee&)
      : prune_(prune) {}
  unsigned attach(unsigned) { return 1; }
  void onDetach() { listening_ = false; }
  void listenIs(bool on) { listening_ = on; }
  bool listening() const { return listening_; }
  bool quiesced() const { return true; }
  bool clientQuiesced(Dulo::String const&) const { return true; }
  unsigned primaryMappedSize() const { return 0; }
  unsigned secondaryMappedSize() const { return 0; }
  PruneMode pruneMode() const { return prune_; }

 private:
  PruneMode prune_;
  bool listening_ = false;
};

}  // namespace Baldo
