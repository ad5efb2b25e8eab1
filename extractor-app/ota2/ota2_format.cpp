#include "ota2/ota2_format.h"

#include <cstring>

#include "ota2/ota2_log.h"

uint16_t ota2_get16(const uint8_t* p, bool be) {
  return be ? static_cast<uint16_t>(p[0] << 8 | p[1]) : static_cast<uint16_t>(p[1] << 8 | p[0]);
}
uint32_t ota2_get32(const uint8_t* p, bool be) {
  return be ? (uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3])
            : (uint32_t{p[3]} << 24 | uint32_t{p[2]} << 16 | uint32_t{p[1]} << 8 | p[0]);
}
bool ota2_erased(const uint8_t* p, size_t len) {
  for (size_t i = 0; i < len; ++i) {
    if (p[i] != 0xFF) return false;
  }
  return true;
}
void ota2_put16(uint8_t* p, uint16_t v, bool be) {
  p[be ? 0 : 1] = static_cast<uint8_t>(v >> 8);
  p[be ? 1 : 0] = static_cast<uint8_t>(v);
}
void ota2_put32(uint8_t* p, uint32_t v, bool be) {
  for (int i = 0; i < 4; ++i) p[be ? i : 3 - i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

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

void ota2_header_from_bytes(const uint8_t* in, bool be, Ota2ImageHeader* h) {
  h->ota_version = ota2_get16(in + 0, be);
  h->software_major = ota2_get16(in + 2, be);
  h->software_minor = ota2_get16(in + 4, be);
  memcpy(h->platform, in + 6, sizeof(h->platform));
  h->status = ota2_get16(in + 38, be);
  h->bytes_received = ota2_get32(in + 40, be);
  memcpy(h->magic_string, in + 44, sizeof(h->magic_string));
  h->header_crc = ota2_get32(in + 52, be);
  h->sign_type = ota2_get16(in + 56, be);
  memcpy(h->secure_signature, in + 58, sizeof(h->secure_signature));
  h->image_size = ota2_get32(in + 122, be);
  h->component_count = ota2_get16(in + 126, be);
  h->data_start = ota2_get32(in + 128, be);
}

void ota2_header_to_bytes(const Ota2ImageHeader& h, bool be, uint8_t* out) {
  ota2_put16(out + 0, h.ota_version, be);
  ota2_put16(out + 2, h.software_major, be);
  ota2_put16(out + 4, h.software_minor, be);
  memcpy(out + 6, h.platform, sizeof(h.platform));
  ota2_put16(out + 38, h.status, be);
  ota2_put32(out + 40, h.bytes_received, be);
  memcpy(out + 44, h.magic_string, sizeof(h.magic_string));
  ota2_put32(out + 52, h.header_crc, be);
  ota2_put16(out + 56, h.sign_type, be);
  memcpy(out + 58, h.secure_signature, sizeof(h.secure_signature));
  ota2_put32(out + 122, h.image_size, be);
  ota2_put16(out + 126, h.component_count, be);
  ota2_put32(out + 128, h.data_start, be);
}

void ota2_component_from_bytes(const uint8_t* in, bool be, Ota2ComponentHeader* c) {
  c->type = in[0];
  c->comp = in[1];
  c->crc = ota2_get32(in + 2, be);
  c->src_off = ota2_get32(in + 6, be);
  c->src_size = ota2_get32(in + 10, be);
  c->dest = ota2_get32(in + 14, be);
  c->dst_size = ota2_get32(in + 18, be);
  memcpy(c->name, in + 22, sizeof(c->name));
}

void ota2_component_to_bytes(const Ota2ComponentHeader& c, bool be, uint8_t* out) {
  out[0] = c.type;
  out[1] = c.comp;
  ota2_put32(out + 2, c.crc, be);
  ota2_put32(out + 6, c.src_off, be);
  ota2_put32(out + 10, c.src_size, be);
  ota2_put32(out + 14, c.dest, be);
  ota2_put32(out + 18, c.dst_size, be);
  memcpy(out + 22, c.name, sizeof(c.name));
}

uint32_t ota2_crc32(uint32_t crc, const void* data, size_t len) {
  static uint32_t table[256];
  static bool ready = false;
  if (!ready) {
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      table[i] = c;
    }
    ready = true;
  }
  const uint8_t* p = static_cast<const uint8_t*>(data);
  for (size_t i = 0; i < len; ++i) crc = table[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
  return crc;
}

uint32_t ota2_image_get_offset(uint32_t type) {
  switch (type) {
    case OTA2_IMAGE_TYPE_FACTORY: return kFactoryArea;
    case OTA2_IMAGE_TYPE_STAGED: return kStagingArea;
    default:
      ota2_log(kOta2LogError, "ota2_image_get_offset() UNKNOWN OTA_TYPE. \r\n");
      return 0;
  }
}

uint32_t ota2_header_crc_start(uint32_t type, const Ota2ImageHeader& h) {
  Ota2ImageHeader copy = h;
  copy.header_crc = 0;
  if (type != OTA2_IMAGE_TYPE_FACTORY) {
    copy.status = 0;
    copy.bytes_received = 0;
  }
  uint8_t bytes[kOta2HeaderSize];
  ota2_header_to_bytes(copy, false, bytes);
  return ota2_crc32(kOta2CrcStart, bytes, sizeof(bytes));
}
