// The mappings slot tables stand on: read-only and read-write maps of real
// files, process-local files, size accounting, and the traces of attach.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "helpers/SlotTestSupport.h"

namespace {

using namespace SlotTest;

class SlotMapping : public SharedDir {};

struct Tag {};

TEST_F(SlotMapping, ReadOnlyMapStopsAtTheFilesEnd) {
  Dulo::Platform::DebugHandler h("map");
  Mem::OxuRootPath root(Dulo::String("m/ro"));
  Mem::Tracked<Mem::SharedMemWrapper> rw(Mem::trackerOf<Tag>(), h, root, Dulo::String("f"), false,
                                         Mem::kCoreDumpOn);
  ASSERT_NE(rw.attach(100, Mem::kReadWrite, nullptr), nullptr);  // creates 100 bytes
  EXPECT_EQ(rw.memSize(), 100u);
  EXPECT_EQ(Dulo::MemTrack<Tag>::bytes.load(), 100);

  Mem::Tracked<Mem::SharedMemWrapper> ro(Mem::trackerOf<Tag>(), h, root, Dulo::String("f"), false,
                                         Mem::kCoreDumpOn);
  unsigned page = static_cast<unsigned>(::sysconf(_SC_PAGESIZE));
  EXPECT_NE(ro.attach(page, Mem::kReadOnly, nullptr), nullptr);  // the last page is readable
  EXPECT_EQ(ro.resize(page + 1), nullptr);                      // a page wholly past the end
  EXPECT_NE(ro.errorText().view().find("too few"), std::string_view::npos);
  ASSERT_NE(rw.resize(3 * page), nullptr);                       // the writer grows the file
  EXPECT_NE(ro.resize(3 * page), nullptr);
  EXPECT_EQ(Dulo::MemTrack<Tag>::bytes.load(), 6 * page);
  // Shrinking a read-write map keeps the file's length.
  ASSERT_NE(rw.resize(page), nullptr);
  EXPECT_EQ(rw.memSize(), 3 * page);
  ro.detach();
  rw.detach();
  EXPECT_EQ(Dulo::MemTrack<Tag>::bytes.load(), 0);
  Mem::Tracked<Mem::SharedMemWrapper> none(Mem::trackerOf<Tag>(), h, root, Dulo::String("g"),
                                           false, Mem::kCoreDumpOn);
  EXPECT_EQ(none.memSize(), 0u);
  EXPECT_EQ(none.attach(10, Mem::kReadOnly, nullptr), nullptr);
  EXPECT_NE(::access((dir_ + "/m/ro/g").c_str(), F_OK), 0);  // a reader creates nothing
}

TEST_F(SlotMapping, ReadersMapReadOnly) {
  WriterRig<> w(descriptor(1000));
  ASSERT_EQ(w.table.attach(1), 1u);
  ReaderRig<> r;
  ASSERT_TRUE(r.table.attach());
  ASSERT_TRUE(r.table.doResize());
  auto* word = const_cast<Varo::SlotLink*>(&r.table[0]->head);
  EXPECT_DEATH(Varo::storeControl(word, 1), "");
}

// A process-local table lives in process memory under the same protocol:
// it survives a detach and goes with cleanup.
TEST_F(SlotMapping, LocalTable) {
  Varo::MapDescriptor d = descriptor(1000);
  d.localMem_ = true;
  WriterRig<> w(d, "l/local");
  ASSERT_EQ(w.table.attach(1), 1u);
  w.table.publishNew(w.table.alloc(3), makeEntry(3, 1));
  EXPECT_NE(::access((dir_ + "/l/local/slots").c_str(), F_OK), 0);
  w.table.detach();
  ASSERT_EQ(w.table.attach(1), 2u);
  EXPECT_EQ(w.table.slots()[0]->loadEntry().w[0], 3u);
  w.table.cleanup();
  ASSERT_EQ(w.table.attach(1), 1u);
  EXPECT_EQ(w.table.header()->occupancy(), 0u);
}

TEST_F(SlotMapping, AttachTraces) {
  Captured cap;
  WriterRig<> w(descriptor(1000));
  w.handler.levelUpToIs(5);
  ASSERT_EQ(w.table.attach(1), 1u);
  bool dump = false, threshold = false;
  for (auto const& r : cap.records) {
    if (r.level == 3 && !r.component && std::string_view(r.function) == "attach") {
      dump = r.message.view().find("entry:Hardware::Vede::LatencyEndToEndHistogramEntry") !=
             std::string_view::npos;
    }
    if (r.level == 5 && std::string_view(r.function) == "shrinkThreshold") {
      threshold = r.message == "shrinkThreshold_:0" && std::string_view(r.component) == "SlotWriterTable";
    }
  }
  EXPECT_TRUE(dump);
  EXPECT_TRUE(threshold);
  w.table.mem().quiet_ = 1;
  w.table.cleanup();
  cap.records.clear();
  ASSERT_EQ(w.table.attach(1), 1u);
  for (auto const& r : cap.records) EXPECT_EQ(r.message.view().find("to new file"), std::string_view::npos);
}

}  // namespace
