// The namespace of the library's type framework: VedeTypes::Gen holds the
// mutator families, the reflection templates, the record builders, the bit
// fields and the key hashes that generated units are built on. The
// generator's output names it Vorl::Gen, which stays an alias of it.
#pragma once

namespace Vorl {}

namespace VedeTypes::Gen {
// The framework is written against the type runtime: its names are in scope.
using namespace ::Vorl;
}  // namespace VedeTypes::Gen

namespace Vorl {
namespace Gen = ::VedeTypes::Gen;
}  // namespace Vorl
