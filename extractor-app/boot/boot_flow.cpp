#include "boot/boot_flow.h"

#include <cstdio>
#include <cstring>

#include "console_print.h"
#include "ota2/ota2_extract.h"
#include "ota2/ota2_image.h"
#include "ota2/ota2_installed.h"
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

// How often one run tries a step that a transient flash fault may have
// failed: the check of an image, its extraction, the snapshot.
constexpr int kAttempts = 3;
// While the device waits for the service tool after a factory reset that
// did not go in, it tries again now and then: first after a minute, then
// after twice as long each time, at most once an hour, so a fault that has
// passed is recovered from without wearing the flash out on one that stays.
constexpr uint32_t kFactoryRetryFirstMs = 60u * 1000u;
constexpr uint32_t kFactoryRetryMaxMs = 60u * 60u * 1000u;

// The snapshot before an extraction, tried a few times. When it still
// cannot be taken (the Saved DCT does not erase), an extraction that must
// happen anyway (a factory reset, or one that was interrupted and may have
// left half an application) goes on without it; any other is not done.
bool SaveBootRecord(uint8_t done, bool must_go_on) {
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    if (ota2_save_boot_record(done) == RESULT_OK) return true;
  }
  if (must_go_on) {
    console_printf("Saved DCT cannot be written: going on without the snapshot\r\n");
    return true;
  }
  console_printf("Extract DCT copy failed - DID  NOT EXTRACT!\r\n");
  console_printf("Saved DCT cannot be written: the update is not extracted\r\n");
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

// The outcome of a staged update, for whoever watches the console (the
// service tool waits for this line after a download).
void ReportUpdate(const char* outcome, const char* reason) {
  if (reason == nullptr) console_printf("Update %s\r\n", outcome);
  else console_printf("Update %s: %s\r\n", outcome, reason);
}

// Whether the image of this type may be extracted, looked at again after a
// refusal that may have come from a flash fault: the same refusal twice
// running is the image's own.
ExtractorResult CheckImage(uint32_t type, const char** reason) {
  char last[64] = "";
  ExtractorResult result = RESULT_OK;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    result = ota2_extract_check(type, reason);
    if (result == RESULT_OK || strcmp(last, *reason) == 0) break;
    snprintf(last, sizeof(last), "%s", *reason);
  }
  return result;
}

// One staged update. The image is checked whole before the snapshot and
// before anything is extracted, and a check or an extraction that fails is
// tried again a few times (a flash fault may pass). An image still refused
// when nothing was copied yet is marked failed and leaves the device as it
// was. Once copying may have begun (this run, or the run that `resumed`
// takes over after a power cut) the application area is no longer whole:
// the only ways out are the whole update or a factory reset, which the
// record then asks for.
Staged ExtractStaged(BootRecord* record, bool resumed) {
  uint8_t status = 0;
  if (resumed && ota2_get_status(OTA2_IMAGE_TYPE_STAGED, &status) == RESULT_OK &&
      status == STATUS_EXTRACTED) {
    // An image is marked extracted only once every component is in: what
    // the interrupted run did not get written is the record's "done".
    record->boot_type = BOOT_STAGED_DONE;
    (void)ota2_write_boot_record(*record);
    ReportUpdate("extracted", nullptr);
    return Staged::kDone;
  }
  const char* reason = nullptr;
  ExtractorResult refusal = RESULT_OK;
  bool saved = false;
  bool began = resumed;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    if (attempt > 0) console_printf("Trying the staged extraction again\r\n");
    refusal = CheckImage(OTA2_IMAGE_TYPE_STAGED_KEEP_EXTRACTOR, &reason);
    if (refusal != RESULT_OK) {
      console_printf("Staged image refused: %s\r\n", reason);
      break;
    }
    if (!saved) {
      if (!SaveBootRecord(BOOT_STAGED_DONE, began)) {
        ReportUpdate("not extracted", "Saved DCT cannot be written");
        return Staged::kNotSaved;
      }
      saved = true;
    }
    bool copying = false;
    refusal = ota2_extract(OTA2_IMAGE_TYPE_STAGED_KEEP_EXTRACTOR, &copying);
    if (refusal == RESULT_OK) {
      record->boot_type = BOOT_STAGED_DONE;
      (void)ota2_write_boot_record(*record);
      ReportUpdate("extracted", nullptr);
      return Staged::kDone;
    }
    began = began || copying;
    reason = "extraction failed";
  }
  if (!began) {
    MarkRefused(refusal);
    ReportUpdate("not extracted", reason);
    return Staged::kRefused;
  }
  // The image is given up only once the factory reset is asked for. When
  // that request cannot be written either (the DCT does not take a write),
  // the image stays as it was and the record, still in progress, redoes the
  // extraction at the next boot, instead of booting half of it.
  record->boot_type = BOOT_EXTRACT_FACTORY;
  if (ota2_write_boot_record(*record) == RESULT_OK) (void)ota2_force_staged_status(STATUS_INVALID);
  console_printf("Extract from Staged Area FAILED!\r\n");
  ReportUpdate("not extracted", "extraction failed, factory reset next");
  return Staged::kFailed;
}

// The factory-reset image put in place, tried a few times; on failure
// *reason says why.
bool FactoryReset(const char** reason) {
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    if (attempt > 0) console_printf("Trying the factory reset again\r\n");
    if (CheckImage(OTA2_IMAGE_TYPE_FACTORY, reason) != RESULT_OK) return false;
    if (attempt == 0) (void)SaveBootRecord(BOOT_FACTORY_DONE, true);
    if (ota2_extract(OTA2_IMAGE_TYPE_FACTORY) == RESULT_OK) return true;
    *reason = "factory image extraction failed";
  }
  return false;
}

// The factory-reset image cannot be put in place, and rebooting would only
// try again at once. The extractor stays up instead and offers the service
// exchange again and again, saying why before every prompt, until a
// technician has stored an update image that goes in, or until a factory
// reset tried now and then goes in.
[[noreturn]] void ServiceUntilUpdated(BootRecord* record, const char* reason) {
  char why[64];
  snprintf(why, sizeof(why), "%s", reason);  // later checks reuse the reason's text
  uint32_t interval = kFactoryRetryFirstMs;
  uint32_t since = platform_time_ms();
  for (;;) {
    console_printf("Factory Reset not possible: %s - waiting for the service tool\r\n", why);
    const ExchangeOutcome exchange = serial_exchange();
    if (exchange.result == 0 && exchange.command == kExchangeFirmwareStored) {
      console_printf("Extract from Staged Area!\r\n");
      if (ExtractStaged(record, false) == Staged::kDone) EndOfRun(record);
    }
    if (platform_time_ms() - since < interval) continue;
    const char* again = nullptr;
    if (FactoryReset(&again)) {
      record->boot_type = BOOT_FACTORY_DONE;
      (void)ota2_write_boot_record(*record);
      EndOfRun(record);
    }
    snprintf(why, sizeof(why), "%s", again);
    since = platform_time_ms();
    interval = interval >= kFactoryRetryMaxMs / 2 ? kFactoryRetryMaxMs : interval * 2;
  }
}

// The installed application's version, as its record holds it, for a
// technician (the service tool's info command reads this line).
void ReportInstalled() {
  InstalledVersion v{};
  if (ota2_installed_read(&v) != RESULT_OK) {
    console_printf("Installed software: the record cannot be read\r\n");
  } else if (v.state == InstalledState::kKnown) {
    console_printf("Installed software: %u.%u\r\n", v.major, v.minor);
  } else if (v.state == InstalledState::kUnknown) {
    console_printf("Installed software: unknown (an extraction did not record its end)\r\n");
  } else {
    console_printf("Installed software: not recorded\r\n");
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
    console_printf("No sync\r\n");
    // A stored file ends the run, so that the tool can send the next one at
    // the next boot. Anything else (nobody answered, or the exchange broke
    // off: noise or an echo on the line, a tool that stopped) must not keep
    // the boot record from being acted on, or a line that never carries a
    // clean exchange would hold back a requested extraction for good.
    if (exchange.file_stored) Reboot("REBOOTING\r\n");
    if (exchange.tool_answered) console_printf("Service exchange failed, going on with the boot record\r\n");
    else console_printf("No service tool answered, going on with the boot record\r\n");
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
  ReportInstalled();
  console_printf("boot_type : %d, count: %d, force reset: %d\r\n", record.boot_type, record.count,
                 record.force_reset);
  // A record still in progress: a power cut hit an extraction, which may
  // have left part of an image in the application area. It is finished (or
  // the factory image put in place); nothing boots what is there now.
  if (record.boot_type == BOOT_STAGED_IN_PROGRESS || record.boot_type == BOOT_FACTORY_IN_PROGRESS) {
    console_printf("Resuming the interrupted extraction\r\n");
    record.boot_type = record.boot_type == BOOT_STAGED_IN_PROGRESS ? BOOT_EXTRACT_STAGED
                                                                   : BOOT_EXTRACT_FACTORY;
  }

  switch (record.boot_type) {
    case BOOT_EXTRACT_STAGED:
      console_printf("Extract from Staged Area!\r\n");
      switch (ExtractStaged(&record, stored_type == BOOT_STAGED_IN_PROGRESS)) {
        case Staged::kDone: break;
        case Staged::kRefused:
        case Staged::kNotSaved:
          // Nothing was copied: the application it has boots next, and a
          // request for this extraction is not left to be made again.
          if (stored_type == BOOT_EXTRACT_STAGED) record.boot_type = BOOT_IDLE;
          else record.boot_type = stored_type;
          break;
        case Staged::kFailed: RebootAfterExtract();
      }
      break;
    case BOOT_EXTRACT_FACTORY: {
      console_printf("Extract the Factory Reset!\r\n");
      const char* reason = nullptr;
      if (!FactoryReset(&reason)) {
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
