// The metrics counters: one count per name and writer, at a stable address,
// shared by every owner that asks for the same name.
#include <gtest/gtest.h>

#include <string>

#include "platform/Pelk.h"

namespace {

TEST(Pelk, StandardWriterAndSharedCounts) {
  Pelk::Writer* w = Pelk::Detail::writerStandard(Pelk::Detail::defaultPelkNameHelper(), 245);
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w, Pelk::Detail::writerStandard(Pelk::Detail::defaultPelkNameHelper(), 245));
  EXPECT_EQ(w->schema(), 245u);
  std::uint64_t* is = w->counter("pelkTestEntryIs");
  std::uint64_t* del = w->counter("pelkTestEntryDel");
  EXPECT_NE(is, del);
  EXPECT_EQ(*is, 0u);
  *is += 2;
  // Many later names leave the first addresses valid.
  for (int i = 0; i < 1000; ++i) w->counter(Dulo::String("pelkTestMore" + std::to_string(i)));
  EXPECT_EQ(w->counter("pelkTestEntryIs"), is);
  EXPECT_EQ(*w->find("pelkTestEntryIs"), 2u);
  EXPECT_EQ(w->find("pelkTestNever"), nullptr);
  EXPECT_NE(Pelk::Detail::writerStandard("other", 245), w);
}

}  // namespace
