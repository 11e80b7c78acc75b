// The writer's platform: the writer lock between real processes, the owner
// and fenix files, incarnation ids, the notification ring and the activity
// naming.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "platform/Baldo.h"
#include "platform/Mem.h"
#include "platform/Nock.h"
#include "platform/SharedMem.h"
#include "support/HoldInChild.h"
#include "support/NockPeer.h"

namespace {

Dulo::Platform::DebugHandler& handler() {
  static auto* h = new Dulo::Platform::DebugHandler(Dulo::String("shared-mem-test"));
  return *h;
}

class Files : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vede-shm-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    Mem::sharedRootIs(Dulo::String(dir_));
  }
  void TearDown() override {
    std::string cmd = "rm -rf '" + dir_ + "'";
    (void)std::system(cmd.c_str());
  }
  Mem::OxuRootPath root(char const* name = "t/table", bool shared = true) {
    return Mem::OxuRootPath(handler(), Dulo::String(name), shared);
  }
  bool exists(std::string const& rel) const { return ::access((dir_ + "/" + rel).c_str(), F_OK) == 0; }
  std::string dir_;
};

// ------------------------------------------------------------ writer lock

TEST_F(Files, WriterLockIsOnePerTableBetweenProcesses) {
  auto r = root();
  SharedMem::OwnerFile owner(handler(), r, false);
  // Outside the table's directory.
  std::string lock(Mem::WriterLock::lockPath(r).view());
  EXPECT_EQ(lock.find(std::string(r.path().view()) + "/"), std::string::npos);
  pid_t holder = TestSupport::holdInChild([&] {
    SharedMem::OwnerFile o(handler(), r, false);
    Mem::WriterLock::acquireWriterLock(handler(), r, o, false);
  });
  ASSERT_GT(holder, 0);
  EXPECT_EQ(owner.writerPid(), holder);
  EXPECT_TRUE(Mem::WriterLock::ownerIsAlive(holder));
  for (bool force : {false, true}) {
    try {
      Mem::WriterLock::acquireWriterLock(handler(), r, owner, force);
      ADD_FAILURE() << "taken while held, force " << force;
    } catch (Dulo::InvalidInitializeException const& e) {
      EXPECT_NE(std::string(e.msg().view()).find("held by another process"), std::string::npos);
    }
  }
  EXPECT_EQ(owner.writerPid(), holder);
  EXPECT_FALSE(Mem::WriterLock::held(r));
  // Another table's lock is free.
  auto other = root("t/other");
  SharedMem::OwnerFile otherOwner(handler(), other, false);
  EXPECT_NO_THROW(Mem::WriterLock::acquireWriterLock(handler(), other, otherOwner, false));
  // Killing the holder frees the lock; taking it again here succeeds.
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  EXPECT_FALSE(Mem::WriterLock::ownerIsAlive(holder));
  EXPECT_NO_THROW(Mem::WriterLock::acquireWriterLock(handler(), r, owner, false));
  EXPECT_NO_THROW(Mem::WriterLock::acquireWriterLock(handler(), r, owner, false));
  EXPECT_TRUE(Mem::WriterLock::held(r));
  EXPECT_EQ(owner.writerPid(), ::getpid());
  // A child of the holder is another process.
  pid_t child = ::fork();
  if (child == 0) {
    bool refused = false;
    try {
      Mem::WriterLock::acquireWriterLock(handler(), r, owner, false);
    } catch (Dulo::InvalidInitializeException const&) {
      refused = true;
    }
    ::_exit(refused && !Mem::WriterLock::held(r) ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// A helper that a writer forked and that did not exec holds no copy of the
// writer's lock: the writer keeps its lock while it runs, and once it dies a
// new writer takes the lock, the helper still running.
TEST_F(Files, AHelperForkedByAWriterDoesNotKeepItsLock) {
  auto r = root();
  int up[2], down[2];
  ASSERT_EQ(::pipe(up), 0);
  ASSERT_EQ(::pipe(down), 0);
  pid_t writer = ::fork();
  if (writer == 0) {
    SharedMem::OwnerFile o(handler(), r, false);
    Mem::WriterLock::acquireWriterLock(handler(), r, o, false);
    pid_t helper = TestSupport::holdInChild([] {});
    char c;
    if (::write(up[1], &helper, sizeof helper) != sizeof helper || ::read(down[0], &c, 1) != 1)
      ::_exit(1);
    ::_exit(0);
  }
  pid_t helper = -1;
  ASSERT_EQ(::read(up[0], &helper, sizeof helper), static_cast<ssize_t>(sizeof helper));
  ASSERT_GT(helper, 0);
  SharedMem::OwnerFile owner(handler(), r, false);
  EXPECT_THROW(Mem::WriterLock::acquireWriterLock(handler(), r, owner, false),
               Dulo::InvalidInitializeException);
  ASSERT_EQ(::write(down[1], "x", 1), 1);
  ::waitpid(writer, nullptr, 0);
  for (int fd : {up[0], up[1], down[0], down[1]}) ::close(fd);
  EXPECT_TRUE(Mem::WriterLock::ownerIsAlive(helper));
  EXPECT_NO_THROW(Mem::WriterLock::acquireWriterLock(handler(), r, owner, false));
  EXPECT_TRUE(Mem::WriterLock::held(r));
  ::kill(helper, SIGKILL);
}

TEST_F(Files, OwnerIsMeNamesThisProcessesSocket) {
  Dulo::String mine = Nock::ShocketAcceptSm::shocketAcceptSm().socketName();
  EXPECT_TRUE(Mem::WriterLock::ownerIsMe(handler(), mine));
  EXPECT_FALSE(Mem::WriterLock::ownerIsMe(handler(), Dulo::String("vede-shocket-1")));
  EXPECT_FALSE(Mem::WriterLock::ownerIsMe(handler(), Dulo::String()));
  EXPECT_FALSE(Mem::WriterLock::ownerIsAlive(0));
}

// A writer that has exited is gone even while nobody has reaped it.
TEST_F(Files, AnExitedUnreapedProcessIsNotAlive) {
  pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  bool gone = false;
  for (int i = 0; i < 2000 && !gone; ++i) {
    gone = !Mem::WriterLock::ownerIsAlive(child);
    if (!gone) ::usleep(1000);
  }
  EXPECT_TRUE(gone);
  EXPECT_EQ(::kill(child, 0), 0);  // still there to be reaped
  ::waitpid(child, nullptr, 0);
  EXPECT_TRUE(Mem::WriterLock::ownerIsAlive(::getpid()));
}

// --------------------------------------------------- owner and fenix files

TEST_F(Files, OwnerFileRecords) {
  auto r = root();
  {
    SharedMem::OwnerFile fresh(handler(), r, false);
    EXPECT_TRUE(fresh.validate());
    EXPECT_EQ(fresh.shocketInfo(), SharedMem::ShocketInfo());
    fresh.lock();
    fresh.typeNameIs(Dulo::String("Hardware::Vede::PrgeConfig"));
    fresh.sharedMemTypeIs(SharedMem::kVaroType);
    fresh.shocketInfoIs(SharedMem::ShocketInfo(0x1234, Dulo::String("vede-shocket-9")));
  }
  SharedMem::OwnerFile again(handler(), r, false);
  EXPECT_EQ(again.typeName(), Dulo::String("Hardware::Vede::PrgeConfig"));
  EXPECT_EQ(again.sharedMemType(), SharedMem::kVaroType);
  EXPECT_EQ(again.shocketInfo(), SharedMem::ShocketInfo(0x1234, Dulo::String("vede-shocket-9")));
  EXPECT_FALSE(again.wiped());
  EXPECT_NE(std::string(again.headerToString().view()).find("vede-shocket-9"), std::string::npos);
  // Damage: a reason, raising accessors, and a setter that starts afresh.
  struct Damage {
    char const* name;
    std::function<void(std::string const&)> apply;
    char const* reason;
  };
  std::string file = dir_ + "/t/table/owner";
  for (Damage d : {Damage{"short", [](std::string const& f) { std::ofstream(f, std::ios::trunc) << "x"; },
                          "owner file of 1 bytes"},
                   Damage{"flipped", [](std::string const& f) {
                            std::fstream s(f, std::ios::in | std::ios::out | std::ios::binary);
                            s.seekp(40);
                            s.put('!');
                          }, "bad owner file checksum"},
                   Damage{"magic", [](std::string const& f) {
                            std::fstream s(f, std::ios::in | std::ios::out | std::ios::binary);
                            s.seekp(0);
                            s.put('X');
                          }, "bad owner file magic"}}) {
    SharedMem::OwnerFile o(handler(), r, false);
    o.shocketInfoIs(SharedMem::ShocketInfo(1, Dulo::String("s")));
    d.apply(file);
    Dulo::String reason;
    EXPECT_FALSE(o.validate(reason)) << d.name;
    EXPECT_NE(std::string(reason.view()).find(d.reason), std::string::npos) << reason.view();
    EXPECT_THROW(o.shocketInfo(), Dulo::CorruptionDetectedException) << d.name;
    EXPECT_THROW(o.validateFile(), Dulo::CorruptionDetectedException) << d.name;
    // The writer lock's pid does not make the record sound again; the
    // setter that repairs it records that pid.
    o.writerPidIs(4242);
    EXPECT_FALSE(o.validate()) << d.name;
    o.wipedIs(true);
    EXPECT_TRUE(o.validate()) << d.name;
    EXPECT_TRUE(o.wiped());
    EXPECT_EQ(o.writerPid(), 4242) << d.name;
    EXPECT_EQ(o.shocketInfo(), SharedMem::ShocketInfo());
  }
  // A record another name links to fails the check and is never written.
  std::string decoy = dir_ + "/decoy";
  ASSERT_EQ(::link(file.c_str(), decoy.c_str()), 0);
  SharedMem::OwnerFile linked(handler(), r, false);
  Dulo::String reason;
  EXPECT_FALSE(linked.validate(reason));
  EXPECT_EQ(reason, Dulo::String("owner file has 2 links"));
  std::ifstream before(decoy, std::ios::binary);
  std::string held((std::istreambuf_iterator<char>(before)), {});
  EXPECT_THROW(linked.typeNameIs(Dulo::String("Other")), Dulo::InvalidInitializeException);
  linked.writerPidIs(99);
  std::ifstream after(decoy, std::ios::binary);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(after)), {}), held);
}

TEST_F(Files, FenixFile) {
  auto r = root();
  SharedMem::FenixFile f(handler(), r, false);
  EXPECT_EQ(f.read().value, 0u);
  EXPECT_EQ(f.mtime(), 0);
  EXPECT_THROW(f.validate(SharedMem::FenixId(5)), Dulo::CorruptionDetectedException);
  f.write(SharedMem::FenixId(0x20011));
  EXPECT_EQ(f.read().value, 0x20011u);
  EXPECT_GT(f.mtime(), 0);
  EXPECT_NO_THROW(f.validate(SharedMem::FenixId(0x20011)));
  EXPECT_THROW(f.validate(SharedMem::FenixId(0x30011)), Dulo::CorruptionDetectedException);
  std::string path = dir_ + "/t/table/fenix", decoy = dir_ + "/decoy";
  // A time past January 2038 comes back whole in every build.
  std::int64_t in2040 = 2208988800;
  struct timespec times[2] = {{static_cast<time_t>(in2040), 0}, {static_cast<time_t>(in2040), 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  EXPECT_EQ(f.mtime(), in2040);
  // A record of one link is rewritten in place; one that another name
  // links to is replaced, the other name keeping the old record.
  auto inode = [](std::string const& p) -> ino_t {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
  };
  ino_t first = inode(path);
  f.write(SharedMem::FenixId(0x30011));
  EXPECT_EQ(inode(path), first);
  EXPECT_EQ(f.read().value, 0x30011u);
  ASSERT_EQ(::link(path.c_str(), decoy.c_str()), 0);
  f.write(SharedMem::FenixId(0x40011));
  EXPECT_NE(inode(path), first);
  EXPECT_EQ(f.read().value, 0x40011u);
  std::uint32_t words[2] = {0, 0};
  std::ifstream(decoy, std::ios::binary).read(reinterpret_cast<char*>(words), sizeof words);
  EXPECT_EQ(words[0], 0x30011u);
  EXPECT_EQ(words[1], ~0x30011u);
  std::ofstream(dir_ + "/t/table/fenix", std::ios::trunc) << "12345678";
  EXPECT_EQ(f.read().value, 0u);
  r.removeFile(Dulo::String("fenix"));
  EXPECT_FALSE(exists("t/table/fenix"));
  r.removeFile(Dulo::String("fenix"));  // absent: no error
}

// "fenix" replaced through "fenix.new" is replaced in the directory the new
// file was made in: while another process keeps exchanging the table's
// directory with a symbolic link to a decoy directory, nothing in the decoy
// is renamed over or removed.
TEST_F(Files, FenixIsReplacedInTheDirectoryItsNewFileWasMadeIn) {
  auto r = root();
  SharedMem::FenixFile f(handler(), r, false);
  f.write(SharedMem::FenixId(0x10011));
  std::string table = dir_ + "/t/table", link = dir_ + "/t/link", decoy = dir_ + "/decoy";
  ASSERT_EQ(::mkdir(decoy.c_str(), 0755), 0);
  std::ofstream(decoy + "/fenix") << "decoy's";
  std::ofstream(decoy + "/fenix.new") << "decoy's new";
  ASSERT_EQ(::symlink(decoy.c_str(), link.c_str()), 0);
  int dir = ::open(table.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(dir, 0);
  pid_t swapper = ::fork();
  if (swapper == 0) {
    // Each state held about as long as a write takes.
    for (;;) {
      if (::renameat2(AT_FDCWD, table.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE) != 0) {
        ::_exit(1);
      }
      for (double until = Nock::now() + 20e-6; Nock::now() < until;) {
      }
    }
  }
  auto contents = [](std::string const& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  auto decoyIntact = [&] {
    return contents(decoy + "/fenix") == "decoy's" && contents(decoy + "/fenix.new") == "decoy's new";
  };
  unsigned replaced = 0;
  for (unsigned i = 0; i < 3000 && decoyIntact(); ++i) {
    // A second name keeps "fenix" from being rewritten in place.
    ::unlinkat(dir, "fenix.link", 0);
    ASSERT_EQ(::linkat(dir, "fenix", dir, "fenix.link", 0), 0);
    try {
      f.write(SharedMem::FenixId(0x10011 + (i << 16)));
      ++replaced;
    } catch (Dulo::InvalidInitializeException const&) {
      // the walk met the link: refused, as it should be
    }
  }
  int status = 0;
  EXPECT_EQ(::waitpid(swapper, &status, WNOHANG), 0) << "the swapper stopped";
  ::kill(swapper, SIGKILL);
  ::waitpid(swapper, nullptr, 0);
  ::close(dir);
  EXPECT_GT(replaced, 0u);
  EXPECT_EQ(contents(decoy + "/fenix"), "decoy's");
  EXPECT_EQ(contents(decoy + "/fenix.new"), "decoy's new");
}

TEST_F(Files, ALocalRootKeepsItsFilesInProcessMemory) {
  auto r = root("t/local", false);
  {
    SharedMem::OwnerFile o(handler(), r, false);
    o.typeNameIs(Dulo::String("T"));
    Mem::WriterLock::acquireWriterLock(handler(), r, o, true);
    SharedMem::FenixFile(handler(), r, false).write(SharedMem::FenixId(7));
  }
  EXPECT_FALSE(exists("t/local"));
  EXPECT_FALSE(exists(".writer-locks"));
  EXPECT_EQ(SharedMem::FenixFile(handler(), r, true).read().value, 7u);
  EXPECT_EQ(SharedMem::OwnerFile(handler(), r, true).typeName(), Dulo::String("T"));
  r.removeFile(Dulo::String("fenix"));
  EXPECT_EQ(SharedMem::FenixFile(handler(), r, true).read().value, 0u);
}

TEST(FenixId, NewIdsAreNeverZero) {
  for (int pid : {0, 1, 0xffff, 0x10000, 0x1ffff, 65535 * 7, 123456}) {
    for (unsigned short g : {0, 1, 65535}) {
      SharedMem::FenixId id(g, pid);
      EXPECT_NE(id.value & 0xffffu, 0u) << pid;
      EXPECT_EQ(id.generation(), g);
    }
  }
}

// ------------------------------------------------------ notification ring

struct Notifiee : Baldo::BaldoWriterNotifiee {
  unsigned shrinks = 0;
  std::vector<bool> quiesced;
  void shrink() override { ++shrinks; }
  void handleQuiesced(bool q) override { quiesced.push_back(q); }
  unsigned capacity() const override { return 64; }
};

class Ring : public Files {
 protected:
  void SetUp() override {
    Files::SetUp();
    r_ = std::make_unique<Mem::OxuRootPath>(root());
    w_ = std::make_unique<Baldo::BaldoWriter<Baldo::BasicSlot, int>>(handler(), *r_, counters_, false,
                                                                      Baldo::kPrune, notifiee_);
    ASSERT_EQ(w_->attach(0x10005), 1u);
  }
  Baldo::BaldoTable& table() { return w_->table(); }
  std::unique_ptr<Mem::OxuRootPath> r_;
  Baldo::Writer::Counters counters_;
  Notifiee notifiee_;
  std::unique_ptr<Baldo::BaldoWriter<Baldo::BasicSlot, int>> w_;
};

TEST_F(Ring, PostsCoalescePerSlot) {
  w_->notify(3, 0);
  w_->notify(5, 0);
  w_->notify(3, 0);
  EXPECT_EQ(counters_.sequence, 3u);
  EXPECT_EQ(w_->ringCount(), 3u);
  EXPECT_EQ(w_->ringSlot(0), Baldo::BaldoTable::kNone);  // 3's first post, tombstoned
  EXPECT_EQ(w_->ringSequence(0), 1u);
  EXPECT_EQ(w_->ringSlot(1), 5u);
  EXPECT_EQ(w_->ringSlot(2), 3u);
  EXPECT_EQ(w_->positionMapValue(3), 3u);
  EXPECT_EQ(w_->positionMapValue(5), 2u);
  EXPECT_EQ(w_->positionMapValue(4), 0u);
  w_->tombstone(5);
  EXPECT_EQ(w_->ringSlot(1), Baldo::BaldoTable::kNone);
  EXPECT_EQ(w_->positionMapValue(5), 0u);
  Dulo::String reason;
  EXPECT_TRUE(w_->validate(0x10005, 0, reason)) << reason.view();
  // A slot index beyond the map grows it.
  w_->notify(1000, 0);
  EXPECT_GE(w_->positionMapSize(), 1001u);
  EXPECT_TRUE(w_->validate(0x10005, 0, reason)) << reason.view();
}

TEST_F(Ring, AWrappedRingOvertakesOldPositions) {
  unsigned C = w_->ringCapacity();
  w_->notify(7, 0);  // sequence 1 at position 0
  for (unsigned i = 0; i < C; ++i) w_->notify(100 + i % 50, 0);
  // Sequence C + 1 took position 0: slot 7 has no position any more, and a
  // reader expecting sequence 1 there sees it was overtaken.
  EXPECT_EQ(w_->ringCount(), C);
  EXPECT_EQ(w_->positionMapValue(7), 0u);
  EXPECT_EQ(w_->ringSequence(0), C + 1);
  Dulo::String reason;
  EXPECT_TRUE(w_->validate(0x10005, 0, reason)) << reason.view();
}

// A file formatted with another capacity is followed on its own modulus,
// whether or not that is a power of two.
TEST_F(Ring, AnAcceptedCapacityWrapsOnItsOwnModulus) {
  for (unsigned C : {5000u, 4096u, 3u}) {
    w_->cleanup();
    w_->detach();
    ASSERT_EQ(w_->attach(0x10005), 1u);
    // As if formatted with C positions: the rest of the file is the empty
    // position map.
    char* base = reinterpret_cast<char*>(table().header());
    unsigned end = Baldo::BaldoTable::kRingOffset + 16 * C;
    std::memset(base + end, 0, table().mappedSize() - end);
    table().header()->capacity = C;
    w_->detach();
    ASSERT_EQ(w_->attach(0x10005), 2u) << C;
    ASSERT_EQ(w_->ringCapacity(), C);
    for (unsigned q = 1; q <= 2 * C + 2; ++q) w_->notify(q % 7, 0);
    Nock::Sequence last = 2 * C + 2;
    for (Nock::Sequence q = last - C + 1; q <= last; ++q) {
      unsigned p = static_cast<unsigned>((q - 1) % C);
      EXPECT_EQ(w_->ringSequence(p), q) << C;
    }
    unsigned at = static_cast<unsigned>((last - 1) % C);
    EXPECT_EQ(w_->ringSlot(at), last % 7) << C;
    EXPECT_EQ(w_->positionMapValue(last % 7), at + 1) << C;
    Dulo::String reason;
    EXPECT_TRUE(w_->validate(0x10005, 0, reason)) << C << ": " << reason.view();
  }
}

// Bytes past the position map of an accepted file are not positions: a map
// that grows over them starts empty instead of sending posts outside the ring.
TEST_F(Ring, AGrownMapIgnoresOldBytesPastIt) {
  w_->cleanup();
  w_->detach();
  ASSERT_EQ(w_->attach(0x10005), 1u);
  unsigned const C = 3;
  char* base = reinterpret_cast<char*>(table().header());
  unsigned mapSize = table().positionMapSize();
  unsigned end = Baldo::BaldoTable::kRingOffset + 16 * C;
  std::memset(base + end, 0, 4 * mapSize);
  std::memset(base + end + 4 * mapSize, 0xab, table().mappedSize() - end - 4 * mapSize);
  table().header()->capacity = C;
  w_->detach();
  ASSERT_EQ(w_->attach(0x10005), 2u);
  for (unsigned slot = mapSize; slot < mapSize + 8; ++slot) w_->notify(slot, 0);
  for (unsigned slot = mapSize; slot < mapSize + 5; ++slot) {
    EXPECT_EQ(w_->positionMapValue(slot), 0u) << slot;
  }
  for (unsigned slot = mapSize + 5; slot < mapSize + 8; ++slot) {
    EXPECT_NE(w_->positionMapValue(slot), 0u) << slot;
  }
  Dulo::String reason;
  EXPECT_TRUE(w_->validate(0x10005, 0, reason)) << reason.view();
}

// The position map holds a place for each of the writer's slots from the
// start and grows ahead of them (the writer reserves before its slot file
// grows); a refused growth leaves the map as it was, and a map never
// shrinks. An accepted file's shorter map grows to the writer's slots.
TEST_F(Ring, TheMapCoversTheWritersSlotsAndGrowsAheadOfThem) {
  EXPECT_EQ(w_->positionMapSize(), 64u);
  Mem::Testing::failResizesIs(1);
  EXPECT_THROW(w_->reserve(200), Dulo::MemoryResourceException);
  Mem::Testing::failResizesIs(0);
  EXPECT_EQ(w_->positionMapSize(), 64u);
  w_->notify(63, 0);
  w_->reserve(200);
  EXPECT_EQ(w_->positionMapSize(), 200u);
  EXPECT_EQ(w_->positionMapValue(63), 1u);
  w_->reserve(100);
  EXPECT_EQ(w_->positionMapSize(), 200u);
  w_->notify(199, 0);
  EXPECT_EQ(w_->positionMapSize(), 200u);
  Dulo::String reason;
  EXPECT_TRUE(w_->validate(0x10005, 0, reason)) << reason.view();

  w_->cleanup();
  w_->detach();
  struct Small : Notifiee {
    unsigned capacity() const override { return 8; }
  } small;
  Baldo::BaldoWriter<Baldo::BasicSlot, int> first(handler(), *r_, counters_, false, Baldo::kPrune,
                                                   small);
  ASSERT_EQ(first.attach(0x10005), 1u);
  EXPECT_EQ(first.positionMapSize(), 8u);
  first.notify(5, 0);
  first.detach();
  ASSERT_EQ(w_->attach(0x10005), 2u);
  EXPECT_EQ(w_->positionMapSize(), 64u);
  EXPECT_EQ(w_->positionMapValue(5), 1u);
  EXPECT_TRUE(w_->validate(0x10005, 0, reason)) << reason.view();
}

TEST_F(Ring, TheShrinkRecordWaitsForConnectedReaders) {
  w_->notify(1, 0);
  // Without readers it clears at once.
  w_->markShrinkStart();
  w_->notify(2, 0);
  w_->markShrinkEnd();
  EXPECT_EQ(w_->shrinkStartSequence(), 0u);
  // A connected reader behind the end holds it; a dead one does not.
  w_->nockSm().doEnableListen();
  auto reader = std::make_unique<TestSupport::NockPeer>(handler(), w_->nockSm());
  reader->applied(1);
  ASSERT_EQ(w_->nockSm().readers(), 1u);
  w_->markShrinkStart();
  EXPECT_EQ(w_->corralStart(), 3u);
  EXPECT_EQ(w_->corralEnd(), 0u);
  w_->notify(3, 0);
  w_->notify(4, 0);
  w_->markShrinkEnd();
  EXPECT_EQ(w_->corralEnd(), 4u);
  EXPECT_EQ(w_->shrinkStartSequence(), 3u);
  EXPECT_FALSE(w_->quiesced());
  w_->service();
  EXPECT_EQ(w_->shrinkStartSequence(), 3u);
  EXPECT_EQ(notifiee_.quiesced, std::vector<bool>{false});
  EXPECT_EQ(notifiee_.shrinks, 1u);
  reader->applied(4);
  w_->service();
  EXPECT_EQ(w_->shrinkStartSequence(), 0u);
  EXPECT_EQ(notifiee_.quiesced, (std::vector<bool>{false, true}));
  EXPECT_TRUE(w_->clientQuiesced(Nock::ShocketAcceptSm::shocketAcceptSm().socketName()));
  // A reader process that dies behind the last post holds nothing.
  Dulo::String name = Nock::ShocketAcceptSm::shocketAcceptSm().socketName();
  std::uint64_t table = w_->nockSm().tableId();
  pid_t dead = ::fork();
  if (dead == 0) {
    Nock::ReaderNockSm sm(handler());
    ::_exit(sm.connect(name, table) ? 0 : 1);
  }
  int status = 0;
  ::waitpid(dead, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  w_->notify(5, 0);
  reader->applied(5);
  EXPECT_TRUE(w_->quiesced());
  EXPECT_EQ(w_->nockSm().readers(), 1u);
  // A writer that attaches again has no open shrink.
  reader.reset();
  TestSupport::NockPeer::settle();
  w_->markShrinkStart();
  w_->detach();
  EXPECT_EQ(w_->attach(0x10005), 2u);
  EXPECT_EQ(w_->shrinkStartSequence(), 0u);
  EXPECT_TRUE(w_->quiesced());
  EXPECT_EQ(counters_.sequence, 5u);
}

// The facade names a reader by its process's socket name, in either form
// the process may hold, or by its pid in decimal.
TEST_F(Ring, AReaderIsNamedByItsSocketNameInEitherFormOrByItsPid) {
  w_->nockSm().doEnableListen();
  TestSupport::NockPeer reader(handler(), w_->nockSm());
  w_->notify(1, 0);
  reader.applied(1);
  int pid = ::getpid();
  struct Case {
    std::string name;
    bool quiesced;
  };
  for (Case const& c : {Case{fmt::format("vede-shocket-{}", pid), true},
                        Case{fmt::format("vede-shocket-{}-0a1b2c3d", pid), true},
                        Case{std::to_string(pid), true}, Case{fmt::format("vede-shocket-{}-", pid), false},
                        Case{fmt::format("{}-0a1b2c3d", pid), false}, Case{fmt::format("{}x", pid), false},
                        Case{"vede-shocket-1", false}, Case{"", false}}) {
    EXPECT_EQ(w_->clientQuiesced(Dulo::String(c.name)), c.quiesced) << c.name;
  }
  w_->notify(2, 0);
  EXPECT_FALSE(w_->clientQuiesced(Dulo::String(fmt::format("vede-shocket-{}-0a1b2c3d", pid))));
}

TEST_F(Ring, AForeignOrDamagedFileIsRejected) {
  w_->notify(1, 0);
  w_->detach();
  EXPECT_EQ(w_->attach(0x20005), 8u);  // another incarnation's file
  EXPECT_FALSE(table().mapped());
  EXPECT_EQ(w_->attach(0x10005), 2u);
  auto* ring = reinterpret_cast<Baldo::BaldoTable::Position*>(
      reinterpret_cast<char*>(table().header()) + Baldo::BaldoTable::kRingOffset);
  ring[0].sequence = 99;  // beyond the last post
  Dulo::String reason;
  EXPECT_FALSE(w_->validate(0x10005, 0, reason));
  EXPECT_NE(std::string(reason.view()).find("holds sequence:99"), std::string::npos);
  EXPECT_THROW(w_->validateFile(), Dulo::CorruptionDetectedException);
  ring[0].sequence = 1;
  EXPECT_NO_THROW(w_->validateFile());
  w_->cleanup();
  EXPECT_THROW(w_->validateFile(), Dulo::CorruptionDetectedException);
  w_->detach();
  EXPECT_EQ(w_->attach(0x10005), 1u);
  std::ofstream(dir_ + "/t/table/notifications", std::ios::trunc) << "short";
  w_->detach();
  EXPECT_EQ(w_->attach(0x10005), 8u);
}

// ---------------------------------------------------------------- naming

TEST(Nock, NamesAndIds) {
  Dulo::String mine = Nock::ShocketAcceptSm::shocketAcceptSm().socketName();
  EXPECT_EQ(mine, Dulo::String("vede-shocket-" + std::to_string(::getpid())));
  Mem::OxuRootPath r(Dulo::String("t/x"));
  Nock::WriterNockSm a(handler(), r, false), b(handler(), r, false);
  EXPECT_NE(a.tableId(), 0u);
  EXPECT_NE(a.tableId(), b.tableId());
  EXPECT_FALSE(a.listening());
  a.doEnableListen();
  EXPECT_TRUE(a.listening());
  a.onDetach();
  EXPECT_FALSE(a.listening());
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t child = ::fork();
  if (child == 0) {
    bool differs = Nock::ShocketAcceptSm::shocketAcceptSm().socketName() != mine;
    ::_exit(differs ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ::close(fds[0]);
  ::close(fds[1]);
}

// The writer's figures count from its construction, over every connection;
// the reader's sequences sent count the same from its side.
TEST(Nock, WriterAndReaderCountTheSameSequences) {
  Mem::OxuRootPath r(Dulo::String("t/x"));
  Nock::WriterNockSm w(handler(), r, false);
  w.doEnableListen();
  TestSupport::NockPeer peer(handler(), w);
  EXPECT_EQ(w.readers(), 1u);
  peer.applied(5);
  peer.applied(5);  // unchanged: not sent again
  peer.sleep();
  EXPECT_EQ(w.sleepingReaders(), 1u);
  w.posted(6);
  EXPECT_EQ(w.nocks(), 1u);
  EXPECT_EQ(w.sleepingReaders(), 0u);
  TestSupport::NockPeer::settle();
  EXPECT_TRUE(peer.sm().takeWake());
  // A reader that falls asleep behind the last post is woken at once.
  peer.sleep();
  EXPECT_EQ(w.nocks(), 2u);
  peer.disconnect();
  EXPECT_EQ(w.readers(), 0u);
  ASSERT_TRUE(peer.sm().connect(Nock::ShocketAcceptSm::shocketAcceptSm().socketName(), w.tableId()));
  peer.applied(3);
  EXPECT_EQ(w.readers(), 1u);
  EXPECT_EQ(w.sequencesProcessed(), 8u);
  EXPECT_EQ(peer.sm().sequencesSent(), 8u);
  EXPECT_EQ(peer.sm().sequenceReported(), 3u);
  EXPECT_FALSE(w.clientQuiesced(::getpid(), 6));
  EXPECT_TRUE(w.clientQuiesced(::getpid(), 3));
}

// A reader that has caught up and falls asleep reports what it applied in
// the same message as its sleep: the writer learns both at once, so its next
// post wakes the reader. A reader that applied more while asleep (before
// the wake-up reached it) reports that on its own.
TEST(Nock, ASleepCarriesTheSequenceApplied) {
  Mem::OxuRootPath r(Dulo::String("t/x"));
  Nock::WriterNockSm w(handler(), r, false);
  w.doEnableListen();
  TestSupport::NockPeer peer(handler(), w);
  Nock::ReaderNockSm& sm = peer.sm();
  sm.yieldTimeIs(0);
  sm.activeAt(Nock::now());
  sm.caughtUp(Nock::now(), 4);
  TestSupport::NockPeer::settle();
  EXPECT_EQ(w.sleepingReaders(), 1u);
  EXPECT_TRUE(w.clientQuiesced(::getpid(), 4));
  EXPECT_EQ(w.sequencesProcessed(), 4u);
  EXPECT_EQ(sm.sequencesSent(), 4u);
  EXPECT_EQ(sm.sequenceReported(), 4u);
  sm.caughtUp(Nock::now(), 6);
  TestSupport::NockPeer::settle();
  EXPECT_TRUE(w.clientQuiesced(::getpid(), 6));
  EXPECT_EQ(sm.sequencesSent(), 6u);
  w.posted(7);
  EXPECT_EQ(w.nocks(), 1u);
  TestSupport::NockPeer::settle();
  EXPECT_TRUE(sm.takeWake());
  EXPECT_FALSE(sm.sleeping());
}

}  // namespace
