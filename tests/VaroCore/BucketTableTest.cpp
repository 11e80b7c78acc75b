// The bucket file: formatting, attach results, resizes that never shorten
// the file, and the reader's remap with its refusals.
#include <sys/stat.h>

#include <memory>

#include <sys/resource.h>

#include "Varo/helpers/InChild.h"
#include "VaroCore/helpers/IndexTestSupport.h"

namespace {

using namespace IndexTest;
using Varo::SlotLink;
using VaroCore::BucketReader;
using VaroCore::BucketWriter;

// Gives every test its own root path, handler and counters, which the writers and readers it makes
// share. Tables are locals of the test body, so they are gone before TearDown drops the root path
// they refer to. Tests open several tables over the same file to act as a restarted writer or as a
// reader beside a live writer.
class BucketFile : public SharedDir {
 protected:
  void SetUp() override {
    SharedDir::SetUp();
    // Comes after the base SetUp, which points the shared root at this test's directory; TearDown
    // undoes the two in reverse.
    root = std::make_unique<Mem::OxuRootPath>(Dulo::String("t/buckets"));
  }
  void TearDown() override {
    root.reset();
    SharedDir::TearDown();
  }
  // The table comes back unattached, and the test calls attach itself to check the result. An
  // initial count of 0 leaves the choice to the table, which formats 2 buckets.
  std::unique_ptr<BucketWriter<SlotLink>> writer(unsigned initial = 0) {
    return std::make_unique<BucketWriter<SlotLink>>(handler, *root, wc, false, initial);
  }
  std::unique_ptr<BucketReader<SlotLink>> reader() {
    return std::make_unique<BucketReader<SlotLink>>(handler, *root, rc, 0);
  }
  // A missing file also counts as 0 bytes, so 0 does not tell a removed file from an empty one.
  std::uint64_t fileBytes() {
    struct stat st;
    return ::stat(root->file("buckets").c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  }
  Dulo::Platform::DebugHandler handler{Dulo::String("buckets")};
  std::unique_ptr<Mem::OxuRootPath> root;
  VaroCore::Bucket::WriterCounters wc;
  VaroCore::Bucket::ReaderCounters rc;
};

TEST_F(BucketFile, NewFileHoldsAnEmptySplitOrderedList) {
  auto w = writer(8);
  EXPECT_EQ(w->attach(0x10001), 1u);
  EXPECT_EQ(w->count(), 8u);
  EXPECT_EQ(w->log2(), 3u);
  // A 24-byte header followed by one 8-byte head per bucket: 88 bytes here.
  EXPECT_EQ(fileBytes(), 24u + 8 * 8);
  EXPECT_EQ(w->headerNumBuckets(), (Mem::VersionedRef<std::uint32_t>{0, 8}));
  // Each head links to the next bucket in bit-reversed order, as the top bit plus that bucket's
  // number: 0, 4, 2, 6, 1, 5, 3, 7. So head 0 holds 0x80000004, head 4 holds 0x80000002, and head
  // 7, the last, holds the end mark 0xbfffffff.
  std::uint32_t const markers[8] = {0x80000004u, 0x80000005u, 0x80000006u, 0x80000007u,
                                    0x80000002u, 0x80000003u, 0x80000001u, 0xbfffffffu};
  for (unsigned b = 0; b < 8; ++b) EXPECT_EQ(Varo::loadLink(w->bucket(b)), (SlotLink{0, markers[b]}));
  Dulo::String reason;
  EXPECT_TRUE(w->validate(0x10001, reason)) << reason.view();
  EXPECT_FALSE(w->validate(0x20001, reason));
  EXPECT_NE(corruption([&] { w->bucket(8); }).find("bucket:8 out of range numBuckets:8"),
            std::string::npos);

  // The table keeps a reference to its root path, which must outlive it.
  Mem::OxuRootPath otherRoot("t/other");
  auto dflt = std::make_unique<BucketWriter<SlotLink>>(handler, otherRoot, wc, false, 0);
  EXPECT_EQ(dflt->attach(1), 1u);
  EXPECT_EQ(dflt->count(), 2u);
  EXPECT_EQ(Varo::loadLink(dflt->bucket(0)).link, 0x80000001u);
  EXPECT_EQ(Varo::loadLink(dflt->bucket(1)).link, 0xbfffffffu);
}

TEST_F(BucketFile, AttachResults) {
  {
    auto w = writer();
    ASSERT_EQ(w->attach(7), 1u);
    w->resize(16);
    // resize leaves the header alone, so the new count must be stored here for the next writer to
    // find 16 buckets.
    w->headerNumBucketsIs({1, 16});
  }
  auto w = writer();
  // 2 means an existing file was taken over; its count of 16 wins over the default of 2.
  EXPECT_EQ(w->attach(7), 2u);
  EXPECT_EQ(w->count(), 16u);
  EXPECT_EQ(writer()->attach(8), 8u);  // another incarnation's file

  // Each case overwrites one 32-bit header word at a byte offset. The file holds 16 buckets in 152
  // bytes, so a count of 1024, needing 8216, cannot fit, while 12 would fit and fails only for not
  // being a power of two.
  struct Damage {
    char const* what;
    unsigned offset;
    std::uint32_t word;
  } const damages[] = {{"magic", 0, 0}, {"head size", 12, 16}, {"count not a power of two", 20, 12},
                       {"count of 1", 20, 1}, {"count beyond the file", 20, 1024}};
  for (auto const& d : damages) {
    // Six words back from the heads is the start of the 24-byte header.
    auto* bytes = reinterpret_cast<std::uint32_t*>(w->heads()) - 6;
    std::uint32_t before = Varo::loadShared(bytes + d.offset / 4);
    Varo::storeShared(bytes + d.offset / 4, d.word);
    Dulo::String reason;
    EXPECT_FALSE(w->validate(7, reason)) << d.what;
    EXPECT_EQ(writer()->attach(7), 8u) << d.what;
    // Restored so that the next case has a single fault, and so that the final attach can succeed
    // again.
    Varo::storeShared(bytes + d.offset / 4, before);
  }
  EXPECT_EQ(writer()->attach(7), 2u);
}

// Growing keeps the lower heads (the mapping may move); halving lowers the
// count only: the file keeps its length and the upper heads their contents.
TEST_F(BucketFile, ResizeNeverShortensTheFile) {
  auto w = writer(4);
  ASSERT_EQ(w->attach(1), 1u);
  Varo::storeLink(w->bucket(3), {12, 0x12345u});
  // Forces the mapping to move, so heads must be fetched again through bucket() after a resize.
  Mem::Testing::moveOnResizeIs(true);
  w->resize(16);
  EXPECT_EQ(w->count(), 16u);
  EXPECT_EQ(Varo::loadLink(w->bucket(3)), (SlotLink{12, 0x12345u}));
  Varo::storeLink(w->bucket(9), {4, 0x999u});
  EXPECT_EQ(fileBytes(), 24u + 8 * 16);
  w->resize(4);
  EXPECT_EQ(w->count(), 4u);
  EXPECT_EQ(fileBytes(), 24u + 8 * 16);
  // Read through heads() because bucket(9) is out of range once the count is 4.
  EXPECT_EQ(Varo::loadLink(w->heads() + 9), (SlotLink{4, 0x999u}));
  EXPECT_EQ(w->headerNumBuckets(), (Mem::VersionedRef<std::uint32_t>{0, 4}));  // the caller's
  EXPECT_NE(corruption([&] { w->resize(12); }).find("impossible resize"), std::string::npos);
  EXPECT_EQ(w->count(), 4u);
  // Makes just the next resize fail; count and heads must survive it.
  Mem::Testing::failResizesIs(1);
  EXPECT_THROW(w->resize(64), Dulo::MemoryResourceException);
  EXPECT_EQ(w->count(), 4u);
  EXPECT_EQ(Varo::loadLink(w->bucket(3)), (SlotLink{12, 0x12345u}));
  w->cleanup();
  EXPECT_EQ(fileBytes(), 0u);
}

// Growth past the file size limit is refused with the resize error, in a
// child with SIGXFSZ at its default (going past the limit would kill it);
// the file, the mapping and the count stay usable.
TEST_F(BucketFile, GrowthPastTheFileSizeLimitIsRefused) {
  auto end = VaroTest::inChild([&](VaroTest::ChildLog& log) {
    auto w = writer(8);
    log.check(w->attach(1) == 1, "attach");
    Varo::storeLink(w->bucket(3), {12, 0x12345u});
    struct rlimit rl;
    ::getrlimit(RLIMIT_FSIZE, &rl);
    // 2048 buckets need 24 + 8 * 2048 = 16408 bytes, over this limit; the later 512 need 4120 and
    // fit. The limit binds the whole process, hence the child.
    rl.rlim_cur = 8192;
    if (::setrlimit(RLIMIT_FSIZE, &rl) != 0) return 2;
    std::string text;
    try {
      w->resize(2048);
    } catch (Dulo::MemoryResourceException const& e) {
      text = e.msg().view();
    }
    log.check(text == "failed to resize " + std::string(root->file("buckets").view()) +
                          " from 8 to 2048 buckets: cannot reserve 16408 bytes: File too large",
              "refused: " + text);
    log.check(w->count() == 8 && fileBytes() == 24u + 8 * 8, "count and file unchanged");
    log.check(Varo::loadLink(w->bucket(3)) == SlotLink{12, 0x12345u}, "heads unchanged");
    Dulo::String reason;
    log.check(w->validate(1, reason), "file check: " + std::string(reason.view()));
    w->resize(512);
    log.check(w->count() == 512 && fileBytes() == 24u + 8 * 512, "a growth within the limit");
    return 0;
  });
  EXPECT_TRUE(end.exited && end.code == 0) << end.describe();
}

TEST_F(BucketFile, ReaderRemapsToWhatTheHeaderAnnounces) {
  EXPECT_FALSE(reader()->attach());  // no file yet
  auto w = writer(4);
  ASSERT_EQ(w->attach(1), 1u);
  auto r = reader();
  ASSERT_TRUE(r->attach());
  EXPECT_EQ(r->count(), 4u);
  EXPECT_EQ(r->cachedNumBuckets(), (Mem::VersionedRef<std::uint32_t>{0, 4}));
  EXPECT_FALSE(r->doResize());
  w->resize(8);
  EXPECT_FALSE(r->doResize()) << "nothing announced yet";
  w->headerNumBucketsIs({1, 8});
  // Compared as a difference, so remaps counted earlier do not matter.
  unsigned remaps = rc.remaps;
  EXPECT_TRUE(r->doResize());
  EXPECT_EQ(r->count(), 8u);
  EXPECT_EQ(r->log2(), 3u);
  EXPECT_EQ(rc.remaps, remaps + 1);
  EXPECT_NE(corruption([&] { r->bucket(8); }).find("bucket:8 out of range numBuckets:8"),
            std::string::npos);
  // Refused: a count that is not a power of two, one the file is too short
  // for. The reader keeps what it mapped.
  w->headerNumBucketsIs({2, 6});
  EXPECT_NE(corruption([&] { r->doResize(); }).find("bad bucket count"), std::string::npos);
  // 64 buckets need 536 bytes, but the file was only grown to 88.
  w->headerNumBucketsIs({3, 64});
  EXPECT_NE(corruption([&] { r->doResize(); }).find("too short for 64 buckets"), std::string::npos);
  EXPECT_EQ(r->count(), 8u);
  // The count is still 8, yet the new version alone makes doResize act.
  w->headerNumBucketsIs({4, 8});
  EXPECT_TRUE(r->doResize());
  EXPECT_NE(corruption([&] { r->throwNumBucketsMismatch(w->headerNumBuckets()); })
                .find("numBuckets changed to {value:8 version:4}"),
            std::string::npos);
  r->detach();
  EXPECT_EQ(r->count(), 0u);
  EXPECT_FALSE(r->doResize());
}

}  // namespace
