// The service exchange can be simulated as a whole: a run set to a particular
// outcome (extractor-sim --exchange) gets that outcome without any bytes on
// the console. Otherwise the firmware's own exchange runs on the console.
// The firmware's call of serial_exchange() is routed here at link time
// (--wrap of its mangled name, _Z15serial_exchangev).
#include "serial/serial_exchange.h"
#include "world.h"

extern "C" ExchangeOutcome __real__Z15serial_exchangev();

extern "C" ExchangeOutcome __wrap__Z15serial_exchangev() {
  sim::ExtractorWorld& w = sim::ExtractorCurrent();
  // A start that keeps asking for the service tool with nobody there to
  // answer is ended before the next round.
  if (w.unattended_exchange_limit > 0 && w.exchange_rounds >= w.unattended_exchange_limit) {
    w.stopped_unattended = true;
    w.trace.Note(w.now_us, "nobody on the console line answers the service exchange");
    w.EndWake(sim::WakeEnd::kHalted);
  }
  ++w.exchange_rounds;
  const sim::ExchangeSetting& s = w.exchange;
  if (!s.simulated()) return __real__Z15serial_exchangev();
  return {s.result, s.command, s.tool_answered, s.result > 0 && s.tool_answered};
}
