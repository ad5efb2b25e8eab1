#include "ota2/ota2_staging.h"

#include <cstring>

#include "console_print.h"
#include "image_key.h"
#include "ota2/ota2_dump.h"
#include "ota2/ota2_file_store.h"
#include "ota2/ota2_flash.h"
#include "ota2/ota2_log.h"
#include "ota2/ota2_signature.h"
#include "ota2/ota2_validate.h"

// The staged image being written is tracked here, in RAM: it is contiguous
// from offset 0 up to `position`, and every chunk goes exactly there. Each
// staging sector is erased once, when the image first reaches it, and then
// only programmed. The header sector is written with the first chunk, its
// header reading "download in progress" with no byte count, and once more
// when the image is taken whole (or found not to be). A power cut at any
// point leaves a header that says "in progress" or a torn sector: never a
// complete image.
namespace {

// A chunk from outside: there, not empty, and within room bytes of its area
// (both writers report the bound in the same words).
bool ChunkFits(const char* who, const uint8_t* data, uint32_t offset, uint32_t len, uint32_t room) {
  if (data == nullptr || len == 0) {
    ota2_log(kOta2LogError, "%s() Bad Args data:%p size:%ld!\r\n", who,
             static_cast<const void*>(data), static_cast<long>(len));
    return false;
  }
  if (uint64_t{offset} + len > room) {
    ota2_log(kOta2LogError,
             "ota2_write() offset:0x%lx + size:0x%lx larger than staging area: 0x%x!\r\n",
             static_cast<unsigned long>(offset), static_cast<unsigned long>(len),
             static_cast<unsigned>(room));
    return false;
  }
  return true;
}

constexpr uint32_t kStatusAt = 38;
constexpr uint32_t kBytesReceivedAt = 40;
constexpr uint32_t kImageSizeAt = 122;
constexpr uint32_t kComponentCountAt = 126;
constexpr uint32_t kDataStartAt = 128;
// The byte count of an image still being written: the erased value, so
// that the real count is programmed over it without an erase.
constexpr uint32_t kBytesReceivedUnset = 0xFFFFFFFF;

struct Staging {
  bool active;              // an image is being written since its offset 0
  bool headers_checked;     // all its headers are in and were validated
  ExtractorResult refusal;  // not RESULT_OK: refused, nothing more is taken
  const char* refusal_reason;
  uint32_t position;        // bytes in, contiguous from offset 0
  uint32_t erased_end;      // staging offset up to which this image erased its sectors
  uint8_t head[kOta2HeaderSize];  // the image's own header, as it came
};
Staging g_staging;
// Why the last validation of the headers refused them.
const char* g_validate_reason = "the image headers do not validate";

uint32_t HeadWord(uint32_t at) { return ota2_get32(g_staging.head + at, true); }

// Known once the bytes up to the image_size field are in.
bool ImageSizeKnown(uint32_t end) { return end >= kImageSizeAt + 4; }

// Where the image's headers end: past its component headers and at its data.
uint32_t HeadersEnd() {
  uint16_t count = ota2_get16(g_staging.head + kComponentCountAt, true);
  if (count > kOta2MaxComponents) count = kOta2MaxComponents;
  const uint32_t tables = kOta2HeaderSize + kOta2ComponentHeaderSize * count;
  const uint32_t data = HeadWord(kDataStartAt);
  return data > tables ? data : tables;
}

// Programs bytes of the image being written at a staging offset at or past
// its position, erasing first every sector the image has not reached yet.
ExtractorResult ProgramStaged(uint32_t offset, const uint8_t* data, uint32_t len) {
  Staging& s = g_staging;
  SflashHandle h{};
  if (platform_sflash_open(&h, true) != RESULT_OK) return RESULT_ERROR;
  platform_watchdog_service();
  ExtractorResult result = RESULT_OK;
  while (result == RESULT_OK && s.erased_end < offset + len) {
    if (platform_sflash_erase_sector(&h, kStagingArea + s.erased_end) != RESULT_OK) {
      result = RESULT_ERROR;
    }
    s.erased_end += kSflashSectorSize;
  }
  if (result == RESULT_OK &&
      platform_sflash_program(&h, kStagingArea + offset, data, len) != RESULT_OK) {
    result = RESULT_ERROR;
  }
  if (platform_sflash_close(&h) != RESULT_OK) result = RESULT_ERROR;
  return result;
}

ExtractorResult Refuse(ExtractorResult result, const char* reason, const char** out) {
  g_staging.refusal = result;
  g_staging.refusal_reason = reason;
  *out = reason;
  return result;
}

}  // namespace

ExtractorResult ota2_write_download(const uint8_t* data, uint32_t offset, uint32_t len,
                                    const char** reason) {
  if (offset == 0) {
    const ExtractorResult early = ota2_image_head_refusal(data, len, reason);
    if (early != RESULT_OK) return early;
  }
  return ota2_write(data, offset, len, reason);
}

ExtractorResult ota2_write(const uint8_t* data, uint32_t offset, uint32_t len,
                           const char** reason) {
  const char* unused = nullptr;
  if (reason == nullptr) reason = &unused;
  if (!ChunkFits("ota2_write", data, offset, len, kStagingAreaSize)) {
    *reason = "the image does not fit the staging area";
    return RESULT_BAD_ARG;
  }
  Staging& s = g_staging;
  if (offset == 0) {
    s = Staging{};
    s.active = true;
  } else if (!s.active || offset != s.position) {
    ota2_log(kOta2LogError, "ota2_write() offset:0x%lx is not where the image stands: 0x%lx!\r\n",
             static_cast<unsigned long>(offset), static_cast<unsigned long>(s.position));
    *reason = "a chunk out of place";
    return RESULT_BAD_ARG;
  }
  if (s.refusal != RESULT_OK) {
    *reason = s.refusal_reason;
    return s.refusal;
  }
  const uint32_t end = offset + len;  // ChunkFits: no wrap
  if (offset < kOta2HeaderSize) {
    const uint32_t n = len < kOta2HeaderSize - offset ? len : kOta2HeaderSize - offset;
    memcpy(s.head + offset, data, n);
  }
  if (ImageSizeKnown(end) && end > HeadWord(kImageSizeAt)) {
    ota2_log(kOta2LogError, "ota2_write() offset:0x%lx + size:0x%lx past the image size 0x%lx!\r\n",
             static_cast<unsigned long>(offset), static_cast<unsigned long>(len),
             static_cast<unsigned long>(HeadWord(kImageSizeAt)));
    *reason = "more data than the image size";
    return RESULT_ERROR;
  }

  platform_led_set(kStatusLed, false);
  ExtractorResult r = RESULT_OK;
  uint32_t at = offset;
  const uint8_t* src = data;
  uint32_t left = len;
  if (at < kOta2HeaderSize) {
    // The header goes in as "in progress" whatever the file says.
    uint8_t header[kOta2HeaderSize];
    memcpy(header, s.head, sizeof(header));
    ota2_put16(header + kStatusAt, STATUS_DOWNLOADING, true);
    ota2_put32(header + kBytesReceivedAt, kBytesReceivedUnset, true);
    const uint32_t n = left < kOta2HeaderSize - at ? left : kOta2HeaderSize - at;
    r = ProgramStaged(at, header + at, n);
    at += n;
    src += n;
    left -= n;
  }
  if (r == RESULT_OK && left > 0) r = ProgramStaged(at, src, left);
  if (r != RESULT_OK) {
    ota2_log(kOta2LogError, "ota2_write() ota2_safe_write_data_to_sflash() failed!\r\n");
    return Refuse(RESULT_ERROR, "the flash write failed", reason);
  }
  platform_led_set(kStatusLed, true);

  r = ota2_update_staged_header(end);
  if (r == RESULT_UNSUPPORTED) {
    ota2_log(kOta2LogError, "ota2_write() ota2_update_staged_header() OTA image not supported!\r\n");
    return Refuse(r, g_validate_reason, reason);
  }
  if (r != RESULT_OK) {
    ota2_log(kOta2LogError, "ota2_write() ota2_update_staged_header() failed!\r\n");
    return Refuse(RESULT_ERROR, g_validate_reason, reason);
  }
  return RESULT_OK;
}

uint32_t ota2_staged_position() { return g_staging.active ? g_staging.position : 0; }

ExtractorResult ota2_update_staged_header(uint32_t total) {
  Staging& s = g_staging;
  // Only the end of what ota2_write has just programmed moves the position.
  if (!s.active || total < s.position || total > s.erased_end) return RESULT_ERROR;
  s.position = total;
  if (s.headers_checked || total < kOta2HeaderSize || total < HeadersEnd()) return RESULT_OK;
  s.headers_checked = true;
  g_validate_reason = "the image headers do not validate";
  return ota2_image_validate_why(OTA2_IMAGE_TYPE_STAGED, &g_validate_reason);
}

ExtractorResult ota2_finish_staged(uint16_t status, const char** reason) {
  const char* unused = nullptr;
  if (reason == nullptr) reason = &unused;
  Staging& s = g_staging;
  if (!s.active) {
    *reason = "no image was received";
    return RESULT_ERROR;
  }
  s.active = false;  // whatever comes of it, the next image starts at offset 0
  ExtractorResult r = s.refusal;
  if (r != RESULT_OK) {
    *reason = s.refusal_reason;
  } else if (!ImageSizeKnown(s.position) || s.position != HeadWord(kImageSizeAt)) {
    ota2_log(kOta2LogError, "ota2_finish_staged() %ld bytes of %ld received\r\n",
             static_cast<long>(s.position), static_cast<long>(HeadWord(kImageSizeAt)));
    *reason = "the image is incomplete";
    r = RESULT_ERROR;
  } else {
    uint8_t count[4];
    ota2_put32(count, s.position, true);
    r = ProgramStaged(kBytesReceivedAt, count, sizeof(count));
    if (r != RESULT_OK) *reason = "the flash write failed";
    if (r == RESULT_OK) r = ota2_image_check_whole(OTA2_IMAGE_TYPE_STAGED, reason);
  }
  // Only a header this image wrote is marked; an earlier image stays as it
  // was. An image that could not be read back is not judged: it stays in
  // progress, which nothing extracts.
  if (r != RESULT_OK) {
    if (s.erased_end > 0 && r != RESULT_TIMEOUT) (void)ota2_set_staged_status(STATUS_DOWNLOAD_FAILED);
    return r;
  }
  Ota2ImageHeader h;
  if (ota2_read_ota2_header(OTA2_IMAGE_TYPE_STAGED, &h) != RESULT_OK) {
    *reason = "the flash read failed";
    return RESULT_ERROR;
  }
  h.status = status;
  h.bytes_received = s.position;
  if (ota2_write_ota2_header(&h) != RESULT_OK) {
    *reason = "the flash write failed";
    return RESULT_ERROR;
  }
  ota2_dump_header(h, "OTA Image Header after Updating OTAImage header:");
  if (!ota2_signature_required()) {
    console_printf("No image key built in: the image's signature was not checked\r\n");
  } else {
    // A key set at run time has no built-in name.
    const bool named = build::kImageKeyPemLen > 0 && ota2_signature_built_in_key();
    console_printf("Image signature verified%s%s\r\n", named ? " with key " : "",
                   named ? build::kImageKeyFingerprint : "");
  }
  return RESULT_OK;
}

ExtractorResult ota2_set_staged_status(uint16_t status) {
  Ota2ImageHeader h;
  if (ota2_read_ota2_header(OTA2_IMAGE_TYPE_STAGED, &h) != RESULT_OK) return RESULT_ERROR;
  h.status = status;
  if (ota2_write_ota2_header(&h) != RESULT_OK) return RESULT_ERROR;
  if (status == STATUS_DOWNLOAD_COMPLETE || status == STATUS_EXTRACT_ON_BOOT) {
    // Only an image that checks whole stays marked for extraction; one that
    // could not be read is left as it is.
    const ExtractorResult whole = ota2_image_check_whole(OTA2_IMAGE_TYPE_STAGED, nullptr);
    if (whole != RESULT_OK && whole != RESULT_TIMEOUT) {
      h.status = STATUS_DOWNLOAD_FAILED;
      if (ota2_write_ota2_header(&h) != RESULT_OK) return RESULT_ERROR;
    }
  }
  if (ota2_read_ota2_header(OTA2_IMAGE_TYPE_STAGED, &h) != RESULT_OK) return RESULT_ERROR;
  ota2_dump_header(h, "OTA Image Header after Updating OTAImage header:");
  return RESULT_OK;
}

ExtractorResult ota2_force_staged_status(uint16_t status) {
  Ota2ImageHeader h;
  if (ota2_read_ota2_header(OTA2_IMAGE_TYPE_STAGED, &h) != RESULT_OK) return RESULT_ERROR;
  h.status = status;
  h.bytes_received = h.image_size;
  if (ota2_write_ota2_header(&h) != RESULT_OK) return RESULT_ERROR;
  ota2_dump_header(h, "OTA Image Header after FAKING IT OTAImage header:");
  return RESULT_OK;
}

ExtractorResult ota2_write_certificate(const uint8_t* data, uint32_t offset, uint32_t len) {
  // The store's last two sectors carry its rewrites (ota2_file_store.h).
  if (!ChunkFits("ota2_write_certificate", data, offset, len, kFileStoreUsable)) return RESULT_BAD_ARG;
  platform_led_set(kStatusLed, false);
  if (file_store_write(offset, data, len) != RESULT_OK) {
    ota2_log(kOta2LogError, "ota2_write() ota2_safe_write_data_to_sflash() failed!\r\n");
    return RESULT_ERROR;
  }
  return RESULT_OK;
}
