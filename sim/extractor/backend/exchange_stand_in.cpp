// The service exchange as a whole, until the serial download is in the
// image: it gives back what the simulated device is set to (by default, no
// tool answers the prompt).
#include "serial/serial_exchange.h"
#include "world.h"

ExchangeOutcome serial_exchange() {
  const sim::ExchangeSetting& s = sim::ExtractorCurrent().exchange;
  return {s.result, s.command, s.tool_answered};
}
