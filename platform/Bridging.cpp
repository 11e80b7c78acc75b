/*
 * Describes three small numeric value types to the inspection system, so that generic code holding
 * only untyped pointers can construct, parse, print, hash and compare them. One template supplies
 * the operations for each type; its function table is referenced by an interface record, which
 * sits at the same index as the matching type record. Module descriptors point at these constant
 * arrays, and a static initializer at the end calls loaded() on each descriptor in turn.
 */
#include "platform/Bridging.h"

#include <array>
#include <charconv>
#include <limits>
#include <new>

#include <fmt/format.h>

#include "types/Records.h"

namespace {

using namespace Dulo::Inspect;

template <class T>
struct ValueOps {
  using U = decltype(T().value_);

  // A null source yields a default-constructed T; otherwise the source is copied. The target is
  // raw storage, hence placement new.
  static void construct(void* target, void const* source) {
    ::new (target) T(source ? *static_cast<T const*>(source) : T());
  }
  // T's destructor is not run, so this suits only types that own nothing.
  static void destroy(void*) {}
  // The whole text must be unsigned decimal digits: empty text, a sign, spaces or trailing
  // characters raise InvalidArgumentException. The target is assigned only after both checks, so a
  // failure leaves it unchanged.
  static void decode(void* target, Dulo::String const& text, TypeDescriptor, std::uint8_t) {
    unsigned long v = 0;
    auto sv = text.view();
    auto [end, ec] = std::from_chars(sv.data(), sv.data() + sv.size(), v);
    if (ec != std::errc() || end != sv.data() + sv.size() || sv.empty())
      Dulo::InvalidArgumentException::throwException(
          Dulo::String(fmt::format("not a number: \"{}\"", sv)));
    // Checked before the narrowing cast, which would wrap silently: with a 16-bit U, 65536 would
    // become 0.
    if (v > std::numeric_limits<U>::max())
      Dulo::RangeException::throwException(
          Dulo::String(fmt::format("{} is out of range", sv)));
    *static_cast<T*>(target) = T(static_cast<U>(v));
  }
  static Dulo::String encode(void const* value, TypeDescriptor, std::uint8_t) {
    return Dulo::String(fmt::format("{}", static_cast<T const*>(value)->value_));
  }
  static std::uint32_t hash(void const* value, TypeDescriptor) {
    return static_cast<T const*>(value)->value_;
  }
  static void constructFromArgs(void* result, void* const* args) {
    ::new (result) T(*static_cast<U const*>(args[0]));
  }
  static std::uint8_t inspect(void* result, void* object, Dulo::FieldDescriptor field,
                              std::uint8_t op, void* key, void*) {
    // These types have no attributes, so only the value as a whole can be inspected.
    if (field.module) return resultNoAttr;
    T const& a = *static_cast<T const*>(object);
    switch (op) {
      case opDiffersFromDefault: *static_cast<bool*>(result) = a.value_ != 0; return resultDone;
      case opEqual: *static_cast<bool*>(result) = a == *static_cast<T const*>(key); return resultDone;
      case opLess: *static_cast<bool*>(result) = a < *static_cast<T const*>(key); return resultDone;
      default: return resultUnsupported;
    }
  }

  static constexpr InspectAtomicFnTableRecord table = {
      &construct, &destroy, &decode, &encode, nullptr, nullptr, &hash,
      &InspectAtomicFnTableCommon::inspectVerifyType};
  static constexpr InterfaceRecord interface = {nullptr, nullptr, &table, &constructFromArgs,
                                                &inspect, nullptr};
};

// A value type without attributes, aligned to its size.
constexpr TypeRecord valueType(std::uint32_t nameOffset, std::uint32_t size) {
  return VedeTypes::Gen::Records::type(0x1, nameOffset, size, size, 0, 0, 0, TypeRecord::kBaseNone);
}

// C++ has no zero-length arrays, so one blank entry stands in for an empty table.
constexpr AttrRecord noAttrs[1] = {};
constexpr CtorArgEntry noArgs[1] = {};

// Bridging: 34 placeholders, then Fid.
constexpr char bridgingTypeNames[] = "Bridging::Fid\0Bridging::Other";
constexpr auto bridgingTypes = [] {
  std::array<TypeRecord, 35> t{};
  // Offset 14 skips "Bridging::Fid" (13 characters) and its terminator, landing on
  // "Bridging::Other".
  for (unsigned i = 0; i < 34; ++i) t[i] = valueType(14, 2);
  t[34] = valueType(0, 2);
  return t;
}();
constexpr auto bridgingInterfaces = [] {
  std::array<InterfaceRecord, 35> r{};
  // Must stay at the index of Fid's type record; the placeholders keep null interfaces.
  r[34] = ValueOps<Bridging::Fid>::interface;
  return r;
}();

constexpr char vlanIdTypeNames[] = "Bridging::VlanId";
constexpr TypeRecord vlanIdTypes[] = {valueType(0, 2)};
constexpr InterfaceRecord vlanIdInterfaces[] = {ValueOps<Bridging::VlanId>::interface};

constexpr char commonTypeNames[] = "Bridging::FidClass";
constexpr TypeRecord commonTypes[] = {valueType(0, 1)};
constexpr InterfaceRecord commonInterfaces[] = {ValueOps<Bridging::FidClass>::interface};

}  // namespace

// The 35 must match the length of both arrays.
const Dulo::ModuleInspectData bridgingModule = {
    bridgingTypes.data(), noAttrs, noArgs, bridgingTypeNames, "", nullptr,
    bridgingInterfaces.data(), 0x10000u | 35, 0};
const Dulo::ModuleInspectData bridgingVlanIdModule = {
    vlanIdTypes, noAttrs, noArgs, vlanIdTypeNames, "", nullptr, vlanIdInterfaces, 0x10001u, 0};
const Dulo::ModuleInspectData bridgingCommonModule = {
    commonTypes, noAttrs, noArgs, commonTypeNames, "", nullptr, commonInterfaces, 0x10001u, 0};

namespace {
// The bridging library registers its modules when it is loaded.
[[maybe_unused]] int const registered =
    (bridgingModule.loaded(), bridgingVlanIdModule.loaded(), bridgingCommonModule.loaded());
}  // namespace
