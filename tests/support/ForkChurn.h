// The churn of the fork tests: one writer, in the test process, inserts,
// rewrites and removes a fixed family of keys again and again while reader
// processes look keys up and walk the whole table, checking every answer
// against what the writer can have held. Bounded by counts: the readers run
// a fixed number of rounds, the writer cycles until they are done (or a cap).
//
// The keys: ids 0..23 present throughout, ids 100..419 that come and go,
// ids from 5000 that are never written; a key is {id * 0x9e3779b1 ^ (id >> 3),
// id}.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <set>
#include <vector>

#include <gtest/gtest.h>

namespace ForkChurn {

constexpr std::uint32_t kStable = 24;         // ids 0..23, present throughout
constexpr std::uint32_t kVolatileBase = 100;  // ids 100..419 come and go
constexpr std::uint32_t kVolatile = 320;
constexpr std::uint32_t kAbsentBase = 5000;   // never written
constexpr int kReaders = 3;

inline bool isStable(std::uint32_t id) { return id < kStable; }
inline bool isVolatile(std::uint32_t id) {
  return id >= kVolatileBase && id < kVolatileBase + kVolatile;
}
template <class Key>
Key keyOf(std::uint32_t id) {
  return Key{id * 0x9e3779b1u ^ (id >> 3), id};
}

// A reader's exit code.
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

// The rounds of one reader: every stable key, 16 random volatile ones and 4
// absent ones looked up, and every `walkEvery` rounds a walk of the table.
// The reader side gives:
//   int lookup(std::uint32_t id, bool& found, bool intoCaller)
//       looks id's key up (into the caller's buffer or the reader's own);
//       kOk or the failure of the entry found
//   int walk(F each)   calls each(entry) in index order while it answers kOk;
//                      the first failure
//   int check(Entry)   kOk or the failure of an entry the walk met
//   Rank rank(Key)     the key's place in index order
template <class Side>
int readerRounds(Side& side, unsigned rounds, unsigned seed, unsigned walkEvery) {
  using Key = typename Side::Key;
  std::uint32_t x = seed;
  auto rand = [&] { return x = x * 1103515245u + 12345u; };
  for (unsigned round = 0; round < rounds; ++round) {
    bool found = false;
    for (std::uint32_t id = 0; id < kStable; ++id) {
      int f = side.lookup(id, found, false);
      if (!found) return kStableMissing;
      if (f) return f;
    }
    for (unsigned i = 0; i < 16; ++i) {
      std::uint32_t id = kVolatileBase + rand() % kVolatile;
      int f = side.lookup(id, found, true);
      if (found && f) return f;
    }
    for (std::uint32_t id = kAbsentBase; id < kAbsentBase + 4; ++id) {
      side.lookup(id, found, false);
      if (found) return kAbsentFound;
    }
    if (round % walkEvery) continue;
    std::set<std::uint32_t> stable;
    bool havePrev = false;
    typename Side::Rank prev{};
    int f = side.walk([&](auto const& e) -> int {
      std::uint32_t id = e.key.id;
      if (e.key != keyOf<Key>(id) || !(isStable(id) || isVolatile(id))) return kUnknownKey;
      if (int g = side.check(e)) return g;
      auto rank = side.rank(e.key);
      if (havePrev && !(prev < rank)) return kOutOfOrder;  // also no duplicate
      prev = rank;
      havePrev = true;
      if (isStable(id)) stable.insert(id);
      return kOk;
    });
    if (f) return f;
    if (stable.size() != kStable) return kIterationMissesStable;
  }
  return kOk;
}

// What the writer went through.
struct Churned {
  unsigned maxBuckets = 0;
  std::uint64_t grows = 0;
};

// Forks kReaders readers, reader(seed) giving each one's exit code, then
// cycles the writer until every reader is done (at most 400 cycles): all
// volatile keys put, a stable key rewritten every 40th, all volatile keys
// removed. The writer side gives put(id, value), remove(id, i) (the i-th
// removal of the cycle), endCycle(), buckets() and grows(). Every reader
// must exit kOk.
template <class Writer>
void churn(Writer& w, std::function<int(unsigned)> const& reader, Churned& out) {
  std::vector<pid_t> readers;
  for (int i = 0; i < kReaders; ++i) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) ::_exit(reader(17u + 31u * static_cast<unsigned>(i)));
    readers.push_back(pid);
  }
  std::vector<int> status(kReaders, -1);
  int running = kReaders;
  unsigned cycles = 0;
  while (running > 0 && cycles < 400) {
    ++cycles;
    for (std::uint32_t i = 0; i < kVolatile; ++i) {
      w.put(kVolatileBase + i, cycles);
      if (i % 40 == 0) w.put(i % kStable, cycles * 1000 + i);  // rewrites
    }
    out.maxBuckets = std::max(out.maxBuckets, w.buckets());
    out.grows = std::max(out.grows, w.grows());
    for (std::uint32_t i = 0; i < kVolatile; ++i) w.remove(kVolatileBase + (i * 7) % kVolatile, i);
    w.endCycle();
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
}

}  // namespace ForkChurn
