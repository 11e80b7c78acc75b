/*
 * Hands out malloc blocks behind a 16-byte header that records the payload size and a magic number
 * for the kind of entry point. An allocation passes its magic to take, and the matching release
 * passes the same one to give, which aborts the process on a mismatch before freeing. The counters
 * are separate atomics, so stats read while other threads allocate may combine values from
 * different moments.
 */
#include "platform/ObSlab.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>

namespace ObSlab {
namespace {

// 16 bytes keep the payload as aligned as malloc's.
struct alignas(16) Header {
  std::uint32_t magic;
  std::uint32_t size;
};
constexpr std::uint32_t kSlabMagic = 0x51AB51ABu;
constexpr std::uint32_t kMixedMagic = 0x3A11C0DEu;
constexpr std::uint32_t kFreedMagic = 0xDEADF1EEu;

std::atomic<std::uint64_t> slabAllocs{0}, slabFrees{0}, mixedAllocs{0}, mixedFrees{0};
std::atomic<std::int64_t> bytesInUse{0};

void* take(std::size_t size, std::uint32_t magic) {
  auto* h = static_cast<Header*>(std::malloc(sizeof(Header) + size));
  if (!h) throw std::bad_alloc();
  h->magic = magic;
  h->size = static_cast<std::uint32_t>(size);
  bytesInUse += static_cast<std::int64_t>(size);
  // Skips one whole Header, so the caller's pointer lies 16 bytes past malloc's; give steps back
  // by the same amount.
  return h + 1;
}

void give(void* p, std::uint32_t magic) {
  Header* h = static_cast<Header*>(p) - 1;
  if (h->magic != magic) {
    std::fprintf(stderr, "ObSlab: block %p released through the wrong entry point\n", p);
    std::abort();
  }
  h->magic = kFreedMagic;
  bytesInUse -= h->size;
  std::free(h);
}

}  // namespace

void* slabAlloc(std::size_t size) {
  ++slabAllocs;
  return take(size, kSlabMagic);
}

void slabFree(void* p, std::type_info const&) {
  if (!p) return;
  ++slabFrees;
  give(p, kSlabMagic);
}

void* slabAllocOrStdMalloc(std::size_t size, int) {
  ++mixedAllocs;
  return take(size, kMixedMagic);
}

void slabFreeOrStdFree(void* p, std::type_info const&) { slabFreeOrStdFree(p); }

void slabFreeOrStdFree(void* p) {
  if (!p) return;
  ++mixedFrees;
  give(p, kMixedMagic);
}

Stats stats() {
  return {slabAllocs.load(), slabFrees.load(), mixedAllocs.load(), mixedFrees.load(),
          bytesInUse.load()};
}

}  // namespace ObSlab
