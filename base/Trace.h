// Trace, throw and assertion front ends.
//
// The front ends format nothing: they wrap the format as a view, pack the
// arguments by reference into fmt's type-erased list (Dulo::Impl's typed
// entries) and hand both to the base library's back ends. The level test of a trace is written at the call
// site (DTRACE) so a disabled trace computes none of its arguments.
#pragma once

#include <cstdint>
#include <cstring>

#include <fmt/format.h>

#include "platform/Dulo.h"

namespace Dulo {

template <class Handler, class... Args>
[[gnu::noinline]] void fmtrace(Handler const& handler, std::uint16_t level, char const* file,
                               char const* function, std::int32_t line, char const* component,
                               char const* format, Args const&... args) {
  // The back end takes the component ahead of the location.
  Impl::trace(handler, level, component, file, function, line, format, args...);
}

template <class... Args>
[[gnu::noinline]] String fmtracestr(bool flag, char const* component, char const* file,
                                    char const* function, std::int32_t line, char const* format,
                                    Args const&... args) {
  return Impl::traceText(flag, component, file, function, line, format, args...);
}

// Plain form: the message is what fmtracestr(false, ...) gives.
template <class E, std::size_t N, class... Args>
[[noreturn, gnu::noinline]] void fmthrow(char const* component, char const* file,
                                         char const* function, std::int32_t line,
                                         char const (&format)[N], Args const&... args) {
  String message = fmtracestr(false, component, file, function, line,
                              static_cast<char const*>(format), args...);
  E::throwException(message);
}

// Handler form.
template <class E, std::size_t N, class... Args>
[[noreturn, gnu::noinline]] void fmthrow(Platform::DebugHandler const& handler,
                                         std::uint16_t level, char const* component,
                                         char const* file, char const* function,
                                         std::int32_t line, char const (&format)[N],
                                         Args const&... args) {
  Impl::throwTraced<E>(handler, level, component, file, function, line, format, args...);
}

template <std::size_t N, class... Args>
[[noreturn, gnu::noinline]] void fmassert(char const* component, char const* file,
                                          char const* function, std::int32_t line,
                                          char const (&format)[N], Args const&... args) {
  Impl::assertTraced(component, file, function, line, format, args...);
}

template <std::size_t N, class... Args>
[[noreturn, gnu::noinline]] void fmassert(Platform::DebugHandler const& handler,
                                          char const* component, char const* file,
                                          char const* function, std::int32_t line,
                                          char const (&format)[N], Args const&... args) {
  Impl::assertTraced(handler, component, file, function, line, format, args...);
}

// The message fmassert(handler, ...) would stop with, for a stop made later
// (Dulo::Impl::fatal).
template <std::size_t N, class... Args>
String fmassertText(Platform::DebugHandler const& handler, char const* component,
                    char const* file, char const* function, std::int32_t line,
                    char const (&format)[N], Args const&... args) {
  return Impl::assertText(handler, component, file, function, line, format, args...);
}

// One-bit level test of a handler's mask, as every trace site writes it.
inline bool traceEnabled(Platform::DebugHandler const& h, unsigned level) {
  return h.levelEnabled(level);
}

}  // namespace Dulo

// Call-site forms. `component` is a string literal or nullptr.
#define DTRACE(handler, level, component, ...)                                          \
  do {                                                                                  \
    if (::Dulo::traceEnabled((handler), (level)))                                       \
      ::Dulo::fmtrace((handler), (level), __FILE__, __func__, __LINE__, (component),    \
                      __VA_ARGS__);                                                     \
  } while (0)

#define DTRACESTR(component, ...) \
  ::Dulo::fmtracestr(false, (component), __FILE__, __func__, __LINE__, __VA_ARGS__)

#define DTHROW(E, component, ...) \
  ::Dulo::fmthrow<E>((component), __FILE__, __func__, __LINE__, __VA_ARGS__)

#define DTHROW_H(E, handler, level, component, ...) \
  ::Dulo::fmthrow<E>((handler), (level), (component), __FILE__, __func__, __LINE__, __VA_ARGS__)

#define DASSERT(component, ...) \
  ::Dulo::fmassert((component), __FILE__, __func__, __LINE__, __VA_ARGS__)

#define DASSERT_H(handler, component, ...) \
  ::Dulo::fmassert((handler), (component), __FILE__, __func__, __LINE__, __VA_ARGS__)
