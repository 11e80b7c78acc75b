// Bytes of the wire form in tests: writing through a growing buffer, reading
// from a block of exactly the input's size (so that the sanitizer build sees
// any read past it), and printing them.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/DuloPb.h"

namespace PbTest {

using Bytes = std::vector<std::uint8_t>;

inline std::string hex(Bytes const& b) {
  std::string s;
  for (auto x : b) s += fmt::format("{:02x} ", x);
  return s;
}

// Encodes through a buffer that starts with `capacity` bytes, so that most
// writes of a test also cross a growth.
template <class F>
Bytes encode(F&& f, std::size_t capacity = 1) {
  Dulo::CircularBuffer buffer(capacity);
  Dulo::WriteBufferItr c(buffer);
  f(c);
  return Bytes(c.data(), c.data() + c.size());
}

struct Input {
  explicit Input(Bytes const& b) : bytes(new std::uint8_t[b.size() ? b.size() : 1]), size(b.size()) {
    if (size) std::memcpy(bytes.get(), b.data(), size);
  }
  Dulo::ReadBufferItr cursor() const { return Dulo::ReadBufferItr(bytes.get(), size); }
  std::unique_ptr<std::uint8_t[]> bytes;
  std::size_t size;
};

}  // namespace PbTest
