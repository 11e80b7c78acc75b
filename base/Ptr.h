// Creation of counted objects through the slab allocator.
//
// Every counted object the library creates is reported to its type's
// allocation tracker before its memory is taken, and handed back (memory
// and report) when its constructor throws.
#pragma once

#include <new>
#include <typeinfo>
#include <utility>

#include "platform/Dulo.h"
#include "platform/ObSlab.h"
#include "platform/Vorl.h"

namespace Dulo {

namespace Impl {
// The alignment reported to trackers: 8 when the size is a multiple of 8,
// else 4 (not the type's alignof).
constexpr std::size_t reportedAlignment(std::size_t size) { return size % 8 == 0 ? 8 : 4; }
}  // namespace Impl

// Hands back what ptrIsImpl took, report and memory: run by the deleting
// destructor of a created type, and by ptrIsImpl when the constructor throws.
template <class T>
void releaseCreated(void* p) {
  Vorl::AllocTrackTypeInfo::trackDeallocation(T::memAllocationTracker_);
  ObSlab::slabFree(p, typeid(T));
}

template <class T, class... Args>
Ptr<T> ptrIsImpl(Args&&... args) {
  Vorl::AllocTrackTypeInfo::_trackAllocation(&T::memAllocationTracker_, typeid(T), sizeof(T),
                                             Impl::reportedAlignment(sizeof(T)));
  void* p = ObSlab::slabAlloc(sizeof(T));
  T* object;
  try {
    object = ::new (p) T(std::forward<Args>(args)...);
  } catch (...) {
    releaseCreated<T>(p);
    throw;
  }
  return Ptr<T>::adopt(object);  // the constructor's count of 1
}

}  // namespace Dulo
