// Decrypted network records and what the decoder makes of each, and record
// checksums, shared by the host's tests and the unit program run on the
// chip's core.
#pragma once

#include <cstdint>

namespace cases {

struct RecordBytes {
  const char* data;
  uint32_t len;
};
#define CASES_BYTES(text) \
  cases::RecordBytes { text, sizeof(text) - 1 }

struct RecordCase {
  const char* name;
  RecordBytes plain;   // the start of the plaintext area; the rest of it is zero
  uint32_t total_len;  // the record's length field: the decrypted bytes that count
  bool whole;          // every field lies inside those bytes
  uint32_t security_word;
  uint32_t static_ip[4];  // address, mask, gateway, name server; zero without the flag
  const char* host;
  const char* ssid;
  const char* passphrase;
  const char* identity;
};

inline constexpr RecordCase kRecordCases[] = {
    {"open network, empty passphrase and identity",
     CASES_BYTES("\x00\x00\x00\x00" "host\0ssid\0\0\0"), 16, true, 0, {}, "host", "ssid", "", ""},
    {"enterprise with an identity",
     CASES_BYTES("\x05\x20\x00\x00" "api.example\0Office\0secret\0jdoe\0"), 48, true, 0x00002005,
     {}, "api.example", "Office", "secret", "jdoe"},
    {"static addresses before the strings",
     CASES_BYTES("\x02\x00\x00\x01" "\xC0\xA8\x01\x14\xFF\xFF\xFF\x00\xC0\xA8\x01\x01\x08\x08\x08\x08"
                 "h\0s\0p\0\0"),
     32, true, 0x01000002, {0xC0A80114, 0xFFFFFF00, 0xC0A80101, 0x08080808}, "h", "s", "p", ""},
    {"last string runs to the end",
     CASES_BYTES("\x02\x00\x00\x00" "host\0ssid\0pass\0iiii"), 23, false, 2, {}, "host", "ssid",
     "pass", "iiii"},
    {"bytes behind the length do not count",
     CASES_BYTES("\x02\x00\x00\x00" "host\0ssid\0pass\0id\0"), 16, false, 2, {}, "host", "ssid",
     "pa", ""},
    {"static addresses past the end",
     CASES_BYTES("\x02\x00\x00\x01" "\x0A\x00\x00\x01\x0A\x00\x00\x01\x0A\x00\x00\x01\x0A\x00\x00\x01"
                 "h\0s\0p\0i\0"),
     16, false, 0x01000002, {0x0A000001, 0x0A000001, 0x0A000001, 0}, "", "", "", ""},
};

// RecordChecksum over an area of counting bytes (0, 1, 2, ...) or zeros.
struct ChecksumCase {
  uint32_t version;
  uint32_t total_len;
  bool counting;
  uint32_t checksum;
};
inline constexpr ChecksumCase kChecksumCases[] = {
    {1, 48, true, 0x830C0C01},
    {1, 32, true, 0x45E38F1F},
    {0x101, 16, false, 0xAA01B9EE},
};

}  // namespace cases
