// Builders of type-module records, evaluated at compile time from the
// target's own sizes, alignments and offsets.
#pragma once

#include <cstdint>

#include "platform/Dulo.h"
#include "types/Gen.h"

namespace VedeTypes::Gen::Records {

using namespace Dulo::Inspect;

// Rounds up to the next power of two: 8 and 5 both give 3, while 0 and 1 give 0.
constexpr std::uint32_t log2Of(std::uint32_t v) {
  std::uint32_t r = 0;
  while ((1u << r) < v) ++r;
  return r;
}

constexpr TypeRecord type(std::uint32_t typeBits, std::uint32_t nameOffset, std::uint32_t alignment,
                          std::uint32_t size, std::uint16_t numAttrs, std::uint16_t firstAttr,
                          std::uint16_t ctorList, std::uint16_t base) {
  // Only typeBits is masked, so nameOffset must fit 18 bits and the alignment's logarithm 3, or
  // they spill into the field above. With nameOffset below 1024, alignment 8 and size 24 make the
  // high word 0x300 | 0xC000 = 0xC300.
  std::uint64_t bits = (std::uint64_t(typeBits) & 0x3FFFFF) | (std::uint64_t(nameOffset) << 22) |
                       (std::uint64_t(log2Of(alignment)) << 40) | (std::uint64_t(size) << 43);
  return {static_cast<std::uint32_t>(bits), static_cast<std::uint32_t>(bits >> 32), numAttrs,
          firstAttr, ctorList, base};
}

constexpr AttrRecord attr(std::uint16_t id, std::uint16_t flags, std::uint32_t attrBits,
                          std::uint32_t nameOffset, std::int16_t valueType, std::uint32_t extra,
                          std::uint16_t argList, std::int16_t keyType, std::size_t offset) {
  // The record keeps the low 48 bits, lowest 16 first, which leaves nameOffset 21 bits above the
  // 27 of attrBits.
  std::uint64_t bits = (std::uint64_t(attrBits) & 0x7FFFFFF) | (std::uint64_t(nameOffset) << 27);
  return {id,
          flags,
          {static_cast<std::uint16_t>(bits), static_cast<std::uint16_t>(bits >> 16),
           static_cast<std::uint16_t>(bits >> 32)},
          valueType,
          extra,
          argList,
          keyType,
          static_cast<std::uint16_t>(offset),
          0};
}

// Keeps 16 bits of the name offset, high byte first: 0x1234 is stored as 0x12, 0, 0x34, 0.
constexpr CtorArgEntry ctorArg(std::uint32_t nameOffset, std::uint16_t typeName) {
  return {static_cast<std::uint8_t>(nameOffset >> 8), 0, static_cast<std::uint8_t>(nameOffset), 0,
          typeName};
}

// Bit 16 is set whatever the count: 5 types give 0x10005.
constexpr std::uint32_t countWord(std::uint16_t types) { return 0x10000u | types; }

}  // namespace VedeTypes::Gen::Records
