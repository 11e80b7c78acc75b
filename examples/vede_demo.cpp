// Demo of the library as far as it goes: diagnostics, values printed in
// messages and read back from their text form.
#include <cstdio>

#include "base/Format.h"
#include "base/Trace.h"
#include "platform/Vorl.h"
#include "types/Fe3200Constants/Fe3200Constants.h"
#include "types/Jericho2InternalHeaders/Jericho2InternalHeaders.h"
#include "types/LifTypes/LifTypes.h"
#include "types/LlvpIvecTypes/LlvpIvecTypes.h"
#include "types/VedeCmicDmaTypes/VedeCmicDmaTypes.h"

namespace {

// The count passed with this table has to match its two entries; a third name needs the 2 below
// raised as well.
constexpr Vorl::Enumerator kCounterPtrTypes[] = {{"inLifIndex", 1}, {"soid", 2}};
constexpr Vorl::EnumDescription kCounterPtrType{"Hardware::Vede::CounterPtrType",
                                                 kCounterPtrTypes, 2};

void show(char const* what, Dulo::String const& text) {
  std::printf("  %-28s %s\n", what, text.c_str());
}

// T cannot be deduced from the arguments, so each call names it. A Dulo::Exception from the parse
// becomes an error line and the demo carries on with the next text.
template <class T>
void parseAndShow(char const* what, char const* text) {
  try {
    T value = Vorl::strepToValue<T>(Dulo::String(text));
    show(what, ObFmt::format("{}  ->  {}", text, VorlDulo::Impl::valueToStrep(value)));
  } catch (Dulo::Exception const& e) {
    show(what, ObFmt::format("{}  ->  error: {}", text, e.msg()));
  }
}

// A value of a registered type read from its text form and printed back,
// through the type's operations as the runtime reaches them by name.
void parseByName(char const* typeName, char const* text) {
  // The lookup stands outside the try block, so an exception for an unregistered name leaves this
  // function, while a parse error is printed.
  Vorl::VorlType t = Vorl::TypeRegistry::instance().type(typeName);
  Vorl::GenericValue v(t);
  try {
    v.parse(Dulo::String(text));
    // Skips the 16 characters of "Hardware::Vede::", so the label reads "Ptch2B". A typeName must
    // therefore start with that prefix or be at least as long.
    show(typeName + 16, ObFmt::format("{}  ->  {}", text, v.text()));
  } catch (Dulo::Exception const& e) {
    show(typeName + 16, ObFmt::format("{}  ->  error: {}", text, e.msg()));
  }
}

void valueTypes() {
  using namespace Hardware::Vede;
  std::printf("value-type units:\n");
  Ptch2B header;
  header.ppcIs(1);
  // 0x401 has bit 10 set, one above the ten kept, so the port printed below is 1.
  header.inPpPortIs(0x401);  // masked to 10 bits
  show("PTCH header", ObFmt::format("{}  (ppc {}, inPpPort {})", header, header.ppc(), header.inPpPort()));
  CmicDmaRequest request(CmicDmaOperation::dmaRead, 0x1000, CmicSbusAddr(0x40), 8, 16);
  show("CMIC DMA request", ObFmt::format("{}", request));
  auto table = llvpIvecFormatsFactory();
  LlvpIvecFormatKey key(VlanClassificationProfile(4), EthernetTagFormat(9));
  IvecFormat format = table->ivecFormat(key, true);
  // valueToStrep gets the type description and an untyped address here, so the two must describe
  // the same object.
  show("LLVP format of a key",
       ObFmt::format("{}  ->  {}", key, VorlDulo::Impl::valueToStrep(vorlTypeOf(&format), &format)));
  EsiAdditionalData esi(Obnet::MplsLabel(100));
  esi.hwTunnelIdIs({1, 3});
  show("ESI additional data", ObFmt::format("{}  ->  {:#x}", esi, esi.additionalData()));
  auto memory = fe3200McastTableMemoryFactory();
  show("Fe3200 entry (2, 5)", ObFmt::format("{}", memory->sbusAddress(2, 5)));
  parseByName("Hardware::Vede::Ptch2B", "Hardware::Vede::Ptch2B(v0=128, v1=1)");
  parseByName("Hardware::Vede::CmicDmaRequestKey", "Hardware::Vede::CmicDmaRequestKey(name=\"dma\", id=3)");
  parseByName("Hardware::Vede::InlifDaNotFoundProfile", "5");
  parseByName("Hardware::Vede::ActionProfile", "200");
  parseByName("Hardware::Vede::Fe3200BlockIds", "20");
}

}  // namespace

int main() {
  // Has to come before the first output, since setvbuf is only valid on a stream not yet used.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // keep order with the traces on stderr
  std::printf("traces (level, component::function [file:line] message):\n");
  auto& h = Dulo::Platform::debugHandler("demo");
  h.levelUpToIs(9);
  // The second argument fills the nested width: 0x2a in width 6, prefix included, prints as
  // 0x002a.
  DTRACE(h, 1, "Demo", "vede types demo: {} {:#0{}x}", "trace", 0x2au, 6);
  DTRACE(h, 8, "Demo", "{} not found bucket:{}", 17u, 3u);
  // Turns off level 8 alone, so the same handler and level that printed just above stay silent on
  // the next call.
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
  // After C++ unescaping the text still has its own quotes and backslashes: it is the written form
  // of the string printed under "text with escapes", read in the other direction.
  parseAndShow<Dulo::String>("string", "\"say \\\"hi\\\"\\n\"");
  parseAndShow<bool>("bool", "maybe");

  // The name is looked up in the table above, where soid stands for 2; stringValue then goes from
  // the number back to the name.
  Vorl::CharRange r(std::string_view("soid"));
  auto v = Vorl::EnumType<std::uint8_t>::sequenceToValue(r, kCounterPtrType);
  show("enumeration", ObFmt::format("soid  ->  {} ({})", v,
                                    Vorl::EnumType<std::uint8_t>::stringValue(v, kCounterPtrType)));

  std::printf("hashing:\n");
  // Each template argument is the byte size of the value mixed in: 4 for the 32-bit index, 2 for
  // the 16-bit id.
  Vorl::Hash key(0);
  key.hashMix<4>(std::uint32_t(7));
  key.hashMix<2>(std::uint16_t(12));
  show("key {index 7, fapId 12}", ObFmt::format("{:#010x}", key.result()));

  valueTypes();
  return 0;
}
