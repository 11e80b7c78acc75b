// Dulo::Pb: the protocol-buffer wire primitives the generated codecs are
// written over, and the read and write cursors they run on.
//
// Wire form. A tag is the varint of (field number << 3) | wire type, the
// field number at most 29 bits. A varint is the value in groups of seven bits,
// low group first, the top bit of each byte set while more follow: at most ten
// bytes, holding at most 64 bits. A fixed 64-bit value (a double) is eight
// little-endian bytes, a fixed 32-bit value four. A length-delimited value is
// a varint byte count followed by that many bytes; a nested record is one.
//
// Length prefixes. A record's prefix is reserved before its fields are
// written and filled in once their length is known, so it always takes
// kLenPrefixBytes bytes: the count as a varint padded with continuation bits,
// which every reader of the wire form accepts.
//
// Reading never passes the end of a cursor's window: a varint, a length or a
// value that would run past it raises PbReadException before any byte beyond
// is touched, and the cursor stays where it was. A record is read through a
// cursor over exactly its bytes (readRecord), so a nested record can never
// reach into what follows it in its parent.
//
// Writing goes through a write cursor over a growable CircularBuffer or over
// fixed memory; a cursor at its limit grows its buffer. Nothing already
// written is taken back when a write fails.
//
// Cursors are plain values owned by their caller; nothing here has shared or
// static state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <type_traits>

#include "platform/Dulo.h"

namespace Dulo {

// ------------------------------------------------------------- buffers

// The growable output buffer of a write cursor: one block of bytes that
// grow() at least doubles, up to an optional ceiling.
class CircularBuffer {
 public:
  static constexpr std::size_t kNoLimit = std::numeric_limits<std::size_t>::max();

  explicit CircularBuffer(std::size_t capacity = 256, std::size_t maxCapacity = kNoLimit);
  CircularBuffer(CircularBuffer const&) = delete;
  CircularBuffer& operator=(CircularBuffer const&) = delete;
  virtual ~CircularBuffer();

  std::uint8_t* data() { return bytes_.get(); }
  std::size_t capacity() const { return capacity_; }
  std::size_t maxCapacity() const { return maxCapacity_; }

  // Enlarges the block, keeping its bytes. False, changing nothing, when it is
  // at its ceiling or memory is short. After true there is room behind every
  // byte that was in the block before.
  virtual bool grow();

 protected:
  std::unique_ptr<std::uint8_t[]> bytes_;
  std::size_t capacity_;
  std::size_t maxCapacity_;
};

// A read cursor: the window data_[0, len_) and the index of the next byte.
struct ReadBufferItr {
  std::uint8_t const* data_ = nullptr;
  std::size_t currentIdx_ = 0;
  std::size_t len_ = 0;

  ReadBufferItr() = default;
  ReadBufferItr(void const* data, std::size_t len)
      : data_(static_cast<std::uint8_t const*>(data)), len_(len) {}

  std::size_t remaining() const { return currentIdx_ < len_ ? len_ - currentIdx_ : 0; }
  bool atEnd() const { return currentIdx_ >= len_; }
  // A cursor over the next len bytes, which must lie inside this window.
  ReadBufferItr window(std::size_t len) const;
  // Moves past n bytes, which must lie inside this window.
  void advance(std::size_t n);
};

// A write cursor: bytes go to base_[currentIdx_], and past limit_ the cursor
// grows buffer_ (without a buffer it cannot grow).
struct WriteBufferItr {
  CircularBuffer* buffer_ = nullptr;
  std::uint8_t* base_ = nullptr;
  std::size_t currentIdx_ = 0;
  std::size_t limit_ = 0;

  WriteBufferItr() = default;
  explicit WriteBufferItr(CircularBuffer& buffer)
      : buffer_(&buffer), base_(buffer.data()), limit_(buffer.capacity()) {}
  // Fixed memory: writing past len raises.
  WriteBufferItr(void* data, std::size_t len)
      : base_(static_cast<std::uint8_t*>(data)), limit_(len) {}

  void putByte(std::uint8_t b) {
    if (currentIdx_ >= limit_) growForWrite();
    base_[currentIdx_++] = b;
  }
  // Takes base and limit from the buffer again: a copy of a cursor whose
  // buffer another copy has grown holds a stale base.
  void refresh() {
    if (buffer_) {
      base_ = buffer_->data();
      limit_ = buffer_->capacity();
    }
  }
  // The bytes written so far are base_[0, currentIdx_).
  std::uint8_t const* data() const { return base_; }
  std::size_t size() const { return currentIdx_; }

 private:
  void growForWrite();
};

namespace Pb {

enum class PbWireType : std::uint32_t {
  varint = 0,
  fixed64 = 1,
  lengthDelimited = 2,
  startGroup = 3,
  endGroup = 4,
  fixed32 = 5,
};

inline constexpr std::uint32_t kMaxFieldNumber = (1u << 29) - 1;
inline constexpr std::size_t kMaxVarintBytes = 10;
inline constexpr std::size_t kLenPrefixBytes = 5;

// Raises PbReadException "Unexpected error when reading Protobuf bytes".
[[noreturn]] void throwPbReadException();

// ------------------------------------------------------------- varints

void writeVarint(WriteBufferItr& cursor, std::uint64_t value);
std::uint64_t readVarint(ReadBufferItr& cursor);

template <class T>
inline constexpr bool isPbUnsigned =
    std::is_integral_v<T> && std::is_unsigned_v<T> && !std::is_same_v<T, bool>;

void writeDouble(WriteBufferItr& cursor, double value);
double readDouble(ReadBufferItr& cursor);

// Unsigned integers as varints, double as fixed 64-bit.
template <class T>
void write(WriteBufferItr& cursor, T value) {
  static_assert(isPbUnsigned<T> || std::is_same_v<T, double>, "no wire form for this type");
  if constexpr (std::is_same_v<T, double>)
    writeDouble(cursor, value);
  else
    writeVarint(cursor, value);
}

// The counterpart of write, and bool (any non-zero varint is true). A varint
// wider than T raises rather than being cut to T.
template <class T>
T read(ReadBufferItr& cursor) {
  static_assert(isPbUnsigned<T> || std::is_same_v<T, double> || std::is_same_v<T, bool>,
                "no wire form for this type");
  if constexpr (std::is_same_v<T, double>) {
    return readDouble(cursor);
  } else if constexpr (std::is_same_v<T, bool>) {
    return readVarint(cursor) != 0;
  } else {
    std::size_t const start = cursor.currentIdx_;
    std::uint64_t const v = readVarint(cursor);
    if (v > std::numeric_limits<T>::max()) {
      cursor.currentIdx_ = start;
      throwPbReadException();
    }
    return static_cast<T>(v);
  }
}

// ---------------------------------------------------------------- tags

struct PbTag {
  std::uint32_t field;
  PbWireType wireType;
};

constexpr std::uint32_t tagOf(std::uint32_t field, PbWireType wireType) {
  return (field << 3) | static_cast<std::uint32_t>(wireType);
}

void writeTag(WriteBufferItr& cursor, std::uint32_t field, PbWireType wireType);
// Raises for field number 0, which the wire form does not have (zeroed
// bytes would otherwise pass for a record of unknown fields), and for one
// wider than 29 bits, which a 32-bit cut would alias to a small one.
PbTag readTag(ReadBufferItr& cursor);

// Passes over one field value of the given wire type (a group up to and with
// its end tag); an end tag alone and wire types 6 and 7 raise.
void skip(ReadBufferItr& cursor, PbWireType wireType);

// ----------------------------------------------------- length prefixes

// Reserves a length prefix at the cursor and moves the cursor behind it;
// the result is a cursor on the reserved place for endLenDelimited.
WriteBufferItr beginLenDelimited(WriteBufferItr& cursor);
// Fills the prefix that beginLenDelimited reserved with the byte count.
void endLenDelimited(WriteBufferItr lengthCursor, std::uint64_t byteCount);

// Reads a length prefix and moves the cursor behind it; the count it answers
// never runs past the cursor's window.
std::size_t readInitMsgLen(ReadBufferItr& cursor);

// A whole record: its prefix, then what fields(cursor) writes.
template <class Fields>
void writeRecord(WriteBufferItr& cursor, Fields&& fields) {
  WriteBufferItr const lengthCursor = beginLenDelimited(cursor);
  std::size_t const start = cursor.currentIdx_;
  fields(cursor);
  endLenDelimited(lengthCursor, cursor.currentIdx_ - start);
}

// A whole record: its prefix, then field(recordCursor, fieldNumber, wireType)
// for each tag, with the record's own cursor standing behind the tag. The
// cursor moves behind the record only once every field has been read; when a
// field raises it stands behind the prefix.
template <class Field>
void readRecord(ReadBufferItr& cursor, Field&& field) {
  std::size_t const len = readInitMsgLen(cursor);
  ReadBufferItr record = cursor.window(len);
  while (!record.atEnd()) {
    PbTag const tag = readTag(record);
    field(record, tag.field, tag.wireType);
  }
  cursor.currentIdx_ += len;
}

// The fields of a record of unsigned numbers: field i + 1 holds the i-th
// number as a varint of its own width.
template <class... U>
void writeNumbers(WriteBufferItr& cursor, U const&... numbers) {
  std::uint32_t field = 0;
  ((writeTag(cursor, ++field, PbWireType::varint), write<U>(cursor, numbers)), ...);
}

// A whole record of such fields, read into the numbers; unknown fields are
// skipped, a known one of another wire type raises.
template <class... U>
void readNumbers(ReadBufferItr& cursor, U&... numbers) {
  readRecord(cursor, [&](ReadBufferItr& record, std::uint32_t field, PbWireType wireType) {
    if (field == 0 || field > sizeof...(U)) return skip(record, wireType);
    if (wireType != PbWireType::varint) throwPbReadException();
    std::uint32_t i = 0;
    ((++i == field ? (void)(numbers = read<U>(record)) : (void)0), ...);
  });
}

}  // namespace Pb
}  // namespace Dulo
