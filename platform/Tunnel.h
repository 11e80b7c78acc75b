// Tunnel::Decap: the tunnel-decapsulation library, as far as table records
// use it: `Tunnel::Decap::DecapGroupCounterKey`, type 0 of the DecapGroup
// module.
// The type modules are generated from platform/Tunnel/Tunnel.json; the
// generated header, included at the end, declares them and each type's
// vorlTypeOf.
#pragma once

#include <cstdint>

#include "platform/Dulo.h"
#include "platform/DuloPb.h"
#include "platform/Obnet.h"
#include "platform/Vorl.h"

namespace Tunnel::Decap {

// The counter of a decapsulation group: the group, the tunnel destination
// it decapsulates, and the VRF (28 bytes). Text form
// "Tunnel::Decap::DecapGroupCounterKey(groupId=..., destination="...", vrfId=...)".
class DecapGroupCounterKey {
 public:
  DecapGroupCounterKey() = default;
  DecapGroupCounterKey(std::uint32_t groupId, Obnet::IpGenAddr destination, std::uint32_t vrfId)
      : groupId_(groupId), destination_(destination), vrfId_(vrfId) {}
  explicit DecapGroupCounterKey(Vorl::CharRange& range);

  std::uint32_t groupId() const { return groupId_; }
  Obnet::IpGenAddr const& destination() const { return destination_; }
  std::uint32_t vrfId() const { return vrfId_; }
  static bool isEq(void const* a, void const* b);
  friend bool operator==(DecapGroupCounterKey const& a, DecapGroupCounterKey const& b) {
    return isEq(&a, &b);
  }
  Dulo::String text() const;

 private:
  friend void readMessage(Dulo::ReadBufferItr& cursor, DecapGroupCounterKey& value);
// The key's text form, for its type module.
Dulo::String keyText(DecapGroupCounterKey const& key);
  std::uint32_t groupId_ = 0;
  Obnet::IpGenAddr destination_;
  std::uint32_t vrfId_ = 0;
};
static_assert(sizeof(DecapGroupCounterKey) == 28);

// Fields 1 groupId (varint), 2 destination (a nested record of the
// address's fields), 3 vrfId (varint).
void writeMessage(Dulo::WriteBufferItr& cursor, DecapGroupCounterKey const& value);
void readMessage(Dulo::ReadBufferItr& cursor, DecapGroupCounterKey& value);
// The key's text form, for its type module.
Dulo::String keyText(DecapGroupCounterKey const& key);

}  // namespace Tunnel::Decap

#include "platform/Tunnel/Tunnel.gen.h"
