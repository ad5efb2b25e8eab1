#include "boot/boot_flow.h"

#include <cstdio>
#include <cstring>

#include "console_print.h"
#include "ota2/ota2_extract.h"
#include "ota2/ota2_image.h"
#include "serial/serial_exchange.h"
#include "softap/softap_server.h"

namespace {

constexpr uint32_t kSoftApRecordOffset = 0x260;
constexpr uint32_t kSoftApRecordSize = 112;
constexpr uint32_t kSsidMax = 32;
constexpr Ipv4Settings kSoftApAddress = {0xC0A80A01, 0xFFFFFF00, 0xC0A80A01};

[[noreturn]] void Reboot(const char* line) {
  console_printf("%s", line);
  platform_reboot();
}

[[noreturn]] void RebootAfterExtract() { Reboot("Extract done - REBOOTING\r\n"); }

// The snapshot before an extraction; without it nothing is extracted.
bool SaveBootRecord(uint8_t done) {
  if (ota2_save_boot_record(done) == RESULT_OK) return true;
  console_printf("Extract DCT copy failed - DID  NOT EXTRACT!\r\n");
  return false;
}

// The end of every run that did its work: the application boots next.
[[noreturn]] void EndOfRun(BootRecord* record) {
  (void)platform_set_boot_app(kBootSlotApplication, false);
  record->force_reset = 0;
  (void)ota2_write_boot_record(*record);
  RebootAfterExtract();
}

enum class Staged { kDone, kRefused, kNotSaved, kFailed };

// Only a broken image is marked; an extracted one stays extracted.
void MarkRefused(ExtractorResult refusal) {
  if (refusal == RESULT_BAD_ARG) (void)ota2_set_staged_status(STATUS_DOWNLOAD_FAILED);
}

// One staged update: the image is checked whole before the snapshot and
// before anything is extracted; a refused image is marked failed and leaves
// the device as it was (also when the extraction's own check, after the
// snapshot, refuses it: nothing was copied yet). A failure after a copy
// began (the image was sound, the flash was not) leaves the record asking
// for a factory reset.
Staged ExtractStaged(BootRecord* record) {
  const char* reason = nullptr;
  const ExtractorResult ready = ota2_extract_check(OTA2_IMAGE_TYPE_STAGED_KEEP_EXTRACTOR, &reason);
  if (ready != RESULT_OK) {
    console_printf("Staged image refused: %s\r\n", reason);
    MarkRefused(ready);
    return Staged::kRefused;
  }
  if (!SaveBootRecord(BOOT_STAGED_DONE)) return Staged::kNotSaved;
  bool copying = false;
  const ExtractorResult extracted = ota2_extract(OTA2_IMAGE_TYPE_STAGED_KEEP_EXTRACTOR, &copying);
  if (extracted != RESULT_OK && !copying) {
    console_printf("Staged image not extracted: nothing was copied\r\n");
    MarkRefused(extracted);
    return Staged::kRefused;
  }
  if (extracted != RESULT_OK) {
    // The image is given up only once the factory reset is asked for. When
    // that request cannot be written either (the DCT does not take a write),
    // the image stays as it was and the staged request extracts it again at
    // the next boot, instead of booting half of it with the old table.
    record->boot_type = BOOT_EXTRACT_FACTORY;
    if (ota2_write_boot_record(*record) == RESULT_OK) (void)ota2_force_staged_status(STATUS_INVALID);
    console_printf("Extract from Staged Area FAILED!\r\n");
    return Staged::kFailed;
  }
  record->boot_type = BOOT_STAGED_DONE;
  (void)ota2_write_boot_record(*record);
  return Staged::kDone;
}

// The factory-reset image cannot be put in place, and rebooting would only
// try again. The extractor stays up instead and offers the service exchange
// again and again, saying why before every prompt, until a technician has
// stored an update image that goes in.
[[noreturn]] void ServiceUntilUpdated(BootRecord* record, const char* reason) {
  char why[64];
  snprintf(why, sizeof(why), "%s", reason);  // later checks reuse the reason's text
  for (;;) {
    console_printf("Factory Reset not possible: %s - waiting for the service tool\r\n", why);
    const ExchangeOutcome exchange = serial_exchange();
    if (exchange.result != 0 || exchange.command != kExchangeFirmwareStored) continue;
    console_printf("Extract from Staged Area!\r\n");
    if (ExtractStaged(record) == Staged::kDone) EndOfRun(record);
  }
}

[[noreturn]] void SoftApUpgrade(BootRecord* record) {
  platform_network_start();
  record->boot_type = BOOT_IDLE;
  (void)ota2_write_boot_record(*record);
  (void)platform_set_boot_app(kBootSlotApplication, false);
  const void* ap = nullptr;
  if (platform_dct_read_lock(&ap, kDctSectionWifi, kSoftApRecordOffset, kSoftApRecordSize) ==
      RESULT_OK) {
    const uint8_t* bytes = static_cast<const uint8_t*>(ap);
    char ssid[kSsidMax + 1] = {};
    const uint32_t len = bytes[0] < kSsidMax ? bytes[0] : kSsidMax;
    memcpy(ssid, bytes + 1, len);
    console_printf("SoftAP start, AP name: %s\r\n", ssid);
    platform_dct_read_unlock(ap);
  } else {
    console_printf("SoftAP start\r\n");
  }
  if (platform_softap_start(kSoftApAddress) != RESULT_OK ||
      softap_server_start(kInterfaceSoftAp) != RESULT_OK) {
    console_printf("Extract Start SoftAP FAILED!\r\n");
    RebootAfterExtract();
  }
  for (;;) platform_sleep_ms(100);  // the server reboots once an upload is in
}

}  // namespace

void application_start() {
  platform_init();
  platform_dct_init();
  console_printf("\r\nota2_extract\r\n");

  const ExchangeOutcome exchange = serial_exchange();
  uint8_t command = exchange.command;
  if (exchange.result != 0) {
    if (exchange.tool_answered) {
      console_printf("No sync\r\n");
      Reboot("REBOOTING\r\n");
    }
    // Nobody answered at all: the boot record is still acted on, so that a
    // request for an extraction is carried out without a tool attached.
    console_printf("No sync\r\n");
    console_printf("No service tool answered, going on with the boot record\r\n");
    command = kExchangeNothing;
  } else {
    console_printf("Found sync\r\n");
  }

  BootRecord record{};
  const bool read_ok = ota2_read_boot_record(&record) == RESULT_OK;
  const uint8_t stored_type = record.boot_type;  // before a download asks for its extraction
  if (command == kExchangeFirmwareStored) record.boot_type = BOOT_EXTRACT_STAGED;
  if (!read_ok) {
    console_printf("Extract DCT Read failed - DID  NOT EXTRACT!\r\n");
    RebootAfterExtract();
  }
  console_printf("boot_type : %d, count: %d, force reset: %d\r\n", record.boot_type, record.count,
                 record.force_reset);

  switch (record.boot_type) {
    case BOOT_EXTRACT_STAGED:
      console_printf("Extract from Staged Area!\r\n");
      switch (ExtractStaged(&record)) {
        case Staged::kDone: break;
        case Staged::kRefused:
          // Nothing changed: the application it has boots next, and a
          // request for this extraction is not left to be made again.
          if (stored_type == BOOT_EXTRACT_STAGED) record.boot_type = BOOT_IDLE;
          else record.boot_type = stored_type;
          break;
        case Staged::kNotSaved:
        case Staged::kFailed: RebootAfterExtract();
      }
      break;
    case BOOT_EXTRACT_FACTORY: {
      console_printf("Extract the Factory Reset!\r\n");
      const char* reason = nullptr;
      bool extracted = ota2_extract_check(OTA2_IMAGE_TYPE_FACTORY, &reason) == RESULT_OK;
      if (extracted) {
        if (!SaveBootRecord(BOOT_FACTORY_DONE)) RebootAfterExtract();
        extracted = ota2_extract(OTA2_IMAGE_TYPE_FACTORY) == RESULT_OK;
        reason = "factory image extraction failed";
      }
      if (!extracted) {
        console_printf("Failed extract!\r\n");
        console_printf("Extract From Factory Reset FAILED!\r\n");
        ServiceUntilUpdated(&record, reason);
      }
      record.boot_type = BOOT_FACTORY_DONE;
      (void)ota2_write_boot_record(record);
      break;
    }
    case BOOT_SOFTAP_UPDATE:
      SoftApUpgrade(&record);
    default:
      console_printf("Extract Unexpected boot_type : %d!\r\n", record.boot_type);
      break;
  }
  EndOfRun(&record);
}
