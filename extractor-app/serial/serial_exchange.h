// The service exchange on the console UART at the start of every run: the
// boot flow calls it once, right after the banner.
#pragma once

#include <cstdint>

// Command byte the exchange gives back.
constexpr uint8_t kExchangeNothing = 0;
constexpr uint8_t kExchangeFileStored = 1;
constexpr uint8_t kExchangeNetworkDiagnostic = 2;
constexpr uint8_t kExchangeFirmwareStored = 4;

struct ExchangeOutcome {
  int32_t result;        // 0: go on with the boot record; otherwise reboot
  uint8_t command;       // kExchange...
  bool tool_answered;    // false: nothing arrived before the sync time-out
  bool file_stored;      // a file download stored its bytes (the run then ends)
};

ExchangeOutcome serial_exchange();
