// Extraction of an OTA2 image's components to their destinations, the safe
// commit of a DCT component into the copy that is not current, and the
// boot-record snapshot into the Saved DCT.
#pragma once

#include <cstdint>

#include "ota2/ota2_image.h"
#include "platform/platform.h"

// The boot record: DCT section 10, offset 0, 4 bytes, little-endian.
enum BootType : uint8_t {
  BOOT_IDLE = 1,
  BOOT_EXTRACT_FACTORY = 2,
  BOOT_EXTRACT_STAGED = 3,
  BOOT_SOFTAP_UPDATE = 4,
  BOOT_FACTORY_DONE = 6,
  BOOT_STAGED_DONE = 7,
  BOOT_FACTORY_IN_PROGRESS = 8,
  BOOT_STAGED_IN_PROGRESS = 9,
};

struct BootRecord {
  uint16_t count;
  uint8_t boot_type;
  uint8_t force_reset;
};
constexpr uint32_t kBootRecordSize = 4;
constexpr uint32_t kBootRecordDctOffset = 0x1F24;  // where section 10 lies in a DCT copy

// DCT facts the commit relies on (offsets in one 16 KiB copy).
constexpr uint32_t kDctHeaderValidOffset = 8;    // non-zero: the copy is not valid
constexpr uint32_t kDctBootTypeOffset = 0x1F26;  // the boot record's boot_type
constexpr uint32_t kDctCrcOffset = 0x1F30;       // u32 CRC word of the version record
constexpr uint32_t kDctSavedMinVersion = 850;    // the Saved DCT must be newer than this

void boot_record_from_bytes(const uint8_t* in, BootRecord* out);
void boot_record_to_bytes(const BootRecord& r, uint8_t* out);
// The boot record of the current DCT copy.
ExtractorResult ota2_read_boot_record(BootRecord* out);
ExtractorResult ota2_write_boot_record(const BootRecord& r);

// Whether the image of this type (1, 4 or 5) may be extracted: sound as a
// whole (ota2_image_check_whole) and in a status that is extracted (4, 5 or
// 6). RESULT_BAD_ARG for an image refused, RESULT_ERROR for its status,
// RESULT_TIMEOUT when flash would not give the image back (no verdict); on
// either *reason names why.
ExtractorResult ota2_extract_check(uint32_t type, const char** reason);
// Checks the image (ota2_extract_check, the refusal on the console) and
// copies every component to its destination. *copying (if given) says
// whether a component copy began, that is whether a failure may have left
// part of the image in place.
ExtractorResult ota2_extract(uint32_t type, bool* copying = nullptr);
ExtractorResult ota2_copy_uncompressed_component(uint32_t type, const Ota2ImageHeader* header,
                                                 const Ota2ComponentHeader* component,
                                                 uint8_t boot_type_value);
ExtractorResult ota2_save_boot_record(uint8_t boot_type);
ExtractorResult ota2_read_saved_boot_record(void* buffer, uint32_t section, uint32_t offset,
                                            uint32_t len);
