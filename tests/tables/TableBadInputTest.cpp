// Bad input on its way into a table: a truncated protocol-buffer record or a
// malformed text form of an entry raises before any mutator runs, and the
// stored entry, the counts and the subscribers see nothing.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "Varo/helpers/SharedDir.h"
#include "tables/TableTypesSupport.h"
#include "tables/helpers/TableEntities.h"

namespace {

using namespace TableEntities;
using TableTypes::Bytes;
using TableTypes::Input;

// Sets the entry that `in` decodes to, through reflection, as the runtime
// does with what a peer sent.
template <class T>
void setFromPb(T& t, Bytes const& rec) {
  using Entry = typename T::Entry;
  Vorl::VorlType type = vorlTypeOf(static_cast<Entry const*>(nullptr));
  Input in(rec);
  Dulo::ReadBufferItr cursor = in.cursor();
  alignas(8) unsigned char storage[sizeof(Entry)];
  type.valueOps().encodeDecodeProtobuf(storage, &cursor, true);
  Vorl::Generic::inspect(t, T::Facts::kCollectionId, Dulo::Inspect::opSet, nullptr, nullptr, storage);
  type.valueOps().destroy(storage);
}

template <class T>
void setFromText(T& t, std::string const& text) {
  Vorl::GenericValue v(vorlTypeOf(static_cast<typename T::Entry const*>(nullptr)));
  v.parse(Dulo::String(std::string_view(text)));
  Vorl::Generic::inspect(t, T::Facts::kCollectionId, Dulo::Inspect::opSet, nullptr, nullptr, v.data());
}

template <class T>
class TableBadInput : public VaroTest::SharedDir {};

using Tables = ::testing::Types<CounterHwKeyMapTable, MaxQueueSizeCounterTable, SubIntfGlobalOutLifTable,
                                PrgeConfig>;
TYPED_TEST_SUITE(TableBadInput, Tables);

TYPED_TEST(TableBadInput, RaisesAndLeavesTheStoredEntry) {
  using T = TypeParam;
  using S = Sample<T>;
  using Entry = typename T::Entry;
  auto t = T::create(Dulo::String("bad"));
  Vorl::VorlType type = vorlTypeOf(static_cast<Entry const*>(nullptr));
  Entry const stored = S::entry(1, 5);
  // The same key with other fields, as a peer would send it.
  Entry const sent = S::entry(1, 6);
  Bytes const whole = PbTest::encode([&](Dulo::WriteBufferItr& c) {
    type.valueOps().encodeDecodeProtobuf(&c, const_cast<Entry*>(&sent), false);
  });
  std::string const text(type.valueOps().encodeToString(&sent, type.descriptor(), 0).view());
  setFromPb(*t, whole);  // sound input is set
  bool present = false;
  EXPECT_TRUE(same(S::entry(1, 6), *t->binding().impl()->lookup(S::key(1), present, nullptr)));
  EXPECT_TRUE(present);
  setFromText(*t, text);
  Vorl::Generic::inspect(*t, T::Facts::kCollectionId, Dulo::Inspect::opSet, nullptr, nullptr,
                         const_cast<Entry*>(&stored));

  Recorder<T> rec(*t);
  std::uint64_t const is0 = t->isCount();
  struct Case {
    char const* what;
    std::function<void()> feed;
  };
  std::vector<Case> const cases = {
      {"record cut short", [&] { setFromPb(*t, Bytes(whole.begin(), whole.end() - 1)); }},
      {"length prefix past the end", [&] {
         Bytes longer = whole;
         longer[0] = static_cast<std::uint8_t>(longer[0] + 4);
         setFromPb(*t, longer);
       }},
      {"text cut short", [&] { setFromText(*t, text.substr(0, text.size() - 2)); }},
      {"text of another type", [&] { setFromText(*t, "Hardware::Vede::Nothing(x=1)"); }},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_ANY_THROW(c.feed());
    bool found = false;
    Entry const* now = t->binding().impl()->lookup(S::key(1), found, nullptr);
    ASSERT_TRUE(found);
    EXPECT_TRUE(same(*now, stored));
  }
  EXPECT_EQ(t->isCount(), is0);
  EXPECT_TRUE(rec.events.empty());
  // A truncated record names the reader's error.
  try {
    setFromPb(*t, Bytes(whole.begin(), whole.end() - 1));
    ADD_FAILURE() << "no error";
  } catch (Dulo::Pb::PbReadException const& e) {
    EXPECT_STREQ(e.what(), "Unexpected error when reading Protobuf bytes");
  } catch (Dulo::RangeException const&) {
    // A range check met first is as good a refusal.
  }
}

}  // namespace
