// ObSlab: the slab allocator generated objects come from.
//
// A stand-in backed by the general heap: every block carries a small header
// that says which entry point took it, so that the matching release can be
// checked, and every call is counted so tests can see that memory comes back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <typeinfo>

namespace ObSlab {

void* slabAlloc(std::size_t size);
void slabFree(void* p, std::type_info const& type);
// Memory from the slab or the heap; the pattern says how it will be used.
void* slabAllocOrStdMalloc(std::size_t size, int pattern);
void slabFreeOrStdFree(void* p, std::type_info const& type);
void slabFreeOrStdFree(void* p);

struct Stats {
  std::uint64_t slabAllocs;
  std::uint64_t slabFrees;
  std::uint64_t mixedAllocs;  // slabAllocOrStdMalloc
  std::uint64_t mixedFrees;   // slabFreeOrStdFree
  std::int64_t bytesInUse;
};
Stats stats();

}  // namespace ObSlab
