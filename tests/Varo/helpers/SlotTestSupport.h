// Stand-in entries for the eighteen shared-memory tables, a test key and a
// fixture that gives every test a private base directory of shared files.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "Varo/Operations.h"
#include "Varo/SlotReader.h"
#include "Varo/SlotWriter.h"
#include "Varo/helpers/SharedDir.h"
#include "base/Trace.h"
#include "platform/Mem.h"

namespace SlotTest {

// One row of the table of tables: what the real entry types must match.
struct Row {
  char const* table;
  char const* entry;
  unsigned X, S, H;
  unsigned flags;
  bool seedZero;
  unsigned minSize;  // for a 4096-byte page
};

inline constexpr Row kRows[] = {
    {"CounterHwKeyMapTable", "Hardware::Vede::CounterHwKeyMapEntry", 16, 32, 640, 2, false, 64},
    {"LfibCounterHwKeyMapTable", "Hardware::Vede::LfibCounterHwKeyMapEntry", 16, 32, 640, 0, false, 64},
    {"SubIntfCounterHwKeyMapTable", "Hardware::Vede::SubIntfCounterHwKeyMapEntry", 20, 40, 648, 2, false, 64},
    {"DecapGroupCounterHwKeyMapTable", "Hardware::Vede::DecapGroupCounterHwKeyMapEntry", 36, 56, 664, 2, false, 32},
    {"EncryptedPfcCounterHwKeyMapTable", "Hardware::Vede::EncryptedPfcCounterHwKeyMapEntry", 20, 40, 648, 2, false, 64},
    {"GreTunnelIntfCounterHwKeyMapTable", "Hardware::Vede::GreTunnelIntfCounterHwKeyMapEntry", 16, 32, 640, 2, false, 64},
    {"NexthopCbfCounterHwKeyMapTable", "Hardware::Vede::NexthopCbfCounterHwKeyMapEntry", 20, 40, 648, 0, false, 64},
    {"SampFlowTrackCounterHwKeyMapTable", "Hardware::Vede::SampFlowTrackCounterHwKeyMapEntry", 40, 56, 664, 0, false, 32},
    {"SviEgressCounterHwKeyMapTable", "Hardware::Vede::SviEgressCounterHwKeyMapEntry", 12, 32, 640, 2, false, 64},
    {"VtepDecapCounterHwKeyMapTable", "Hardware::Vede::VtepDecapCounterHwKeyMapEntry", 28, 48, 656, 2, false, 64},
    {"LatencyEndToEndHistogramTable", "Hardware::Vede::LatencyEndToEndHistogramEntry", 28, 48, 656, 2, false, 64},
    {"LatencyEndToEndMaxTable", "Hardware::Vede::LatencyEndToEndMaxEntry", 44, 64, 672, 2, false, 32},
    {"MaxQueueSizeCounterTable", "Hardware::Vede::MaxQueueSizeCounterEntry", 20, 40, 648, 2, false, 64},
    {"MplsLfibVirtualPortMapTable", "Hardware::Vede::MplsLfibVirtualPortMapEntry", 8, 24, 632, 2, true, 128},
    {"PrgeConfig", "Hardware::Vede::PrgeProgramEntry", 12, 32, 640, 2, true, 64},
    {"Srv6EndpointCountersHwKeyMapTable", "Hardware::Vede::Srv6EndpointCountersHwKeyMapEntry", 24, 40, 648, 2, false, 64},
    {"SubIntfGlobalOutLifTable", "Hardware::Vede::SubIntfGlobalOutLifEntry", 12, 32, 640, 2, false, 64},
    {"SubIntfLocalOutLifTable", "Hardware::Vede::SubIntfLocalOutLifEntry", 24, 40, 648, 2, false, 64},
};
inline constexpr int kRowCount = sizeof(kRows) / sizeof(kRows[0]);

// A key: its hash mixes the seed in, so the seed moves keys between buckets.
struct Key {
  std::uint32_t id;
  unsigned hash(unsigned seed) const {
    std::uint32_t h = id * 0x9e3779b1u ^ seed;
    h ^= h >> 15;
    h *= 0x85ebca6bu;
    h ^= h >> 13;
    return h;
  }
};

// The stand-in entry of row R: X bytes; the first word is the key, the
// default value has recognisable non-zero words.
template <int R>
struct Entry {
  static constexpr unsigned kWords = kRows[R].X / 4;
  std::uint32_t w[kWords];
  Entry() {
    for (unsigned i = 0; i < kWords; ++i) w[i] = 0xdef00000u + i;
  }
  static char const* typeName() { return kRows[R].entry; }
  Key fwkKey() const { return Key{w[0]}; }
};

template <int R>
using RowOps = Varo::Ops<Key, Entry<R>, Varo::Hash<Key, kRows[R].seedZero>, Varo::Marshal<Entry<R>>,
                         Varo::DefaultSlotAllocator, kRows[R].flags == 2>;

// The table most tests use: 28-byte entries, S 48, H 656, minimum size 64.
constexpr int kHist = 10;
using Ops = RowOps<kHist>;
using E = Entry<kHist>;
using Writer = Varo::SlotWriterTable<Ops>;
using Reader = Varo::SlotReaderTable<Ops>;

// An entry whose words derive from (key, version): a reader can tell a torn
// copy. Words 1 .. n-2 are base + i, the last repeats the key.
inline E makeEntry(std::uint32_t key, std::uint32_t version) {
  E e;
  e.w[0] = key;
  std::uint32_t base = key * 2654435761u + version * 40503u;
  for (unsigned i = 1; i + 1 < E::kWords; ++i) e.w[i] = base + i;
  e.w[E::kWords - 1] = key ^ 0x5a5a5a5au;
  return e;
}
inline bool wellFormed(E const& e) {
  E d;
  bool isDefault = true;
  for (unsigned i = 0; i < E::kWords; ++i) isDefault &= e.w[i] == d.w[i];
  if (isDefault) return true;
  std::uint32_t base = e.w[1] - 1;
  for (unsigned i = 2; i + 1 < E::kWords; ++i) {
    if (e.w[i] != base + i) return false;
  }
  return e.w[E::kWords - 1] == (e.w[0] ^ 0x5a5a5a5au);
}

// Traces captured from every handler while alive.
struct Captured {
  std::vector<Dulo::Impl::TraceRecord> records;
  Captured() {
    Dulo::Impl::traceSinkIs([this](Dulo::Impl::TraceRecord const& r) { records.push_back(r); });
  }
  ~Captured() { Dulo::Impl::traceSinkIs({}); }
  bool has(std::string_view message) const {
    for (auto const& r : records)
      if (r.message.view() == message) return true;
    return false;
  }
};

using VaroTest::SharedDir;

// A writer's slot table with the members its owner would provide.
template <class O = Ops>
struct WriterRig {
  Dulo::Platform::DebugHandler handler{"slots-writer"};
  Mem::OxuRootPath root;
  Varo::MapDescriptor desc;
  typename O::StatefulOps stateful;
  Varo::Writer::Counters counters;
  Varo::SlotWriterTable<O> table;

  explicit WriterRig(Varo::MapDescriptor d, char const* name = "t/entry")
      : root(Dulo::String(name)), desc(d), table(handler, root, desc, stateful, counters) {}
};

template <class O = Ops>
struct ReaderRig {
  Dulo::Platform::DebugHandler handler{"slots-reader"};
  Mem::OxuRootPath root;
  typename O::StatefulOps stateful;
  Varo::Reader::Counters counters;
  Varo::SlotReaderTable<O> table;

  explicit ReaderRig(char const* name = "t/entry")
      : root(Dulo::String(name)), table(handler, root, stateful, counters) {}
};

inline Varo::MapDescriptor descriptor(unsigned size, bool fixed = false, bool shrink = false) {
  Varo::MapDescriptor d(size);
  d.localMem_ = false;
  d.fixedSize_ = fixed;
  d.shrinkSlots_ = shrink;
  return d;
}

// How a version anchor is carried over a remap: kept with the new base while
// its offset lies inside the new mapping (`near`), else no entry (`far`);
// default and no-entry anchors unchanged.
struct AnchorCase {
  std::uint32_t offset, expected;
  bool rebased;
};
inline std::vector<AnchorCase> anchorCases(std::uint32_t near, std::uint32_t far) {
  constexpr std::uint32_t kDefault = Mem::VersionAnchor::kDefault;
  constexpr std::uint32_t kNoEntry = Mem::VersionAnchor::kNoEntry;
  return {{kDefault, kDefault, false},
          {kNoEntry, kNoEntry, false},
          {near, near, true},
          {far, kNoEntry, false}};
}

inline std::string exceptionText(std::function<void()> f) {
  try {
    f();
  } catch (Dulo::Exception const& e) {
    return std::string(e.msg().view());
  }
  return "<no exception>";
}

}  // namespace SlotTest

namespace SlotTest {

// The free list from its head, bit 30 masked off, at most numSlots + 1 long.
template <class W>
std::vector<unsigned> freeListOf(W const& t) {
  std::vector<unsigned> out;
  for (unsigned i = t.header()->freeListHead(); i != Varo::kNoSlot && out.size() <= t.numSlots();) {
    out.push_back(i);
    i = Varo::loadLink(&t.slots()[i]->head).link & Varo::kUnmarked;
  }
  return out;
}

// A stand-in for the hash index: one chain through the slots' links from a
// head in process memory, new slots at the front. Links are changed as the
// index changes them: one {control + 4, link} store each.
template <class W>
struct ChainIndex {
  W& t;
  Varo::SlotLink head{0, Varo::kNoSlot};
  unsigned moves = 0;

  explicit ChainIndex(W& table) : t(table) {}

  Varo::SlotLink* slotLink(unsigned s) { return &t.slots()[s]->head; }

  // Publishes a new entry: alloc, rhash, successor, bracketed copy, then the
  // predecessor's link.
  unsigned insert(E const& e) {
    unsigned s = t.alloc(e.w[0]);
    Varo::SlotLink* l = slotLink(s);
    Varo::relinkKeepingMark(l, head.link & Varo::kUnmarked);
    t.publishNew(s, e);
    Varo::relinkKeepingMark(&head, s);
    return s;
  }
  void remove(unsigned s) {
    Varo::SlotLink* p = predecessorLink(s);
    ASSERT_NE(p, nullptr) << s;
    std::uint32_t next = Varo::loadLink(slotLink(s)).link & Varo::kUnmarked;
    Varo::relinkKeepingMark(p, next);
    t.freeSlot(s);
  }
  Varo::SlotLink* predecessorLink(unsigned s) {
    Varo::SlotLink* p = &head;
    for (unsigned steps = 0; steps <= t.numSlots(); ++steps) {
      std::uint32_t next = Varo::loadLink(p).link & Varo::kUnmarked;
      if (next == Varo::kNoSlot) return nullptr;
      if (next == s) return p;
      p = slotLink(next);
    }
    return nullptr;
  }
  // Slot indexes in chain order.
  std::vector<unsigned> chain() {
    std::vector<unsigned> out;
    for (std::uint32_t i = head.link & Varo::kUnmarked; i != Varo::kNoSlot && out.size() <= t.numSlots();
         i = Varo::loadLink(slotLink(i)).link & Varo::kUnmarked) {
      out.push_back(i);
    }
    return out;
  }
  void afterMove() { ++moves; }
};

// A notification channel that records what the writer tells it.
struct RecordingChannel {
  std::vector<std::string> events;
  std::function<void(std::string const&)> onEvent;
  bool shrinkOpen = false;

  void record(std::string e) {
    events.push_back(e);
    if (onEvent) onEvent(e);
  }
  void markShrinkStart() { shrinkOpen = true; record("start"); }
  void markShrinkEnd() { shrinkOpen = false; record("end"); }
  void notify(unsigned s, unsigned priority) { record(fmt::format("notify {} {}", s, priority)); }
  void tombstone(unsigned s) { record(fmt::format("tombstone {}", s)); }
};

}  // namespace SlotTest
