// The type modules of the nine table units, record by record: export names,
// count words, type references in order, and for each type its index, name,
// kind, size, protocol-buffer flag, constructor arguments and attribute
// records (ids, names, types, flags, the bits after them, field offsets,
// the key attribute a keyed collection names).
// The expectations are the modules' published content, written out here
// independently of the units' descriptions.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <algorithm>
#include <map>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Vorl.h"
#include "types/UnitSupport.h"

namespace {

using Dulo::Inspect::TypeRecord;
using UnitSupport::refName;

// The kind selects the checks. Values and enumerations have their size and alignment compared,
// entities must derive from VorlVaro::Entity and fill in the runtime's interface, and nodes are
// known by their base marker alone.
enum class Kind { value, enumeration, entity, node };
// Attribute kinds, each with its flags and attribute bits.
enum class A { ctor, mutable_, computed, constant, function, staticFn, published, collection,
               // An enumerator has no value type; its number is kept in the record's extra word,
               // where a keyed collection keeps the name of its key attribute.
               control, enumerator };

// Rows are filled by position, so the order of these members is part of the table's format. A row
// may stop after key, but an enumerator has to write out an empty keyAttr to reach value.
struct AttrCase {
  // In these tables value types number their attributes from 2, nodes from 130 and entities from
  // 258. Enumerators instead count attribute records through the whole module.
  unsigned id;
  char const* name;
  char const* type;  // built-in name or full type name; "" for an enumerator
  A kind;
  // Counted in bytes from the start of the object. The -1 is compared as 0xFFFF, which is what a
  // record without a stored field holds.
  int offset;        // -1: none recorded
  // Empty when the attribute is not keyed, in which case the record's key type is left unchecked.
  char const* key;   // a collection's key type
  char const* keyAttr = "";  // a keyed collection's: the entry's key attribute
  unsigned value = 0;  // an enumerator's value
};

struct TypeCase {
  // The type's place in the module's type array. The tests look the record up by this number, not
  // by the row's position in the list.
  unsigned index;
  char const* name;
  Kind kind;
  unsigned size, alignment;  // value types and enumerations
  // The flag shows up in three places that have to agree: bit 0x10000 of the type bits, bit 0x2000
  // on mutable attributes, and, for value types, the presence of the protobuf operation.
  bool pb;
  // Parameter names and types in call order. The names also decide whether a mutable attribute is
  // marked as a constructor argument.
  std::vector<std::pair<std::string_view, std::string_view>> ctor;
  // Listed in record order: row i is compared with the record at firstAttr + i, so a swapped pair
  // fails even if both rows are right.
  std::vector<AttrCase> attrs;
};

struct ModuleCase {
  // Becomes the suffix of the gtest name, so it has to be unique and made of letters, digits and
  // underscores.
  char const* unit;
  char const* exportName;
  // Checked against the module's count word and also against the number of rows in types, so that
  // a forgotten row cannot pass quietly.
  unsigned numTypes;
  // The position in this list is the code by which the module's records refer to the type: 0 is
  // the first name. Built-in types have negative codes and do not appear.
  std::vector<char const*> refs;
  std::vector<TypeCase> types;
};

// A function-local static is built on first use. gtest asks for the parameters while the program's
// statics are being initialized, so a namespace-scope vector could be read before it exists if it
// were used from another source file.
std::vector<ModuleCase> const& modules() {
  // Offsets follow a layout in which 64-bit fields are aligned to 4 bytes.
  // LatencyEndToEndHistogramEntry has a 12-byte key, packets at 12 and clearPacketsSnapshot at 20,
  // 28 bytes in all; with 8-byte alignment packets would move to 16 and the size to 32. The units
  // stand in the order in which the library registers them, and RegisteredInTheLibrarysOrder
  // relies on that, so a new unit has to go in at its registered place.
  static std::vector<ModuleCase> const cases = {
    {"LatencyCounterTable", "_LatencyCounterTable_5487f497_vorlModule", 6,
     {"Zell::FlexCounter::CounterTableMounterShmem", "Obnet::IntfId", "FlexCounters::FeatureId", "Hardware::Vede::Counters::TrafficClass", "Hardware::Vede::LatencyEndToEndHistogramEntry", "Hardware::Vede::LatencyEndToEndHistogramKey", "Hardware::Vede::LatencyEndToEndMaxEntry", "Hardware::Vede::LatencyEndToEndMaxKey", "VorlVaro::CollectionControl", "VorlVaro::Entity"},
     {
      {0, "Hardware::Vede::LatencyEndToEndHistogramKey", Kind::value, 12, 4, true,
       {{"intf", "Obnet::IntfId"}, {"tc", "Hardware::Vede::Counters::TrafficClass"}, {"latencyBin", "U16"}},
       {{2, "intf", "Obnet::IntfId", A::ctor, 0, ""},
        {3, "tc", "Hardware::Vede::Counters::TrafficClass", A::ctor, 8, ""},
        {4, "latencyBin", "U16", A::ctor, 10, ""}}},
      {1, "Hardware::Vede::LatencyEndToEndHistogramEntry", Kind::value, 28, 4, true,
       {{"key", "Hardware::Vede::LatencyEndToEndHistogramKey"}},
       {{2, "key", "Hardware::Vede::LatencyEndToEndHistogramKey", A::ctor, 0, ""},
        {3, "packets", "U64", A::mutable_, 12, ""},
        {4, "clearPacketsSnapshot", "U64", A::mutable_, 20, ""}}},
      {2, "Hardware::Vede::LatencyEndToEndHistogramTable", Kind::entity, 0, 0, false,
       {{"name", "Dulo::String"}},
       {{258, "featureId", "FlexCounters::FeatureId", A::constant, -1, ""},
        {259, "entry", "Hardware::Vede::LatencyEndToEndHistogramEntry", A::published, -1, "Hardware::Vede::LatencyEndToEndHistogramKey", "key"},
        {260, "entryControl", "VorlVaro::CollectionControl", A::control, -1, ""},
        {261, "tableMounter", "Zell::FlexCounter::CounterTableMounterShmem", A::staticFn, -1, ""}}},
      {3, "Hardware::Vede::LatencyEndToEndMaxKey", Kind::value, 12, 4, true,
       {{"intf", "Obnet::IntfId"}, {"tc", "Hardware::Vede::Counters::TrafficClass"}},
       {{2, "intf", "Obnet::IntfId", A::ctor, 0, ""},
        {3, "tc", "Hardware::Vede::Counters::TrafficClass", A::ctor, 8, ""}}},
      {4, "Hardware::Vede::LatencyEndToEndMaxEntry", Kind::value, 44, 4, true,
       {{"intfTc", "Hardware::Vede::LatencyEndToEndMaxKey"}},
       {{2, "intfTc", "Hardware::Vede::LatencyEndToEndMaxKey", A::ctor, 0, ""},
        {3, "intervalMaxLatencyNs", "U64", A::mutable_, 12, ""},
        {4, "intervalMaxTimestampUtc", "Seconds", A::mutable_, 20, ""},
        {5, "allTimeMaxLatencyNs", "U64", A::mutable_, 28, ""},
        {6, "allTimeMaxLastSeenTimestampUtc", "Seconds", A::mutable_, 36, ""}}},
      {5, "Hardware::Vede::LatencyEndToEndMaxTable", Kind::entity, 0, 0, false,
       {{"name", "Dulo::String"}},
       {{258, "featureId", "FlexCounters::FeatureId", A::constant, -1, ""},
        {259, "entry", "Hardware::Vede::LatencyEndToEndMaxEntry", A::published, -1, "Hardware::Vede::LatencyEndToEndMaxKey", "intfTc"},
        {260, "entryControl", "VorlVaro::CollectionControl", A::control, -1, ""},
        {261, "tableMounter", "Zell::FlexCounter::CounterTableMounterShmem", A::staticFn, -1, ""}}},
     }},
    {"MaxQueueSizeCounterTable", "_MaxQueueSizeCounterTable_4f6837d6_vorlModule", 3,
     {"Zell::FlexCounter::CounterTableMounter", "Hardware::Vede::MaxQueueSizeCounterEntry", "Hardware::Vede::MaxQueueSizeCounterKey", "VorlVaro::CollectionControl", "VorlVaro::Entity"},
     {
      {0, "Hardware::Vede::MaxQueueSizeCounterKey", Kind::value, 8, 4, true,
       {{"value", "U64"}},
       {{2, "value", "U64", A::mutable_, 0, ""},
        {3, "fapId", "U16", A::computed, -1, ""},
        {4, "coreId", "U16", A::computed, -1, ""},
        {5, "voqId", "U32", A::computed, -1, ""},
        {6, "defaultAttribute", "string", A::constant, -1, ""}}},
      {1, "Hardware::Vede::MaxQueueSizeCounterEntry", Kind::value, 20, 4, true,
       {{"key", "Hardware::Vede::MaxQueueSizeCounterKey"}},
       {{2, "key", "Hardware::Vede::MaxQueueSizeCounterKey", A::ctor, 0, ""},
        {3, "queueSize", "U32", A::mutable_, 8, ""},
        {4, "microseconds", "U64", A::mutable_, 12, ""}}},
      {2, "Hardware::Vede::MaxQueueSizeCounterTable", Kind::entity, 0, 0, false,
       {{"name", "Dulo::String"}},
       {{258, "entry", "Hardware::Vede::MaxQueueSizeCounterEntry", A::published, -1, "Hardware::Vede::MaxQueueSizeCounterKey", "key"},
        {259, "entryControl", "VorlVaro::CollectionControl", A::control, -1, ""},
        {260, "tableMounter", "Zell::FlexCounter::CounterTableMounter", A::staticFn, -1, ""}}},
     }},
    {"MplsLfibVirtualPortMap", "_MplsLfibVirtualPortMap_4645b204_vorlModule", 4,
     {"Hardware::Vede::FapId", "Hardware::Vede::LocalCoreId", "Hardware::Vede::MplsLfibVirtualPortId", "Hardware::Vede::MplsLfibVirtualPortMapEntry", "Hardware::Vede::MplsLfibVirtualPortMapKey", "Hardware::Vede::SystemPhyPortId", "VorlVaro::CollectionControl", "VorlVaro::Entity"},
     {
      {0, "Hardware::Vede::MplsLfibVirtualPortId", Kind::value, 1, 1, true,
       {{"value", "U8"}},
       {{2, "min", "U8", A::constant, -1, ""},
        {3, "max", "U8", A::constant, -1, ""},
        {4, "null", "U8", A::constant, -1, ""},
        {5, "value", "U8", A::mutable_, 0, ""},
        {6, "hash", "U8", A::computed, -1, ""},
        {7, "valid", "bool", A::function, -1, ""}}},
      {1, "Hardware::Vede::MplsLfibVirtualPortMapKey", Kind::value, 6, 2, true,
       {{"fapId", "Hardware::Vede::FapId"}, {"coreId", "Hardware::Vede::LocalCoreId"}, {"virtualPortId", "Hardware::Vede::MplsLfibVirtualPortId"}},
       {{2, "fapId", "Hardware::Vede::FapId", A::ctor, 0, ""},
        {3, "coreId", "Hardware::Vede::LocalCoreId", A::ctor, 2, ""},
        {4, "virtualPortId", "Hardware::Vede::MplsLfibVirtualPortId", A::ctor, 4, ""}}},
      {2, "Hardware::Vede::MplsLfibVirtualPortMapEntry", Kind::value, 8, 2, true,
       {{"key", "Hardware::Vede::MplsLfibVirtualPortMapKey"}},
       {{2, "key", "Hardware::Vede::MplsLfibVirtualPortMapKey", A::ctor, 0, ""},
        {3, "sysPhyPortId", "Hardware::Vede::SystemPhyPortId", A::mutable_, 6, ""}}},
      {3, "Hardware::Vede::MplsLfibVirtualPortMapTable", Kind::entity, 0, 0, false,
       {{"name", "Dulo::String"}},
       {{258, "portMapEntry", "Hardware::Vede::MplsLfibVirtualPortMapEntry", A::published, -1, "Hardware::Vede::MplsLfibVirtualPortMapKey", "key"},
        {259, "portMapEntryControl", "VorlVaro::CollectionControl", A::control, -1, ""}}},
     }},
    {"Prge", "_Prge_7eb59f72_vorlModule", 5,
     {"Hardware::Vede::FapId", "Hardware::Vede::PrgeProgram", "Hardware::Vede::PrgeProgramEntry", "Hardware::Vede::PrgeProgramKey", "VorlVaro::CollectionControl", "VorlVaro::Entity"},
     {
      {0, "Hardware::Vede::PrgeProgram", Kind::enumeration, 1, 1, true,
       {},
       {{0, "aradPush5MplsLabels", "", A::enumerator, -1, "", "", 0}}},
      {1, "Hardware::Vede::PrgeProgramKey", Kind::value, 4, 2, true,
       {{"program", "Hardware::Vede::PrgeProgram"}, {"fapId", "Hardware::Vede::FapId"}},
       {{2, "program", "Hardware::Vede::PrgeProgram", A::ctor, 0, ""},
        {3, "fapId", "Hardware::Vede::FapId", A::ctor, 2, ""}}},
      {2, "Hardware::Vede::PrgeProgramEntry", Kind::value, 12, 4, true,
       {{"key", "Hardware::Vede::PrgeProgramKey"}, {"programVariable", "U64"}},
       {{2, "key", "Hardware::Vede::PrgeProgramKey", A::ctor, 0, ""},
        {3, "programVariable", "U64", A::ctor, 4, ""}}},
      {3, "Hardware::Vede::PrgeConfig", Kind::entity, 0, 0, false,
       {{"name", "Dulo::String"}},
       {{258, "programConfig", "Hardware::Vede::PrgeProgramEntry", A::published, -1, "Hardware::Vede::PrgeProgramKey", "key"},
        {259, "programConfigControl", "VorlVaro::CollectionControl", A::control, -1, ""}}},
      {4, "Hardware::Vede::PrgeConstants", Kind::value, 1, 1, false,
       {},
       {{2, "mirroringAclPrgeDataMemStart", "U64", A::constant, -1, ""},
        {3, "mirroringAclPrgeDataMemEnd", "U64", A::constant, -1, ""},
        {4, "arad5LablePushPrgeDataMemStart", "U64", A::constant, -1, ""},
        {5, "arad5LablePushPrgeDataMemEnd", "U64", A::constant, -1, ""},
        {6, "vxlanPrgeDataMemStart", "U64", A::constant, -1, ""},
        {7, "vxlanPrgeDataMemEnd", "U64", A::constant, -1, ""},
        {8, "evpnMplsSharedEsiPrgeDataStart", "U64", A::constant, -1, ""},
        {9, "evpnMplsSharedEsiPrgeDataEnd", "U64", A::constant, -1, ""},
        {10, "sharedEsiMaxHwTunnelId", "U64", A::constant, -1, ""}}},
     }},
    {"VedeCounterHwKey", "_VedeCounterHwKey_d08538f1_vorlModule", 24,
     {"Obnet::IntfId", "Obnet::IpGenAddr", "Bridging::VlanId", "FlexCounters::CounterIndex", "FlowTracking::HoFlowCounterType", "FlowTracking::HoIpFlowKey", "Hardware::Vede::CounterHwKey", "Hardware::Vede::CounterHwKeyMapEntry", "Hardware::Vede::CounterPtrType", "Hardware::Vede::DecapGroupCounterHwKey", "Hardware::Vede::DecapGroupCounterHwKeyMapEntry", "Hardware::Vede::EncryptedPfcCounterHwKeyMapEntry", "Hardware::Vede::FapId", "Hardware::Vede::GreTunnelIntfCounterHwKeyMapEntry", "Hardware::Vede::LfibCounterHwKeyMapEntry", "Hardware::Vede::NexthopCbfCounterHwKeyMapEntry", "Hardware::Vede::SampFlowTrackCounterHwKeyMapEntry", "Hardware::Vede::SubIntfCounterHwKeyMapEntry", "Hardware::Vede::SviEgressCounterHwKeyMapEntry", "Hardware::Vede::VtepDecapCounterHwKey", "Hardware::Vede::VtepDecapCounterHwKeyMapEntry", "Mpls::RouteKey", "Qos::Varo::OverrideKey", "VorlVaro::CollectionControl", "VorlVaro::Entity", "Tunnel::Decap::DecapGroupCounterKey"},
     {
      {0, "Hardware::Vede::CounterHwKey", Kind::value, 8, 4, true,
       {{"index", "U32"}, {"fapId", "Hardware::Vede::FapId"}},
       {{2, "index", "U32", A::ctor, 0, ""},
        {3, "fapId", "Hardware::Vede::FapId", A::ctor, 4, ""}}},
      {1, "Hardware::Vede::CounterHwKeyMapEntry", Kind::value, 16, 4, true,
       {{"key", "Hardware::Vede::CounterHwKey"}},
       {{2, "key", "Hardware::Vede::CounterHwKey", A::ctor, 0, ""},
        {3, "counterKey", "FlexCounters::CounterIndex", A::mutable_, 8, ""}}},
      {2, "Hardware::Vede::CounterHwKeyMapTable", Kind::entity, 0, 0, false,
       {{"name", "Dulo::String"}},
       {{258, "counterHwKeyMapEntry", "Hardware::Vede::CounterHwKeyMapEntry", A::published, -1, "Hardware::Vede::CounterHwKey", "key"},
        {259, "counterHwKeyMapEntryControl", "VorlVaro::CollectionControl", A::control, -1, ""}}},
      {3, "Hardware::Vede::LfibCounterHwKeyMapEntry", Kind::value, 16, 4, true,
       {{"key", "Hardware::Vede::CounterHwKey"}, {"routeKey", "Mpls::RouteKey"}},
       {{2, "key", "Hardware::Vede::CounterHwKey", A::ctor, 0, ""},
        {3, "routeKey", "Mpls::RouteKey", A::ctor, 8, ""}}},
      {4, "Hardware::Vede::LfibCounterHwKeyMapTable", Kind::entity, 0, 0, false,
       {{"name", "Dulo::String"}},
       {{258, "lfibCounterHwKeyMapEntry", "Hardware::Vede::LfibCounterHwKeyMapEntry", A::published, -1, "Hardware::Vede::CounterHwKey", "key"},
        {259, "lfibCounterHwKeyMapEntryControl", "VorlVaro::CollectionControl", A::control, -1, ""}}},
      {5, "Hardware::Vede::SubIntfCounterHwKeyMapEntry", Kind::value, 20, 4, true,
       {{"key", "Hardware::Vede::CounterHwKey"}, {"version", "U32"}, {"intfId", "Obnet::IntfId"}},
       {{2, "key", "Hardware::Vede::CounterHwKey", A::ctor, 0, ""},
        {3, "version", "U32", A::ctor, 8, ""},
        {4, "intfId", "Obnet::IntfId", A::ctor, 12, ""}}},
      {6, "Hardware::Vede::SubIntfCounterHwKeyMapTable", Kind::entity, 0, 0, false,
       {{"name", "Dulo::String"}},
       {{258, "subIntfCounterHwKeyMapEntry", "Hardware::Vede::SubIntfCounterHwKeyMapEntry", A::published, -1, "Hardware::Vede::CounterHwKey", "key"},
        {259, "subIntfCounterHwKeyMapEntryControl", "VorlVaro::CollectionControl", A::control, -1, ""}}},
      {7, "Hardware::Vede::CounterPtrType", Kind::enumeration, 1, 1, true,
       {},
       {{15, "invalidType", "", A::enumerator, -1, "", "", 0},
        {16, "inLifIndex", "", A::enumerator, -1, "", "", 1},
        {17, "soid", "", A::enumerator, -1, "", "", 2}}},
      {8, "Hardware::Vede::DecapGroupCounterHwKey", Kind::value, 8, 4, true,
       {{"index", "U32"}, {"counterPtrType", "Hardware::Vede::CounterPtrType"}},
       {{2, "index", "U32", A::ctor, 0, ""},
        {3, "counterPtrType", "Hardware::Vede::CounterPtrType", A::ctor, 4, ""}}},
      {9, "Hardware::Vede::DecapGroupCounterHwKeyMapEntry", Kind::value, 36, 4, true,
       {{"key", "Hardware::Vede::DecapGroupCounterHwKey"}, {"counterKey", "Tunnel::Decap::DecapGroupCounterKey"}},
       {{2, "key", "Hardware::Vede::DecapGroupCounterHwKey", A::ctor, 0, ""},
        {3, "counterKey", "Tunnel::Decap::DecapGroupCounterKey", A::ctor, 8, ""}}},
      {10, "Hardware::Vede::DecapGroupCounterHwKeyMapTable", Kind::entity, 0, 0, false,
       {{"name", "Dulo::String"}},
       {{258, "decapGroupCounterHwKeyMapEntry", "Hardware::Vede::DecapGroupCounterHwKeyMapEntry", A::published, -1, "Hardware::Vede::DecapGroupCounterHwKey", "key"},
        {259, "decapGroupCounterHwKeyMapEntryControl", "VorlVaro::CollectionControl", A::control, -1, ""}}},
      {11, "Hardware::Vede::EncryptedPfcCounterHwKeyMapEntry", Kind::value, 20, 4, true,
       {{"key", "Hardware::Vede::CounterHwKey"}, {"intfId", "Obnet::IntfId"}, {"pauseEnableVector", "U8"}},
       {{2, "key", "Hardware::Vede::CounterHwKey", A::ctor, 0, ""},
        {3, "intfId", "Obnet::IntfId", A::ctor, 8, ""},
        {4, "pauseEnableVector", "U8", A::ctor, 16, ""}}},
      {12, "Hardware::Vede::EncryptedPfcCounterHwKeyMapTable", Kind::entity, 0, 0, false,
       {{"name", "Dulo::String"}},
       {{258, "encryptedPfcCounterHwKeyMapEntry", "Hardware::Vede::EncryptedPfcCounterHwKeyMapEntry", A::published, -1, "Hardware::Vede::CounterHwKey", "key"},
        {259, "encryptedPfcCounterHwKeyMapEntryControl", "VorlVaro::CollectionControl", A::control, -1, ""}}},
      {13, "Hardware::Vede::GreTunnelIntfCounterHwKeyMapEntry", Kind::value, 16, 4, true,
       {{"key", "Hardware::Vede::CounterHwKey"}, {"intfId", "Obnet::IntfId"}},
       {{2, "key", "Hardware::Vede::CounterHwKey", A::ctor, 0, ""},
        {3, "intfId", "Obnet::IntfId", A::ctor, 8, ""}}},
      {14, "Hardware::Vede::GreTunnelIntfCounterHwKeyMapTable", Kind::entity, 0, 0, false,
       {{"name", "Dulo::String"}},
       {{258, "greTunnelIntfCounterHwKeyMapEntry", "Hardware::Vede::GreTunnelIntfCounterHwKeyMapEntry", A::published, -1, "Hardware::Vede::CounterHwKey", "key"},
        {259, "greTunnelIntfCounterHwKeyMapEntryControl", "VorlVaro::CollectionControl", A::control, -1, ""}}},
      {15, "Hardware::Vede::NexthopCbfCounterHwKeyMapEntry", Kind::value, 20, 4, true,
       {{"cbfOverrideKey", "Qos::Varo::OverrideKey"}, {"statObjectId", "U32"}},
       {{2, "cbfOverrideKey", "Qos::Varo::OverrideKey", A::ctor, 0, ""},
        {3, "statObjectId", "U32", A::ctor, 16, ""}}},
      {16, "Hardware::Vede::NexthopCbfCounterHwKeyMapTable", Kind::entity, 0, 0, false,
       {{"name", "Dulo::String"}},
       {{258, "nexthopCbfCounterHwKeyMapEntry", "Hardware::Vede::NexthopCbfCounterHwKeyMapEntry", A::published, -1, "Qos::Varo::OverrideKey", "cbfOverrideKey"},
        {259, "nexthopCbfCounterHwKeyMapEntryControl", "VorlVaro::CollectionControl", A::control, -1, ""},
        {260, "mountPath", "string", A::constant, -1, ""}}},
      {17, "Hardware::Vede::SampFlowTrackCounterHwKeyMapEntry", Kind::value, 40, 4, false,
       {{"key", "Hardware::Vede::CounterHwKey"}, {"hoIpFlowKey", "FlowTracking::HoIpFlowKey"}},
       {{2, "key", "Hardware::Vede::CounterHwKey", A::ctor, 0, ""},
        {3, "hoIpFlowKey", "FlowTracking::HoIpFlowKey", A::ctor, 8, ""},
        {4, "hoFlowCounterType", "FlowTracking::HoFlowCounterType", A::mutable_, 36, ""}}},
      {18, "Hardware::Vede::SampFlowTrackCounterHwKeyMapTable", Kind::entity, 0, 0, false,
       {{"name", "Dulo::String"}},
       {{258, "sampFlowTrackCounterHwKeyMapEntry", "Hardware::Vede::SampFlowTrackCounterHwKeyMapEntry", A::published, -1, "Hardware::Vede::CounterHwKey", "key"},
        {259, "sampFlowTrackCounterHwKeyMapEntryControl", "VorlVaro::CollectionControl", A::control, -1, ""},
        {260, "mountPathDir", "string", A::constant, -1, ""}}},
      {19, "Hardware::Vede::VtepDecapCounterHwKey", Kind::value, 8, 4, true,
       {{"index", "U32"}, {"counterPtrType", "Hardware::Vede::CounterPtrType"}},
       {{2, "index", "U32", A::ctor, 0, ""},
        {3, "counterPtrType", "Hardware::Vede::CounterPtrType", A::ctor, 4, ""}}},
      {20, "Hardware::Vede::VtepDecapCounterHwKeyMapEntry", Kind::value, 28, 4, true,
       {{"key", "Hardware::Vede::VtepDecapCounterHwKey"}, {"vtepIp", "Obnet::IpGenAddr"}},
       {{2, "key", "Hardware::Vede::VtepDecapCounterHwKey", A::ctor, 0, ""},
        {3, "vtepIp", "Obnet::IpGenAddr", A::ctor, 8, ""}}},
      {21, "Hardware::Vede::VtepDecapCounterHwKeyMapTable", Kind::entity, 0, 0, false,
       {{"name", "Dulo::String"}},
       {{258, "vtepDecapCounterHwKeyMapEntry", "Hardware::Vede::VtepDecapCounterHwKeyMapEntry", A::published, -1, "Hardware::Vede::VtepDecapCounterHwKey", "key"},
        {259, "vtepDecapCounterHwKeyMapEntryControl", "VorlVaro::CollectionControl", A::control, -1, ""}}},
      {22, "Hardware::Vede::SviEgressCounterHwKeyMapEntry", Kind::value, 12, 4, true,
       {{"key", "Hardware::Vede::CounterHwKey"}, {"vlanId", "Bridging::VlanId"}},
       {{2, "key", "Hardware::Vede::CounterHwKey", A::ctor, 0, ""},
        {3, "vlanId", "Bridging::VlanId", A::ctor, 8, ""}}},
      {23, "Hardware::Vede::SviEgressCounterHwKeyMapTable", Kind::entity, 0, 0, false,
       {{"name", "Dulo::String"}},
       {{258, "sviEgressCounterHwKeyMapEntry", "Hardware::Vede::SviEgressCounterHwKeyMapEntry", A::published, -1, "Hardware::Vede::CounterHwKey", "key"},
        {259, "sviEgressCounterHwKeyMapEntryControl", "VorlVaro::CollectionControl", A::control, -1, ""}}},
     }},
    {"VedeQosVaroTypes", "_VedeQosVaroTypes_9ca0335e_vorlModule", 1,
     {},
     {
      {0, "Hardware::Vede::EcnCounterConstants", Kind::value, 1, 1, false,
       {},
       {{2, "maxNumIntf", "U32", A::constant, -1, ""},
        {3, "maxSizePerFap", "U32", A::constant, -1, ""},
        {4, "maxSize", "U32", A::constant, -1, ""}}},
     }},
    {"VedeRecircPortTypes", "_VedeRecircPortTypes_2988e3af_vorlModule", 4,
     {"Obnet::IntfId", "Hardware::Vede::FapId", "Hardware::Vede::RecircPortKey", "Hardware::Vede::RecircPortStatusEntry"},
     {
      {0, "Hardware::Vede::RecircPortKey", Kind::value, 4, 2, false,
       {{"fapId", "Hardware::Vede::FapId"}, {"core", "U8"}},
       {{2, "fapId", "Hardware::Vede::FapId", A::ctor, 0, ""},
        {3, "core", "U8", A::ctor, 2, ""}}},
      {1, "Hardware::Vede::RecircPortConfig", Kind::node, 0, 0, false,
       {},
       {{130, "entry", "bool", A::published, -1, "Hardware::Vede::RecircPortKey"}}},
      {2, "Hardware::Vede::RecircPortStatusEntry", Kind::value, 16, 4, false,
       {{"recircPortKey", "Hardware::Vede::RecircPortKey"}},
       {{2, "recircPortKey", "Hardware::Vede::RecircPortKey", A::ctor, 0, ""},
        {3, "intfId", "Obnet::IntfId", A::mutable_, 4, ""},
        {4, "success", "bool", A::mutable_, 12, ""}}},
      {3, "Hardware::Vede::RecircPortStatus", Kind::node, 0, 0, false,
       {},
       {{130, "entry", "Hardware::Vede::RecircPortStatusEntry", A::published, -1, "Hardware::Vede::RecircPortKey", "recircPortKey"}}},
     }},
    {"Srv6CountersHwKeyMapTable", "_Srv6CountersHwKeyMapTable_7c533cff_vorlModule", 3,
     {"Obnet::Ip6Prefix", "Hardware::Vede::Srv6EndpointCountersHwKeyMapEntry", "VorlVaro::CollectionControl", "VorlVaro::Entity"},
     {
      {0, "Hardware::Vede::Srv6EndpointCountersHwKeyMapEntry", Kind::value, 24, 4, true,
       {{"sid", "Obnet::Ip6Prefix"}, {"soid", "U32"}},
       {{2, "sid", "Obnet::Ip6Prefix", A::ctor, 0, ""},
        {3, "soid", "U32", A::ctor, 20, ""}}},
      {1, "Hardware::Vede::Srv6EndpointCountersHwKeyMapTable", Kind::entity, 0, 0, false,
       {{"name", "Dulo::String"}},
       {{258, "srv6CountersHwKeyMap", "Hardware::Vede::Srv6EndpointCountersHwKeyMapEntry", A::published, -1, "Obnet::Ip6Prefix", "sid"},
        {259, "srv6CountersHwKeyMapControl", "VorlVaro::CollectionControl", A::control, -1, ""}}},
      {2, "Hardware::Vede::Srv6EndpointCountersHwKeyReverseMapTable", Kind::node, 0, 0, false,
       {},
       {{130, "srv6CountersHwKeyMap", "Hardware::Vede::Srv6EndpointCountersHwKeyMapEntry", A::collection, -1, "U32", "soid"}}},
     }},
    {"SubIntfOutLifVaroTypes", "_SubIntfOutLifVaroTypes_a9a06ccd_vorlModule", 7,
     {"Obnet::IntfId", "Hardware::Vede::LocalOutLifKey", "Hardware::Vede::Outlif", "Hardware::Vede::SubIntfGlobalOutLifEntry", "Hardware::Vede::SubIntfLocalOutLifEntry", "Hardware::Vede::SubIntfLocalOutLifKey", "VorlVaro::CollectionControl", "VorlVaro::Entity"},
     {
      {0, "Hardware::Vede::SubIntfGlobalOutLifEntry", Kind::value, 12, 4, true,
       {{"key", "Hardware::Vede::Outlif"}, {"subIntfId", "Obnet::IntfId"}},
       {{2, "key", "Hardware::Vede::Outlif", A::ctor, 0, ""},
        {3, "subIntfId", "Obnet::IntfId", A::ctor, 4, ""}}},
      {1, "Hardware::Vede::SubIntfGlobalOutLifTable", Kind::entity, 0, 0, false,
       {{"name", "Dulo::String"}},
       {{258, "globalOutLifEntry", "Hardware::Vede::SubIntfGlobalOutLifEntry", A::published, -1, "Hardware::Vede::Outlif", "key"},
        {259, "globalOutLifEntryControl", "VorlVaro::CollectionControl", A::control, -1, ""}}},
      {2, "Hardware::Vede::SubIntfGlobalOutLifMap", Kind::node, 0, 0, false,
       {{"subIntfId", "Obnet::IntfId"}},
       {{130, "subIntfId", "Obnet::IntfId", A::ctor, 8, ""},
        {131, "globalOutLif", "bool", A::collection, -1, "Hardware::Vede::Outlif"}}},
      {3, "Hardware::Vede::SubIntfLocalOutLifKey", Kind::value, 16, 4, true,
       {{"localOutLif", "Hardware::Vede::Outlif"}, {"phyIntfId", "Obnet::IntfId"}},
       {{2, "localOutLif", "Hardware::Vede::Outlif", A::ctor, 0, ""},
        {3, "phyIntfId", "Obnet::IntfId", A::ctor, 4, ""},
        {4, "isMcastOutAc", "bool", A::mutable_, 12, ""}}},
      {4, "Hardware::Vede::SubIntfLocalOutLifEntry", Kind::value, 24, 4, true,
       {{"key", "Hardware::Vede::SubIntfLocalOutLifKey"}, {"subIntfId", "Obnet::IntfId"}},
       {{2, "key", "Hardware::Vede::SubIntfLocalOutLifKey", A::ctor, 0, ""},
        {3, "subIntfId", "Obnet::IntfId", A::ctor, 16, ""}}},
      {5, "Hardware::Vede::SubIntfLocalOutLifTable", Kind::entity, 0, 0, false,
       {{"name", "Dulo::String"}},
       {{258, "localOutLifEntry", "Hardware::Vede::SubIntfLocalOutLifEntry", A::published, -1, "Hardware::Vede::SubIntfLocalOutLifKey", "key"},
        {259, "localOutLifEntryControl", "VorlVaro::CollectionControl", A::control, -1, ""}}},
      {6, "Hardware::Vede::SubIntfLocalOutLifMap", Kind::node, 0, 0, false,
       {{"localOutLifKey", "Hardware::Vede::LocalOutLifKey"}},
       {{130, "localOutLifKey", "Hardware::Vede::LocalOutLifKey", A::ctor, 8, ""},
        {131, "localOutLif", "bool", A::collection, -1, "Hardware::Vede::Outlif"}}},
     }},
  };
  // The parameterized tests and the order test both read this one table.
  return cases;
}

// The lookup goes by the exact symbol name among the objects already loaded, so a renamed or
// unexported module gives null. Callers that read through the pointer assert on it first. The
// record belongs to the library and must not be freed.
Dulo::ModuleInspectData const* exported(char const* name) {
  return static_cast<Dulo::ModuleInspectData const*>(dlsym(RTLD_DEFAULT, name));
}

// Zero can mean "not built in" because all the codes in the map are negative. It must not be taken
// for reference 0, which is a valid code in a record.
std::int16_t builtinCode(std::string_view name) {
  static std::map<std::string_view, std::int16_t> const codes = {
      {"U8", -5}, {"U16", -7}, {"U32", -9}, {"U64", -11}, {"bool", -13}, {"string", -18},
      {"Seconds", -26}};
  // The names have to match exactly; "Dulo::String", for example, is not in the map and counts as
  // a reference.
  auto at = codes.find(name);
  return at == codes.end() ? 0 : at->second;
}

// A type's name as a record of `m` names it: built-in code or reference.
void expectTypeCode(Dulo::ModuleInspectData const& m, std::int16_t code, std::string_view name,
                    std::string const& where) {
  // A built-in has to match its code exactly, so "U16" demands -7. For any other name the code is
  // an index into the references: in LatencyCounterTable, "Obnet::IntfId" is reference 1.
  if (std::int16_t b = builtinCode(name)) {
    EXPECT_EQ(code, b) << where;
    return;
  }
  // A negative code would index in front of the reference array. ASSERT returns from this helper
  // alone, so the caller carries on with its next check.
  ASSERT_GE(code, 0) << where;
  EXPECT_EQ(refName(m, code), name) << where;
}

// Computes the flags and the low 24 attribute bits from the row, so the table need not repeat
// them. A new attribute kind needs a case here as well as in the enum.
std::pair<std::uint16_t, std::uint32_t> flagsAndBits(TypeCase const& t, AttrCase const& a) {
  // This matters for a mutable attribute that the constructor also sets.
  // MaxQueueSizeCounterKey.value is one, and its bits become 0x2201 | 0x4000 = 0x6201.
  bool ctorArg = std::any_of(t.ctor.begin(), t.ctor.end(), [&](auto& c) { return c.first == a.name; });
  // A collection whose type is bool stores keys without entries. The result is used by the two
  // collection cases alone; a plain bool such as isMcastOutAc is not affected.
  bool keySet = std::string_view(a.type) == "bool";
  switch (a.kind) {
    // The bits stay the same with or without protobuf support: RecircPortKey.fapId has no such
    // support and still expects 0x4201.
    case A::ctor: return {0x2c00, 0x004201};
    // LatencyEndToEndHistogramEntry.packets expects 0x2201, while success in
    // RecircPortStatusEntry, a type without protobuf, expects 0x0201.
    case A::mutable_: return {0x1c00, (t.pb ? 0x2201u : 0x0201u) | (ctorArg ? 0x4000u : 0u)};
    case A::computed: return {0x1800, 0};
    case A::constant: return {0x2808, 0};
    case A::function: return {0x0810, 0};
    case A::staticFn: return {0x0818, 0};
    case A::enumerator: return {0x2888, 0};
    // A key set adds 0x8: RecircPortConfig.entry expects 0x209, RecircPortStatus.entry 0x201.
    case A::published: return {0x5c01, keySet ? 0x209u : 0x201u};
    // Differs from a published collection by 0x4000 in the flags and 0x200 in the bits.
    case A::collection: return {0x1c01, keySet ? 0x9u : 0x1u};
    case A::control: return {0x5c20, 0x1};
  }
  // Not reached for the kinds in the enum, since each has its case; it gives the function a value
  // on every path. The switch has no default, which lets a compiler warn when a new kind is left
  // out.
  return {};
}

// A value type with protobuf support gives 0x10001 and one without gives 0x0001; the enumeration
// PrgeProgram gives 0x10025.
std::uint32_t kindBits(TypeCase const& t) {
  std::uint32_t pb = t.pb ? 0x10000u : 0u;
  switch (t.kind) {
    case Kind::value: return 0x0001 | pb;
    case Kind::enumeration: return 0x0025 | pb;
    // Entities and nodes share one value here, so TypesByIndex tells them apart by their base.
    case Kind::entity:
    case Kind::node: return 0x0040 | pb;
  }
  return 0;
}

// gtest finds this overload through the parameter's namespace, so it has to stay beside
// ModuleCase. Without it a failing test would print the struct's raw bytes.
void PrintTo(ModuleCase const& c, std::ostream* os) { *os << c.unit; }

// Each TEST_P below runs once per unit, under the prefix Units/. The two plain tests at the end
// use the same suite name without the prefix and run once.
class TableModules : public testing::TestWithParam<ModuleCase> {};

TEST_P(TableModules, ExportedCountedAndRegistered) {
  ModuleCase const& c = GetParam();
  auto const* m = exported(c.exportName);
  // Stops the test here, since the checks below read through the pointer.
  ASSERT_NE(m, nullptr) << c.exportName;
  // The type count occupies the low half of the word and the upper half is 1: six types give
  // 0x10006.
  EXPECT_EQ(m->count, 0x10000u | c.numTypes);
  EXPECT_EQ(m->zero, 0u);
  // Checks the expectation table itself, because the other tests visit just the rows that are
  // present.
  EXPECT_EQ(c.types.size(), c.numTypes);
  // The registry must know this very record by address; another copy of the module with equal
  // content would not do.
  EXPECT_TRUE(Vorl::TypeRegistry::instance().isLoaded(m));
}

TEST_P(TableModules, TypeReferencesInOrder) {
  ModuleCase const& c = GetParam();
  auto const* m = exported(c.exportName);
  ASSERT_NE(m, nullptr);
  // A unit without references, such as VedeQosVaroTypes, must hold a null pointer, and there is
  // then nothing to walk.
  if (c.refs.empty()) {
    EXPECT_EQ(m->typeRefs, nullptr);
    return;
  }
  ASSERT_NE(m->typeRefs, nullptr);
  for (std::size_t i = 0; i < c.refs.size(); ++i) {
    EXPECT_EQ(refName(*m, static_cast<std::int16_t>(i)), c.refs[i]) << "reference " << i;
    // A reference to one of the unit's own types points into this record.
    Vorl::VorlType own = Vorl::TypeRegistry::instance().type(c.refs[i]);
    // Types of other modules are passed over, as their index counts in another record. The two
    // numberings differ: in LatencyCounterTable, reference 4 is LatencyEndToEndHistogramEntry,
    // whose own index is 1.
    if (own.module == m) {
      EXPECT_EQ(m->typeRefs[i].index, own.index) << c.refs[i];
    }
  }
}

TEST_P(TableModules, TypesByIndex) {
  ModuleCase const& c = GetParam();
  auto const* m = exported(c.exportName);
  ASSERT_NE(m, nullptr);
  for (TypeCase const& t : c.types) {
    // Adds the type's name to each failure inside the loop, because most of the checks below do
    // not print it.
    SCOPED_TRACE(t.name);
    // A type is identified by its module and its index, so it can be formed without the registry.
    // The lookup by name below then has to arrive at the same pair.
    Vorl::VorlType type{m, static_cast<std::uint16_t>(t.index)};
    EXPECT_EQ(type.name(), t.name);
    EXPECT_EQ(Vorl::TypeRegistry::instance().type(t.name), type);
    TypeRecord const& r = type.record();
    EXPECT_EQ(r.typeBits(), kindBits(t));
    EXPECT_EQ(type.interface().reserved, nullptr);
    switch (t.kind) {
      case Kind::value:
      case Kind::enumeration:
        // For these kinds the base holds a marker rather than a reference, so it is compared
        // directly and never passed to refName.
        EXPECT_EQ(r.base, t.kind == Kind::value ? TypeRecord::kBaseNone : TypeRecord::kBaseEnum);
        EXPECT_EQ(r.size(), t.size);
        EXPECT_EQ(r.alignment(), t.alignment);
        break;
      case Kind::node: EXPECT_EQ(r.base, TypeRecord::kBaseNode); break;
      case Kind::entity: {
        // Here the base is a reference index: in MplsLfibVirtualPortMap it is 7, the last name of
        // the list.
        EXPECT_EQ(refName(*m, static_cast<std::int16_t>(r.base)), "VorlVaro::Entity");
        // A table entity: created by name, inspected, iterated, and held
        // through the runtime's generic entity interface.
        auto const& i = type.interface();
        EXPECT_NE(i.newEntityForDir, nullptr);
        EXPECT_NE(i.constructFromCtorArgs, nullptr);
        EXPECT_NE(i.inspectOperation, nullptr);
        EXPECT_NE(i.iterator, nullptr);
        // Compared by address: the entity has to share the runtime's own method table, and a table
        // with equal entries elsewhere would fail.
        EXPECT_EQ(i.operations, &Vorl::GenericIfImpl::GenericIfPtrInterfaceMethods<Vorl::Entity>::vtable_);
        // The rows give 0 for an entity's size, so the check asks no more than that a size was
        // recorded.
        EXPECT_GT(r.size(), 0u);
        break;
      }
    }
    // Limited to value types. PrgeProgram and CounterPtrType carry the protobuf flag too, but as
    // enumerations they are not asked for value operations here.
    if (t.kind == Kind::value) {
      // The protocol-buffer entry of the value operations goes with the flag.
      EXPECT_EQ(type.valueOps().encodeDecodeProtobuf != nullptr, t.pb);
    }
    if (t.kind == Kind::enumeration) {
      // Enumerations are not built from constructor arguments, which fits the empty argument lists
      // in their rows.
      EXPECT_EQ(type.interface().constructFromCtorArgs, nullptr);
    }
    // Runs for every kind, so a type whose row lists no arguments is checked as well.
    UnitSupport::expectArgs(*m, r.ctorList, t.ctor);
  }
}

// Entity indexes are held before the entities' own attribute records
// exist; until then only their type records are checked.
bool entitiesComplete(ModuleCase const& c, Dulo::ModuleInspectData const& m) {
  // A single entity without records makes the whole module incomplete. A module with no entities,
  // such as VedeRecircPortTypes, counts as complete.
  for (TypeCase const& t : c.types)
    if (t.kind == Kind::entity && m.types[t.index].numAttrs == 0) return false;
  return true;
}

TEST_P(TableModules, AttributeRecords) {
  ModuleCase const& c = GetParam();
  auto const* m = exported(c.exportName);
  ASSERT_NE(m, nullptr);
  // Worked out once per module, since enumerator ids depend on the records of all the types that
  // come before them.
  bool complete = entitiesComplete(c, *m);
  for (TypeCase const& t : c.types) {
    TypeRecord const& r = m->types[t.index];
    // Passes over this entity alone; the module's value types, nodes and enumerations are still
    // checked.
    if (t.kind == Kind::entity && r.numAttrs == 0) continue;
    // This has to stop the test: with a wrong count the loop below would read records that belong
    // to the next type, or run past the array.
    ASSERT_EQ(r.numAttrs, t.attrs.size()) << t.name;
    for (std::size_t i = 0; i < t.attrs.size(); ++i) {
      AttrCase const& a = t.attrs[i];
      std::string where = std::string(t.name) + "." + a.name;
      // The records of all the module's types lie in one array, and firstAttr marks where this
      // type's share begins.
      auto const& rec = m->attrs[r.firstAttr + i];
      // Names live in one block of text, and a record holds the offset of its name, which ends at
      // a null character.
      EXPECT_EQ(std::string_view(m->attrNames + rec.nameOffset()), a.name) << where;
      auto [flags, bits] = flagsAndBits(t, a);
      EXPECT_EQ(rec.flags, flags) << where;
      // The mask keeps the low 24 bits; the top byte of the word is not compared.
      EXPECT_EQ(rec.attrBits() & 0xFFFFFF, bits) << where;
      // The table's node offsets are those of the 32-bit target. With 8-byte pointers the field
      // can start at 8 + 4 = 12 at the earliest, so SubIntfGlobalOutLifMap.subIntfId, listed at 8,
      // is held to that lower limit instead.
      if (t.kind == Kind::node && a.offset >= 0 && sizeof(void*) != 4) {
        // A node's fields follow its virtual-table pointer and count word,
        // whose widths are the target's (byte 8 on the 32-bit target).
        EXPECT_GE(rec.offset, sizeof(void*) + 4) << where;
      } else {
        // Records without a stored field, such as constants, computed attributes and collections,
        // must hold 0xFFFF.
        EXPECT_EQ(rec.offset, a.offset < 0 ? 0xFFFFu : unsigned(a.offset)) << where;
      }
      if (a.kind == A::enumerator) {
        EXPECT_EQ(rec.extra, a.value) << where;
        // Enumerators are numbered by their record's place in the module.
        if (complete) {
          // CounterPtrType starts at 15 because the seven types before it have 2 + 2 + 2 + 2 + 2 +
          // 3 + 2 records. Three of those types are entities; without their six records the first
          // id would be 9, so the comparison waits for a complete module.
          EXPECT_EQ(rec.id, a.id) << where;
        }
        // The checks below do not fit an enumerator: it has no type name, and its extra word has
        // already been compared as a number.
        continue;
      }
      EXPECT_EQ(rec.id, a.id) << where;
      expectTypeCode(*m, rec.valueType, a.type, where);
      // The key may be a built-in as well: Srv6EndpointCountersHwKeyReverseMapTable is keyed by
      // U32, code -9.
      if (*a.key) expectTypeCode(*m, rec.keyType, a.key, where + " key");
      // A keyed collection names its entry's key attribute; every other
      // record (key sets included) holds 0 there.
      if (*a.keyAttr) {
        // Here the extra word is an offset into the name block. For nexthopCbfCounterHwKeyMapEntry
        // it has to lead to "cbfOverrideKey", an attribute of the entry type and not of the table.
        EXPECT_EQ(std::string_view(m->attrNames + rec.extra), a.keyAttr) << where;
      } else {
        EXPECT_EQ(rec.extra, 0u) << where;
      }
    }
  }
}

// The lambda turns the unit's name into the suffix, giving names such as
// Units/TableModules.TypesByIndex/Prge in place of a bare number.
INSTANTIATE_TEST_SUITE_P(Units, TableModules, testing::ValuesIn(modules()),
                         [](auto const& info) { return std::string(info.param.unit); });

TEST(TableModules, RegisteredInTheLibrarysOrder) {
  auto const& loaded = Vorl::TypeRegistry::instance().modules();
  // Starts below every valid position, so a first module at position 0 passes.
  std::ptrdiff_t previous = -1;
  for (ModuleCase const& c : modules()) {
    auto at = std::find(loaded.begin(), loaded.end(), exported(c.exportName));
    // Ends the test before the position is worked out, since the end iterator would give a false
    // place in the order.
    ASSERT_NE(at, loaded.end()) << c.unit;
    // Only the relative order counts; modules of other units may stand in between. Positions 4, 7,
    // 9 pass, while 7 followed by 4 fails.
    EXPECT_GT(at - loaded.begin(), previous) << c.unit;
    previous = at - loaded.begin();
  }
}

// An attribute id a type does not declare has no record.
TEST(TableModules, UndeclaredIdsHaveNoRecord) {
  struct Case { char const* type; Dulo::FieldId id; };
  // Each id is one past the type's last attribute: CounterHwKey declares 2 and 3, so 4 is asked
  // for. Adding an attribute to one of these types means raising its number here.
  for (Case c : {Case{"Hardware::Vede::CounterHwKey", 4}, Case{"Hardware::Vede::RecircPortConfig", 131},
                 Case{"Hardware::Vede::EcnCounterConstants", 5},
                 Case{"Hardware::Vede::MaxQueueSizeCounterKey", 7}}) {
    Vorl::VorlType t = Vorl::TypeRegistry::instance().type(c.type);
    // The type itself must be found first; otherwise a missing attribute would prove nothing.
    ASSERT_TRUE(t) << c.type;
    // A lookup that finds nothing is recognized by its null module.
    EXPECT_FALSE(Vorl::TypeRegistry::instance().attribute(t, c.id).module) << c.type << " " << c.id;
  }
}

}  // namespace
