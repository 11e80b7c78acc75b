// The hash index: a writer's insert and removal (search, link, unlink, the
// resizes they trigger), a writer's and a reader's lookup, and a reader's
// full iteration.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "Varo/Operations.h"
#include "Varo/SlotReader.h"
#include "Varo/SlotWriter.h"
#include "Varo/VaroWriter.h"
#include "VaroCore/ReaderHashMap.h"
#include "VaroCore/WriterHashMap.h"
#include "bench/BenchEntry.h"

namespace {

using Bench::Key;
using Entry = Bench::Entry<2>;

using Ops = Varo::Ops<Key, Entry, Varo::Hash<Key, false>>;

struct Writer {
  using OpsType = Ops;
  Dulo::Platform::DebugHandler handler{Dulo::String("bench")};
  Mem::OxuRootPath root{Dulo::String("bench/index")};
  Varo::MapDescriptor desc = [] {
    Varo::MapDescriptor d(1u << 20);
    d.localMem_ = false;
    return d;
  }();
  Ops::StatefulOps stateful;
  Varo::Writer::Counters stats;
  Varo::SlotWriterTable<Ops> slots{handler, root, desc, stateful, stats};
  VaroCore::WriterHashMap<Writer> index{handler, root, stats, false, *this, true};

  Ops::StatefulOps const& statefulOps() const { return stateful; }
  Varo::SlotWriterTable<Ops>& slotTable() { return slots; }
  Varo::Writer::Counters& counters() { return stats; }
  bool criticalTaskCheck() const { return false; }

  Writer() {
    slots.attach(1);
    index.bucketWriter().attach(1);
    index.bucketsAttached();
  }
  ~Writer() {
    index.bucketWriter().cleanup();
    slots.cleanup();
  }
  unsigned members() const { return slots.header()->occupancy(); }

  void insert(Key k) {
    unsigned h = index.hashOf(k);
    auto section = slots.enterCriticalSection();
    Varo::SlotLink* prev;
    Varo::SlotLink* curr;
    if (index.find(k, h % index.bucketWriter().count(), &prev, &curr, h)) return;
    Entry e;
    e.key = k;
    Varo::ChainLinks<Ops>::linkNew(slots, prev, curr, h, e);
    if (members() > index.numBuckets()) index.growBuckets();
  }
  void remove(Key k) {
    unsigned h = index.hashOf(k);
    Varo::SlotLink* prev;
    Varo::SlotLink* curr;
    if (!index.find(k, h % index.bucketWriter().count(), &prev, &curr, h)) return;
    auto section = slots.enterCriticalSection();
    Varo::ChainLinks<Ops>::unlink(slots, prev);
    if (members() < index.quarter()) index.shrinkBuckets();
  }
};

struct Reader {
  using OpsType = Ops;
  Dulo::Platform::DebugHandler handler{Dulo::String("bench-reader")};
  Mem::OxuRootPath root{Dulo::String("bench/index")};
  Ops::StatefulOps stateful;
  Varo::Reader::Counters stats;
  Varo::SlotReaderTable<Ops> slots{handler, root, stateful, stats};
  VaroCore::ReaderHashMap<Reader> index{handler, root, stats, *this};
  Entry buffer;

  Ops::StatefulOps const& statefulOps() const { return stateful; }
  Varo::SlotReaderTable<Ops>& slotTable() { return slots; }
  Varo::Reader::Counters& counters() { return stats; }
  Mem::VersionAnchor& versionAnchor() { return slots.versionAnchor(); }
  Entry& entryBuffer() { return buffer; }

  Reader() {
    slots.attach();
    slots.doResize();
    index.bucketReader().attach();
  }
};

void sharedDirectory() {
  static bool done = [] {
    char tmpl[] = "/tmp/vede-bench-XXXXXX";
    char* d = ::mkdtemp(tmpl);
    Mem::sharedRootIs(Dulo::String(d ? d : "/tmp"));
    return true;
  }();
  (void)done;
}

void InsertRemove(benchmark::State& state) {
  sharedDirectory();
  Writer w;
  unsigned n = static_cast<unsigned>(state.range(0));
  for (auto _ : state) {
    for (unsigned i = 0; i < n; ++i) w.insert({i, i});
    for (unsigned i = 0; i < n; ++i) w.remove({i, i});
  }
  state.SetItemsProcessed(state.iterations() * n * 2);
}
BENCHMARK(InsertRemove)->Arg(1000)->Arg(100000);

// A writer of n entries and a reader of its table.
struct Filled {
  explicit Filled(unsigned n) {
    sharedDirectory();
    w = std::make_unique<Writer>();
    for (unsigned i = 0; i < n; ++i) w->insert({i, i});
    r = std::make_unique<Reader>();
  }
  ~Filled() {
    r.reset();
    w.reset();
  }
  std::unique_ptr<Writer> w;
  std::unique_ptr<Reader> r;
};

void Lookups(benchmark::State& state) {
  unsigned n = static_cast<unsigned>(state.range(0));
  Filled f(n);
  Writer& w = *f.w;
  Reader& r = *f.r;
  bool reader = state.range(1) != 0;
  unsigned i = 0;
  for (auto _ : state) {
    bool found;
    Key k{i % n, i % n};
    benchmark::DoNotOptimize(reader ? r.index.lookup(k, found, nullptr)
                                    : w.index.lookup(k, found, nullptr));
    ++i;
  }
  state.SetLabel(reader ? "reader" : "writer");
}
BENCHMARK(Lookups)->Args({100000, 0})->Args({100000, 1});

void ReaderIteration(benchmark::State& state) {
  unsigned n = static_cast<unsigned>(state.range(0));
  Filled f(n);
  Reader& r = *f.r;
  for (auto _ : state) {
    Entry e;
    Varo::IterHint hint;
    unsigned count = 0;
    for (bool more = r.index.first(0, e, hint); more; more = r.index.next(e.fwkKey(), e, hint)) {
      ++count;
    }
    benchmark::DoNotOptimize(count);
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(ReaderIteration)->Arg(100000);

}  // namespace
