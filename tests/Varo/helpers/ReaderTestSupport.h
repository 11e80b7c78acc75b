// A table written by the index's test writer in a private directory, with
// its "fenix" file, and plain readers over it.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include "Varo/VaroReader.h"
#include "Varo/helpers/SlotTestSupport.h"
#include "VaroCore/helpers/IndexTestSupport.h"
#include "platform/Mem.h"

namespace ReaderTest {

using IndexTest::Entry;
using IndexTest::FixedOps;
using IndexTest::Key;
using IndexTest::SeededOps;

template <class O>
using Reader = Varo::VaroReader<O>;

// Traces are dropped unless a test captures them.
inline void quiet() {
  Dulo::Impl::traceSinkIs([](Dulo::Impl::TraceRecord const&) {});
}

// Traces captured from every handler while alive; dropped again afterwards.
struct Traces {
  std::optional<SlotTest::Captured> captured{std::in_place};
  std::vector<Dulo::Impl::TraceRecord>& records = captured->records;
  bool has(std::string_view message) const { return captured->has(message); }
  ~Traces() {
    captured.reset();
    quiet();
  }
};

// A failed assertion becomes this exception while a test watches for it.
struct AssertFired {
  std::string message;
};

template <class O = FixedOps>
class TableFixture : public VaroTest::SharedDir {
 protected:
  static constexpr char const* kName = "t/index";

  void SetUp() override {
    SharedDir::SetUp();
    w = std::make_unique<IndexTest::TestWriter<O>>(IndexTest::descriptor(1024));
    ASSERT_EQ(w->attach(), std::make_pair(1u, 1u));
    writeFenix(w->fenix());
    handler.levelUpToIs(9);
    quiet();
    Dulo::Impl::assertHookIs([](Dulo::String const& m) { throw AssertFired{std::string(m.view())}; });
  }
  void TearDown() override {
    Dulo::Impl::assertHookIs({});
    w.reset();
    Dulo::Impl::traceSinkIs({});
    SharedDir::TearDown();
  }

 public:
  // What the tables of cases reach through the fixture.
  void writeFenix(unsigned id) {
    Mem::OxuRootPath root{Dulo::String(kName)};
    SharedMem::FenixFile(handler, root, false).write(SharedMem::FenixId(id));
  }
  std::string file(char const* name) const { return dir_ + "/" + kName + "/" + name; }
  bool exists(char const* name) const { return std::ifstream(file(name)).good(); }
  std::string contents(char const* name) const {
    std::ifstream in(file(name));
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  std::unique_ptr<Reader<O>> makeReader(Varo::Reader::Counters* counters = nullptr) {
    return std::make_unique<Reader<O>>(handler, kName, O{}, counters);
  }
  // A reader that has initialised against the table.
  std::unique_ptr<Reader<O>> attached() {
    auto r = makeReader();
    EXPECT_TRUE(r->initialize(Dulo::String("test")));
    return r;
  }

  // A resize as the reader sees one: a new version of the count, the count
  // unchanged.
  void bumpSlotsVersion() {
    auto* h = w->slotTable().header();
    auto v = h->numSlots();
    h->numSlotsIs({v.version + 1, v.value});
  }
  void bumpBucketsVersion() {
    auto v = w->buckets().headerNumBuckets();
    w->buckets().headerNumBucketsIs({v.version + 1, v.value});
  }

  static Key key(std::uint32_t i) { return Key{i * 0x9e3779b1u, i}; }

  Dulo::Platform::DebugHandler handler{Dulo::String("reader")};
  std::unique_ptr<IndexTest::TestWriter<O>> w;
};

// The message of the exception of type E that `f` raises, or "<none>".
template <class E, class F>
std::string raised(F&& f) {
  try {
    f();
  } catch (E const& e) {
    return std::string(e.msg().view());
  }
  return "<none>";
}

}  // namespace ReaderTest
