/*
 * Encodes and decodes Protobuf wire data through cursors over a byte buffer that can grow up to a
 * fixed ceiling. Tags and length prefixes are built on varints, and skipping a value reads them
 * back with the same routines. Bounds are checked before input is consumed, and malformed input
 * ends in a PbReadException. A length-delimited record is written in order: reserve the prefix,
 * write the body, then fill in the prefix through the cursor kept from the first step.
 */
#include "platform/DuloPb.h"

#include <new>

#include "platform/Vorl.h"

namespace Dulo {

// ------------------------------------------------------------- buffers

CircularBuffer::CircularBuffer(std::size_t capacity, std::size_t maxCapacity)
    : bytes_(capacity ? new std::uint8_t[capacity] : nullptr),
      capacity_(capacity),
      maxCapacity_(maxCapacity < capacity ? capacity : maxCapacity) {}

CircularBuffer::~CircularBuffer() = default;

// Doubles the capacity up to the ceiling: with a maximum of 100, 48 becomes 96, then 100, and the
// next call returns false. A failed allocation also returns false and leaves the old bytes in
// place.
bool CircularBuffer::grow() {
  if (capacity_ >= maxCapacity_) return false;
  // Comparing with half the maximum keeps the doubling from overflowing.
  std::size_t next = capacity_ > maxCapacity_ / 2 ? maxCapacity_ : capacity_ * 2;
  if (next == 0) next = 64;
  if (next > maxCapacity_) next = maxCapacity_;
  std::unique_ptr<std::uint8_t[]> bigger(new (std::nothrow) std::uint8_t[next]);
  if (!bigger) return false;
  // Copies the whole old capacity, since the write position is not consulted here.
  if (capacity_) std::memcpy(bigger.get(), bytes_.get(), capacity_);
  bytes_ = std::move(bigger);
  capacity_ = next;
  return true;
}

ReadBufferItr ReadBufferItr::window(std::size_t len) const {
  if (len > remaining()) Pb::throwPbReadException();
  return ReadBufferItr(data_ + currentIdx_, len);
}

void ReadBufferItr::advance(std::size_t n) {
  if (n > remaining()) Pb::throwPbReadException();
  currentIdx_ += n;
}

void WriteBufferItr::growForWrite() {
  if (!buffer_) RuntimeException::throwException("Buffer out of space. Cannot grow");
  if (!buffer_->grow()) throwCircularBufferOutOfSpaceException();
  // Growing replaced the storage, so pointers into the old array are dead by now.
  refresh();
  if (currentIdx_ >= limit_) Vorl::standardAssertFail("valid()", "Dulo/BufferItr", __LINE__, "");
}

namespace Pb {

void throwPbReadException() {
  PbReadException::throwException("Unexpected error when reading Protobuf bytes");
}

// ------------------------------------------------------------- varints

void writeVarint(WriteBufferItr& cursor, std::uint64_t value) {
  // Low seven bits go first, with the top bit marking that more follow: 300 is written as 0xAC,
  // 0x02.
  while (value >= 0x80) {
    cursor.putByte(static_cast<std::uint8_t>(value | 0x80));
    value >>= 7;
  }
  cursor.putByte(static_cast<std::uint8_t>(value));
}

// The cursor moves only once a whole varint is read. Overlong forms such as 0x80 0x00 are accepted
// as 0, which padded length prefixes depend on.
std::uint64_t readVarint(ReadBufferItr& cursor) {
  std::size_t const available = cursor.remaining();
  std::uint8_t const* const p = cursor.data_ + cursor.currentIdx_;
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < kMaxVarintBytes; ++i) {
    if (i == available) throwPbReadException();  // ends inside the varint
    std::uint8_t const b = p[i];
    // The tenth byte holds bit 63 alone.
    if (i == kMaxVarintBytes - 1 && b > 1) throwPbReadException();
    value |= static_cast<std::uint64_t>(b & 0x7f) << (7 * i);
    if (!(b & 0x80)) {
      cursor.currentIdx_ += i + 1;
      return value;
    }
  }
  throwPbReadException();  // unreachable: the tenth byte has no continuation
}

void writeDouble(WriteBufferItr& cursor, double value) {
  std::uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  // Shifting fixes the order at least significant byte first, whatever the host's byte order.
  for (int i = 0; i < 8; ++i) cursor.putByte(static_cast<std::uint8_t>(bits >> (8 * i)));
}

double readDouble(ReadBufferItr& cursor) {
  if (cursor.remaining() < 8) throwPbReadException();
  std::uint8_t const* const p = cursor.data_ + cursor.currentIdx_;
  std::uint64_t bits = 0;
  for (int i = 0; i < 8; ++i) bits |= static_cast<std::uint64_t>(p[i]) << (8 * i);
  cursor.currentIdx_ += 8;
  double value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

// ---------------------------------------------------------------- tags

void writeTag(WriteBufferItr& cursor, std::uint32_t field, PbWireType wireType) {
  writeVarint(cursor, tagOf(field, wireType));
}

// Splits the varint into field number and wire type: 0x08 is field 1, type 0. A field number out
// of range puts the cursor back before throwing.
PbTag readTag(ReadBufferItr& cursor) {
  std::size_t const start = cursor.currentIdx_;
  std::uint64_t const tag = readVarint(cursor);
  std::uint64_t const field = tag >> 3;
  if (field == 0 || field > kMaxFieldNumber) {
    cursor.currentIdx_ = start;
    throwPbReadException();
  }
  return PbTag{static_cast<std::uint32_t>(field), static_cast<PbWireType>(tag & 7)};
}

namespace {

// One value that is not a group.
void skipScalar(ReadBufferItr& c, PbWireType wireType) {
  switch (wireType) {
    case PbWireType::varint:
      readVarint(c);
      return;
    case PbWireType::fixed64:
      c.advance(8);
      return;
    case PbWireType::lengthDelimited:
      // The prefix is consumed first, and its length is already checked against the bytes that
      // remain after it.
      c.advance(readInitMsgLen(c));
      return;
    case PbWireType::fixed32:
      c.advance(4);
      return;
    default:
      // An end-group tag with no open group lands here too.
      throwPbReadException();
  }
}

}  // namespace

void skip(ReadBufferItr& cursor, PbWireType wireType) {
  ReadBufferItr c = cursor;  // the cursor moves only past a whole value
  if (wireType != PbWireType::startGroup) {
    skipScalar(c, wireType);
  } else {
    // Nested groups are counted, not recursed into, so no input can exhaust
    // the stack.
    for (std::size_t depth = 1; depth != 0;) {
      PbTag const tag = readTag(c);
      if (tag.wireType == PbWireType::startGroup)
        ++depth;
      else if (tag.wireType == PbWireType::endGroup)
        --depth;
      else
        skipScalar(c, tag.wireType);
    }
  }
  cursor.currentIdx_ = c.currentIdx_;
}

// ----------------------------------------------------- length prefixes

WriteBufferItr beginLenDelimited(WriteBufferItr& cursor) {
  WriteBufferItr lengthCursor = cursor;
  // A padded zero, so that a prefix left open by a failed write still parses.
  for (std::size_t i = 0; i + 1 < kLenPrefixBytes; ++i) cursor.putByte(0x80);
  cursor.putByte(0);
  return lengthCursor;
}

void endLenDelimited(WriteBufferItr lengthCursor, std::uint64_t byteCount) {
  // Each prefix byte carries seven bits; a larger count is refused before the placeholder is
  // touched.
  if (byteCount >> (7 * kLenPrefixBytes))
    RuntimeException::throwException("Protobuf record too long for its length prefix");
  // Writing the body may have grown the buffer since this cursor was copied.
  lengthCursor.refresh();
  for (std::size_t i = 0; i + 1 < kLenPrefixBytes; ++i) {
    // Keeps the continuation bit even on empty high groups, so the prefix fills its reserved
    // width: in four bytes, 300 would be AC 82 80 00.
    lengthCursor.putByte(static_cast<std::uint8_t>(byteCount | 0x80));
    byteCount >>= 7;
  }
  lengthCursor.putByte(static_cast<std::uint8_t>(byteCount));
}

std::size_t readInitMsgLen(ReadBufferItr& cursor) {
  std::size_t const start = cursor.currentIdx_;
  std::uint64_t const len = readVarint(cursor);
  // Compared at 64 bits, before the narrowing below could cut a huge length down to a plausible
  // one.
  if (len > cursor.remaining()) {
    cursor.currentIdx_ = start;
    throwPbReadException();
  }
  return static_cast<std::size_t>(len);
}

}  // namespace Pb
}  // namespace Dulo
