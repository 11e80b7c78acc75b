// The SID an SRv6 counter entry starts from: the all-zero IPv6 prefix,
// checked as a prefix like every SID the entry holds by default.
#pragma once

#include "platform/Dulo.h"
#include "platform/Obnet.h"

namespace Hardware::Vede {

inline Obnet::Ip6Prefix defaultSid() {
  Obnet::Ip6Prefix sid;
  if (!sid.validAsPrefix())
    Dulo::RangeException::throwException("Obnet::Ip6Prefix::validAsPrefix != true not allowed");
  return sid;
}

}  // namespace Hardware::Vede
