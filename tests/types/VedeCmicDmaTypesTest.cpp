/*
 * Tests the CMIC DMA value types, their enumerations, and the directories of request
 * configurations and statuses, through both the typed C++ interface and the runtime's reflection
 * by attribute number. The value tests compare equality, order, hash and text form between the two
 * routes. The directory tests attach a Recorder to a publisher and compare its log, where "pub
 * 258" stands for a publication of attribute 258, so they pin down which object publishes a change
 * and when nothing is published. The last tests drive a directory through reflection alone and
 * check the module's type and attribute records, whose ids the earlier tests use as bare numbers.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "platform/ObSlab.h"
#include "tests/types/Recorder.h"
#include "tests/types/UnitSupport.h"
#include "types/VedeCmicDmaTypes/VedeCmicDmaTypes.h"

namespace {

using namespace UnitSupport;
using namespace Hardware::Vede;
using TestSupport::Recorder;
namespace I = Dulo::Inspect;

CmicDmaRequestKey key(char const* name, std::uint32_t id) { return {Dulo::String(name), id}; }
// Everything but the entry count and the blocking flag is fixed, so two requests built here are
// equal exactly when those two agree. Blocking needs its own setter call because the constructor
// takes the other five fields alone.
CmicDmaRequest request(std::uint32_t entries, bool blocking = false) {
  CmicDmaRequest r(CmicDmaOperation::dmaRead, 0x1000, CmicSbusAddr(0x40), entries, 16);
  r.blockingIs(blocking);
  return r;
}

// -------------------------------------------------------------- values

TEST(CmicSbusAddr, AddrIsTheLowHalfOfTheValue) {
  // The value is 4294967298: high half 1, low half 2. The high half is nonzero so that the checks
  // below notice a write to addr that spills into it or clears it.
  CmicSbusAddr a((1ull << 32) + 2);
  EXPECT_EQ(a.addr(), 2u);
  a.addrIs(7);
  EXPECT_EQ(a.value(), (1ull << 32) + 7);
  auto t = typeNamed("Hardware::Vede::CmicSbusAddr");
  std::uint32_t low = 0;
  // Attribute 3 is addr and attribute 2 is the whole value. A get writes through the second
  // argument, while a set reads from the last one, which is why the sets pass null as output.
  EXPECT_EQ(inspect(t, &low, &a, 3, I::opGet), 0);
  EXPECT_EQ(low, 7u);
  std::uint32_t nine = 9;
  EXPECT_EQ(inspect(t, nullptr, &a, 3, I::opSet, nullptr, &nine), 0);
  std::uint64_t full = 0;
  EXPECT_EQ(inspect(t, &full, &a, 2, I::opGet), 0);
  // Writing 9 through addr must leave the upper 1 in place, so reading the whole value gives
  // 4294967296 + 9.
  EXPECT_EQ(full, (1ull << 32) + 9);
  std::uint64_t big = ~0ull;
  EXPECT_EQ(inspect(t, nullptr, &a, 2, I::opSet, nullptr, &big), 0);
  EXPECT_EQ(a.addr(), 0xFFFFFFFFu);

  // The text form is the bare decimal number, without type or field names. All ones is the largest
  // 64-bit value, so the round trip also covers the upper limit of the parser.
  EXPECT_EQ(textOf(t, a), "18446744073709551615");
  EXPECT_EQ(fromText<CmicSbusAddr>(t, textOf(t, a)), a);
  // The hash covers all 64 bits of the value, starting from seed 0. Two addresses with the same
  // low half but different high halves therefore feed different input to it.
  EXPECT_EQ(opsOf(t).getHash(&a, t.descriptor()), Vorl::hashSingleAttr(0u, a.value()));
  bool r = false;
  CmicSbusAddr small(5);
  EXPECT_EQ(inspectWhole(t, &r, &small, I::opLess, &a), 0);
  EXPECT_TRUE(r);
  EXPECT_EQ(inspectWhole(t, &r, &small, I::opDiffersFromDefault), 0);
  EXPECT_TRUE(r);
  // This type has no protocol-buffer form: asking for one ends the process instead of returning an
  // error, hence a death test that matches the message.
  EXPECT_DEATH(opsOf(t).encodeDecodeProtobuf(nullptr, &a, true), "protocol-buffer");
}

TEST(CmicDmaRequestKey, NullTruthAndOrder) {
  // null() and the truth value are not opposites. An empty name makes a key null whatever its id,
  // while a nonzero id is enough to make it true, so the key with an empty name and id 5 is both
  // null and true.
  struct Case {
    char const* name;
    std::uint32_t id;
    bool null, truth;
  } cases[] = {{"", 5, true, true}, {"a", 0, false, true}, {"", 0, true, false}};
  for (auto c : cases) {
    auto k = key(c.name, c.id);
    EXPECT_EQ(k.null(), c.null) << c.name << c.id;
    EXPECT_EQ(bool(k), c.truth) << c.name << c.id;
  }
  // The name decides first and the id breaks ties, so ("a", 9) sorts before ("b", 1). Ids compare
  // as unsigned: 0x80000000 is above 1, though as a signed number it would be negative and sort
  // below.
  struct Order {
    CmicDmaRequestKey a, b;
    bool less;
  } orders[] = {{key("a", 9), key("b", 1), true},
                {key("b", 1), key("a", 9), false},
                {key("a", 1), key("a", 2), true},
                {key("a", 0x80000000u), key("a", 1), false},
                {key("a", 3), key("a", 3), false}};
  auto t = typeNamed("Hardware::Vede::CmicDmaRequestKey");
  for (auto& o : orders) {
    // Starts as the opposite of the expected answer, so a call that reports success without
    // writing its result still fails the test.
    bool r = !o.less;
    EXPECT_EQ(inspectWhole(t, &r, &o.a, I::opLess, &o.b), 0);
    EXPECT_EQ(r, o.less) << o.a.name().view() << o.a.id() << " " << o.b.name().view() << o.b.id();
  }
}

// A separate copy of the 32-bit mixing step, so the expected hash does not come from the code
// under test. All arithmetic wraps modulo 2^32. For h = 0 the steps give 0xFFFFFFFF, 0xFFF00000,
// 0xFFB00000, 0xF04B0000, 0xCAA30000 and finally 0xCAA3CAA3.
std::uint32_t wang(std::uint32_t h) {
  // Equal to ~h + (h << 15), because -h - 1 is ~h in wrapping arithmetic.
  std::uint32_t x = (h << 15) - h - 1;
  x ^= x >> 12;
  x += x << 2;  // x * 5
  x ^= x >> 4;
  // 2057 is 1 + 8 + 2048, so this is x + (x << 3) + (x << 11) in one multiplication.
  x *= 2057;
  return x ^ (x >> 16);
}

TEST(CmicDmaRequestKey, HashTextAndReflection) {
  auto t = typeNamed("Hardware::Vede::CmicDmaRequestKey");
  // The quote inside the name is there for the text checks below, where it has to be escaped on
  // output and restored on input.
  auto k = key("tbl\"x", 42);
  // The name is hashed from seed 0, the id is xored in, and the result is mixed once. The key's
  // own hash, the reflected one and the collection's hashOf must all give this number, or a hash
  // computed by one route would not find a member stored under another.
  std::uint32_t expected = wang(Vorl::hashSingleAttr(0u, std::string_view("tbl\"x")) ^ 42u);
  EXPECT_EQ(k.hash(), expected);
  EXPECT_EQ(opsOf(t).getHash(&k, t.descriptor()), expected);
  EXPECT_EQ(CmicDmaRequestConfigDir::RequestConfigColl::hashOf(k), expected);

  EXPECT_EQ(textOf(t, k), "Hardware::Vede::CmicDmaRequestKey(name=\"tbl\\\"x\", id=42)");
  EXPECT_EQ(fromText<CmicDmaRequestKey>(t, textOf(t, k)), k);
  // 4294967296 is 2^32, one more than a 32-bit id can hold. It must be refused rather than wrapped
  // to 0, and the message has to name the field.
  std::string e = errorOf<Dulo::RangeException>(
      [&] { fromText<CmicDmaRequestKey>(t, "Hardware::Vede::CmicDmaRequestKey(name=\"a\", id=4294967296)"); });
  EXPECT_NE(e.find("id"), std::string::npos) << e;
  // Fields are read in their declared order, so id ahead of name is a parse error even though both
  // values are valid.
  EXPECT_THROW(fromText<CmicDmaRequestKey>(t, "Hardware::Vede::CmicDmaRequestKey(id=1, name=\"a\")"),
               Dulo::ParseException);

  std::uint32_t h = 0;
  EXPECT_EQ(inspect(t, &h, &k, 4, I::opCall), 0);
  EXPECT_EQ(h, expected);
  bool isNull = true;
  EXPECT_EQ(inspect(t, &isNull, &k, 5, I::opCall), 0);
  EXPECT_FALSE(isNull);
  Dulo::String name;
  EXPECT_EQ(inspect(t, &name, &k, 2, I::opGet), 0);
  EXPECT_EQ(name, Dulo::String("tbl\"x"));
  // The name can be read but not set through reflection. A key that changed while its entry sat in
  // a map would no longer match the hash it was stored under.
  EXPECT_EQ(inspect(t, &name, &k, 2, I::opSet, nullptr, &name), I::resultUnsupported);
}

TEST(CmicDmaRequest, EqualityTextAndNamedRangeErrors) {
  auto t = typeNamed("Hardware::Vede::CmicDmaRequest");
  CmicDmaRequest def;
  EXPECT_EQ(def.dmaOperation(), CmicDmaOperation::dmaWrite);
  EXPECT_FALSE(def.blocking());
  auto a = request(8), b = request(8, true);
  // The two requests differ in blocking alone, so this shows that equality includes the flag. Line
  // by line it is also what lets the setter of a configuration detect such a change.
  EXPECT_FALSE(CmicDmaRequest::isEq(&a, &b));
  b.blockingIs(false);
  EXPECT_TRUE(CmicDmaRequest::isEq(&a, &b));
  bool r = true;
  EXPECT_EQ(inspectWhole(t, &r, &def, I::opDiffersFromDefault), 0);
  EXPECT_FALSE(r);
  // Requests have equality but neither order nor hash. The missing order is reported as a result
  // code, the missing hash as an exception, so a request cannot serve as a map key.
  EXPECT_EQ(inspectWhole(t, &r, &a, I::opLess, &b), I::resultUnsupported);
  EXPECT_THROW(opsOf(t).getHash(&a, t.descriptor()), Dulo::Exception);

  a.blockingIs(true);
  std::string text = textOf(t, a);
  EXPECT_EQ(text,
            "Hardware::Vede::CmicDmaRequest(dmaOperation=dmaRead, dmaBufAddr=4096, "
            "startEntrySbusAddr=64, numEntries=8, entrySizeBytes=16, blocking=true)");
  EXPECT_EQ(fromText<CmicDmaRequest>(t, text), a);
  // Builds a text whose other fields are all valid, so that an error can come only from the
  // operation or the address put in.
  auto bad = [&](char const* op, char const* addr) {
    return fmt::format("Hardware::Vede::CmicDmaRequest(dmaOperation={}, dmaBufAddr=1, "
                       "startEntrySbusAddr={}, numEntries=1, entrySizeBytes=4, blocking=false)",
                       op, addr);
  };
  // An enumerator is accepted by number as well as by name. A number without an enumerator, such
  // as 7 in the next check, is a range error that names the field.
  EXPECT_EQ(fromText<CmicDmaRequest>(t, bad("1", "7")).dmaOperation(), CmicDmaOperation::dmaRead);
  std::string e = errorOf<Dulo::RangeException>([&] { fromText<CmicDmaRequest>(t, bad("7", "7")); });
  EXPECT_NE(e.find("dmaOperation"), std::string::npos) << e;
  e = errorOf<Dulo::RangeException>(
      [&] { fromText<CmicDmaRequest>(t, bad("dmaWrite", "18446744073709551616")); });
  EXPECT_NE(e.find("startEntrySbusAddr"), std::string::npos) << e;

  bool blocking = false;
  // Blocking, attribute 7, can be set in place, while the entry count, attribute 5, answers that
  // setting is unsupported.
  EXPECT_EQ(inspect(t, nullptr, &a, 7, I::opSet, nullptr, &blocking), 0);
  EXPECT_FALSE(a.blocking());
  std::uint32_t n = 0;
  EXPECT_EQ(inspect(t, &n, &a, 5, I::opSet, nullptr, &n), I::resultUnsupported);
  CmicSbusAddr start;
  EXPECT_EQ(inspect(t, &start, &a, 4, I::opGet), 0);
  EXPECT_EQ(start, CmicSbusAddr(0x40));

  // Construction from the five arguments leaves blocking false.
  CmicDmaOperation op = CmicDmaOperation::dmaRead;
  std::uint64_t buf = 9;
  CmicSbusAddr sbus(3);
  std::uint32_t entries = 2, size = 4;
  // One pointer per argument, in the order of the constructor's parameters; the array carries no
  // types, so the order and the pointed-to types must match exactly.
  void* args[] = {&op, &buf, &sbus, &entries, &size};
  // Starts with blocking true, so the false checked at the end must come from the construction.
  CmicDmaRequest built = request(1, true);
  t.interface().constructFromCtorArgs(&built, args);
  EXPECT_EQ(built, CmicDmaRequest(op, buf, sbus, entries, size));
  EXPECT_FALSE(built.blocking());
}

TEST(CmicDmaEnumerations, InstanceTextAndRecords) {
  EXPECT_EQ(CmicDmaOperationInstance(1), CmicDmaOperation::dmaRead);
  EXPECT_EQ(CmicDmaOperResultInstance(Dulo::String("dmaTimedout")), CmicDmaOperResult::dmaTimedout);
  // The results run from 0 to 6, so 7 is the first number without an enumerator.
  EXPECT_THROW(CmicDmaOperResultInstance(7), Dulo::RangeException);
  EXPECT_EQ(stringValue(CmicDmaOperResult::dmaOk), Dulo::String("dmaOk"));
  std::ostringstream os;
  os << CmicDmaOperation::dmaWrite << " " << CmicDmaOperResult::dmaHwNotPresent;
  EXPECT_EQ(os.str(), "dmaWrite dmaHwNotPresent");
  auto const& m = vedeCmicDmaTypesModule;
  char const* names[] = {"dmaWrite",   "dmaRead",   "dmaNotStarted",   "dmaInProgress", "dmaAborted",
                         "dmaTimedout", "dmaFailed", "dmaHwNotPresent", "dmaOk"};
  // The module keeps the enumerators of both types in one table, the two operations first and the
  // seven results after them. Numbering therefore restarts at index 2: index 4 is dmaAborted with
  // the value 2.
  std::uint32_t values[] = {0, 1, 0, 1, 2, 3, 4, 5, 6};
  for (std::uint16_t i = 0; i < 9; ++i) {
    auto const& a = m.attrs[i];
    EXPECT_EQ(a.id, i);
    EXPECT_EQ(a.flags, 0x2888);
    EXPECT_EQ(a.extra, values[i]);
    EXPECT_EQ(std::string_view(m.attrNames + a.nameOffset()), names[i]);
    EXPECT_EQ(refName(m, a.valueType), i < 2 ? "Hardware::Vede::CmicDmaOperation"
                                             : "Hardware::Vede::CmicDmaOperResult");
  }
}

// ------------------------------------------------------ configuration

struct ConfigDir : ::testing::Test {
  Dulo::Ptr<CmicDmaRequestConfigDir> dir = cmicDmaRequestConfigDirFactory(Dulo::String("dma"));
  Recorder onDir, onChild;
  void SetUp() override { dir->publisher()->subscriberIs(&onDir); }
  // onDir is declared after dir and so is destroyed before it. Unsubscribing here keeps the
  // directory from publishing the removal of its remaining children to a recorder that no longer
  // exists. The test that drops the directory itself leaves dir null, hence the check.
  void TearDown() override {
    if (dir) dir->publisher()->subscriberDel(&onDir);
  }
};

TEST_F(ConfigDir, GetOrCreatePublishesOnTheDirectoryOnce) {
  // The directory publishes the key, a null child as the previous value and
  // the key's equality; the child publishes the previous request alone.
  onDir.capture = [](Recorder::Event& e, void const* k, void const* previous) {
    e.keyValue = static_cast<CmicDmaRequestKey const*>(k)->id();
    e.previousValue = bool(*static_cast<Dulo::Ptr<CmicDmaRequestConfig> const*>(previous));
  };
  onChild.capture = [](Recorder::Event& e, void const*, void const* previous) {
    e.previousValue = static_cast<CmicDmaRequest const*>(previous)->numEntries();
  };
  auto c = dir->requestConfigIs(key("a", 1), request(4));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->parent(), dir.ptr());
  EXPECT_EQ(c->configVersion(), 0u);
  EXPECT_EQ(onDir.log, (std::vector<std::string>{"pub 258"}));
  EXPECT_EQ(onDir.events[0].keyValue, 1u);
  EXPECT_EQ(onDir.events[0].previousValue, 0u);
  EXPECT_EQ(onDir.events[0].keyEqual, &CmicDmaRequestKey::isEq);
  c->publisher()->subscriberIs(&onChild);
  // An equal request under an existing key returns the same child and publishes nothing, neither
  // on the directory nor on the child.
  EXPECT_EQ(dir->requestConfigIs(key("a", 1), request(4)), c);
  EXPECT_EQ(onDir.events.size(), 1u);
  EXPECT_TRUE(onChild.events.empty());
  // The same key with another request changes the child, published there.
  EXPECT_EQ(dir->requestConfigIs(key("a", 1), request(5)), c);
  EXPECT_EQ(onDir.events.size(), 1u);
  EXPECT_EQ(onChild.log, (std::vector<std::string>{"pub 259"}));
  // The request is a single value, not a collection member, so its publication carries no key and
  // no key equality.
  EXPECT_FALSE(onChild.events[0].hasKey || onChild.events[0].hasKeyEqual);
  EXPECT_EQ(onChild.events[0].previousValue, 4u);
  EXPECT_EQ(c->request(), request(5));
  EXPECT_EQ(dir->requestConfig().count(), 1u);
  // TearDown detaches onDir alone, so this recorder has to be detached here.
  c->publisher()->subscriberDel(&onChild);
}

TEST_F(ConfigDir, DelClearsTheParentAndHandsTheChildOver) {
  // Deleting an absent key returns null and publishes nothing.
  EXPECT_FALSE(dir->requestConfigDel(key("x", 0)));
  EXPECT_TRUE(onDir.events.empty());
  auto c = dir->requestConfigIs(key("x", 0), request(1));
  onDir.clear();
  // The previous value published is the removed child, already without parent.
  onDir.capture = [&](Recorder::Event& e, void const*, void const* previous) {
    auto const& child = *static_cast<Dulo::Ptr<CmicDmaRequestConfig> const*>(previous);
    // Evaluated during the publication itself, so a 1 proves that the parent was cleared before
    // subscribers were told, not merely by the time the call returned.
    e.previousValue = child == c && child->parent() == nullptr;
  };
  auto removed = dir->requestConfigDel(key("x", 0));
  EXPECT_EQ(removed, c);
  EXPECT_EQ(removed->parent(), nullptr);
  EXPECT_EQ(onDir.log, (std::vector<std::string>{"pub 258"}));
  EXPECT_EQ(onDir.events[0].previousValue, 1u);
  EXPECT_EQ(onDir.events[0].keyEqual, &CmicDmaRequestKey::isEq);
  c = nullptr;
  // With c dropped, the returned pointer holds the last reference, so the directory has kept none.
  EXPECT_EQ(removed->useCount(), 1u);
}

TEST_F(ConfigDir, DelAllAndDestructionPublishEveryRemoval) {
  std::vector<Dulo::Ptr<CmicDmaRequestConfig>> kept;
  for (std::uint32_t i = 0; i < 5; ++i) kept.push_back(dir->requestConfigIs(key("k", i), request(i)));
  onDir.clear();
  dir->requestConfigDelAll();  // never in bulk, whatever the publisher's state
  EXPECT_EQ(onDir.events.size(), 5u);
  for (auto const& c : kept) EXPECT_EQ(c->parent(), nullptr);
  // Two new children give the destructor something to remove; their removals must reach
  // subscribers before the directory reports that it is gone.
  dir->requestConfigIs(key("k", 9), request(9));
  dir->requestConfigIs(key("k", 8), request(8));
  onDir.clear();
  dir = nullptr;
  EXPECT_EQ(onDir.log, (std::vector<std::string>{"pub 258", "pub 258", "gone"}));
}

TEST(CmicDmaRequestConfig, VersionCounterAndRequestSetter) {
  auto c = cmicDmaRequestConfigFactory(key("a", 1), request(2));
  Recorder rec;
  c->publisher()->subscriberIs(&rec);
  // A step of 0 returns the current version and publishes nothing.
  EXPECT_EQ(c->configVersionInc(0), 0u);
  EXPECT_EQ(c->configVersionDec(0), 0u);
  EXPECT_TRUE(rec.events.empty());
  // The counter is unsigned and wraps: 0 - 1 gives 4294967295, and adding 2 to that gives 1. Both
  // steps count as changes and are published as attribute 260.
  EXPECT_EQ(c->configVersionDec(1), 4294967295u);
  EXPECT_EQ(c->configVersionInc(2), 1u);
  EXPECT_EQ(rec.log, (std::vector<std::string>{"pub 260", "pub 260"}));
  rec.clear();
  c->requestIs(request(2));
  c->requestIs(c->request());
  EXPECT_TRUE(rec.events.empty());
  c->requestIs(request(2, true));  // differs only in blocking
  EXPECT_EQ(rec.log, (std::vector<std::string>{"pub 259"}));
  EXPECT_TRUE(c->request().blocking());
  // The version is already 1 after the wrap above, so the log still holds just the event from the
  // request change.
  c->configVersionIs(1);
  EXPECT_EQ(rec.events.size(), 1u);
  c->publisher()->subscriberDel(&rec);
}

// --------------------------------------------------------------- status

TEST(CmicDmaRequestStatus, SettersPublishOnlyChanges) {
  auto dir = CmicDmaRequestStatusDir::CmicDmaRequestStatusDirIs(Dulo::String("status"));
  auto s = dir->statusIs(key("a", 1), 3);
  EXPECT_EQ(s->statusVersion(), 3u);
  EXPECT_EQ(s->result(), CmicDmaOperResult::dmaNotStarted);
  EXPECT_EQ(s->startTime(), Dulo::Duration(0));
  Recorder rec;
  s->publisher()->subscriberIs(&rec);
  // The version is an argument, not part of the key: the same one is silent, and another one
  // updates the existing entry, published there as attribute 131.
  EXPECT_EQ(dir->statusIs(key("a", 1), 3), s);
  EXPECT_TRUE(rec.events.empty());
  EXPECT_EQ(dir->statusIs(key("a", 1), 4), s);
  EXPECT_EQ(rec.log, (std::vector<std::string>{"pub 131"}));
  rec.clear();
  s->startTimeIs(Dulo::Duration(0));
  EXPECT_TRUE(rec.events.empty());
  double nan = std::numeric_limits<double>::quiet_NaN();
  // NaN compares unequal to itself, so setting it twice counts as two changes and publishes twice,
  // unlike the repeated 0 before it.
  s->startTimeIs(Dulo::Duration(nan));
  s->startTimeIs(Dulo::Duration(nan));
  EXPECT_EQ(rec.log, (std::vector<std::string>{"pub 132", "pub 132"}));
  rec.clear();
  // The result is already dmaNotStarted, so of these two calls only the second publishes.
  s->resultIs(CmicDmaOperResult::dmaNotStarted);
  s->resultIs(CmicDmaOperResult::dmaOk);
  EXPECT_EQ(rec.log, (std::vector<std::string>{"pub 133"}));
  s->publisher()->subscriberDel(&rec);
  EXPECT_EQ(dir->statusDel(key("a", 1)), s);
  EXPECT_FALSE(dir->statusDel(key("a", 1)));
}

// ---------------------------------------------------- through the runtime

TEST(VedeCmicDmaTypes, DirectoriesThroughTheRuntime) {
  // Taken before anything is created. The inner block releases the directory, the child and the
  // pointers to them before the final comparison, which would otherwise count them as still in
  // use.
  auto slab = ObSlab::stats();
  {
    auto t = typeNamed("Hardware::Vede::CmicDmaRequestConfigDir");
    int args = 0;
    EXPECT_THROW(t.interface().newEntityForDir(Dulo::String("d"), &args), Dulo::Exception);
    EXPECT_EQ(ObSlab::stats().bytesInUse, slab.bytesInUse);  // refused before allocating
    auto dir = t.interface().newEntityForDir(Dulo::String("dma0"), nullptr);
    ASSERT_TRUE(dir);
    EXPECT_EQ(dir->typeData(), t);
    Dulo::String name;
    EXPECT_EQ(inspect(t, &name, dir.ptr(), 154, I::opCall), 0);
    EXPECT_EQ(name, Dulo::String("dma0"));

    auto k = key("q", 2);
    auto r = request(3);
    // Setting the collection attribute creates a child from its constructor arguments, key first
    // and then request; the new child comes back through the output.
    void* ctor[] = {&k, &r};
    Dulo::Ptr<Dulo::Node> child;
    EXPECT_EQ(inspect(t, &child, dir.ptr(), 258, I::opSet, nullptr, ctor), 0);
    ASSERT_TRUE(child);
    Dulo::Ptr<Dulo::Node> found;
    EXPECT_EQ(inspect(t, &found, dir.ptr(), 258, I::opGet, &k), 0);
    EXPECT_EQ(found, child);
    auto configType = typeNamed("Hardware::Vede::CmicDmaRequestConfig");
    CmicDmaRequest stored;
    EXPECT_EQ(inspect(configType, &stored, child.ptr(), 259, I::opGet), 0);
    EXPECT_EQ(stored, r);
    std::uint32_t version = 7;
    EXPECT_EQ(inspect(configType, nullptr, child.ptr(), 260, I::opSet, nullptr, &version), 0);
    EXPECT_EQ(static_cast<CmicDmaRequestConfig*>(child.ptr())->configVersion(), 7u);
    auto other = key("none", 0);
    // A missing key is a success with a null result here. The output still held the child from the
    // previous get, so it must be overwritten, not left alone.
    EXPECT_EQ(inspect(t, &found, dir.ptr(), 258, I::opGetOptional, &other), 0);
    EXPECT_FALSE(found);
    EXPECT_EQ(inspect(t, &found, dir.ptr(), 258, I::opDel, &k), 0);
    EXPECT_EQ(found, child);
  }
  EXPECT_EQ(ObSlab::stats().bytesInUse, slab.bytesInUse);
}

TEST(VedeCmicDmaTypes, Module) {
  auto const& m = vedeCmicDmaTypesModule;
  // The counts 9 and 32 agree with the table below: nine types whose attribute counts add up to
  // 32.
  expectModule(m, 9, 32, {{&m, 1}, {&m, 0}, {&m, 4}, {&m, 5}, {&m, 3}, {&m, 7}, {&m, 2}});
  struct TypeCase {
    char const* name;
    std::uint32_t bits;
    std::uint16_t attrs, base;
    bool byName, iterator;
  } types[] = {
      {"Hardware::Vede::CmicDmaOperation", 0x10025, 2, TypeRecord::kBaseEnum, false, false},
      {"Hardware::Vede::CmicDmaOperResult", 0x10025, 7, TypeRecord::kBaseEnum, false, false},
      {"Hardware::Vede::CmicSbusAddr", 0x10401, 2, TypeRecord::kBaseNone, false, false},
      {"Hardware::Vede::CmicDmaRequestKey", 0x1, 4, TypeRecord::kBaseNone, false, false},
      {"Hardware::Vede::CmicDmaRequest", 0x1, 6, TypeRecord::kBaseNone, false, false},
      {"Hardware::Vede::CmicDmaRequestConfig", 0x40, 3, TypeRecord::kBaseEntity, false, false},
      {"Hardware::Vede::CmicDmaRequestConfigDir", 0x40, 2, TypeRecord::kBaseEntity, true, true},
      {"Hardware::Vede::CmicDmaRequestStatus", 0x40, 4, TypeRecord::kBaseNode, false, false},
      {"Hardware::Vede::CmicDmaRequestStatusDir", 0x40, 2, TypeRecord::kBaseEntity, true, true},
  };
  // Rows are matched to types by index, so their order has to follow the module's. Creation by
  // name and an iterator belong to the two directory types alone.
  for (std::uint16_t i = 0; i < 9; ++i) {
    Vorl::VorlType t{&m, i};
    EXPECT_EQ(t.name(), types[i].name);
    expectType(t, types[i].bits, types[i].attrs, types[i].base);
    EXPECT_EQ(t.interface().newEntityForDir != nullptr, types[i].byName) << t.name();
    EXPECT_EQ(t.interface().iterator != nullptr, types[i].iterator) << t.name();
  }
  auto addr = typeNamed("Hardware::Vede::CmicSbusAddr");
  expectAttr(addr, 2, "value", 0x1C00, 0x6201);
  expectAttr(addr, 3, "addr", 0x1800, 0);
  auto k = typeNamed("Hardware::Vede::CmicDmaRequestKey");
  expectAttr(k, 2, "name", 0x2C00, 0x4201);
  expectAttr(k, 4, "hash", 0x0810, 0);
  auto req = typeNamed("Hardware::Vede::CmicDmaRequest");
  expectAttr(req, 7, "blocking", 0x1C00, 0x0201);
  EXPECT_EQ(refName(m, recordOf(req, 4).valueType), "Hardware::Vede::CmicSbusAddr");
  auto config = typeNamed("Hardware::Vede::CmicDmaRequestConfig");
  expectAttr(config, 258, "key", 0x2C00, 0x4201);
  expectAttr(config, 259, "request", 0x5C00, 0x4201);
  expectAttr(config, 260, "configVersion", 0x5C00, 0x0201);
  auto dir = typeNamed("Hardware::Vede::CmicDmaRequestConfigDir");
  expectAttr(dir, 154, "nameString", 0x0810, 0);
  expectAttr(dir, 258, "requestConfig", 0x5D21, 0x0201);
  // For this collection the extra field is an offset into the attribute names, leading to the
  // child attribute that supplies the key. In the enumerator records above the same field holds
  // the enumerator's number.
  EXPECT_EQ(std::string_view(m.attrNames + recordOf(dir, 258).extra), "key");
  expectArgs(m, dir.record().ctorList, {{"name", "Dulo::String"}});
  expectArgs(m, config.record().ctorList,
             {{"key", "Hardware::Vede::CmicDmaRequestKey"}, {"request", "Hardware::Vede::CmicDmaRequest"}});
  auto status = typeNamed("Hardware::Vede::CmicDmaRequestStatus");
  expectAttr(status, 131, "statusVersion", 0x5C00, 0x4201);
  expectAttr(status, 132, "startTime", 0x5C00, 0x0201);
  EXPECT_EQ(recordOf(status, 132).valueType, -26);
  EXPECT_EQ(refName(m, recordOf(status, 133).valueType), "Hardware::Vede::CmicDmaOperResult");
  // Checked while compiling: the map's hash constant selects the argument type for lookups, so a
  // constant that selects another type stops the build.
  static_assert(std::is_same_v<CmicDmaRequestStatusDir::StatusColl::Arg,
                               Vorl::HashHelper::KeyAndRhashLegacy>);
}

}  // namespace
