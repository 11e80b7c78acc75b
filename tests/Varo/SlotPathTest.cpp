// A table's files are reached from the base directory without following a
// symbolic link, and only regular files are mapped: whatever is planted in
// the tree, a writer creates, truncates and removes nothing outside it and a
// reader neither maps nor waits on anything else.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <iterator>

#include "helpers/SlotTestSupport.h"

namespace {

using namespace SlotTest;

class SlotPath : public SharedDir {
 protected:
  void SetUp() override {
    SharedDir::SetUp();
    base_ = dir_ + "/base";
    outside_ = dir_ + "/outside";
    ASSERT_EQ(::mkdir(base_.c_str(), 0777), 0);
    ASSERT_EQ(::mkdir(outside_.c_str(), 0777), 0);
    Mem::sharedRootIs(Dulo::String(base_));
    std::ofstream(outside_ + "/victim") << "keep me";
  }
  void mkdirs(std::string const& rel) {
    std::string p = base_;
    std::size_t start = 0;
    while (start < rel.size()) {
      std::size_t end = rel.find('/', start);
      if (end == std::string::npos) end = rel.size();
      p += "/" + rel.substr(start, end - start);
      ASSERT_TRUE(::mkdir(p.c_str(), 0777) == 0 || errno == EEXIST) << p;
      start = end + 1;
    }
  }
  std::string contents(std::string const& path) const {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // The names in the outside directory.
  std::vector<std::string> outsideNames() const {
    std::vector<std::string> out;
    std::string cmd = "ls -A '" + outside_ + "'";
    FILE* f = ::popen(cmd.c_str(), "r");
    char line[256];
    while (f && std::fgets(line, sizeof line, f)) out.emplace_back(line, std::strcspn(line, "\n"));
    if (f) ::pclose(f);
    return out;
  }
  std::string base_, outside_;
};

// A planted link at each level of a table's path, to a directory or file
// outside the base directory (existing or not).
TEST_F(SlotPath, SymbolicLinksAreNotFollowed) {
  struct Case {
    char const* parent;  // directories made below the base first
    char const* link;    // the link, below the base
    char const* target;  // below the outside directory
    char const* refused; // the component the error names, below the base
  } const cases[] = {
      {"", "t", "", "t"},                          // the table's first directory
      {"t", "t/entry", "", "t/entry"},             // the table's own directory
      {"t/entry", "t/entry/slots", "victim", "t/entry/slots"},   // the file, existing target
      {"t/entry", "t/entry/slots", "new", "t/entry/slots"},      // the file, dangling link
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.link);
    mkdirs(c.parent);
    std::string link = base_ + "/" + c.link;
    std::string target = outside_ + (*c.target ? "/" : "") + c.target;
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);

    WriterRig<> w(descriptor(1000));
    std::string text = exceptionText([&] { w.table.attach(1); });
    EXPECT_NE(text.find(base_ + "/" + c.refused + " is a symbolic link, not followed"),
              std::string::npos)
        << text;
    ReaderRig<> r;
    EXPECT_EQ(r.table.mem().memSize(), 0u);
    EXPECT_FALSE(r.table.attach());
    w.table.cleanup();

    // Nothing outside was created, truncated or removed; only the link goes
    // with a cleanup, and only when it is the file itself.
    EXPECT_EQ(outsideNames(), std::vector<std::string>{"victim"});
    EXPECT_EQ(contents(outside_ + "/victim"), "keep me");
    struct stat st;
    bool linkStays = ::lstat(link.c_str(), &st) == 0;
    EXPECT_EQ(linkStays, std::string(c.link) != "t/entry/slots");
    std::string cmd = "rm -rf '" + base_ + "/t'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
}

// A FIFO or a directory in place of "slots": the writer refuses it, the
// reader finds no file, neither blocks.
TEST_F(SlotPath, OnlyRegularFilesAreMapped) {
  struct Case {
    char const* kind;
    std::function<int(char const*)> make;
    char const* refusal;
  } const cases[] = {
      {"fifo", [](char const* p) { return ::mkfifo(p, 0666); }, " is not a regular file"},
      {"directory", [](char const* p) { return ::mkdir(p, 0777); }, ": Is a directory"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.kind);
    mkdirs("t/entry");
    std::string slots = base_ + "/t/entry/slots";
    ASSERT_EQ(c.make(slots.c_str()), 0);
    WriterRig<> w(descriptor(1000));
    std::string text = exceptionText([&] { w.table.attach(1); });
    EXPECT_NE(text.find(slots + c.refusal), std::string::npos) << text;
    ReaderRig<> r;
    EXPECT_FALSE(r.table.attach());
    std::string cmd = "rm -rf '" + base_ + "/t'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
}

// A link to a directory of the base itself is as good as any other link:
// refused, so one table has one set of files.
TEST_F(SlotPath, LinkInsideTheBaseIsRefusedToo) {
  WriterRig<> real(descriptor(1000), "real/entry");
  ASSERT_EQ(real.table.attach(1), 1u);
  ASSERT_EQ(::symlink((base_ + "/real").c_str(), (base_ + "/alias").c_str()), 0);
  WriterRig<> alias(descriptor(1000), "alias/entry");
  EXPECT_THROW(alias.table.attach(1), Dulo::InvalidInitializeException);
  // The base directory itself may be reached through a link: it is the
  // process's own setting.
  ASSERT_EQ(::symlink(base_.c_str(), (dir_ + "/base-link").c_str()), 0);
  Mem::sharedRootIs(Dulo::String(dir_ + "/base-link"));
  WriterRig<> viaBase(descriptor(1000), "real/entry");
  EXPECT_EQ(viaBase.table.attach(1), 2u);
}

}  // namespace
