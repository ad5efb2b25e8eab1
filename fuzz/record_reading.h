// The harness's own reading of a network configuration record (what the
// firmware's reader must agree with): header, whole cipher blocks, the CRC-32
// by zlib, and the decrypted strings by mbedTLS.
#pragma once

#include <cstddef>
#include <cstdint>

struct NetworkConfig;

namespace fuzz {

constexpr size_t kCipherBlock = 16;
constexpr size_t kRecordHeader = 8;
constexpr size_t kRecordAreaLimit = 768;  // the most area a reader takes

// The key material the record targets put on their tag (blocks 65 to 67);
// fuzz/make_seeds.py encrypts the seed records with it.
extern const uint8_t kTagKey[32];
extern const uint8_t kTagIv[16];

uint32_t Be16(const uint8_t* p);
uint32_t Be32(const uint8_t* p);

// The CRC-32 a record's header carries: over the version and area length
// (big-endian, as in the header) and the area.
uint32_t RecordCrc(const uint8_t* record, size_t area_len);
// Version 1, an area of whole cipher blocks within kRecordAreaLimit and
// within the len bytes given, and its CRC.
bool RecordHeaderWhole(const uint8_t* record, size_t len);
// The area decrypted (AES-256-CBC with the key and IV) into plain
// (kRecordAreaLimit bytes of room); false when the area is not whole blocks.
bool DecryptRecordArea(const uint8_t* area, size_t area_len, const uint8_t key[32],
                       const uint8_t iv[16], uint8_t* plain);
// The decrypted area holds the security word, the static addresses when its
// byte 3 announces them, and four strings, each ended inside the area.
bool PlainAreaWhole(const uint8_t* plain, size_t area_len);
// A text of a taken configuration: inside its decrypted area and ended
// there, or (ends_at_area) ended by the terminator the reader puts right
// behind the area.
bool TextInsideArea(const NetworkConfig& c, const char* text, bool ends_at_area);

}  // namespace fuzz
