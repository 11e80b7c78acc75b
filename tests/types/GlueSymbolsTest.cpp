// The reflection glue as the type runtime reaches it: by the addresses in
// the type modules' interface records and in the iterator callback records
// that the types' iterators hand out, for every unit of the library. Each
// must start a symbol the library exports, named as a member of
// Dulo::HideMe<T> for the type T it serves, or the runtime's own where the
// runtime serves the type (enumerations, the generic node and entity
// interfaces).
#include <cxxabi.h>
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "Varo/helpers/SharedDir.h"
#include "platform/Vorl.h"
#include "support/LibrarySymbols.h"
#include "support/UnitModules.h"
#include "tables/SubIntfOutLifVaroTypes/SubIntfOutLifVaroTypes.gen.h"
#include "types/BridgingCommonTypes/BridgingCommonTypes.h"
#include "types/CosToTcProfileTypes/CosToTcProfileTypes.h"

namespace {

// The demangled name of the symbol that starts at `p`, without its
// parameter list; a text saying what is wrong when none starts there or,
// for a function, when the library does not export it.
std::string nameAt(void const* p, bool function = true) {
  Dl_info info{};
  if (!dladdr(p, &info) || !info.dli_sname) return "<no symbol>";
  std::string mangled = info.dli_sname;
  if (info.dli_saddr != p) return "<inside " + mangled + ">";
  if (function && LibrarySymbols::definedInLibrary(mangled.c_str()) != p)
    return "<not exported: " + mangled + ">";
  int status = 0;
  char* d = abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status);
  std::string name = status == 0 && d ? d : mangled;
  std::free(d);
  return name.substr(0, name.find('('));
}

template <class F>
std::string nameOf(F* f) {
  return f ? nameAt(reinterpret_cast<void const*>(f)) : "null";
}

void checkIteratorCallbacks(Vorl::VorlType type, void* object, std::string const& hide) {
  auto const& t = type.record();
  void const* first = nullptr;
  for (unsigned i = t.firstAttr; i < unsigned(t.firstAttr) + t.numAttrs; ++i) {
    using Dulo::Inspect::AttrRecord;
    // Bit 0 also marks the functions that return nothing.
    auto const flags = type.module->attrs[i].flags;
    if (!(flags & AttrRecord::kCollection) || (flags & AttrRecord::kFunction)) continue;
    auto field = Dulo::FieldDescriptor::of(type.module, static_cast<std::uint16_t>(i));
    void const* record = nullptr;
    void* it = type.interface().iterator(object, nullptr, field, &record);
    ASSERT_NE(record, nullptr) << hide << " attribute " << type.module->attrs[i].id;
    auto const& cb = *static_cast<Dulo::Inspect::IteratorCallbacks const*>(record);
    EXPECT_EQ(nameOf(cb.iterObj), hide + "::iterObj");
    EXPECT_EQ(nameOf(cb.iterKey), hide + "::iterKey");
    EXPECT_EQ(nameOf(cb.iterNonnull), hide + "::iterNonnull");
    EXPECT_EQ(nameOf(cb.iterInc), hide + "::iterInc");
    EXPECT_EQ(nameOf(cb.iterDel), hide + "::iterDel");
    cb.iterDel(field, it);
    // One record per type, whatever collection it iterates.
    if (first) {
      EXPECT_EQ(record, first) << hide;
    }
    first = record;
  }
  EXPECT_NE(first, nullptr) << hide << " iterates no collection";
}

// An object of an iterating node type that has neither creation by name
// nor construction from an empty argument list: one its parent creates.
Dulo::Ptr<Dulo::Node> makeNode(std::string_view name) {
  using namespace Hardware::Vede;
  using namespace Halite;
  if (name == "Hardware::Vede::FidClassInfo") return Dulo::ptrIsImpl<FidClassInfo>(Bridging::Fid());
  if (name == "Halite::CosToTcProfileToIntf")
    return Dulo::ptrIsImpl<CosToTcProfileToIntf>(Qos::CosToTcProfileName());
  if (name == "Halite::CosToTcProfileCoreConfig")
    return Dulo::ptrIsImpl<CosToTcProfileCoreConfig>(SystemCoreId());
  if (name == "Halite::CosToTcProfileCoreStatus")
    return Dulo::ptrIsImpl<CosToTcProfileCoreStatus>(SystemCoreId());
  if (name == "Hardware::Vede::SubIntfGlobalOutLifMap")
    return Dulo::ptrIsImpl<SubIntfGlobalOutLifMap>(Obnet::IntfId());
  if (name == "Hardware::Vede::SubIntfLocalOutLifMap")
    return Dulo::ptrIsImpl<SubIntfLocalOutLifMap>(LocalOutLifKey());
  return nullptr;
}

// Every word of every interface record of the module (the data words by
// name only: a test program may hold its own copy of the runtime's inline
// tables), and the iterator callbacks of every type that iterates.
void checkModule(char const* exportName) {
  SCOPED_TRACE(exportName);
  auto const* m = static_cast<Dulo::ModuleInspectData const*>(dlsym(RTLD_DEFAULT, exportName));
  ASSERT_NE(m, nullptr);
  using Dulo::Inspect::TypeRecord;
  for (std::uint16_t i = 0; i < m->numTypes(); ++i) {
    Vorl::VorlType type{m, i};
    std::string const name(type.name());
    std::string const hide = "Dulo::HideMe<" + name + ">";
    SCOPED_TRACE(name);
    auto const& f = type.interface();
    EXPECT_EQ(f.reserved, nullptr);
    if (type.record().base == TypeRecord::kBaseEnum) {
      std::string const runtime = "Dulo::Inspect::InspectEnumFnTable<unsigned char>";
      EXPECT_EQ(nameAt(f.operations, false), runtime + "::fnTable");
      EXPECT_EQ(nameOf(f.inspectOperation), runtime + "::inspectOperation");
      for (void const* none : {reinterpret_cast<void const*>(f.newEntityForDir),
                               reinterpret_cast<void const*>(f.constructFromCtorArgs),
                               reinterpret_cast<void const*>(f.iterator)})
        EXPECT_EQ(none, nullptr);
      continue;
    }
    std::string const ops = nameAt(f.operations, false);
    if (type.record().typeBits() & 0x40) {
      std::string const generic = "Vorl::GenericIfImpl::GenericIfPtrInterfaceMethods<";
      EXPECT_TRUE(ops == generic + "Dulo::Node>::vtable_" || ops == generic + "Vorl::Entity>::vtable_")
          << ops;
    } else {
      EXPECT_EQ(ops.rfind("Dulo::Inspect::InspectAtomicFnTable<" + name + ", ", 0), 0u) << ops;
    }
    EXPECT_EQ(nameOf(f.inspectOperation), hide + "::inspectOperation");
    if (f.newEntityForDir) {
      EXPECT_EQ(nameOf(f.newEntityForDir), hide + "::newEntityForDir");
    }
    if (f.constructFromCtorArgs) {
      EXPECT_EQ(nameOf(f.constructFromCtorArgs), hide + "::genericIfConstructFromCtorArgs");
    }
    if (!f.iterator) continue;
    EXPECT_EQ(nameOf(f.iterator), hide + "::genericIfIterator");
    // An object to iterate: a value type's default value; a node or entity
    // created by name, from an empty constructor-argument list, or by
    // makeNode.
    if (!(type.record().typeBits() & 0x40)) {
      Vorl::GenericValue value(type);
      checkIteratorCallbacks(type, value.data(), hide);
      continue;
    }
    Dulo::Ptr<Dulo::Node> node;
    if (f.newEntityForDir)
      node = f.newEntityForDir(Dulo::String("glue"), nullptr);
    else if (f.constructFromCtorArgs && type.record().ctorList == 0)
      node = Vorl::Generic::create(type);
    else
      node = makeNode(name);
    ASSERT_TRUE(node) << "no object to iterate";
    checkIteratorCallbacks(type, static_cast<Dulo::Node*>(node.ptr()), hide);
  }
}

class GlueSymbols : public VaroTest::SharedDir {};

TEST_F(GlueSymbols, ValueTypeUnits) {
  for (char const* module : UnitModules::kValueTypeUnits) checkModule(module);
}

TEST_F(GlueSymbols, TableUnits) {
  for (char const* module : UnitModules::kTableUnits) checkModule(module);
}

}  // namespace
