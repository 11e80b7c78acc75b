// Formatting the library's values into messages.
//
// A value in a trace, exception or assertion message prints as its text
// form, the same text the type runtime renders and parses back. A type opts
// in with one line at namespace scope:
//
//   template <> struct fmt::formatter<Hardware::Vede::CounterHwKey>
//       : ObFmt::ValueFormatter<Hardware::Vede::CounterHwKey> {};
//
// The default text comes from VorlDulo::Impl::valueToStrep with the type's
// reference, found through `vorlTypeOf(T const*)` by argument-dependent
// lookup; a type that builds its text another way names the function as the
// second template argument. Placeholders for these values are always a
// plain "{}". Formatting never reports a failure to its caller: an exception
// inside a formatter or inside ObFmt::format ends the process.
#pragma once

#include <cstdint>
#include <utility>

#include <fmt/format.h>

#include "platform/Dulo.h"
#include "platform/Vorl.h"

namespace ObFmt {

namespace Detail {

template <class T>
Dulo::String typeText(T const& value) {
  return VorlDulo::Impl::valueToStrep(vorlTypeOf(static_cast<T const*>(nullptr)), &value);
}

// Copies a text into a formatting context's output.
template <class Ctx>
auto writeText(Ctx& ctx, char const* text) {
  return fmt::vformat_to(ctx.out(), fmt::string_view("{}", 2), fmt::make_format_args(text));
}

// Accepts an empty specification only.
constexpr auto parsePlain(fmt::format_parse_context& ctx) {
  auto it = ctx.begin();
  if (it != ctx.end() && *it != '}') throw fmt::format_error("no format specification allowed");
  return it;
}

}  // namespace Detail

template <class T, Dulo::String (*TextOf)(T const&) = &Detail::typeText<T>>
struct ValueFormatter {
  constexpr auto parse(fmt::format_parse_context& ctx) { return Detail::parsePlain(ctx); }

  template <class Ctx>
  auto format(T const& value, Ctx& ctx) const noexcept {
    Dulo::String text = TextOf(value);
    ctx.advance_to(Detail::writeText(ctx, text.data()));
    return ctx.out();
  }
};

// The formatted message as a Dulo::String.
template <class... Args>
Dulo::String format(fmt::format_string<Args...> const& format, Args&&... args) noexcept {
  return Detail::formatDuloString(fmt::string_view(format), fmt::make_format_args(args...));
}

}  // namespace ObFmt

template <>
struct fmt::formatter<Dulo::DisplayPointer> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ObFmt::Detail::parsePlain(ctx); }

  template <class Ctx>
  auto format(Dulo::DisplayPointer const& p, Ctx& ctx) const noexcept {
    if (!p.ptr) {
      ctx.advance_to(ObFmt::Detail::writeText(ctx, "NULL"));
    } else {
      auto address = reinterpret_cast<std::uintptr_t>(p.ptr);
      int width = 10;
      ctx.advance_to(fmt::vformat_to(ctx.out(), fmt::string_view("{:#0{}x}"),
                                     fmt::make_format_args(address, width)));
    }
    return ctx.out();
  }
};
