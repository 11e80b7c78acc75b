// The plain reader over a table that the index's test writer keeps: its
// fixed answers, initialisation outcomes, the retry after a resize, point
// reads, iteration, version anchors, detach and the header dump.
#include <gtest/gtest.h>

#include <gmock/gmock.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "Varo/helpers/ReaderTestSupport.h"

namespace ReaderTest {
namespace {

using Fixture = TableFixture<>;
// The offset of a default anchor as callers get it.
constexpr std::uint32_t kDefaultOffset = 0xfffffffeu;
using R = Reader<FixedOps>;

// ------------------------------------------------------------ object

class ReaderObject : public Fixture {};

// The reader is built but not initialised, so each answer here must come from the object alone.
// The name and root path are known already at construction, while the fenix id stays 0 until
// initialize has read one.
TEST_F(ReaderObject, FreshReaderAnswersItsFixedValues) {
  auto r = makeReader();
  EXPECT_EQ(r->type(), Varo::VaroType::reader);
  EXPECT_EQ(r->mountStatus(), Mem::MountStatus::notMounted);
  EXPECT_FALSE(r->quiesced());
  EXPECT_EQ(r->capacity(), 0u);
  EXPECT_EQ(r->minSize(), 0u);
  EXPECT_EQ(r->fenixId(), 0u);
  // Nothing mapped: the live header fields answer 0 instead of reading.
  EXPECT_EQ(r->members(), 0u);
  EXPECT_EQ(r->maxSize(), 0u);
  EXPECT_EQ(r->scratchpad(), 0u);
  EXPECT_EQ(r->varoName(), Dulo::String(kName));
  EXPECT_EQ(r->rootPath().path(), Mem::OxuRootPath(Dulo::String(kName)).path());
}

// Neither key is inserted by this test, so the counts show that a miss counts as a lookup just as
// a hit does. A block passed in must live longer than the reader that counts into it, which the
// inner scope arranges by destroying the reader first.
TEST_F(ReaderObject, CountsIntoTheBlockGivenOrItsOwn) {
  Varo::Reader::Counters block;
  {
    auto r = makeReader(&block);
    ASSERT_TRUE(r->initialize("e"));
    bool found;
    r->lookup(key(1), found, nullptr);
    r->lookup(key(2), found, nullptr);
    EXPECT_EQ(r->readerCounters().lookups, 2u);
  }
  // The caller's block outlives the reader and holds its counts.
  EXPECT_EQ(block.lookups, 2u);
  auto own = makeReader();
  ASSERT_TRUE(own->initialize("e"));
  bool found;
  own->lookup(key(1), found, nullptr);
  EXPECT_EQ(own->readerCounters().lookups, 1u);
  // Still 2: the second reader was given no block, so its lookup went into its own counters and
  // left the first reader's block alone.
  EXPECT_EQ(block.lookups, 2u);
}

TEST_F(ReaderObject, UpdatesAreRefused) {
  auto r = attached();
  Entry e(key(1), 1);
  struct Case {
    char const* what;
    std::function<void()> call;
    char const* message;
  };
  Case cases[] = {
      {"write", [&] { r->write(e, true); }, "write to read-only Varo table"},
      {"remove", [&] { r->remove(key(1), e); }, "remove to read-only Varo table"},
      {"directWrite", [&] { r->directWrite(e); }, "write to read-only Varo table"},
      {"directCommit", [&] { r->directCommit(); }, "write to read-only Varo table"},
  };
  // Each refusal is matched by exception type and by exact text. directCommit is refused with the
  // words used for a write, and only remove has a message of its own.
  for (auto const& c : cases) {
    EXPECT_EQ(raised<Dulo::NoPermissionException>(c.call), c.message) << c.what;
  }
  EXPECT_THROW(r->markAndSweepFlag(key(1), Varo::kMarkSet), Dulo::NoPermissionException);
  // Read through the writer, so it shows that the refused calls left the shared table as empty as
  // it was, and did not change it before throwing.
  EXPECT_EQ(w->members(), 0u);
}

TEST_F(ReaderObject, DirectLookupIsLookup) {
  w->insert(Entry(key(1), 7));
  auto r = attached();
  // Key 1 is a hit and key 2 a miss, so the two calls are compared on both paths. The results are
  // compared by value because each call fills a buffer of its own; on the miss both buffers must
  // end up equal too.
  for (std::uint32_t k : {1u, 2u}) {
    bool f1 = true, f2 = true;
    Entry b1, b2;
    Entry const* p1 = r->lookup(key(k), f1, &b1);
    Entry const* p2 = r->directLookup(key(k), f2, &b2);
    EXPECT_EQ(f1, f2) << k;
    EXPECT_EQ(*p1, *p2) << k;
    EXPECT_EQ(b1, b2) << k;
  }
}

TEST_F(ReaderObject, SeedIsTheCreationIdOnceInitialised) {
  // The fixture has already built its table by the time the body runs, so it is taken down by
  // hand. SharedDir::SetUp is then called in place of the fixture's own SetUp, and the test
  // attaches a seeded writer and writes the fenix file itself. GoogleTest still calls TearDown
  // once more after the body.
  TearDown();  // this test needs a seeded table
  SharedDir::SetUp();
  quiet();
  IndexTest::TestWriter<SeededOps> sw(IndexTest::descriptor(1024));
  ASSERT_EQ(sw.attach(), std::make_pair(1u, 1u));
  writeFenix(sw.fenix());
  for (std::uint32_t i = 0; i < 40; ++i) sw.insert(Entry(key(i), i));
  Reader<SeededOps> r(handler, kName, SeededOps{}, nullptr);
  // The ops object is passed in with seed 0, and initialize replaces that with the creation id
  // from the slot file's header. Hashing a key before that point would use seed 0 and could lead
  // to another bucket than the writer's.
  EXPECT_EQ(r.statefulOps().hashSeed_, 0u);
  ASSERT_TRUE(r.initialize("e"));
  EXPECT_EQ(r.statefulOps().hashSeed_, sw.slotTable().header()->creationId());
  // Keys are found in the writer's buckets.
  for (std::uint32_t i = 0; i < 40; ++i) {
    bool found;
    EXPECT_EQ(r.lookup(key(i), found, nullptr)->value, i);
    EXPECT_TRUE(found);
  }
  r.detach(false);
  sw.detach();
}

// ------------------------------------------------------- initialise

class ReaderInit : public Fixture {};

// Each row rebuilds the table, damages one thing and then initialises a new reader. The traces
// show the order of the steps: buckets are attached, then slots, then the fenix file is read, then
// buckets and slots are validated against it. Only a failed validation leaves the corruption
// marker; a file that is missing or names no incarnation does not.
TEST_F(ReaderInit, Outcomes) {
  struct Case {
    char const* what;
    std::function<void(Fixture&)> damage;
    bool result;
    std::vector<std::string> traces;  // level-0 traces of the reader, in order
    bool marker;
    std::string reason;  // what the marker holds
  };
  // Stands for the header dump in the expected lists. Its text depends on the path and the
  // headers, so the loop below replaces a trace that starts with the dump's first words by this
  // placeholder and compares the rest word for word.
  auto dump = std::string("<dump>");
  std::vector<Case> cases = {
      {"success", [](Fixture&) {}, true, {}, false, ""},
      {"no bucket file",
       [](Fixture& f) { ::unlink(f.file("buckets").c_str()); },
       false, {"failed to attach to buckets"}, false, ""},
      {"no slot file",
       [](Fixture& f) { ::unlink(f.file("slots").c_str()); },
       false, {"no shared memory region", "failed to attach to slots"}, false, ""},
      {"no fenix file",
       [](Fixture& f) { ::unlink(f.file("fenix").c_str()); },
       false, {"failed to read fenix file", dump}, false, ""},
      {"fenix names no incarnation", [](Fixture& f) { f.writeFenix(0); },
       false, {"failed to read fenix file", dump}, false, ""},
      {"another incarnation", [](Fixture& f) { f.writeFenix(0x20001); },
       false, {"failed to validate buckets", dump}, true,
       "bucket file fenix:1.1 expected:2.1"},
      {"slot file of another incarnation",
       [](Fixture& f) {
         // The id is changed in the mapped header itself, so the bucket file and the fenix file
         // still agree and validation gets as far as the slots. An id prints as its high and low
         // 16 bits: 0x30001 is 3.1, and the writer's own is 1.1.
         Varo::storeShared(&f.w->slotTable().header()->common.fenixId_, 0x30001u);
       },
       false, {"fenix id of file:3.1 expected:1.1", "failed to validate slots", dump}, true,
       "fenix id of file:3.1 expected:1.1"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.what);
    // A damaged table can't be used for the next row, so the fixture is rebuilt for each one. The
    // first pass also discards the table that GoogleTest's own SetUp made.
    TearDown();
    SetUp();
    c.damage(*this);
    Traces traces;
    auto r = makeReader();
    EXPECT_EQ(r->initialize("ev"), c.result);
    EXPECT_EQ(r->mountStatus(),
              c.result ? Mem::MountStatus::mounted : Mem::MountStatus::notMounted);
    EXPECT_EQ(r->quiesced(), c.result);
    std::vector<std::string> level0;
    // Keeps only level 0 traces whose source path starts with Varo/, so that messages from other
    // libraries in the same attempt don't disturb the comparison. The order is kept, since the
    // expected lists are ordered.
    for (auto const& t : traces.records) {
      std::string f(t.file);
      if (t.level != 0 || f.rfind("Varo/", 0) != 0) continue;
      std::string m(t.message.view());
      level0.push_back(m.rfind("Varo table \"", 0) == 0 ? dump : m);
    }
    EXPECT_EQ(level0, c.traces);
    EXPECT_EQ(exists("corruption-detected"), c.marker);
    if (c.marker) {
      EXPECT_EQ(contents("corruption-detected"), c.reason);
    }
    if (c.result) {
      EXPECT_EQ(r->fenixId(), w->fenix());
    }
  }
}

// Leaving the marker must not depend on the trace mask: with the mask at 0 nothing is recorded,
// yet the file is there. The failed reader also keeps the id it read, 0x20001, although it did not
// mount the table.
TEST_F(ReaderInit, MarkerIsWrittenWithoutTracing) {
  writeFenix(0x20001);
  handler.maskIs(0);
  Traces traces;
  auto r = makeReader();
  EXPECT_FALSE(r->initialize("ev"));
  EXPECT_TRUE(traces.records.empty());
  EXPECT_TRUE(exists("corruption-detected"));
  EXPECT_EQ(r->fenixId(), 0x20001u);
}

// The marker is a new file: another name linked to what stood in its place
// keeps what it held, and a symbolic link or FIFO there is said at level 0
// instead of passing unnoticed.
TEST_F(ReaderInit, TheMarkerIsNeverWrittenThroughAPlantedName) {
  struct Case {
    char const* what;
    std::function<int(std::string const& marker, std::string const& decoy)> plant;
    bool written;
  };
  // In the hard link case the planted name gives way to a new file, so the marker is written and
  // the decoy keeps its content. For the other two the reader leaves no marker and has to say so.
  // Opening a FIFO for writing normally waits until someone reads it, so a reader that simply
  // opened the name could hang here.
  std::vector<Case> cases = {
      {"hard link", [](auto const& m, auto const& d) { return ::link(d.c_str(), m.c_str()); }, true},
      {"symbolic link", [](auto const& m, auto const& d) { return ::symlink(d.c_str(), m.c_str()); },
       false},
      {"FIFO", [](auto const& m, auto const&) { return ::mkfifo(m.c_str(), 0666); }, false},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    writeFenix(0x20001);
    std::string decoy = dir_ + "/decoy";
    // The stream is a temporary, closed at the end of this statement, so the decoy's text is in
    // the file before the name is planted.
    std::ofstream(decoy) << "decoy";
    ASSERT_EQ(c.plant(file("corruption-detected"), decoy), 0);
    Traces traces;
    auto r = makeReader();
    EXPECT_FALSE(r->initialize("ev"));
    std::ifstream in(decoy);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "decoy");
    std::string said;
    for (auto const& t : traces.records) {
      std::string m(t.message.view());
      if (t.level == 0 && m.rfind("cannot leave the corruption marker: ", 0) == 0) said = m;
    }
    if (c.written) {
      EXPECT_EQ(said, "");
      EXPECT_EQ(contents("corruption-detected"), "bucket file fenix:1.1 expected:2.1");
    } else {
      // The refusal has to name the path of the marker, so that whoever reads the trace knows
      // which file stands in the way.
      EXPECT_NE(said.find(file("corruption-detected")), std::string::npos) << said;
    }
  }
}

// Two readers that find the same corruption at once both leave the marker:
// one that meets the marker the other has just made counts it as left and
// says nothing.
TEST_F(ReaderInit, TwoReadersLeavingTheMarkerAtOnceBothLeaveIt) {
  // Written before the fork, so both children meet the same mismatch in every round: the bucket
  // file says 1.1 while the fenix file expects 2.1.
  writeFenix(0x20001);
  pid_t readers[2];
  for (pid_t& pid : readers) {
    pid = ::fork();
    if (pid == 0) {
      Traces traces;
      auto r = makeReader();
      // A failed initialize leaves the reader usable for another attempt, so one object can run
      // into the mismatch 2000 times. The many rounds give the two processes a chance to replace
      // the marker at the same moment.
      for (int i = 0; i < 2000; ++i) r->initialize("ev");
      int refused = 0;
      for (auto const& t : traces.records) {
        std::string m(t.message.view());
        refused += t.level == 0 && m.rfind("cannot leave the corruption marker: ", 0) == 0;
      }
      ::_exit(std::min(refused, 100));
    }
  }
  for (pid_t pid : readers) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child killed by a signal has no exit status to read, so this is checked before the count
    // is taken from it.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "refusals (100: 100 or more)";
  }
  EXPECT_EQ(contents("corruption-detected"), "bucket file fenix:1.1 expected:2.1");
}

TEST_F(ReaderInit, SuccessTrace) {
  Traces traces;
  auto r = makeReader();
  ASSERT_TRUE(r->initialize("VaroMap::init"));
  // The expected text stops at mtime: because what follows varies from run to run. The capacity is
  // 0 even on success, since initialize leaves mapping the slots to the first read.
  std::string expected = fmt::format("success {} capacity:0 fenixId:1.1 mtime:",
                                     Mem::OxuRootPath(Dulo::String(kName)).path());
  std::string seen;
  for (auto const& t : traces.records) {
    if (t.level == 1) seen = std::string(t.message.view());
  }
  EXPECT_EQ(seen.rfind(expected, 0), 0u) << seen;
  EXPECT_NE(seen.find(" delay:"), std::string::npos);
  EXPECT_NE(seen.find(" event:VaroMap::init"), std::string::npos);
}

// With both files unlinked, a second initialize that opened anything would fail. It returns true
// with no trace because the reader is already mounted, and the new event name goes unused.
TEST_F(ReaderInit, AgainOnceInitialisedTouchesNothing) {
  auto r = attached();
  ::unlink(file("fenix").c_str());
  ::unlink(file("buckets").c_str());
  Traces traces;
  EXPECT_TRUE(r->initialize("other"));
  EXPECT_TRUE(traces.records.empty());
}

// The check comes even before the test for an already mounted reader: the attached one throws
// here, though a repeated initialize would otherwise just return true. The expectations don't
// leave the function when they fail, so the line that turns the switch off again is still reached.
TEST_F(ReaderInit, AtomicsAreCheckedFirst) {
  auto r = attached();
  Mem::Testing::noAtomicsIs(true);
  EXPECT_EQ(raised<Dulo::InvalidInitializeException>([&] { r->initialize("e"); }),
            "Hardware does not support Atomics");
  auto fresh = makeReader();
  EXPECT_EQ(raised<Dulo::InvalidInitializeException>([&] { fresh->initialize("e"); }),
            "Hardware does not support Atomics");
  Mem::Testing::noAtomicsIs(false);
  EXPECT_EQ(fresh->mountStatus(), Mem::MountStatus::notMounted);
}

TEST_F(ReaderInit, RetryAfterFailureMapsEachFileOnce) {
  using Slots = Varo::SlotTable<Entry>;
  using Buckets = VaroCore::BucketTableCommon;
  auto slotBytes = [] { return Dulo::MemTrack<Slots>::bytes.load(); };
  auto bucketBytes = [] { return Dulo::MemTrack<Buckets>::bytes.load(); };
  // The writer's own mappings count too: measure against them.
  std::int64_t slots0 = slotBytes(), buckets0 = bucketBytes();
  auto r = makeReader();
  // Fenix id 0 makes initialize fail after it has attached both files, which is the point where
  // mappings exist but the reader is not mounted. The byte counts below show that they are kept
  // after the failure, and that neither the second failure nor the later success adds to them.
  writeFenix(0);
  EXPECT_FALSE(r->initialize("e"));
  EXPECT_FALSE(r->initialize("e"));
  std::int64_t slots1 = slotBytes() - slots0, buckets1 = bucketBytes() - buckets0;
  EXPECT_GT(slots1, 0);
  EXPECT_GT(buckets1, 0);
  writeFenix(w->fenix());
  ASSERT_TRUE(r->initialize("e"));
  EXPECT_EQ(slotBytes() - slots0, slots1);
  EXPECT_EQ(bucketBytes() - buckets0, buckets1);
  // Destroying the reader must give back its mappings, so the counts fall to what the writer alone
  // holds.
  r.reset();
  EXPECT_EQ(slotBytes(), slots0);
  EXPECT_EQ(bucketBytes(), buckets0);
}

// ------------------------------------------------- retry on resize

class ReaderRetry : public Fixture {};

// The rule in table form: a run is repeated once if a resize is found after it, whether it
// returned or threw corruption. Corruption with no resize behind it goes on to the caller. The
// second callback runs once for each repeat, before which the caller can reset what the first run
// left behind.
TEST_F(ReaderRetry, Matrix) {
  enum Resize { kNeither, kSlots, kBuckets };
  struct Case {
    bool throws;
    Resize resize;
    unsigned runs, retries;
    bool rethrown;
  };
  Case cases[] = {
      {false, kNeither, 1, 0, false}, {false, kSlots, 2, 1, false},
      {false, kBuckets, 2, 1, false}, {true, kNeither, 1, 0, true},
      {true, kSlots, 2, 1, false},    {true, kBuckets, 2, 1, false},
  };
  auto r = attached();
  // Without this the slots would still be waiting for their first mapping, and the rows that
  // expect no resize could be run twice.
  r->doResize();  // the first mapping of the slots
  for (auto const& c : cases) {
    SCOPED_TRACE(::testing::Message() << "throws " << c.throws << " resize " << c.resize);
    unsigned runs = 0, retries = 0;
    void const* thrown = nullptr;
    void const* caught = nullptr;
    try {
      r->retryOnResize(
          [&] {
            // Only the first run changes a version or throws. The second finds a settled table and
            // returns, so a repeat ends after exactly two runs.
            if (++runs > 1) return;
            if (c.resize == kSlots) bumpSlotsVersion();
            if (c.resize == kBuckets) bumpBucketsVersion();
            if (c.throws) {
              try {
                Dulo::CorruptionDetectedException::throwException("bad chain");
              } catch (Dulo::CorruptionDetectedException const& e) {
                // The address of the exception object is kept for a comparison only. A bare
                // rethrow passes on the same object, so equal addresses show that retryOnResize
                // let the original through and did not throw a copy.
                thrown = &e;
                throw;
              }
            }
          },
          [&] { ++retries; });
    } catch (Dulo::CorruptionDetectedException const& e) {
      caught = &e;
    }
    EXPECT_EQ(runs, c.runs);
    EXPECT_EQ(retries, c.retries);
    EXPECT_EQ(caught != nullptr, c.rethrown);
    if (c.rethrown) {
      EXPECT_EQ(caught, thrown);
    }
  }
}

// Only corruption may be a result of reading through an outdated mapping. Another error is passed
// on at once, even with a resize pending: one run, no retry, and the remap is left for the next
// caller, as doResize returning true shows.
TEST_F(ReaderRetry, OtherErrorsPassWithoutRemap) {
  auto r = attached();
  bumpSlotsVersion();
  unsigned runs = 0, retries = 0;
  EXPECT_THROW(r->retryOnResize(
                   [&] {
                     ++runs;
                     Dulo::RuntimeException::throwException("other");
                   },
                   [&] { ++retries; }),
               Dulo::RuntimeException);
  EXPECT_EQ(runs, 1u);
  EXPECT_EQ(retries, 0u);
  // The pending remap is still to be made.
  EXPECT_TRUE(r->doResize());
}

TEST_F(ReaderRetry, ErrorsOfTheRemapReachTheCaller) {
  auto r = attached();
  bool found;
  r->lookup(key(1), found, nullptr);
  auto* h = w->slotTable().header();
  auto v = h->numSlots();
  // The reader compares versions to notice a resize, so the version is raised along with the false
  // count. Putting the old count back below takes yet another version, since a version already
  // seen would not cause a remap.
  h->numSlotsIs({v.version + 1, v.value * 64});  // more slots than the file holds
  EXPECT_THAT(raised<Dulo::CorruptionDetectedException>([&] { r->lookup(key(1), found, nullptr); }),
              ::testing::HasSubstr("real file size"));
  h->numSlotsIs({v.version + 2, v.value});
  r->lookup(key(1), found, nullptr);
  // The next resize is made to fail and the version bump makes the next lookup attempt one. The
  // table itself is in order again, so the error that comes out is the one for memory and not the
  // one for corruption.
  Mem::Testing::failResizesIs(1);
  bumpSlotsVersion();
  EXPECT_THROW(r->lookup(key(1), found, nullptr), Dulo::MemoryResourceException);
}

// A remap the system refuses is named to every read that meets it and is
// tried again by the next; once it is made, the reads find what the writer
// added meanwhile.
TEST_F(ReaderRetry, ARefusedRemapIsNamedAndTriedAgainAtTheNextRead) {
  // The key count n runs on through the rows, so each row makes the table outgrow the mapping that
  // the previous row ended with, and the iteration row can expect to see exactly n entries.
  auto r = attached();
  r->doResize();
  std::uint32_t n = 0;
  Key fresh;
  struct Case {
    char const* what;
    std::function<bool()> read;
  };
  Case const cases[] = {
      {"lookup",
       [&] {
         bool found = false;
         r->lookup(fresh, found, nullptr);
         return found;
       }},
      {"slot read",
       [&] {
         Entry e;
         return r->getValue(w->slotOf(fresh), e, nullptr) && e.key == fresh;
       }},
      {"iteration",
       [&] {
         Entry e;
         Varo::IterHint hint;
         std::uint32_t seen = 0;
         for (bool ok = r->first(e, hint); ok; ok = r->next(e.key, e, hint)) ++seen;
         return seen == n;
       }},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.what);
    unsigned const mapped = r->capacity();
    while (w->capacity() == mapped) {
      ASSERT_TRUE(w->insert(Entry(key(n), n)));
      ++n;
    }
    // The last key inserted is the one that made the slot file grow, so its slot lies past the
    // part the reader has mapped and can't be read without a remap. The assertion below makes sure
    // of that.
    fresh = key(n - 1);
    ASSERT_GE(w->slotOf(fresh), mapped);
    // Two refusals in a row: if the first one had recorded the new version as handled, the second
    // read would not attempt the remap and would miss the slot. The unchanged capacity shows that
    // the old mapping stays in place.
    for (int attempt = 0; attempt < 2; ++attempt) {
      Mem::Testing::failResizesIs(1);
      EXPECT_THAT(raised<Dulo::MemoryResourceException>([&] { c.read(); }),
                  ::testing::AllOf(::testing::StartsWith("failed to resize"),
                                   ::testing::EndsWith("Reason: injected failure")));
      EXPECT_EQ(r->capacity(), mapped);
    }
    EXPECT_TRUE(c.read());
    EXPECT_EQ(r->capacity(), w->capacity());
  }
}

// ------------------------------------------------------ point reads

class ReaderReads : public Fixture {};

TEST_F(ReaderReads, LookupHitAndMiss) {
  w->insert(Entry(key(1), 11));
  auto r = attached();
  bool found = false;
  Entry const* p = r->lookup(key(1), found, nullptr);
  EXPECT_TRUE(found);
  // With no buffer given, the answer lies in the reader's own entry buffer. The pointer therefore
  // holds its value only until the next read, as the change of p from 11 to 22 shows.
  EXPECT_EQ(p, &r->entryBuffer());
  EXPECT_EQ(p->value, 11u);
  EXPECT_NE(r->getCacheVersionAnchor().offset, kDefaultOffset);
  // The next lookup overwrites the reader's buffer.
  w->insert(Entry(key(2), 22));
  r->lookup(key(2), found, nullptr);
  EXPECT_EQ(p->value, 22u);

  // Filled with key 9 beforehand, so that the miss can be seen to reset it. On a miss the returned
  // pointer is the shared default entry and not the caller's buffer, and the anchor goes back to
  // its default.
  Entry buffer(key(9), 9);
  p = r->lookup(key(3), found, &buffer);
  EXPECT_FALSE(found);
  EXPECT_EQ(p, &Varo::AllocBase<Entry>::type_default);
  EXPECT_EQ(buffer, Entry());
  EXPECT_EQ(r->getCacheVersionAnchor(), (Mem::CacheVersionAnchor{0, 0xfffffffeu}));

  p = r->lookup(key(1), found, &buffer);
  EXPECT_TRUE(found);
  EXPECT_EQ(p, &buffer);
  EXPECT_EQ(buffer.value, 11u);
}

// Once initialised, the reader answers members and maxSize from the live header, but its capacity
// is that of its own mapping and stays 0 until the first read maps the slots.
TEST_F(ReaderReads, FirstReadMapsTheSlots) {
  for (std::uint32_t i = 0; i < 5; ++i) w->insert(Entry(key(i), i));
  auto r = attached();
  EXPECT_EQ(r->capacity(), 0u);
  EXPECT_EQ(r->members(), 5u);
  EXPECT_EQ(r->maxSize(), 1024u);
  bool found;
  r->lookup(key(0), found, nullptr);
  EXPECT_EQ(r->capacity(), w->capacity());
}

TEST_F(ReaderReads, GrowthBetweenLookupsIsFollowed) {
  auto r = attached();
  bool found;
  r->lookup(key(0), found, nullptr);
  unsigned before = r->capacity();
  unsigned i = 0;
  while (w->capacity() == before) w->insert(Entry(key(i), i)), ++i;
  // Key i - 1 is the insert that made the file grow, so finding it takes the new mapping. The same
  // lookup brings the bucket count up to date as well.
  Entry const* p = r->lookup(key(i - 1), found, nullptr);
  EXPECT_TRUE(found);
  EXPECT_EQ(p->value, i - 1);
  EXPECT_EQ(r->capacity(), w->capacity());
  EXPECT_EQ(r->buckets(), w->buckets().count());
}

TEST_F(ReaderReads, LookasideCopyWhileAValueIsRewritten) {
  w->insert(Entry(key(1), 1));
  auto r = attached();
  unsigned s = w->slotOf(key(1));
  bool found;
  r->lookup(key(1), found, nullptr);
  // A rewrite in flight: the old value in the lookaside slot, bit 1 set.
  auto* h = w->slotTable().header();
  // The steps follow a writer's order: the old value goes to the lookaside slot first, then the
  // control word marks the rewrite, and only then is the slot overwritten. In any other order a
  // reader could take the half-written slot for a finished one.
  h->lookaside.storeEntry(Entry(key(1), 100));
  auto* slot = w->slot(s);
  h->lookaside.storeRhash(slot->loadRhash());
  // With a control word of 5 (binary 101, bit 0 meaning published), c + 2 is 7 and has bit 1 set,
  // so reads turn to the lookaside copy and get 100, not 999. At the end (c + 4) | 1 is 9: bit 1
  // is clear again, the slot is published and the version has moved on.
  std::uint32_t c = Varo::loadControl(&slot->head);
  Varo::storeControl(&slot->head, c + 2);
  slot->storeEntry(Entry(key(1), 999));
  unsigned before = r->readerCounters().lookasideReads;
  Entry out;
  EXPECT_TRUE(r->getValue(s, out, nullptr));
  EXPECT_EQ(out.value, 100u);
  EXPECT_EQ(r->readerCounters().lookasideReads, before + 1);
  Entry const* p = r->lookup(key(1), found, nullptr);
  EXPECT_EQ(p->value, 100u);
  EXPECT_EQ(r->readerCounters().lookasideReads, before + 2);
  unsigned length = 0;
  Entry raw;
  EXPECT_TRUE(r->getValue(s, &raw, length));
  EXPECT_EQ(length, sizeof(Entry));
  EXPECT_EQ(raw.value, 100u);
  // Done: (c + 2) | 1, the new value from the slot.
  Varo::storeControl(&slot->head, (c + 4) | 1);
  EXPECT_TRUE(r->getValue(s, out, nullptr));
  EXPECT_EQ(out.value, 999u);
}

TEST_F(ReaderReads, GetValueOfAFreeSlot) {
  w->insert(Entry(key(1), 1));
  auto r = attached();
  unsigned s = w->slotOf(key(1));
  w->remove(key(1));
  Entry out, buffer(key(5), 5);
  EXPECT_FALSE(r->getValue(s, out, &buffer));
  EXPECT_EQ(buffer, Entry());
  EXPECT_EQ(r->getCacheVersionAnchor().offset, kDefaultOffset);
  // Starts at 7 to show that the call sets it even when it returns false. A free slot still gives
  // the full entry size, while an index past the table gives 0; 1 << 20 is far above the 1024
  // slots the table may have.
  unsigned length = 7;
  EXPECT_FALSE(r->getValue(s, &out, length));
  EXPECT_EQ(length, sizeof(Entry));
  // Beyond the table: nothing copied, no error.
  EXPECT_FALSE(r->getValue(1u << 20, &out, length));
  EXPECT_EQ(length, 0u);
}

TEST_F(ReaderReads, SafeValue) {
  for (std::uint32_t i = 0; i < 3; ++i) w->insert(Entry(key(i), i));
  unsigned used = w->slotOf(key(2));
  unsigned freeSlot = w->slotOf(key(0));
  w->remove(key(0));
  // Slots count from 0, so the capacity is itself the first index outside the table. The row that
  // uses it therefore tests the exact boundary.
  unsigned count = w->capacity();
  struct Case {
    char const* what;
    unsigned slot;
    bool result;
    std::string trace;
  };
  std::vector<Case> cases = {
      {"published", used, true, ""},
      {"free", freeSlot, false, ""},
      {"beyond the table", count,  false,
       fmt::format("slotIndex:{} shmemCapacity:{}, returning not found", count, count)},
  };
  auto r = attached();
  for (auto const& c : cases) {
    SCOPED_TRACE(c.what);
    Traces traces;
    Entry out;
    EXPECT_EQ(r->safeValue(c.slot, out, nullptr), c.result);
    if (c.result) {
      EXPECT_EQ(out.value, 2u);
    }
    if (!c.result) {
      EXPECT_EQ(r->getCacheVersionAnchor().offset, kDefaultOffset);
    }
    std::string seen;
    for (auto const& t : traces.records) {
      if (t.function == std::string("safeValue")) seen = std::string(t.message.view());
    }
    EXPECT_EQ(seen, c.trace);
  }
}

// The slot exists in the file but not yet in the reader's mapping. safeValue has to remap before
// it judges the index, otherwise it would report a valid slot as not found.
TEST_F(ReaderReads, SafeValueReadsASlotNotMappedYet) {
  auto r = attached();
  bool found;
  r->lookup(key(0), found, nullptr);
  unsigned before = r->capacity();
  unsigned i = 0;
  while (w->capacity() == before) w->insert(Entry(key(i), i)), ++i;
  unsigned s = w->slotOf(key(i - 1));
  ASSERT_GE(s, before);
  Entry out;
  EXPECT_TRUE(r->safeValue(s, out, nullptr));
  EXPECT_EQ(out.value, i - 1);
}

TEST_F(ReaderReads, SafeValueTurnsCorruptionIntoNotFound) {
  auto r = attached();
  bool found;
  r->lookup(key(0), found, nullptr);
  auto* h = w->slotTable().header();
  auto v = h->numSlots();
  // The same false slot count makes a plain lookup throw corruption. safeValue catches that,
  // traces the index and answers false, so its callers need not handle the exception.
  h->numSlotsIs({v.version + 1, v.value * 64});
  Traces traces;
  Entry out;
  EXPECT_FALSE(r->safeValue(5, out, nullptr));
  EXPECT_TRUE(traces.has("unable to retrieve slotIndex:5, returning not found"));
  h->numSlotsIs({v.version + 2, v.value});
}

TEST_F(ReaderReads, CorruptionWithNothingResizedReachesTheCaller) {
  for (std::uint32_t i = 0; i < 4; ++i) w->insert(Entry(key(i), i));
  auto r = attached();
  bool found;
  r->lookup(key(0), found, nullptr);
  // An unpublished slot in a chain.
  unsigned s = w->slotOf(key(1));
  auto* slot = w->slot(s);
  std::uint32_t c = Varo::loadControl(&slot->head);
  // Clearing bit 0 makes the slot look unpublished while the chain still links to it. No table
  // version changes, so there is no resize to explain it and nothing to retry: both the lookup and
  // the walk have to let the exception out.
  Varo::storeControl(&slot->head, c & ~1u);
  EXPECT_THROW(r->lookup(key(1), found, nullptr), Dulo::CorruptionDetectedException);
  Entry e;
  Varo::IterHint hint;
  EXPECT_THROW(
      {
        for (bool more = r->first(e, hint); more; more = r->next(e.fwkKey(), e, hint)) {
        }
      },
      Dulo::CorruptionDetectedException);
  // Putting the word back is enough for the next lookup to succeed, so the reader keeps no failed
  // state after a corruption error.
  Varo::storeControl(&slot->head, c);
  EXPECT_EQ(r->lookup(key(1), found, nullptr)->value, 1u);
}

// ------------------------------------------------------- iteration

class ReaderIteration : public Fixture {
 protected:
  // The step that every iteration test relies on: next takes the key of the entry it is about to
  // overwrite, together with the hint left by the previous step. A walk ends when either call
  // returns false.
  std::vector<Key> walk(R& r) {
    std::vector<Key> out;
    Entry e;
    Varo::IterHint hint;
    for (bool more = r.first(e, hint); more; more = r.next(e.fwkKey(), e, hint)) {
      out.push_back(e.fwkKey());
    }
    return out;
  }
  // The split order of a set of keys.
  std::vector<Key> ordered(std::set<std::uint32_t> const& ids) {
    std::vector<std::pair<IndexTest::Rank, Key>> v;
    for (auto i : ids) v.push_back({IndexTest::rankOf(w->index(), key(i)), key(i)});
    std::sort(v.begin(), v.end());
    std::vector<Key> out;
    for (auto& p : v) out.push_back(p.second);
    return out;
  }
  // Keys 0 .. n-1 written, in split order.
  std::vector<Key> filled(std::uint32_t n) {
    std::set<std::uint32_t> ids;
    for (std::uint32_t i = 0; i < n; ++i) {
      w->insert(Entry(key(i), i));
      ids.insert(i);
    }
    return ordered(ids);
  }
};

TEST_F(ReaderIteration, EmptyTable) {
  auto r = attached();
  Entry e(key(3), 3);
  Varo::IterHint hint;
  EXPECT_FALSE(r->first(e, hint));
  EXPECT_EQ(e, Entry());
  EXPECT_EQ(r->getCacheVersionAnchor().offset, kDefaultOffset);
}

TEST_F(ReaderIteration, SplitOrderWhateverTheBucketCount) {
  std::set<std::uint32_t> ids;
  for (std::uint32_t i = 0; i < 300; ++i) {
    w->insert(Entry(key(i), i));
    ids.insert(i);
  }
  auto r = attached();
  auto expected = ordered(ids);
  EXPECT_EQ(walk(*r), expected);
  // The last key has no successor; an absent key has the next one.
  Entry e;
  Varo::IterHint hint;
  EXPECT_FALSE(r->next(expected.back(), e, hint));
  EXPECT_EQ(r->getCacheVersionAnchor().offset, kDefaultOffset);
  // The key passed to next marks a position and need not be in the table. With the entry at place
  // 10 gone, the step from that key still lands on place 11.
  w->remove(expected[10]);
  ids.erase(expected[10].id);
  EXPECT_TRUE(r->next(expected[10], e, hint));
  EXPECT_EQ(e.fwkKey(), expected[11]);
  EXPECT_EQ(walk(*r), ordered(ids));
}

TEST_F(ReaderIteration, ResizeBetweenStepsKeepsTheSuccessor) {
  std::set<std::uint32_t> ids;
  for (std::uint32_t i = 0; i < 20; ++i) {
    w->insert(Entry(key(i), i));
    ids.insert(i);
  }
  auto r = attached();
  Entry e;
  Varo::IterHint hint;
  std::vector<Key> seen;
  // Ids from 1000 on can't collide with the 20 keys being tracked, and the bound of 5000 below
  // makes sure the walk ends although the writer keeps adding keys ahead of it. The inner loop
  // stops at the first change, either in the slot file or in the bucket count.
  std::uint32_t next = 1000;
  for (bool more = r->first(e, hint); more; more = r->next(e.fwkKey(), e, hint)) {
    seen.push_back(e.fwkKey());
    // Grow the slot file and double the buckets between two steps.
    unsigned cap = w->capacity(), nb = w->buckets().count();
    while (w->capacity() == cap && w->buckets().count() == nb && next < 5000) {
      w->insert(Entry(key(next), next));
      ++next;
    }
  }
  // Every key present throughout is seen once, in strictly rising order.
  std::vector<IndexTest::Rank> ranks;
  // Ranks are worked out after the walk, with the bucket count the writer has by then. That is
  // valid only because a rank is independent of the count. Sorted order together with no equal
  // neighbours means strictly rising, and so no key seen twice.
  for (auto const& k : seen) ranks.push_back(IndexTest::rankOf(w->index(), k));
  EXPECT_TRUE(std::is_sorted(ranks.begin(), ranks.end()));
  EXPECT_EQ(std::adjacent_find(ranks.begin(), ranks.end()), ranks.end());
  std::set<std::uint32_t> seenIds;
  for (auto const& k : seen) seenIds.insert(k.id);
  for (auto i : ids) EXPECT_TRUE(seenIds.count(i)) << i;
  // More than one remap means that at least one came after the first mapping, so the walk really
  // did cross a resize.
  EXPECT_GT(r->readerCounters().slotRemaps, 1u);
}

TEST_F(ReaderIteration, UnusableHintTakesTheSlowPath) {
  auto order = filled(10);
  auto r = attached();
  Entry e;
  Varo::IterHint hint;
  ASSERT_TRUE(r->first(e, hint));
  unsigned slow = r->readerCounters().unusableHints;
  // A hint that first or next has not filled and one with an impossible bucket number are both
  // refused and counted, hence slow + 2. The step then finds the successor from the key alone, so
  // a bad hint costs time but doesn't change the answer.
  Varo::IterHint fresh;
  EXPECT_TRUE(r->next(order[0], e, fresh));
  EXPECT_EQ(e.fwkKey(), order[1]);
  hint.bucket = 0xffffffffu;
  EXPECT_TRUE(r->next(order[0], e, hint));
  EXPECT_EQ(e.fwkKey(), order[1]);
  EXPECT_EQ(r->readerCounters().unusableHints, slow + 2);
  // A step after a remap disables the hint it was given.
  Varo::IterHint good;
  ASSERT_TRUE(r->first(e, good));
  bumpBucketsVersion();
  EXPECT_TRUE(r->next(order[0], e, good));
  EXPECT_EQ(e.fwkKey(), order[1]);
}

TEST_F(ReaderIteration, KeyInsideTheEntryItOverwrites) {
  auto order = filled(10);
  auto r = attached();
  Entry e;
  Varo::IterHint hint;
  ASSERT_TRUE(r->first(e, hint));
  // A resize makes next run again: with the key it was given, not with the
  // key of the entry the first run copied.
  bumpSlotsVersion();
  // The key argument refers into e, which the first run overwrites with order[1]. A second run
  // that read the key again through the reference would start from order[1] and answer order[2],
  // so next has to keep its own copy of the key.
  ASSERT_TRUE(r->next(e.key, e, hint));
  EXPECT_EQ(e.fwkKey(), order[1]);
}

// ------------------------------------------------------ version anchors

class ReaderAnchor : public Fixture {};

TEST_F(ReaderAnchor, States) {
  struct Case {
    char const* what;
    // Reads key 1 (or misses), then changes the table.
    std::function<void(Fixture&, R&)> act;
    // A valid anchor passes silently, and a mismatch throws and leaves the anchor as it was. The
    // default anchor, left by a miss, has nothing to compare: its check passes but is counted as
    // one report.
    enum { kValid, kMismatch, kDefault } outcome;
  };
  std::vector<Case> cases = {
      {"hit", [](Fixture&, R&) {}, Case::kValid},
      {"hit by first",
       [](Fixture&, R& r) {
         Entry e;
         Varo::IterHint h;
         ASSERT_TRUE(r.first(e, h));
       },
       Case::kValid},
      {"rewrite", [](Fixture& f, R&) { f.w->insert(Entry(key(1), 2)); }, Case::kMismatch},
      {"relink: a key inserted after it in its chain",
       [](Fixture& f, R&) {
         // Same hash, a higher id: the next slot of key 1's chain.
         f.w->insert(Entry(Key{key(1).h, 1000}, 5));
       },
       Case::kMismatch},
      {"removal", [](Fixture& f, R&) { f.w->remove(key(1)); }, Case::kMismatch},
      {"another key's rewrite", [](Fixture& f, R&) { f.w->insert(Entry(key(2), 3)); },
       Case::kValid},
      {"miss",
       [](Fixture&, R& r) {
         bool found;
         r.lookup(key(555), found, nullptr);
       },
       Case::kDefault},
      {"growth of the slot file",
       [](Fixture& f, R&) {
         unsigned cap = f.w->capacity();
         // Ids start at 100 so that the inserts which force the growth don't rewrite key 1 or key
         // 2.
         for (std::uint32_t i = 100; f.w->capacity() == cap; ++i) f.w->insert(Entry(key(i), i));
       },
       Case::kMismatch},
      {"after detach", [](Fixture&, R& r) { r.detach(false); }, Case::kMismatch},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    w->insert(Entry(key(1), 1));
    w->insert(Entry(key(2), 2));
    auto r = attached();
    bool found;
    r->lookup(key(1), found, nullptr);
    ASSERT_TRUE(found);
    auto cached = r->getCacheVersionAnchor();
    c.act(*this, *r);
    switch (c.outcome) {
      case Case::kValid:
        EXPECT_NO_THROW(r->validateVersionAnchor());
        break;
      case Case::kMismatch:
        EXPECT_THROW(r->validateVersionAnchor(), Mem::VersionMismatchException);
        EXPECT_EQ(r->getCacheVersionAnchor(), cached);
        break;
      case Case::kDefault: {
        unsigned reports = Mem::Testing::defaultAnchorReportCount();
        EXPECT_NO_THROW(r->validateVersionAnchor());
        EXPECT_EQ(Mem::Testing::defaultAnchorReportCount(), reports + 1);
        break;
      }
    }
  }
}

// A slot dropped by a compaction and formatted again by a growth between
// the read and the check restarts its control word and reaches the value
// the anchor saved with another key in it: the check must not take the
// equal word for an unchanged entry. Both anchors keep that rule, the
// reader's and the second one, which every remap carries over.
TEST_F(ReaderAnchor, ShrinkAndRegrowthOfTheSlot) {
  for (bool second : {false, true}) {
    SCOPED_TRACE(second ? "second anchor, remapped" : "reader's anchor, not remapped");
    TearDown();
    SharedDir::SetUp();
    quiet();
    w = std::make_unique<IndexTest::TestWriter<FixedOps>>(IndexTest::descriptor(1024, false, true));
    ASSERT_EQ(w->attach(), std::make_pair(1u, 1u));
    writeFenix(w->fenix());
    unsigned count = IndexTest::Regrowth::fill(*w);
    auto r = attached();
    Entry e;
    Varo::IterHint hint;
    ASSERT_TRUE(IndexTest::Regrowth::walkToUpperHalf(*r, count, e, hint));
    unsigned s = hint.slotIndex;
    bool found;
    r->lookup(e.fwkKey(), found, nullptr);
    ASSERT_TRUE(found);
    // Taken after a lookup of an entry in the upper half of the slots, the part that the churn
    // below drops and formats again. The copy also becomes the table's second anchor, so both
    // start from the same state.
    Mem::VersionAnchor saved = r->versionAnchor();
    auto& table = r->slotTable();
    table.secondAnchor() = saved;
    IndexTest::Regrowth::churn(*w, count, e.key.id, [] {});
    // These two assertions prove that the trap is set: the slot has the very control word the
    // anchor saved, but another key. Without both, the checks below could pass for the wrong
    // reason.
    ASSERT_EQ(Varo::loadControl(&w->slot(s)->head), saved.version);
    ASSERT_NE(w->slot(s)->loadEntry().fwkKey(), e.fwkKey());
    if (second) {
      // The remap moves the second anchor's base to the new mapping. Carrying it over must not
      // make it valid again, so the check still has to throw.
      ASSERT_TRUE(r->doResize());
      ASSERT_EQ(table.secondAnchor().base, static_cast<void*>(table.header()));
      EXPECT_THROW(table.checkAnchor(table.secondAnchor()), Mem::VersionMismatchException);
    } else {
      EXPECT_THROW(r->validateVersionAnchor(), Mem::VersionMismatchException);
    }
  }
}

TEST_F(ReaderAnchor, SecondAnchorFollowsTheMapping) {
  for (std::uint32_t i = 0; i < 4; ++i) w->insert(Entry(key(i), i));
  auto r = attached();
  bool found;
  r->lookup(key(1), found, nullptr);
  auto& table = r->slotTable();
  Mem::VersionAnchor at = r->versionAnchor();
  // A smaller view that still holds the anchored slot, but no slot after.
  unsigned kept = (at.offset - R::SlotTableType::kHeaderSize) / R::SlotTableType::kSlotSize + 1;
  // An anchor's offset is the header size plus the slot index times the slot size, so for slot 3
  // kept comes to 4. fileSize(kept) is then the start of slot 4, the first byte outside the
  // smaller view, and an anchor there can't be carried over.
  Mem::VersionAnchor beyond = at;
  beyond.offset = R::SlotTableType::fileSize(kept);
  struct Case {
    Mem::VersionAnchor anchor;
    std::uint32_t offset;
    bool rebased;
  };
  // The first two rows name no entry and must come through a remap as they are. The third still
  // lies inside the view, so it keeps its offset and gets a new base. The last lies outside and
  // turns into kNoEntry.
  Case cases[] = {{Mem::VersionAnchor(), Mem::VersionAnchor::kDefault, false},
                  {Mem::VersionAnchor{0, Mem::VersionAnchor::kNoEntry, nullptr, 0},
                   Mem::VersionAnchor::kNoEntry, false},
                  {at, at.offset, true},
                  {beyond, Mem::VersionAnchor::kNoEntry, false}};
  for (auto const& c : cases) {
    SCOPED_TRACE(c.anchor.offset);
    table.secondAnchor() = c.anchor;
    // Makes the remap change address, so an anchor that kept its old base would point into the
    // former mapping and fail the comparison with the current header.
    Mem::Testing::moveOnResizeIs(true);
    // Shrink the reader's view: the file shrinks without being shortened.
    auto* h = w->slotTable().header();
    auto v = h->numSlots();
    h->numSlotsIs({v.version + 1, kept});
    ASSERT_TRUE(r->doResize());
    Mem::Testing::moveOnResizeIs(false);
    h->numSlotsIs({v.version + 2, v.value});
    EXPECT_EQ(table.secondAnchor().offset, c.offset);
    if (c.rebased) {
      EXPECT_EQ(table.secondAnchor().base, static_cast<void*>(table.header()));
    }
    // Maps the full size again, so the next row starts from the same view. It needs the version
    // raised twice in each row, once for each of the two remaps.
    ASSERT_TRUE(r->doResize());
  }
}

// A slot file may hold up to 4 GiB: an entry whose slot lies past byte 2^31
// (moved there in a sparse file, so only its page takes memory) keeps an
// anchor that holds until the entry changes, and a remap carries it over.
TEST_F(ReaderAnchor, ASlotPastTwoGiBKeepsItsAnchor) {
  if (sizeof(void*) < 8) GTEST_SKIP() << "a 32-bit process does not map such a file";
  using T = R::SlotTableType;
  w->insert(Entry(key(1), 1));
  unsigned from = w->slotOf(key(1));
  // The division rounds down and the 1 takes the slot's start strictly past 2^31. If the header
  // had 128 bytes and a slot 48, this would be 44739240 + 1, and the slot would start at 128 +
  // 44739241 * 48 = 2147483696, which is 48 above 2147483648.
  unsigned to = (0x80000000u - T::kHeaderSize) / T::kSlotSize + 1;
  // Computed in off_t because the product does not fit a signed 32-bit int. It is still below 4
  // GiB, so the casts to uint32_t further down lose nothing.
  off_t at = off_t{T::kHeaderSize} + off_t{to} * T::kSlotSize;
  ASSERT_GT(at, off_t{0x80000000u});
  int fd = ::open(file("slots").c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, T::fileSize(to + 1)), 0);
  ASSERT_EQ(::pwrite(fd, w->slot(from), T::kSlotSize, at), ssize_t{T::kSlotSize});
  auto* h = w->slotTable().header();
  auto v = h->numSlots();
  // The reader learns of the longer file from the count and its new version. The maximum is raised
  // too, so that the count stays within what the header allows.
  h->numSlotsIs({v.version + 1, to + 1});
  h->maxNumSlotsIs(to + 1);
  Varo::SlotLink* head = w->head(w->index().bucketOf(w->index().hashOf(key(1))));
  // Key 1 is the only entry, so pointing its bucket head at the copy makes the lookup read the
  // distant slot. Adding 4 to the control part changes its version and leaves the two low bits
  // alone.
  Varo::storeLink(head, {Varo::loadLink(head).control + 4, to});

  auto r = attached();
  bool found = false;
  r->lookup(key(1), found, nullptr);
  ASSERT_TRUE(found);
  EXPECT_EQ(r->getCacheVersionAnchor().offset, static_cast<std::uint32_t>(at));
  EXPECT_NO_THROW(r->validateVersionAnchor());
  auto& table = r->slotTable();
  table.secondAnchor() = r->versionAnchor();
  bumpSlotsVersion();
  ASSERT_TRUE(r->doResize());
  EXPECT_EQ(table.secondAnchor().offset, static_cast<std::uint32_t>(at));
  EXPECT_EQ(table.secondAnchor().base, static_cast<void*>(table.header()));
  // Only the second anchor is checked for being carried over by the remap, so the reader's own is
  // taken afresh from the new mapping before it is validated.
  r->lookup(key(1), found, nullptr);
  EXPECT_NO_THROW(r->validateVersionAnchor());
  // The copy has the same control word as the slot it was made from, so that word plus 4 is the
  // next version. Written over the first four bytes of the distant slot, it looks to the reader
  // like a change of the entry, and the anchor must fail.
  std::uint32_t control = Varo::loadControl(&w->slot(from)->head) + 4;
  ASSERT_EQ(::pwrite(fd, &control, 4, at), 4);
  ::close(fd);
  EXPECT_THROW(r->validateVersionAnchor(), Mem::VersionMismatchException);
}

// ------------------------------------------------------------ detach

class ReaderDetach : public Fixture {};

TEST_F(ReaderDetach, IdempotentAndWhatItLeaves) {
  w->insert(Entry(key(1), 1));
  w->slotTable().header()->scratchpadIs(0x1234);
  auto r = attached();
  bool found;
  r->lookup(key(1), found, nullptr);
  EXPECT_EQ(r->scratchpad(), 0x1234u);
  auto anchor = r->getCacheVersionAnchor();
  // The order of the two values matters: true is the first detach and false the second. The trace
  // expectations below use force to tell the passes apart, so what they check is first against
  // repeated, not the effect of the flag. The fenix id and the anchor outlive both.
  for (bool force : {true, false}) {
    Traces traces;
    r->detach(force);
    EXPECT_EQ(r->mountStatus(), Mem::MountStatus::notMounted);
    EXPECT_FALSE(r->quiesced());
    EXPECT_EQ(r->capacity(), 0u);
    EXPECT_EQ(r->members(), 0u);
    EXPECT_EQ(r->maxSize(), 0u);
    EXPECT_EQ(r->scratchpad(), 0u);
    EXPECT_EQ(r->fenixId(), w->fenix());
    EXPECT_EQ(r->getCacheVersionAnchor(), anchor);
    // The first detach unmaps, the second only says so.
    EXPECT_EQ(traces.has("already detached"), !force);
    EXPECT_EQ(traces.has("delegating to SlotTable::detach()"), force);
  }
  // Not found once detached, and no crash.
  EXPECT_EQ(r->lookup(key(1), found, nullptr), &Varo::AllocBase<Entry>::type_default);
  EXPECT_FALSE(found);
  // Again usable after another initialize.
  ASSERT_TRUE(r->initialize("again"));
  EXPECT_EQ(r->lookup(key(1), found, nullptr)->value, 1u);
}

TEST_F(ReaderDetach, DestroyingDetaches) {
  using Slots = Varo::SlotTable<Entry>;
  // The writer's mapping of the same type is already in this number, so the test compares with it
  // and not with 0.
  std::int64_t before = Dulo::MemTrack<Slots>::bytes.load();
  {
    auto r = attached();
    bool found;
    r->lookup(key(1), found, nullptr);
    EXPECT_GT(Dulo::MemTrack<Slots>::bytes.load(), before);
    Traces traces;
    r.reset();
    EXPECT_TRUE(traces.has(fmt::format("{} detached", Mem::OxuRootPath(Dulo::String(kName)).path())));
  }
  EXPECT_EQ(Dulo::MemTrack<Slots>::bytes.load(), before);
  Traces traces;
  // A reader that was not initialised goes through detach on destruction as well, and finds
  // nothing to unmap.
  makeReader().reset();
  EXPECT_TRUE(traces.has("already detached"));
}

// ----------------------------------------------------- header dump

TEST_F(ReaderDetach, DumpHeaders) {
  auto r = attached();
  auto path = Mem::OxuRootPath(Dulo::String(kName)).path();
  // The expected text is built from the writer's own mapping of the two headers, so the dump has
  // to show what is in the shared files, slots first and then buckets.
  std::string slots(w->slotTable().header()->common.toString().view());
  std::string buckets(w->buckets().header()->toString().view());
  EXPECT_EQ(std::string(r->dumpHeaders().view()),
            fmt::format("Varo table \"{}\"\n\n\n{}\n\n{}\n\n", path, slots, buckets));
}

TEST_F(ReaderDetach, CountersRefreshTheMappedSizes) {
  auto r = attached();
  bool found;
  // The lookup is needed first, since the slots are not mapped before a read. Both sizes must then
  // equal what the file size formulas give for the writer's current counts.
  r->lookup(key(1), found, nullptr);
  auto c = r->readerCounters();
  EXPECT_EQ(c.slotMappedSize, Varo::SlotTable<Entry>::fileSize(w->capacity()));
  EXPECT_EQ(c.buckets.mappedSize, VaroCore::BucketTableCommon::fileSize(w->buckets().count()));
}

}  // namespace
}  // namespace ReaderTest
