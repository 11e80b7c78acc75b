// The table writer's consistency check of a table's files.
//
// Varo::Validator reads the bucket file, the "slots" file and the
// notification channel of its writer and answers true, or false with a
// reason; it stores nothing into them (its one store is the slot table's
// private "last free slot"). In order: the three file checks, a walk of
// every entry through the writer's hash index (which checks each returned
// slot's rhash and calls markOccupied while this validator is its active
// validator), a walk of the free list, the count of occupied and free slots
// against the capacity, and a scan of the notification positions. A
// validator serves one run, on the writer's thread.
//
// What it needs of its writer and of the writer's notification channel is
// Varo::ValidatorOwner and Varo::ValidatedChannel below.
#pragma once

#include <concepts>
#include <cstdint>
#include <type_traits>

#include "Varo/Operations.h"
#include "Varo/SlotTable.h"
#include "base/Trace.h"
#include "platform/VaroCore.h"

#define VARO_TRACE_FILE "Varo/Validator"

namespace Varo {

// The notification channel of a table, as the validator reads it.
template <class C>
concept ValidatedChannel = requires(C& channel, C const& c, unsigned n, Dulo::String& reason) {
  // The channel's own file check.
  { channel.validate(n, n, reason) } -> std::convertible_to<bool>;
  // Positions in use and positions held.
  { c.ringCount() } -> std::convertible_to<unsigned>;
  { c.ringCapacity() } -> std::convertible_to<unsigned>;
  // The slot a position names (0xffffffff for a tombstone) and its sequence.
  { c.ringSlot(n) } -> std::convertible_to<unsigned>;
  { c.ringSequence(n) } -> std::convertible_to<std::uint64_t>;
  // A slot's position + 1, 0 for none.
  { c.positionMapSize() } -> std::convertible_to<unsigned>;
  { c.positionMapValue(n) } -> std::convertible_to<unsigned>;
  // Sequences; a start of 0 is no corral, an end of 0 is open.
  { c.corralStart() } -> std::convertible_to<std::uint64_t>;
  { c.corralEnd() } -> std::convertible_to<std::uint64_t>;
};

// The writer whose files a validator checks: its slot table, its hash index
// (the bucket file's check and the start of the walk), the walk's next step,
// the capacity, the root path and, in the tables with a notification
// channel, the channel.
template <class W, class Ops>
concept ValidatorOwner =
    requires(W& w, typename Ops::ValueType& entry, IterHint& hint, unsigned n,
             Dulo::String& reason) {
      { w.slotTable().validate(n, reason) } -> std::convertible_to<bool>;
      w.slotTable().lastFreeSlotIs(n);
      { w.index().bucketWriter().validate(n, reason) } -> std::convertible_to<bool>;
      { w.index().first(n, entry, hint) } -> std::convertible_to<bool>;
      { w.next(entry.fwkKey(), entry, hint) } -> std::convertible_to<bool>;
      { w.capacity() } -> std::convertible_to<unsigned>;
      w.rootPath();
    } &&
    (!Ops::kNotifications || requires(W& w) { w.notificationWriter(); });

template <class Ops>
class VaroWriter;

template <SlotTableOps Ops, class Writer = VaroWriter<Ops>>
class Validator : public ValidatorCommon {
 public:
  using Entry = typename Ops::ValueType;
  static constexpr unsigned kNone = 0xffffffffu;

  Validator(Dulo::Platform::DebugHandler& handler, unsigned capacity)
      : ValidatorCommon(handler, capacity) {}

  void writerIs(Writer& writer) {
    // Checked here, where the writer is complete.
    static_assert(ValidatorOwner<Writer, Ops>, "the writer does not model Varo::ValidatorOwner");
    if constexpr (Ops::kNotifications) {
      static_assert(
          ValidatedChannel<std::remove_reference_t<decltype(writer.notificationWriter())>>,
          "the writer's notification channel does not model Varo::ValidatedChannel");
    }
    writer_ = &writer;
  }

  // One run: true, or false with the reason.
  bool validate(unsigned fenixId) {
    try {
      if (doValidate(fenixId)) return true;
    } catch (Dulo::CorruptionDetectedException const& e) {
      caught(e, __func__);
    } catch (Dulo::MemoryResourceException const& e) {
      caught(e, __func__);
    }
    VARO_TRACE(0, "Varo {} validation failed: {}", writer_->rootPath(), reason_);
    return false;
  }

  bool doValidate(unsigned fenixId) {
    auto& slots = writer_->slotTable();
    bool bucketsOk = writer_->index().bucketWriter().validate(fenixId, reason_);
    bool slotsOk = slots.validate(fenixId, reason_);
    bool channelOk = true;
    if constexpr (Ops::kNotifications) {
      unsigned maxNumSlots = slots.header() ? slots.header()->maxNumSlots() : 0;
      channelOk = writer_->notificationWriter().validate(fenixId, maxNumSlots, reason_);
    }
    if (!bucketsOk || !slotsOk || !channelOk) return false;
    if constexpr (Ops::kNotifications) {
      position_.resize(writer_->notificationWriter().ringCapacity());
    } else {
      position_.resize(0);
    }
    if (!walkOccupiedSlots()) return false;
    if (!walkFreeSlots()) return false;
    unsigned found = occupiedCount_ + freeCount_;
    unsigned capacity = writer_->capacity();
    if (found != capacity) return doValidateBadSlotCount(found, capacity);
    if constexpr (Ops::kNotifications) {
      return scanPositions();
    } else {
      return true;
    }
  }

  // Every entry of the index, from bucket 0 to the end of the table; at
  // most occupancy + 1 entries are asked for.
  bool walkOccupiedSlots() {
    VARO_TRACE(5, "starting");
    Entry entry = AllocBase<Entry>::type_default;
    IterHint hint;
    bool found = writer_->index().first(0, entry, hint);
    unsigned occupancy = writer_->slotTable().header()->occupancy();
    if (!found) return walkOccupiedSlotsEpilogue(occupancy);
    unsigned n = 1;
    if (occupancy == 0) return walkOccupiedSlotsWrong(1, 0);
    for (;;) {
      auto key = entry.fwkKey();
      if (!writer_->next(key, entry, hint)) return walkOccupiedSlotsEpilogue(occupancy);
      if (++n > occupancy) return walkOccupiedSlotsWrong(n, occupancy);
    }
  }

  // The free list from its head. Only indexes below both the slot count and
  // the capacity the marks were sized for are marked, so a damaged header
  // cannot make the walk write past them.
  bool walkFreeSlots() {
    VARO_TRACE(5, "starting");
    auto& slots = writer_->slotTable();
    auto const* header = slots.header();
    unsigned count = header->numSlots().value;
    unsigned last = kNoSlot;
    for (unsigned i = header->freeListHead(); i != kNoSlot;) {
      VARO_TRACE(9, "walking slotIndex: {}", i);
      if (i >= count || i >= free_.size()) return walkFreeSlotsOutOfBounds(i);
      if (free_[i]) return walkFreeSlotsDuplicate(i);
      ++freeCount_;
      free_.set(i);
      last = i;
      if constexpr (Ops::kNotifications) {
        auto const& channel = writer_->notificationWriter();
        unsigned p = positionOf(channel, i);
        if (p != kNone) {
          if (p >= channel.ringCount()) return walkFreeSlotsBaldoOutOfRange(i, p);
          unsigned named = channel.ringSlot(p);
          if (named != i) return walkFreeSlotsBaldoSlotWrong(i, named, p);
        }
      }
      auto const* slot = slots.slots()[i];
      Varo::SlotLink pair = loadLink(&slot->head, std::memory_order_relaxed);
      if (pair.control & kPublished) return walkFreeSlotsNotEmpty(i);
      // Bit 1 is set only inside a value copy, which a free slot never
      // has: taken as it is, the slot would send readers to the lookaside.
      if (pair.control & kCopying) return walkFreeSlotsBadControl(i, pair.control);
      i = pair.link & kUnmarked;
    }
    slots.lastFreeSlotIs(last);
    return walkFreeSlotsEpilogue();
  }

  // A slot the index returns: seen once, published, not in a rewrite, and
  // the sole owner of its notification position.
  void markOccupied(unsigned slot) {
    VARO_TRACE(9, "slotIndex: {}", slot);
    if (slot >= occupied_.size()) {
      VARO_THROW(Dulo::CorruptionDetectedException, "slot:{} beyond the validated capacity:{}",
                 slot, occupied_.size());
    }
    if (occupied_[slot]) throwDuplicateSlot(slot);
    ++occupiedCount_;
    occupied_.set(slot);
    std::uint32_t control =
        loadControl(&writer_->slotTable().slots()[slot]->head, std::memory_order_relaxed);
    if (!(control & kPublished)) throwMissingOccupied(control);
    if (control & kCopying) throwStuckLookaside(control);
    if constexpr (!Ops::kNotifications) {
      traceNoNotification(slot);
    } else {
      auto const& channel = writer_->notificationWriter();
      unsigned p = positionOf(channel, slot);
      if (p == kNone) {
        traceNoNotification(slot);
        return;
      }
      unsigned count = channel.ringCount();
      if (p >= count) throwBadBaldoIndex(slot, p, count);
      unsigned named = channel.ringSlot(p);
      if (named != slot) throwBadNotification(slot, p, named);
      if (p >= position_.size()) throwBadBaldoIndex(slot, p, position_.size());
      if (position_[p]) throwDuplicateBaldoPos(slot, p);
      position_.set(p);
      ++positionCount_;
    }
  }

 private:
  static constexpr char const* kTraceComponent = "Validator";

  // Traced in the function that caught it.
  template <class E>
  void caught(E const& e, char const* function) {
    reason_ = e.msg();
    VARO_TRACE_AS(function, 0, "caught: {}", reason_);
  }

  template <class Channel>
  static unsigned positionOf(Channel const& channel, unsigned slot) {
    if (slot >= channel.positionMapSize()) return kNone;
    unsigned v = channel.positionMapValue(slot);
    return v ? v - 1 : kNone;
  }

  // Every position in use against the slots.
  bool scanPositions() {
    auto const& channel = writer_->notificationWriter();
    auto const& slots = writer_->slotTable();
    unsigned numSlots = slots.numSlots();
    std::uint64_t start = channel.corralStart();
    std::uint64_t end = channel.corralEnd();
    for (unsigned i = 0; i < channel.ringCount(); ++i) {
      unsigned s = channel.ringSlot(i);
      std::uint64_t q = channel.ringSequence(i);
      unsigned p = s == kNone ? kNone : positionOf(channel, s);
      if (start != 0 && q >= start && (end == 0 || q <= end)) {
        if (p == i) return doValidateInCorral(i, q, s, p);
        continue;
      }
      bool claimed = i < position_.size() && position_[i];
      if (s == kNone) {
        if (claimed) return doValidateActiveTombstone(i);
        continue;
      }
      if (!claimed && s < numSlots &&
          (loadControl(&slots.slots()[s]->head, std::memory_order_relaxed) & kPublished)) {
        return doValidateOccupied(i, s);
      }
      if (p != i) return doValidateWrongBaldoSlot(i, q, s, p);
    }
    return true;
  }

  Writer* writer_ = nullptr;
};

}  // namespace Varo

#undef VARO_TRACE_FILE
