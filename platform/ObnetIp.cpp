// Obnet's IP addresses and prefixes, and the protocol-buffer fields of the
// network values that table records hold.
#include <arpa/inet.h>

#include <cstring>
#include <string>

#include <fmt/format.h>

#include "platform/Obnet.h"

namespace Obnet {

using Dulo::Pb::PbWireType;

namespace {

// Does not return, so the parsers can call it in mid-check and carry on below as if the text were
// good.
[[noreturn]] void notAnAddress(std::string_view text, char const* what) {
  Dulo::ParseException::throwException(
      Dulo::String(fmt::format("\"{}\" is not {}", text, what)));
}

std::string quotedText(Vorl::CharRange& range) {
  // The null pointer carries no data; its type alone selects the Dulo::String overload.
  Dulo::String s = Vorl::sequenceToValue(range, static_cast<Dulo::String*>(nullptr));
  return std::string(s.view());
}

// A bytes field of exactly n bytes into out.
void readBytes(Dulo::ReadBufferItr& cursor, PbWireType wireType, std::uint8_t* out, std::size_t n) {
  if (wireType != PbWireType::lengthDelimited) Dulo::Pb::throwPbReadException();
  std::size_t const len = Dulo::Pb::readInitMsgLen(cursor);
  // The length must match exactly: a shorter or longer field is refused before anything is copied,
  // since out has room for just n bytes.
  if (len != n) Dulo::Pb::throwPbReadException();
  std::memcpy(out, cursor.data_ + cursor.currentIdx_, n);
  cursor.advance(n);
}

void writeBytes(Dulo::WriteBufferItr& cursor, std::uint32_t field, std::uint8_t const* bytes,
                std::size_t n) {
  Dulo::Pb::writeTag(cursor, field, PbWireType::lengthDelimited);
  Dulo::Pb::write<std::uint32_t>(cursor, static_cast<std::uint32_t>(n));
  for (std::size_t i = 0; i < n; ++i) cursor.putByte(bytes[i]);
}

void needVarint(PbWireType wireType) {
  if (wireType != PbWireType::varint) Dulo::Pb::throwPbReadException();
}

}  // namespace

// ----------------------------------------------------------- IpGenAddr

IpGenAddr IpGenAddr::fromText(std::string_view text) {
  IpGenAddr a;
  if (text.empty()) return a;
  // inet_pton needs a terminated string, which a string_view does not promise.
  std::string const s(text);
  // inet_pton returns 1 only on success and stores the bytes in network order, the order bytes_
  // keeps. Text such as "::1" fails here and is tried as IPv6 next.
  if (inet_pton(AF_INET, s.c_str(), a.bytes_) == 1) {
    a.family_ = ipv4;
  } else if (inet_pton(AF_INET6, s.c_str(), a.bytes_) == 1) {
    a.family_ = ipv6;
  } else {
    notAnAddress(text, "an IP address");
  }
  return a;
}

IpGenAddr IpGenAddr::v4(std::uint32_t hostOrder) {
  IpGenAddr a;
  a.family_ = ipv4;
  // The top byte goes first whatever the host's byte order: 0x0A000001 is shifted by 24, 16, 8 and
  // 0, giving 10, 0, 0, 1.
  for (int i = 0; i < 4; ++i) a.bytes_[i] = static_cast<std::uint8_t>(hostOrder >> (24 - 8 * i));
  return a;
}

IpGenAddr IpGenAddr::v6(std::uint8_t const (&bytes)[16]) {
  IpGenAddr a;
  a.family_ = ipv6;
  std::memcpy(a.bytes_, bytes, 16);
  return a;
}

std::string IpGenAddr::text() const {
  // Starts zeroed, so family none, which matches neither branch, yields "", the text that fromText
  // turns back into none.
  char out[INET6_ADDRSTRLEN] = {};
  if (family_ == ipv4) inet_ntop(AF_INET, bytes_, out, sizeof out);
  else if (family_ == ipv6) inet_ntop(AF_INET6, bytes_, out, sizeof out);
  return out;
}

bool IpGenAddr::isEq(void const* a, void const* b) {
  auto const& x = *static_cast<IpGenAddr const*>(a);
  auto const& y = *static_cast<IpGenAddr const*>(b);
  // Only the bytes the family uses are compared: 4, 16, or 0 for none, so two addresses of family
  // none are equal.
  return &x == &y ||
         (x.family_ == y.family_ && std::memcmp(x.bytes_, y.bytes_, x.byteCount()) == 0);
}

IpGenAddr sequenceToValue(Vorl::CharRange& range, IpGenAddr*) {
  return IpGenAddr::fromText(quotedText(range));
}

void writeMessage(Dulo::WriteBufferItr& cursor, IpGenAddr const& value) {
  switch (value.family()) {
    case IpGenAddr::ipv4: writeBytes(cursor, 2, value.bytes(), 4); return;
    case IpGenAddr::ipv6: writeBytes(cursor, 3, value.bytes(), 16); return;
    default:
      // None is written as an explicit field 1 holding 0, so a reader's old value is replaced by
      // none; an empty record would leave it as it was.
      Dulo::Pb::writeTag(cursor, 1, PbWireType::varint);
      Dulo::Pb::write<std::uint32_t>(cursor, 0);
      return;
  }
}

void readMessage(Dulo::ReadBufferItr& cursor, IpGenAddr& value) {
  Dulo::Pb::readRecord(cursor, [&](Dulo::ReadBufferItr& r, std::uint32_t field, PbWireType wt) {
    // Each known field builds a fresh address, so the last one in the record wins and no bytes of
    // an earlier, longer address remain. An unknown field returns before the assignment and leaves
    // value alone.
    IpGenAddr a;
    switch (field) {
      case 1:
        needVarint(wt);
        if (Dulo::Pb::read<std::uint32_t>(r) != 0) Dulo::Pb::throwPbReadException();
        break;
      case 2:
      case 3:
        // The family must be set before the read, because byteCount derives the expected length
        // from it.
        a.family_ = field == 2 ? IpGenAddr::ipv4 : IpGenAddr::ipv6;
        readBytes(r, wt, a.bytes_, a.byteCount());
        break;
      default: return Dulo::Pb::skip(r, wt);
    }
    value = a;
  });
}

// ----------------------------------------------------------- Ip6Prefix

Ip6Prefix::Ip6Prefix(std::uint8_t const (&address)[16], std::uint8_t length) : length_(length) {
  std::memcpy(address_, address, 16);
}

Ip6Prefix Ip6Prefix::fromText(std::string_view text) {
  // Splits at the first slash; a second one ends up in len and fails the digit check. Empty text
  // has no slash and is refused, unlike in IpGenAddr::fromText.
  auto slash = text.find('/');
  if (slash == std::string_view::npos) notAnAddress(text, "an IPv6 prefix");
  std::string const addr(text.substr(0, slash));
  std::string_view len = text.substr(slash + 1);
  Ip6Prefix p;
  unsigned n = 0;
  // At most three characters keeps n at 999 or below, so the sum cannot overflow before the check
  // against 128. Address bits past the length are accepted here; validAsPrefix tests for those.
  if (len.empty() || len.size() > 3 || inet_pton(AF_INET6, addr.c_str(), p.address_) != 1)
    notAnAddress(text, "an IPv6 prefix");
  for (char c : len) {
    if (c < '0' || c > '9') notAnAddress(text, "an IPv6 prefix");
    n = n * 10 + unsigned(c - '0');
  }
  if (n > 128) notAnAddress(text, "an IPv6 prefix");
  p.length_ = static_cast<std::uint8_t>(n);
  return p;
}

std::string Ip6Prefix::text() const {
  char out[INET6_ADDRSTRLEN] = {};
  inet_ntop(AF_INET6, address_, out, sizeof out);
  return fmt::format("{}/{}", out, length_);
}

bool Ip6Prefix::validAsPrefix() const {
  if (length_ > 128) return false;
  // Bits count from the most significant bit of byte 0. For length 20 the first bit tested is in
  // byte 2 (20 / 8) under mask 0x08 (0x80 >> 4), so 2001:800::/20 fails. At length 128 the loop
  // does not run.
  for (unsigned bit = length_; bit < 128; ++bit)
    if (address_[bit / 8] & (0x80u >> (bit % 8))) return false;
  return true;
}

bool Ip6Prefix::isEq(void const* a, void const* b) {
  auto const& x = *static_cast<Ip6Prefix const*>(a);
  auto const& y = *static_cast<Ip6Prefix const*>(b);
  return &x == &y || (x.length_ == y.length_ && std::memcmp(x.address_, y.address_, 16) == 0);
}

bool operator<(Ip6Prefix const& a, Ip6Prefix const& b) {
  // memcmp compares unsigned bytes, which in network order is numeric order; on a tie the shorter
  // prefix comes first, so 2001:db8::/32 sorts before 2001:db8::/48.
  int c = std::memcmp(a.address_, b.address_, 16);
  return c != 0 ? c < 0 : a.length_ < b.length_;
}

std::uint32_t Ip6Prefix::hash(std::uint32_t seed) const {
  Vorl::Hash h(seed);
  // Covers the same 17 bytes that isEq compares, so equal prefixes hash alike under one seed.
  h.hashBytes(address_, 16);
  h.hashMix<1>(length_);
  return h.result();
}

Ip6Prefix sequenceToValue(Vorl::CharRange& range, Ip6Prefix*) {
  return Ip6Prefix::fromText(quotedText(range));
}

void writeMessage(Dulo::WriteBufferItr& cursor, Ip6Prefix const& value) {
  // Both fields are written even when zero, because the reader leaves value's old content in place
  // for a field it doesn't find.
  writeBytes(cursor, 1, value.address(), 16);
  Dulo::Pb::writeTag(cursor, 2, PbWireType::varint);
  Dulo::Pb::write<std::uint8_t>(cursor, value.length());
}

void readMessage(Dulo::ReadBufferItr& cursor, Ip6Prefix& value) {
  Dulo::Pb::readRecord(cursor, [&](Dulo::ReadBufferItr& r, std::uint32_t field, PbWireType wt) {
    switch (field) {
      case 1: readBytes(r, wt, value.address_, 16); return;
      case 2: {
        needVarint(wt);
        std::uint8_t const len = Dulo::Pb::read<std::uint8_t>(r);
        // Checked before the store, so a refused length never reaches value, though an address
        // read earlier in the record is already in it.
        if (len > 128)
          Dulo::RangeException::throwException("Obnet::Ip6Prefix::length > 128 not allowed");
        value.length_ = len;
        return;
      }
      default: Dulo::Pb::skip(r, wt);
    }
  });
}

// -------------------------------------------------------------- IntfId

void writeMessage(Dulo::WriteBufferItr& cursor, IntfId const& value) {
  Dulo::Pb::writeTag(cursor, 6769, PbWireType::varint);
  Dulo::Pb::write<std::uint64_t>(cursor, value.value());
}

void readMessage(Dulo::ReadBufferItr& cursor, IntfId& value) {
  Dulo::Pb::readRecord(cursor, [&](Dulo::ReadBufferItr& r, std::uint32_t field, PbWireType wt) {
    // Other fields are skipped, so a record without this one leaves value unchanged.
    if (field != 6769) return Dulo::Pb::skip(r, wt);
    needVarint(wt);
    // Takes the 64-bit number as it comes, with no check of kind or count; name() falls back to
    // the hex form for ids that no interface name describes.
    value = IntfId(Dulo::Pb::read<std::uint64_t>(r));
  });
}

}  // namespace Obnet
