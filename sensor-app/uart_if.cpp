#include "uart_if.h"

#include "board/board.h"

namespace {
constexpr uint8_t kSync = 0x55;
}  // namespace

// Only the listening window is here so far: a tool that syncs is not yet
// served, and no sync within the window ends the exchange.
int32_t SerialConfigDownload() {
  uint8_t byte = 0;
  if (board::ConsoleGetByte(&byte, kSerialHostWaitMs) != board::kOk) return -1;
  if (byte != kSync) return -1;
  return -1;
}
