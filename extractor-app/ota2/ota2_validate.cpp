#include "ota2/ota2_validate.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "ota2/ota2_dump.h"
#include "ota2/ota2_flash.h"
#include "ota2/ota2_log.h"
#include "ota2/ota2_signature.h"

namespace {

// The text of the last refusal.
char g_reason[64];

const char* Refusal(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
const char* Refusal(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  vsnprintf(g_reason, sizeof(g_reason), fmt, args);
  va_end(args);
  return g_reason;
}

const char* CompressionName(uint8_t comp) {
  switch (comp) {
    case COMP_LZW: return "LZW";
    case COMP_GZIP: return "GZIP";
    case COMP_BZ2: return "BZ2";
    default: return "UNDEFINED";
  }
}

// What an update may not write over, and what it is called in a refusal.
struct Area {
  uint32_t start;
  uint32_t end;
  const char* name;
};
constexpr Area kKeptAreas[] = {
    {0, kFactoryArea, "the boot loader area"},
    {kFactoryArea, kFactoryArea + kFactoryAreaSize, "the factory area"},
    {kSavedDct, kDctCopyA, "the Saved DCT"},
    {kDctCopyA, kExtractorArea, "a DCT copy"},
    {kStagingArea, kStagingArea + kStagingAreaSize, "the staging area"},
    {kFileStore, kFileStore + kFileStoreSize, "the file store"},
};

bool Overlaps(uint64_t a_start, uint64_t a_end, uint64_t b_start, uint64_t b_end) {
  return a_start < b_end && b_start < a_end;
}

// Where the component's data goes, [start, end); empty for a DCT, which
// goes to the DCT copy that is not current, whatever its dest says.
void Destination(const Ota2ComponentHeader& c, uint64_t* start, uint64_t* end) {
  *start = c.dest;
  *end = c.type == COMPONENT_DCT ? c.dest : uint64_t{c.dest} + c.src_size;
}

// The room of the table's extractor component (dest kExtractorArea); 0
// when it has none.
uint32_t ExtractorRoomOf(const Ota2ComponentHeader* comps, uint16_t count) {
  uint32_t room = 0;
  for (uint16_t i = 0; i < count; ++i) {
    if (comps[i].type != COMPONENT_DCT && comps[i].dest == kExtractorArea) room = comps[i].dst_size;
  }
  return room;
}

// The extractor area's room as the device knows it: at least what the
// extractor's code takes, and the room the factory image gives its
// extractor (that image was written when the device was made). What an
// update image claims does not count. False when the factory image's
// headers could not be read; a factory image that is not sound adds nothing.
bool KnownExtractorRoom(uint32_t type, const Ota2ComponentHeader* comps, uint16_t count,
                        uint32_t* room) {
  *room = kExtractorRoom;
  uint32_t factory_room = 0;
  if (type == OTA2_IMAGE_TYPE_FACTORY) {
    factory_room = ExtractorRoomOf(comps, count);
  } else {
    Ota2ImageHeader f;
    Ota2ComponentHeader fc[kOta2MaxComponents];
    if (ota2_read_ota2_header(OTA2_IMAGE_TYPE_FACTORY, &f) != RESULT_OK) return false;
    if (memcmp(f.magic_string, kOta2Magic, sizeof(kOta2Magic)) != 0 || f.component_count < 1 ||
        f.component_count > kOta2MaxComponents) {
      return true;
    }
    uint32_t crc = ota2_header_crc_start(OTA2_IMAGE_TYPE_FACTORY, f);
    for (uint16_t i = 0; i < f.component_count; ++i) {
      if (ota2_read_component_header(OTA2_IMAGE_TYPE_FACTORY, i, &fc[i]) != RESULT_OK) return false;
      uint8_t bytes[kOta2ComponentHeaderSize];
      ota2_component_to_bytes(fc[i], false, bytes);
      crc = ota2_crc32(crc, bytes, sizeof(bytes));
    }
    if (crc == f.header_crc) factory_room = ExtractorRoomOf(fc, f.component_count);
  }
  if (factory_room > *room) *room = factory_room;
  return true;
}

// Why the component table may not be extracted, or null. extractor_room:
// KnownExtractorRoom.
const char* TableRefusal(const Ota2ComponentHeader* comps, uint16_t count, uint32_t extractor_room) {
  const uint64_t extractor_end = uint64_t{kExtractorArea} + extractor_room;
  bool dct_seen = false;
  for (uint16_t i = 0; i < count; ++i) {
    const Ota2ComponentHeader& c = comps[i];
    if (c.comp != COMP_NONE) {
      return Refusal("component %u %s compression unsupported", i, CompressionName(c.comp));
    }
    if (c.type == COMPONENT_DCT) {
      if (dct_seen) return Refusal("component %u is a second DCT", i);
      dct_seen = true;
      if (c.src_size != kDctCopySize) {
        return Refusal("component %u DCT is not %u bytes", i, static_cast<unsigned>(kDctCopySize));
      }
      // It is written to the copy that is not current; a dest elsewhere
      // says the image was not made for this layout.
      if (c.dest != kDctCopyA && c.dest != kDctCopyB) {
        return Refusal("component %u DCT not at a DCT copy", i);
      }
      continue;
    }
    uint64_t start;
    uint64_t end;
    Destination(c, &start, &end);
    if (start == end) continue;  // writes nothing
    if (end > kSflashSize) return Refusal("component %u reaches past the chip", i);
    for (const Area& a : kKeptAreas) {
      if (Overlaps(start, end, a.start, a.end)) return Refusal("component %u reaches %s", i, a.name);
    }
    if (c.dest != kExtractorArea && Overlaps(start, end, kExtractorArea, extractor_end)) {
      return Refusal("component %u reaches the extractor area", i);
    }
    for (uint16_t k = 0; k < i; ++k) {
      uint64_t k_start;
      uint64_t k_end;
      Destination(comps[k], &k_start, &k_end);
      if (Overlaps(start, end, k_start, k_end)) return Refusal("component %u overlaps component %u", i, k);
    }
  }
  return nullptr;
}

// The checks of a validation, in their order. whole: the image must be all
// in (exactly image_size bytes) and the status is not looked at; otherwise
// a download in progress passes as far as it has come. The header and the
// component headers are left in *h and comps.
ExtractorResult Check(uint32_t type, bool whole, Ota2ImageHeader* h_out,
                      Ota2ComponentHeader* comps, const char** reason) {
  Ota2ImageHeader& h = *h_out;
  if (ota2_read_ota2_header(type, &h) != RESULT_OK) {
    ota2_log(kOta2LogError, "ota2_image_validate() ota2_read_ota2_header() fail.\r\n");
    *reason = "header unreadable";
    return RESULT_ERROR;
  }
  if (memcmp(h.magic_string, kOta2Magic, sizeof(kOta2Magic)) != 0) {
    ota2_log(kOta2LogError, "ota2_image_validate() OTA Image Magic String fail.\r\n");
    *reason = "not an OTA2 image";
    return RESULT_ERROR;
  }
  if (h.ota_version != kOta2Version) {
    ota2_log(kOta2LogError, "ota2_image_validate() OTA Image version fail.\r\n");
    *reason = Refusal("format version %u", h.ota_version);
    return RESULT_ERROR;
  }
  constexpr size_t kPlatformChars = sizeof(kOta2Platform) - 1;
  if (memcmp(h.platform, kOta2Platform, kPlatformChars) != 0) {
    char platform[sizeof(h.platform) + 1];
    memcpy(platform, h.platform, sizeof(h.platform));
    platform[sizeof(h.platform)] = '\0';
    ota2_log(kOta2LogError, "ota2_image_validate() OTA Image Platform type fail. %s != %s \r\n",
             platform, kOta2Platform);
    *reason = "image for another platform";
    return RESULT_UNSUPPORTED;
  }
  if (h.component_count < 1 || h.component_count > kOta2MaxComponents) {
    ota2_log(kOta2LogError, "ota2_image_validate() OTA Image component count fail. %d\r\n",
             h.component_count);
    *reason = Refusal("component count %u", h.component_count);
    return RESULT_ERROR;
  }
  const bool short_of_size = whole ? h.bytes_received != h.image_size
                                   : h.bytes_received < h.image_size && h.status != STATUS_DOWNLOADING;
  if (short_of_size) {
    ota2_log(kOta2LogError,
             "ota2_image_validate() OTA Image size error: actual -> %ld != %ld <- expected\r\n",
             static_cast<long>(h.bytes_received), static_cast<long>(h.image_size));
    *reason = "image incomplete";
    return RESULT_ERROR;
  }
  bool dumps = false;  // a download's validation shows what it found
  if (!whole) {
    switch (h.status) {
      case STATUS_DOWNLOADING:
        if (h.bytes_received < h.data_start) return RESULT_OK;  // the headers are not all in yet
        break;
      case STATUS_DOWNLOAD_COMPLETE:
      case STATUS_VALID:
      case STATUS_EXTRACT_ON_BOOT:
      case STATUS_EXTRACTED:
        dumps = true;
        break;
      default:
        ota2_log(kOta2LogError, "ota2_image_validate() fail download_status:%d.\r\n", h.status);
        *reason = Refusal("image status %u", h.status);
        return RESULT_ERROR;
    }
  }
  if (dumps) ota2_dump_header(h, "OTA Image Validate:");
  const uint32_t room = type == OTA2_IMAGE_TYPE_FACTORY ? kFactoryAreaSize : kStagingAreaSize;
  if (h.image_size > room) {
    ota2_log(kOta2LogError, "ota2_image_validate() image size %ld larger than its area\r\n",
             static_cast<long>(h.image_size));
    *reason = "image larger than its area";
    return RESULT_ERROR;
  }
  uint32_t crc = ota2_header_crc_start(type, h);
  for (uint16_t i = 0; i < h.component_count; ++i) {
    Ota2ComponentHeader& c = comps[i];
    if (ota2_read_component_header(type, i, &c) != RESULT_OK) {
      ota2_log(kOta2LogError, "ota2_image_validate() ota2_read_component_header() failed. \r\n");
      *reason = Refusal("component %u header unreadable", i);
      return RESULT_ERROR;
    }
    if (dumps) ota2_dump_component(c);
    if (c.src_size > c.dst_size) {
      ota2_log(kOta2LogError,
               "ota2_image_validate() OTA Image component %ld source size > dest %ld \r\n",
               static_cast<long>(c.src_size), static_cast<long>(c.dst_size));
      *reason = Refusal("component %u larger than its room", i);
      return RESULT_ERROR;
    }
    // Summed in 64 bits: three offsets from outside must not wrap round.
    const uint64_t end = uint64_t{c.src_off} + c.src_size + h.data_start;
    if (end > h.image_size) {
      ota2_log(kOta2LogError,
               "ota2_image_validate() OTA Image component source + size > image size %ld > "
               "%ld\r\n",
               static_cast<long>(end), static_cast<long>(h.image_size));
      *reason = Refusal("component %u data outside the image", i);
      return RESULT_ERROR;
    }
    uint8_t bytes[kOta2ComponentHeaderSize];
    ota2_component_to_bytes(c, false, bytes);
    crc = ota2_crc32(crc, bytes, sizeof(bytes));
  }
  if (crc != h.header_crc) {
    ota2_log(kOta2LogError,
             "\r\nota2_image_validate() computed CRC 0x%lx does not match OTA Header CRC 0x%lx "
             "\r\n\r\n",
             static_cast<unsigned long>(crc), static_cast<unsigned long>(h.header_crc));
    *reason = "header CRC mismatch";
    return RESULT_ERROR;
  }
  uint32_t extractor_room = 0;
  if (!KnownExtractorRoom(type, comps, h.component_count, &extractor_room)) {
    *reason = "factory image unreadable";
    return RESULT_ERROR;
  }
  if (const char* why = TableRefusal(comps, h.component_count, extractor_room)) {
    ota2_log(kOta2LogError, "ota2_image_validate() %s\r\n", why);
    *reason = why;
    return RESULT_ERROR;
  }
  return RESULT_OK;
}

// The CRC of the component's data as flash holds it, read a sector buffer
// at a time, and the data's byte at kDctInitialisedOffset (0 when the data
// is shorter).
bool DataCrc(uint32_t area, const Ota2ImageHeader& h, const Ota2ComponentHeader& c, uint32_t* crc,
             uint8_t* initialised) {
  const uint32_t source = area + h.data_start + c.src_off;
  uint8_t* buffer = ota2_sector_buffer();
  *crc = kOta2CrcStart;
  *initialised = 0;
  for (uint32_t off = 0; off < c.src_size; off += kSflashSectorSize) {
    const uint32_t n = c.src_size - off < kSflashSectorSize ? c.src_size - off : kSflashSectorSize;
    if (ota2_read_sflash(source + off, buffer, n) != RESULT_OK) return false;
    *crc = ota2_crc32(*crc, buffer, n);
    if (kDctInitialisedOffset >= off && kDctInitialisedOffset < off + n) {
      *initialised = buffer[kDctInitialisedOffset - off];
    }
  }
  return true;
}

// A verdict needs every read of its pass to have gone through: a pass
// under which a read failed is run again, a few times at most. Only a
// failure drawn from what flash holds is a refusal; flash that never gives
// the image back is RESULT_TIMEOUT (the pass's reason says what could not
// be read).
constexpr int kCheckAttempts = 3;

template <typename Pass>
ExtractorResult Judged(Pass pass, const char** why) {
  ExtractorResult r = RESULT_OK;
  for (int attempt = 0; attempt < kCheckAttempts; ++attempt) {
    const uint32_t failures = ota2_read_failures();
    r = pass(why);
    if (r == RESULT_OK || ota2_read_failures() == failures) return r;
    ota2_log(kOta2LogError, "ota2_image_validate() a read failed, checking again\r\n");
  }
  return RESULT_TIMEOUT;
}

// One pass of the whole-image check.
ExtractorResult WholeOnce(uint32_t type, const char** why) {
  Ota2ImageHeader h;
  Ota2ComponentHeader comps[kOta2MaxComponents];
  ExtractorResult r = Check(type, true, &h, comps, why);
  for (uint16_t i = 0; r == RESULT_OK && i < h.component_count; ++i) {
    uint32_t crc = 0;
    uint8_t initialised = 0;
    if (!DataCrc(ota2_image_get_offset(type), h, comps[i], &crc, &initialised)) {
      *why = Refusal("component %u data unreadable", i);
      r = RESULT_ERROR;
    } else if (crc != comps[i].crc) {
      ota2_log(kOta2LogError, "ota2_image_check_whole() component %u data CRC 0x%lx != 0x%lx\r\n", i,
               static_cast<unsigned long>(crc), static_cast<unsigned long>(comps[i].crc));
      *why = Refusal("component %u data CRC mismatch", i);
      r = RESULT_ERROR;
    } else if (comps[i].type == COMPONENT_DCT && initialised != 1) {
      // Committed, the copy carries CRC word 0, which the DCT service takes
      // only with this byte 1: any other value leaves the old copy current.
      *why = Refusal("component %u DCT not initialised", i);
      r = RESULT_ERROR;
    }
  }
  // A staged image came from outside: with a key built in it must carry
  // its signature. The factory image was put there when the device was made.
  if (r == RESULT_OK && type == OTA2_IMAGE_TYPE_STAGED) {
    r = ota2_signature_check(kStagingArea, h, ota2_sector_buffer(), kSflashSectorSize, why);
  }
  return r;
}

}  // namespace

ExtractorResult ota2_image_head_refusal(const uint8_t* head, uint32_t len, const char** reason) {
  const char* unused = nullptr;
  if (reason == nullptr) reason = &unused;
  if (len < kOta2HeaderSize) return RESULT_OK;
  Ota2ImageHeader h;
  ota2_header_from_bytes(head, true, &h);
  if (memcmp(h.magic_string, kOta2Magic, sizeof(kOta2Magic)) != 0) {
    *reason = "not an OTA2 image";
    return RESULT_ERROR;
  }
  if (h.ota_version != kOta2Version) {
    *reason = Refusal("format version %u", h.ota_version);
    return RESULT_ERROR;
  }
  if (memcmp(h.platform, kOta2Platform, sizeof(kOta2Platform) - 1) != 0) {
    *reason = "image for another platform";
    return RESULT_UNSUPPORTED;
  }
  if (h.component_count < 1 || h.component_count > kOta2MaxComponents) {
    *reason = Refusal("component count %u", h.component_count);
    return RESULT_ERROR;
  }
  if (h.image_size > kStagingAreaSize) {
    *reason = "image larger than its area";
    return RESULT_ERROR;
  }
  if (ota2_signature_precheck(h, ota2_sector_buffer(), kSflashSectorSize, reason) != RESULT_OK) {
    return RESULT_ERROR;
  }
  const uint32_t tables = kOta2HeaderSize + kOta2ComponentHeaderSize * h.component_count;
  if (len < tables) return RESULT_OK;
  Ota2ComponentHeader comps[kOta2MaxComponents];
  uint32_t crc = ota2_header_crc_start(OTA2_IMAGE_TYPE_STAGED, h);
  for (uint16_t i = 0; i < h.component_count; ++i) {
    ota2_component_from_bytes(head + kOta2HeaderSize + kOta2ComponentHeaderSize * i, true, &comps[i]);
    uint8_t bytes[kOta2ComponentHeaderSize];
    ota2_component_to_bytes(comps[i], false, bytes);
    crc = ota2_crc32(crc, bytes, sizeof(bytes));
  }
  for (uint16_t i = 0; i < h.component_count; ++i) {
    const Ota2ComponentHeader& c = comps[i];
    if (c.src_size > c.dst_size) {
      *reason = Refusal("component %u larger than its room", i);
      return RESULT_ERROR;
    }
    if (uint64_t{c.src_off} + c.src_size + h.data_start > h.image_size) {
      *reason = Refusal("component %u data outside the image", i);
      return RESULT_ERROR;
    }
  }
  if (crc != h.header_crc) {
    *reason = "header CRC mismatch";
    return RESULT_ERROR;
  }
  uint32_t extractor_room = 0;
  // The factory image's headers unreadable: the check after the write judges.
  if (!KnownExtractorRoom(OTA2_IMAGE_TYPE_STAGED, comps, h.component_count, &extractor_room)) {
    return RESULT_OK;
  }
  if (const char* why = TableRefusal(comps, h.component_count, extractor_room)) {
    *reason = why;
    return RESULT_ERROR;
  }
  return RESULT_OK;
}

ExtractorResult ota2_image_validate_why(uint32_t type, const char** reason) {
  const char* why = nullptr;
  const ExtractorResult r = Judged(
      [type](const char** w) {
        Ota2ImageHeader h;
        Ota2ComponentHeader comps[kOta2MaxComponents];
        return Check(type, false, &h, comps, w);
      },
      &why);
  if (r != RESULT_OK && reason != nullptr) *reason = why;
  return r;
}

ExtractorResult ota2_image_validate(uint32_t type) { return ota2_image_validate_why(type, nullptr); }

ExtractorResult ota2_image_check_whole(uint32_t type, const char** reason) {
  const char* why = nullptr;
  const ExtractorResult r = Judged([type](const char** w) { return WholeOnce(type, w); }, &why);
  if (r != RESULT_OK && reason != nullptr) *reason = why;
  return r;
}
