// One writer process and several reader processes on one slot file. The
// writer grows the file, rewrites entries in place, removes entries,
// compacts (moving entries down) and shrinks; the readers follow the resizes
// and copy every slot through the control word and lookaside protocol. No
// reader may see a torn entry, fault or meet an error. Both sides are
// bounded by iteration counts.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <map>

#include "helpers/SlotTestSupport.h"

namespace {

using namespace SlotTest;

constexpr unsigned kFenix = 0x50003;
constexpr char const* kTable = "c/shared";
constexpr int kReaders = 3;
constexpr unsigned kCycles = 8;
constexpr unsigned kFill = 600;
constexpr unsigned kRewrites = 40000;
constexpr unsigned kHotSlots = 16;  // rewrites go to entries in these slots
constexpr unsigned kDrainTo = 8;
// Upper bound for a reader that never sees the done flag, which the writer sets only when it
// reaches the end of its cycles without an exception.
constexpr unsigned kMaxScans = 200000;

// Travels from each reader to the parent as raw bytes in one pipe write, so it must stay trivially
// copyable and hold no pointers. At a few dozen bytes it is below PIPE_BUF, so records from
// several readers cannot interleave.
struct ReaderReport {
  std::uint32_t torn = 0;
  std::uint32_t errors = 0;
  std::uint64_t stableCopies = 0;
  std::uint32_t remaps = 0;
  std::uint32_t scans = 0;
  std::uint32_t lookasideCopies = 0;
};

// The readers get no events through this channel; they learn of a resize by calling doResize()
// before each scan.
struct NoChannel {
  void markShrinkStart() {}
  void markShrinkEnd() {}
  void notify(unsigned, unsigned) {}
  void tombstone(unsigned) {}
};

// Exit codes of the writer.
enum : int { kWriterOk = 0, kWriterAttach = 2, kWriterCheck = 3, kWriterError = 4 };

// Signals readiness once attached, then blocks until every reader has reported in, so the readers
// are there before the first insert. The return value becomes the process exit code.
int runWriter(int readyOut, int readersIn) {
  try {
    WriterRig<> w(descriptor(256, false, true), kTable);
    if (w.table.attach(kFenix) != 1) return kWriterAttach;
    char c = 'w';
    if (::write(readyOut, &c, 1) != 1) return kWriterError;
    for (int i = 0; i < kReaders; ++i) {
      if (::read(readersIn, &c, 1) != 1) return kWriterError;
    }
    ChainIndex<Writer> index(w.table);
    NoChannel channel;
    std::map<std::uint32_t, std::pair<unsigned, std::uint32_t>> live;  // key -> {slot, version}
    // Compaction moves entries, so the slots recorded in live go stale. All are reset first and
    // refilled from the chain, which leaves kNoSlot on a key the chain has lost; versions are
    // untouched.
    auto rebuild = [&] {
      for (auto& [key, sv] : live) sv.first = Varo::kNoSlot;
      for (unsigned s : index.chain()) live[w.table.slots()[s]->loadEntry().w[0]].first = s;
    };
    std::uint32_t nextKey = 1, rng = 12345;
    // The fixed seed gives the same sequence in every run. The shift drops the low bits, which
    // have short periods in a generator modulo 2^32.
    auto random = [&] { return rng = rng * 1103515245u + 12345u, rng >> 8; };
    for (unsigned cycle = 0; cycle < kCycles; ++cycle) {
      // The first cycle inserts 600 entries, later ones 592 on top of the 8 left by the drain.
      // Keys are not reused: 8 cycles create 600 + 7 * 592 = 4744.
      while (live.size() < kFill) {
        auto a = w.table.enterCriticalSection();
        std::uint32_t key = nextKey++;
        live[key] = {index.insert(makeEntry(key, 0)), 0};
      }
      // Pointers into the map stay valid because nothing is inserted or erased until the rewrites
      // are over.
      std::vector<std::pair<std::uint32_t const, std::pair<unsigned, std::uint32_t>>*> hot;
      for (auto& kv : live) {
        if (kv.second.first < kHotSlots) hot.push_back(&kv);
      }
      // The empty check also keeps the modulo below from dividing by zero.
      for (unsigned j = 0; j < kRewrites && !hot.empty(); ++j) {
        auto& kv = *hot[random() % hot.size()];
        auto a = w.table.enterCriticalSection();
        w.table.rewrite(kv.second.first, makeEntry(kv.first, ++kv.second.second));
      }
      // Random victims leave survivors scattered over the slots, so that compaction has entries to
      // move down.
      while (live.size() > kDrainTo) {
        auto it = live.begin();
        std::advance(it, random() % live.size());
        auto a = w.table.enterCriticalSection();
        index.remove(it->second.first);
        live.erase(it);
        // Rebuilding must follow at once, since the next pass removes by the slot stored in live.
        if (w.table.compactionThreshold()) {
          w.table.compact(w.table.compactionTarget(), index, channel);
          rebuild();
        }
      }
    }
    Dulo::String reason;
    // The last two conditions fail a run that never moved an entry or shrank the file, as it would
    // not have exercised compaction.
    bool ok = w.table.validate(kFenix, reason) && index.chain().size() == live.size() &&
              w.table.header()->occupancy() == live.size() && w.counters.movedEntries > 0 &&
              w.counters.slotShrinks > 0;
    w.table.header()->scratchpadIs(1);  // done
    return ok ? kWriterOk : kWriterCheck;
  } catch (std::exception const& e) {
    std::fprintf(stderr, "writer: %s\n", e.what());
    return kWriterError;
  }
}

// Exit codes: 2 for a failed attach or ready signal, 3 for an unsent report, 1 for torn entries or
// errors, otherwise 0.
int runReader(int readyOut, int reportOut) {
  ReaderReport report;
  char c = 'r';
  try {
    ReaderRig<> r(kTable);
    Dulo::String reason;
    bool attached = r.table.attach() && r.table.validate(kFenix, reason);
    // The byte is written before attached is tested, so a reader that fails to attach still counts
    // towards the number the writer waits for.
    if (::write(readyOut, &c, 1) != 1 || !attached) return 2;
    ::close(readyOut);
    bool done = false;
    for (unsigned scan = 0; scan < kMaxScans; ++scan) {
      try {
        r.table.doResize();
      } catch (Dulo::Exception const& e) {
        std::fprintf(stderr, "reader: %s\n", e.what());
        // Leaves the scan loop but still reaches the report below, so the parent gets its record.
        ++report.errors;
        break;
      }
      ++report.scans;
      // Mostly the slots the writer rewrites, and every slot now and then.
      unsigned n = r.table.mappedSlots();
      // With 64 slots mapped, scans 0, 8, 16 and so on copy all 64 once, while the others make 32
      // passes over slots 0 to 15, 512 copies in all.
      unsigned copies = scan % 8 == 0 ? n : 32 * std::min(n, kHotSlots);
      for (unsigned k = 0; k < copies; ++k) {
        unsigned i = scan % 8 == 0 ? k : k % std::min(n, kHotSlots);
        E e;
        std::uint32_t control, rhash;
        bool fromLookaside;
        if (!r.table.copySlot(i, e, control, &rhash, &fromLookaside)) continue;
        if (!(control & Varo::kPublished)) continue;
        ++report.stableCopies;
        report.lookasideCopies += fromLookaside;
        // The hash is stored beside the entry, so comparing it with the key also catches a
        // well-formed entry paired with another entry's hash.
        if (!wellFormed(e) || rhash != Varo::bitReverse32(e.w[0])) ++report.torn;
      }
      if (done) break;
      done = r.table.header()->scratchpad() == 1;  // one more scan after the writer ends
    }
    report.remaps = r.counters.slotRemaps;
  } catch (std::exception const& e) {
    std::fprintf(stderr, "reader: %s\n", e.what());
    ++report.errors;
  }
  if (::write(reportOut, &report, sizeof report) != sizeof report) return 3;
  return report.torn || report.errors ? 1 : 0;
}

class SlotConcurrency : public SharedDir {};

TEST_F(SlotConcurrency, ReadersNeverSeeATornEntry) {
  int writerReady[2], readersReady[2], reports[2];
  ASSERT_EQ(::pipe(writerReady), 0);
  ASSERT_EQ(::pipe(readersReady), 0);
  ASSERT_EQ(::pipe(reports), 0);
  // Keeps the children from inheriting copies of pending stdio output.
  std::fflush(nullptr);

  pid_t writer = ::fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    ::close(writerReady[0]);
    ::close(readersReady[1]);
    ::_exit(runWriter(writerReady[1], readersReady[0]));
  }
  ::close(writerReady[1]);
  ::close(readersReady[0]);
  char c;
  // With the parent's write end closed, a writer that exits early makes this read return 0 instead
  // of blocking. Readers are forked only afterwards, so the table already exists when they attach.
  ASSERT_EQ(::read(writerReady[0], &c, 1), 1) << "the writer did not attach";

  std::vector<pid_t> readers;
  for (int i = 0; i < kReaders; ++i) {
    pid_t p = ::fork();
    ASSERT_GE(p, 0);
    if (p == 0) {
      ::close(reports[0]);
      ::_exit(runReader(readersReady[1], reports[1]));
    }
    readers.push_back(p);
  }
  ::close(readersReady[1]);
  ::close(reports[1]);

  int status;
  // Waiting before reading the reports cannot stall the readers, because their few small records
  // fit in the pipe's buffer.
  ASSERT_EQ(::waitpid(writer, &status, 0), writer);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == kWriterOk)
      << "writer status " << status;
  ReaderReport total;
  for (pid_t p : readers) {
    ASSERT_EQ(::waitpid(p, &status, 0), p);
    EXPECT_TRUE(WIFEXITED(status)) << "reader killed by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    ReaderReport r;
    // Records arrive in the order the readers finished, so this one need not come from process p.
    ASSERT_EQ(::read(reports[0], &r, sizeof r), static_cast<ssize_t>(sizeof r));
    EXPECT_EQ(r.torn, 0u);
    EXPECT_EQ(r.errors, 0u);
    // Without at least one checked copy, the zero torn count would prove nothing.
    EXPECT_GT(r.stableCopies, 0u);
    total.remaps += r.remaps;
    total.scans += r.scans;
    total.lookasideCopies += r.lookasideCopies;
  }
  ::close(reports[0]);
  ::close(writerReady[0]);
  // The readers followed the writer's resizes while it worked.
  EXPECT_GT(total.remaps, static_cast<std::uint32_t>(kReaders));
  RecordProperty("reader_scans", static_cast<int>(total.scans));
  RecordProperty("lookaside_copies", static_cast<int>(total.lookasideCopies));
}

}  // namespace
