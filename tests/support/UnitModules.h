// The library's type-definition units by the export names of their type
// modules, in the order the library registers them within each half.
#pragma once

namespace UnitModules {

// The thirteen value-type units ("Ramon3Constants" before "RamonConstants").
inline char const* const kValueTypeUnits[] = {
    "_BridgingCommonTypes_2c559e10_vorlModule",     "_CosToTcProfileTypes_9c33c73_vorlModule",
    "_Fe1600Constants_9c689a5d_vorlModule",         "_Fe3200Constants_281f0f6c_vorlModule",
    "_Jericho2InternalHeaders_e7a21574_vorlModule", "_LearnPayloadContext_b8ab19b3_vorlModule",
    "_LifTypes_eba56343_vorlModule",                "_LlvpIvecTypes_945c6b80_vorlModule",
    "_PortMapUtils_34213a1a_vorlModule",            "_Ramon3Constants_d41d0f21_vorlModule",
    "_RamonConstants_ba5f3a9f_vorlModule",          "_VedeActionProfileTypes_9e683724_vorlModule",
    "_VedeCmicDmaTypes_d046fb14_vorlModule"};

// The nine table units.
inline char const* const kTableUnits[] = {
    "_LatencyCounterTable_5487f497_vorlModule",       "_MaxQueueSizeCounterTable_4f6837d6_vorlModule",
    "_MplsLfibVirtualPortMap_4645b204_vorlModule",    "_Prge_7eb59f72_vorlModule",
    "_VedeCounterHwKey_d08538f1_vorlModule",          "_VedeQosVaroTypes_9ca0335e_vorlModule",
    "_VedeRecircPortTypes_2988e3af_vorlModule",       "_Srv6CountersHwKeyMapTable_7c533cff_vorlModule",
    "_SubIntfOutLifVaroTypes_a9a06ccd_vorlModule"};

}  // namespace UnitModules
