// The eighteen tables' Varo::Ops packs on stand-in key and entry types of
// the tables' sizes, and a fixture for writers over real files: a private
// base directory, captured traces and the process settings reset.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <compare>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Varo/VaroWriter.h"
#include "Varo/helpers/SharedDir.h"
#include "Varo/helpers/SlotTestSupport.h"
#include "base/Trace.h"
#include "platform/Mem.h"
#include "platform/SharedMem.h"

namespace WriterTest {

using SlotTest::kRowCount;
using SlotTest::kRows;

// A key whose hash a test controls: h ^ seed. Keys order by (h, id).
struct Key {
  std::uint32_t h = 0;
  std::uint32_t id = 0;
  unsigned hash(unsigned seed) const { return h ^ seed; }
  friend auto operator<=>(Key const&, Key const&) = default;
};

// A key of one unsigned attribute, as the out-LIF and queue-size keys are.
struct OneKey {
  std::uint32_t value = 0;
  std::uint32_t singleAttr() const { return value; }
  friend bool operator==(OneKey const&, OneKey const&) = default;
};

// The rows whose real key is a single unsigned attribute.
constexpr bool singleAttrRow(int r) {
  return std::string_view(kRows[r].table) == "SubIntfGlobalOutLifTable" ||
         std::string_view(kRows[r].table) == "MaxQueueSizeCounterTable";
}

template <int R>
using KeyOf = std::conditional_t<singleAttrRow(R), OneKey, Key>;

template <unsigned N>
struct Payload {
  std::uint32_t v[N];
};
template <>
struct Payload<0> {};

// The stand-in entry of row R: X bytes, the key and payload words.
template <int R>
struct Entry {
  static constexpr unsigned kWords = (kRows[R].X - sizeof(KeyOf<R>)) / 4;
  KeyOf<R> key;
  [[no_unique_address]] Payload<kWords> p;

  Entry() {
    if constexpr (kWords > 0) {
      for (unsigned i = 0; i < kWords; ++i) p.v[i] = 0xdef00000u + i;
    }
    if constexpr (singleAttrRow(R)) {
      key.value = 0xdddddddd;
    } else {
      key = Key{0xdddddddd, 0xdddddddd};
    }
  }
  Entry(KeyOf<R> k, std::uint32_t value) : Entry() {
    key = k;
    if constexpr (kWords > 0) {
      for (unsigned i = 0; i < kWords; ++i) p.v[i] = value + i;
    }
  }
  std::uint32_t value() const {
    if constexpr (kWords > 0) {
      return p.v[0];
    } else {
      return 0;
    }
  }
  KeyOf<R> fwkKey() const { return key; }
  static char const* typeName() { return kRows[R].entry; }
  bool operator==(Entry const& o) const { return std::memcmp(this, &o, sizeof *this) == 0; }
};
static_assert(sizeof(Entry<13>) == 8 && sizeof(Entry<11>) == 44);

template <int R>
using RowOps = Varo::Ops<KeyOf<R>, Entry<R>, Varo::Hash<KeyOf<R>, kRows[R].seedZero>,
                         Varo::Marshal<Entry<R>>, Varo::DefaultSlotAllocator, kRows[R].flags == 2>;

// The table most tests use: 28-byte entries, slots of 48 bytes, minimum
// size 64, a notification channel.
constexpr int kHist = 10;
// A table without a channel: LfibCounterHwKeyMapTable.
constexpr int kLfib = 1;
using Ops = RowOps<kHist>;
using E = Entry<kHist>;
using W = Varo::VaroWriter<Ops>;
using QuietOps = RowOps<kLfib>;
using QE = Entry<kLfib>;
using QW = Varo::VaroWriter<QuietOps>;

// A shared table's options.
inline Varo::MapDescriptor shared(unsigned size = 1024) {
  Varo::MapDescriptor d(size);
  d.localMem_ = false;
  d.coreDump_ = Mem::kCoreDumpOff;
  return d;
}

inline Dulo::Platform::DebugHandler& handler() {
  static Dulo::Platform::DebugHandler* h = new Dulo::Platform::DebugHandler(Dulo::String("writer-test"));
  return *h;
}

template <class O = Ops>
std::unique_ptr<Varo::VaroWriter<O>> makeWriter(Varo::MapDescriptor const& d,
                                                char const* name = "t/entry",
                                                std::function<void(bool)> quiesced = {}) {
  return std::make_unique<Varo::VaroWriter<O>>(handler(), name, d, O(), Dulo::String("Test::Table"),
                                               std::move(quiesced));
}

// Traces of every handler while alive, as "level message".
struct Traces {
  std::vector<Dulo::Impl::TraceRecord> records;
  Traces() {
    Dulo::Impl::traceSinkIs([this](Dulo::Impl::TraceRecord const& r) { records.push_back(r); });
  }
  // Back to the fixture's sink, which drops every record.
  ~Traces() { Dulo::Impl::traceSinkIs([](Dulo::Impl::TraceRecord const&) {}); }
  bool has(std::string_view message) const {
    for (auto const& r : records)
      if (r.message.view() == message) return true;
    return false;
  }
  bool hasPrefix(std::string_view prefix) const {
    for (auto const& r : records)
      if (r.message.view().substr(0, prefix.size()) == prefix) return true;
    return false;
  }
  // Every text appears in a message (contains it), in this order.
  ::testing::AssertionResult inOrder(std::vector<std::string> const& texts) const {
    auto at = records.begin();
    for (auto const& t : texts) {
      at = std::find_if(at, records.end(),
                        [&](auto const& r) { return r.message.view().find(t) != std::string_view::npos; });
      if (at == records.end()) return ::testing::AssertionFailure() << "missing or out of order: " << t;
    }
    return ::testing::AssertionSuccess();
  }
  // The messages of one function, in order.
  std::vector<std::string> of(std::string_view function) const {
    std::vector<std::string> out;
    for (auto const& r : records)
      if (std::string_view(r.function) == function) out.emplace_back(r.message.view());
    return out;
  }
};

// A private base directory, every trace level of the test handler on, the
// process settings back to their defaults afterwards.
class WriterDir : public VaroTest::SharedDir {
 protected:
  void SetUp() override {
    SharedDir::SetUp();
    handler().levelUpToIs(9);
    Dulo::Impl::traceSinkIs([](Dulo::Impl::TraceRecord const&) {});
  }
  void TearDown() override {
    Varo::Util::runningOnPhysicalDutIs(false);
    Varo::Util::strictValidationIs(false);
    Mem::Testing::noAtomicsIs(false);
    handler().maskIs(1);
    Dulo::Impl::traceSinkIs({});
    SharedDir::TearDown();
  }
  std::string path(std::string const& table, std::string const& file) const {
    return dir_ + "/" + table + "/" + file;
  }
  bool exists(std::string const& table, std::string const& file) const {
    return ::access(path(table, file).c_str(), F_OK) == 0;
  }
  std::vector<std::string> filesOf(std::string const& table) const;
};

inline std::vector<std::string> WriterDir::filesOf(std::string const& table) const {
  std::vector<std::string> out;
  for (char const* f : {"slots", "buckets", "notifications", "fenix", "owner", "control",
                        "corruption-detected"}) {
    if (exists(table, f)) out.emplace_back(f);
  }
  return out;
}

}  // namespace WriterTest

template <>
struct fmt::formatter<WriterTest::Key> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  template <class Ctx>
  auto format(WriterTest::Key const& k, Ctx& ctx) const {
    return fmt::format_to(ctx.out(), "{:#x}/{}", k.h, k.id);
  }
};
template <>
struct fmt::formatter<WriterTest::OneKey> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  template <class Ctx>
  auto format(WriterTest::OneKey const& k, Ctx& ctx) const {
    return fmt::format_to(ctx.out(), "{}", k.value);
  }
};
template <int R>
struct fmt::formatter<WriterTest::Entry<R>> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  template <class Ctx>
  auto format(WriterTest::Entry<R> const& e, Ctx& ctx) const {
    return fmt::format_to(ctx.out(), "{}={}", e.key, e.value());
  }
};
