// Port map utilities: given the Vede chip status, a FAP device id and a FAP
// port id, the local core of the device that owns the port and the
// interface mapped to it. A port mapped nowhere is no error: the answer is
// the null core and the interface of the empty name.
#pragma once

#include "types/PortMapUtils/PortMapUtils.gen.h"

namespace Hardware::Vede {

// The interfaces that may share one FAP port id across cores: the internal
// recirculation interfaces.
bool intfKnownToShareFapPortId(Obnet::IntfId intfId);

}  // namespace Hardware::Vede
