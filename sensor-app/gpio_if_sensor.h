// Board control lines (co-processor reset and test line, tag power, auxiliary
// output) and the log housekeeping the server actions call.
#pragma once

#include <cstdint>

namespace pins {
constexpr int kMspReset = 12;     // driven together with kMspResetAlt
constexpr int kMspResetAlt = 0;   // high holds the co-processor in reset
constexpr int kMspTest = 14;      // bootstrap-loader entry sequence only
constexpr int kNfcPower = 16;     // high powers the NFC tag
constexpr int kAux = 10;          // raised for the length of a wake cycle
}  // namespace pins

void InitControlLines();
void ResetMsp();
void EnterBsl();
void ResetNfc();
int32_t EraseLogs();
int32_t EraseApLogs();
