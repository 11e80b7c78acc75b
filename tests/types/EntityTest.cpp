// The entity pattern: parent links of created members, the directory's name,
// creation by name and the publisher that outlives the collections.
#include <cstring>

#include <gtest/gtest.h>

#include "GenTestTypes.gen.h"
#include "Recorder.h"
#include "platform/ObSlab.h"

namespace {

using namespace Dulo::Inspect;
using GenTest::Folder;
using GenTest::Item;

// The removed item can still be read because item holds its own reference; itemsDel hands back the
// same object and clears its link to the folder.
TEST(Entity, MembersGetAndLoseTheirParent) {
  auto folder = Folder::FolderIs("root");
  EXPECT_EQ(folder->name(), "root");
  auto item = folder->itemsIs(1, 10);
  EXPECT_EQ(item->parent(), folder.ptr());
  EXPECT_EQ(item->note(), 10u);
  EXPECT_EQ(folder->useCount(), 1u);  // the parent link does not count
  auto removed = folder->itemsDel(1);
  EXPECT_EQ(removed, item);
  EXPECT_EQ(item->parent(), nullptr);
}

// With key 2 already present, the second itemsIs returns the same object and passes 5 to its
// setter, so note goes from 1 to 5.
TEST(Entity, ExistingMemberTakesFurtherArgumentsThroughItsSetter) {
  auto folder = GenTest::folderFactory("f");
  auto item = folder->itemsIs(2, 1);
  TestSupport::Recorder rec;
  // Subscribing after the creation means the single expected event can only come from the second
  // itemsIs.
  item->publisher()->subscriberIs(&rec);
  EXPECT_EQ(folder->itemsIs(2, 5), item);
  EXPECT_EQ(item->note(), 5u);
  ASSERT_EQ(rec.events.size(), 1u);
  EXPECT_EQ(rec.events[0].attr, 259);
  // The recorder is declared last and so destroyed first, while the item still lives; it must be
  // unsubscribed before that.
  item->publisher()->subscriberDel(&rec);
}

TEST(Entity, DestructionPublishesEachRemovalBeforeThePublisherGoes) {
  // Recorder and kept pointer stand outside the block so that both outlive the folder and can be
  // examined after its destruction.
  TestSupport::Recorder rec;
  Dulo::Ptr<Item> kept;
  {
    auto folder = Folder::FolderIs("d");
    folder->publisher()->subscriberIs(&rec);
    folder->itemsIs(1, 0);
    folder->itemsIs(2, 0);
    kept = folder->items(1);
    // Drops whatever the two insertions published, leaving the log to destruction alone.
    rec.clear();
  }
  // Two members give two removals, and "gone" comes last: the publisher must still work while the
  // collection is emptied.
  EXPECT_EQ(rec.log, (std::vector<std::string>{"pub 258", "pub 258", "gone"}));
  EXPECT_EQ(kept->parent(), nullptr);
}

TEST(Entity, CreationByNameAndTheNameAttribute) {
  auto type = Vorl::TypeRegistry::instance().type("GenTest::Folder");
  ASSERT_NE(type.interface().newEntityForDir, nullptr);
  auto folder = type.interface().newEntityForDir("byName", nullptr);
  ASSERT_TRUE(folder);
  EXPECT_EQ(folder->typeData(), type);
  Dulo::String name;
  // The name answers to opCall and not to opGet, since it is reflected as a function.
  EXPECT_EQ(Vorl::Generic::inspect(*folder, 154, opCall, &name), resultDone);
  EXPECT_EQ(name, "byName");
  EXPECT_EQ(Vorl::Generic::inspect(*folder, 154, opGet, &name), resultUnsupported);
  auto const& rec = type.module->attrs[type.record().firstAttr];
  EXPECT_EQ(rec.id, 154);
  EXPECT_EQ(rec.flags, 0x0810);
  EXPECT_EQ(rec.valueType, -18);
  EXPECT_EQ(type.record().base, TypeRecord::kBaseEntity);
}

TEST(Entity, CreationByNameWithArgumentsRaisesBeforeAllocating) {
  auto type = Vorl::TypeRegistry::instance().type("GenTest::Folder");
  // Creates a folder so that the tracker exists before it is dereferenced; the temporary is
  // released before the counters are read.
  Folder::FolderIs("tracker exists");
  auto allocations = Folder::memAllocationTracker_->allocations.load();
  auto slab = ObSlab::stats().slabAllocs;
  int arg = 0;
  // A non-null argument pointer is enough to be refused, and the unchanged counters below show
  // that no memory was taken first.
  EXPECT_THROW(type.interface().newEntityForDir("x", &arg), Dulo::InvalidArgumentException);
  EXPECT_EQ(Folder::memAllocationTracker_->allocations, allocations);
  EXPECT_EQ(ObSlab::stats().slabAllocs, slab);
}

TEST(Entity, LayoutPublisherThenNameThenAttributes) {
  auto folder = Folder::FolderIs("n");
  auto const* base = reinterpret_cast<unsigned char const*>(folder.ptr());
  // After the entity base (vtable, count, parent link) comes the publisher,
  // whose word is 1 at construction.
  std::uintptr_t word;
  // Copying the bytes avoids reading the publisher through a pointer of an unrelated type.
  std::memcpy(&word, base + sizeof(Vorl::Entity), sizeof word);
  EXPECT_EQ(word, 1u);
  // Then the name, one word, then the collection.
  auto const* name =
      reinterpret_cast<Dulo::String const*>(base + sizeof(Vorl::Entity) + sizeof(Dulo::Publisher));
  EXPECT_EQ(*name, "n");
#if defined(__i386__)
  // Three words of 4 bytes each.
  EXPECT_EQ(sizeof(Vorl::Entity), 12u);
  // A directory: base, publisher, name and one map; 36 bytes report alignment 4.
  EXPECT_EQ(sizeof(Folder), 36u);
  EXPECT_EQ(Folder::memAllocationTracker_->lastAlignment, 4u);
#endif
}

}  // namespace
