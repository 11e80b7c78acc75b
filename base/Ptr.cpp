/*
 * Collection iterators take and return their heap memory through ObSlab.
 */
#include "base/Ptr.h"

namespace Vorl {

// Derived iterators inherit this, so size can exceed the base's.
void* CollectionIteratorBase::operator new(std::size_t size) {
  return ObSlab::slabAllocOrStdMalloc(size, 1);
}

void CollectionIteratorBase::operator delete(void* p) { ObSlab::slabFreeOrStdFree(p); }

}  // namespace Vorl
