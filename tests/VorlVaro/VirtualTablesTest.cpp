// The facade's three virtual tables as code built elsewhere sees them: the
// slot of every operation in its own (primary) table, the destructors among
// them, the end of that table, and the reader-mounter and writer-mounter
// interfaces right after it, both in the object and in the group of tables,
// for the facade alone, for a binding and for a table entity's binding.
//
// Slots are read the way the C++ ABI lays out pointers to members: a
// virtual member's pointer holds 1 + the byte offset of its entry in the
// table of the subobject that the second word (the this-adjustment) leads
// to.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <typeinfo>
#include <vector>

#include "VorlVaro/helpers/TestTable.h"

namespace {

struct Slot {
  long index;   // -1: not virtual
  long adjust;  // bytes from the object to the subobject of the table
};

template <class P>
Slot slotOf(P p) {
  static_assert(sizeof(P) == 2 * sizeof(std::ptrdiff_t));
  std::ptrdiff_t w[2];
  std::memcpy(w, &p, sizeof w);
  if ((w[0] & 1) == 0) return {-1, w[1]};
  return {static_cast<long>((w[0] - 1) / static_cast<std::ptrdiff_t>(sizeof(void*))), w[1]};
}

struct Row {
  long index;
  char const* name;
  Slot slot;
};

void expectTable(std::vector<Row> const& rows, long adjust) {
  for (auto const& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(r.slot.index, r.index);
    EXPECT_EQ(r.slot.adjust, adjust);
  }
}

using ReaderNotifiee = Mem::ReaderSentry::Notifiee;
using WriterNotifiee = Mem::WriterSentry::Notifiee;

// The table of the object's own interface, slots 8 and 9 left to the two
// destructors.
template <class F>
std::vector<Row> primaryTable() {
  using Base = Varo::VaroMapBase;
  void (F::*initFromSize)(Varo::VaroType, bool, unsigned) =
      static_cast<void (Base::*)(Varo::VaroType, bool, unsigned)>(&Base::init);
#define ROW(i, member) Row{i, #member, slotOf(&F::member)}
  return {
      ROW(0, validateVersionAnchor),
      ROW(1, getCacheVersionAnchor),
      ROW(2, compareVersionAnchor),
      ROW(3, validateVersionAnchorHookIs),
      ROW(4, collName),
      ROW(5, ready),
      ROW(6, fenixId),
      ROW(7, mountStatus),
      ROW(10, readerCounters),
      ROW(11, writerCounters),
      Row{12, "init(descriptor)",
          slotOf(static_cast<void (F::*)(Mem::CollectionDescriptor const&)>(&F::init))},
      Row{13, "init(type, localMem, size)", slotOf(initFromSize)},
      ROW(14, initialized),
      ROW(15, cleanupAndDetach),
      ROW(16, cleanup),
      ROW(17, rootPath),
      ROW(18, validate),
      ROW(19, validateFiles),
      ROW(20, mode),
      ROW(21, localMem),
      ROW(22, sequence),
      ROW(23, owner),
      ROW(24, controlDetach),
      ROW(25, maxSize),
      ROW(26, capacity),
      ROW(27, notifyingIs),
      ROW(28, notifying),
      ROW(29, yieldTimeIs),
      ROW(30, tryAttach),
      ROW(31, exists),
      ROW(32, clientQuiesced),
      ROW(33, quiesced),
      ROW(34, connected),
      ROW(35, criticalTaskCheckIs),
      ROW(36, criticalTaskCheck),
      ROW(37, clearWiped),
      ROW(38, wiped),
      ROW(39, scratchpadIs),
      ROW(40, scratchpad),
      ROW(41, attach),
      ROW(42, detach),
      ROW(43, modeStr),
      ROW(44, readerFullyAttached),
      ROW(45, disconnectedActiveReader),
      ROW(46, classType),
  };
}
#undef ROW
constexpr long kPrimaryEntries = 47;

// Entries 0 and 1 of both mounter interfaces are their destructors.
#define ROW(i, C, member) Row{i, #C "::" #member, slotOf(&C::member)}
std::vector<Row> const kReaderTable = {
    ROW(2, ReaderNotifiee, readerFullyAttached), ROW(3, ReaderNotifiee, notifying),
    ROW(4, ReaderNotifiee, localMem),            ROW(5, ReaderNotifiee, fenixId),
    ROW(6, ReaderNotifiee, modeStr),             ROW(7, ReaderNotifiee, detach),
    ROW(8, ReaderNotifiee, attach),              ROW(9, ReaderNotifiee, disconnectedActiveReader),
};
std::vector<Row> const kWriterTable = {
    ROW(2, WriterNotifiee, fenixId),
    ROW(3, WriterNotifiee, validate),
    ROW(4, WriterNotifiee, validateFiles),
};
#undef ROW
constexpr long kReaderEntries = 10;

void* const* tableOf(void const* subobject) { return *static_cast<void* const* const*>(subobject); }

// Counts its destruction; its own table has the layout of F's.
template <class F>
struct Probe : F {
  ~Probe() override { ++destroyed; }
  static inline int destroyed = 0;
};

template <class F>
class FacadeTables : public ::testing::Test {};

using Facades = ::testing::Types<
    Varo::VaroMap<BindingTest::Ops>,
    VorlVaro::VorlVaroMap<BindingTest::CounterTable, BindingTest::Entry, BindingTest::Key,
                          BindingTest::Ops>,
    Hardware::Vede::CounterHwKeyMapTable::Binding>;
TYPED_TEST_SUITE(FacadeTables, Facades);

TYPED_TEST(FacadeTables, OwnTableFirstInTheOrderOfItsOperations) {
  using F = TypeParam;
  expectTable(primaryTable<F>(), 0);
  // What a notifying reader calls back on its facade has no entry.
  EXPECT_EQ(slotOf(&F::flushComplete).index, -1);
  EXPECT_EQ(slotOf(&F::handleDisconnect).index, -1);
  // Slot 8 destroys the object, slot 9 destroys and frees it; called only
  // when nothing else stands there.
  if (this->HasFailure()) return;
  using Destructor = void (*)(void*);
  alignas(Probe<F>) unsigned char storage[sizeof(Probe<F>)];
  auto* p = ::new (storage) Probe<F>;
  reinterpret_cast<Destructor>(tableOf(p)[8])(p);
  EXPECT_EQ(Probe<F>::destroyed, 1);
  p = new Probe<F>;
  reinterpret_cast<Destructor>(tableOf(p)[9])(p);
  EXPECT_EQ(Probe<F>::destroyed, 2);
}

TYPED_TEST(FacadeTables, ReaderThenWriterMounterInterfacesFollow) {
  using F = TypeParam;
  expectTable(kReaderTable, 0);
  expectTable(kWriterTable, 0);
  F f;
  auto const* object = reinterpret_cast<char const*>(&f);
  auto const* reader = reinterpret_cast<char const*>(static_cast<ReaderNotifiee const*>(&f));
  auto const* writer = reinterpret_cast<char const*>(static_cast<WriterNotifiee const*>(&f));
  // In the object: the reader interface right after the own table's
  // pointer, the writer interface right after the facade base.
  EXPECT_EQ(reader - object, static_cast<std::ptrdiff_t>(sizeof(void*)));
  EXPECT_EQ(writer - object, static_cast<std::ptrdiff_t>(sizeof(Varo::VaroMapBase)));
  // In the group of tables: each after the one before, each naming the
  // object's type and its own distance from the object's start.
  void* const* own = tableOf(object);
  void* const* readerTable = tableOf(reader);
  void* const* writerTable = tableOf(writer);
  // The own table ends with classType: nothing of the object's stands
  // between it and the reader interface's offset and type words.
  EXPECT_EQ(readerTable - own, kPrimaryEntries + 2);
  EXPECT_EQ(writerTable - readerTable, kReaderEntries + 2);
  auto names = [&](void* const* table, std::ptrdiff_t offset) {
    EXPECT_EQ(reinterpret_cast<std::ptrdiff_t>(table[-2]), -offset);
    EXPECT_EQ(table[-1], own[-1]);
  };
  names(readerTable, reader - object);
  names(writerTable, writer - object);
  EXPECT_EQ(*static_cast<std::type_info const*>(own[-1]), typeid(F));
  // Through either interface a call reaches the object's own operation.
  ReaderNotifiee const& r = f;
  EXPECT_EQ(r.modeStr(), f.modeStr());
  EXPECT_EQ(r.localMem(), f.localMem());
  EXPECT_EQ(r.notifying(), f.notifying());
}

}  // namespace
