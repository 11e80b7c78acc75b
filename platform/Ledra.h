// Ledra: the system database's entity manager, as far as a counter mounting
// record reads it: the path of the shared-memory mount it serves and
// whether it mounts as a shadow.
#pragma once

#include "platform/Dulo.h"

namespace Ledra {

class EntityManager : public Dulo::CountedObject {
 public:
  EntityManager(Dulo::String shmemMount, bool shadow)
      : shmemMount_(std::move(shmemMount)), shadow_(shadow) {}

  Dulo::String const& shmemMount() const { return shmemMount_; }
  bool shadow() const { return shadow_; }

 private:
  Dulo::String shmemMount_;
  bool shadow_;
};

}  // namespace Ledra
