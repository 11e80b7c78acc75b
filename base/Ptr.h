// Creation of counted objects through the slab allocator.
//
// Every counted object the library creates is reported to its type's
// allocation tracker before its memory is taken, and handed back (memory
// and report) when its constructor throws. The base library's back end
// (Dulo::Impl::created) does the work; these are the names the library's
// types call.
#pragma once

#include <new>
#include <typeinfo>
#include <utility>

#include "platform/Dulo.h"
#include "platform/ObSlab.h"
#include "platform/Vorl.h"

namespace Dulo {

// Hands back what ptrIsImpl took, report and memory: run by the deleting
// destructor of a created type, and by ptrIsImpl when the constructor throws.
template <class T>
void releaseCreated(void* p) {
  Impl::releaseCreated<T>(p);
}

template <class T, class... Args>
Ptr<T> ptrIsImpl(Args&&... args) {
  return Impl::created<T>(std::forward<Args>(args)...);
}

}  // namespace Dulo
