// The service exchange on console UART 0: files go into the file store,
// images into the staging area. An interrupted file-store rewrite of the
// previous run is finished first, before the exchange can store anything.
#include "console_print.h"
#include "ota2/ota2_file_store.h"
#include "ota2/ota2_image.h"
#include "serial/serial_download.h"
#include "serial/serial_exchange.h"

namespace {

void Send(void*, const uint8_t* data, uint32_t len) {
  platform_uart_transmit(kConsoleUart, data, len);
}
int32_t Receive(void*, uint8_t* out, uint32_t* count, uint32_t timeout_ms) {
  return platform_uart_receive(kConsoleUart, out, count, timeout_ms);
}
void Print(void*, const char* text) { console_printf("%s", text); }
int32_t WriteFile(void*, const uint8_t* data, uint32_t offset, uint32_t len) {
  return ota2_write_certificate(data, offset, len);
}
int32_t WriteImage(void*, const uint8_t* data, uint32_t offset, uint32_t len) {
  return ota2_write(data, offset, len);
}
int32_t FinishImage(void*, const char** reason) {
  return ota2_finish_staged(STATUS_DOWNLOAD_COMPLETE, reason);
}

}  // namespace

ExchangeOutcome serial_exchange() {
  file_store_recover();
  const SerialLink link{nullptr, Send, Receive, Print, WriteFile, WriteImage, FinishImage};
  return serial_exchange_on(link);
}
