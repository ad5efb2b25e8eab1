// Test support: network configuration records and tag images built from
// their fields, encrypted with AES-256-CBC, with the CRC-32 zlib computes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace testing_support {

using Bytes = std::vector<uint8_t>;

struct RecordFields {
  uint8_t security = 2;
  uint16_t method = 0;  // enterprise method, bytes 1-2
  uint8_t static_flag = 0;
  uint32_t static_ip[4] = {};
  std::string host = "api.presence.test";
  std::string ssid = "Office";
  std::string passphrase = "correct horse";
  std::string identity;
  size_t area_len = 0;  // more than the fields need: zero padding up to it
};

struct TagKeys {
  uint8_t key[32];
  uint8_t iv[16];
  uint8_t api_key[16];
};
// Keys made from a seed, so two tags can differ.
TagKeys MakeKeys(uint8_t seed);

// Plaintext of the area: the fields with their terminators, zero-padded to
// whole 16-byte blocks (at least area_len bytes).
Bytes Plaintext(const RecordFields& f);
Bytes Encrypt(const TagKeys& keys, const Bytes& plain);
// Header (checksum over version, length and area) followed by the area.
Bytes MakeRecord(uint16_t version, const Bytes& area);
Bytes MakeRecord(const RecordFields& f, const TagKeys& keys);
// A 2048-byte tag image with the record from block 12, the keys in blocks
// 65-68 and the block-64 CRC.
Bytes MakeTagImage(const Bytes& record, const TagKeys& keys);
// Records the device refuses on every path that could bring one to the tag
// (a download, the service link, a tag image), one of each kind: whole and
// checksummed, but holding settings the join or the API client would have
// to cut, guess at or could never use.
struct RefusedKind {
  const char* name;
  RecordFields fields;
  bool other_iv;       // encrypted with the key but another IV
  const char* reason;  // the refusal's reason
};
std::vector<RefusedKind> RefusedKinds();
// The record of a kind under keys.
Bytes MakeRecord(const RefusedKind& kind, const TagKeys& keys);

// Writes bytes to a file; false on failure.
bool WriteBytes(const std::string& path, const Bytes& bytes);
// Lower-case hex digits of bytes.
std::string Hex(const uint8_t* p, size_t n);

}  // namespace testing_support
