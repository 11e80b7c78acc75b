/*
 * Checks the protobuf readers and writers against fixed bytes, malformed input and protoc's own
 * decoder. Writers run on a cursor through encode and are compared as hex; readers run on a cursor
 * from Input, and the tests check its final index as well as the value. That index matters because
 * a failed primitive read must leave the cursor at its start, while a failed record read leaves it
 * just behind the length prefix. Records carry a five-byte prefix that is reserved before the
 * fields and filled in after them.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "platform/DuloPb.h"
#include "support/PbBytes.h"
#include "support/Protoc.h"

namespace {

using PbTest::Bytes;
using Dulo::ReadBufferItr;
using Dulo::WriteBufferItr;
using Dulo::Pb::PbReadException;
using Dulo::Pb::PbWireType;
namespace Pb = Dulo::Pb;

using PbTest::encode;
using PbTest::hex;
using PbTest::Input;

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

TEST(PbVarint, GoldenBytesAndRoundTrip) {
  struct Case {
    std::uint64_t value;
    Bytes bytes;
  };
  // Each byte carries seven bits, lowest first, with the top bit set when more follow. For 300 the
  // low seven bits are 0x2c, sent as 0xac, and 300 >> 7 = 2 is the last byte. The pairs 127/128
  // and 16383/16384 sit on either side of a length change; the maximum takes ten bytes, since nine
  // carry only 63 bits.
  Case const cases[] = {
      {0, {0x00}},
      {1, {0x01}},
      {127, {0x7f}},
      {128, {0x80, 0x01}},
      {300, {0xac, 0x02}},
      {2048, {0x80, 0x10}},
      {16383, {0xff, 0x7f}},
      {16384, {0x80, 0x80, 0x01}},
      {0xffffffffu, {0xff, 0xff, 0xff, 0xff, 0x0f}},
      {0x100000000ull, {0x80, 0x80, 0x80, 0x80, 0x10}},
      {kU64Max, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}},
  };
  for (auto const& c : cases) {
    EXPECT_EQ(hex(encode([&](WriteBufferItr& w) { Pb::write<unsigned long long>(w, c.value); })),
              hex(c.bytes))
        << c.value;
    Input in(c.bytes);
    ReadBufferItr r = in.cursor();
    EXPECT_EQ(Pb::read<unsigned long long>(r), c.value);
    // The value alone would not show a reader that stopped short of, or ran past, the last byte.
    EXPECT_EQ(r.currentIdx_, c.bytes.size()) << c.value;
  }
}

// The narrow readers take what fits their type and refuse the rest instead
// of cutting it; bool is any varint.
TEST(PbVarint, NarrowReadersRefuseWiderValues) {
  struct Case {
    char const* name;
    Bytes bytes;
    std::function<std::uint64_t(ReadBufferItr&)> read;
    bool fits;
    std::uint64_t value;
  };
  // Widening each result to 64 bits gives the readers one signature, so a single table can hold
  // them.
  auto u8 = [](ReadBufferItr& r) { return std::uint64_t{Pb::read<unsigned char>(r)}; };
  auto u16 = [](ReadBufferItr& r) { return std::uint64_t{Pb::read<unsigned short>(r)}; };
  auto u32 = [](ReadBufferItr& r) { return std::uint64_t{Pb::read<unsigned int>(r)}; };
  auto boolean = [](ReadBufferItr& r) { return std::uint64_t{Pb::read<bool>(r)}; };
  // The refused values are ones a plain cast would turn into something plausible: 256 cut to eight
  // bits is 0, and 2^32 + 35 cut to 32 bits is 35.
  Case const cases[] = {
      {"u8 255", {0xff, 0x01}, u8, true, 255},
      {"u8 256", {0x80, 0x02}, u8, false, 0},
      {"u16 65535", {0xff, 0xff, 0x03}, u16, true, 65535},
      {"u16 65536", {0x80, 0x80, 0x04}, u16, false, 0},
      {"u32 max", {0xff, 0xff, 0xff, 0xff, 0x0f}, u32, true, 0xffffffffu},
      {"u32 max + 1", {0x80, 0x80, 0x80, 0x80, 0x10}, u32, false, 0},
      {"u32 of 35 plus bit 32", {0xa3, 0x80, 0x80, 0x80, 0x10}, u32, false, 0},
      {"bool 0", {0x00}, boolean, true, 0},
      {"bool 1", {0x01}, boolean, true, 1},
      {"bool 2", {0x02}, boolean, true, 1},
  };
  for (auto const& c : cases) {
    Input in(c.bytes);
    ReadBufferItr r = in.cursor();
    if (c.fits) {
      EXPECT_EQ(c.read(r), c.value) << c.name;
      EXPECT_EQ(r.currentIdx_, c.bytes.size()) << c.name;
    } else {
      EXPECT_THROW(c.read(r), PbReadException) << c.name;
      // A refused value is not consumed, although its bytes form a complete varint.
      EXPECT_EQ(r.currentIdx_, 0u) << c.name;
    }
  }
  // The narrow writers give the same bytes as the 64-bit one.
  EXPECT_EQ(hex(encode([](WriteBufferItr& w) { Pb::write<unsigned char>(w, 255); })), "ff 01 ");
  EXPECT_EQ(hex(encode([](WriteBufferItr& w) { Pb::write<unsigned short>(w, 2048); })), "80 10 ");
  EXPECT_EQ(hex(encode([](WriteBufferItr& w) { Pb::write<unsigned int>(w, 0xffffffffu); })),
            "ff ff ff ff 0f ");
}

TEST(PbDouble, EightLittleEndianBytesKeepEveryBit) {
  struct Case {
    std::uint64_t bits;
    Bytes bytes;
  };
  // These values need a comparison by bits: -0.0 == 0.0 holds for doubles, and a NaN does not even
  // equal itself, so a lost sign or payload would go unnoticed or a correct result would fail.
  Case const cases[] = {
      {0x3ff8000000000000ull, {0, 0, 0, 0, 0, 0, 0xf8, 0x3f}},      // 1.5
      {0x8000000000000000ull, {0, 0, 0, 0, 0, 0, 0, 0x80}},         // -0.0
      {0x7ff0000000000000ull, {0, 0, 0, 0, 0, 0, 0xf0, 0x7f}},      // +inf
      {0x7ff8000000000123ull, {0x23, 0x01, 0, 0, 0, 0, 0xf8, 0x7f}},  // a NaN with payload
  };
  for (auto const& c : cases) {
    double d;
    // Copying the bytes carries the pattern over unchanged; a numeric conversion would not.
    std::memcpy(&d, &c.bits, sizeof d);
    EXPECT_EQ(hex(encode([&](WriteBufferItr& w) { Pb::write<double>(w, d); })), hex(c.bytes));
    Input in(c.bytes);
    ReadBufferItr r = in.cursor();
    double const back = Pb::read<double>(r);
    std::uint64_t backBits;
    std::memcpy(&backBits, &back, sizeof backBits);
    EXPECT_EQ(backBits, c.bits);
    EXPECT_EQ(r.currentIdx_, 8u);
  }
}

TEST(PbTag, GoldenTagsAndFieldNumberBounds) {
  struct Case {
    std::uint32_t field;
    PbWireType wireType;
    Bytes bytes;
  };
  // A tag is the varint of field << 3 | wire type. For field 35 as a varint that is 280: low seven
  // bits 0x18, sent as 0x98, then 280 >> 7 = 2. Field 15702 differs between its two wire types
  // only in the first byte, b0 against b2. The largest field number with endGroup gives
  // 0xfffffffc, which just fits 32 bits.
  Case const cases[] = {
      {28135, PbWireType::varint, {0xb8, 0xde, 0x0d}},
      {35, PbWireType::varint, {0x98, 0x02}},
      {15702, PbWireType::varint, {0xb0, 0xd5, 0x07}},
      {15702, PbWireType::lengthDelimited, {0xb2, 0xd5, 0x07}},
      {3926, PbWireType::fixed64, {0xb1, 0xf5, 0x01}},
      {1, PbWireType::fixed32, {0x0d}},
      {Pb::kMaxFieldNumber, PbWireType::endGroup, {0xfc, 0xff, 0xff, 0xff, 0x0f}},
  };
  for (auto const& c : cases) {
    EXPECT_EQ(hex(encode([&](WriteBufferItr& w) { Pb::writeTag(w, c.field, c.wireType); })),
              hex(c.bytes))
        << c.field;
    Input in(c.bytes);
    ReadBufferItr r = in.cursor();
    Pb::PbTag const t = Pb::readTag(r);
    EXPECT_EQ(t.field, c.field);
    EXPECT_EQ(t.wireType, c.wireType);
  }
  // Two fields of a counter key, {index 5, fapId 3} and the default {0, 2048}.
  auto key = [](unsigned index, unsigned short fapId) {
    return hex(encode([&](WriteBufferItr& w) {
      Pb::writeTag(w, 28135, PbWireType::varint);
      Pb::write<unsigned int>(w, index);
      Pb::writeTag(w, 35, PbWireType::varint);
      Pb::write<unsigned short>(w, fapId);
    }));
  };
  EXPECT_EQ(key(5, 3), "b8 de 0d 05 98 02 03 ");
  EXPECT_EQ(key(0, 2048), "b8 de 0d 00 98 02 80 10 ");
}

// A record of {field 28135: index, field 35: fapId} inside a record with the
// key under 15702 and a counter under 23154.
void writeEntry(WriteBufferItr& w, unsigned index, unsigned short fapId, unsigned counter) {
  // writeRecord emits the prefix and the body but no tag. A nested record therefore needs its
  // length-delimited tag written by the caller first, while the outermost record has none.
  Pb::writeRecord(w, [&](WriteBufferItr& w) {
    Pb::writeTag(w, 15702, PbWireType::lengthDelimited);
    Pb::writeRecord(w, [&](WriteBufferItr& w) {
      Pb::writeTag(w, 28135, PbWireType::varint);
      Pb::write<unsigned int>(w, index);
      Pb::writeTag(w, 35, PbWireType::varint);
      Pb::write<unsigned short>(w, fapId);
    });
    Pb::writeTag(w, 23154, PbWireType::varint);
    Pb::write<unsigned int>(w, counter);
  });
}

// The prefixes are varints padded to five bytes, so their width does not depend on the length: 19
// is 0x13, sent as 0x93 with zero groups behind it. The 19 bytes are 3 for the tag, 5 for the
// inner prefix, 7 for the key and 4 for the counter.
Bytes const kEntry = {
    0x93, 0x80, 0x80, 0x80, 0x00,  // 19 bytes follow
    0xb2, 0xd5, 0x07,              // 15702, length-delimited
    0x87, 0x80, 0x80, 0x80, 0x00,  // 7 bytes follow
    0xb8, 0xde, 0x0d, 0x05,        // 28135: 5
    0x98, 0x02, 0x03,              // 35: 3
    0x90, 0xa7, 0x0b, 0x07,        // 23154: 7
};

TEST(PbRecord, NestedRecordsGetTheirPrefixesAfterTheirFields) {
  // Every starting capacity puts a growth somewhere else: inside a reserved
  // prefix, inside a nested record, on the last byte.
  for (std::size_t capacity : {0u, 1u, 2u, 4u, 5u, 7u, 9u, 13u, 24u, 256u}) {
    EXPECT_EQ(hex(encode([](WriteBufferItr& w) { writeEntry(w, 5, 3, 7); }, capacity)),
              hex(kEntry))
        << capacity;
  }

  // The defaults differ from the encoded values, so a field that was never delivered shows up in
  // the checks.
  struct Entry {
    std::uint64_t index = 0, fapId = 2048, counter = 0;
  } e;
  Input in(kEntry);
  ReadBufferItr r = in.cursor();
  // The callback gets a cursor standing behind the tag and has to consume exactly that field's
  // value, by reading it, descending into it or skipping it. Otherwise the next tag would be taken
  // from the middle of a value.
  Pb::readRecord(r, [&](ReadBufferItr& rec, std::uint32_t field, PbWireType wt) {
    if (field == 15702 && wt == PbWireType::lengthDelimited) {
      Pb::readRecord(rec, [&](ReadBufferItr& key, std::uint32_t f, PbWireType keyWt) {
        if (f == 28135) e.index = Pb::read<unsigned int>(key);
        else if (f == 35) e.fapId = Pb::read<unsigned short>(key);
        else Pb::skip(key, keyWt);
      });
    } else if (field == 23154) {
      e.counter = Pb::read<unsigned int>(rec);
    } else {
      Pb::skip(rec, wt);
    }
  });
  EXPECT_EQ(e.index, 5u);
  EXPECT_EQ(e.fapId, 3u);
  EXPECT_EQ(e.counter, 7u);
  EXPECT_EQ(r.currentIdx_, kEntry.size());
}

TEST(PbRecord, ReadsOnlyItsOwnBytesAndStandsBehindThePrefixOnError) {
  struct Case {
    char const* name;
    Bytes bytes;
    bool throws;
    std::size_t cursorAfter;
    std::vector<std::uint64_t> seen;  // values of field 1, in order
  };
  // On success the cursor ends at prefix plus length, for example 1 + 4 = 5. On failure it stands
  // at 1, behind the prefix, however many fields were already read. In the last case the record
  // holds only 08 80; the 01 behind it would complete the varint as 128 if the reader ignored the
  // record's end.
  Case const cases[] = {
      {"empty record", {0x00, 0x08, 0x01}, false, 1, {}},
      {"bytes behind the record are not its fields", {0x02, 0x08, 0x01, 0x08, 0x02}, false, 3, {1}},
      {"a field that occurs twice", {0x04, 0x08, 0x01, 0x08, 0x02}, false, 5, {1, 2}},
      {"a field past a raising one", {0x04, 0x08, 0x01, 0x10, 0x02, 0x08, 0x03}, true, 1, {1}},
      {"a field running past the record", {0x02, 0x08, 0x80, 0x01}, true, 1, {}},
  };
  for (auto const& c : cases) {
    Input in(c.bytes);
    ReadBufferItr r = in.cursor();
    std::vector<std::uint64_t> seen;
    auto field = [&](ReadBufferItr& rec, std::uint32_t f, PbWireType) {
      if (f != 1) Pb::throwPbReadException();  // stands for a known field of another wire type
      seen.push_back(Pb::read<unsigned long long>(rec));
    };
    if (c.throws)
      EXPECT_THROW(Pb::readRecord(r, field), PbReadException) << c.name;
    else
      EXPECT_NO_THROW(Pb::readRecord(r, field)) << c.name;
    EXPECT_EQ(r.currentIdx_, c.cursorAfter) << c.name;
    // Fields delivered before an error are not taken back: the raising case still leaves {1}, so a
    // caller may hold a partly filled result.
    EXPECT_EQ(seen, c.seen) << c.name;
  }
}

// A buffer whose growth claims success without making room.
class LyingBuffer : public Dulo::CircularBuffer {
 public:
  LyingBuffer() : CircularBuffer(2) {}
  // Returning true with the capacity still 2 takes the cursor past its ordinary out-of-space path
  // and on to its own assertion.
  bool grow() override { return true; }
};

TEST(PbWriteCursor, OutOfSpaceKeepsWhatWasWritten) {
  // A varint that fits, one that does not, and a record left open.
  auto write = [](WriteBufferItr& w) {
    // 300 and 2048 take two bytes each. With room for three, the failure falls inside the second
    // varint, whose first byte, 80, stays in the output.
    Pb::write<unsigned int>(w, 300);
    Pb::write<unsigned int>(w, 2048);
  };
  {
    std::uint8_t memory[3] = {};
    WriteBufferItr w(memory, sizeof memory);
    try {
      write(w);
      ADD_FAILURE() << "fixed memory grew";
    } catch (Dulo::CircularBufferOutOfSpaceException const&) {
      // Handlers are tried in order, so the buffer's exception has its own handler ahead of the
      // RuntimeException one, which could otherwise hide the difference.
      ADD_FAILURE() << "wrong error for a cursor without a buffer";
    } catch (Dulo::RuntimeException const& e) {
      EXPECT_STREQ(e.what(), "Buffer out of space. Cannot grow");
    }
    EXPECT_EQ(hex(Bytes(w.data(), w.data() + w.size())), "ac 02 80 ");
  }
  {
    Dulo::CircularBuffer buffer(2, 3);  // grows once, to its ceiling
    WriteBufferItr w(buffer);
    EXPECT_THROW(write(w), Dulo::CircularBufferOutOfSpaceException);
    EXPECT_EQ(buffer.capacity(), 3u);
    EXPECT_EQ(hex(Bytes(w.data(), w.data() + w.size())), "ac 02 80 ");
  }
  {
    // The ceiling of 8 leaves room for the five prefix bytes, the two of 300 and one of 2048. The
    // body fails before its length is known, so the prefix is never filled in.
    Dulo::CircularBuffer buffer(4, 8);
    WriteBufferItr w(buffer);
    EXPECT_THROW(Pb::writeRecord(w, write), Dulo::CircularBufferOutOfSpaceException);
    // The prefix is still the padded zero it was reserved as.
    EXPECT_EQ(hex(Bytes(w.data(), w.data() + w.size())), "80 80 80 80 00 ac 02 80 ");
  }
}

TEST(PbWriteCursorDeathTest, GrowthWithoutRoomFailsTheCursorsAssertion) {
  LyingBuffer buffer;
  WriteBufferItr w(buffer);
  // 0xffffffff encodes to five bytes, more than the two the buffer has. The pattern matches the
  // assertion's text; its parentheses are escaped because it is a regular expression.
  EXPECT_DEATH(Pb::write<unsigned int>(w, 0xffffffffu), "valid\\(\\)");
}

// Reading one value from each malformed input raises and leaves the cursor
// where it was, reading nothing past the input.
TEST(PbMalformed, PrimitivesRaiseBeforeReadingPastTheirWindow) {
  using Op = std::function<void(ReadBufferItr&)>;
  Op u64 = [](ReadBufferItr& r) { Pb::read<unsigned long long>(r); };
  Op dbl = [](ReadBufferItr& r) { Pb::read<double>(r); };
  Op tag = [](ReadBufferItr& r) { Pb::readTag(r); };
  Op len = [](ReadBufferItr& r) { Pb::readInitMsgLen(r); };
  // The wire type is captured by value because the returned operation outlives this call.
  auto skip = [](PbWireType wt) { return Op([wt](ReadBufferItr& r) { Pb::skip(r, wt); }); };
  struct Case {
    char const* name;
    Bytes bytes;
    Op op;
  };
  // Nine such bytes carry 63 bits, so a tenth can add only bit 63. A tenth byte of 0x01 completes
  // 2^64 - 1, 0x02 exceeds 64 bits, and 0xff asks for an eleventh byte.
  Bytes const ff9(9, 0xff);
  auto with = [](Bytes b, std::initializer_list<std::uint8_t> tail) {
    b.insert(b.end(), tail);
    return b;
  };
  // The tag 80 80 80 80 10 is 2^32, and 2^32 >> 3 is field 2^29, one above the largest. Adding 280
  // gives the next case, which would pass for field 35 if cut to 32 bits. A length of 2^64 - 1 is
  // a valid varint, but adding it to a nonzero position wraps around, so it has to be held against
  // the bytes left. The group cases begin behind the start tag.
  Case const cases[] = {
      {"empty varint", {}, u64},
      {"truncated varint", {0x80}, u64},
      {"truncated varint of two bytes", {0xff, 0xff}, u64},
      {"varint of eleven bytes", with(ff9, {0xff, 0x01}), u64},
      {"varint beyond 64 bits", with(ff9, {0x02}), u64},
      {"truncated double", {1, 2, 3, 4, 5, 6, 7}, dbl},
      {"tag of field 0", {0x00}, tag},
      {"tag of field 2^29", {0x80, 0x80, 0x80, 0x80, 0x10}, tag},
      {"tag of field 2^29 + 35 (35 after a 32-bit cut)", {0x98, 0x82, 0x80, 0x80, 0x10}, tag},
      {"length prefix past the end", {0x05, 0x01, 0x02}, len},
      {"length prefix of 2^64 - 1", with(ff9, {0x01}), len},
      {"truncated length prefix", {0x85}, len},
      {"skip truncated varint", {0x80, 0x80}, skip(PbWireType::varint)},
      {"skip truncated fixed64", {1, 2, 3, 4, 5, 6, 7}, skip(PbWireType::fixed64)},
      {"skip truncated fixed32", {1, 2, 3}, skip(PbWireType::fixed32)},
      {"skip bytes past the end", {0x03, 0x01, 0x02}, skip(PbWireType::lengthDelimited)},
      {"skip unterminated group", {0x08, 0x01}, skip(PbWireType::startGroup)},
      {"skip group ending inside a value", {0x08, 0x80}, skip(PbWireType::startGroup)},
      {"skip group holding wire type 6", {0x0e, 0x0c}, skip(PbWireType::startGroup)},
      {"skip an end tag alone", {}, skip(PbWireType::endGroup)},
      {"skip wire type 6", {0x00}, skip(PbWireType{6})},
      {"skip wire type 7", {0x00}, skip(PbWireType{7})},
  };
  for (auto const& c : cases) {
    Input in(c.bytes);
    ReadBufferItr r = in.cursor();
    // A try block is used because the message is compared as well as the type.
    try {
      c.op(r);
      ADD_FAILURE() << c.name << ": accepted";
    } catch (PbReadException const& e) {
      EXPECT_STREQ(e.what(), "Unexpected error when reading Protobuf bytes") << c.name;
    }
    // This also holds for skips that got some way first: the unterminated group passes the
    // complete field 08 01 before it runs out, and the cursor still ends at 0.
    EXPECT_EQ(r.currentIdx_, 0u) << c.name;
  }
}

// A nested record whose prefix claims more than is left of its parent is
// refused, even though the bytes it claims are there behind the parent.
TEST(PbMalformed, NestedRecordLongerThanItsParent) {
  // The outer record covers 0a 05 08 01. Its field 1 claims five bytes where two are left, and the
  // input does hold five, so a check against the end of the input alone would let it through.
  Input in({0x04, 0x0a, 0x05, 0x08, 0x01, /* behind the parent: */ 0x08, 0x02, 0x08});
  ReadBufferItr r = in.cursor();
  std::vector<std::uint64_t> seen;
  auto inner = [&](ReadBufferItr& rec, std::uint32_t, PbWireType) {
    seen.push_back(Pb::read<unsigned long long>(rec));
  };
  EXPECT_THROW(Pb::readRecord(r,
                              [&](ReadBufferItr& rec, std::uint32_t, PbWireType) {
                                Pb::readRecord(rec, inner);
                              }),
               PbReadException);
  // The refusal comes at the inner prefix, before the inner callback sees a field.
  EXPECT_TRUE(seen.empty());
  EXPECT_EQ(r.currentIdx_, 1u);
}

// Whole messages read by a reader that knows only field 1 (a varint) and
// skips every other field, beside protoc's own decoder: both accept the same
// messages and refuse the same ones. Each valid message ends in 1: 42.
TEST(PbMalformed, SkippingAgreesWithAnIndependentDecoder) {
  struct Case {
    char const* name;
    Bytes bytes;
    bool valid;
  };
  // The skipped payloads are chosen to mislead: in the bytes case 08 01 looks like field 1 but
  // belongs to the payload. 1b and 1c open and close a group of field 3, and 23 and 24 nest one of
  // field 4 inside it. The padded length is 1 spread over five bytes, the form writeRecord
  // produces.
  Case const cases[] = {
      {"varint skipped", {0x10, 0xff, 0xff, 0x03, 0x08, 0x2a}, true},
      {"fixed64 skipped", {0x11, 1, 2, 3, 4, 5, 6, 7, 8, 0x08, 0x2a}, true},
      {"bytes skipped", {0x12, 0x03, 0x08, 0x01, 0x00, 0x08, 0x2a}, true},
      {"padded length skipped", {0x12, 0x81, 0x80, 0x80, 0x80, 0x00, 0xff, 0x08, 0x2a}, true},
      {"fixed32 skipped", {0x15, 1, 2, 3, 4, 0x08, 0x2a}, true},
      {"group skipped", {0x1b, 0x08, 0x01, 0x11, 1, 2, 3, 4, 5, 6, 7, 8, 0x1c, 0x08, 0x2a}, true},
      {"nested groups skipped", {0x1b, 0x23, 0x08, 0x01, 0x24, 0x12, 0x00, 0x1c, 0x08, 0x2a}, true},
      {"largest field number skipped", {0xf8, 0xff, 0xff, 0xff, 0x0f, 0x01, 0x08, 0x2a}, true},
      {"truncated varint", {0x08, 0x2a, 0x10, 0x80}, false},
      {"bytes past the end", {0x08, 0x2a, 0x12, 0x05, 0x01, 0x02}, false},
      {"truncated fixed64", {0x08, 0x2a, 0x11, 1, 2, 3}, false},
      {"truncated fixed32", {0x08, 0x2a, 0x15, 1}, false},
      {"unterminated group", {0x08, 0x2a, 0x1b, 0x08, 0x01}, false},
      {"end group alone", {0x08, 0x2a, 0x1c}, false},
      {"wire type 6", {0x08, 0x2a, 0x16, 0x00}, false},
      {"wire type 7", {0x08, 0x2a, 0x17, 0x00}, false},
      {"field number 0", {0x08, 0x2a, 0x00, 0x00}, false},
      {"field number 2^29", {0x08, 0x2a, 0x80, 0x80, 0x80, 0x80, 0x10, 0x00}, false},
      {"tag of eleven bytes", {0x08, 0x2a, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                               0xff, 0x01}, false},
  };
  for (auto const& c : cases) {
    Input in(c.bytes);
    ReadBufferItr r = in.cursor();
    std::uint64_t one = 0;
    bool accepted = true;
    try {
      // A top-level message has no length prefix, so it runs to the end of the input and tags are
      // read directly instead of through readRecord.
      while (!r.atEnd()) {
        Pb::PbTag const t = Pb::readTag(r);
        // The wire type is tested along with the number; field 1 in another form goes to skip,
        // which consumes it by the type its tag states.
        if (t.field == 1 && t.wireType == PbWireType::varint)
          one = Pb::read<unsigned long long>(r);
        else
          Pb::skip(r, t.wireType);
      }
    } catch (PbReadException const&) {
      accepted = false;
    }
    EXPECT_EQ(accepted, c.valid) << c.name;
    // The refused messages start with a sound 08 2a, so the value may already be 42 when the error
    // comes and says nothing about them.
    if (c.valid) {
      EXPECT_EQ(one, 42u) << c.name;
    }
    PbTest::ProtocResult const p = PbTest::protocDecodeRaw(c.bytes);
    EXPECT_EQ(p.parsed, c.valid) << c.name << ": " << p.text;
  }
}

// What the writers produce, as protoc reads it.
TEST(PbWireForm, IndependentDecoderReadsTheWrittenFields) {
  Bytes entry = encode([](WriteBufferItr& w) { writeEntry(w, 5, 3, 7); });
  // protoc expects a bare message, so the outer prefix is dropped. The nested one stays, which
  // also shows that protoc accepts a length padded to five bytes.
  entry.erase(entry.begin(), entry.begin() + Pb::kLenPrefixBytes);
  EXPECT_EQ(PbTest::protocDecodeRaw(entry).text,
            "15702 {\n"
            "  28135: 5\n"
            "  35: 3\n"
            "}\n"
            "23154: 7\n");

  // These fields are written without an enclosing record, so there is no prefix to remove.
  Bytes const mixed = encode([](WriteBufferItr& w) {
    Pb::writeTag(w, 3926, PbWireType::fixed64);
    Pb::write<double>(w, 1.5);
    Pb::writeTag(w, 4642, PbWireType::varint);
    Pb::write<unsigned long long>(w, kU64Max);
    Pb::writeTag(w, 11348, PbWireType::lengthDelimited);
    // An empty body still writes its prefix, a zero length in five bytes, which protoc prints as
    // an empty string.
    Pb::writeRecord(w, [](WriteBufferItr&) {});
    Pb::writeTag(w, Pb::kMaxFieldNumber, PbWireType::varint);
    Pb::write<unsigned char>(w, 200);
  });
  // Without a schema protoc shows a fixed64 as raw hex, here the bits of 1.5. The last field
  // number is 2^29 - 1, the largest a tag can hold.
  EXPECT_EQ(PbTest::protocDecodeRaw(mixed).text,
            "3926: 0x3ff8000000000000\n"
            "4642: 18446744073709551615\n"
            "11348: \"\"\n"
            "536870911: 200\n");
}

}  // namespace
