// Slot storage: taking and publishing slots (with growth), rewriting in
// place, and a reader's stable copy of a slot.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include <unistd.h>

#include "Varo/Operations.h"
#include "Varo/SlotReader.h"
#include "Varo/SlotWriter.h"

namespace {

struct Key {
  std::uint32_t id;
  // The multiplication binds before the xor and wraps modulo 2^32, so id 0 hashes to the seed
  // itself, and id 2 with seed 0 gives 0x3c6ef362.
  unsigned hash(unsigned seed) const { return id * 0x9e3779b1u ^ seed; }
};
struct Entry {
  std::uint32_t w[7] = {};
  static char const* typeName() { return "Bench::Entry"; }
};
using Ops = Varo::Ops<Key, Entry, Varo::Hash<Key, false>>;

struct Dir {
  std::string path;
  Dir() {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array.
    char tmpl[] = "/tmp/vede-bench-XXXXXX";
    path = ::mkdtemp(tmpl);
    Mem::sharedRootIs(Dulo::String(path));
  }
  ~Dir() { (void)std::system(("rm -rf '" + path + "'").c_str()); }
};

struct Writer {
  Dulo::Platform::DebugHandler handler{"bench"};
  Mem::OxuRootPath root{Dulo::String("bench/slots")};
  Varo::MapDescriptor desc = [] {
    Varo::MapDescriptor d(1u << 20);
    d.localMem_ = false;
    return d;
  }();
  Ops::StatefulOps stateful;
  Varo::Writer::Counters counters;
  // Built from the four members above, so it has to stay declared after them.
  Varo::SlotWriterTable<Ops> table{handler, root, desc, stateful, counters};

  // Attached, with n published entries in slots 0 .. n - 1.
  void fill(unsigned n) {
    table.attach(1);
    Entry e;
    for (unsigned i = 0; i < n; ++i) table.publishNew(table.alloc(i), e);
  }
};

void BM_AllocPublish(benchmark::State& state) {
  Dir dir;
  unsigned n = static_cast<unsigned>(state.range(0));
  for (auto _ : state) {
    // A new table each iteration makes every pass start empty and grow again; its construction and
    // cleanup are timed too.
    Writer w;
    w.table.attach(1);
    Entry e;
    for (unsigned i = 0; i < n; ++i) {
      auto a = w.table.enterCriticalSection();
      e.w[0] = i;
      w.table.publishNew(w.table.alloc(i), e);
    }
    w.table.cleanup();
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_AllocPublish)->Arg(1024)->Arg(65536);

void BM_Rewrite(benchmark::State& state) {
  Dir dir;
  Writer w;
  w.fill(1024);
  Entry e;
  unsigned i = 0;
  for (auto _ : state) {
    e.w[1] = i;
    // The mask wraps the index over the 1024 slots that fill published: 1023 is followed by 0. It
    // works only for a power of two.
    w.table.rewrite(i++ & 1023, e);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Rewrite);

void BM_ReaderStableCopy(benchmark::State& state) {
  Dir dir;
  // Declared after dir, so it is destroyed first and the directory is removed last.
  Writer w;
  w.fill(1024);
  Entry e;
  Ops::StatefulOps stateful;
  Varo::Reader::Counters counters;
  Varo::SlotReaderTable<Ops> r(w.handler, w.root, stateful, counters);
  r.attach();
  r.doResize();
  unsigned i = 0;
  std::uint32_t control;
  for (auto _ : state) {
    bool ok = Varo::copyStable(r[i++ & 1023], r.lookaside(), e, control);
    benchmark::DoNotOptimize(ok);
    // Called after every copy, so the reported time covers the copy and this resize check
    // together.
    benchmark::DoNotOptimize(r.doResize());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReaderStableCopy);

}  // namespace
