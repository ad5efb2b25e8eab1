#include "uart_if.h"

#include "board/board.h"

// Only the listening window exists so far: whatever arrives within it, no
// tool is served and the exchange ends as a protocol failure.
int32_t SerialConfigDownload() {
  uint8_t byte = 0;
  board::ConsoleGetByte(&byte, kSerialHostWaitMs);
  return -1;
}
