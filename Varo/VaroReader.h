// The plain reader of one shared table.
//
// Varo::VaroReader maps a writer's "slots" file and bucket file read-only,
// checks both against the writer's incarnation named in "fenix" when it is
// initialised, and answers lookups, slot reads and iteration without any
// lock while the writer in another process keeps writing and resizing. Every
// read runs under retryOnResize: after each run the reader follows a resize
// of either file and, if there was one, discards the run and makes it again.
// A run whose slot count's version moved proves nothing, since a slot
// dropped by a compaction and formatted again by a growth restarts its
// control word.
//
// It never stores into the table's files; the only file it writes is the
// marker "corruption-detected", when the files fail validation at
// initialisation (as a new file: it never writes through a name planted
// there). One reader is used by one thread at a time. The facade
// builds one for table mode 2; a shadow reader embeds one and shares its
// counters block with it.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>

#include "Varo/SlotReader.h"
#include "Varo/VaroInterface.h"
#include "VaroCore/ReaderHashMap.h"
#include "base/Format.h"
#include "base/Trace.h"
#include "platform/Mem.h"
#include "platform/SharedMem.h"
#include "platform/Varo.h"
#include "platform/VaroCore.h"

#define VARO_TRACE_FILE "Varo/VaroReader"

namespace Varo {

template <class Ops>
class VaroReader : public Dulo::Debuggable, public VaroInterface<Ops> {
 public:
  using OpsType = Ops;
  using Interface = VaroInterface<Ops>;
  using Key = typename Ops::KeyType;
  using ValWrap = typename Ops::ValueType;
  using StatefulOps = typename Ops::StatefulOps;
  using SlotTableType = SlotReaderTable<Ops>;
  using Index = VaroCore::ReaderHashMap<VaroReader>;

  // `counters` null: the reader allocates and owns its block.
  VaroReader(Dulo::Platform::DebugHandler& handler, char const* tableName, Ops const& ops,
             Reader::Counters* counters)
      : Dulo::Debuggable(handler),
        Interface(ops),
        rootPath_(Dulo::String(tableName)),
        ownedCounters_(counters ? nullptr : new Reader::Counters()),
        counters_(counters ? counters : ownedCounters_.get()),
        slotTable_(handler, rootPath_, this->statefulOps_, *counters_),
        index_(handler, rootPath_, *counters_, *this) {}
  VaroReader(VaroReader const&) = delete;
  VaroReader& operator=(VaroReader const&) = delete;

  ~VaroReader() override {
    VaroReader::detach(false);
    ownedCounters_.reset();
  }

  // ------------------------------------------- attach and validation

  bool initialize(Dulo::String const& event) override {
    if (!Mem::Atomics::checkCpuSupport()) {
      VARO_THROW_H(Dulo::InvalidInitializeException, 0, "Hardware does not support Atomics");
    }
    if (this->initialized()) return true;
    auto& buckets = index_.bucketReader();
    if (!buckets.attach()) {
      VARO_TRACE(0, "failed to attach to buckets");
      return false;
    }
    if (!slotTable_.attach()) {
      VARO_TRACE(0, "failed to attach to slots");
      return false;
    }
    std::int64_t mtime;
    {
      SharedMem::FenixFile fenix(this->debugHandler(), rootPath_, false);
      fenixId_ = fenix.read();
      mtime = fenix.mtime();
    }
    if (fenixId_ == 0) {
      traceFailure("failed to read fenix file");
      return false;
    }
    Dulo::String reason;
    if (!buckets.validate(fenixId_, reason)) {
      traceFailure("failed to validate buckets");
      markCorrupt(reason);
      return false;
    }
    if (!slotTable_.validate(fenixId_, reason)) {
      traceFailure("failed to validate slots");
      markCorrupt(reason);
      return false;
    }
    this->initializedIs(true);
    // The delay: seconds since the writer last wrote "fenix".
    VARO_TRACE(1, "success {} capacity:{} fenixId:{} mtime:{} delay:{} event:{}", rootPath_,
               capacity(), fenixId_, mtime, static_cast<std::int64_t>(Dulo::time()) - mtime, event);
    return true;
  }

  // ------------------------------------------------------ reads

  ValWrap const* lookup(Key const& key, bool& found, void* buffer) const override {
    ++counters_->lookups;
    ValWrap const* result = nullptr;
    retryOnResize([&] { result = index_.lookup(key, found, buffer); }, noRetry());
    if (!found) {
      anchor() = Mem::VersionAnchor();
      if (buffer) std::memcpy(buffer, result, sizeof(ValWrap));
    } else {
      slotTable_.noteAnchor(anchor());
    }
    return result;
  }

  // The entry of slot `slotIndex` into `out`; true when the slot holds a
  // published entry. On false a given buffer receives the default entry.
  bool getValue(unsigned slotIndex, ValWrap& out, void* buffer) const {
    std::uint32_t control = 0;
    retryOnResize([&] { control = copyOf(slotIndex, out); }, noRetry());
    if (!(control & kPublished)) {
      anchor() = Mem::VersionAnchor();
      if (buffer) std::memcpy(buffer, &AllocBase<ValWrap>::type_default, sizeof(ValWrap));
      return false;
    }
    slotTable_.noteAnchor(anchor());
    return true;
  }

  // The same into a bare buffer; `length` receives the entry size whenever
  // a slot was copied.
  bool getValue(unsigned slotIndex, void* buffer, unsigned& length) const {
    std::uint32_t control = 0;
    retryOnResize(
        [&] {
          ValWrap copy;
          control = copyOf(slotIndex, copy, &length);
          if (length) std::memcpy(buffer, &copy, sizeof(ValWrap));
        },
        noRetry());
    if (!(control & kPublished)) {
      anchor() = Mem::VersionAnchor();
      return false;
    }
    slotTable_.noteAnchor(anchor());
    return true;
  }

  // getValue for an index that may lie beyond the table: a corruption
  // error is answered with false (other errors pass).
  bool safeValue(unsigned slotIndex, ValWrap& out, void* buffer) const {
    auto const* h = slotTable_.header();
    unsigned shared = h ? h->numSlots().value : 0;
    if (slotIndex < shared) {
      try {
        if (getValue(slotIndex, out, buffer)) return true;
      } catch (Dulo::CorruptionDetectedException const&) {
        VARO_TRACE(5, "unable to retrieve slotIndex:{}, returning not found", slotIndex);
      }
    } else {
      VARO_TRACE(5, "slotIndex:{} shmemCapacity:{}, returning not found", slotIndex, shared);
    }
    anchor() = Mem::VersionAnchor();
    return false;
  }

  bool first(ValWrap& entry, IterHint& hint) const override {
    bool found = false;
    retryOnResize(
        [&] {
          found = index_.first(0, entry, hint);
          if (!found) entry = AllocBase<ValWrap>::type_default;
        },
        noRetry());
    settle(found);
    return found;
  }

  bool next(Key const& key, ValWrap& entry, IterHint& hint) const override {
    // The key may live in `entry`, which every run overwrites.
    Key const k = key;
    bool found = false;
    retryOnResize([&] { found = index_.next(k, entry, hint); },
                  [&] { hint.bucket = 0xffffffffu; });
    settle(found);
    return found;
  }

  // Runs `op` until it has run once with neither file resized in between:
  // a corruption error is answered by a remap and another run (rethrown,
  // the same object, when nothing was remapped); a run after which either
  // file was remapped is discarded. `onRetry` runs before every repetition.
  template <class Op, class OnRetry>
  void retryOnResize(Op const& op, OnRetry const& onRetry) const {
    for (;;) {
      try {
        op();
      } catch (Dulo::CorruptionDetectedException const&) {
        if (!doResize()) throw;
        onRetry();
        continue;
      }
      if (!doResize()) return;
      onRetry();
    }
  }

  // Follows a resize of the slot file, then of the bucket file; true when
  // either was remapped.
  bool doResize() const {
    bool changed = slotTable_.doResize();
    auto& buckets = index_.bucketReader();
    if (!buckets.mapped() || !buckets.versionChanged()) return changed;
    buckets.doResize();
    return true;
  }

  // --------------------------------------------------- detach

  void detach(bool) override {
    if (!this->initialized()) {
      VARO_TRACE(5, "already detached");
      return;
    }
    index_.bucketReader().detach();
    slotTable_.detach();
    this->initializedIs(false);
    VARO_TRACE(1, "{} detached", rootPath_);
  }

  // ------------------------------------------------ version anchor

  void validateVersionAnchor() const override { slotTable_.checkAnchor(anchor()); }
  Mem::CacheVersionAnchor getCacheVersionAnchor() const override {
    Mem::VersionAnchor const& a = anchor();
    return {a.version, a.offset};
  }

  // ------------------------------------------------------ accessors

  // The live header fields answer 0 while no slot file is mapped.
  std::uint32_t members() const override {
    auto const* h = slotTable_.header();
    return h ? h->occupancy() : 0;
  }
  std::uint32_t buckets() const override { return index_.bucketReader().count(); }
  std::uint32_t minSize() const override { return 0; }
  std::uint32_t maxSize() const override {
    auto const* h = slotTable_.header();
    return h ? h->maxSize() : 0;
  }
  std::uint32_t capacity() const override { return slotTable_.mappedSlots(); }
  VaroType type() const override { return VaroType::reader; }
  bool quiesced() const override { return this->initialized(); }
  Reader::Counters readerCounters() const override {
    counters_->buckets.mappedSize = index_.bucketReader().mem().mappedSize();
    counters_->slotMappedSize = slotTable_.mem().mappedSize();
    return *counters_;
  }
  Mem::OxuRootPath rootPath() const override { return rootPath_; }
  Dulo::String varoName() const override { return rootPath_.dirName(); }
  Mem::MountStatus mountStatus() const override {
    return this->initialized() ? Mem::MountStatus::mounted : Mem::MountStatus::notMounted;
  }
  SharedMem::FenixId fenixId() const override { return fenixId_; }
  std::uint64_t scratchpad() const override {
    auto const* h = slotTable_.header();
    return h ? h->scratchpad() : 0;
  }

  // The root path, the slot-file header and the bucket-file header as text.
  Dulo::String dumpHeaders() const {
    Dulo::String slots;
    if (auto const* h = slotTable_.header()) {
      slots = Dulo::fmtracestr(false, "SlotTable::Header", "Varo/SlotTable", "toString", __LINE__,
                               "{}", h->common.toString());
    }
    Dulo::String buckets = index_.bucketReader().headerToString();
    return ObFmt::format("Varo table \"{}\"\n\n\n{}\n\n{}\n\n", rootPath_, slots, buckets);
  }

  // -------------------------------------------- what the index needs

  SlotTableType& slotTable() const { return slotTable_; }
  Reader::Counters& counters() const { return *counters_; }
  Mem::VersionAnchor& versionAnchor() const { return anchor(); }
  ValWrap& entryBuffer() const { return entryBuffer_; }

  Index& index() const { return index_; }

 private:
  Mem::VersionAnchor& anchor() const { return slotTable_.versionAnchor(); }

  static std::function<void()> const& noRetry() {
    static std::function<void()> const f(Dulo::noop);
    return f;
  }

  // The anchor after an iteration step: on the entry returned, else default.
  void settle(bool found) const {
    if (found) {
      slotTable_.noteAnchor(anchor());
    } else {
      anchor() = Mem::VersionAnchor();
    }
  }

  // A stable copy of slot `i` of the current mapping with the anchor set on
  // it; its control word, 0 (nothing copied) for an index beyond the
  // mapping.
  std::uint32_t copyOf(unsigned i, ValWrap& out, unsigned* length = nullptr) const {
    if (length) *length = 0;
    if (i >= capacity()) return 0;
    std::uint32_t control;
    bool fromLookaside = false;
    for (;;) {
      bool stable = slotTable_.copySlot(i, out, control, nullptr, &fromLookaside);
      if (fromLookaside) ++counters_->lookasideReads;
      if (stable) break;
    }
    if (length) *length = sizeof(ValWrap);
    Mem::VersionAnchor& a = anchor();
    a.version = control;
    a.offset = SlotTableType::kHeaderSize + i * SlotTableType::kSlotSize;
    a.base = slotTable_.header();
    return control;
  }

  // A failed step of initialize, then the headers (with no component).
  void traceFailure(char const* what) const {
    if (!Dulo::traceEnabled(this->debugHandler(), 0)) return;
    VARO_TRACE_AS("initialize", 0, "{}", what);
    Dulo::fmtrace(this->debugHandler(), 0, VARO_TRACE_FILE, "initialize", __LINE__, nullptr, "{}",
                  dumpHeaders());
  }

  // Leaves the marker for the writer; one that cannot be left (something
  // else planted in its place) is said, since the writer would not learn of
  // the corruption from it.
  void markCorrupt(Dulo::String const& reason) const {
    Dulo::String refused = Util::writeCorruptionFile(rootPath_, reason);
    if (!refused.empty()) {
      VARO_TRACE_AS("initialize", 0, "cannot leave the corruption marker: {}", refused);
    }
  }

  static constexpr char const* kTraceComponent = "VaroReader";

  mutable ValWrap entryBuffer_;
  Mem::OxuRootPath rootPath_;
  std::unique_ptr<Reader::Counters> ownedCounters_;
  Reader::Counters* counters_;
  mutable SlotTableType slotTable_;
  mutable Index index_;
  SharedMem::FenixId fenixId_;
};

}  // namespace Varo

#undef VARO_TRACE_FILE
