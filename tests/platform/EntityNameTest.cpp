// Entity names and paths, and the readable names of types.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/Vorl.h"
#include "platform/VorlSharedMem.h"

namespace {

struct Named : Vorl::Entity {
  explicit Named(char const* n) : name(n) {}
  Dulo::String entityName() const override { return name; }
  Vorl::VorlType typeData() const override { return {}; }
  Dulo::String name;
};

struct Unnamed : Vorl::Entity {
  Vorl::VorlType typeData() const override { return {}; }
};

}  // namespace

namespace Outer::Inner {
struct Sample {};
}  // namespace Outer::Inner

namespace {

TEST(EntityName, FetchNameAnswersTheEntitysOwnName) {
  Named t1("t1");
  EXPECT_EQ(Vorl::fetchName(&t1), "t1");
  Unnamed u;
  EXPECT_EQ(Vorl::fetchName(&u), "");
}

// The full path runs from the topmost ancestor down, without a leading
// slash, and follows the parent link as it stands at the call.
TEST(EntityName, FullNameJoinsTheAncestorsWithoutLeadingSlash) {
  Named root("root"), mid("mid"), leaf("t1");
  struct Case {
    char const* what;
    std::vector<Vorl::Entity*> chain;  // parent of each entity in order: leaf's, mid's
    char const* expected;
  };
  Case const cases[] = {
      {"no parent", {nullptr, nullptr}, "t1"},
      {"one parent", {&mid, nullptr}, "mid/t1"},
      {"two ancestors", {&mid, &root}, "root/mid/t1"},
  };
  for (auto const& c : cases) {
    mid.parentIs(c.chain[1]);
    leaf.parentIs(c.chain[0]);
    EXPECT_EQ(VorlSharedMem::Util::fullName(&leaf), c.expected) << c.what;
  }
  leaf.parentIs(nullptr);
  mid.parentIs(nullptr);
}

TEST(EntityName, DemangleGivesTheQualifiedClassName) {
  int status = -1;
  EXPECT_EQ(Vorl::demangleStdString(typeid(Outer::Inner::Sample), &status), "Outer::Inner::Sample");
  EXPECT_EQ(status, 0);
  EXPECT_EQ(Vorl::demangleStdString(typeid(int), nullptr), "int");
}

}  // namespace
