#include "ota2/ota2_image.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "console_print.h"
#include "image_key.h"
#include "ota2/ota2_file_store.h"
#include "ota2/ota2_log.h"
#include "ota2/ota2_signature.h"

namespace {

// The safe write's sector buffer, shared by every caller.
uint8_t g_sector[kSflashSectorSize];

// --- field conversion --------------------------------------------------------
uint16_t Get16(const uint8_t* p, bool be) {
  // Read by hand because the packed layout puts fields at odd places for their size. Bytes 12 34
  // give 0x1234 with be set and 0x3412 without.
  return be ? static_cast<uint16_t>(p[0] << 8 | p[1]) : static_cast<uint16_t>(p[1] << 8 | p[0]);
}
// Each byte is widened to uint32_t before its shift; a top byte of 0x80 or more shifted as an int
// would run into the sign bit.
uint32_t Get32(const uint8_t* p, bool be) {
  return be ? (uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3])
            : (uint32_t{p[3]} << 24 | uint32_t{p[2]} << 16 | uint32_t{p[1]} << 8 | p[0]);
}
void Put16(uint8_t* p, uint16_t v, bool be) {
  p[be ? 0 : 1] = static_cast<uint8_t>(v >> 8);
  p[be ? 1 : 0] = static_cast<uint8_t>(v);
}
void Put32(uint8_t* p, uint32_t v, bool be) {
  // The top byte comes first: i = 0 takes v >> 24 and puts it at p[0] for big-endian or p[3] for
  // little-endian.
  for (int i = 0; i < 4; ++i) p[be ? i : 3 - i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

// The result is used as a format string, so every text here must hold exactly one %d for the
// status and nothing else to fill in.
const char* StatusDumpText(uint8_t status) {
  switch (status) {
    case STATUS_DOWNLOADING: return "            status: %d (download in progress)\r\n";
    case STATUS_DOWNLOAD_FAILED: return "            status: %d (download FAILED)\r\n";
    case STATUS_DOWNLOAD_COMPLETE: return "            status: %d (download complete)\r\n";
    case STATUS_VALID: return "            status: %d (valid)\r\n";
    case STATUS_EXTRACT_ON_BOOT: return "            status: %d (extract on boot)\r\n";
    case STATUS_EXTRACTED: return "            status: %d (extracted!)\r\n";
    default: return "            status: %d (invalid)\r\n";
  }
}

// Like StatusDumpText, each text is a format with a single %d, which ota2_get_status fills with
// the status.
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

// The header CRC's first part: the header in host order with the CRC (and,
// except in the factory-reset image, the status and bytes received) zeroed.
uint32_t HeaderCrcStart(uint32_t type, const Ota2ImageHeader& h) {
  // Works on a copy so the caller keeps the stored CRC to compare with. A staged image's status
  // and byte count change while it is received and used, so they are zeroed; in the factory image
  // they count, and rewriting its status would break its CRC.
  Ota2ImageHeader copy = h;
  copy.header_crc = 0;
  if (type != OTA2_IMAGE_TYPE_FACTORY) {
    copy.status = 0;
    copy.bytes_received = 0;
  }
  uint8_t bytes[kOta2HeaderSize];
  // The CRC runs over little-endian bytes although flash holds the header big-endian, so summing
  // the raw flash bytes would give another value.
  ota2_header_to_bytes(copy, false, bytes);
  return ota2_crc32(kOta2CrcStart, bytes, sizeof(bytes));
}

// A chunk from outside: there, not empty, and within room bytes of its area
// (both writers report the bound in the same words).
bool ChunkFits(const char* who, const uint8_t* data, uint32_t offset, uint32_t len, uint32_t room) {
  if (data == nullptr || len == 0) {
    ota2_log(kOta2LogError, "%s() Bad Args data:%p size:%ld!\r\n", who,
             static_cast<const void*>(data), static_cast<long>(len));
    return false;
  }
  // Added in 64 bits, since offset 0xFFFFFFFF plus length 2 would wrap to 1 in 32 bits and pass.
  // Callers may then add the two in 32 bits.
  if (uint64_t{offset} + len > room) {
    ota2_log(kOta2LogError,
             "ota2_write() offset:0x%lx + size:0x%lx larger than staging area: 0x%x!\r\n",
             static_cast<unsigned long>(offset), static_cast<unsigned long>(len),
             static_cast<unsigned>(room));
    return false;
  }
  return true;
}

}  // namespace

const char* ota2_image_type_name(uint32_t type) {
  switch (type) {
    case OTA2_IMAGE_TYPE_NONE: return "OTA2_IMAGE_TYPE_NONE";
    case OTA2_IMAGE_TYPE_FACTORY: return "OTA2_IMAGE_TYPE_FACTORY";
    case OTA2_IMAGE_TYPE_CURRENT_APP: return "OTA2_IMAGE_TYPE_CURRENT_APP";
    case OTA2_IMAGE_TYPE_LAST_KNOWN_GOOD: return "OTA2_IMAGE_TYPE_LAST_KNOWN_GOOD";
    case OTA2_IMAGE_TYPE_STAGED: return "OTA2_IMAGE_TYPE_STAGED";
    case OTA2_IMAGE_TYPE_STAGED_KEEP_EXTRACTOR: return "OTA2_IMAGE_TYPE_STAGED_KEEP_EXTRACTOR";
    default: return "OTA2_IMAGE_TYPE_UNKNOWN";
  }
}

// The fields are packed without padding, for instance the 32-bit image_size at byte 122, so the
// bytes cannot be laid over the struct. The offsets must agree with ota2_header_to_bytes and with
// the staging offsets further down.
void ota2_header_from_bytes(const uint8_t* in, bool be, Ota2ImageHeader* h) {
  h->ota_version = Get16(in + 0, be);
  h->software_major = Get16(in + 2, be);
  h->software_minor = Get16(in + 4, be);
  memcpy(h->platform, in + 6, sizeof(h->platform));
  h->status = Get16(in + 38, be);
  h->bytes_received = Get32(in + 40, be);
  memcpy(h->magic_string, in + 44, sizeof(h->magic_string));
  h->header_crc = Get32(in + 52, be);
  h->sign_type = Get16(in + 56, be);
  memcpy(h->secure_signature, in + 58, sizeof(h->secure_signature));
  h->image_size = Get32(in + 122, be);
  h->component_count = Get16(in + 126, be);
  h->data_start = Get32(in + 128, be);
}

// Mirrors ota2_header_from_bytes offset for offset. With be set the result is what flash holds;
// without it, what the header CRC is computed over.
void ota2_header_to_bytes(const Ota2ImageHeader& h, bool be, uint8_t* out) {
  Put16(out + 0, h.ota_version, be);
  Put16(out + 2, h.software_major, be);
  Put16(out + 4, h.software_minor, be);
  memcpy(out + 6, h.platform, sizeof(h.platform));
  Put16(out + 38, h.status, be);
  Put32(out + 40, h.bytes_received, be);
  memcpy(out + 44, h.magic_string, sizeof(h.magic_string));
  Put32(out + 52, h.header_crc, be);
  Put16(out + 56, h.sign_type, be);
  memcpy(out + 58, h.secure_signature, sizeof(h.secure_signature));
  Put32(out + 122, h.image_size, be);
  Put16(out + 126, h.component_count, be);
  Put32(out + 128, h.data_start, be);
}

// The two leading fields are single bytes, so every 32-bit field after them starts at an even
// offset not divisible by four. The name is copied at full width and may have no terminating NUL.
void ota2_component_from_bytes(const uint8_t* in, bool be, Ota2ComponentHeader* c) {
  c->type = in[0];
  c->comp = in[1];
  c->crc = Get32(in + 2, be);
  c->src_off = Get32(in + 6, be);
  c->src_size = Get32(in + 10, be);
  c->dest = Get32(in + 14, be);
  c->dst_size = Get32(in + 18, be);
  memcpy(c->name, in + 22, sizeof(c->name));
}

void ota2_component_to_bytes(const Ota2ComponentHeader& c, bool be, uint8_t* out) {
  out[0] = c.type;
  out[1] = c.comp;
  Put32(out + 2, c.crc, be);
  Put32(out + 6, c.src_off, be);
  Put32(out + 10, c.src_size, be);
  Put32(out + 14, c.dest, be);
  Put32(out + 18, c.dst_size, be);
  memcpy(out + 22, c.name, sizeof(c.name));
}

// Reflected CRC-32 whose running value is returned without a final inversion. A range can
// therefore be summed in pieces: start with kOta2CrcStart and pass each result into the next call,
// as the header and data checks do.
uint32_t ota2_crc32(uint32_t crc, const void* data, size_t len) {
  static uint32_t table[256];
  static bool ready = false;
  if (!ready) {
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      // Entry i is the CRC step for one byte, worked out bit by bit. For i = 128, seven shifts
      // leave 1, and the eighth step turns that into 0xEDB88320.
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      table[i] = c;
    }
    ready = true;
  }
  const uint8_t* p = static_cast<const uint8_t*>(data);
  for (size_t i = 0; i < len; ++i) crc = table[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
  return crc;
}

// Returns 0 for a type with no area of its own, which callers treat as a bad argument. The
// keep-extractor type is not mapped either, so it has to be turned into the staged type before it
// gets here.
uint32_t ota2_image_get_offset(uint32_t type) {
  switch (type) {
    case OTA2_IMAGE_TYPE_FACTORY: return kFactoryArea;
    case OTA2_IMAGE_TYPE_STAGED: return kStagingArea;
    default:
      ota2_log(kOta2LogError, "ota2_image_get_offset() UNKNOWN OTA_TYPE. \r\n");
      return 0;
  }
}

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
  // The close runs after a failed read as well, and its own failure makes the call fail even
  // though the data was read.
  if (platform_sflash_close(&h) != RESULT_OK) {
    ota2_log(kOta2LogError, "ota2_read_sflash() Failed to deinit SFLASH.\r\n");
    result = RESULT_ERROR;
  }
  return result;
}

// Keeps the bytes around the written range by reading each touched sector, changing it in RAM,
// erasing it and programming it back. The data must not lie in g_sector, which is overwritten on
// each pass. Between erase and program the sector's content exists only in RAM.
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
    // The mask works because the sector size is a power of two. Six bytes written at 0xFFC become
    // four in the sector at 0 and two in the sector at 0x1000.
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
  // Headers in flash are big-endian whichever area they come from, hence the fixed true.
  ota2_header_from_bytes(bytes, true, out);
  return RESULT_OK;
}

// Takes no image type and writes to the staging area alone, so the factory header cannot be
// changed through it. The header CRC is stored as given; a new status or byte count leaves it
// valid because a staged image's CRC leaves both out.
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
  // Component headers follow the image header without a gap. The index is used unchecked, so the
  // caller keeps it below component_count.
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
  // The running application is not looked up in serial flash, so it is reported valid without
  // reading anything.
  if (type == OTA2_IMAGE_TYPE_CURRENT_APP) {
    *status = STATUS_VALID;
    return RESULT_OK;
  }
  Ota2ImageHeader h;
  if (ota2_read_ota2_header(type, &h) != RESULT_OK) return RESULT_ERROR;
  *status = static_cast<uint8_t>(h.status);
  // The status chooses the format string as well as filling it in. Only the low byte of the 16-bit
  // header field was kept above.
  ota2_log(kOta2LogDebug, StatusQueryText(*status), *status);
  return RESULT_OK;
}

void ota2_dump_header(const Ota2ImageHeader& h, const char* title) {
  // The platform field may fill its whole width without a NUL, so it is copied and terminated
  // before it is printed as a string.
  char platform[sizeof(h.platform) + 1];
  memcpy(platform, h.platform, sizeof(h.platform));
  platform[sizeof(h.platform)] = '\0';
  const char* m = h.magic_string;
  ota2_log(kOta2LogDebug, "OTA header Information: %s\r\n", title);
  ota2_log(kOta2LogDebug, "       ota_version: %d\r\n", h.ota_version);
  ota2_log(kOta2LogDebug, "    software_major: %d\r\n", h.software_major);
  ota2_log(kOta2LogDebug, "    software_minor: %d\r\n", h.software_minor);
  ota2_log(kOta2LogDebug, "          platform: %s\r\n", platform);
  ota2_log(kOta2LogDebug, StatusDumpText(static_cast<uint8_t>(h.status)), h.status & 0xFF);
  ota2_log(kOta2LogDebug, "    bytes_received: %ld\r\n", static_cast<long>(h.bytes_received));
  ota2_log(kOta2LogDebug, "        header_crc: 0x%lx\r\n", static_cast<unsigned long>(h.header_crc));
  ota2_log(kOta2LogDebug, "      magic_string: %c%c%c%c%c%c%c%c\r\n", m[0], m[1], m[2], m[3], m[4],
           m[5], m[6], m[7]);
  ota2_log(kOta2LogDebug, "         sign_type: %d\r\n", h.sign_type);
  ota2_log(kOta2LogDebug, "  secure_signature: TODO \r\n");
  ota2_log(kOta2LogDebug, "        image_size: %ld\r\n", static_cast<long>(h.image_size));
  ota2_log(kOta2LogDebug, "   component_count: %d\r\n", h.component_count);
  ota2_log(kOta2LogDebug, " data start offset: %ld\r\n", static_cast<long>(h.data_start));
}

void ota2_dump_component(const Ota2ComponentHeader& c) {
  // One byte longer than the field, because a name that uses its full width carries no NUL.
  char name[sizeof(c.name) + 1];
  memcpy(name, c.name, sizeof(c.name));
  name[sizeof(c.name)] = '\0';
  ota2_log(kOta2LogDebug, "          name: %s\r\n", name);
  ota2_log(kOta2LogDebug, "          type: %d\r\n", c.type);
  ota2_log(kOta2LogDebug, "          comp: %d\r\n", c.comp);
  ota2_log(kOta2LogDebug, "           crc: 0x%08lx\r\n", static_cast<unsigned long>(c.crc));
  ota2_log(kOta2LogDebug, "      src_size: %8ld 0x%lx\r\n", static_cast<long>(c.src_size),
           static_cast<unsigned long>(c.src_size));
  ota2_log(kOta2LogDebug, "       src_off: %8ld 0x%lx\r\n", static_cast<long>(c.src_off),
           static_cast<unsigned long>(c.src_off));
  ota2_log(kOta2LogDebug, "      dst_size: %8ld 0x%lx\r\n", static_cast<long>(c.dst_size),
           static_cast<unsigned long>(c.dst_size));
  ota2_log(kOta2LogDebug, "          dest: %8ld 0x%lx\r\n", static_cast<long>(c.dest),
           static_cast<unsigned long>(c.dest));
}

namespace {

// The text of the last refusal.
char g_reason[64];

// Declared apart from the definition because GCC does not take the attribute after the parameters
// of a definition. It makes the compiler check the arguments against the format.
const char* Refusal(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// The text lives in one static buffer and lasts until the next refusal, so a caller that keeps the
// reason across another check must copy it. Text beyond 63 characters is cut.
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
  // The first address past the area, so that areas which touch do not overlap.
  uint32_t end;
  const char* name;
};
// The two DCT ranges end where the next area begins, so they depend on the flash order Saved DCT,
// DCT copies, extractor. The extractor area is missing on purpose: an image may bring a new
// extractor, and TableRefusal treats that separately.
constexpr Area kKeptAreas[] = {
    {kFactoryArea, kFactoryArea + kFactoryAreaSize, "the factory area"},
    {kSavedDct, kDctCopyA, "the Saved DCT"},
    {kDctCopyA, kExtractorArea, "a DCT copy"},
    {kStagingArea, kStagingArea + kStagingAreaSize, "the staging area"},
    {kFileStore, kFileStore + kFileStoreSize, "the file store"},
};

bool Overlaps(uint64_t a_start, uint64_t a_end, uint64_t b_start, uint64_t b_end) {
  // Both ends are exclusive: [0, 16) and [16, 32) give 16 < 16, which is false, so neighbours may
  // touch.
  return a_start < b_end && b_start < a_end;
}

// Where the component's data goes, [start, end); empty for a DCT, which
// goes to the DCT copy that is not current, whatever its dest says.
void Destination(const Ota2ComponentHeader& c, uint64_t* start, uint64_t* end) {
  *start = c.dest;
  *end = c.type == COMPONENT_DCT ? c.dest : uint64_t{c.dest} + c.src_size;
}

// Why the component table may not be extracted, or null.
const char* TableRefusal(const Ota2ComponentHeader* comps, uint16_t count) {
  // The extractor area is the room of the image's extractor component;
  // without one nothing can reach it that does not reach a DCT copy first.
  uint64_t extractor_end = kExtractorArea;
  // A pass of its own, because the extractor component may stand after the components that have to
  // be tested against its room. The room is dst_size, not the data size, so space left for a
  // larger extractor is kept too.
  for (uint16_t i = 0; i < count; ++i) {
    if (comps[i].type != COMPONENT_DCT && comps[i].dest == kExtractorArea) {
      extractor_end = uint64_t{kExtractorArea} + comps[i].dst_size;
    }
  }
  bool dct_seen = false;
  for (uint16_t i = 0; i < count; ++i) {
    const Ota2ComponentHeader& c = comps[i];
    // Extraction copies component bytes as they are and has no unpacking step, so compressed data
    // would land in flash unusable.
    if (c.comp != COMP_NONE) {
      return Refusal("component %u %s compression unsupported", i, CompressionName(c.comp));
    }
    if (c.type == COMPONENT_DCT) {
      // The copy routine picks a DCT's target itself, so the overlap test below cannot notice two
      // of them and they have to be counted.
      if (dct_seen) return Refusal("component %u is a second DCT", i);
      dct_seen = true;
      // The data must fill one DCT copy exactly. A shorter one would leave old bytes in the rest
      // of the copy, and the commit programs fixed offsets inside it.
      if (c.src_size != kDctCopySize) {
        return Refusal("component %u DCT is not %u bytes", i, static_cast<unsigned>(kDctCopySize));
      }
      continue;
    }
    uint64_t start;
    uint64_t end;
    Destination(c, &start, &end);
    // Passed over wherever its dest points, since ota2_extract skips a component without data as
    // well.
    if (start == end) continue;  // writes nothing
    // The end was summed in 64 bits, so a dest close to 4 GiB shows up here instead of wrapping to
    // a low address.
    if (end > kSflashSize) return Refusal("component %u reaches past the chip", i);
    for (const Area& a : kKeptAreas) {
      if (Overlaps(start, end, a.start, a.end)) return Refusal("component %u reaches %s", i, a.name);
    }
    // A component that starts exactly at the extractor area is the extractor itself and is let
    // through. One that starts below and runs into it, or starts inside its room, is refused.
    if (c.dest != kExtractorArea && Overlaps(start, end, kExtractorArea, extractor_end)) {
      return Refusal("component %u reaches the extractor area", i);
    }
    // Comparing with earlier components only is enough: each pair meets once, when the later of
    // the two is reached.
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
  // Magic and format version are tested before any other field, because the rest of the header has
  // its meaning only in this layout.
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
  // Compares just the characters of kOta2Platform, without its NUL, so whatever follows them in
  // the platform field makes no difference.
  if (memcmp(h.platform, kOta2Platform, kPlatformChars) != 0) {
    char platform[sizeof(h.platform) + 1];
    memcpy(platform, h.platform, sizeof(h.platform));
    platform[sizeof(h.platform)] = '\0';
    ota2_log(kOta2LogError, "ota2_image_validate() OTA Image Platform type fail. %s != %s \r\n",
             platform, kOta2Platform);
    *reason = "image for another platform";
    // A code of its own among these checks: ota2_write uses it to tell the sender that the image
    // is for another platform rather than damaged.
    return RESULT_UNSUPPORTED;
  }
  // This bound also protects the callers' arrays, which have room for kOta2MaxComponents entries
  // and are filled by the loop below.
  if (h.component_count < 1 || h.component_count > kOta2MaxComponents) {
    ota2_log(kOta2LogError, "ota2_image_validate() OTA Image component count fail. %d\r\n",
             h.component_count);
    *reason = Refusal("component count %u", h.component_count);
    return RESULT_ERROR;
  }
  // A whole check wants the counts equal, so 1001 bytes of a 1000-byte image fail just as 999 do.
  // Otherwise only a shortfall counts, and not while the image is still downloading.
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
        // An image being staged carries the unset count 0xFFFFFFFF, which is not below data_start,
        // so it goes on to the header checks. A real count that is still too small ends here as
        // good so far.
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
  // Together with the component bound below, this keeps every later read of component data inside
  // the image's own area.
  if (h.image_size > room) {
    ota2_log(kOta2LogError, "ota2_image_validate() image size %ld larger than its area\r\n",
             static_cast<long>(h.image_size));
    *reason = "image larger than its area";
    return RESULT_ERROR;
  }
  // The CRC starts with the image header and continues over the component headers in table order,
  // so swapping two entries would change it.
  uint32_t crc = HeaderCrcStart(type, h);
  for (uint16_t i = 0; i < h.component_count; ++i) {
    Ota2ComponentHeader& c = comps[i];
    if (ota2_read_component_header(type, i, &c) != RESULT_OK) {
      ota2_log(kOta2LogError, "ota2_image_validate() ota2_read_component_header() failed. \r\n");
      *reason = Refusal("component %u header unreadable", i);
      return RESULT_ERROR;
    }
    if (dumps) ota2_dump_component(c);
    // Needed by TableRefusal, which takes the extractor's dst_size as the room its data stays
    // within.
    if (c.src_size > c.dst_size) {
      ota2_log(kOta2LogError,
               "ota2_image_validate() OTA Image component %ld source size > dest %ld \r\n",
               static_cast<long>(c.src_size), static_cast<long>(c.dst_size));
      *reason = Refusal("component %u larger than its room", i);
      return RESULT_ERROR;
    }
    // Summed in 64 bits: three offsets from outside must not wrap round.
    const uint64_t end = uint64_t{c.src_off} + c.src_size + h.data_start;
    // Ending exactly at the image size is allowed. With data_start 1000, src_off 3000 and
    // image_size 5000, a src_size of 1000 passes and 1001 is refused.
    if (end > h.image_size) {
      ota2_log(kOta2LogError,
               "ota2_image_validate() OTA Image component source + size > image size %ld > "
               "%ld\r\n",
               static_cast<long>(end), static_cast<long>(h.image_size));
      *reason = Refusal("component %u data outside the image", i);
      return RESULT_ERROR;
    }
    uint8_t bytes[kOta2ComponentHeaderSize];
    // Turned back into little-endian bytes, the order in which the image header was summed too.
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
  // Comes after the CRC comparison, so a damaged table is reported as a CRC mismatch and not as a
  // misplaced component.
  if (const char* why = TableRefusal(comps, h.component_count)) {
    ota2_log(kOta2LogError, "ota2_image_validate() %s\r\n", why);
    *reason = why;
    return RESULT_ERROR;
  }
  return RESULT_OK;
}

// The CRC of the component's data as flash holds it, read a sector buffer
// at a time.
bool DataCrc(uint32_t area, const Ota2ImageHeader& h, const Ota2ComponentHeader& c, uint32_t* crc) {
  const uint32_t source = area + h.data_start + c.src_off;
  *crc = kOta2CrcStart;
  for (uint32_t off = 0; off < c.src_size; off += kSflashSectorSize) {
    const uint32_t n = c.src_size - off < kSflashSectorSize ? c.src_size - off : kSflashSectorSize;
    if (ota2_read_sflash(source + off, g_sector, n) != RESULT_OK) return false;
    *crc = ota2_crc32(*crc, g_sector, n);
    platform_compute_done(Compute::kCrc32, n);
  }
  return true;
}

}  // namespace

// Looks at the headers only: neither the component data nor the signature is read. The reason is
// dropped, and callers get just the result code.
ExtractorResult ota2_image_validate(uint32_t type) {
  Ota2ImageHeader h;
  Ota2ComponentHeader comps[kOta2MaxComponents];
  const char* reason = nullptr;
  return Check(type, false, &h, comps, &reason);
}

// Goes from cheap to costly: headers first, then the CRC of each component's data, then the
// signature of a staged image. The status is not judged here, so callers that care about it must
// read it themselves.
ExtractorResult ota2_image_check_whole(uint32_t type, const char** reason) {
  const char* why = nullptr;
  Ota2ImageHeader h;
  Ota2ComponentHeader comps[kOta2MaxComponents];
  ExtractorResult r = Check(type, true, &h, comps, &why);
  // The result is part of the loop condition, so the first bad component stops the reading and its
  // reason is the one reported.
  for (uint16_t i = 0; r == RESULT_OK && i < h.component_count; ++i) {
    uint32_t crc = 0;
    if (!DataCrc(ota2_image_get_offset(type), h, comps[i], &crc)) {
      why = Refusal("component %u data unreadable", i);
      r = RESULT_ERROR;
    } else if (crc != comps[i].crc) {
      ota2_log(kOta2LogError, "ota2_image_check_whole() component %u data CRC 0x%lx != 0x%lx\r\n", i,
               static_cast<unsigned long>(crc), static_cast<unsigned long>(comps[i].crc));
      why = Refusal("component %u data CRC mismatch", i);
      r = RESULT_ERROR;
    }
  }
  // A staged image came from outside: with a key built in it must carry
  // its signature. The factory image was put there when the device was made.
  if (r == RESULT_OK && type == OTA2_IMAGE_TYPE_STAGED) {
    // g_sector is lent as working memory. The data CRCs are finished with it by now, and nothing
    // in it has to survive the call.
    r = ota2_signature_check(kStagingArea, h, g_sector, sizeof(g_sector), &why);
  }
  // On success the caller's reason is left untouched, so it has to be set beforehand if it is read
  // regardless of the result.
  if (r != RESULT_OK && reason != nullptr) *reason = why;
  return r;
}

// --- staging ---------------------------------------------------------------------
//
// The staged image being written is tracked here, in RAM: it is contiguous
// from offset 0 up to `position`, and every chunk goes exactly there. Each
// staging sector is erased once, when the image first reaches it, and then
// only programmed. The header sector is written with the first chunk, its
// header reading "download in progress" with no byte count, and once more
// when the image is taken whole (or found not to be). A power cut at any
// point leaves a header that says "in progress" or a torn sector: never a
// complete image.
namespace {

// These offsets repeat the layout in ota2_header_from_bytes, for use on raw header bytes. If a
// field moves, both places have to change.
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
  // Starts at 0 and grows by whole sectors, so it is always a sector boundary.
  uint32_t erased_end;      // staging offset up to which this image erased its sectors
  // Keeps the sender's own status and byte count, which are replaced in the copy that goes to
  // flash.
  uint8_t head[kOta2HeaderSize];  // the image's own header, as it came
};
Staging g_staging;

// Means something only once the four bytes at this offset have arrived; until then the missing
// ones read as zero.
uint32_t HeadWord(uint32_t at) { return Get32(g_staging.head + at, true); }

// Known once the bytes up to the image_size field are in.
bool ImageSizeKnown(uint32_t end) { return end >= kImageSizeAt + 4; }

// Where the image's headers end: past its component headers and at its data.
uint32_t HeadersEnd() {
  // The count has not been validated yet. Capping it keeps a damaged value from delaying the
  // validation that will refuse it.
  uint16_t count = Get16(g_staging.head + kComponentCountAt, true);
  if (count > kOta2MaxComponents) count = kOta2MaxComponents;
  const uint32_t tables = kOta2HeaderSize + kOta2ComponentHeaderSize * count;
  const uint32_t data = HeadWord(kDataStartAt);
  // The larger of the two is used so that a data_start that is too small cannot start the
  // validation before the component headers it reads are in flash.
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
  // Erases just what the image newly reaches, because sectors below erased_end already hold its
  // bytes. With erased_end at 4096, 5000 bytes at offset 4000 end at 9000: the sectors at 4096 and
  // 8192 are erased and erased_end becomes 12288.
  while (result == RESULT_OK && s.erased_end < offset + len) {
    if (platform_sflash_erase_sector(&h, kStagingArea + s.erased_end) != RESULT_OK) {
      result = RESULT_ERROR;
    }
    // Moves on even when the erase failed, so ota2_finish_staged can still tell that the staging
    // area was touched and marks the image failed.
    s.erased_end += kSflashSectorSize;
  }
  if (result == RESULT_OK &&
      platform_sflash_program(&h, kStagingArea + offset, data, len) != RESULT_OK) {
    result = RESULT_ERROR;
  }
  if (platform_sflash_close(&h) != RESULT_OK) result = RESULT_ERROR;
  return result;
}

// Makes the refusal stick: later chunks get the same answer until a chunk at offset 0 starts over.
// The reason pointer is stored, not its text, so it must be a string literal and not the buffer
// behind Refusal.
ExtractorResult Refuse(ExtractorResult result, const char* reason, const char** out) {
  g_staging.refusal = result;
  g_staging.refusal_reason = reason;
  *out = reason;
  return result;
}

}  // namespace

// A chunk that is out of place or too long is turned down without moving the position, so the
// right chunk can still follow. A failed flash write or failed header validation refuses the whole
// image.
ExtractorResult ota2_write(const uint8_t* data, uint32_t offset, uint32_t len,
                           const char** reason) {
  const char* unused = nullptr;
  // Gives every path below somewhere to write the reason without testing for null.
  if (reason == nullptr) reason = &unused;
  if (!ChunkFits("ota2_write", data, offset, len, kStagingAreaSize)) {
    *reason = "the image does not fit the staging area";
    return RESULT_BAD_ARG;
  }
  Staging& s = g_staging;
  if (offset == 0) {
    // A chunk at offset 0 starts over at any time, dropping the previous image's position, header
    // bytes and refusal.
    s = Staging{};
    s.active = true;
  } else if (!s.active || offset != s.position) {
    // Repeats are turned down like gaps: with 0x1000 bytes in, chunks at 0x800 and 0x2000 both
    // fail, and only 0x1000 is taken.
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
    // The header may arrive in several chunks, or share one with component data; only the part
    // belonging to the header is collected.
    const uint32_t n = len < kOta2HeaderSize - offset ? len : kOta2HeaderSize - offset;
    memcpy(s.head + offset, data, n);
  }
  // Tested before anything is programmed. The size field ends at byte 126, so a first chunk of 100
  // bytes is not tested yet; with a size of 5000 and 4096 bytes in, 1000 more are turned down.
  if (ImageSizeKnown(end) && end > HeadWord(kImageSizeAt)) {
    ota2_log(kOta2LogError, "ota2_write() offset:0x%lx + size:0x%lx past the image size 0x%lx!\r\n",
             static_cast<unsigned long>(offset), static_cast<unsigned long>(len),
             static_cast<unsigned long>(HeadWord(kImageSizeAt)));
    *reason = "more data than the image size";
    return RESULT_ERROR;
  }

  // Lit again only once the chunk is in flash, so a failed write leaves it off.
  platform_led_set(kStatusLed, false);
  ExtractorResult r = RESULT_OK;
  uint32_t at = offset;
  const uint8_t* src = data;
  uint32_t left = len;
  if (at < kOta2HeaderSize) {
    // The header goes in as "in progress" whatever the file says.
    uint8_t header[kOta2HeaderSize];
    memcpy(header, s.head, sizeof(header));
    // Both replaced fields are left out of a staged image's header CRC, so the header still
    // validates with these values in it.
    Put16(header + kStatusAt, STATUS_DOWNLOADING, true);
    Put32(header + kBytesReceivedAt, kBytesReceivedUnset, true);
    // A chunk that runs past the header is split here: the header part comes from the altered
    // copy, the rest straight from the caller's data.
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

  // Called after programming, because it moves the position and may validate headers by reading
  // them back from flash.
  r = ota2_update_staged_header(end);
  if (r == RESULT_UNSUPPORTED) {
    ota2_log(kOta2LogError, "ota2_write() ota2_update_staged_header() OTA image not supported!\r\n");
    return Refuse(r, "the image is for another platform", reason);
  }
  if (r != RESULT_OK) {
    ota2_log(kOta2LogError, "ota2_write() ota2_update_staged_header() failed!\r\n");
    return Refuse(RESULT_ERROR, "the image headers do not validate", reason);
  }
  return RESULT_OK;
}

// While an image is being received, this is the one offset besides 0 that ota2_write accepts next.
uint32_t ota2_staged_position() { return g_staging.active ? g_staging.position : 0; }

ExtractorResult ota2_update_staged_header(uint32_t total) {
  Staging& s = g_staging;
  // Only the end of what ota2_write has just programmed moves the position.
  if (!s.active || total < s.position || total > s.erased_end) return RESULT_ERROR;
  s.position = total;
  // With headers that end at 1000 and chunks of 512 bytes, the call at 512 returns early, the one
  // at 1024 validates, and later ones skip the check.
  if (s.headers_checked || total < kOta2HeaderSize || total < HeadersEnd()) return RESULT_OK;
  // Set before the result is known, so validation runs once per image; ota2_write remembers a
  // failure as the refusal.
  s.headers_checked = true;
  return ota2_image_validate(OTA2_IMAGE_TYPE_STAGED);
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
    Put32(count, s.position, true);
    r = ProgramStaged(kBytesReceivedAt, count, sizeof(count));
    if (r != RESULT_OK) *reason = "the flash write failed";
    if (r == RESULT_OK) r = ota2_image_check_whole(OTA2_IMAGE_TYPE_STAGED, reason);
  }
  // Only a header this image wrote is marked; an earlier image stays as it was.
  if (r != RESULT_OK) {
    if (s.erased_end > 0) (void)ota2_set_staged_status(STATUS_DOWNLOAD_FAILED);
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
  // Just the two statuses that ask for extraction are backed by a whole check; others, such as
  // failed or extracted, are stored as given.
  if (status == STATUS_DOWNLOAD_COMPLETE || status == STATUS_EXTRACT_ON_BOOT) {
    // Only an image that checks whole stays marked for extraction.
    if (ota2_image_check_whole(OTA2_IMAGE_TYPE_STAGED, nullptr) != RESULT_OK) {
      // The call still returns RESULT_OK after this, so success means that a status was stored,
      // not that it is the one asked for.
      h.status = STATUS_DOWNLOAD_FAILED;
      if (ota2_write_ota2_header(&h) != RESULT_OK) return RESULT_ERROR;
    }
  }
  // Read again so that the dump shows what flash holds rather than what was meant to be written.
  if (ota2_read_ota2_header(OTA2_IMAGE_TYPE_STAGED, &h) != RESULT_OK) return RESULT_ERROR;
  ota2_dump_header(h, "OTA Image Header after Updating OTAImage header:");
  return RESULT_OK;
}

ExtractorResult ota2_force_staged_status(uint16_t status) {
  Ota2ImageHeader h;
  if (ota2_read_ota2_header(OTA2_IMAGE_TYPE_STAGED, &h) != RESULT_OK) return RESULT_ERROR;
  h.status = status;
  // Makes the image pass for fully received whatever was there before. Unlike
  // ota2_set_staged_status, this runs no check, so it vouches for nothing about the data.
  h.bytes_received = h.image_size;
  if (ota2_write_ota2_header(&h) != RESULT_OK) return RESULT_ERROR;
  ota2_dump_header(h, "OTA Image Header after FAKING IT OTAImage header:");
  return RESULT_OK;
}

ExtractorResult ota2_write_certificate(const uint8_t* data, uint32_t offset, uint32_t len) {
  // The store's last two sectors carry its rewrites (ota2_file_store.h).
  if (!ChunkFits("ota2_write_certificate", data, offset, len, kFileStoreUsable)) return RESULT_BAD_ARG;
  platform_led_set(kStatusLed, false);
  // Uses the store's own write instead of the safe write because neighbouring credentials share a
  // sector and must survive a power cut during the rewrite. The offset counts from the start of
  // the file store.
  if (file_store_write(offset, data, len) != RESULT_OK) {
    ota2_log(kOta2LogError, "ota2_write() ota2_safe_write_data_to_sflash() failed!\r\n");
    return RESULT_ERROR;
  }
  return RESULT_OK;
}
