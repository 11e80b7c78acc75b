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
// What it needs of its writer:
//   slotTable(), index(), next(key, entry, hint), capacity(), rootPath()
//   notificationWriter(), in the tables with a notification channel:
//     validate(fenixId, maxNumSlots, reason) -> bool
//     ringCount(), ringCapacity()          positions in use, positions held
//     ringSlot(pos)                        slot a position names, 0xffffffff
//                                          for a tombstone
//     ringSequence(pos)                    its 64-bit sequence
//     positionMapSize(), positionMapValue(slot)
//                                          a slot's position + 1, 0 for none
//     corralStart(), corralEnd()           sequences; a start of 0 is no
//                                          corral, an end of 0 is open
#pragma once

#include <cstdint>

#include "Varo/SlotTable.h"
#include "VaroCore/HashMapCommon.h"
#include "base/Trace.h"
#include "platform/VaroCore.h"

#define VARO_VAL_TRACE(level, function, ...)                                                 \
  do {                                                                                       \
    if (::Dulo::traceEnabled(this->debugHandler(), (level)))                                 \
      ::Dulo::fmtrace(this->debugHandler(), (level), "Varo/Validator", (function), __LINE__, \
                      "Validator", __VA_ARGS__);                                             \
  } while (0)

namespace Varo {

template <class Ops>
class VaroWriter;

template <class Ops, class Writer = VaroWriter<Ops>>
class Validator : public ValidatorCommon {
 public:
  using Entry = typename Ops::ValueType;
  static constexpr unsigned kNone = 0xffffffffu;

  Validator(Dulo::Platform::DebugHandler& handler, unsigned capacity)
      : ValidatorCommon(handler, capacity) {}

  void writerIs(Writer& writer) { writer_ = &writer; }

  // One run: true, or false with the reason.
  bool validate(unsigned fenixId) {
    try {
      if (doValidate(fenixId)) return true;
    } catch (Dulo::CorruptionDetectedException const& e) {
      caught(e);
    } catch (Dulo::MemoryResourceException const& e) {
      caught(e);
    }
    VARO_VAL_TRACE(0, "validate", "Varo {} validation failed: {}", writer_->rootPath(), reason_);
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
    VARO_VAL_TRACE(5, "walkOccupiedSlots", "starting");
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
    VARO_VAL_TRACE(5, "walkFreeSlots", "starting");
    auto& slots = writer_->slotTable();
    auto const* header = slots.header();
    unsigned count = header->numSlots().value;
    unsigned last = kNoSlot;
    for (unsigned i = header->freeListHead(); i != kNoSlot;) {
      VARO_VAL_TRACE(9, "walkFreeSlots", "walking slotIndex: {}", i);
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
    VARO_VAL_TRACE(9, "markOccupied", "slotIndex: {}", slot);
    if (slot >= occupied_.size()) {
      Dulo::fmthrow<Dulo::CorruptionDetectedException>(
          "Validator", "Varo/Validator", "markOccupied", __LINE__,
          "slot:{} beyond the validated capacity:{}", slot, occupied_.size());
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
  template <class E>
  void caught(E const& e) {
    reason_ = e.msg();
    VARO_VAL_TRACE(0, "validate", "caught: {}", reason_);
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

#undef VARO_VAL_TRACE
