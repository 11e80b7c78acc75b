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

// An address's or a prefix's text form: its usual notation, quoted.
template <class T>
Dulo::String quotedText(T const& v) {
  Vorl::StrepWriter w;
  w.value(std::string_view(v.text()));
  return w.take();
}

}  // namespace Obnet::Glue
