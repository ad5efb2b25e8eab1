#include "ota2/ota2_flash.h"

#include <cstring>

#include "ota2/ota2_log.h"

namespace {

// The safe write's sector buffer, shared by every caller.
uint8_t g_sector[kSflashSectorSize];
// Reads that failed since the start.
uint32_t g_read_failures;

const char* StatusQueryText(uint8_t status) {
  switch (status) {
    case STATUS_DOWNLOADING: return "ota2_get_status(%d) Download in progress.\r\n";
    case STATUS_DOWNLOAD_FAILED: return "ota2_get_status(%d) Download FAILED!\r\n";
    case STATUS_DOWNLOAD_COMPLETE:
      return "ota2_get_status(%d) Download complete. Ready for extract.\r\n";
    case STATUS_VALID: return "ota2_get_status(%d) Download valid.\r\n";
    case STATUS_EXTRACT_ON_BOOT:
      return "ota2_get_status(%d) Download complete. Extract on Reboot.\r\n";
    case STATUS_EXTRACTED:
      return "ota2_get_status(%d) Download complete. Download extracted (Used).\r\n";
    default: return "ota2_get_status(%d) Download invalid.\r\n";
  }
}

}  // namespace

uint8_t* ota2_sector_buffer() { return g_sector; }

uint32_t ota2_read_failures() { return g_read_failures; }

ExtractorResult ota2_read_sflash(uint32_t address, void* out, uint32_t len) {
  SflashHandle h{};
  if (platform_sflash_open(&h, false) != RESULT_OK) {
    ota2_log(kOta2LogError, "ota2_read_sflash() Failed to init SFLASH for reading.\r\n");
    return RESULT_ERROR;
  }
  ExtractorResult result = RESULT_OK;
  if (platform_sflash_read(&h, address, out, len) != RESULT_OK) {
    ota2_log(kOta2LogError, "ota2_read_sflash() read error!\r\n");
    result = RESULT_ERROR;
  }
  if (platform_sflash_close(&h) != RESULT_OK) {
    ota2_log(kOta2LogError, "ota2_read_sflash() Failed to deinit SFLASH.\r\n");
    result = RESULT_ERROR;
  }
  if (result != RESULT_OK) ++g_read_failures;
  return result;
}

ExtractorResult ota2_safe_write_data_to_sflash(uint32_t address, const void* data, uint32_t len) {
  SflashHandle h{};
  if (platform_sflash_open(&h, true) != RESULT_OK) {
    ota2_log(kOta2LogError,
             "ota2_safe_write_data_to_sflash() Failed to init SFLASH for writing.\r\n");
    return RESULT_ERROR;
  }
  platform_watchdog_service();
  const uint8_t* src = static_cast<const uint8_t*>(data);
  ExtractorResult result = RESULT_OK;
  while (len > 0) {
    const uint32_t sector = address & ~(kSflashSectorSize - 1);
    const uint32_t in_sector = address - sector;
    uint32_t n = kSflashSectorSize - in_sector;
    if (n > len) n = len;
    if (platform_sflash_read(&h, sector, g_sector, kSflashSectorSize) != RESULT_OK) {
      ota2_log(kOta2LogError, "ota2_safe_write_data_to_sflash() read sector error!\r\n");
      result = RESULT_ERROR;
      break;
    }
    memcpy(g_sector + in_sector, src, n);
    if (platform_sflash_erase_sector(&h, sector) != RESULT_OK) {
      ota2_log(kOta2LogError, "ota2_safe_write_data_to_sflash() erase sector error!\r\n");
      result = RESULT_ERROR;
      break;
    }
    if (platform_sflash_program(&h, sector, g_sector, kSflashSectorSize) != RESULT_OK) {
      ota2_log(kOta2LogError, "ota2_safe_write_data_to_sflash() WRITE ERROR @ %d!\r\n", 374);
      result = RESULT_ERROR;
      break;
    }
    address += n;
    src += n;
    len -= n;
  }
  if (platform_sflash_close(&h) != RESULT_OK) {
    ota2_log(kOta2LogError, "ota2_safe_write_data_to_sflash() Failed to deinit SFLASH.\r\n");
    result = RESULT_ERROR;
  }
  return result;
}

ExtractorResult ota2_read_ota2_header(uint32_t type, Ota2ImageHeader* out) {
  const uint32_t area = ota2_image_get_offset(type);
  if (area == 0 || out == nullptr) {
    ota2_log(kOta2LogError, "ota2_read_ota2_header() Bad args.\r\n");
    return RESULT_BAD_ARG;
  }
  uint8_t bytes[kOta2HeaderSize];
  if (ota2_read_sflash(area, bytes, sizeof(bytes)) != RESULT_OK) {
    ota2_log(kOta2LogError, "ota2_read_ota2_header(%s) Failed to read SFLASH.\r\n",
             ota2_image_type_name(type));
    return RESULT_ERROR;
  }
  ota2_header_from_bytes(bytes, true, out);
  return RESULT_OK;
}

ExtractorResult ota2_write_ota2_header(const Ota2ImageHeader* header) {
  if (header == nullptr) return RESULT_BAD_ARG;
  uint8_t bytes[kOta2HeaderSize];
  ota2_header_to_bytes(*header, true, bytes);
  return ota2_safe_write_data_to_sflash(kStagingArea, bytes, sizeof(bytes)) == RESULT_OK
             ? RESULT_OK
             : RESULT_ERROR;
}

ExtractorResult ota2_read_component_header(uint32_t type, uint16_t index,
                                           Ota2ComponentHeader* out) {
  const uint32_t area = ota2_image_get_offset(type);
  if (area == 0 || out == nullptr) {
    ota2_log(kOta2LogError, "ota2_read_component_header() Bad args!\r\n");
    return RESULT_BAD_ARG;
  }
  uint8_t bytes[kOta2ComponentHeaderSize];
  if (ota2_read_sflash(area + kOta2HeaderSize + kOta2ComponentHeaderSize * index, bytes,
                       sizeof(bytes)) != RESULT_OK) {
    ota2_log(kOta2LogError, "ota2_read_component_header() read Failed!\r\n");
    return RESULT_ERROR;
  }
  ota2_component_from_bytes(bytes, true, out);
  return RESULT_OK;
}

ExtractorResult ota2_get_status(uint32_t type, uint8_t* status) {
  if (status == nullptr) {
    ota2_log(kOta2LogError, "ota2_get_status() bad arg.\r\n");
    return RESULT_BAD_ARG;
  }
  if (type == OTA2_IMAGE_TYPE_CURRENT_APP) {
    *status = STATUS_VALID;
    return RESULT_OK;
  }
  Ota2ImageHeader h;
  if (ota2_read_ota2_header(type, &h) != RESULT_OK) return RESULT_ERROR;
  *status = static_cast<uint8_t>(h.status);
  ota2_log(kOta2LogDebug, StatusQueryText(*status), *status);
  return RESULT_OK;
}
