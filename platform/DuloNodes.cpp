// Nodes, counted pointers and publishers of the base library.
#include <algorithm>
#include <map>
#include <mutex>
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

void Node::lastUserGone() {
  if (Publisher const* p = publisher(); p && p->lastUserGone()) return;
  delete this;
}

Publisher* Node::publisher() const { return nullptr; }

void Node::decUseImpl() const {
  if ((Impl::countSub(count_, 1) & kCountMask) == 0) const_cast<Node*>(this)->lastUserGone();
}

struct Publisher::List {
  std::vector<Subscriber*> subscribers;
  // Ends with the publisher: a publication under way learns that a
  // subscriber let go of the publisher's node.
  Util::Lifetime life;
};

namespace {
// The subscribers that learn only of their node's end of use, by publisher.
struct Passive {
  std::mutex lock;
  std::multimap<Publisher const*, Subscriber*> byPublisher;
};
Passive& passive() {
  static auto* p = new Passive;  // outlives every static node
  return *p;
}
}  // namespace

void Publisher::subscriberAdd(Subscriber* s, bool changes) {
  if (changes) {
    subscriberIs(s);
    return;
  }
  Passive& p = passive();
  std::lock_guard<std::mutex> guard(p.lock);
  auto range = p.byPublisher.equal_range(this);
  for (auto it = range.first; it != range.second; ++it)
    if (it->second == s) return;
  p.byPublisher.emplace(this, s);
}

void Publisher::subscriberRemove(Subscriber* s) {
  subscriberDel(s);
  Passive& p = passive();
  std::lock_guard<std::mutex> guard(p.lock);
  auto range = p.byPublisher.equal_range(this);
  for (auto it = range.first; it != range.second; ++it) {
    if (it->second == s) {
      p.byPublisher.erase(it);
      return;
    }
  }
}

bool Publisher::lastUserGone() const {
  std::vector<Subscriber*> subs;
  {
    Passive& p = passive();
    std::lock_guard<std::mutex> guard(p.lock);
    auto range = p.byPublisher.equal_range(this);
    for (auto it = range.first; it != range.second; ++it) subs.push_back(it->second);
  }
  if (List* l = list()) subs.insert(subs.end(), l->subscribers.begin(), l->subscribers.end());
  // The first that takes the event over may end the node: nothing here is
  // touched after it.
  for (Subscriber* s : subs)
    if (s->onLastUser()) return true;
  return false;
}

Publisher::~Publisher() {
  {
    Passive& p = passive();
    std::lock_guard<std::mutex> guard(p.lock);
    p.byPublisher.erase(this);
  }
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
  // A subscriber may unsubscribe while it is told, or end the node: once
  // the publisher is gone nobody else is told of it.
  std::vector<Subscriber*> subs = l->subscribers;
  Util::Lifetime::Call call(l->life);
  for (Subscriber* s : subs) {
    s->onChange(*this, attr, key, previous, keyEqual);
    if (!call.alive()) return;
  }
}

}  // namespace Dulo
