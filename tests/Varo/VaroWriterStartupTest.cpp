// Start-up of a table's writer over real files: what it finds in the
// table's directory decides whether it keeps the files, wipes them or stops,
// and which incarnation id it ends with.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/stat.h>

#include <fstream>
#include <map>

#include "Varo/helpers/InChild.h"
#include "Varo/helpers/PrivateTmpfs.h"
#include "Varo/helpers/WriterTestSupport.h"

namespace {

using namespace WriterTest;

constexpr char kTable[] = "t/entry";

// What a row prepares in the directory before the writer under test starts.
enum class Before {
  nothing,         // an empty directory
  intact,          // a writer wrote 3 entries and detached
  filesGone,       // as intact, then every data file removed ("fenix" stays)
  bucketsGone,     // as intact, then the bucket file removed (mixed: 3)
  foreignEntries,  // as intact, but the slot file of a table of 20-byte entries
  badFenixInSlots, // as intact, then the slot header names another incarnation
  ownerGarbage,    // as intact, then "owner" overwritten with garbage
  openSection,     // as intact, then bit 0 of runtimeFlags set
  generation65535, // as filesGone, with "fenix" at generation 65535
};

struct Row {
  char const* name;
  Before before;
  bool strict;          // a physical unit with strict validation
  bool local;           // a process-local writer
  bool wipes;           // "all entries from {} will be lost"
  bool keepsEntries;    // the 3 entries survive
  bool sameId;          // the final id is the one "fenix" held (else generation + 1)
  std::vector<char const*> traces;  // traced, in this order among themselves
  char const* throws;   // the exception's message ends with it; null: none
};

void PrintTo(Row const& r, std::ostream* os) { *os << r.name; }

// The id a prepared directory's "fenix" holds.
SharedMem::FenixId fenixOf(std::string const& dir) {
  Mem::OxuRootPath root(handler(), Dulo::String(kTable), true);
  (void)dir;
  return SharedMem::FenixFile(handler(), root, false).read();
}

class Startup : public WriterDir, public ::testing::WithParamInterface<Row> {
 protected:
  void prepare(Before b) {
    if (b == Before::nothing) return;
    {
      auto w = makeWriter(shared());
      w->initialize("none");
      for (std::uint32_t i = 1; i <= 3; ++i) w->write(E(Key{i * 0x01000193u, i}, i), true);
    }
    if (b == Before::foreignEntries) {
      auto other = makeWriter<RowOps<2>>(shared(), "t/other");
      other->initialize("none");
      other.reset();
      ASSERT_EQ(std::rename(path("t/other", "slots").c_str(), path(kTable, "slots").c_str()), 0);
    }
    // The foreign file carries this table's incarnation: only its sizes are
    // wrong.
    std::uint32_t id = fenixOf(dir_).value;
    auto poke = [&](std::string const& file, off_t at, std::uint32_t value) {
      int fd = ::open(path(kTable, file).c_str(), O_RDWR);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::pwrite(fd, &value, 4, at), 4);
      ::close(fd);
    };
    switch (b) {
      case Before::filesGone:
      case Before::generation65535:
        for (char const* f : {"slots", "buckets", "notifications"}) ::unlink(path(kTable, f).c_str());
        if (b == Before::generation65535) {
          Mem::OxuRootPath root(handler(), Dulo::String(kTable), true);
          SharedMem::FenixFile(handler(), root, false).write(SharedMem::FenixId(0xffff0007u));
        }
        break;
      case Before::bucketsGone:
        ::unlink(path(kTable, "buckets").c_str());
        break;
      case Before::foreignEntries:
        poke("slots", 16, id);
        break;
      case Before::badFenixInSlots:
        poke("slots", 16, 0x12345678u);
        break;
      case Before::ownerGarbage: {
        std::ofstream(path(kTable, "owner"), std::ios::trunc) << "not an owner file";
        break;
      }
      case Before::openSection:
        poke("slots", 556, 0x00010002u);  // flags byte 2 kept, runtimeFlags 1
        break;
      default:
        break;
    }
  }
};

TEST_P(Startup, EndsWithTheRightFilesAndId) {
  Row const& row = GetParam();
  prepare(row.before);
  SharedMem::FenixId before = row.before == Before::nothing ? SharedMem::FenixId(0) : fenixOf(dir_);
  Varo::Util::runningOnPhysicalDutIs(row.strict);
  Varo::Util::strictValidationIs(row.strict);
  Varo::MapDescriptor d = shared();
  d.localMem_ = row.local;
  auto w = makeWriter(d);
  Traces traces;
  std::string thrown;
  try {
    EXPECT_TRUE(w->initialize("none"));
  } catch (Dulo::InvalidInitializeException const& e) {
    thrown = std::string(e.msg().view());
  }
  if (row.throws) {
    EXPECT_NE(thrown.find(row.throws), std::string::npos) << thrown;
    EXPECT_EQ(w->mountStatus(), Mem::MountStatus::notMounted);
    // The files stay as found, "fenix" is gone.
    EXPECT_TRUE(exists(kTable, "slots"));
    EXPECT_FALSE(exists(kTable, "fenix"));
    EXPECT_TRUE(Dulo::Util::shmemInCore());
    return;
  }
  ASSERT_EQ(thrown, "");
  EXPECT_EQ(w->mountStatus(), Mem::MountStatus::mounted);
  EXPECT_EQ(traces.hasPrefix("all entries from "), row.wipes);
  EXPECT_EQ(traces.has("re-formatted successfully"), row.wipes && !row.local);
  EXPECT_TRUE(traces.inOrder(std::vector<std::string>(row.traces.begin(), row.traces.end())));
  bool found;
  w->lookup(Key{2 * 0x01000193u, 2}, found, nullptr);
  EXPECT_EQ(found, row.keepsEntries);
  EXPECT_EQ(w->members(), row.keepsEntries ? 3u : 0u);
  SharedMem::FenixId id = w->fenixId();
  EXPECT_NE(id.value, 0u);
  if (row.local) {
    EXPECT_EQ(id.generation(), row.wipes ? 1u : 0u);
    EXPECT_EQ(id.value & 0xffffu, SharedMem::FenixId(0, ::getpid()).value & 0xffffu);
  } else if (before.value != 0) {
    SharedMem::FenixId raised = before;
    raised.nextGeneration();
    EXPECT_EQ(id.value, row.sameId ? before.value : raised.value);
    EXPECT_EQ(fenixOf(dir_).value, id.value);
  }
  EXPECT_TRUE(w->validate());
  // A shared writer's files are all on disk; a local one's are not.
  std::vector<std::string> want = {"slots", "buckets", "notifications", "fenix", "owner"};
  if (row.local) want = row.before == Before::nothing ? std::vector<std::string>{} : filesOf(kTable);
  EXPECT_EQ(filesOf(kTable), want);
}

std::vector<Row> rows() {
  return {
      {"New", Before::nothing, false, false, false, false, true,
       {"slotsAttached:1", "mapAttached:1", "baldoAttached:1", "success "}, nullptr},
      {"IntactRestart", Before::intact, false, false, false, true, true,
       {"slotsAttached:2", "mapAttached:2", "baldoAttached:2", "success "}, nullptr},
      {"FenixNamesAnEarlierWriterFilesGone", Before::filesGone, false, false, true, false, false,
       {"slotsAttached:1", "expectReattach: true, attachResult: 1", "all entries from ",
        "re-formatted successfully"},
       nullptr},
      {"Mixed", Before::bucketsGone, false, false, true, false, false,
       {"slotsAttached:2", "mapAttached:1", "failed to attach to existing files", "Varo table \"",
        "owner file: ", "expectReattach: true, attachResult: 0", "all entries from "},
       nullptr},
      {"ForeignEntrySize", Before::foreignEntries, false, false, true, false, false,
       {"bad entry size:20 slot size:40 wanted:28 and 48", "slotsAttached:8",
        "failed to attach to existing files", "all entries from "},
       nullptr},
      {"RejectedSlotHeader", Before::badFenixInSlots, false, false, true, false, false,
       {"slotsAttached:8", "failed to attach to existing files", "all entries from "}, nullptr},
      {"InvalidOwnerFile", Before::ownerGarbage, false, false, true, false, false,
       {"owner file validation failed, dumping owner file string: ", "all entries from ",
        "slotsAttached:1", "re-formatted successfully"},
       nullptr},
      {"OpenCriticalSection", Before::openSection, false, false, true, false, false,
       {"bad critical section runtimeFlags:1", "failed to validate existing files",
        "expectReattach: true, attachResult: 0", "all entries from ", "re-formatted successfully"},
       nullptr},
      {"StrictPhysicalUnitStops", Before::openSection, true, false, false, false, true, {},
       "failed initial validation of "},
      {"StrictPhysicalUnitStillWipesAFailedAttach", Before::bucketsGone, true, false, true, false,
       false, {"failed to attach to existing files", "all entries from "}, nullptr},
      {"GenerationWraps", Before::generation65535, false, false, true, false, false,
       {"all entries from "}, nullptr},
      {"LocalWriter", Before::nothing, false, true, false, false, true, {"slotsAttached:1"},
       nullptr},
  };
}

INSTANTIATE_TEST_SUITE_P(Writer, Startup, ::testing::ValuesIn(rows()),
                         [](auto const& info) { return std::string(info.param.name); });

TEST_F(WriterDir, GenerationWrapKeepsTheLowerBits) {
  SharedMem::FenixId id(0xffff0007u);
  id.nextGeneration();
  EXPECT_EQ(id.value, 0x00000007u);
  EXPECT_NE(SharedMem::FenixId(0, 0).value, 0u);
  EXPECT_NE(SharedMem::FenixId(0, 0xffff).value, 0u);
  EXPECT_EQ(SharedMem::FenixId(3, 12).generation(), 3u);
}

TEST_F(WriterDir, NewIdsCountPerTableType) {
  // Each table type has its own counter, which only a new id advances.
  auto a = makeWriter(shared(), "t/a");
  a->initialize("none");
  auto b = makeWriter(shared(), "t/b");
  b->initialize("none");
  EXPECT_EQ(b->fenixId().generation(), a->fenixId().generation() + 1);
  auto q = makeWriter<QuietOps>(shared(), "t/q");
  q->initialize("none");
  auto q2 = makeWriter<QuietOps>(shared(), "t/q2");
  q2->initialize("none");
  EXPECT_EQ(q2->fenixId().generation(), q->fenixId().generation() + 1);
  // A restart over intact files takes the stored id and advances nothing.
  a.reset();
  auto again = makeWriter(shared(), "t/a");
  again->initialize("none");
  auto c = makeWriter(shared(), "t/c");
  c->initialize("none");
  EXPECT_EQ(c->fenixId().generation(), b->fenixId().generation() + 1);
}

TEST_F(WriterDir, InitializeTwiceAttachesOnce) {
  auto w = makeWriter(shared());
  EXPECT_TRUE(w->initialize("none"));
  w->write(E(Key{1, 1}, 5), true);
  Traces traces;
  EXPECT_TRUE(w->initialize("none"));
  EXPECT_TRUE(traces.records.empty());
  EXPECT_EQ(w->members(), 1u);
}

TEST_F(WriterDir, AtomicsAreNeededByASharedWriterOnly) {
  Mem::Testing::noAtomicsIs(true);
  auto w = makeWriter(shared());
  try {
    w->initialize("none");
    ADD_FAILURE() << "no exception";
  } catch (Dulo::InvalidInitializeException const& e) {
    EXPECT_NE(std::string(e.msg().view()).find("Hardware does not support Atomics"),
              std::string::npos);
  }
  EXPECT_FALSE(exists(kTable, "owner"));
  Varo::MapDescriptor local(100);
  auto l = makeWriter(local);
  EXPECT_TRUE(l->initialize("none"));
}

TEST_F(WriterDir, NoChannelTableRecordsAllBitsAndReportsOne) {
  Traces traces;
  auto q = makeWriter<QuietOps>(shared());
  q->initialize("none");
  EXPECT_TRUE(traces.has("baldoAttached:1"));
  Mem::OxuRootPath root(handler(), Dulo::String(kTable), true);
  SharedMem::OwnerFile owner(handler(), root, false);
  EXPECT_EQ(owner.shocketInfo().tableId(), ~std::uint64_t{0});
  EXPECT_EQ(owner.shocketInfo().socketName(), Nock::ShocketAcceptSm::shocketAcceptSm().socketName());
  EXPECT_TRUE(q->notificationWriter().listening());
  EXPECT_FALSE(exists(kTable, "notifications"));
  q.reset();
  Traces again;
  auto r = makeWriter<QuietOps>(shared());
  r->initialize("none");
  EXPECT_TRUE(again.has("slotsAttached:2"));
  EXPECT_TRUE(again.has("baldoAttached:1"));
  EXPECT_FALSE(again.hasPrefix("all entries from "));
}

// A fixed-size table of size 0 could hold nothing: it is refused before
// any file is made, shared or process-local.
TEST_F(WriterDir, AFixedSizeTableOfSizeZeroIsRefused) {
  for (bool local : {false, true}) {
    SCOPED_TRACE(local ? "local" : "shared");
    Varo::MapDescriptor d = shared(0);
    d.fixedSize_ = true;
    d.localMem_ = local;
    auto w = makeWriter(d);
    try {
      w->initialize("none");
      ADD_FAILURE() << "no exception";
    } catch (Dulo::InvalidInitializeException const& e) {
      std::string_view m = e.msg().view();
      EXPECT_TRUE(m.starts_with("0 is not a valid size for fixed-size table ") &&
                  m.ends_with("/t/entry"))
          << m;
    }
    EXPECT_FALSE(w->initialized());
    EXPECT_EQ(filesOf("t/entry"), std::vector<std::string>{});
  }
}

TEST_F(WriterDir, TemporaryWriterIsNeverMounted) {
  Varo::Tmp<Ops> t(handler(), "t/tmp", Varo::MapDescriptor(100), Ops(), Dulo::String(), {});
  Traces traces;
  EXPECT_TRUE(t.initialize("none"));
  EXPECT_EQ(t.mountStatus(), Mem::MountStatus::notMounted);
  EXPECT_EQ(t.type(), Varo::VaroType::writer);
  EXPECT_TRUE(traces.of("mountStatus").empty());
  auto w = makeWriter(shared());
  w->initialize("none");
  EXPECT_EQ(w->mountStatus(), Mem::MountStatus::mounted);
  EXPECT_EQ(traces.of("mountStatus"), std::vector<std::string>{"1"});
  // The temporary writer's files live in process memory.
  EXPECT_EQ(filesOf("t/tmp"), std::vector<std::string>{});
}

// ------------------------------------------- a damaged owner record

using VaroTest::ChildLog;
using VaroTest::inChild;

// A table of 3 entries left by a writer process that has ended.
::testing::AssertionResult leftByAnEndedWriter() {
  auto end = inChild([](ChildLog&) {
    auto w = makeWriter(shared());
    w->initialize("none");
    for (std::uint32_t i = 1; i <= 3; ++i) w->write(E(Key{i * 0x01000193u, i}, i), true);
    return 0;
  });
  if (end.exited && end.code == 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "the first writer: " << end.describe();
}

// What a writer's start-up raised; empty when it started.
std::string startUpError(W& w) {
  try {
    w.initialize("none");
  } catch (Dulo::Exception const& e) {
    return std::string(e.msg().view());
  }
  return {};
}

// The message of the first record that starts with `prefix`, or "".
std::string tracedWith(Traces const& traces, std::string_view prefix) {
  for (auto const& r : traces.records)
    if (r.message.view().substr(0, prefix.size()) == prefix) return std::string(r.message.view());
  return {};
}

// One damage done to "owner" while no writer runs, and what its check says.
struct OwnerDamage {
  char const* name;
  std::function<void(std::string const& file)> apply;
  char const* reason;
};

void PrintTo(OwnerDamage const& d, std::ostream* os) { *os << d.name; }

// A process that never held the table's writer lock (taking the lock there
// records the pid in the record) meets the damage.
class DamagedOwner : public WriterDir, public ::testing::WithParamInterface<OwnerDamage> {
 protected:
  void SetUp() override {
    WriterDir::SetUp();
    ASSERT_TRUE(leftByAnEndedWriter());
    before_ = fenixOf(dir_);
    GetParam().apply(path(kTable, "owner"));
  }
  SharedMem::FenixId before_{0};
};

TEST_P(DamagedOwner, ANewWriterTracesItAndWipes) {
  SharedMem::FenixId raised = before_;
  raised.nextGeneration();
  auto end = inChild([&](ChildLog& log) {
    Traces traces;
    auto w = makeWriter(shared());
    w->initialize("none");
    std::string dump = tracedWith(traces, "owner file validation failed, dumping owner file string: ");
    log.check(dump.find(GetParam().reason) != std::string::npos, "the dump: " + dump);
    log.check(traces.inOrder({"owner file validation failed", "all entries from ", "slotsAttached:1",
                              "re-formatted successfully"}),
              "the wipe");
    log.check(!traces.hasPrefix("expectReattach"), "one attempt");
    log.check(w->members() == 0, "no entry kept");
    log.check(w->fenixId().value == raised.value, fmt::format("fenix id {}", w->fenixId()));
    // The repaired record holds this writer.
    Mem::OxuRootPath root(handler(), Dulo::String(kTable), true);
    SharedMem::OwnerFile owner(handler(), root, false);
    log.check(owner.validate(), "a sound record: " + std::string(owner.headerToString().view()));
    log.check(owner.writerPid() == ::getpid(), fmt::format("writer pid {}", owner.writerPid()));
    log.check(owner.typeName() == Dulo::String("Test::Table"), "type name");
    log.check(owner.wiped(), "marked wiped");
    log.check(owner.shocketInfo().socketName() ==
                  Nock::ShocketAcceptSm::shocketAcceptSm().socketName(),
              "socket record");
    return 0;
  });
  EXPECT_TRUE(end.exited && end.code == 0) << end.describe();
}

TEST_P(DamagedOwner, CleanupFromANewProcessTracesItAndRemovesEverything) {
  auto end = inChild([&](ChildLog& log) {
    Traces traces;
    auto w = makeWriter(shared());
    w->cleanup();
    std::string dump = tracedWith(
        traces, "owner file corruption detected but continuing with cleanup, dumped owner file: ");
    log.check(dump.find(GetParam().reason) != std::string::npos, "the dump: " + dump);
    log.check(!w->owner(), "owner flag clear");
    return 0;
  });
  EXPECT_TRUE(end.exited && end.code == 0) << end.describe();
  EXPECT_EQ(filesOf(kTable), std::vector<std::string>{});
}

std::vector<OwnerDamage> ownerDamages() {
  auto flip = [](off_t at) {
    return [at](std::string const& file) {
      int fd = ::open(file.c_str(), O_RDWR);
      unsigned char b = 0;
      ASSERT_EQ(::pread(fd, &b, 1, at), 1);
      b ^= 0x40;
      ASSERT_EQ(::pwrite(fd, &b, 1, at), 1);
      ::close(fd);
    };
  };
  auto sizeIs = [](off_t size) {
    return [size](std::string const& file) { ASSERT_EQ(::truncate(file.c_str(), size), 0); };
  };
  return {
      {"Magic", flip(0), "bad owner file magic"},
      {"Version", flip(8), "bad owner file version"},
      {"WriterPid", flip(12), "bad owner file checksum"},
      {"TypeName", flip(40), "bad owner file checksum"},
      {"SocketName", flip(130), "bad owner file checksum"},
      {"Checksum", flip(253), "bad owner file checksum"},
      {"Short", sizeIs(100), "owner file of 100 bytes"},
      {"Long", sizeIs(257), "owner file of 257 bytes"},
  };
}

INSTANTIATE_TEST_SUITE_P(Writer, DamagedOwner, ::testing::ValuesIn(ownerDamages()),
                         [](auto const& info) { return std::string(info.param.name); });

// ------------------------------------------- names planted in the directory

// Another name linked to a file of the table (or, for "fenix.new", the
// spare name, linked to a file of its own) before a writer restarts over a
// table it must wipe, so that every small file is written again: the other
// name keeps what it held.
struct Planted {
  char const* name;
  std::vector<char const*> files;
  char const* refusal;  // the start-up's exception names it; null: it starts
};

void PrintTo(Planted const& p, std::ostream* os) { *os << p.name; }

class PlantedLinks : public WriterDir, public ::testing::WithParamInterface<Planted> {
 protected:
  std::string bytes(std::string const& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

TEST_P(PlantedLinks, AreNeverWrittenThrough) {
  Planted const& p = GetParam();
  {
    auto w = makeWriter(shared());
    w->initialize("none");
    w->write(E(Key{1, 1}, 1), true);
  }
  ASSERT_EQ(::unlink(path(kTable, "buckets").c_str()), 0);
  std::map<std::string, std::string> decoys;  // decoy file -> what it holds
  for (char const* f : p.files) {
    std::string decoy = dir_ + "/decoy-" + f;
    if (exists(kTable, f)) {
      ASSERT_EQ(::link(path(kTable, f).c_str(), decoy.c_str()), 0) << f;
    } else {
      std::ofstream(decoy) << "decoy";
      ASSERT_EQ(::link(decoy.c_str(), path(kTable, f).c_str()), 0) << f;
    }
    decoys[decoy] = bytes(decoy);
  }
  auto w = makeWriter(shared());
  std::string thrown = startUpError(*w);
  for (auto const& [decoy, held] : decoys) EXPECT_EQ(bytes(decoy), held) << decoy;
  if (p.refusal) {
    EXPECT_NE(thrown.find(p.refusal), std::string::npos) << thrown;
    EXPECT_EQ(w->mountStatus(), Mem::MountStatus::notMounted);
    EXPECT_TRUE(exists(kTable, "slots"));  // refused before anything was wiped
    return;
  }
  ASSERT_EQ(thrown, "");
  EXPECT_EQ(fenixOf(dir_).value, w->fenixId().value);
  struct stat st;
  ASSERT_EQ(::stat(path(kTable, "fenix").c_str(), &st), 0);
  EXPECT_EQ(st.st_nlink, 1u);
  EXPECT_FALSE(exists(kTable, "fenix.new"));
}

INSTANTIATE_TEST_SUITE_P(
    Writer, PlantedLinks,
    ::testing::Values(Planted{"Owner", {"owner"}, "/owner: it has 2 links"},
                      Planted{"Fenix", {"fenix"}, nullptr},
                      Planted{"FenixAndItsSpare", {"fenix", "fenix.new"}, nullptr}),
    [](auto const& info) { return std::string(info.param.name); });

// ------------------------------------------------ a full file system

// The writer of an intact table restarts while no page is free: nothing it
// rewrites at start-up needs a new one.
TEST_F(WriterDir, AnIntactTableRestartsOnAFullFileSystem) {
  std::string mountDir = dir_ + "/tmpfs";
  ASSERT_EQ(::mkdir(mountDir.c_str(), 0777), 0);
  auto end = inChild([&](ChildLog& log) {
    std::string why = VaroTest::mountPrivateTmpfs(mountDir, 256 * 1024);
    if (!why.empty()) {
      log.say("needs a private mount namespace, refused here (" + why + "): skipped");
      return VaroTest::kChildUnsupported;
    }
    Mem::sharedRootIs(Dulo::String(mountDir));
    if (!log.check(leftByAnEndedWriter(), "the first writer")) return 1;
    SharedMem::FenixId before = fenixOf(mountDir);
    VaroTest::fill(mountDir + "/filler");
    int probe = ::open((mountDir + "/probe").c_str(), O_WRONLY | O_CREAT, 0666);
    log.check(probe >= 0 && ::write(probe, "x", 1) < 0 && errno == ENOSPC, "the file system is full");
    if (probe >= 0) ::close(probe);
    Traces traces;
    auto w = makeWriter(shared());
    std::string thrown = startUpError(*w);
    log.check(thrown.empty(), "start-up: " + thrown);
    log.check(traces.has("slotsAttached:2") && !traces.hasPrefix("all entries from "),
              "the files kept");
    log.check(w->members() == 3, fmt::format("{} entries", w->members()));
    log.check(w->fenixId().value == before.value && fenixOf(mountDir).value == before.value,
              "the same incarnation");
    return 0;
  });
  if (end.exited && end.code == VaroTest::kChildUnsupported) GTEST_SKIP() << end.text;
  EXPECT_TRUE(end.exited && end.code == 0) << end.describe();
}

// ------------------------------------------------------ fatal assertions

struct Fatal {
  char const* name;
  char const* message;
  std::function<void(std::string const& dir)> run;
};

void PrintTo(Fatal const& f, std::ostream* os) { *os << f.name; }

class FatalAssertions : public WriterDir, public ::testing::WithParamInterface<Fatal> {};

// The dying child is forked from the test (no threads run here), so it works
// in the test's directory, which the test then removes.
TEST_P(FatalAssertions, StopTheProcess) {
  Fatal const& f = GetParam();
  std::string d = dir_;
  EXPECT_DEATH(f.run(d), f.message);
}

std::vector<Fatal> fatals() {
  auto started = [] {
    auto w = makeWriter(shared());
    w->initialize("none");
    return w;
  };
  return {
      {"WriteWhileDirectWriteOpen",
       "unbalanced directSlot:.* containing value:.* when writing value:.* - Make sure the "
       "DirectIs/Commit are properly paired!",
       [=](std::string const&) {
         auto w = started();
         w->directWrite(E(Key{1, 1}, 1));
         w->write(E(Key{2, 2}, 2), true);
       }},
      {"RemoveWhileDirectWriteOpen",
       "unbalanced directSlot:.* when removing key:.* - Make sure",
       [=](std::string const&) {
         auto w = started();
         w->write(E(Key{1, 1}, 1), true);
         w->directWrite(E(Key{1, 1}, 2));
         E out;
         w->remove(Key{9, 9}, out);
       }},
      {"SecondDirectWrite", "unbalanced directSlot:.* when modifying key:.* - Make sure",
       [=](std::string const&) {
         auto w = started();
         w->directWrite(E(Key{1, 1}, 1));
         w->directWrite(E(Key{2, 2}, 2));
       }},
      {"CommitWithoutDirectWrite",
       "not in direct mode! Make sure the DirectIs/Commit are properly paired!",
       [=](std::string const&) { started()->directCommit(); }},
      {"DetachWithNewKeyStaged",
       "unbalanced directSlot:.* containing value:.* - Make sure the DirectIs/Commit are properly "
       "paired!",
       [=](std::string const&) {
         auto w = started();
         w->directWrite(E(Key{1, 1}, 1));
         w->detach(true);
       }},
      {"Reentrancy", "Varo reentrancy detected: ",
       [=](std::string const&) {
         auto w = started();
         w->slotTable().header()->runtimeFlagsIs(1);
         w->write(E(Key{1, 1}, 1), true);
       }},
  };
}

INSTANTIATE_TEST_SUITE_P(Writer, FatalAssertions, ::testing::ValuesIn(fatals()),
                         [](auto const& info) { return std::string(info.param.name); });

}  // namespace
