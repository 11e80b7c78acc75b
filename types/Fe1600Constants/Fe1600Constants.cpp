#include "types/Fe1600Constants/Fe1600Constants.h"

namespace Hardware::Vede {

namespace {
// An SBUS address is the low half of the 64-bit value; the high half is 0.
CmicSbusAddr addressOf(std::uint32_t address) { return CmicSbusAddr(address); }
}  // namespace

// The base rules. Every operand comes through the object's own virtual
// accessors; the arithmetic wraps in 32 bits, and no index is checked.

std::uint32_t FeMcastTableMemory::tableSizeBytes() const {
  return tableSizeEntries() * std::uint32_t(entrySizeBytes());
}

// Consecutive arrays of tableSizeEntries addresses each: the array index
// chooses the array, the entry index the entry in it.
CmicSbusAddr FeMcastTableMemory::sbusAddress(std::uint8_t arrayIndex,
                                             std::uint32_t entryIndex) const {
  return addressOf(baseAddress() + arrayIndex * tableSizeEntries() + granularity() * entryIndex);
}

std::uint32_t FeMcastTableUpdateMemory::tableSizeBytes() const {
  return tableSizeEntries() * entrySizeBytes();
}

CmicSbusAddr FeMcastTableUpdateMemory::sbusAddress(std::uint32_t entryIndex) const {
  return addressOf(baseAddress() + granularity() * entryIndex);
}

// The Fe1600 memories have fixed address rules of their own, which use
// neither the base address nor the granularity.

CmicSbusAddr Fe1600McastTableMemory::sbusAddress(std::uint8_t arrayIndex,
                                                 std::uint32_t entryIndex) const {
  return addressOf(0x50200000u + (std::uint32_t(arrayIndex) << 16) + entryIndex);
}

CmicSbusAddr Fe1600McastTableUpdateMemory::sbusAddress(std::uint32_t entryIndex) const {
  return addressOf(0x41200000u + entryIndex);
}

}  // namespace Hardware::Vede
