/*
 * Formats, checks and prints the common header of a slot file, counts slots by size class, and
 * writes the marker that reports a corrupt table. The header's constructor and validate() work as
 * a pair: the release store of the magic word in one meets the acquire load in the other, so the
 * fields can be read once the magic matches. SlotCounters keeps a bit mask in step with its
 * counts, which gives the highest class in use without a scan.
 */
#include "platform/Varo.h"

#include <atomic>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace Varo {

namespace {
// What the common header traces as.
constexpr char const* kComponent = "SlotHeaderCommon";
}  // namespace

SlotHeaderCommon::SlotHeaderCommon(Dulo::Platform::DebugHandler&, unsigned short headerSize,
                                   unsigned formatArg, unsigned entrySize, unsigned slotSize,
                                   unsigned minSize, unsigned maxSize, unsigned flags,
                                   unsigned fenixId, Dulo::String const& entryTypeName,
                                   unsigned valueSize, unsigned creationId) {
  // The header lies in shared memory that readers may already map: every
  // word is stored as a whole, the magic word last.
  auto* words = reinterpret_cast<std::uint32_t*>(this);
  // Drops any magic word left from before, as validate() refuses a header without it.
  storeShared<std::uint64_t>(&magic_, 0);
  // Clears words 2 to 151, the rest of the 608 bytes, so that fields not set below, such as
  // occupancy_ and scratchpad_, start at zero.
  for (unsigned i = 2; i < kSize / 4; ++i) storeShared<std::uint32_t>(words + i, 0);
  storeShared<std::uint16_t>(&headerSize_, headerSize);
  storeShared<std::uint32_t>(&formatArg_, formatArg);
  storeShared<std::uint32_t>(&fenixId_, fenixId);
  storeShared<std::uint32_t>(&entrySize_, entrySize);
  storeShared<std::uint32_t>(&slotSize_, slotSize);
  storeShared<std::uint32_t>(&minSize_, minSize);
  storeShared<std::uint32_t>(&maxSize_, maxSize);
  storeShared<std::uint32_t>(&maxSizeShared_, maxSize);
  storeShared<std::uint32_t>(&valueSize_, valueSize);
  storeShared<std::uint32_t>(&flagsArg_, flags);
  char name[kNameBytes] = {};
  // Copies at most 255 bytes into the zeroed buffer, so a longer name is cut and still ends in a
  // NUL.
  std::memcpy(name, entryTypeName.data(), std::min<std::size_t>(entryTypeName.size(), kNameBytes - 1));
  storeWords(entryTypeName_, name, kNameBytes);
  storeShared<std::uint8_t>(&flags_, static_cast<std::uint8_t>(flags & 0xff));
  storeShared<std::uint32_t>(&freeListHead_, 0xbfffffffu);
  storeShared<std::uint32_t>(&maxNumSlots_, minSize);
  storeShared<std::uint32_t>(&creationId_, creationId);
  // Relaxed order is enough, because the release store of the magic word that follows covers this
  // store too.
  storeVersioned(&numSlots_, {0, minSize}, std::memory_order_relaxed);
  storeShared<std::uint64_t>(&magic_, kMagic, std::memory_order_release);
}

bool SlotHeaderCommon::validate(Dulo::Platform::DebugHandler&, unsigned short headerSize,
                                unsigned fileSize, SharedMem::FenixId fenixId,
                                Dulo::String& reason) const {
  auto fail = [&](Dulo::String text) {
    reason = std::move(text);
    return false;
  };
  // Has to come first: in a shorter file the loads below would reach past the end.
  if (fileSize < kSize) {
    return fail(
        DULO_TRACESTR(kComponent, "file of {} bytes holds no header of {} bytes", fileSize, kSize));
  }
  std::uint64_t magic = loadShared(&magic_, std::memory_order_acquire);
  if (magic != kMagic) return fail(DULO_TRACESTR(kComponent, "bad magic:{:#x}", magic));
  unsigned size = loadShared(&headerSize_);
  if (size != headerSize) {
    return fail(DULO_TRACESTR(kComponent, "bad header size:{} wanted:{}", size, headerSize));
  }
  SharedMem::FenixId fenix(loadShared(&fenixId_));
  if (fenix.value != fenixId.value) {
    return fail(DULO_TRACESTR(kComponent, "fenix id of file:{} expected:{}", fenix, fenixId));
  }
  return true;
}

// Each field is loaded on its own, so the text can mix values of different moments while a writer
// is at work.
Dulo::String SlotHeaderCommon::toString() const {
  char name[kNameBytes];
  loadWords(name, entryTypeName_, kNameBytes);
  name[kNameBytes - 1] = 0;
  auto numSlots = loadVersioned(&numSlots_, std::memory_order_relaxed);
  return Dulo::String(fmt::format(
      "entry:{} headerSize:{} entrySize:{} slotSize:{} minSize:{} maxSize:{} flags:{:#x} "
      "fenix:{} creationId:{} runtimeFlags:{:#x} occupancy:{} maxOccupancy:{} "
      "freeListHead:{:#x} numSlots:{} maxNumSlots:{} scratchpad:{:#x}",
      name, loadShared(&headerSize_), loadShared(&entrySize_), loadShared(&slotSize_),
      loadShared(&minSize_), loadShared(&maxSize_), loadShared(&flags_),
      SharedMem::FenixId(loadShared(&fenixId_)), loadShared(&creationId_),
      loadShared(&runtimeFlags_), loadShared(&occupancy_), loadShared(&maxOccupancy_),
      loadShared(&freeListHead_), numSlots, loadShared(&maxNumSlots_),
      loadShared(reinterpret_cast<std::uint64_t const*>(&scratchpad_))));
}

// The shift is log2 of count, rounded down: 170 is halved seven times to reach 1, which gives 7.
// Counts of 0 and 1 give 0.
SlotCounters::SlotCounters(Dulo::Platform::DebugHandler& handler, std::uint32_t count)
    : handler_(&handler), shift_(0) {
  while (count > 1) {
    count >>= 1;
    ++shift_;
  }
}

// The class is the bit length of the shifted index. With shift 7, slot 100 falls in class 0 and
// slot 300 in class 2, as 300 >> 7 is 2.
unsigned SlotCounters::classOf(std::uint32_t slotIndex, unsigned shift) {
  std::uint32_t v = slotIndex >> shift;
  unsigned cls = 0;
  while (v) {
    v >>= 1;
    ++cls;
  }
  return cls;
}

void SlotCounters::add(std::uint32_t slotIndex) {
  unsigned cls = classOf(slotIndex, shift_);
  ++counts_[cls];
  // A bit is set exactly while its class has a count above zero; largestOccupied() relies on this.
  mask_ |= 1u << cls;
}

void SlotCounters::remove(std::uint32_t slotIndex) {
  unsigned cls = classOf(slotIndex, shift_);
  // The count is unsigned, so taking one from zero would wrap to a huge value.
  if (counts_[cls] == 0) {
    DULO_ASSERT("SlotCounters", "slot {} removed from empty class {}", slotIndex, cls);
  }
  if (--counts_[cls] == 0) mask_ &= ~(1u << cls);
}

std::uint32_t SlotCounters::largestOccupied() const {
  // Also keeps zero from __builtin_clz, whose result is undefined for it.
  if (!mask_) return 0;
  // With shift 7 and slot 300 the highest, top is 2 and the bound is 2^9 = 512.
  unsigned top = 31 - static_cast<unsigned>(__builtin_clz(mask_));
  // Class c holds the indexes below 2^(c + shift) (class 0: below 2^shift).
  std::uint64_t bound = std::uint64_t{1} << (top + shift_);
  // A bound of 2^32 does not fit the result, so it is capped.
  return bound > 0xffffffffull ? 0xffffffffu : static_cast<std::uint32_t>(bound);
}

void throwNoPermissionException() {
  Dulo::NoPermissionException::throwException("no permission to change a Varo table");
}

namespace Util {

namespace {
// Atomic, so one thread may set a flag while others read it; neither flag affects the other.
std::atomic<bool> physicalDut{false};
std::atomic<bool> strict{false};
}  // namespace

Dulo::String writeCorruptionFile(Mem::OxuRootPath const& root, Dulo::String const& reason) {
  Dulo::String error;
  bool another = false;
  int fd = Mem::createAfresh(root, "corruption-detected", error, &another);
  if (another) return {};  // another reader's, made just now: the marker is there
  if (fd < 0) return error;
  // A partial write counts as a failure too.
  bool ok = ::write(fd, reason.data(), reason.size()) == static_cast<ssize_t>(reason.size());
  // Saved before close(), which may change errno.
  int err = errno;
  ::close(fd);
  if (!ok) {
    return Dulo::String(fmt::format("cannot write {}: {}", root.file("corruption-detected"),
                                    std::strerror(err)));
  }
  return {};
}

bool runningOnPhysicalDut() { return physicalDut.load(); }
void runningOnPhysicalDutIs(bool on) { physicalDut = on; }
bool strictValidation() { return strict.load(); }
void strictValidationIs(bool on) { strict = on; }

}  // namespace Util

}  // namespace Varo
