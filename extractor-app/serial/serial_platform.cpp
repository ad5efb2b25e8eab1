// The service exchange on console UART 0: files go into the file store,
// images into the staging area. An interrupted file-store rewrite of the
// previous run is finished first, before the exchange can store anything.
#include "console_print.h"
#include "ota2/ota2_extract.h"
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
int32_t WriteImage(void*, const uint8_t* data, uint32_t offset, uint32_t len,
                   const char** reason) {
  return ota2_write_download(data, offset, len, reason);
}
// Tries of the boot-record write that makes a stored image's extraction
// request durable.
constexpr int kRequestAttempts = 3;

// The boot record asks for the staged extraction before the tool is told
// the image is stored: if the run is cut or its own read of the record
// fails, the next boot still extracts it. A record that already asks for
// an extraction (a factory reset, or one that was interrupted) keeps its
// request; this run extracts the stored image first either way.
bool RequestExtraction() {
  for (int attempt = 0; attempt < kRequestAttempts; ++attempt) {
    BootRecord record{};
    if (ota2_read_boot_record(&record) != RESULT_OK) continue;
    if (record.boot_type == BOOT_EXTRACT_STAGED || record.boot_type == BOOT_EXTRACT_FACTORY ||
        record.boot_type == BOOT_FACTORY_IN_PROGRESS || record.boot_type == BOOT_STAGED_IN_PROGRESS)
      return true;
    record.boot_type = BOOT_EXTRACT_STAGED;
    if (ota2_write_boot_record(record) == RESULT_OK) return true;
  }
  return false;
}

int32_t FinishImage(void*, const char** reason) {
  const ExtractorResult taken = ota2_finish_staged(STATUS_DOWNLOAD_COMPLETE, reason);
  if (taken != RESULT_OK) return taken;
  if (RequestExtraction()) return 0;
  *reason = "the extraction request could not be stored";
  return RESULT_ERROR;
}

}  // namespace

ExchangeOutcome serial_exchange() {
  file_store_recover();
  const SerialLink link{nullptr, Send, Receive, Print, WriteFile, WriteImage, FinishImage};
  return serial_exchange_on(link);
}
