/*
 * Writes an address as a length byte chosen by its family, then its fields, and checks the count
 * afterwards.
 */
#include "types/PbFields.h"

namespace VedeTypes::Gen {

void PbField<Obnet::IpGenAddr>::write(Dulo::WriteBufferItr& c, Obnet::IpGenAddr const& v) {
  std::size_t length;
  switch (v.family()) {
    case Obnet::IpGenAddr::none: length = 2; break;
    case Obnet::IpGenAddr::ipv4: length = 6; break;
    case Obnet::IpGenAddr::ipv6: length = 18; break;
    default:
      Dulo::RuntimeException::throwException(
          "Obnet::IpGenAddr of an unknown family has no protocol-buffer form");
  }
  c.putByte(static_cast<std::uint8_t>(length));
  // Taken after the length byte, which does not count itself: an ipv4 address gives 6 here but
  // fills 7 bytes.
  std::size_t const start = c.currentIdx_;
  Obnet::writeMessage(c, v);
  if (c.currentIdx_ - start != length)
    Dulo::RuntimeException::throwException(
        "Obnet::IpGenAddr wrote another length than its length byte gives");
}

}  // namespace VedeTypes::Gen
