// Full shared memory: the file size limit, or a file system with no space
// left, refuses a growth cleanly (the entry is not written, the update ends,
// the file stays intact for the next writer), and neither the writer nor a
// reader ever faults, also across a compaction while the file system is
// full; a writer's notification ring grows with its slot file or not at
// all, so a stored entry always reaches its shadow readers. Each runs in a
// forked child: the limit and the mount stay there, and a fault kills only
// the child.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <functional>
#include <map>
#include <optional>

#include "Varo/VaroMap.h"
#include "Varo/VaroShadow.h"
#include "helpers/InChild.h"
#include "helpers/PrivateTmpfs.h"
#include "helpers/SlotTestSupport.h"
#include "Varo/helpers/WriterTestSupport.h"
#include "platform/Nock.h"
#include "support/ServiceUntil.h"

namespace {

using namespace SlotTest;
using VaroTest::ChildLog;
using VaroTest::fill;
using VaroTest::inChild;
using VaroTest::mountPrivateTmpfs;

constexpr unsigned kFenix = 0x70001;

struct NoChannel {
  void markShrinkStart() {}
  void markShrinkEnd() {}
  void notify(unsigned, unsigned) {}
  void tombstone(unsigned) {}
};

// A writer with its chain index and the slot of each key it holds.
struct Filled {
  WriterRig<> w;
  ChainIndex<Writer> index{w.table};
  NoChannel channel;
  std::map<std::uint32_t, unsigned> live;  // key -> slot
  std::uint32_t nextKey = 1;

  Filled(Varo::MapDescriptor d, char const* name) : w(d, name) {}

  void insert() {
    auto a = w.table.enterCriticalSection();
    std::uint32_t key = nextKey;
    unsigned s = index.insert(makeEntry(key, 0));
    ++nextKey;
    live[key] = s;
  }
  // Inserts until a growth is refused; the refusal's text.
  std::string insertUntilRefused(unsigned cap) {
    for (unsigned i = 0; i < cap; ++i) {
      try {
        insert();
      } catch (Dulo::MemoryResourceException const& e) {
        return std::string(e.msg().view());
      }
    }
    return "<no refusal>";
  }
  // Removes entries, compacting as the writer does, until `keep` are left.
  void drainTo(std::size_t keep) {
    while (live.size() > keep) {
      auto it = live.begin();
      auto a = w.table.enterCriticalSection();
      index.remove(it->second);
      live.erase(it);
      if (w.table.compactionThreshold()) {
        w.table.compact(w.table.compactionTarget(), index, channel);
        for (unsigned s : index.chain()) live[w.table.slots()[s]->loadEntry().w[0]] = s;
      }
    }
  }
  // After a refused growth: the update ended, nothing moved, every entry is
  // where it was, and the file passes the check.
  void checkIntact(ChildLog& log, unsigned slots) {
    log.check(!w.table.inCriticalSection(), "the update ended");
    log.check(w.table.header() != nullptr, "the table kept its mapping");
    log.check(w.table.numSlots() == slots,
              fmt::format("numSlots {} stayed {}", w.table.numSlots(), slots));
    log.check(w.table.header()->occupancy() == live.size(), "occupancy unchanged");
    log.check(index.chain().size() == live.size(), "every entry chained");
    for (auto const& [key, s] : live) {
      E e = w.table.slots()[s]->loadEntry();
      if (!log.check(e.w[0] == key && wellFormed(e), fmt::format("entry {} in slot {}", key, s))) break;
    }
    Dulo::String reason;
    log.check(w.table.validate(kFenix, reason), "file check: " + std::string(reason.view()));
  }
};

// The next writer finds the intact file: existing, checked, all entries.
void checkNextWriter(ChildLog& log, char const* name, std::size_t entries) {
  WriterRig<> next(descriptor(1024, false, true), name);
  log.check(next.table.attach(kFenix) == 2, "the next writer attaches to the existing file");
  Dulo::String reason;
  log.check(next.table.validate(kFenix, reason), "its check passes: " + std::string(reason.view()));
  log.check(next.table.header()->occupancy() == entries, "it holds every entry");
}

// Stable copies of published, well-formed entries in a reader's window;
// kTorn when one is torn.
constexpr std::uint32_t kTorn = 0xffffffffu;
std::uint32_t scan(Reader& r) {
  std::uint32_t count = 0;
  for (unsigned i = 0; i < r.mappedSlots(); ++i) {
    E e;
    std::uint32_t control;
    if (!r.copySlot(i, e, control) || !(control & Varo::kPublished)) continue;
    if (!wellFormed(e)) return kTorn;
    ++count;
  }
  return count;
}

std::uint64_t sizeOf(std::string const& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

class SlotFullMemory : public SharedDir {};

// The limit leaves room for a file of 128 slots (6800 bytes) but not of 256
// (12944). SIGXFSZ keeps its default action: going past the limit would
// kill the child instead of failing the call.
TEST_F(SlotFullMemory, FileSizeLimitRefusesGrowthCleanly) {
  std::string slots = dir_ + "/f/limit/slots";
  auto end = inChild([&](ChildLog& log) {
    struct rlimit rl;
    ::getrlimit(RLIMIT_FSIZE, &rl);
    rl.rlim_cur = 2048;
    if (::setrlimit(RLIMIT_FSIZE, &rl) != 0) return 2;
    {
      // A new file is reserved whole: one larger than the limit is refused
      // at attach and left empty.
      WriterRig<> w(descriptor(1024, false, true), "f/limit");
      std::string text;
      try {
        w.table.attach(kFenix);
      } catch (Dulo::InvalidInitializeException const& e) {
        text = e.msg().view();
      }
      log.check(text == "cannot attach to shmem " + slots +
                            " size:3728: cannot reserve 3728 bytes: File too large",
                "attach refused: " + text);
      log.check(sizeOf(slots) == 0, "the refused file stays empty");
    }
    rl.rlim_cur = 8192;
    if (::setrlimit(RLIMIT_FSIZE, &rl) != 0) return 2;
    Filled f(descriptor(1024, false, true), "f/limit");
    log.check(f.w.table.attach(kFenix) == 1, "attach");
    std::string refusal = f.insertUntilRefused(1000);
    log.check(refusal == "failed to resize " + slots +
                             " from 128 to 256 slots, needed 12944 bytes. Reason: cannot "
                             "reserve 12944 bytes: File too large",
              "growth refused: " + refusal);
    log.check(f.live.size() == 128, fmt::format("{} entries written", f.live.size()));
    f.checkIntact(log, 128);
    log.check(sizeOf(slots) == 6800, fmt::format("file of {} bytes", sizeOf(slots)));
    ReaderRig<> r("f/limit");
    Dulo::String reason;
    log.check(r.table.attach() && r.table.validate(kFenix, reason) && r.table.doResize(),
              "a reader maps the file");
    log.check(scan(r.table) == 128, "the reader copies every entry");
    f.w.table.detach();
    // A limit below the file's size does not keep a writer from attaching:
    // the file is not lengthened.
    rl.rlim_cur = 4096;
    if (::setrlimit(RLIMIT_FSIZE, &rl) != 0) return 2;
    checkNextWriter(log, "f/limit", 128);
    return 0;
  });
  EXPECT_TRUE(end.exited && end.code == 0) << end.describe();
}

// Runs `body` in a child with a private tmpfs of `bytes` mounted at `dir`
// (made here) as the base directory of shared files; a child the machine
// refuses the mount ends as unsupported, saying why.
VaroTest::ChildEnd inPrivateTmpfs(std::string const& dir, unsigned bytes,
                                  std::function<int(ChildLog&)> const& body) {
  if (::mkdir(dir.c_str(), 0777) != 0) return VaroTest::ChildEnd{true, 2, 0, "mkdir " + dir};
  return inChild([&](ChildLog& log) {
    std::string why = mountPrivateTmpfs(dir, bytes);
    if (!why.empty()) {
      log.say("private tmpfs mount refused (" + why + ")");
      return VaroTest::kChildUnsupported;
    }
    Mem::sharedRootIs(Dulo::String(dir));
    return body(log);
  });
}

// A reader in a process of its own, driven through pipes: `serve(in, out)`
// runs there, reads one-byte commands from `in` and answers each with one
// word on `out`; 'q' ends it.
struct ReaderProcess {
  pid_t pid = -1;
  int to = -1, from = -1;

  explicit ReaderProcess(std::function<int(int in, int out)> const& serve) {
    // A reader that dies is reported by its end, not by a SIGPIPE here.
    ::signal(SIGPIPE, SIG_IGN);
    int down[2], up[2];
    if (::pipe(down) != 0 || ::pipe(up) != 0) return;
    pid = ::fork();
    if (pid == 0) {
      ::close(down[1]);
      ::close(up[0]);
      ::_exit(serve(down[0], up[1]));
    }
    ::close(down[0]);
    ::close(up[1]);
    to = down[1];
    from = up[0];
  }
  // The answer to `command`; empty when the reader is gone.
  std::optional<std::uint32_t> ask(char command) {
    std::uint32_t answer;
    if (::write(to, &command, 1) != 1) return std::nullopt;
    if (::read(from, &answer, sizeof answer) != sizeof answer) return std::nullopt;
    return answer;
  }
  std::string finish() {
    char q = 'q';
    (void)::write(to, &q, 1);
    ::close(to);
    ::close(from);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
    return WIFSIGNALED(status) ? fmt::format("reader killed by signal {} ({})", WTERMSIG(status),
                                             ::strsignal(WTERMSIG(status)))
                               : fmt::format("reader exit {}", WEXITSTATUS(status));
  }
};

// A plain reader of table `name`: 'a' attaches, checks and maps, 's' scans
// its current window without remapping, 'm' remaps and scans. Each command
// is answered with the scan's count.
int serveSlotReader(char const* name, int in, int out) {
  ReaderRig<> r(name);
  char c;
  while (::read(in, &c, 1) == 1) {
    std::uint32_t answer = kTorn;
    try {
      Dulo::String reason;
      if (c == 'q') return 0;
      if (c == 'a' && !(r.table.attach() && r.table.validate(kFenix, reason))) return 3;
      if (c != 's') r.table.doResize();
      answer = scan(r.table);
    } catch (Dulo::Exception const&) {
    }
    if (::write(out, &answer, sizeof answer) != sizeof answer) return 4;
  }
  return 5;
}

// A 256 KiB tmpfs: the table grows to 1024 slots (about 49 KiB), a reader
// maps it all, the writer drains and compacts to 64 slots, another file
// takes every page left, the reader copies from its old, larger window and
// then follows the shrink, and the writer grows again until the file system
// refuses.
TEST_F(SlotFullMemory, FullFileSystemAcrossACompaction) {
  std::string mountDir = dir_ + "/tmpfs";
  auto end = inPrivateTmpfs(mountDir, 256 * 1024, [&](ChildLog& log) {
    char const* name = "f/full";
    Filled f(descriptor(1024, false, true), name);
    if (!log.check(f.w.table.attach(kFenix) == 1, "attach")) return 1;
    while (f.live.size() < 700) f.insert();
    log.check(f.w.table.numSlots() == 1024, "grown to 1024 slots");

    ReaderProcess reader([&](int in, int out) { return serveSlotReader(name, in, out); });
    auto answer = reader.ask('a');
    log.check(answer == 700u, "the reader maps and copies 700 entries");
    f.drainTo(20);
    log.check(f.w.table.numSlots() == 64, fmt::format("compacted to {} slots", f.w.table.numSlots()));
    fill(mountDir + "/filler");

    // The reader still maps 1024 slots: every page of them must be there.
    answer = reader.ask('s');
    log.check(answer.has_value() && *answer != kTorn, "the reader copies across its old window");
    answer = reader.ask('m');
    log.check(answer == 20u, "the reader follows the shrink");

    // Growth reuses the pages the compaction kept, then meets the full
    // file system.
    std::string refusal = f.insertUntilRefused(2000);
    log.check(refusal.find("from 1024 to 1127 slots") != std::string::npos &&
                  refusal.find("No space left on device") != std::string::npos,
              "growth refused: " + refusal);
    log.check(f.live.size() == 1024, fmt::format("{} entries written", f.live.size()));
    f.checkIntact(log, 1024);
    answer = reader.ask('m');
    log.check(answer == 1024u, "the reader follows the growth");
    std::string readerEnd = reader.finish();
    log.check(readerEnd.empty(), readerEnd);
    f.w.table.detach();
    checkNextWriter(log, name, 1024);
    return 0;
  });
  if (end.exited && end.code == VaroTest::kChildUnsupported) GTEST_SKIP() << end.text;
  EXPECT_TRUE(end.exited && end.code == 0) << end.describe();
}

// ------------------------------------------- the writer and its ring

namespace W = WriterTest;

// A shadow reader's facade, in a shadow mode: every callback does nothing.
struct QuietMap : Varo::VaroMap<W::Ops> {
  explicit QuietMap(char const* name) {
    name_ = Dulo::String(name);
    descriptor_.type_ = Varo::VaroType::shadow;
    notify_.valueNotify = [](W::E const&, W::E const*) {};
    notify_.keyNotify = [](W::Key const&) {};
    notify_.keyValueNotify = [](W::Key const&, W::E const*) {};
    notify_.mountStatusNotify = [] {};
    notify_.quiescedNotify = [](bool) {};
  }
};

// Order-free digest of a table's entries, as a writer or a shadow copy
// iterates them.
std::uint32_t digest(Varo::VaroInterface<W::Ops> const& t) {
  std::uint32_t sum = 0, count = 0;
  W::E e;
  Varo::IterHint h;
  for (bool ok = t.first(e, h); ok; ok = t.next(e.key, e, h)) {
    std::uint32_t x = (e.key.id * 0x9e3779b1u) ^ (e.value() * 0x85ebca6bu);
    sum += x ^ (x >> 15);
    ++count;
  }
  return sum + count * 0x27d4eb2du;
}

// A shadow reader of table `name` that keeps servicing between commands:
// 'a' initialises it (answers 1 when it follows the writer), 'c' answers
// the digest of its copy.
int serveShadowReader(char const* name, int in, int out) {
  QuietMap map(name);
  Varo::VaroShadow<W::Ops> shadow(&map, W::handler(), name, W::Ops(), 0);
  for (;;) {
    pollfd p{in, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) {
      Nock::service(1);
      continue;
    }
    char c;
    if (::read(in, &c, 1) != 1) return 5;
    if (c == 'q') return 0;
    std::uint32_t answer = kTorn;
    try {
      if (c == 'a') answer = shadow.initialize(Dulo::String("VaroMap::init")) ? 1 : 0;
      if (c == 'c') answer = digest(shadow);
    } catch (Dulo::Exception const&) {
    }
    if (::write(out, &answer, sizeof answer) != sizeof answer) return 4;
  }
}

using TestSupport::serviceUntil;

// A full file system under a writer with a shadow reader attached: the new
// slot that needs more room in the slot file, the buckets or the ring's
// position map is refused as a whole (nothing stored, the update ended,
// the table checked sound) for as long as the room is missing; freed page
// by page, the room comes, the entry is stored and the shadow copy ends
// equal to the table; the next writer attaches to the intact table. A new
// key by `write`, and by `directWrite` with `directCommit`.
TEST_F(SlotFullMemory, RingAndSlotsGrowTogetherOrNotAtAll) {
  struct Case {
    char const* how;
    bool direct;
  };
  for (Case c : {Case{"write", false}, Case{"direct write", true}}) {
    std::string mountDir = dir_ + "/ring-" + (c.direct ? "direct" : "write");
    auto end = inPrivateTmpfs(mountDir, 1024 * 1024, [&](ChildLog& log) {
      Dulo::Impl::traceSinkIs([](Dulo::Impl::TraceRecord const&) {});
      char const* name = "f/ring";
      ReaderProcess reader([&](int in, int out) { return serveShadowReader(name, in, out); });
      auto w = W::makeWriter(W::shared(4096), name);
      if (!log.check(w->initialize("none"), "the writer starts")) return 1;
      if (!log.check(reader.ask('a') == 1u, "the shadow reader attaches")) return 1;
      log.check(serviceUntil([&] { return w->notificationWriter().nockSm().readers() == 1; }),
                "the shadow reader connects");
      auto insert = [&](std::uint32_t i) {
        W::E e(W::Key{i * 2654435761u, i}, i);
        if (!c.direct) {
          w->write(e, true);
          return;
        }
        w->directWrite(e);
        w->directCommit();
      };
      std::uint32_t stored = 0;
      while (stored < 1024) insert(++stored);
      log.check(w->capacity() == 1024, fmt::format("{} slots", w->capacity()));

      std::string filler = mountDir + "/filler";
      fill(filler);
      std::uint64_t left = sizeOf(filler);
      unsigned refusals = 0;
      for (;;) {
        try {
          insert(stored + 1);
          break;
        } catch (Dulo::MemoryResourceException const& e) {
          ++refusals;
          std::string text(e.msg().view());
          bool found = true;
          w->lookup(W::Key{(stored + 1) * 2654435761u, stored + 1}, found, nullptr);
          bool ok = log.check(text.find("No space left on device") != std::string::npos,
                              "refused for space: " + text) &&
                    log.check(!w->slotTable().inCriticalSection(),
                              fmt::format("refusal {} ended the update", refusals)) &&
                    log.check(!found, fmt::format("refusal {} stored nothing", refusals)) &&
                    log.check(w->members() == stored, "the others stay") &&
                    log.check(w->validate(), fmt::format("the table checks after refusal {}", refusals));
          if (!ok || !log.check(left >= 4096 && refusals < 200, "room comes")) return 1;
          // One page more.
          left -= 4096;
          if (::truncate(filler.c_str(), static_cast<off_t>(left)) != 0) return 2;
        }
      }
      ++stored;
      log.check(refusals > 0, "the full file system refused the growth first");
      log.check(w->capacity() == 2048, fmt::format("grown to {} slots", w->capacity()));
      // Within the grown file, nothing more is needed.
      while (stored < 1100) insert(++stored);
      log.check(w->members() == stored, fmt::format("{} entries", w->members()));
      log.check(serviceUntil([&] { return w->notificationWriter().quiesced(); }),
                "the shadow reader takes every post");
      log.check(reader.ask('c') == digest(*w), "the shadow copy equals the table");
      std::string readerEnd = reader.finish();
      log.check(readerEnd.empty(), readerEnd);

      // With room again, the next writer attaches to the intact table.
      ::unlink(filler.c_str());
      SharedMem::FenixId fenix = w->fenixId();
      w.reset();
      auto next = W::makeWriter(W::shared(4096), name);
      log.check(next->initialize("none"), "the next writer starts");
      log.check(next->fenixId().value == fenix.value && next->members() == stored,
                "it attaches to the table and its entries");
      return 0;
    });
    if (end.exited && end.code == VaroTest::kChildUnsupported) GTEST_SKIP() << end.text;
    EXPECT_TRUE(end.exited && end.code == 0) << c.how << ": " << end.describe();
  }
}

}  // namespace
