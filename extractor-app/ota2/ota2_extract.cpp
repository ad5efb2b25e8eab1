#include "ota2/ota2_extract.h"

#include <cstring>

#include "console_print.h"
#include "ota2/ota2_installed.h"
#include "ota2/ota2_log.h"
#include "ota2/ota2_signature.h"

namespace {

constexpr uint32_t kChunkSize = 4096;
uint8_t g_chunk[kChunkSize];

// Where a section lies in a DCT copy; only the boot record's section is
// read from the Saved DCT.
uint32_t SectionOffset(uint32_t section) {
  return section == kDctSectionOta2 ? kBootRecordDctOffset : UINT32_MAX;
}

// Sets the byte at DCT offset at in the chunk that holds DCT offsets
// [chunk_off, chunk_off + len), if it lies there.
void PatchByte(uint8_t* chunk, uint32_t chunk_off, uint32_t len, uint32_t at, uint8_t value) {
  if (at >= chunk_off && at < chunk_off + len) chunk[at - chunk_off] = value;
}

// What the record holds while the extraction that is to end with boot_type
// is under way.
uint8_t InProgress(uint8_t boot_type) {
  if (boot_type == BOOT_FACTORY_DONE) return BOOT_FACTORY_IN_PROGRESS;
  if (boot_type == BOOT_STAGED_DONE) return BOOT_STAGED_IN_PROGRESS;
  return boot_type;
}

// The image's status, read again after a failed read (as the check does).
// CRC of one DCT copy as flash holds it; false when it cannot be read.
bool CopyCrc(uint32_t base, uint32_t* crc) {
  *crc = kOta2CrcStart;
  for (uint32_t off = 0; off < kDctCopySize; off += kChunkSize) {
    if (ota2_read_sflash(base + off, g_chunk, kChunkSize) != RESULT_OK) return false;
    *crc = ota2_crc32(*crc, g_chunk, kChunkSize);
  }
  return true;
}

// Whether the current DCT copy holds the very bytes of the copy just
// committed at dest. A commit that is tried again after a fault finds its
// table committed already in the other copy; the service then keeps that
// one, and the table is in all the same.
bool CurrentHolds(uint32_t dest) {
  const int32_t current = platform_dct_current_copy();
  uint32_t a = 0;
  uint32_t b = 0;
  return current >= 0 && CopyCrc(static_cast<uint32_t>(current), &a) && CopyCrc(dest, &b) && a == b;
}

// Tries of a write of the installed-version record.
constexpr int kRecordAttempts = 3;

void RecordInstalled(const InstalledVersion& v) {
  for (int attempt = 0; attempt < kRecordAttempts; ++attempt) {
    if (ota2_installed_write(v) == RESULT_OK) return;
  }
  console_printf("Installed version not recorded\r\n");
}

bool StatusRead(uint32_t type, uint8_t* status) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (ota2_get_status(type, status) == RESULT_OK) return true;
  }
  return false;
}

}  // namespace

void boot_record_from_bytes(const uint8_t* in, BootRecord* out) {
  out->count = static_cast<uint16_t>(in[0] | in[1] << 8);
  out->boot_type = in[2];
  out->force_reset = in[3];
}

void boot_record_to_bytes(const BootRecord& r, uint8_t* out) {
  out[0] = static_cast<uint8_t>(r.count);
  out[1] = static_cast<uint8_t>(r.count >> 8);
  out[2] = r.boot_type;
  out[3] = r.force_reset;
}

ExtractorResult ota2_read_boot_record(BootRecord* out) {
  uint8_t bytes[kBootRecordSize];
  if (platform_dct_read(kDctSectionOta2, 0, bytes, sizeof(bytes)) != RESULT_OK) return RESULT_ERROR;
  boot_record_from_bytes(bytes, out);
  return RESULT_OK;
}

ExtractorResult ota2_write_boot_record(const BootRecord& r) {
  uint8_t bytes[kBootRecordSize];
  boot_record_to_bytes(r, bytes);
  return platform_dct_write(kDctSectionOta2, 0, bytes, sizeof(bytes)) == RESULT_OK ? RESULT_OK
                                                                                    : RESULT_ERROR;
}

ExtractorResult ota2_copy_uncompressed_component(uint32_t type, const Ota2ImageHeader* header,
                                                 const Ota2ComponentHeader* component,
                                                 uint8_t boot_type_value) {
  const uint32_t area = ota2_image_get_offset(type);
  if (area == 0 || header == nullptr || component == nullptr) {
    ota2_log(kOta2LogError, "ota2_copy_uncompressed_component(%s) get_address() failed\r\n",
             ota2_image_type_name(type));
    return RESULT_BAD_ARG;
  }
  const uint32_t source = area + header->data_start + component->src_off;
  const uint32_t size = component->src_size;
  uint32_t dest = component->dest;
  const bool dct = component->type == COMPONENT_DCT;
  if (dct && boot_type_value != 0) {
    // A DCT goes to the copy that is not current, and is taken only once
    // committed below.
    const int32_t current = platform_dct_current_copy();
    if (current < 0) return RESULT_ERROR;
    dest = static_cast<uint32_t>(current) == kDctCopyA ? kDctCopyB : kDctCopyA;
  }

  uint32_t crc = kOta2CrcStart;
  uint32_t chunk_number = 0;
  for (uint32_t off = 0; off < size; off += kChunkSize) {
    const uint32_t n = size - off < kChunkSize ? size - off : kChunkSize;
    ++chunk_number;
    memset(g_chunk, 0, sizeof(g_chunk));
    if (ota2_read_sflash(source + off, g_chunk, n) != RESULT_OK) {
      ota2_log(kOta2LogError,
               "ota2_copy_uncompressed_component() read component chunk FAILED!\r\n");
      return RESULT_ERROR;
    }
    crc = ota2_crc32(crc, g_chunk, n);
    platform_compute_done(Compute::kCrc32, n);
    if (dct) {
      // Until the commit the copy is marked as being written.
      PatchByte(g_chunk, off, n, kDctCrcOffset, 1);
      PatchByte(g_chunk, off, n, kDctHeaderValidOffset, 1);
      PatchByte(g_chunk, off, n, kDctBootTypeOffset, boot_type_value);
    }
    if (ota2_safe_write_data_to_sflash(dest + off, g_chunk, n) != RESULT_OK) {
      ota2_log(kOta2LogError,
               "ota2_image_copy_uncompressed_component() ota2_safe_write_data_to_sflash() "
               "failed!\r\n");
      return RESULT_ERROR;
    }
    if (chunk_number % 4 == 1) console_printf(".");
    platform_led_set(kStatusLed, chunk_number % 2 == 1);
  }

  const bool crc_ok = crc == component->crc;
  // A DCT whose data does not match its CRC is left uncommitted, so it is
  // never taken; the current copy stays.
  if (dct && crc_ok) {
    SflashHandle h{};
    if (platform_sflash_open(&h, true) != RESULT_OK) {
      ota2_log(kOta2LogError,
               "ota2_image_copy_uncompressed_component() Failed to init SFLASH for writing.\r\n");
      return RESULT_ERROR;
    }
    const uint8_t zeros[4] = {0, 0, 0, 0};
    ExtractorResult result = RESULT_OK;
    if (platform_sflash_program(&h, dest + kDctCrcOffset, zeros, 4) != RESULT_OK ||
        platform_sflash_program(&h, dest + kDctHeaderValidOffset, zeros, 1) != RESULT_OK) {
      result = RESULT_ERROR;
    }
    if (platform_sflash_close(&h) != RESULT_OK) {
      ota2_log(kOta2LogError, "ota2_read_sflash() Failed to deinit SFLASH.\r\n");
      result = RESULT_ERROR;
    }
    if (result != RESULT_OK) return result;
    // The DCT is in only once the service takes the new copy as current.
    if (boot_type_value != 0 && platform_dct_current_copy() != static_cast<int32_t>(dest) &&
        !CurrentHolds(dest)) {
      console_printf("\r\nThe new DCT was not taken\r\n");
      return RESULT_ERROR;
    }
  }
  console_printf("\r\n");
  if (!crc_ok) {
    char name[sizeof(component->name) + 1];
    memcpy(name, component->name, sizeof(component->name));
    name[sizeof(component->name)] = '\0';
    ota2_log(kOta2LogError,
             "ota2_copy_uncompressed_component() CRC Failed (expected -> 0x%lx != 0x%lx <- "
             "actual) size:%ld %ld %s.\r\n",
             static_cast<unsigned long>(component->crc), static_cast<unsigned long>(crc),
             static_cast<long>(component->src_size), static_cast<long>(component->dst_size),
             name);
    return RESULT_ERROR;
  }
  platform_led_set(kStatusLed, true);
  return RESULT_OK;
}

ExtractorResult ota2_extract_check(uint32_t type, const char** reason) {
  if (type == OTA2_IMAGE_TYPE_STAGED_KEEP_EXTRACTOR) type = OTA2_IMAGE_TYPE_STAGED;
  const char* why = nullptr;
  ExtractorResult result = RESULT_OK;
  uint8_t status = 0;
  const ExtractorResult whole = ota2_image_check_whole(type, &why);
  if (whole != RESULT_OK) {
    ota2_log(kOta2LogError, "ota2_extract(%s) validate() failed\r\n", ota2_image_type_name(type));
    // Unreadable flash says nothing about the image.
    result = whole == RESULT_TIMEOUT ? RESULT_TIMEOUT : RESULT_BAD_ARG;
  } else if (!StatusRead(type, &status)) {
    why = "header unreadable";
    result = RESULT_TIMEOUT;
  } else if (status == STATUS_EXTRACTED) {
    why = "image already extracted";
    result = RESULT_ERROR;
  } else if (status != STATUS_DOWNLOAD_COMPLETE && status != STATUS_VALID &&
             status != STATUS_EXTRACT_ON_BOOT) {
    why = "image not ready for extraction";
    result = RESULT_ERROR;
  }
  if (result != RESULT_OK && reason != nullptr) *reason = why;
  return result;
}

ExtractorResult ota2_extract(uint32_t type, bool* copying) {
  if (copying != nullptr) *copying = false;
  // Nothing is written before the whole image, every component's data
  // included, has been found sound.
  const char* reason = nullptr;
  const ExtractorResult ready = ota2_extract_check(type, &reason);
  if (ready != RESULT_OK) {
    console_printf("Image refused: %s\r\n", reason);
    return ready;
  }
  const bool skip_extractor = type == OTA2_IMAGE_TYPE_STAGED_KEEP_EXTRACTOR;
  if (skip_extractor) type = OTA2_IMAGE_TYPE_STAGED;
  Ota2ImageHeader header;
  if (ota2_read_ota2_header(type, &header) != RESULT_OK) return RESULT_ERROR;

  // Only the factory-reset and the staged image pass the check.
  const uint8_t in_progress =
      type == OTA2_IMAGE_TYPE_FACTORY ? BOOT_FACTORY_IN_PROGRESS : BOOT_STAGED_IN_PROGRESS;
  BootRecord record{};
  (void)ota2_read_boot_record(&record);
  record.boot_type = in_progress;
  (void)ota2_write_boot_record(record);
  // From the first component copy on, the application in place is no
  // longer the one recorded; until this extraction records its own, the
  // record says it is not known.
  RecordInstalled({InstalledState::kUnknown, 0, 0});

  bool failed = false;
  for (uint16_t i = 0; i < header.component_count; ++i) {
    Ota2ComponentHeader c;
    if (ota2_read_component_header(type, i, &c) != RESULT_OK) {
      ota2_log(kOta2LogError, "ota2_extract() ota2_read_component_header() failed. \r\n");
      return RESULT_ERROR;
    }
    ota2_dump_component(c);
    if (skip_extractor && c.dest == kExtractorArea) {
      console_printf("Skipping extractor");
      continue;
    }
    char name[sizeof(c.name) + 1];
    memcpy(name, c.name, sizeof(c.name));
    name[sizeof(c.name)] = '\0';
    console_printf("extracting (%d of %d): %s\r\n", i + 1, header.component_count, name);
    console_printf("  destination: 0x%x\r\n", static_cast<unsigned>(c.dest));
    console_printf("         size: 0x%x\r\n", static_cast<unsigned>(c.src_size));
    console_printf("         type: %d\r\n", c.type);
    if (c.src_size == 0 || c.src_size >= header.image_size) continue;

    // Compressed components were refused with the image.
    const uint32_t start_ms = platform_time_ms();
    if (copying != nullptr) *copying = true;
    // The first component that does not go in ends the extraction: writing
    // the others would only mix the new image further into the old one.
    if (ota2_copy_uncompressed_component(type, &header, &c, in_progress) != RESULT_OK) {
      failed = true;
      break;
    }
    ota2_log(kOta2LogDebug, "\r\ntime: %ld\r\n", static_cast<long>(platform_time_ms() - start_ms));
  }
  // Every component is in: the application in place is this image's. It
  // is recorded before the boot record says done, so a cut in between
  // redoes the extraction and records the same again.
  if (!failed) RecordInstalled({InstalledState::kKnown, header.software_major, header.software_minor});
  if (type == OTA2_IMAGE_TYPE_STAGED) {
    // Every component is in: the record says so before the image is marked
    // extracted. Otherwise a power cut between the two would leave an image
    // that is not extracted again and a record asking to extract it, which
    // the boot flow takes for a failed update and answers with a factory
    // reset.
    // The version goes into the record before the update counts as done:
    // a cut in between redoes the same extraction, which the record allows.
    // The application is in either way; a record that cannot be written
    // only leaves the older floor. A failed extraction leaves the image's
    // status to the caller.
    if (!failed) {
      if (ota2_version_raise(header.software_major, header.software_minor, g_chunk,
                             sizeof(g_chunk)) != RESULT_OK) {
        console_printf("Version record not written\r\n");
      }
      if (ota2_read_boot_record(&record) == RESULT_OK) {
        record.boot_type = BOOT_STAGED_DONE;
        (void)ota2_write_boot_record(record);
      }
      (void)ota2_set_staged_status(STATUS_EXTRACTED);
    }
  }
  console_printf(failed ? "extraction failed\r\n" : "extraction done\r\n");
  return failed ? RESULT_ERROR : RESULT_OK;
}

ExtractorResult ota2_read_saved_boot_record(void* buffer, uint32_t section, uint32_t offset,
                                            uint32_t len) {
  if (buffer == nullptr) return RESULT_BAD_ARG;
  uint32_t version = 0;
  if (!platform_dct_check_copy(kSavedDct, kSavedDct + kDctCopySize, &version) ||
      version <= kDctSavedMinVersion) {
    return RESULT_ERROR;
  }
  const uint32_t at = SectionOffset(section);
  if (at == UINT32_MAX || uint64_t{at} + offset + len > kDctCopySize) return RESULT_ERROR;
  return ota2_read_sflash(kSavedDct + at + offset, buffer, len) == RESULT_OK ? RESULT_OK
                                                                           : RESULT_ERROR;
}

ExtractorResult ota2_save_boot_record(uint8_t boot_type) {
  uint8_t saved_bytes[kBootRecordSize];
  BootRecord saved{};
  if (ota2_read_saved_boot_record(saved_bytes, kDctSectionOta2, 0, kBootRecordSize) == RESULT_OK) {
    boot_record_from_bytes(saved_bytes, &saved);
  } else {
    saved.boot_type = BOOT_IDLE;
  }
  BootRecord current;
  if (ota2_read_boot_record(&current) != RESULT_OK) return RESULT_ERROR;
  if (boot_type != BOOT_IDLE && saved.boot_type != BOOT_IDLE) {
    console_printf("Do not copy over Saved DCT.\r\r\n");
    return RESULT_OK;
  }
  current.count = static_cast<uint16_t>(current.count + 1);
  // The extraction that follows has not happened yet: a record that said
  // "done" now would, after a power cut before the extraction marks itself
  // in progress, boot the old application as if the update were in. The
  // in-progress value makes the boot loader redo the request instead.
  current.boot_type = InProgress(boot_type);
  if (ota2_write_boot_record(current) != RESULT_OK) {
    console_printf("Update Current DCT to boot_type %d FAILED.\r\n", boot_type);
    return RESULT_ERROR;
  }
  console_printf("Copy Current DCT to Saved DCT.\r\r\n");
  if (platform_dct_copy_current(kSavedDct) != RESULT_OK) {
    console_printf("Copy Current DCT to Saved DCT FAILED.\r\r\n");
    return RESULT_ERROR;
  }
  return RESULT_OK;
}
