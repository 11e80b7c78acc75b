// The entry of a table as stored whole in a slot of its "slots" file.
//
// VorlVaro::ValWrap<Entry, Key, accessor, seedZero> has exactly the entry's
// layout and adds what the engine asks of a stored entry: its key
// (fwkKey(), through the entry's key accessor) and its full type name,
// written into a new slot file. `seedZero` repeats the hash flag of the
// table's Varo::Ops. It prints as the entry does.
#pragma once

#include <typeinfo>
#include <utility>

#include <fmt/format.h>

#include "platform/Dulo.h"
#include "platform/Vorl.h"

namespace VorlVaro {

template <class Entry, class Key, Key (Entry::*accessor)() const, bool seedZero>
class ValWrap : public Entry {
 public:
  using EntryType = Entry;
  using KeyType = Key;
  static constexpr bool kSeedZero = seedZero;

  ValWrap() = default;
  explicit(false) ValWrap(Entry const& entry) : Entry(entry) {}

  Key fwkKey() const {
    Entry const& entry = *this;
    return (entry.*accessor)();
  }
  Entry const& entry() const { return *this; }

  static Dulo::String typeName() {
    return Dulo::String(Vorl::demangleStdString(typeid(Entry), nullptr));
  }
};

// The entry class of a stored entry: what a ValWrap wraps, any other type
// itself. Notify-values scopes name it, not the wrapper.
template <class Value>
struct EntryClassOf {
  using type = Value;
};
template <class Entry, class Key, Key (Entry::*accessor)() const, bool seedZero>
struct EntryClassOf<ValWrap<Entry, Key, accessor, seedZero>> {
  using type = Entry;
};
template <class Value>
using EntryClass = typename EntryClassOf<Value>::type;

}  // namespace VorlVaro

template <class Entry, class Key, Key (Entry::*accessor)() const, bool seedZero>
struct fmt::formatter<VorlVaro::ValWrap<Entry, Key, accessor, seedZero>> : fmt::formatter<Entry> {
  template <class Ctx>
  auto format(VorlVaro::ValWrap<Entry, Key, accessor, seedZero> const& v, Ctx& ctx) const {
    return fmt::formatter<Entry>::format(v.entry(), ctx);
  }
};
