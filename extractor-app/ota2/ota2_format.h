// The OTA2 image format: the serial-flash areas, the image types and status
// values, the header and component header records and their stored
// (big-endian) form, the CRC and the header CRC.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/platform.h"

// --- serial-flash layout -----------------------------------------------------
constexpr uint32_t kFactoryArea = 0x008000;
constexpr uint32_t kFactoryAreaSize = 0x200000;  // up to the Saved DCT
constexpr uint32_t kSavedDct = 0x208000;         // then DCT copies A and B up to 0x215000
// The extractor's own component is the one whose destination is this
// address; its room there is the extractor area. The running extractor's
// code (about 34 KiB on the chip) lies within kExtractorRoom of it, and no
// update may write there but the extractor's own component, whatever room
// the update gives it.
constexpr uint32_t kExtractorArea = 0x215000;
constexpr uint32_t kExtractorRoom = 0x10000;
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
// In a DCT component's data: the byte that must read 1 for the committed
// copy (CRC word 0) to be taken by the DCT service.
constexpr uint32_t kDctInitialisedOffset = 0x1F34;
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

// The header CRC's first part: the header in host order with the CRC (and,
// except in the factory-reset image, the status and bytes received) zeroed.
// The component headers in host order, chained on, complete it.
uint32_t ota2_header_crc_start(uint32_t type, const Ota2ImageHeader& h);

// Multi-byte fields, big-endian as stored or little-endian as in host order.
uint16_t ota2_get16(const uint8_t* p, bool big_endian);
uint32_t ota2_get32(const uint8_t* p, bool big_endian);
void ota2_put16(uint8_t* p, uint16_t v, bool big_endian);
void ota2_put32(uint8_t* p, uint32_t v, bool big_endian);
// True when all len bytes read as erased flash (0xFF).
bool ota2_erased(const uint8_t* p, size_t len);

// The area of an image type; 0 (and a diagnostic) for a type without one.
uint32_t ota2_image_get_offset(uint32_t type);
