/*
 * Builds network records and whole tag images for the tests, so that device code can be fed both
 * good and unusable input. Fields pass through Plaintext, Encrypt and the version-and-area
 * MakeRecord in that order, and MakeTagImage places the result beside its keys. Both checksums are
 * computed last, over bytes already in place. No function keeps state between calls, so equal
 * arguments give equal bytes.
 */
#include "net_record.h"

#include <mbedtls/aes.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <fstream>

namespace testing_support {

// Sums wrap modulo 256. As 7 and 5 are odd, two different seeds differ in every key and IV byte,
// but api_key repeats for seeds 26 apart. Seed 3 gives key[0] = 22, iv[0] = 18 and api_key[0] =
// 'D'.
TagKeys MakeKeys(uint8_t seed) {
  TagKeys k;
  for (int i = 0; i < 32; ++i) k.key[i] = static_cast<uint8_t>(seed * 7 + i * 13 + 1);
  for (int i = 0; i < 16; ++i) k.iv[i] = static_cast<uint8_t>(seed * 5 + i * 11 + 3);
  for (int i = 0; i < 16; ++i) k.api_key[i] = static_cast<uint8_t>('A' + (seed + i) % 26);
  return k;
}

Bytes Plaintext(const RecordFields& f) {
  // The method goes low byte first, unlike the big-endian addresses and record header: 0x0120
  // becomes 20 01.
  Bytes p = {f.security, static_cast<uint8_t>(f.method), static_cast<uint8_t>(f.method >> 8),
             f.static_flag};
  if (f.static_flag) {
    for (uint32_t w : f.static_ip) {
      for (int s = 24; s >= 0; s -= 8) p.push_back(static_cast<uint8_t>(w >> s));
    }
  }
  // An empty string still adds its terminator, which keeps the later strings in position.
  for (const std::string* s : {&f.host, &f.ssid, &f.passphrase, &f.identity}) {
    p.insert(p.end(), s->begin(), s->end());
    p.push_back(0);
  }
  // The default fields take 4 + 18 + 7 + 14 + 1 = 44 bytes, rounded up to 48. A larger area_len is
  // used unrounded, so it must itself be a multiple of 16 for CBC.
  p.resize(std::max((p.size() + 15) / 16 * 16, f.area_len), 0);
  return p;
}

Bytes Encrypt(const TagKeys& keys, const Bytes& plain) {
  Bytes out(plain.size());
  uint8_t iv[16];
  // mbedtls updates the IV in place while chaining, so it works on a copy and the caller's keys
  // stay unchanged.
  memcpy(iv, keys.iv, sizeof(iv));
  mbedtls_aes_context aes;
  mbedtls_aes_init(&aes);
  mbedtls_aes_setkey_enc(&aes, keys.key, 256);
  mbedtls_aes_crypt_cbc(&aes, MBEDTLS_AES_ENCRYPT, plain.size(), iv, plain.data(), out.data());
  mbedtls_aes_free(&aes);
  return out;
}

Bytes MakeRecord(uint16_t version, const Bytes& area) {
  // Counts the area without the 8 header bytes, and must fit 16 bits.
  const uint16_t len = static_cast<uint16_t>(area.size());
  Bytes r(8 + area.size());
  r[4] = static_cast<uint8_t>(version >> 8);
  r[5] = static_cast<uint8_t>(version);
  r[6] = static_cast<uint8_t>(len >> 8);
  r[7] = static_cast<uint8_t>(len);
  std::copy(area.begin(), area.end(), r.begin() + 8);
  // Covers the encrypted bytes, so a record made under the wrong key or IV still has a matching
  // checksum.
  const uLong crc = crc32(0, r.data() + 4, static_cast<uInt>(r.size() - 4));
  for (int i = 0; i < 4; ++i) r[i] = static_cast<uint8_t>(crc >> (24 - 8 * i));
  return r;
}

Bytes MakeRecord(const RecordFields& f, const TagKeys& keys) {
  return MakeRecord(1, Encrypt(keys, Plaintext(f)));
}

Bytes MakeTagImage(const Bytes& record, const TagKeys& keys) {
  Bytes img(2048, 0);
  // The length is not checked: beyond 832 bytes the record would run into block 64.
  memcpy(&img[12 * 16], record.data(), record.size());
  memcpy(&img[65 * 16], keys.key, 32);
  memcpy(&img[67 * 16], keys.iv, 16);
  memcpy(&img[68 * 16], keys.api_key, 16);
  img[64 * 16 + 8] = 2;
  img[64 * 16 + 9] = 5;
  // Covers bytes 1028 to 2047, so the keys and the two block-64 bytes must be set before it; the
  // record lies outside.
  const uLong crc = crc32(0, img.data() + 1028, 1020);
  for (int i = 0; i < 4; ++i) img[1024 + i] = static_cast<uint8_t>(crc >> (24 - 8 * i));
  return img;
}

std::vector<RefusedKind> RefusedKinds() {
  auto with = [](auto change) {
    RecordFields f;
    change(f);
    return f;
  };
  // Each entry changes the usable defaults just enough to cause one refusal. An empty reason
  // matches whatever text the refusal gives.
  return {
      {"empty SSID", with([](RecordFields& f) { f.ssid = ""; }), false, "ssid"},
      {"33-byte SSID", with([](RecordFields& f) { f.ssid = std::string(33, 's'); }), false, "ssid"},
      {"7-character passphrase", with([](RecordFields& f) { f.passphrase = "1234567"; }), false,
       "passphrase"},
      {"64 characters, not hex", with([](RecordFields& f) { f.passphrase = std::string(64, 'p'); }),
       false, "passphrase"},
      {"65 hex digits", with([](RecordFields& f) { f.passphrase = std::string(65, 'a'); }), false,
       "passphrase"},
      {"control character in the passphrase",
       with([](RecordFields& f) { f.passphrase = "correct\nhorse"; }), false, "passphrase"},
      {"security type 3", with([](RecordFields& f) { f.security = 3; }), false, "security type"},
      {"security type 242", with([](RecordFields& f) { f.security = 242; }), false, "security type"},
      {"enterprise method 0x0120", with([](RecordFields& f) {
         f.security = 5;
         f.method = 0x0120;
         f.identity = "jdoe";
       }), false, "enterprise method"},
      {"PEAP without identity", with([](RecordFields& f) {
         f.security = 5;
         f.method = 0x0020;
       }), false, "identity"},
      {"PEAP identity of 32", with([](RecordFields& f) {
         f.security = 5;
         f.method = 0x0020;
         f.identity = std::string(32, 'i');
       }), false, "identity"},
      {"empty host", with([](RecordFields& f) { f.host = ""; }), false, "server host"},
      {"252-character host", with([](RecordFields& f) { f.host = std::string(252, 'h'); }), false,
       "server host"},
      {"host with a blank", with([](RecordFields& f) { f.host = "api presence.test"; }), false,
       "server host"},
      {"host starting with a control character",
       with([](RecordFields& f) { f.host = "\x01" "api.presence.test"; }), false, "server host"},
      {"another IV", RecordFields{}, true, ""},
  };
}

Bytes MakeRecord(const RefusedKind& kind, const TagKeys& keys) {
  TagKeys k = keys;
  // In CBC this flips only the first plaintext byte: security 2 decrypts as 0x58, the rest intact.
  if (kind.other_iv) k.iv[0] ^= 0x5A;
  return MakeRecord(kind.fields, k);
}

bool WriteBytes(const std::string& path, const Bytes& bytes) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(f);
}

std::string Hex(const uint8_t* p, size_t n) {
  static const char kDigits[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += kDigits[p[i] >> 4];
    s += kDigits[p[i] & 15];
  }
  return s;
}

}  // namespace testing_support
