// Demo of the library as far as it goes: diagnostics, values printed in
// messages and read back from their text form.
#include <cstdio>

#include "base/Format.h"
#include "base/Trace.h"
#include "platform/Vorl.h"

namespace {

constexpr Vorl::Enumerator kCounterPtrTypes[] = {{"inLifIndex", 1}, {"soid", 2}};
constexpr Vorl::EnumDescription kCounterPtrType{"Hardware::Vede::CounterPtrType",
                                                 kCounterPtrTypes, 2};

void show(char const* what, Dulo::String const& text) {
  std::printf("  %-28s %s\n", what, text.c_str());
}

template <class T>
void parseAndShow(char const* what, char const* text) {
  try {
    T value = Vorl::strepToValue<T>(Dulo::String(text));
    show(what, ObFmt::format("{}  ->  {}", text, VorlDulo::Impl::valueToStrep(value)));
  } catch (Dulo::Exception const& e) {
    show(what, ObFmt::format("{}  ->  error: {}", text, e.msg()));
  }
}

}  // namespace

int main() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // keep order with the traces on stderr
  std::printf("traces (level, component::function [file:line] message):\n");
  auto& h = Dulo::Platform::debugHandler("demo");
  h.levelUpToIs(9);
  DTRACE(h, 1, "Demo", "vede types demo: {} {:#0{}x}", "trace", 0x2au, 6);
  DTRACE(h, 8, "Demo", "{} not found bucket:{}", 17u, 3u);
  h.levelIs(8, false);
  DTRACE(h, 8, "Demo", "not printed: level 8 is off");
  std::fflush(stderr);

  std::printf("messages:\n");
  Dulo::String entity("counters"), attribute("entry");
  show("table name", ObFmt::format("{}/{}", entity, attribute));
  show("pointer", ObFmt::format("{} / {}", Dulo::DisplayPointer(&h), Dulo::DisplayPointer(nullptr)));
  show("text with escapes", VorlDulo::Impl::valueToStrep(Dulo::String("say \"hi\"\n")));

  std::printf("parsing:\n");
  parseAndShow<std::uint16_t>("U16", "2048");
  parseAndShow<std::uint16_t>("U16 out of range", "70000");
  parseAndShow<std::uint32_t>("U32 with trailing text", "12 tail");
  parseAndShow<Dulo::String>("string", "\"say \\\"hi\\\"\\n\"");
  parseAndShow<bool>("bool", "maybe");

  Vorl::CharRange r(std::string_view("soid"));
  auto v = Vorl::EnumType<std::uint8_t>::sequenceToValue(r, kCounterPtrType);
  show("enumeration", ObFmt::format("soid  ->  {} ({})", v,
                                    Vorl::EnumType<std::uint8_t>::stringValue(v, kCounterPtrType)));

  std::printf("hashing:\n");
  Vorl::Hash key(0);
  key.hashMix<4>(std::uint32_t(7));
  key.hashMix<2>(std::uint16_t(12));
  show("key {index 7, fapId 12}", ObFmt::format("{:#010x}", key.result()));
  return 0;
}
