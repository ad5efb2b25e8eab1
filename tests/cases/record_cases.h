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

// Whole records as they lie on a tag (from block 12: the header, then the
// AES-256-CBC area), with the key and IV the tag holds, and what
// ReadWiFiCreds makes of each, read from the tag or downloaded. Made with
// tools/netrecord record --key/--iv (the last one cut to 40 area bytes and
// its checksum made again).
inline constexpr uint8_t kTagKey[32] = {
    0x07, 0x14, 0x21, 0x2E, 0x3B, 0x48, 0x55, 0x62, 0x6F, 0x7C, 0x89, 0x96,
    0xA3, 0xB0, 0xBD, 0xCA, 0xD7, 0xE4, 0xF1, 0xFE, 0x0B, 0x18, 0x25, 0x32,
    0x3F, 0x4C, 0x59, 0x66, 0x73, 0x80, 0x8D, 0x9A,
};
inline constexpr uint8_t kTagIv[16] = {
    0x05, 0x10, 0x1B, 0x26, 0x31, 0x3C, 0x47, 0x52, 0x5D, 0x68, 0x73, 0x7E,
    0x89, 0x94, 0x9F, 0xAA,
};

struct EncryptedRecordCase {
  const char* name;
  RecordBytes record;
  bool builtin;  // refused: the built-in settings are installed instead
  uint32_t security_word;
  uint32_t static_ip[4];
  const char* host;
  const char* ssid;
  const char* passphrase;
  const char* identity;
};

inline constexpr EncryptedRecordCase kEncryptedRecordCases[] = {
    {"WPA2",
     CASES_BYTES("\xA6\x0F\x94\x05\x00\x01\x00\x30\x84\x29\x29\x3B\x94\xFE\xFC\x79"
     "\x71\xDB\x01\x25\x4C\x56\x9B\x4E\xE1\x44\xA6\x31\xF8\x16\x47\xCB"
     "\x93\x64\x82\x03\x29\x13\xE8\x39\x28\x60\xB8\xA5\x82\xF8\xB0\xFF"
     "\x17\xA3\xA5\x1F\xA7\x41\x30\xE2"),
     false, 2, {}, "api.presence.test", "Office", "correct horse", ""},
    {"enterprise PEAP with an identity",
     CASES_BYTES("\x91\x70\xA1\xA3\x00\x01\x00\x30\xA9\x6B\xDF\x8A\x72\x99\xD9\x1B"
     "\xB5\x31\x72\xB2\x4C\xB8\xC3\xDA\xFF\x34\x35\xE2\x0B\x91\x7B\x8A"
     "\x7E\xE8\x2C\x0E\x0A\xE7\x4C\x56\xDF\xD4\xDB\x8B\x67\x4F\xAB\x8E"
     "\x5B\xD9\xEA\xCF\x2C\x21\xC9\xD4"),
     false, 0x00002005, {}, "api.example", "Corp Wi-Fi", "s3cret-pw", "jdoe"},
    {"open network with static addresses",
     CASES_BYTES("\xA8\x1D\x4A\xDA\x00\x01\x00\x30\x92\x4C\xFB\x14\xA9\x2F\x83\x92"
     "\xDA\x0D\x56\xF0\xE7\xDF\xEE\x6C\x42\xFB\xB2\xA9\x29\xFD\x4B\x63"
     "\x74\x41\x1B\x75\x0E\x2C\x5D\xC1\xE0\xBF\x2A\x37\x76\x75\x2A\x10"
     "\x24\x83\x9F\xAD\xD5\x17\xA1\x4B"),
     false, 0x01000000, {0xC0A80114, 0xFFFFFF00, 0xC0A80101, 0x08080808}, "h.example", "Guest", "",
     ""},
    {"eleven blocks, every field at its longest",
     CASES_BYTES("\x53\x22\x6D\x34\x00\x01\x00\xB0\x55\x94\xBE\x27\x85\x57\x0F\x20"
     "\x84\x9E\xB3\x7C\x24\x47\x36\xD5\x0D\xFF\x30\x54\xBD\x8A\x0D\xEF"
     "\xDB\x5D\xE7\xAA\x64\xC2\xA9\xE8\x6D\xFF\xE1\xC2\xBB\x94\x8E\x17"
     "\x3B\x19\xDD\x0F\xC5\xC7\x80\x6F\x5A\x55\x87\x88\x13\x1E\xFB\x49"
     "\x54\xE1\x4A\x88\xCD\xD4\xC4\x94\x0D\x81\x71\xFC\xA5\xB7\xFC\xEA"
     "\x59\x82\x14\x05\xD3\x5B\xB5\x2D\x15\x66\x5E\x06\xCA\x18\x6C\x3C"
     "\x0C\xEA\x2E\x70\x47\x21\x24\xF1\x92\x76\x72\xA7\x76\x5F\xF2\x49"
     "\x9B\x04\x86\xF9\xE6\xE6\x10\x4D\xFF\x23\x68\xA1\x00\x6F\x79\x50"
     "\xA7\x1F\x2C\xB2\x51\xB2\x77\x56\x29\x9A\x4E\x20\x0B\xB2\x91\xE2"
     "\xD5\x99\xBD\x08\xED\x4B\x34\xFE\x51\x6E\x4C\xB3\x57\xCF\x1D\xCF"
     "\xF5\x69\x8E\xB6\xDE\x6F\xAF\x5E\x6F\x82\x91\x43\x54\x47\x6C\x30"
     "\xAD\xA5\x0B\x20\x29\xA6\x24\x7B"),
     false, 2, {}, "device-api.long-host-name.presence.example", "A network with a long name, 32 b",
     "pppppppppppppppppppppppppppppppppppppppp0123456789abcdefghijklm",
     "someone.with.a.long.name.31.byt"},
    {"encrypted with another key",
     CASES_BYTES("\xA4\x1D\xB5\xAA\x00\x01\x00\x30\x81\xC3\xE8\xEC\xE8\xC3\x80\x8F"
     "\x03\xB8\xE1\xA9\x10\xB0\x9C\xE3\xBC\x29\x5A\xFF\x34\x84\x06\xEA"
     "\xC2\xEF\xF2\x28\x5E\xFA\x5F\x0E\x4D\x38\xA8\xA2\x30\xB2\xDD\x07"
     "\x69\xC8\x0D\xA3\x3B\xB0\xD8\x09"),
     true, 0, {}, nullptr, nullptr, nullptr, nullptr},
    {"encrypted with another IV",
     CASES_BYTES("\xD9\x7B\x51\x78\x00\x01\x00\x30\xE3\x31\x35\x8E\x24\xF2\xA5\x22"
     "\x96\x4E\x9E\x5E\xBB\x3A\xAE\x42\x35\xEC\x98\xB1\x98\x8D\x12\x77"
     "\x83\xEF\xE2\x54\x89\x57\x6F\xC0\xD7\x35\x03\xA5\x15\x4A\x7D\x8A"
     "\x9A\x51\x92\xFB\x19\x8A\xB7\x90"),
     true, 0, {}, nullptr, nullptr, nullptr, nullptr},
    {"an area that is not whole blocks",
     CASES_BYTES("\x6B\x40\xD1\x6B\x00\x01\x00\x28\x84\x29\x29\x3B\x94\xFE\xFC\x79"
     "\x71\xDB\x01\x25\x4C\x56\x9B\x4E\xE1\x44\xA6\x31\xF8\x16\x47\xCB"
     "\x93\x64\x82\x03\x29\x13\xE8\x39\x28\x60\xB8\xA5\x82\xF8\xB0\xFF"),
     true, 0, {}, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace cases
