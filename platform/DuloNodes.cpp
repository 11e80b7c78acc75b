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
  std::uint64_t removals = 0;
  // Ends with the publisher: a publication under way learns that a
  // subscriber let go of the publisher's node.
  Util::Lifetime life;
};

namespace {
// The subscribers that learn only of their node's end of use, by publisher.
struct Passive {
  std::mutex lock;
  std::multimap<Publisher const*, Subscriber*> byPublisher;
  std::uint64_t removals = 0;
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
      ++p.removals;
      return;
    }
  }
}

bool Publisher::lastUserGone() const {
  Passive& p = passive();
  std::vector<Subscriber*> subs;
  std::uint64_t passiveRemovals;
  {
    std::lock_guard<std::mutex> guard(p.lock);
    auto range = p.byPublisher.equal_range(this);
    for (auto it = range.first; it != range.second; ++it) subs.push_back(it->second);
    passiveRemovals = p.removals;
  }
  List* l = list();
  if (l) subs.insert(subs.end(), l->subscribers.begin(), l->subscribers.end());
  std::uint64_t const listRemovals = l ? l->removals : 0;
  // Once anything was removed, only those still subscribed are offered it.
  auto listed = [&](Subscriber* s) {
    bool const listMoved = l && l->removals != listRemovals;
    std::lock_guard<std::mutex> guard(p.lock);
    if (!listMoved && p.removals == passiveRemovals) return true;
    auto range = p.byPublisher.equal_range(this);
    return std::any_of(range.first, range.second, [s](auto const& e) { return e.second == s; }) ||
           (l && std::find(l->subscribers.begin(), l->subscribers.end(), s) != l->subscribers.end());
  };
  // The first that takes the event over may end the node: nothing here is
  // touched after it.
  for (std::size_t i = 0; i < subs.size(); ++i) {
    if (i > 0 && !listed(subs[i])) continue;
    if (subs[i]->onLastUser()) return true;
  }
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
  if (List* l = list(); l && std::erase(l->subscribers, s)) ++l->removals;
}

void Publisher::publishChangeRecursive(FieldId attr, void const* key, void const* previous,
                                       KeyEqualFn keyEqual) const {
  List* l = list();
  if (!l) return;
  // A subscriber may unsubscribe while it is told, remove or destroy one
  // after it, or end the node: one removed meanwhile is not told, and once
  // the publisher is gone nobody else is told of it.
  std::vector<Subscriber*> subs = l->subscribers;
  std::uint64_t const removals = l->removals;
  Util::Lifetime::Call call(l->life);
  for (Subscriber* s : subs) {
    if (l->removals != removals &&
        std::find(l->subscribers.begin(), l->subscribers.end(), s) == l->subscribers.end())
      continue;
    s->onChange(*this, attr, key, previous, keyEqual);
    if (!call.alive()) return;
  }
}

Publisher::Walk::Walk(Publisher const& p) : call_(p.list() ? p.list()->life : idle_) {}

}  // namespace Dulo
