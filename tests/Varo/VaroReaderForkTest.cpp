// One writer inserts, rewrites, removes, grows and compacts again and again
// while plain readers in other processes look keys up and walk the table.
// Every value carries the version of its key, which only grows: a reader
// checks each answer against what the writer can have held (a whole entry
// of the key asked for, no version older than one it saw before, no key
// twice in a walk, every key that stayed in the table throughout a walk
// seen by it).
#include <map>

#include "Varo/VaroReader.h"
#include "Varo/helpers/WriterTestSupport.h"
#include "support/ForkChurn.h"

namespace {

using namespace WriterTest;

constexpr char const* kTable = "t/fork";

Key keyOf(std::uint32_t id) { return ForkChurn::keyOf<Key>(id); }
// An entry of a key at a version: payload words version, version + 1, ...
// tell a torn copy.
E entryOf(std::uint32_t id, std::uint32_t version) { return E(keyOf(id), version * 16); }
bool wellFormed(E const& e) {
  for (unsigned i = 0; i < E::kWords; ++i) {
    if (e.p.v[i] != e.p.v[0] + i) return false;
  }
  return true;
}

// The plain reader's side of the rounds: its own buffer or the caller's,
// and iteration by first and next.
struct ReaderSide {
  using Key = WriterTest::Key;
  using Rank = std::pair<std::uint32_t, Key>;
  Varo::VaroReader<Ops>& r;
  std::map<std::uint32_t, std::uint32_t> seen;  // id -> newest version read

  int check(E const& e) {
    if (!wellFormed(e)) return ForkChurn::kTornEntry;
    std::uint32_t& v = seen[e.key.id];
    if (e.value() < v) return ForkChurn::kOlderVersion;
    v = e.value();
    return ForkChurn::kOk;
  }
  int lookup(std::uint32_t id, bool& found, bool intoCaller) {
    E out;
    E const* e = r.lookup(keyOf(id), found, intoCaller ? &out : nullptr);
    if (!found) return ForkChurn::kOk;
    if (e->key != keyOf(id)) return ForkChurn::kTornEntry;
    return check(*e);
  }
  template <class F>
  int walk(F each) {
    E e;
    Varo::IterHint hint;
    for (bool more = r.first(e, hint); more; more = r.next(e.fwkKey(), e, hint)) {
      if (int f = each(e)) return f;
    }
    return ForkChurn::kOk;
  }
  Rank rank(Key const& k) const { return {VaroCore::rhashOf(r.index().hashOf(k)), k}; }
};

// The reader's side, in a child process: exits with a failure code.
int readerRounds(unsigned seed) {
  try {
    Dulo::Platform::DebugHandler handler(Dulo::String("fork-reader"));
    Varo::VaroReader<Ops> r(handler, kTable, Ops{}, nullptr);
    if (!r.initialize("fork")) return ForkChurn::kNoAttach;
    ReaderSide side{r, {}};
    return ForkChurn::readerRounds(side, 12000, seed, 4);
  } catch (Dulo::CorruptionDetectedException const&) {
    return ForkChurn::kCorruption;
  } catch (...) {
    return ForkChurn::kError;
  }
}

// The table writer's side of the cycles: every put raises its key's
// version; the channel is serviced now and then.
struct WriterSide {
  Varo::VaroWriter<Ops>& w;
  std::map<std::uint32_t, std::uint32_t> version;

  void put(std::uint32_t id, std::uint32_t) { w.write(entryOf(id, ++version[id]), true); }
  void remove(std::uint32_t id, std::uint32_t i) {
    E out;
    w.remove(keyOf(id), out);
    if (i % 64 == 0) w.service();
  }
  void endCycle() { w.service(); }
  unsigned buckets() const { return w.buckets(); }
  std::uint64_t grows() const { return w.counters().slotGrows; }
};

class ReaderFork : public WriterDir {};

TEST_F(ReaderFork, ReadersCheckEveryAnswerWhileTheWriterChurns) {
  Varo::MapDescriptor d = shared(64);
  d.shrinkSlots_ = true;
  d.shrinkBuckets_ = true;
  auto w = makeWriter(d, kTable);
  ASSERT_TRUE(w->initialize("none"));
  WriterSide side{*w, {}};
  for (std::uint32_t id = 0; id < ForkChurn::kStable; ++id) side.put(id, 0);
  ForkChurn::Churned churned;
  ForkChurn::churn(side, readerRounds, churned);
  if (HasFatalFailure()) return;
  // The writer went through doublings, halvings, growths and compactions.
  EXPECT_GE(churned.maxBuckets, 256u);
  EXPECT_LE(w->buckets(), 64u);
  EXPECT_GT(churned.grows, 0u);
  EXPECT_GT(w->counters().slotShrinks, 0u);
  EXPECT_TRUE(w->validate());
}

}  // namespace
