/*
 * Reads a network configuration record independently of the firmware, so that fuzz targets can
 * compare the two. The stages follow the record's layout: RecordHeaderWhole checks the framing and
 * CRC, DecryptRecordArea yields the plain bytes, and PlainAreaWhole walks the strings in them.
 * TextInsideArea instead checks pointers in a configuration the firmware has already filled.
 */
#include "record_reading.h"

#include <mbedtls/aes.h>
#include <zlib.h>

#include <cstring>

#include "wifi_if.h"

namespace fuzz {

const uint8_t kTagKey[32] = {0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1a,
                             0x1b, 0x1c, 0x1d, 0x1e, 0x1f, 0x20, 0x21, 0x22, 0x23, 0x24, 0x25,
                             0x26, 0x27, 0x28, 0x29, 0x2a, 0x2b, 0x2c, 0x2d, 0x2e, 0x2f};
const uint8_t kTagIv[16] = {0xa0, 0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7,
                            0xa8, 0xa9, 0xaa, 0xab, 0xac, 0xad, 0xae, 0xaf};

uint32_t Be16(const uint8_t* p) { return (uint32_t{p[0]} << 8) | p[1]; }
uint32_t Be32(const uint8_t* p) { return (Be16(p) << 16) | Be16(p + 2); }

// Starts at byte 4 because the first four bytes hold the CRC itself.
uint32_t RecordCrc(const uint8_t* record, size_t area_len) {
  uLong crc = crc32(0, record + 4, 4);
  return static_cast<uint32_t>(crc32(crc, record + kRecordHeader, static_cast<uInt>(area_len)));
}

// An empty area can pass, and bytes behind the area are ignored: an area of 16 needs at least 24
// bytes.
bool RecordHeaderWhole(const uint8_t* record, size_t len) {
  if (len < kRecordHeader) return false;
  const uint32_t area = Be16(record + 6);
  if (Be16(record + 4) != 1 || area % kCipherBlock != 0 || area > kRecordAreaLimit ||
      len < kRecordHeader + area)
    return false;
  return RecordCrc(record, area) == Be32(record);
}

bool DecryptRecordArea(const uint8_t* area, size_t area_len, const uint8_t key[32],
                       const uint8_t iv[16], uint8_t* plain) {
  if (area_len % kCipherBlock != 0 || area_len > kRecordAreaLimit) return false;
  uint8_t chain[16];
  // CBC decryption updates the IV it is given, so it works on a copy.
  memcpy(chain, iv, sizeof(chain));
  mbedtls_aes_context aes;
  mbedtls_aes_init(&aes);
  const bool ok = mbedtls_aes_setkey_dec(&aes, key, 256) == 0 &&
                  mbedtls_aes_crypt_cbc(&aes, MBEDTLS_AES_DECRYPT, area_len, chain, area, plain) == 0;
  mbedtls_aes_free(&aes);
  return ok;
}

bool PlainAreaWhole(const uint8_t* plain, size_t area_len) {
  size_t pos = area_len > 3 && plain[3] != 0 ? 20 : 4;
  // Keeps area_len - pos from wrapping below zero, as it would for an empty area.
  if (pos > area_len) return false;
  for (int s = 0; s < 4; ++s) {
    const void* end = memchr(plain + pos, 0, area_len - pos);
    if (!end) return false;
    // May equal area_len after a terminator in the last byte; a further string then has no bytes
    // to search and fails.
    pos = static_cast<size_t>(static_cast<const uint8_t*>(end) - plain) + 1;
  }
  return true;
}

bool TextInsideArea(const NetworkConfig& c, const char* text, bool ends_at_area) {
  const char* area = reinterpret_cast<const char*>(c.plain_area);
  const size_t room = c.total_len + (ends_at_area ? 1 : 0);
  if (text < area || text >= area + room) return false;
  return memchr(text, 0, static_cast<size_t>(area + room - text)) != nullptr;
}

}  // namespace fuzz
