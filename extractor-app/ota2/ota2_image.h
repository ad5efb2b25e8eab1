// OTA2 update images in serial flash: the format, the flash areas, the CRC,
// the crash-safe sector write, the staging writes that keep the staged header
// current, the status operations, the validation and the file-store write.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/platform.h"

// --- serial-flash layout -----------------------------------------------------
constexpr uint32_t kFactoryArea = 0x008000;
constexpr uint32_t kFactoryAreaSize = 0x200000;  // up to the Saved DCT
constexpr uint32_t kSavedDct = 0x208000;         // then DCT copies A and B up to 0x215000
// The extractor's own component is the one whose destination is this
// address; its room there is the extractor area.
constexpr uint32_t kExtractorArea = 0x215000;
constexpr uint32_t kStagingArea = 0x600000;
constexpr uint32_t kStagingAreaSize = 0x1F0000;
constexpr uint32_t kFileStore = 0x7F0000;
constexpr uint32_t kFileStoreSize = 0x10000;
constexpr uint32_t kSflashSize = 0x800000;  // 8 MiB

// --- image types ---------------------------------------------------------------
enum Ota2ImageType : uint32_t {
  OTA2_IMAGE_TYPE_NONE = 0,
  OTA2_IMAGE_TYPE_FACTORY = 1,
  OTA2_IMAGE_TYPE_CURRENT_APP = 2,
  OTA2_IMAGE_TYPE_LAST_KNOWN_GOOD = 3,
  OTA2_IMAGE_TYPE_STAGED = 4,
  OTA2_IMAGE_TYPE_STAGED_KEEP_EXTRACTOR = 5,
};
const char* ota2_image_type_name(uint32_t type);

// --- image status --------------------------------------------------------------
enum Ota2Status : uint16_t {
  STATUS_INVALID = 0,
  STATUS_DOWNLOADING = 1,
  STATUS_DOWNLOAD_FAILED = 2,
  STATUS_DOWNLOAD_COMPLETE = 4,
  STATUS_VALID = 5,
  STATUS_EXTRACT_ON_BOOT = 6,
  STATUS_EXTRACTED = 7,
};

// --- header and component headers (host order once read) -------------------------
constexpr uint32_t kOta2HeaderSize = 132;
constexpr uint32_t kOta2ComponentHeaderSize = 54;
constexpr uint16_t kOta2Version = 1;
constexpr uint16_t kOta2MaxComponents = 8;
constexpr char kOta2Platform[] = "SENSOR_HW25_EVAL";  // the first 16 characters count
constexpr char kOta2Magic[8] = {'O', 'T', 'A', 'i', 'm', 'a', 'g', 'e'};

struct Ota2ImageHeader {
  uint16_t ota_version;
  uint16_t software_major;
  uint16_t software_minor;
  char platform[32];
  uint16_t status;
  uint32_t bytes_received;
  char magic_string[8];
  uint32_t header_crc;
  uint16_t sign_type;
  uint8_t secure_signature[64];
  uint32_t image_size;
  uint16_t component_count;
  uint32_t data_start;
};

constexpr uint8_t COMPONENT_DCT = 2;
enum Ota2Compression : uint8_t { COMP_NONE = 0, COMP_LZW = 1, COMP_GZIP = 2, COMP_BZ2 = 3 };

struct Ota2ComponentHeader {
  uint8_t type;
  uint8_t comp;
  uint32_t crc;
  uint32_t src_off;
  uint32_t src_size;
  uint32_t dest;
  uint32_t dst_size;
  char name[32];
};

// The 132 (54) bytes as stored, big-endian, and back. The host-order bytes
// the header CRC covers are the same layout with every field little-endian.
void ota2_header_from_bytes(const uint8_t* in, bool big_endian, Ota2ImageHeader* out);
void ota2_header_to_bytes(const Ota2ImageHeader& h, bool big_endian, uint8_t* out);
void ota2_component_from_bytes(const uint8_t* in, bool big_endian, Ota2ComponentHeader* out);
void ota2_component_to_bytes(const Ota2ComponentHeader& c, bool big_endian, uint8_t* out);

// --- CRC -------------------------------------------------------------------------
// CRC-32, reflected polynomial 0xEDB88320, no final complement; start with
// kOta2CrcStart and chain.
constexpr uint32_t kOta2CrcStart = 0xFFFFFFFF;
uint32_t ota2_crc32(uint32_t crc, const void* data, size_t len);

// --- operations ------------------------------------------------------------------
uint32_t ota2_image_get_offset(uint32_t type);
ExtractorResult ota2_read_sflash(uint32_t address, void* out, uint32_t len);
ExtractorResult ota2_safe_write_data_to_sflash(uint32_t address, const void* data, uint32_t len);
ExtractorResult ota2_read_ota2_header(uint32_t type, Ota2ImageHeader* out);
ExtractorResult ota2_write_ota2_header(const Ota2ImageHeader* header);
ExtractorResult ota2_read_component_header(uint32_t type, uint16_t index, Ota2ComponentHeader* out);
ExtractorResult ota2_get_status(uint32_t type, uint8_t* status);
ExtractorResult ota2_image_validate(uint32_t type);
// Whether the image of this type may be taken as a whole, from what flash
// holds: header, platform and size (exactly image_size bytes received), every
// component's bounds and kind, and every component's data CRC; the status is
// the caller's to judge. On a refusal *reason (never null then) names why in
// a few words, for the console, the upgrade page and the service tool; the
// text lives until the next check.
//
// Component rules (ota2_image_validate holds the same, once the headers are
// in): the data lies inside the image and fits its room; compression is
// none; a DCT component (type 2) is exactly one DCT copy and the only one;
// every other component writes nowhere in the factory area, the Saved DCT,
// the DCT copies, the extractor area (unless it is the extractor's own),
// the staging area, the file store or past the chip, and no two of them
// overlap.
ExtractorResult ota2_image_check_whole(uint32_t type, const char** reason);
// Writes a chunk of the staged image. Offset 0 starts a new image; any other
// offset must be where the image stands (ota2_staged_position()). Once its
// headers are in they are validated, and a refused image takes nothing more
// until a new one starts. On failure *reason (when given) says why.
ExtractorResult ota2_write(const uint8_t* data, uint32_t offset, uint32_t len,
                           const char** reason = nullptr);
// Bytes of the image being written, contiguous from offset 0; 0 when none.
uint32_t ota2_staged_position();
// Moves the position to `total`, the end of what ota2_write has just
// programmed, and validates the headers once they are all in.
ExtractorResult ota2_update_staged_header(uint32_t total_bytes_received);
// Ends the image being written: taken with the status given (4 or 6) only
// when exactly image_size bytes are in and it checks whole. Otherwise the
// image is marked failed (2), or nothing changes when no image was started,
// and *reason says why. Either way the next image starts at offset 0.
ExtractorResult ota2_finish_staged(uint16_t status, const char** reason);
ExtractorResult ota2_set_staged_status(uint16_t status);
ExtractorResult ota2_force_staged_status(uint16_t status);
ExtractorResult ota2_write_certificate(const uint8_t* data, uint32_t offset, uint32_t len);

// Logs the header (diagnostic channel) under the title.
void ota2_dump_header(const Ota2ImageHeader& h, const char* title);
void ota2_dump_component(const Ota2ComponentHeader& c);
