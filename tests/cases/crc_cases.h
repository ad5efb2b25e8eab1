// The firmware's two CRC-32s on known text, shared by the host's tests and
// the unit programs run on the chip's core. Both are the reflected
// polynomial 0xEDB88320: the tag's and the network record's (Crc32) with
// the final complement and a previous result as seed, the update images'
// (ota2_crc32) without it, chained from 0xFFFFFFFF.
#pragma once

#include <cstdint>

namespace cases {

struct CrcCase {
  const char* text;
  uint32_t seed;
  uint32_t crc;
};

inline constexpr CrcCase kTagCrcCases[] = {
    {"123456789", 0, 0xCBF43926},
    {"", 0, 0},
    {"", 0x1234, 0x1234},
    {"a", 0, 0xE8B7BE43},
    {"The quick brown fox jumps over the lazy dog", 0, 0x414FA339},
    {"89", 0x5003699F, 0xCBF43926},  // continues "1234567"
};

inline constexpr CrcCase kImageCrcCases[] = {
    {"123456789", 0xFFFFFFFF, 0x340BC6D9},
    {"56789", 0x641C1F5C, 0x340BC6D9},  // continues "1234"
    {"", 0xFFFFFFFF, 0xFFFFFFFF},
    {"The quick brown fox jumps over the lazy dog", 0xFFFFFFFF, 0xBEB05CC6},
};

}  // namespace cases
