// Streamed assertions: the message first, then the standard assertion.
#include <cstdio>
#include <string>

#include "platform/Vorl.h"

namespace Vorl {

// Destruction prints whatever was streamed in.
SassertHelper::~SassertHelper() {
  std::string m = stream_.str();
  std::fprintf(stderr, "assertion \"%s\" failed: %s\n", condition_, m.c_str());
  std::fflush(stderr);
}

void sassertFail(char const* condition, std::string const& message, char const* file,
                 unsigned line, char const* function) {
  {
    // The inner block ends before standardAssertFail is called, so h's destructor writes and
    // flushes the message first.
    SassertHelper h(condition);
    h << message;
  }
  // A condition of p becomes "p" == nullptr, with the quotes kept.
  std::string quoted = std::string("\"") + condition + "\" == nullptr";
  standardAssertFail(quoted.c_str(), file, line, function);
}

}  // namespace Vorl
