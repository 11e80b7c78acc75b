// The writer's data path, byte by byte in its real files: control words,
// links, the lookaside slot, occupancy, the free list and the posts on the
// notification ring of every write, overwrite, removal, direct write,
// mark-and-sweep change and compaction.
#include <pthread.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>

#include "Varo/helpers/InChild.h"
#include "Varo/helpers/WriterTestSupport.h"
#include "support/NockPeer.h"

namespace {

using namespace WriterTest;
using Varo::SlotLink;

// A calibration rate of 0 while alive: the resizes and the compaction yield
// to the critical-priority tasks after every step.
struct YieldAfterEveryStep {
  double rate = Dulo::Rdtsc::calibrationRate;
  YieldAfterEveryStep() { Dulo::Rdtsc::calibrationRate = 0; }
  ~YieldAfterEveryStep() { Dulo::Rdtsc::calibrationRate = rate; }
};

// A critical-priority task while alive.
struct CriticalTask {
  unsigned id;
  explicit CriticalTask(Dulo::TaskSchedulerRoot::Task task)
      : id(Dulo::schedulerRootDulo().criticalTaskIs(std::move(task))) {}
  ~CriticalTask() { stop(); }
  void stop() {
    if (id) Dulo::schedulerRootDulo().criticalTaskDel(id);
    id = 0;
  }
};

// A critical-priority task, while alive, whose run number `at` (every run
// when 0) raises: a refused remap (as a task that reads another table may
// meet) or a standard exception.
struct RaisingTask {
  unsigned runs = 0;
  CriticalTask task;
  RaisingTask(unsigned at, bool remapRefusal)
      : task([this, at, remapRefusal] {
          if (++runs != at && at != 0) return;
          if (remapRefusal) Dulo::MemoryResourceException::throwException("remap refused");
          throw std::runtime_error("task failed");
        }) {}
  void stop() { task.stop(); }
};

// A key of id i with a well-spread hash.
Key spreadKey(std::uint32_t i) { return Key{i * 2654435761u, i}; }

// Of the ids below `end`, the spread keys of those `present` are found
// with their id as value, and no others.
void expectKeysOf(W& w, std::set<std::uint32_t> const& present, std::uint32_t end) {
  for (std::uint32_t i = 0; i < end; ++i) {
    bool found = false;
    E const* got = w.lookup(spreadKey(i), found, nullptr);
    EXPECT_EQ(found, present.count(i) == 1) << "key " << i;
    if (found) {
      EXPECT_EQ(got->value(), i);
    }
  }
}

class Data : public WriterDir {
 protected:
  void SetUp() override {
    WriterDir::SetUp();
    start(shared());
  }
  // The writer goes before its directory (its detach opens the owner file).
  void TearDown() override {
    w.reset();
    WriterDir::TearDown();
  }
  void start(Varo::MapDescriptor d, std::function<void(bool)> quiesced = {}) {
    w.reset();
    w = makeWriter(d, "t/entry", std::move(quiesced));
    ASSERT_TRUE(w->initialize("none"));
  }
  auto* header() { return w->slotTable().header(); }
  auto* slot(unsigned s) { return w->slotTable().slots()[s]; }
  SlotLink pair(unsigned s) { return Varo::loadLink(&slot(s)->head); }
  SlotLink* bucketHead(unsigned b) { return w->index().bucketWriter().bucket(b); }
  unsigned bucketOf(Key k) { return w->index().hashOf(k) % w->buckets(); }
  // The slot that holds k (through a lookup's answer).
  unsigned slotOf(Key k) {
    bool found;
    auto* p = w->lookup(k, found, nullptr);
    if (!found) return Varo::kNoSlot;
    auto* base = reinterpret_cast<char const*>(w->slotTable().slots().base());
    return static_cast<unsigned>((reinterpret_cast<char const*>(p) - 8 - base) / W::SlotTableType::kSlotSize);
  }
  // The slots posted since `from`, in order (sequence, slot).
  std::vector<std::pair<std::uint64_t, unsigned>> posted(std::uint64_t from = 0) {
    auto& ch = w->notificationWriter();
    std::vector<std::pair<std::uint64_t, unsigned>> out;
    for (unsigned p = 0; p < ch.ringCount(); ++p) {
      if (ch.ringSequence(p) > from) out.emplace_back(ch.ringSequence(p), ch.ringSlot(p));
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  // A key of bucket b among the current buckets (hash h ^ seed).
  Key keyIn(unsigned b, std::uint32_t id) {
    unsigned n = w->buckets();
    std::uint32_t seed = w->statefulOps().hashSeed_;
    for (std::uint32_t h = id << 8;; ++h) {
      if (((h ^ seed) % n) == b) return Key{h, id};
    }
  }
  std::string fileBytes(char const* f) {
    std::ifstream in(path("t/entry", f), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::unique_ptr<W> w;
};

TEST_F(Data, NewKeyInAnEmptyBucket) {
  Key k = keyIn(0, 1);
  unsigned head = header()->freeListHead();
  SlotLink headBefore = Varo::loadLink(bucketHead(0));
  SlotLink slotBefore = pair(head);
  auto const* stored = w->write(E(k, 7), true);
  EXPECT_EQ(*stored, E(k, 7));
  // The slot took over the bucket head's chain-end marker; the head names it.
  SlotLink now = pair(head);
  EXPECT_EQ(now.control, (slotBefore.control + 4 + 4) | 1);
  EXPECT_EQ(now.link, headBefore.link);
  SlotLink headNow = Varo::loadLink(bucketHead(0));
  EXPECT_EQ(headNow.control, headBefore.control + 4);
  EXPECT_EQ(headNow.link, head);
  EXPECT_EQ(slot(head)->loadRhash(), Varo::bitReverse32(w->index().hashOf(k)));
  EXPECT_EQ(header()->occupancy(), 1u);
  EXPECT_EQ(header()->maxOccupancy(), 1u);
  EXPECT_EQ(header()->freeListHead(), slotBefore.link);
  EXPECT_EQ(header()->runtimeFlags(), 0);
  EXPECT_EQ(w->counters().inserts, 1u);
  EXPECT_EQ(posted(), (std::vector<std::pair<std::uint64_t, unsigned>>{{1, head}}));
  EXPECT_EQ(w->sequence(0), 1u);
  EXPECT_EQ(w->sequence(7), 1u);
}

TEST_F(Data, KeysOfOneChainKeepTheirOrder) {
  // Equal rhash: key order places them.
  Key a = keyIn(1, 2), b{a.h, a.id + 1}, c{a.h, a.id + 2};
  w->write(E(c, 1), true);
  w->write(E(a, 1), true);
  w->write(E(b, 1), true);
  std::vector<Key> order;
  E e;
  Varo::IterHint hint;
  for (bool more = w->first(e, hint); more; more = w->next(e.fwkKey(), e, hint)) order.push_back(e.key);
  EXPECT_EQ(order, (std::vector<Key>{a, b, c}));
  EXPECT_TRUE(w->validate());
}

TEST_F(Data, OverwriteCopiesTheOldEntryToTheLookasideSlot) {
  Key k{5, 5};
  w->write(E(k, 1), true);
  unsigned s = slotOf(k);
  SlotLink before = pair(s);
  // An identical entry is rewritten and posted all the same.
  for (std::uint32_t v : {2u, 2u}) {
    E old = slot(s)->loadEntry();
    std::uint32_t control = pair(s).control;
    w->write(E(k, v), true);
    EXPECT_EQ(pair(s).control, control + 4);
    EXPECT_EQ(pair(s).link, before.link);
    EXPECT_EQ(header()->lookaside.loadEntry(), old);
    EXPECT_EQ(header()->lookaside.loadRhash(), slot(s)->loadRhash());
    EXPECT_EQ(slot(s)->loadEntry(), E(k, v));
  }
  EXPECT_EQ(header()->occupancy(), 1u);
  EXPECT_EQ(w->counters().inserts, 1u);
  EXPECT_EQ(posted().size(), 3u);
  EXPECT_EQ(posted().back().second, s);
}

TEST_F(Data, WriteWithoutOverwriteChangesNoByte) {
  Key k{9, 1};
  w->write(E(k, 1), true);
  std::string slots = fileBytes("slots"), buckets = fileBytes("buckets"),
              ring = fileBytes("notifications");
  Traces traces;
  auto const* p = w->write(E(k, 99), false);
  EXPECT_EQ(*p, E(k, 1));
  EXPECT_EQ(fileBytes("slots"), slots);
  EXPECT_EQ(fileBytes("buckets"), buckets);
  EXPECT_EQ(fileBytes("notifications"), ring);
  EXPECT_TRUE(traces.hasPrefix("existing 0x9/1 bucket:"));
  // An absent key is inserted as with overwrite.
  w->write(E(Key{10, 1}, 3), false);
  EXPECT_EQ(w->members(), 2u);
}

TEST_F(Data, RemovalUnlinksFreesAndPosts) {
  // Enough buckets that no insert below doubles them.
  while (w->buckets() < 8) w->index().growBuckets();
  for (Key k : {keyIn(1, 1), keyIn(1, 2), keyIn(1, 3)}) w->write(E(k, k.id), true);
  // The chain of bucket 1, in its order: remove the middle one, b.
  std::vector<unsigned> chain;
  for (std::uint32_t l = Varo::loadLink(bucketHead(1)).link; !(l & Varo::kChainEnd); l = pair(l).link) chain.push_back(l);
  ASSERT_EQ(chain.size(), 3u);
  unsigned sa = chain[0], sb = chain[1], sc = chain[2];
  Key a = slot(sa)->loadEntry().key, b = slot(sb)->loadEntry().key;
  w->markAndSweepFlag(a, Varo::kMarkSet);
  w->markAndSweepFlag(b, Varo::kMarkSet);
  SlotLink predBefore = pair(sa), removedBefore = pair(sb);
  unsigned oldHead = header()->freeListHead();
  std::uint64_t seq = w->sequence(0);
  E out;
  ASSERT_TRUE(w->remove(b, out));
  EXPECT_EQ(out, E(b, b.id));
  EXPECT_EQ(pair(sa).control, predBefore.control + 4);
  EXPECT_EQ(pair(sa).link, sc | Varo::kMarkBit);  // a keeps its own mark
  EXPECT_EQ(pair(sb).control, (removedBefore.control & ~1u) + 4);
  EXPECT_EQ(pair(sb).link, oldHead | Varo::kMarkBit);  // b keeps its mark on the free list
  EXPECT_EQ(slot(sb)->loadEntry(), E(b, b.id));
  EXPECT_EQ(header()->freeListHead(), sb);
  EXPECT_EQ(header()->occupancy(), 2u);
  EXPECT_EQ(w->counters().removes, 1u);
  EXPECT_EQ(posted(seq), (std::vector<std::pair<std::uint64_t, unsigned>>{{seq + 1, sb}}));
  // The next insert takes the freed slot, with the flag its last entry had.
  Key d{0x777, 4};
  w->write(E(d, 4), true);
  EXPECT_EQ(slotOf(d), sb);
  EXPECT_TRUE(w->markAndSweepFlag(d, Varo::kMarkQuery));
  // Removing the only entry of a bucket relinks the head to its marker.
  unsigned empty = 0;
  while (!(Varo::loadLink(bucketHead(empty)).link & Varo::kChainEnd)) ++empty;
  Key solo = keyIn(empty, 9);
  w->write(E(solo, 1), true);
  SlotLink soloLink = pair(slotOf(solo));
  ASSERT_TRUE(w->remove(solo, out));
  EXPECT_EQ(Varo::loadLink(bucketHead(empty)).link, soloLink.link);
  EXPECT_TRUE(w->validate());
}

TEST_F(Data, RemovingAnAbsentKeyChangesNothing) {
  w->write(E(Key{1, 1}, 1), true);
  std::string slots = fileBytes("slots");
  E out(Key{42, 42}, 42);
  Traces traces;
  EXPECT_FALSE(w->remove(Key{2, 2}, out));
  EXPECT_EQ(out, E(Key{42, 42}, 42));
  EXPECT_EQ(fileBytes("slots"), slots);
  EXPECT_EQ(w->counters().removes, 0u);
  EXPECT_TRUE(traces.hasPrefix("0x2/2 bucket:"));
  // Also while the critical section is left open.
  header()->runtimeFlagsIs(1);
  EXPECT_FALSE(w->remove(Key{2, 2}, out));
  header()->runtimeFlagsIs(0);
}

TEST_F(Data, BucketsDoubleBeforeTheThirdEntryIsPosted) {
  ASSERT_EQ(w->buckets(), 2u);
  w->write(E(Key{1, 1}, 1), true);
  w->write(E(Key{2, 2}, 1), true);
  EXPECT_EQ(w->buckets(), 2u);
  w->write(E(Key{3, 3}, 1), true);
  EXPECT_EQ(w->buckets(), 4u);
  EXPECT_TRUE(w->validate());
}

// A refused doubling does not fail the write: the entry stands, is posted,
// the update is closed and the table stays sound; a later insert doubles.
TEST_F(Data, ARefusedDoublingKeepsTheWrite) {
  w->write(E(Key{1, 1}, 1), true);
  w->write(E(Key{2, 2}, 1), true);
  ASSERT_EQ(w->buckets(), 2u);
  std::uint64_t before = posted().empty() ? 0 : posted().back().first;
  Mem::Testing::failResizesIs(1);
  EXPECT_NO_THROW(w->write(E(Key{3, 3}, 7), true));
  Mem::Testing::failResizesIs(0);
  EXPECT_EQ(w->buckets(), 2u);
  EXPECT_FALSE(w->slotTable().inCriticalSection());
  bool found = false;
  auto* got = w->lookup(Key{3, 3}, found, nullptr);
  ASSERT_TRUE(found);
  EXPECT_EQ(got->value(), 7u);
  auto after = posted(before);
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].second, slotOf(Key{3, 3}));
  EXPECT_TRUE(w->validate());
  w->write(E(Key{4, 4}, 1), true);
  EXPECT_EQ(w->buckets(), 4u);
  EXPECT_TRUE(w->validate());
}

TEST_F(Data, BucketsHalveBelowAQuarter) {
  Varo::MapDescriptor d = shared();
  d.shrinkBuckets_ = true;
  start(d);
  for (std::uint32_t i = 0; i < 17; ++i) w->write(E(Key{i * 977u, i}, i), true);
  ASSERT_EQ(w->buckets(), 32u);
  E out;
  for (std::uint32_t i = 0; i < 9; ++i) w->remove(Key{i * 977u, i}, out);  // 8 left: not below 8
  EXPECT_EQ(w->buckets(), 32u);
  w->remove(Key{9 * 977u, 9}, out);  // 7 left
  EXPECT_EQ(w->buckets(), 16u);
  EXPECT_TRUE(w->validate());
}

// The buckets' resizes yield to the critical-priority tasks between buckets
// (after every one with a calibration rate of 0), and those run on the
// writer's thread: a task that reads the table through the writer while the
// index is half relinked gets every answer right, from lookups, the
// iteration, the mark-and-sweep flags and the search of a removal.
TEST_F(Data, TasksRunInsideABucketResizeReadThroughTheWriter) {
  Varo::MapDescriptor d = shared();
  d.shrinkBuckets_ = true;
  d.criticalTaskCheck_ = true;
  start(d);
  auto keyOf = [](std::uint32_t i) { return Key{i * 2654435761u, i}; };
  // By index order; a key's value is its id, its flag set for even ids
  // below 64.
  std::map<std::pair<std::uint32_t, Key>, std::uint32_t> model;
  auto rankOf = [&](Key k) { return std::make_pair(Varo::bitReverse32(w->index().hashOf(k)), k); };
  for (std::uint32_t i = 0; i < 64; ++i) {
    w->write(E(keyOf(i), i), true);
    if (i % 2 == 0) w->markAndSweepFlag(keyOf(i), Varo::kMarkSet);
    model[rankOf(keyOf(i))] = i;
  }
  ASSERT_EQ(w->buckets(), 64u);
  unsigned states = 0;
  auto check = [&] {
    ++states;
    try {
      for (std::uint32_t i = 0; i < 70; ++i) {
        bool present = model.count(rankOf(keyOf(i))) == 1;
        bool found = false;
        E const* got = w->lookup(keyOf(i), found, nullptr);
        EXPECT_EQ(found, present) << "state " << states << " key " << i;
        if (present) {
          EXPECT_EQ(got->value(), i);
          EXPECT_EQ(w->markAndSweepFlag(keyOf(i), Varo::kMarkQuery), i % 2 == 0 && i < 64)
              << "state " << states << " key " << i;
        } else {
          E out;
          EXPECT_FALSE(w->remove(keyOf(i), out));
        }
      }
      std::vector<std::uint32_t> seen, want;
      for (auto const& [rank, id] : model) want.push_back(id);
      E e;
      Varo::IterHint hint;
      for (bool more = w->first(e, hint); more && seen.size() <= want.size();
           more = w->next(e.fwkKey(), e, hint)) {
        seen.push_back(e.value());
      }
      EXPECT_EQ(seen, want) << "state " << states;
    } catch (Dulo::Exception const& e) {
      ADD_FAILURE() << "state " << states << ": " << e.msg().view();
    }
  };
  double rate = Dulo::Rdtsc::calibrationRate;
  Dulo::Rdtsc::calibrationRate = 0;
  unsigned task = Dulo::schedulerRootDulo().criticalTaskIs(check);
  model[rankOf(keyOf(64))] = 64;
  w->write(E(keyOf(64), 64), true);
  EXPECT_EQ(w->buckets(), 128u);
  EXPECT_EQ(states, 128u);  // 64 buckets in each pass
  states = 0;
  E out;
  for (std::uint32_t i = 64; w->buckets() == 128u; --i) {
    model.erase(rankOf(keyOf(i)));
    w->remove(keyOf(i), out);
  }
  EXPECT_EQ(w->buckets(), 64u);
  EXPECT_EQ(states, 64u);  // one per joined pair
  Dulo::schedulerRootDulo().criticalTaskDel(task);
  Dulo::Rdtsc::calibrationRate = rate;
  EXPECT_TRUE(w->validate());
}

// A task that raises inside a resize does not end it, whatever it raises
// and at whichever yield of either pass: the exception is traced at level 0
// and the resize goes on to its end (yielding again). The update that asked
// for the resize returns as done, nothing is lost, and the index is whole:
// every key is found, later updates (another doubling among them) go on and
// the table validates.
TEST_F(WriterDir, ATaskThatRaisesInsideABucketResizeLeavesTheIndexWhole) {
  struct Case {
    bool doubling;
    unsigned at;      // the yield whose run raises (of 128 in a doubling, 64 in a halving)
    bool remapRefusal;  // else a standard exception
  };
  Case const cases[] = {{true, 3, true},  {true, 70, true},  {true, 3, false},  {true, 70, false},
                        {false, 3, true}, {false, 60, true}, {false, 3, false}, {false, 60, false}};
  auto keyOf = spreadKey;
  YieldAfterEveryStep everyStep;
  unsigned table = 0;
  auto check = [&](Case const& c) {
    std::string name = "t/raise" + std::to_string(table++);
    Varo::MapDescriptor d = shared();
    d.shrinkBuckets_ = true;
    d.criticalTaskCheck_ = true;
    auto w = makeWriter(d, name.c_str());
    ASSERT_TRUE(w->initialize("none"));
    std::set<std::uint32_t> present;
    std::uint32_t next = 0;
    auto write = [&] {
      w->write(E(keyOf(next), next), true);
      present.insert(next++);
    };
    E out;
    auto remove = [&](std::uint32_t i) {
      present.erase(i);
      return w->remove(keyOf(i), out);
    };
    // A doubling from 64 buckets, by the 65th entry; a halving from 128, by
    // the removal that leaves 31 entries.
    while (next < (c.doubling ? 64u : 65u)) write();
    std::uint32_t gone = 0;
    if (!c.doubling) {
      while (w->members() > 32) ASSERT_TRUE(remove(gone++));
    }
    ASSERT_EQ(w->buckets(), c.doubling ? 64u : 128u);
    Traces traces;
    RaisingTask task(c.at, c.remapRefusal);
    if (c.doubling) {
      ASSERT_NO_THROW(write());
    } else {
      bool removed = false;
      ASSERT_NO_THROW(removed = remove(gone++));
      EXPECT_TRUE(removed);
    }
    EXPECT_EQ(task.runs, c.doubling ? 128u : 64u);
    EXPECT_EQ(w->buckets(), c.doubling ? 128u : 64u);
    EXPECT_FALSE(w->slotTable().inCriticalSection());
    std::string traced = std::string("a critical-priority task raised, the resize goes on: ") +
                         (c.remapRefusal ? "remap refused" : "task failed");
    EXPECT_TRUE(std::any_of(traces.records.begin(), traces.records.end(), [&](auto const& r) {
      return r.level == 0 && r.message.view() == traced &&
             std::string_view(r.function) == (c.doubling ? "growBuckets" : "shrinkBuckets");
    }));
    task.stop();
    auto everyKeyFound = [&] { expectKeysOf(*w, present, next + 2); };
    everyKeyFound();
    EXPECT_TRUE(w->validate());
    unsigned buckets = w->buckets();
    while (w->buckets() == buckets) write();
    for (std::uint32_t i = gone; i < gone + 8; ++i) EXPECT_TRUE(remove(i));
    everyKeyFound();
    EXPECT_TRUE(w->validate());
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(fmt::format("{} raising at yield {}, {}", c.doubling ? "doubling" : "halving",
                             c.at, c.remapRefusal ? "refused remap" : "standard exception"));
    try {
      check(c);
    } catch (std::exception const& e) {
      ADD_FAILURE() << e.what();
    }
  }
}

// The long operations of an update that yield to the critical-priority
// tasks, each on a table of its own just short of it: a doubling from 64
// buckets (128 yields), a halving from 128 (64 yields) and a compaction
// from 256 slots to 128 (a yield per moved entry).
enum class LongOp { doubling, halving, compaction };
constexpr LongOp kLongOps[] = {LongOp::doubling, LongOp::halving, LongOp::compaction};

class Interrupting : public WriterDir {
 protected:
  void TearDown() override {
    w.reset();
    WriterDir::TearDown();
  }
  static char const* nameOf(LongOp op) {
    return op == LongOp::doubling ? "t/doubling" : op == LongOp::halving ? "t/halving" : "t/compaction";
  }
  static Varo::MapDescriptor descriptorOf(LongOp op) {
    Varo::MapDescriptor d = shared();
    d.criticalTaskCheck_ = true;
    d.shrinkBuckets_ = op == LongOp::halving;
    d.shrinkSlots_ = op == LongOp::compaction;
    return d;
  }
  static Key keyOf(std::uint32_t i) { return spreadKey(i); }
  void startOn(LongOp op) {
    w.reset();
    w = makeWriter(descriptorOf(op), nameOf(op));
    ASSERT_TRUE(w->initialize("none"));
  }
  void prepare(LongOp op) {
    startOn(op);
    present.clear();
    next = gone = 0;
    std::uint32_t fill = op == LongOp::doubling ? 64 : op == LongOp::halving ? 65 : 256;
    while (next < fill) write();
    unsigned keep = op == LongOp::halving ? 32 : op == LongOp::compaction ? 64 : fill;
    while (w->members() > keep) ASSERT_TRUE(remove());
    ASSERT_EQ(w->buckets(), op == LongOp::halving ? 128u : op == LongOp::doubling ? 64u : 256u);
    ASSERT_EQ(w->capacity(), op == LongOp::compaction ? 256u : 64u + (op == LongOp::halving) * 64u);
  }
  // The update that makes the operation; how many yields it made.
  unsigned trigger(LongOp op) {
    std::uint64_t moved = w->counters().movedEntries;
    if (op == LongOp::doubling) {
      write();
      EXPECT_EQ(w->buckets(), 128u);
      return 128;
    }
    EXPECT_TRUE(remove());
    if (op == LongOp::halving) {
      EXPECT_EQ(w->buckets(), 64u);
      return 64;
    }
    EXPECT_EQ(w->capacity(), 128u);
    return static_cast<unsigned>(w->counters().movedEntries - moved);
  }
  void write() {
    w->write(E(keyOf(next), next), true);
    present.insert(next++);
  }
  bool remove() {
    E out;
    present.erase(gone);
    return w->remove(keyOf(gone++), out);
  }
  // Every key present is found with its value, no other; the update is
  // closed and the table validates.
  void expectWhole() {
    expectKeysOf(*w, present, next + 2);
    EXPECT_EQ(w->members(), present.size());
    EXPECT_FALSE(w->slotTable().inCriticalSection());
    EXPECT_TRUE(w->validate());
  }
  std::unique_ptr<W> w;
  std::set<std::uint32_t> present;
  std::uint32_t next = 0;
  std::uint32_t gone = 0;
};

// A task that raises at every yield does not keep the task registered after
// it from running there: it runs at every yield of a doubling, a halving
// and a compaction, and every raise is traced.
TEST_F(Interrupting, ATaskThatKeepsRaisingLeavesTheTasksAfterItRunning) {
  for (LongOp op : kLongOps) {
    SCOPED_TRACE(nameOf(op));
    prepare(op);
    YieldAfterEveryStep everyStep;
    Traces traces;
    RaisingTask failing(0, false);
    unsigned watchdog = 0;
    CriticalTask counted([&] { ++watchdog; });
    unsigned yields = 0;
    ASSERT_NO_THROW(yields = trigger(op));
    counted.stop();
    failing.stop();
    EXPECT_GT(yields, 2u);
    EXPECT_EQ(failing.runs, yields);
    EXPECT_EQ(watchdog, yields);
    auto raises = std::count_if(traces.records.begin(), traces.records.end(), [](auto const& r) {
      std::string_view m = r.message.view();
      return r.level == 0 && m.size() >= 11 && m.substr(m.size() - 11) == "task failed";
    });
    EXPECT_EQ(static_cast<unsigned>(raises), yields);
    expectWhole();
  }
}

// A task that writes into its own table B from inside A's doubling makes
// B double in turn. B's yields run no task while A's run is under way (the
// task would run inside itself and meet B's update under way), and B's
// doubling goes on without them.
TEST_F(Interrupting, ATaskIsNotRunInsideItselfByTheResizeItsUpdateMakes) {
  auto end = VaroTest::inChild([&](VaroTest::ChildLog& log) {
    prepare(LongOp::doubling);
    auto b = makeWriter(descriptorOf(LongOp::doubling), "t/other");
    if (!log.check(!HasFatalFailure() && b->initialize("none"), "started")) return 1;
    YieldAfterEveryStep everyStep;
    std::uint32_t written = 0;
    CriticalTask writing([&] {
      b->write(E(keyOf(written), written), true);
      ++written;
    });
    unsigned yields = trigger(LongOp::doubling);
    writing.stop();
    log.check(written == yields, fmt::format("the task ran {} times of {}", written, yields));
    log.check(b->members() == written && b->buckets() == 128,
              fmt::format("the other table: {} entries, {} buckets", b->members(), b->buckets()));
    for (std::uint32_t i = 0; i < written; ++i) {
      bool found = false;
      b->lookup(keyOf(i), found, nullptr);
      log.check(found, fmt::format("key {} in the other table", i));
    }
    log.check(w->validate() && b->validate(), "both tables validate");
    return 0;
  });
  EXPECT_TRUE(end.exited && end.code == 0) << end.describe();
}

// A task that detaches or cleans up the table whose update it interrupts is
// refused with a clear error, traced as the task's, before it touches a
// file: the update completes, the writer stays started, and the next writer
// finds the table whole.
TEST_F(Interrupting, ADetachOrCleanupFromInsideTheTablesOwnUpdateIsRefused) {
  for (char const* operation : {"detach", "cleanup"}) {
    for (LongOp op : kLongOps) {
      SCOPED_TRACE(fmt::format("{}, {}", operation, nameOf(op)));
      prepare(op);
      YieldAfterEveryStep everyStep;
      Traces traces;
      unsigned runs = 0;
      CriticalTask ending([&] {
        if (++runs != 3) return;
        if (std::string_view(operation) == "detach") {
          w->detach(false);
        } else {
          w->cleanup();
        }
      });
      ASSERT_NO_THROW(trigger(op));
      ending.stop();
      std::string refused = fmt::format(
          "{} refused: a critical-priority task runs inside an update of Varo table {}", operation,
          nameOf(op));
      EXPECT_TRUE(std::any_of(traces.records.begin(), traces.records.end(), [&](auto const& r) {
        return r.level == 0 && r.message.view().find(refused) != std::string_view::npos &&
               r.message.view().find(" goes on: ") != std::string_view::npos;
      }));
      EXPECT_TRUE(w->initialized());
      expectWhole();
      w.reset();
      Traces again;
      startOn(op);
      EXPECT_FALSE(again.hasPrefix("all entries from "));
      expectWhole();
      w->cleanup();  // the next case starts from an empty table
    }
  }
}

// Destroying the writer from inside its own update stops the process with
// the reentrancy assertion, naming the table, as an update from there does,
// once the task returns or raises: the update would go on in freed memory,
// and the raise is not traced through the writer that went.
TEST_F(Interrupting, DestroyingTheWriterFromInsideItsOwnUpdateStopsTheProcess) {
  for (bool raises : {false, true}) {
    for (LongOp op : kLongOps) {
      SCOPED_TRACE(fmt::format("{}, {}", raises ? "raises" : "returns", nameOf(op)));
      EXPECT_DEATH(
          {
            prepare(op);
            YieldAfterEveryStep everyStep;
            CriticalTask destroying([&] {
              w.reset();
              if (raises) throw std::runtime_error("task failed");
            });
            trigger(op);
          },
          fmt::format("Varo reentrancy detected: the writer of {}/{} destroyed inside its own update",
                      dir_, nameOf(op)));
    }
  }
}

// A task that ends its thread (pthread_exit, a cancellation) inside the
// update ends that thread only: the unwind goes through the run and the
// yield, which clear the table's mark, so the writer, cut short in its
// update as by an exception, is destroyed without the reentrancy assertion,
// and the next writer starts. In a child: a swallowed unwind aborts it.
TEST_F(Interrupting, ATaskThatEndsItsThreadInsideAnUpdateEndsOnlyThatThread) {
  for (bool cancel : {false, true}) {
    for (LongOp op : kLongOps) {
      SCOPED_TRACE(fmt::format("{}, {}", cancel ? "cancellation" : "pthread_exit", nameOf(op)));
      auto end = VaroTest::inChild([&](VaroTest::ChildLog& log) {
        prepare(op);
        if (!log.check(!HasFatalFailure(), "prepared")) return 1;
        YieldAfterEveryStep everyStep;
        pthread_t const main = ::pthread_self();
        bool ended = false;
        CriticalTask ending([&] {
          if (::pthread_equal(::pthread_self(), main)) return;
          ended = true;
          if (!cancel) ::pthread_exit(nullptr);
          ::pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, nullptr);
          ::pthread_cancel(::pthread_self());
          ::pthread_testcancel();
        });
        struct Update {
          decltype(this) test;
          LongOp op;
        } update{this, op};
        pthread_t updating;
        if (::pthread_create(&updating, nullptr, [](void* u) -> void* {
              auto* up = static_cast<Update*>(u);
              up->test->trigger(up->op);
              return u;
            }, &update) != 0) {
          return VaroTest::kChildUnsupported;
        }
        void* result = &update;
        ::pthread_join(updating, &result);
        ending.stop();
        log.check(ended && result != &update, "the thread ended in its task");
        log.check(!w->slotTable().tasksInUpdate(), "the mark is cleared");
        w.reset();
        startOn(op);
        log.check(!HasFatalFailure() && w->validate(), "the next writer starts");
        return 0;
      });
      EXPECT_TRUE(end.exited && end.code == 0) << end.describe();
    }
  }
}

// A task that exits the process inside an update ends it with the status it
// asked for, the exit handlers run: the exit destroys the writer (of static
// storage, or deleted by an exit handler) inside its update, which never
// resumes.
TEST_F(Interrupting, ATaskThatExitsTheProcessEndsItWithItsStatus) {
  static std::unique_ptr<W>* writer;
  static VaroTest::ChildLog* childLog;
  for (bool atExit : {false, true}) {
    for (LongOp op : kLongOps) {
      SCOPED_TRACE(fmt::format("{}, {}", atExit ? "an exit handler" : "static storage", nameOf(op)));
      auto end = VaroTest::inChild([&](VaroTest::ChildLog& log) {
        writer = &w;
        childLog = &log;
        std::atexit([] { childLog->say("the exit handlers ran"); });
        prepare(op);
        if (!log.check(!HasFatalFailure(), "prepared")) return 1;
        if (atExit) {
          std::atexit([] { writer->reset(); });
        } else {
          static struct Held {
            ~Held() { writer->reset(); }
          } held;
        }
        YieldAfterEveryStep everyStep;
        unsigned runs = 0;
        CriticalTask exiting([&] {
          if (++runs == 3) std::exit(7);
        });
        trigger(op);
        log.say("FAILED: the update went on");
        return 1;
      });
      EXPECT_TRUE(end.exited && end.code == 7) << end.describe();
      EXPECT_NE(end.text.find("the exit handlers ran"), std::string::npos) << end.text;
    }
  }
}

TEST_F(Data, GrowthRebasesTheSearchPosition) {
  Mem::Testing::moveOnResizeIs(true);
  std::uint32_t n = w->capacity();
  for (std::uint32_t i = 0; i < n; ++i) w->write(E(Key{i * 2654435761u, i}, i), true);
  ASSERT_EQ(header()->freeListHead(), Varo::kNoSlot);
  // The next key's predecessor lies in the slot file, which moves.
  Key k = Key{(n - 1) * 2654435761u, n + 100};
  w->write(E(k, 5), true);
  EXPECT_EQ(w->capacity(), 2 * n);
  EXPECT_EQ(slotOf(k), n);
  EXPECT_GE(w->counters().slotRemaps, 1u);
  EXPECT_TRUE(w->validate());
  std::uint32_t control = pair(n).control;
  w->directWrite(E(Key{7, 7}, 7));
  w->directCommit();
  EXPECT_EQ(pair(n).control, control);
  EXPECT_TRUE(w->validate());
}

TEST_F(Data, FullFixedSizeTableChangesNothing) {
  Varo::MapDescriptor d = shared(4);
  d.fixedSize_ = true;
  start(d);
  for (std::uint32_t i = 0; i < 4; ++i) w->write(E(Key{i, i}, i), true);
  std::string slots = fileBytes("slots");
  std::uint64_t seq = w->sequence(0);
  for (int direct = 0; direct < 2; ++direct) {
    try {
      if (direct) w->directWrite(E(Key{9, 9}, 9));
      else w->write(E(Key{9, 9}, 9), true);
      ADD_FAILURE() << "no exception";
    } catch (Varo::TableFullException const& e) {
      EXPECT_NE(std::string(e.msg().view()).find("Varo table full (occupancy:4 tableSize:4)"),
                std::string::npos);
    }
    EXPECT_EQ(fileBytes("slots"), slots);
    EXPECT_EQ(w->sequence(0), seq);
    EXPECT_EQ(w->directSlotIndex(), Varo::kNoSlot);
  }
  // Still usable.
  w->write(E(Key{1, 1}, 11), true);
  w->directWrite(E(Key{2, 2}, 22));
  w->directCommit();
  EXPECT_TRUE(w->validate());
}

// A slot file holds at most 4 GiB less a byte, and a 32-bit build makes no
// file of 2 GiB or more (each modelled here by a lower limit): a growth step
// that would pass the limit grows to the largest count that fits, and a
// table of that size is full, refused as a full fixed-size table is
// (nothing changes, the update is closed, the table stays usable).
TEST_F(WriterDir, GrowthStopsAtTheLargestFileThenTheTableIsFull) {
  using T = QW::SlotTableType;
  struct Limit {
    std::uint64_t largest = Dulo::Util::largestFile();
    Limit(bool build, std::uint32_t bytes) {
      if (build) {
        Dulo::Util::Testing::largestFileIs(bytes);
      } else {
        Dulo::Util::Testing::fileSizeLimitIs(bytes);
      }
    }
    ~Limit() {
      Dulo::Util::Testing::fileSizeLimitIs(0xffffffffu);
      Dulo::Util::Testing::largestFileIs(largest);
    }
  };
  auto key = [](std::uint32_t i) { return Key{i * 2654435761u, i}; };
  for (bool build : {false, true}) {
    char const* name = build ? "t/build" : "t/format";
    SCOPED_TRACE(name);
    Limit limit(build, T::fileSize(1500) + T::kSlotSize - 1);
    auto w = makeWriter<QuietOps>(shared(4096), name);
    ASSERT_TRUE(w->initialize("none"));
    std::vector<unsigned> sizes{w->capacity()};
    for (std::uint32_t i = 0; i < 1500; ++i) {
      w->write(QE(key(i), i), true);
      if (w->capacity() != sizes.back()) sizes.push_back(w->capacity());
    }
    EXPECT_EQ(sizes, (std::vector<unsigned>{64, 128, 256, 512, 1024, 1500}));
    std::ifstream in(path(name, "slots"), std::ios::binary);
    std::string before(std::istreambuf_iterator<char>(in), {});
    try {
      w->write(QE(key(1500), 1500), true);
      ADD_FAILURE() << "no exception";
    } catch (Varo::TableFullException const& e) {
      EXPECT_NE(std::string(e.msg().view()).find("Varo table full (occupancy:1500 tableSize:4096)"),
                std::string::npos);
    } catch (Dulo::Exception const& e) {
      ADD_FAILURE() << e.msg().view();
    }
    std::ifstream again(path(name, "slots"), std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(again), {}), before);
    EXPECT_FALSE(w->slotTable().inCriticalSection());
    EXPECT_EQ(w->capacity(), 1500u);
    QE out;
    ASSERT_TRUE(w->remove(key(7), out));
    w->write(QE(key(1500), 1500), true);
    bool found = false;
    EXPECT_EQ(w->lookup(key(3), found, nullptr)->value(), 3u);
    w->write(QE(key(3), 33), true);
    EXPECT_EQ(w->lookup(key(3), found, nullptr)->value(), 33u);
    EXPECT_TRUE(w->validate());
  }
}

// A growth whose remap the address space refuses after the file's
// reservation (modelled by a lower limit) leaves the file at its old
// length, again at the next try: the slot file's, refused to the write, and
// the bucket file's, which the write survives. Both grow once there is room.
TEST_F(WriterDir, AGrowthTheAddressSpaceRefusesLeavesTheFileAtItsOldLength) {
  struct Room {
    ~Room() { Mem::Testing::refuseRemapsAbove(~std::uint64_t{0}); }
  } room;
  auto key = [](std::uint32_t i) { return Key{i * 2654435761u, i}; };
  for (bool slots : {true, false}) {
    char const* name = slots ? "t/slots" : "t/buckets";
    char const* file = slots ? "slots" : "buckets";
    SCOPED_TRACE(name);
    auto length = [&] {
      struct stat st;
      return ::stat(path(name, file).c_str(), &st) == 0 ? static_cast<std::int64_t>(st.st_size) : -1;
    };
    auto w = makeWriter<QuietOps>(shared(4096), name);
    ASSERT_TRUE(w->initialize("none"));
    std::uint32_t n = slots ? w->capacity() : 32;
    for (std::uint32_t i = 0; i < n; ++i) w->write(QE(key(i), i), true);
    ASSERT_EQ(w->capacity(), 64u);
    ASSERT_EQ(w->buckets(), 32u + 32u * slots);
    std::int64_t before = length();
    Mem::Testing::refuseRemapsAbove(static_cast<std::uint64_t>(before));
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (slots) {
        EXPECT_THROW(w->write(QE(key(n), n), true), Dulo::MemoryResourceException);
      } else {
        EXPECT_NO_THROW(w->write(QE(key(n), n), true));
        ++n;
      }
      EXPECT_EQ(length(), before);
      EXPECT_FALSE(w->slotTable().inCriticalSection());
    }
    EXPECT_EQ(w->capacity(), 64u);
    EXPECT_EQ(w->buckets(), 32u + 32u * slots);
    EXPECT_TRUE(w->validate());
    Mem::Testing::refuseRemapsAbove(~std::uint64_t{0});
    w->write(QE(key(n), n), true);
    EXPECT_EQ(w->capacity(), slots ? 128u : 64u);
    EXPECT_EQ(w->buckets(), slots ? 128u : 64u);
    EXPECT_GT(length(), before);
    for (std::uint32_t i = 0; i <= n; ++i) {
      bool found = false;
      EXPECT_EQ(w->lookup(key(i), found, nullptr)->value(), i);
    }
    EXPECT_TRUE(w->validate());
  }
}

TEST_F(Data, DirectWriteOfANewKey) {
  Key k = keyIn(0, 3);
  unsigned head = header()->freeListHead();
  SlotLink before = pair(head);
  SlotLink headBefore = Varo::loadLink(bucketHead(0));
  std::uint64_t seq = w->sequence(0);
  E* staged = w->directWrite(E(k, 1));
  EXPECT_EQ(staged, &slot(head)->entry);
  EXPECT_EQ(pair(head), before);
  EXPECT_EQ(header()->freeListHead(), before.link);
  EXPECT_EQ(header()->occupancy(), 1u);
  EXPECT_EQ(header()->maxOccupancy(), 1u);
  EXPECT_EQ(header()->runtimeFlags() & 1, 1);
  EXPECT_EQ(w->counters().inserts, 1u);
  EXPECT_EQ(w->counters().directWrites, 1u);
  bool found;
  w->lookup(k, found, nullptr);
  EXPECT_FALSE(found);
  EXPECT_EQ(w->sequence(0), seq);
  // A flag set on the staged slot survives the commit; what the address
  // holds then is what is published.
  Varo::relinkKeepingMark(&slot(head)->head, pair(head).link | Varo::kMarkBit);
  staged->p.v[0] = 4242;
  w->directCommit();
  EXPECT_EQ(pair(head).control, (before.control + 4 + 8) | 1);
  EXPECT_EQ(pair(head).link, headBefore.link | Varo::kMarkBit);
  EXPECT_EQ(Varo::loadLink(bucketHead(0)).link, head);
  EXPECT_EQ(Varo::loadLink(bucketHead(0)).control, headBefore.control + 4);
  EXPECT_EQ(w->lookup(k, found, nullptr)->value(), 4242u);
  EXPECT_EQ(w->counters().directCommits, 1u);
  EXPECT_EQ(header()->runtimeFlags(), 0);
  EXPECT_EQ(posted(seq), (std::vector<std::pair<std::uint64_t, unsigned>>{{seq + 1, head}}));
  EXPECT_TRUE(w->validate());
}

TEST_F(Data, DirectWriteOfAPresentKey) {
  Key k{3, 3};
  w->write(E(k, 1), true);
  unsigned s = slotOf(k);
  SlotLink before = pair(s);
  E* staged = w->directWrite(E(k, 2));
  EXPECT_EQ(staged, &header()->lookaside.entry);
  EXPECT_EQ(pair(s), before);
  bool found;
  EXPECT_EQ(w->lookup(k, found, nullptr)->value(), 1u);
  EXPECT_EQ(w->counters().inserts, 1u);
  EXPECT_EQ(w->counters().directWrites, 1u);
  staged->p.v[1] = 77;
  w->directCommit();
  EXPECT_EQ(pair(s).control, before.control + 4);
  EXPECT_EQ(pair(s).link, before.link);
  E want(k, 2);
  want.p.v[1] = 77;
  EXPECT_EQ(slot(s)->loadEntry(), want);
  EXPECT_EQ(header()->lookaside.loadEntry(), want);
  EXPECT_EQ(header()->lookaside.loadRhash(), slot(s)->loadRhash());
  EXPECT_TRUE(w->validate());
}

TEST_F(Data, DetachAbandonsADirectWriteOverAPresentKey) {
  Key k{3, 3};
  w->write(E(k, 1), true);
  w->directWrite(E(k, 2));
  Traces traces;
  w->detach(false);
  EXPECT_TRUE(traces.hasPrefix("abandoning the open direct write of slot:"));
  EXPECT_EQ(w->directSlotIndex(), Varo::kNoSlot);
  // The stored entry stayed, the critical section was closed: the next
  // writer keeps the table.
  w.reset();
  Traces again;
  auto next = makeWriter(shared());
  next->initialize("none");
  EXPECT_FALSE(again.hasPrefix("all entries from "));
  bool found;
  EXPECT_EQ(next->lookup(k, found, nullptr)->value(), 1u);
}

TEST_F(Data, MarkAndSweepFlags) {
  Key k{8, 8};
  E out;
  for (auto op : {0u, 1u, 2u}) EXPECT_FALSE(w->markAndSweepFlag(Key{1, 2}, op));
  w->write(E(k, 1), true);
  unsigned s = slotOf(k);
  struct Step {
    Varo::MarkAndSweepOperation op;
    bool answer, flag;
    unsigned controlStep;
  };
  for (Step st : {Step{0, false, false, 0}, Step{2, true, true, 4}, Step{0, true, true, 0},
                  Step{2, true, true, 4}, Step{1, true, false, 4}, Step{2, true, true, 4},
                  Step{7, true, false, 4}}) {
    std::uint32_t control = pair(s).control;
    std::uint64_t seq = w->sequence(0);
    EXPECT_EQ(w->markAndSweepFlag(k, st.op), st.answer) << st.op;
    EXPECT_EQ((pair(s).link & Varo::kMarkBit) != 0, st.flag) << st.op;
    EXPECT_EQ(pair(s).control, control + st.controlStep) << st.op;
    EXPECT_EQ(w->sequence(0), seq);
    EXPECT_EQ(header()->runtimeFlags(), 0);
  }
  // The flag survives rewrites of the entry and of its neighbours.
  w->markAndSweepFlag(k, Varo::kMarkSet);
  w->write(E(k, 2), true);
  w->write(E(Key{k.h, 9}, 1), true);
  w->remove(Key{k.h, 9}, out);
  EXPECT_TRUE(w->markAndSweepFlag(k, Varo::kMarkQuery));
}

TEST_F(Data, LookupAnswersTheDefaultForAnAbsentKey) {
  w->write(E(Key{1, 1}, 1), true);
  E buffer(Key{5, 5}, 5);
  bool found = true;
  auto const* p = w->lookup(Key{2, 2}, found, &buffer);
  EXPECT_FALSE(found);
  EXPECT_EQ(p, &Varo::AllocBase<E>::type_default);
  EXPECT_EQ(buffer, E());
  EXPECT_EQ(w->slotTable().versionAnchor().offset, Mem::VersionAnchor::kDefault);
  p = w->directLookup(Key{1, 1}, found, &buffer);
  EXPECT_TRUE(found);
  EXPECT_EQ(buffer, E());
  EXPECT_EQ(p->value(), 1u);
  EXPECT_EQ(w->counters().lookups, 2u);
  // The writer's anchor is the default one; its check reports that and
  // returns.
  unsigned reports = Mem::Testing::defaultAnchorReportCount();
  w->validateVersionAnchor();
  EXPECT_EQ(Mem::Testing::defaultAnchorReportCount(), reports + 1);
}

TEST_F(Data, IterationFindsEveryEntryInIndexOrderAcrossResizes) {
  std::vector<Key> keys;
  for (std::uint32_t i = 0; i < 100; ++i) keys.push_back(Key{i * 2654435761u, i});
  for (Key k : keys) w->write(E(k, k.id), true);
  auto walk = [&] {
    std::vector<std::pair<std::uint32_t, Key>> seen;
    E e;
    Varo::IterHint hint;
    for (bool more = w->first(e, hint); more; more = w->next(e.fwkKey(), e, hint)) {
      seen.emplace_back(Varo::bitReverse32(w->index().hashOf(e.key)), e.key);
    }
    return seen;
  };
  auto seen = walk();
  EXPECT_EQ(seen.size(), keys.size());
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  std::uint64_t slow = w->counters().slowPaths;
  w->index().growBuckets();
  EXPECT_EQ(walk(), seen);
  EXPECT_EQ(w->counters().slowPaths, slow);
  // A stale hint costs the slow path.
  E e;
  Varo::IterHint hint;
  ASSERT_TRUE(w->first(e, hint));
  Key firstKey = e.key;
  w->markAndSweepFlag(firstKey, Varo::kMarkSet);
  ASSERT_TRUE(w->next(firstKey, e, hint));
  EXPECT_EQ(e.key, seen[1].second);
  EXPECT_EQ(w->counters().slowPaths, slow + 1);
  E empty;
  Varo::IterHint none;
  start(shared());
  w->cleanup();
  w->detach(true);
  start(shared());
  EXPECT_FALSE(w->first(empty, none));
  EXPECT_EQ(none, Varo::IterHint());
}

// ---------------------------------------------------------- compaction

class Compaction : public Data {
 protected:
  void SetUp() override {
    WriterDir::SetUp();
    Varo::MapDescriptor d = shared();
    d.shrinkSlots_ = true;
    start(d);
    for (std::uint32_t i = 0; i < 256; ++i) w->write(E(key(i), i), true);
    ASSERT_EQ(w->capacity(), 256u);
    ASSERT_EQ(w->slotTable().shrinkThreshold(), 128u);
  }
  static Key key(std::uint32_t i) { return Key{i * 2654435761u, i}; }
  // Removes keys from `from` up while the occupancy is above `keep`.
  void removeDownTo(std::uint32_t& from, unsigned keep) {
    E out;
    while (w->members() > keep) ASSERT_TRUE(w->remove(key(from++), out));
  }
  // The first compaction, while a connected reader is behind: its shrink
  // record stays.
  void compactWithAReaderBehind(std::uint32_t& next) {
    removeDownTo(next, 64);
    connectReader(0);
    E out;
    ASSERT_TRUE(w->remove(key(next++), out));
    ASSERT_EQ(w->capacity(), 128u);
  }
  // The reader catches up with the last post; the channel's service call.
  void catchUp() {
    connectReader(w->sequence(0));
    w->service();
  }
  // A reader connected to the writer's socket that has applied `sequence`.
  void connectReader(std::uint64_t sequence) {
    if (!peer) peer.emplace(handler(), w->notificationWriter().nockSm());
    peer->applied(sequence);
  }
  std::optional<TestSupport::NockPeer> peer;
};

TEST_F(Compaction, MovesEntriesDownPostsThemAndTruncates) {
  std::uint32_t next = 0;
  removeDownTo(next, 64);
  EXPECT_EQ(w->capacity(), 256u);
  std::uint64_t before = w->sequence(0);
  Traces traces;
  E out;
  ASSERT_TRUE(w->remove(key(next++), out));  // 63 entries: below 128 / 2
  EXPECT_EQ(w->capacity(), 128u);
  EXPECT_EQ(w->slotTable().mem().mappedSize(), W::SlotTableType::fileSize(128));
  EXPECT_TRUE(traces.has("threshold:128 shrinkThreshold:128"));
  EXPECT_TRUE(traces.has("at threshold:128 done"));
  // Every moved entry: notify(new), tombstone(old), notify(old).
  std::vector<std::string> moves = traces.of("doMaybeShrinkSlots");
  unsigned moved = 0;
  for (auto const& m : moves) moved += m.rfind("moving fromSlot:", 0) == 0;
  EXPECT_EQ(w->counters().movedEntries, moved);
  auto events = posted(before + 1);
  ASSERT_EQ(events.size(), 2 * moved);
  for (unsigned i = 0; i < moved; ++i) {
    // The old slot's position is its second post; the first (new slot)
    // stays where it was posted.
    EXPECT_LT(events[2 * i].second, 128u);
    EXPECT_GE(events[2 * i + 1].second, 128u);
  }
  auto& ch = w->notificationWriter();
  EXPECT_EQ(ch.shrinkStartSequence(), 0u);  // no reader: cleared at once
  EXPECT_EQ(w->members(), 63u);
  for (std::uint32_t i = next; i < 256; ++i) {
    bool found;
    EXPECT_EQ(w->lookup(key(i), found, nullptr)->value(), i);
  }
  EXPECT_TRUE(w->validate());
}

// The compaction yields to the critical-priority tasks between moves: a
// task that raises there is traced and the compaction goes on to its end,
// so the removal that asked for it returns as done and the table is whole.
TEST_F(Compaction, ATaskThatRaisesInsideItDoesNotEndIt) {
  std::uint32_t next = 0;
  removeDownTo(next, 64);
  w->criticalTaskCheckIs(true);
  YieldAfterEveryStep everyStep;
  Traces traces;
  RaisingTask task(2, true);
  E out;
  bool removed = false;
  ASSERT_NO_THROW(removed = w->remove(key(next++), out));
  EXPECT_TRUE(removed);
  EXPECT_EQ(task.runs, w->counters().movedEntries);
  EXPECT_GT(task.runs, 2u);
  task.stop();
  EXPECT_EQ(w->capacity(), 128u);
  EXPECT_FALSE(w->slotTable().inCriticalSection());
  EXPECT_TRUE(traces.has("a critical-priority task raised, the compaction goes on: remap refused"));
  for (std::uint32_t i = next; i < 256; ++i) {
    bool found = false;
    EXPECT_EQ(w->lookup(key(i), found, nullptr)->value(), i);
    EXPECT_TRUE(found);
  }
  EXPECT_TRUE(w->validate());
  w->write(E(key(0), 0), true);
  ASSERT_TRUE(w->remove(key(next), out));
  EXPECT_TRUE(w->validate());
}

TEST_F(Compaction, WaitsForAReaderBehindTheShrinkAndRunsTwice) {
  std::uint32_t next = 0;
  compactWithAReaderBehind(next);
  auto& ch = w->notificationWriter();
  std::uint64_t end = ch.corralEnd();
  EXPECT_NE(ch.shrinkStartSequence(), 0u);
  EXPECT_NE(end, 0u);
  // While the record stands no compaction starts.
  Traces traces;
  removeDownTo(next, 31);
  EXPECT_TRUE(traces.has("shrink started, ignoring shrinkThreshold:64"));
  EXPECT_EQ(w->capacity(), 128u);
  // The reader catches up; the service call clears the record and lets the
  // writer compact.
  catchUp();
  EXPECT_EQ(w->capacity(), 64u);
  EXPECT_EQ(w->members(), 31u);
  // The second shrink's record waits for the reader again.
  EXPECT_NE(ch.shrinkStartSequence(), 0u);
  catchUp();
  EXPECT_EQ(ch.shrinkStartSequence(), 0u);
  EXPECT_TRUE(w->validate());
}

TEST_F(Compaction, ChannelShrinkWaitsForTheCriticalSection) {
  std::uint32_t next = 0;
  compactWithAReaderBehind(next);
  removeDownTo(next, 20);
  connectReader(w->sequence(0));
  // Open update: the channel's shrink does nothing.
  w->directWrite(E(key(next), 1));
  w->service();
  EXPECT_EQ(w->capacity(), 128u);
  w->directCommit();
  w->service();
  EXPECT_EQ(w->capacity(), 64u);
  EXPECT_EQ(header()->runtimeFlags(), 0);
  catchUp();
  EXPECT_TRUE(w->validate());
}

TEST_F(Compaction, PositionsInsideAnOpenShrinkMustHaveMovedOn) {
  std::uint32_t next = 0;
  compactWithAReaderBehind(next);
  // The moved entries' new positions lie inside the open record.
  EXPECT_FALSE(w->validate());
  catchUp();
  EXPECT_TRUE(w->validate());
}

// -------------------------------------------------- notification checks

TEST_F(Data, TheValidatorChecksTheRealRing) {
  for (std::uint32_t i = 0; i < 10; ++i) w->write(E(Key{i * 977u, i}, i), true);
  ASSERT_TRUE(w->validate());
  auto* t = w->notificationWriter().table().header();
  auto* ring = reinterpret_cast<Baldo::BaldoTable::Position*>(reinterpret_cast<char*>(t) +
                                                              Baldo::BaldoTable::kRingOffset);
  unsigned s0 = slotOf(Key{0, 0}), s1 = slotOf(Key{977, 1});
  unsigned p0 = w->notificationWriter().positionMapValue(s0) - 1;
  ring[p0].slot = s1;
  Traces traces;
  EXPECT_FALSE(w->validate());
  EXPECT_TRUE(traces.hasPrefix("caught: "));
  ring[p0].slot = s0;
  EXPECT_TRUE(w->validate());
  ring[p0].sequence = 1000;
  EXPECT_FALSE(w->validate());
}

TEST_F(Data, ChannelServiceReportsQuiescence) {
  std::vector<bool> reports;
  start(shared(), [&](bool q) { reports.push_back(q); });
  w->write(E(Key{1, 1}, 1), true);
  TestSupport::NockPeer reader(handler(), w->notificationWriter().nockSm());
  EXPECT_FALSE(w->quiesced());
  w->service();
  reader.applied(w->sequence(0));
  w->service();
  w->service();
  EXPECT_EQ(reports, (std::vector<bool>{false, true}));
  // Without a handler a report does nothing.
  start(shared(), {});
  w->handleQuiesced(true);
}

// ------------------------------------------------------------ cleanup

TEST_F(Data, CleanupRemovesEveryFileInOrder) {
  std::string dir = dir_ + "/t/entry";
  Varo::Util::writeCorruptionFile(Mem::OxuRootPath(handler(), Dulo::String("t/entry"), true),
                                  Dulo::String("test"));
  std::ofstream(dir + "/control") << "c";
  int in = ::inotify_init1(IN_NONBLOCK);
  ASSERT_GE(in, 0);
  ASSERT_GE(::inotify_add_watch(in, dir.c_str(), IN_DELETE), 0);
  w->cleanup();
  std::vector<std::string> order;
  alignas(inotify_event) char buf[8192];
  for (ssize_t n; (n = ::read(in, buf, sizeof buf)) > 0;) {
    for (char* p = buf; p < buf + n;) {
      auto* ev = reinterpret_cast<inotify_event*>(p);
      if (ev->len) order.emplace_back(ev->name);
      p += sizeof(inotify_event) + ev->len;
    }
  }
  ::close(in);
  EXPECT_EQ(order, (std::vector<std::string>{"corruption-detected", "notifications", "buckets",
                                             "slots", "fenix", "control", "owner"}));
  EXPECT_FALSE(w->owner());
  // The writer stays attached until the detach that follows; that detach
  // opens no owner file.
  EXPECT_EQ(w->mountStatus(), Mem::MountStatus::mounted);
  w->detach(true);
  EXPECT_EQ(filesOf("t/entry"), std::vector<std::string>{});
  EXPECT_EQ(w->capacity(), 0u);
  // The writer lock file lies outside the directory and stays.
  EXPECT_EQ(::access(Mem::WriterLock::lockPath(w->rootPath()).c_str(), F_OK), 0);
}

TEST_F(Data, CleanupOfAnInvalidOwnerFileStillRemovesEverything) {
  w->detach(false);
  std::ofstream(path("t/entry", "owner"), std::ios::trunc) << "garbage";
  Traces traces;
  w->cleanup();
  EXPECT_TRUE(traces.hasPrefix("owner file corruption detected but continuing with cleanup"));
  EXPECT_EQ(filesOf("t/entry"), std::vector<std::string>{});
}

TEST_F(Data, DetachClearsTheSocketRecordOnlyForItsOwnSocket) {
  Mem::OxuRootPath root(handler(), Dulo::String("t/entry"), true);
  {
    SharedMem::OwnerFile owner(handler(), root, false);
    EXPECT_EQ(owner.shocketInfo().socketName(), Nock::ShocketAcceptSm::shocketAcceptSm().socketName());
  }
  w->detach(true);
  EXPECT_FALSE(w->owner());
  EXPECT_EQ(SharedMem::OwnerFile(handler(), root, false).shocketInfo(), SharedMem::ShocketInfo());
  // A record naming another process stays.
  start(shared());
  SharedMem::ShocketInfo other(7, Dulo::String("vede-shocket-1"));
  SharedMem::OwnerFile(handler(), root, false).shocketInfoIs(other);
  w->detach(true);
  EXPECT_EQ(SharedMem::OwnerFile(handler(), root, false).shocketInfo(), other);
  // A corrupt record is traced and the detach completes.
  start(shared());
  std::ofstream(path("t/entry", "owner"), std::ios::trunc) << "garbage";
  Traces traces;
  w->detach(true);
  EXPECT_TRUE(traces.hasPrefix("ignoring owner file corruption:"));
  EXPECT_EQ(w->mountStatus(), Mem::MountStatus::notMounted);
}

TEST_F(Data, ADetachThatCannotOpenTheOwnerFileTriesOnlyOnce) {
  std::string owner = path("t/entry", "owner");
  ASSERT_EQ(::unlink(owner.c_str()), 0);
  ASSERT_EQ(::mkdir(owner.c_str(), 0777), 0);
  EXPECT_THROW(w->detach(false), Dulo::InvalidInitializeException);
  EXPECT_FALSE(w->owner());
  EXPECT_EQ(w->mountStatus(), Mem::MountStatus::mounted);
  // The next detach (the destructor's, say) does not try again.
  EXPECT_NO_THROW(w->detach(false));
  EXPECT_EQ(w->mountStatus(), Mem::MountStatus::notMounted);
}

TEST_F(Data, ValidateFilesNeedsEveryFileAndRemovesTheMarker) {
  auto marker = [&] {
    Varo::Util::writeCorruptionFile(w->rootPath(), Dulo::String("seen"));
  };
  marker();
  w->validateFiles();
  EXPECT_FALSE(exists("t/entry", "corruption-detected"));
  for (char const* f : {"buckets", "slots", "notifications", "fenix"}) {
    std::string p = path("t/entry", f), saved = p + ".saved";
    ASSERT_EQ(std::rename(p.c_str(), saved.c_str()), 0);
    marker();
    EXPECT_THROW(w->validateFiles(), Dulo::CorruptionDetectedException) << f;
    EXPECT_TRUE(exists("t/entry", "corruption-detected")) << f;
    ASSERT_EQ(std::rename(saved.c_str(), p.c_str()), 0);
  }
  std::ofstream(path("t/entry", "owner"), std::ios::trunc) << "garbage";
  EXPECT_THROW(w->validateFiles(), Dulo::CorruptionDetectedException);
}

TEST_F(Data, HeaderDumpShowsTheBucketHeaderFirst) {
  std::string text(w->dumpHeaders().view());
  std::string head = "Varo table \"" + dir_ + "/t/entry\"\n\n\n";
  EXPECT_EQ(text.substr(0, head.size()), head);
  auto bucket = text.find("numBuckets:"), slots = text.find("entry:Hardware::Vede::"),
       ring = text.find("notifications fenix:");
  EXPECT_LT(bucket, slots);
  EXPECT_LT(slots, ring);
  EXPECT_NE(ring, std::string::npos);
  // Unmapped files are told, not read.
  w->detach(true);
  text = std::string(w->dumpHeaders().view());
  EXPECT_NE(text.find("not mapped"), std::string::npos);
  auto q = makeWriter<QuietOps>(shared(), "t/q");
  q->initialize("none");
  std::string quiet(q->dumpHeaders().view());
  EXPECT_EQ(quiet.substr(quiet.size() - 2), "\n\n");
  EXPECT_EQ(quiet.find("notifications"), std::string::npos);
}

TEST_F(Data, ValidationLeavesNoActiveValidator) {
  EXPECT_TRUE(w->validate());
  EXPECT_EQ(w->activeValidator(), nullptr);
  EXPECT_EQ(w->index().activeValidator(), nullptr);
  header()->runtimeFlagsIs(1);
  EXPECT_FALSE(w->validate());
  EXPECT_EQ(w->index().activeValidator(), nullptr);
  header()->runtimeFlagsIs(0);
  // The owner file takes part in validate() only.
  std::ofstream(path("t/entry", "owner"), std::ios::trunc) << "garbage";
  EXPECT_FALSE(w->validate());
  EXPECT_TRUE(w->validate(w->fenixId(), false));
}

// ------------------------------------------------------ the eighteen tables

template <class T>
class EveryTable : public WriterDir {};

template <int R>
struct RowIndex {
  static constexpr int value = R;
};
using Rows = ::testing::Types<RowIndex<0>, RowIndex<1>, RowIndex<2>, RowIndex<3>, RowIndex<4>,
                              RowIndex<5>, RowIndex<6>, RowIndex<7>, RowIndex<8>, RowIndex<9>,
                              RowIndex<10>, RowIndex<11>, RowIndex<12>, RowIndex<13>,
                              RowIndex<14>, RowIndex<15>, RowIndex<16>, RowIndex<17>>;
TYPED_TEST_SUITE(EveryTable, Rows);

template <int R>
KeyOf<R> rowKey(std::uint32_t i) {
  if constexpr (singleAttrRow(R)) {
    return OneKey{i * 2654435761u};
  } else {
    return Key{i * 2654435761u, i};
  }
}

TYPED_TEST(EveryTable, WritesRemovesAndIterates) {
  constexpr int R = TypeParam::value;
  using O = RowOps<R>;
  using Ent = Entry<R>;
  auto w = makeWriter<O>(shared(), "t/row");
  ASSERT_TRUE(w->initialize("none"));
  EXPECT_EQ(w->minSize(), kRows[R].minSize);
  EXPECT_EQ(w->capacity(), kRows[R].minSize);
  EXPECT_EQ(Varo::SlotTable<Ent>::kSlotSize, kRows[R].S);
  EXPECT_EQ(Varo::SlotTable<Ent>::kHeaderSize, kRows[R].H);
  // The seed: the file's creationId, or 0 in the seed-0 tables.
  auto k = rowKey<R>(5);
  unsigned seed = w->slotTable().header()->creationId();
  EXPECT_EQ(w->statefulOps().hashSeed_, seed);
  unsigned used = kRows[R].seedZero ? 0u : seed;
  unsigned want;
  if constexpr (singleAttrRow(R)) {
    want = Vorl::hashSingleAttr(used, k.singleAttr());
  } else {
    want = k.hash(used);
  }
  EXPECT_EQ(w->index().hashOf(k), want);
  for (std::uint32_t i = 0; i < 200; ++i) w->write(Ent(rowKey<R>(i), i), true);
  Ent out;
  for (std::uint32_t i = 0; i < 200; i += 2) ASSERT_TRUE(w->remove(rowKey<R>(i), out));
  unsigned seen = 0;
  Ent e;
  Varo::IterHint hint;
  for (bool more = w->first(e, hint); more; more = w->next(e.fwkKey(), e, hint)) ++seen;
  EXPECT_EQ(seen, 100u);
  EXPECT_EQ(w->sequence(0), kRows[R].flags == 2 ? 300u : 0u);
  EXPECT_TRUE(w->validate());
  EXPECT_EQ(this->exists("t/row", "notifications"), kRows[R].flags == 2);
  EXPECT_EQ(w->slotTable().header()->hasNotifications(), kRows[R].flags == 2);
  w.reset();
  auto again = makeWriter<O>(shared(), "t/row");
  Traces traces;
  ASSERT_TRUE(again->initialize("none"));
  EXPECT_FALSE(traces.hasPrefix("all entries from "));
  EXPECT_EQ(again->members(), 100u);
  EXPECT_TRUE(again->validate());
}

// ------------------------------------------------- the object itself

TEST_F(WriterDir, TheObjectFollowsItsDescriptor) {
  Varo::MapDescriptor d = shared(100);
  d.pruneDisabled_ = true;
  d.trackSlots_ = true;
  d.coreDump_ = Mem::kCoreDumpForce;
  auto w = makeWriter(d);
  EXPECT_EQ(w->capacity(), 0u);
  EXPECT_EQ(w->members(), 0u);
  EXPECT_EQ(w->scratchpad(), 0u);
  EXPECT_EQ(w->mountStatus(), Mem::MountStatus::notMounted);
  EXPECT_EQ(w->notificationWriter().pruneMode(), Baldo::kNoPrune);
  EXPECT_EQ(w->slotTable().mem().enabledTracker(), 1u);
  EXPECT_EQ(w->index().bucketWriter().mem().enabledTracker(), 0u);
  EXPECT_EQ(w->slotTable().mem().dumpToCore(), Mem::kCoreDumpForce);
  EXPECT_EQ(w->index().bucketWriter().mem().dumpToCore(), Mem::kCoreDumpForce);
  EXPECT_EQ(w->notificationWriter().table().dumpToCore(), Mem::kCoreDumpForce);
  EXPECT_TRUE(Dulo::Util::shmemInCore());
  EXPECT_EQ(w->maxSize(), 100u);
  EXPECT_EQ(w->varoName(), Dulo::String("t/entry"));
  d.pruneDisabled_ = false;
  EXPECT_EQ(makeWriter(d, "t/other")->notificationWriter().pruneMode(), Baldo::kPrune);
  // The minimum size is worked out afresh from the page size.
  unsigned page = Mem::pageSize_;
  struct Case {
    unsigned page, want;
  };
  for (Case c : {Case{4096, 64}, Case{65536, 1024}, Case{656, 1}, Case{656 + 47, 1},
                 Case{656 + 48, 1}, Case{656 + 3 * 48, 2}}) {
    Mem::pageSize_ = c.page;
    EXPECT_EQ(w->minSize(), c.want) << c.page;
  }
  Mem::pageSize_ = page;
  d.fixedSize_ = true;
  EXPECT_EQ(makeWriter(d, "t/fixed")->minSize(), 100u);
  // The temporary writer's descriptor: process-local, out of core dumps.
  Varo::MapDescriptor tmp(100);
  EXPECT_TRUE(tmp.localMem_);
  EXPECT_EQ(tmp.coreDump_, Mem::kCoreDumpOff);
}

TEST(AutoMemMove, RebasesOnlyPointersIntoAMappingThatMoved) {
  alignas(8) char oldMap[256], newMap[256], elsewhere[16];
  char* base = oldMap;
  struct Case {
    char const* what;
    char* pointer;
    bool moves;
    char* want;
  } const cases[] = {
      {"inside", oldMap + 40, true, newMap + 40},
      {"at the end", oldMap + 256, true, newMap + 256},
      {"the start itself", oldMap, true, oldMap},
      {"another file", elsewhere, true, elsewhere},
      {"mapping stayed", oldMap + 40, false, oldMap + 40},
  };
  for (auto const& c : cases) {
    base = oldMap;
    auto* p = reinterpret_cast<Varo::SlotLink*>(c.pointer);
    {
      Varo::AutoMemMove<char> guard(&p, &base, 256);
      if (c.moves) base = newMap;
    }
    EXPECT_EQ(reinterpret_cast<char*>(p), c.want) << c.what;
  }
}

// ------------------------------------------------- the interface's defaults

// A read-only implementation that gives only the operations without a body.
struct ReadOnly : Varo::VaroInterface<Ops> {
  bool initialize(Dulo::String const&) override { return true; }
  void detach(bool) override {}
  std::uint32_t members() const override { return 0; }
  std::uint32_t buckets() const override { return 0; }
  std::uint32_t minSize() const override { return 0; }
  std::uint32_t maxSize() const override { return 0; }
  std::uint32_t capacity() const override { return 0; }
  Varo::VaroType type() const override { return Varo::VaroType::reader; }
  Mem::OxuRootPath rootPath() const override { return Mem::OxuRootPath(Dulo::String("r")); }
  Dulo::String varoName() const override { return Dulo::String("r"); }
  Mem::MountStatus mountStatus() const override { return Mem::MountStatus::notMounted; }
  void validateVersionAnchor() const override {}
  std::uint64_t scratchpad() const override { return 0; }
  E const* lookup(Key const& k, bool& found, void* buffer) const override {
    found = k.id == 1;
    if (buffer) *static_cast<E*>(buffer) = E(k, 3);
    return &Varo::AllocBase<E>::type_default;
  }
  bool first(E&, Varo::IterHint&) const override { return false; }
  bool next(Key const&, E&, Varo::IterHint&) const override { return false; }
};

TEST(Interface, DefaultsRefuseUpdates) {
  ReadOnly r;
  Varo::VaroInterface<Ops>& i = r;
  E e(Key{1, 1}, 1);
  E out(Key{4, 4}, 4);
  auto refusal = [](std::function<void()> f) { return SlotTest::exceptionText(f); };
  EXPECT_NE(refusal([&] { i.write(e, true); }).find("write to read-only Varo table"), std::string::npos);
  EXPECT_NE(refusal([&] { i.write(e, false); }).find("write to read-only Varo table"), std::string::npos);
  EXPECT_NE(refusal([&] { i.remove(e.key, out); }).find("remove to read-only Varo table"), std::string::npos);
  EXPECT_EQ(out, E(Key{4, 4}, 4));
  EXPECT_NE(refusal([&] { i.directWrite(e); }).find("write to read-only Varo table"), std::string::npos);
  EXPECT_NE(refusal([&] { i.directCommit(); }).find("write to read-only Varo table"), std::string::npos);
  EXPECT_THROW(i.markAndSweepFlag(Key{9, 9}, 0), Dulo::NoPermissionException);
  EXPECT_THROW(i.write(e, true), Dulo::NoPermissionException);
  // directLookup is lookup.
  bool found = false;
  E buffer;
  EXPECT_EQ(i.directLookup(Key{1, 1}, found, &buffer), &Varo::AllocBase<E>::type_default);
  EXPECT_TRUE(found);
  EXPECT_EQ(buffer, E(Key{1, 1}, 3));
  // The platform's defaults.
  EXPECT_FALSE(i.connected());
  EXPECT_EQ(i.sequence(0), 0u);
  EXPECT_EQ(i.getCacheVersionAnchor(), Mem::CacheVersionAnchor());
  EXPECT_FALSE(i.criticalTaskCheck());
  EXPECT_FALSE(i.initialized());
}

}  // namespace
