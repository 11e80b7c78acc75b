// One writer process inserts, rewrites, removes, compacts, doubles and
// halves while reader processes look keys up and iterate the whole table,
// checking every answer against what the writer can have held. Bounded by
// counts: the readers run a fixed number of rounds, the writer cycles until
// they are done (or a cap).
#include <sys/wait.h>
#include <unistd.h>

#include <set>

#include "VaroCore/helpers/IndexTestSupport.h"

namespace {

using namespace IndexTest;
using W = TestWriter<SeededOps>;
using R = TestReader<SeededOps>;

constexpr std::uint32_t kStable = 24;       // ids 0..23, present throughout
constexpr std::uint32_t kVolatileBase = 100;  // ids 100..419, come and go
constexpr std::uint32_t kVolatile = 320;
constexpr std::uint32_t kAbsentBase = 5000;  // never written

Key keyOf(std::uint32_t id) { return Key{id * 0x9e3779b1u ^ (id >> 3), id}; }
bool isStable(std::uint32_t id) { return id < kStable; }
bool isVolatile(std::uint32_t id) { return id >= kVolatileBase && id < kVolatileBase + kVolatile; }

enum Failure : int {
  kOk = 0,
  kNoAttach = 10,
  kStableMissing,
  kTornEntry,
  kAbsentFound,
  kOutOfOrder,
  kIterationMissesStable,
  kUnknownKey,
  kError,
};

// The reader's side, in a child process: exits with a Failure.
int readerRounds(unsigned rounds, unsigned seed) {
  try {
    R r("t/fork");
    if (!r.attach()) return kNoAttach;
    std::uint32_t x = seed;
    auto rand = [&] { return x = x * 1103515245u + 12345u; };
    for (unsigned round = 0; round < rounds; ++round) {
      bool found = false;
      Entry out;
      for (std::uint32_t id = 0; id < kStable; ++id) {
        r.lookup(keyOf(id), found, &out);
        if (!found) return kStableMissing;
        if (!out.wellFormed() || out.key != keyOf(id)) return kTornEntry;
      }
      for (unsigned i = 0; i < 16; ++i) {
        std::uint32_t id = kVolatileBase + rand() % kVolatile;
        r.lookup(keyOf(id), found, &out);
        if (found && (!out.wellFormed() || out.key != keyOf(id))) return kTornEntry;
      }
      for (std::uint32_t id = kAbsentBase; id < kAbsentBase + 4; ++id) {
        r.lookup(keyOf(id), found, &out);
        if (found) return kAbsentFound;
      }
      if (round % 8) continue;
      std::set<std::uint32_t> stable;
      bool havePrev = false;
      Rank prev;
      for (auto const& e : r.all()) {
        if (!e.wellFormed()) return kTornEntry;
        std::uint32_t id = e.key.id;
        if (e.key != keyOf(id) || !(isStable(id) || isVolatile(id))) return kUnknownKey;
        Rank rank = rankOf(r.index(), e.key);
        if (havePrev && !(prev < rank)) return kOutOfOrder;  // also no duplicate
        prev = rank;
        havePrev = true;
        if (isStable(id)) stable.insert(id);
      }
      if (stable.size() != kStable) return kIterationMissesStable;
    }
    return kOk;
  } catch (...) {
    return kError;
  }
}

class ForkTest : public SharedDir {};

TEST_F(ForkTest, ReadersCheckEveryAnswerWhileTheWriterChurns) {
  W w(descriptor(64, /*shrinkBuckets=*/true, /*shrinkSlots=*/true), "t/fork");
  ASSERT_EQ(w.attach(), std::make_pair(1u, 1u));
  for (std::uint32_t id = 0; id < kStable; ++id) w.insert(Entry(keyOf(id), 0));

  constexpr int kReaders = 3;
  std::vector<pid_t> readers;
  for (int i = 0; i < kReaders; ++i) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) ::_exit(readerRounds(1200, 17u + 31u * static_cast<unsigned>(i)));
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
      w.insert(Entry(keyOf(kVolatileBase + i), cycles));
      if (i % 40 == 0) w.insert(Entry(keyOf(i % kStable), cycles * 1000 + i));  // rewrites
    }
    maxBuckets = std::max(maxBuckets, w.buckets().count());
    for (std::uint32_t i = 0; i < kVolatile; ++i) w.remove(keyOf(kVolatileBase + (i * 7) % kVolatile));
    grows = w.counters().slotGrows;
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
  // The writer went through doublings, halvings and compactions.
  EXPECT_GE(maxBuckets, 256u);
  EXPECT_LE(w.buckets().count(), 64u);
  EXPECT_GT(grows, 0u);
  EXPECT_GT(w.counters().slotShrinks, 0u);
  EXPECT_TRUE(w.validate()) << w.reason().view();
  EXPECT_TRUE(chainsSound(w));
}

}  // namespace
