// A subscriber that writes down every publication it receives.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/Dulo.h"

namespace TestSupport {

struct Recorder : Dulo::Subscriber {
  struct Event {
    Dulo::FieldId attr;
    bool hasKey, hasPrevious, hasKeyEqual;
    std::uint64_t keyValue = 0, previousValue = 0;  // filled by `capture`
    Dulo::KeyEqualFn keyEqual = nullptr;
  };
  // Reads key and previous value while they exist (during the call).
  std::function<void(Event&, void const* key, void const* previous)> capture;
  std::vector<Event> events;
  std::vector<std::string> log;  // "pub <id>" and "gone", in order

  void onChange(Dulo::Publisher const&, Dulo::FieldId attr, void const* key, void const* previous,
                Dulo::KeyEqualFn keyEqual) override {
    Event e{attr, key != nullptr, previous != nullptr, keyEqual != nullptr};
    e.keyEqual = keyEqual;
    if (capture) capture(e, key, previous);
    events.push_back(e);
    log.push_back(fmt::format("pub {}", attr));
  }
  void onPublisherGone(Dulo::Publisher const&) override { log.push_back("gone"); }
  void clear() {
    events.clear();
    log.clear();
  }
};

}  // namespace TestSupport
