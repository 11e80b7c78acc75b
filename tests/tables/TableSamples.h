// Entries of the counter tables with every field off its default, shared by
// the wire-form tests.
#pragma once

#include "tables/LatencyCounterTable/LatencyCounterTable.gen.h"
#include "tables/MaxQueueSizeCounterTable/MaxQueueSizeCounterTable.gen.h"

namespace TableSamples {

inline Obnet::IntfId const kSampleIntf(0x0100000000000003ull);

// The two counts differ, 10 and 4, so a mix-up between them would show.
inline Hardware::Vede::LatencyEndToEndHistogramEntry histogramEntry() {
  using namespace Hardware::Vede;
  LatencyEndToEndHistogramEntry h(LatencyEndToEndHistogramKey(kSampleIntf, Counters::TrafficClass(3), 9));
  h.packetsIs(10);
  h.clearPacketsSnapshotIs(4);
  return h;
}

// Both latencies and both timestamps are distinct, so swapping the interval fields with the
// all-time ones changes the entry.
inline Hardware::Vede::LatencyEndToEndMaxEntry maxEntry() {
  using namespace Hardware::Vede;
  LatencyEndToEndMaxEntry m(LatencyEndToEndMaxKey(kSampleIntf, Counters::TrafficClass(56)));
  m.intervalMaxLatencyNsIs(5);
  m.intervalMaxTimestampUtcIs(Dulo::Duration(2.0));
  m.allTimeMaxLatencyNsIs(6);
  m.allTimeMaxLastSeenTimestampUtcIs(Dulo::Duration(0.5));
  return m;
}

inline Hardware::Vede::MaxQueueSizeCounterEntry queueEntry() {
  using namespace Hardware::Vede;
  // The key needs more than 32 bits: cut to 32, 1 << 40 would become 0, the default of an integer.
  MaxQueueSizeCounterEntry q(MaxQueueSizeCounterKey(1ull << 40));
  q.queueSizeIs(3);
  q.microsecondsIs(7);
  return q;
}

}  // namespace TableSamples
