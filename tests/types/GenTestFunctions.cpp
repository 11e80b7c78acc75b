// The hand-written bodies of the test unit's function attributes.
#include "GenTestTypes.gen.h"

namespace GenTest {

std::uint32_t Owner::sum(std::uint32_t a, std::uint32_t b) const { return a + b + level(); }
std::uint32_t Owner::twice(std::uint32_t a) { return 2 * a; }
void Owner::reset() { levelIs(0); }
void Owner::hidden() const {}

}  // namespace GenTest
