// Pelk: the process's metrics counters. A writer hands out, per name, the
// address of a 64-bit count that stays valid for the process's lifetime;
// asking twice for one name answers the same count (several tables share
// counter names). Owners raise their counts with plain adds; readers of a
// count on another thread may see a stale value, never a freed one.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>

#include "platform/Dulo.h"

namespace Pelk {

class Writer {
 public:
  Writer(Dulo::String name, std::uint32_t schema) : name_(std::move(name)), schema_(schema) {}
  virtual ~Writer() = default;
  Dulo::String const& name() const { return name_; }
  std::uint32_t schema() const { return schema_; }
  // The count of `name`, created at 0 on first use.
  virtual std::uint64_t* counter(Dulo::String const& name);
  // The count of `name` if it was ever handed out, else null.
  std::uint64_t const* find(std::string_view name) const;

 private:
  Dulo::String name_;
  std::uint32_t schema_;
  mutable std::mutex lock_;
  std::deque<std::uint64_t> counts_;  // stable addresses
  std::map<std::string, std::uint64_t*, std::less<>> byName_;
};

namespace Detail {
// The name of the process's standard metrics writer.
Dulo::String defaultPelkNameHelper();
// The writer of `name`, created on first use and never released.
Writer* writerStandard(Dulo::String name, std::uint32_t schema);
}  // namespace Detail

}  // namespace Pelk
