// Nodes, counted pointers and publishers of the base library.
#include <algorithm>
#include <vector>

#include "platform/Dulo.h"
#include "platform/ObSlab.h"
#include "platform/Vorl.h"

namespace Dulo {

void* Impl::createdMemory(Vorl::AllocTrackTypeInfo** tracker, std::type_info const& type,
                          std::size_t size) {
  Vorl::AllocTrackTypeInfo::_trackAllocation(tracker, type, size, reportedAlignment(size));
  return ObSlab::slabAlloc(size);
}

void Impl::releaseCreatedMemory(Vorl::AllocTrackTypeInfo* tracker, void* p,
                                std::type_info const& type) {
  Vorl::AllocTrackTypeInfo::trackDeallocation(tracker);
  ObSlab::slabFree(p, type);
}

Node::~Node() = default;

void Node::lastUserGone() { delete this; }

Publisher* Node::publisher() const { return nullptr; }

void Node::decUseImpl() const {
  if ((Impl::countSub(count_, 1) & kCountMask) == 0) const_cast<Node*>(this)->lastUserGone();
}

struct Publisher::List {
  std::vector<Subscriber*> subscribers;
};

Publisher::~Publisher() {
  if (List* l = list()) {
    std::vector<Subscriber*> subs = std::move(l->subscribers);
    delete l;
    word_ = 1;
    for (Subscriber* s : subs) s->onPublisherGone(*this);
  }
}

void Publisher::subscriberIs(Subscriber* s) {
  List* l = list();
  if (!l) {
    l = new List;
    word_ = reinterpret_cast<std::uintptr_t>(l);
  }
  if (std::find(l->subscribers.begin(), l->subscribers.end(), s) == l->subscribers.end())
    l->subscribers.push_back(s);
}

void Publisher::subscriberDel(Subscriber* s) {
  // The list stays once a subscriber has been attached: the publisher has
  // left its initial state for good.
  if (List* l = list()) std::erase(l->subscribers, s);
}

void Publisher::publishChangeRecursive(FieldId attr, void const* key, void const* previous,
                                       KeyEqualFn keyEqual) const {
  List* l = list();
  if (!l) return;
  // A subscriber may unsubscribe while it is told.
  std::vector<Subscriber*> subs = l->subscribers;
  for (Subscriber* s : subs) s->onChange(*this, attr, key, previous, keyEqual);
}

}  // namespace Dulo
