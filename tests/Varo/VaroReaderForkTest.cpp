// One writer inserts, rewrites, removes, grows and compacts again and again
// while plain readers in other processes look keys up and walk the table.
// Every value carries the version of its key, which only grows: a reader
// checks each answer against what the writer can have held (a whole entry
// of the key asked for, no version older than one it saw before, no key
// twice in a walk, every key that stayed in the table throughout a walk
// seen by it). Bounded by counts: the readers run a fixed number of rounds,
// the writer cycles until they are done (or a cap).
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <set>
#include <vector>

#include "Varo/VaroReader.h"
#include "Varo/helpers/WriterTestSupport.h"

namespace {

using namespace WriterTest;
using Rank = std::pair<std::uint32_t, Key>;

constexpr char const* kTable = "t/fork";
constexpr std::uint32_t kStable = 24;         // ids 0..23, present throughout
constexpr std::uint32_t kVolatileBase = 100;  // ids 100..419 come and go
constexpr std::uint32_t kVolatile = 320;
constexpr std::uint32_t kAbsentBase = 5000;   // never written

Key keyOf(std::uint32_t id) { return Key{id * 0x9e3779b1u ^ (id >> 3), id}; }
// An entry of a key at a version: payload words version, version + 1, ...
// tell a torn copy.
E entryOf(std::uint32_t id, std::uint32_t version) { return E(keyOf(id), version * 16); }
bool wellFormed(E const& e) {
  for (unsigned i = 0; i < E::kWords; ++i) {
    if (e.p.v[i] != e.p.v[0] + i) return false;
  }
  return true;
}
template <class R>
Rank rankOf(R const& r, Key const& k) {
  return {VaroCore::rhashOf(r.index().hashOf(k)), k};
}
bool isStable(std::uint32_t id) { return id < kStable; }
bool isVolatile(std::uint32_t id) {
  return id >= kVolatileBase && id < kVolatileBase + kVolatile;
}

enum Failure : int {
  kOk = 0,
  kNoAttach = 10,
  kStableMissing,
  kTornEntry,
  kAbsentFound,
  kOutOfOrder,
  kIterationMissesStable,
  kUnknownKey,
  kOlderVersion,
  kCorruption,
  kError,
};

// The reader's side, in a child process: exits with a Failure.
int readerRounds(unsigned rounds, unsigned seed) {
  try {
    Dulo::Platform::DebugHandler handler(Dulo::String("fork-reader"));
    Varo::VaroReader<Ops> r(handler, kTable, Ops{}, nullptr);
    if (!r.initialize("fork")) return kNoAttach;
    std::map<std::uint32_t, std::uint32_t> seen;  // id -> newest version read
    auto check = [&](E const& e, Key const& k) {
      if (!wellFormed(e) || e.key != k) return kTornEntry;
      std::uint32_t& v = seen[k.id];
      if (e.value() < v) return kOlderVersion;
      v = e.value();
      return kOk;
    };
    std::uint32_t x = seed;
    auto rand = [&] { return x = x * 1103515245u + 12345u; };
    for (unsigned round = 0; round < rounds; ++round) {
      bool found = false;
      for (std::uint32_t id = 0; id < kStable; ++id) {
        E const* e = r.lookup(keyOf(id), found, nullptr);
        if (!found) return kStableMissing;
        if (int f = check(*e, keyOf(id))) return f;
      }
      for (unsigned i = 0; i < 16; ++i) {
        std::uint32_t id = kVolatileBase + rand() % kVolatile;
        E out;
        r.lookup(keyOf(id), found, &out);
        if (found) {
          if (int f = check(out, keyOf(id))) return f;
        }
      }
      for (std::uint32_t id = kAbsentBase; id < kAbsentBase + 4; ++id) {
        r.lookup(keyOf(id), found, nullptr);
        if (found) return kAbsentFound;
      }
      if (round % 4) continue;
      std::set<std::uint32_t> stable;
      bool havePrev = false;
      Rank prev;
      E e;
      Varo::IterHint hint;
      for (bool more = r.first(e, hint); more; more = r.next(e.fwkKey(), e, hint)) {
        std::uint32_t id = e.key.id;
        if (e.key != keyOf(id) || !(isStable(id) || isVolatile(id))) return kUnknownKey;
        if (int f = check(e, keyOf(id))) return f;
        Rank rank = rankOf(r, e.key);
        if (havePrev && !(prev < rank)) return kOutOfOrder;  // also no duplicate
        prev = rank;
        havePrev = true;
        if (isStable(id)) stable.insert(id);
      }
      if (stable.size() != kStable) return kIterationMissesStable;
    }
    return kOk;
  } catch (Dulo::CorruptionDetectedException const&) {
    return kCorruption;
  } catch (...) {
    return kError;
  }
}

class ReaderFork : public WriterDir {};

TEST_F(ReaderFork, ReadersCheckEveryAnswerWhileTheWriterChurns) {
  Varo::MapDescriptor d = shared(64);
  d.shrinkSlots_ = true;
  d.shrinkBuckets_ = true;
  auto w = makeWriter(d, kTable);
  ASSERT_TRUE(w->initialize("none"));
  std::map<std::uint32_t, std::uint32_t> version;
  auto put = [&](std::uint32_t id) { w->write(entryOf(id, ++version[id]), true); };
  for (std::uint32_t id = 0; id < kStable; ++id) put(id);

  constexpr int kReaders = 3;
  std::vector<pid_t> readers;
  for (int i = 0; i < kReaders; ++i) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) ::_exit(readerRounds(12000, 17u + 31u * static_cast<unsigned>(i)));
    readers.push_back(pid);
  }

  std::vector<int> status(kReaders, -1);
  int running = kReaders;
  unsigned cycles = 0;
  unsigned maxBuckets = 0;
  std::uint64_t grows = 0;
  while (running > 0 && cycles < 400) {
    ++cycles;
    for (std::uint32_t i = 0; i < kVolatile; ++i) {
      put(kVolatileBase + i);
      if (i % 40 == 0) put(i % kStable);  // rewrites
    }
    maxBuckets = std::max(maxBuckets, w->buckets());
    grows = std::max(grows, w->counters().slotGrows);
    for (std::uint32_t i = 0; i < kVolatile; ++i) {
      E out;
      w->remove(keyOf(kVolatileBase + (i * 7) % kVolatile), out);
      if (i % 64 == 0) w->service();
    }
    w->service();
    for (int i = 0; i < kReaders; ++i) {
      if (status[i] != -1) continue;
      int st;
      if (::waitpid(readers[i], &st, WNOHANG) == readers[i]) {
        status[i] = st;
        --running;
      }
    }
  }
  for (int i = 0; i < kReaders; ++i) {
    if (status[i] == -1) {
      ASSERT_EQ(::waitpid(readers[i], &status[i], 0), readers[i]);
    }
    ASSERT_TRUE(WIFEXITED(status[i])) << "reader " << i << " died";
    EXPECT_EQ(WEXITSTATUS(status[i]), kOk) << "reader " << i;
  }
  // The writer went through doublings, halvings, growths and compactions.
  EXPECT_GE(maxBuckets, 256u);
  EXPECT_LE(w->buckets(), 64u);
  EXPECT_GT(grows, 0u);
  EXPECT_GT(w->counters().slotShrinks, 0u);
  EXPECT_TRUE(w->validate());
}

}  // namespace
