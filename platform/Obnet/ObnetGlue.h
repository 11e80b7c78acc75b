// Hand-written operations of the network library's types that the records
// of its type modules point at.
#pragma once

#include "platform/Obnet.h"

namespace Obnet::Glue {

// An interface id's text form is its name, quoted.
inline Dulo::String intfIdText(IntfId const& id) {
  Vorl::StrepWriter w;
  w.value(id.name());
  return w.take();
}

}  // namespace Obnet::Glue
