// The service exchange until the firmware has its own: no tool answers.
// Weak, so the firmware's definition takes its place once it exists.
#include "serial/serial_exchange.h"

__attribute__((weak)) ExchangeOutcome serial_exchange() { return {-1, kExchangeNothing, false}; }
