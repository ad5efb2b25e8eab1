#include "ota2/ota2_signature.h"

#include <cstring>

#include "image_key.h"
#include "mbedtls/base64.h"
#include "mbedtls/bignum.h"
#include "mbedtls/ecdsa.h"
#include "mbedtls/ecp.h"
#include "mbedtls/sha256.h"
#include "ota2/ota2_flash.h"
#include "ota2/ota2_log.h"
#if defined(MBEDTLS_MEMORY_BUFFER_ALLOC_C)
#include "mbedtls/memory_buffer_alloc.h"
#endif

namespace {

// Header fields outside what is signed, [start, end) in the header.
struct Range {
  uint32_t start;
  uint32_t end;
};
// The signature has to be among these, since its own value depends on the hash.
constexpr Range kUnsigned[] = {{38, 40}, {40, 44}, {52, 56}, {58, 122}};
constexpr uint32_t kSignatureHalf = 32;

// Held as a pointer, not a copy: text given to ota2_signature_use_key must outlive the checks that
// use it.
const char* g_key = build::kImageKeyPem;
size_t g_key_len = build::kImageKeyPemLen;
bool g_allow_downgrade = build::kAllowDowngrade;

#if defined(MBEDTLS_MEMORY_BUFFER_ALLOC_C)
// Where the library's numbers live during a verification when it is built
// to take its memory from a buffer.
unsigned char g_arena[kOta2SignatureArenaSize];
#endif

// The image's SHA-256 over what is signed, read len bytes at a time.
bool Digest(uint32_t area, uint32_t size, uint8_t* buffer, uint32_t len, uint8_t* digest) {
  mbedtls_sha256_context sha;
  mbedtls_sha256_init(&sha);
  bool ok = mbedtls_sha256_starts_ret(&sha, 0) == 0;
  for (uint32_t off = 0; ok && off < size; off += len) {
    const uint32_t n = size - off < len ? size - off : len;
    if (ota2_read_sflash(area + off, buffer, n) != RESULT_OK) {
      ok = false;
      break;
    }
    for (const Range& r : kUnsigned) {
      for (uint32_t at = r.start; at < r.end; ++at) {
        if (at >= off && at < off + n) buffer[at - off] = 0;
      }
    }
    ok = mbedtls_sha256_update_ret(&sha, buffer, n) == 0;
    platform_compute_done(Compute::kSha256, n);
  }
  if (ok) ok = mbedtls_sha256_finish_ret(&sha, digest) == 0;
  mbedtls_sha256_free(&sha);
  return ok;
}

// The public point of a P-256 key in PEM: the base64 between its BEGIN and
// END lines is the 91-byte SubjectPublicKeyInfo, the fixed algorithm part
// then the uncompressed point (65 bytes).
constexpr uint8_t kP256KeyInfoPrefix[] = {0x30, 0x59, 0x30, 0x13, 0x06, 0x07, 0x2a, 0x86, 0x48,
                                          0xce, 0x3d, 0x02, 0x01, 0x06, 0x08, 0x2a, 0x86, 0x48,
                                          0xce, 0x3d, 0x03, 0x01, 0x07, 0x03, 0x42, 0x00};
constexpr uint32_t kP256PointSize = 65;
constexpr char kPemBegin[] = "-----BEGIN PUBLIC KEY-----";
constexpr char kPemEnd[] = "-----END PUBLIC KEY-----";

bool KeyPoint(const char* pem, size_t len, uint8_t* point) {
  constexpr size_t kBeginLen = sizeof(kPemBegin) - 1;
  if (len < kBeginLen || memcmp(pem, kPemBegin, kBeginLen) != 0) return false;
  const char* body = pem + kBeginLen;
  const char* end = nullptr;
  // The search is bounded by len, so the text needs no terminating NUL.
  for (const char* p = body; p + sizeof(kPemEnd) - 1 <= pem + len; ++p) {
    if (memcmp(p, kPemEnd, sizeof(kPemEnd) - 1) == 0) {
      end = p;
      break;
    }
  }
  if (end == nullptr) return false;
  // The spare byte lets a 92-byte decode succeed and then fail the length test below; anything
  // longer is refused by the decoder itself. Line breaks inside the base64 are skipped by the
  // decoder.
  uint8_t der[sizeof(kP256KeyInfoPrefix) + kP256PointSize + 1];
  size_t n = 0;
  if (mbedtls_base64_decode(der, sizeof(der), &n, reinterpret_cast<const unsigned char*>(body),
                            static_cast<size_t>(end - body)) != 0 ||
      n != sizeof(kP256KeyInfoPrefix) + kP256PointSize ||
      memcmp(der, kP256KeyInfoPrefix, sizeof(kP256KeyInfoPrefix)) != 0) {
    return false;
  }
  memcpy(point, der + sizeof(kP256KeyInfoPrefix), kP256PointSize);
  return true;
}

// Whether r || s is the key's signature of the digest; *reason otherwise.
bool Verify(const uint8_t* digest, const uint8_t* signature, const char** reason) {
  uint8_t point[kP256PointSize];
  if (!KeyPoint(g_key, g_key_len, point)) {
    *reason = "the built-in key is unusable";
    return false;
  }
  mbedtls_ecp_group grp;
  mbedtls_ecp_point q;
  mbedtls_mpi r;
  mbedtls_mpi s;
  // All four are initialised before anything can fail, so the frees at the end are valid on every
  // path.
  mbedtls_ecp_group_init(&grp);
  mbedtls_ecp_point_init(&q);
  mbedtls_mpi_init(&r);
  mbedtls_mpi_init(&s);
  // Besides being parsed, the point is checked to be a valid public key on the curve before it is
  // used.
  bool ok = mbedtls_ecp_group_load(&grp, MBEDTLS_ECP_DP_SECP256R1) == 0 &&
            mbedtls_ecp_point_read_binary(&grp, &q, point, sizeof(point)) == 0 &&
            mbedtls_ecp_check_pubkey(&grp, &q) == 0;
  if (!ok) {
    *reason = "the built-in key is unusable";
  } else {
    ok = mbedtls_mpi_read_binary(&r, signature, kSignatureHalf) == 0 &&
         mbedtls_mpi_read_binary(&s, signature + kSignatureHalf, kSignatureHalf) == 0 &&
         mbedtls_ecdsa_verify(&grp, digest, 32, &q, &r, &s) == 0;
    if (!ok) *reason = "signature does not verify";
  }
  mbedtls_mpi_free(&r);
  mbedtls_mpi_free(&s);
  mbedtls_ecp_point_free(&q);
  mbedtls_ecp_group_free(&grp);
  return ok;
}

}  // namespace

// Zero-length key text counts as no key, even with a non-null pointer.
bool ota2_signature_required() { return g_key != nullptr && g_key_len > 0; }

bool ota2_signature_built_in_key() { return g_key == build::kImageKeyPem; }

void ota2_signature_use_key(const char* pem, size_t len) {
  g_key = pem != nullptr ? pem : build::kImageKeyPem;
  g_key_len = pem != nullptr ? len : build::kImageKeyPemLen;
  // Only the return to the built-in key resets the downgrade setting; a replacement key leaves it
  // as it stands.
  if (pem == nullptr) g_allow_downgrade = build::kAllowDowngrade;
}

void ota2_signature_allow_downgrade(bool allow) { g_allow_downgrade = allow; }

namespace {

uint32_t SlotValue(const uint8_t* slot) { return ota2_get32(slot, true); }
uint32_t SlotCrc(const uint8_t* slot) { return ota2_get32(slot + 4, true); }

// Reads the record; *floor the highest valid slot, *next the slot after
// the last one used (kSflashSectorSize / kVersionSlotSize when full).
ExtractorResult ReadRecord(uint8_t* buffer, uint32_t len, uint32_t* floor, uint32_t* next) {
  if (len < kSflashSectorSize) return RESULT_BAD_ARG;
  if (ota2_read_sflash(kVersionRecord, buffer, kSflashSectorSize) != RESULT_OK) return RESULT_ERROR;
  *floor = 0;
  *next = 0;
  for (uint32_t i = 0; i < kSflashSectorSize / kVersionSlotSize; ++i) {
    const uint8_t* slot = buffer + i * kVersionSlotSize;
    if (ota2_erased(slot, kVersionSlotSize)) continue;
    *next = i + 1;
    if (slot[kVersionMarkAt] == 0x00 && ota2_crc32(kOta2CrcStart, slot, 4) == SlotCrc(slot) &&
        SlotValue(slot) > *floor) {
      *floor = SlotValue(slot);
    }
  }
  return RESULT_OK;
}

}  // namespace

ExtractorResult ota2_version_floor(uint8_t* buffer, uint32_t len, uint32_t* version) {
  uint32_t next = 0;
  return ReadRecord(buffer, len, version, &next);
}

ExtractorResult ota2_version_raise(uint16_t major, uint16_t minor, uint8_t* buffer, uint32_t len) {
  if (!ota2_signature_required()) return RESULT_OK;
  uint32_t floor = 0;
  uint32_t next = 0;
  const ExtractorResult read = ReadRecord(buffer, len, &floor, &next);
  if (read != RESULT_OK) return read;
  const uint32_t version = uint32_t{major} << 16 | minor;
  if (version <= floor) return RESULT_OK;
  if (next >= kSflashSectorSize / kVersionSlotSize) {
    ota2_log(kOta2LogError, "ota2_version_raise() the version record is full\r\n");
    return RESULT_OK;
  }
  uint8_t slot[kVersionMarkAt];
  for (int i = 0; i < 4; ++i) slot[i] = static_cast<uint8_t>(version >> (24 - 8 * i));
  const uint32_t crc = ota2_crc32(kOta2CrcStart, slot, 4);
  for (int i = 0; i < 4; ++i) slot[4 + i] = static_cast<uint8_t>(crc >> (24 - 8 * i));
  const uint32_t at = kVersionRecord + next * kVersionSlotSize;
  SflashHandle h{};
  if (platform_sflash_open(&h, true) != RESULT_OK) return RESULT_ERROR;
  // The mark goes in only once the slot is in: a cut before it leaves a
  // slot that does not count.
  ExtractorResult result = platform_sflash_program(&h, at, slot, sizeof(slot));
  const uint8_t mark = 0x00;
  if (result == RESULT_OK) result = platform_sflash_program(&h, at + kVersionMarkAt, &mark, 1);
  if (platform_sflash_close(&h) != RESULT_OK) result = RESULT_ERROR;
  return result == RESULT_OK ? RESULT_OK : RESULT_ERROR;
}

ExtractorResult ota2_signature_precheck(const Ota2ImageHeader& h, uint8_t* buffer, uint32_t len,
                                        const char** reason) {
  if (!ota2_signature_required()) return RESULT_OK;
  if (h.sign_type == kOta2SignNone) {
    *reason = "image not signed";
    return RESULT_ERROR;
  }
  if (h.sign_type != kOta2SignEcdsaP256Sha256) {
    *reason = "unknown signature type";
    return RESULT_ERROR;
  }
  uint32_t floor = 0;
  if (!g_allow_downgrade && ota2_version_floor(buffer, len, &floor) == RESULT_OK &&
      (uint32_t{h.software_major} << 16 | h.software_minor) < floor) {
    *reason = "image older than the installed software";
    return RESULT_ERROR;
  }
  return RESULT_OK;
}

ExtractorResult ota2_signature_check(uint32_t area, const Ota2ImageHeader& h, uint8_t* buffer,
                                     uint32_t len, const char** reason) {
  if (!ota2_signature_required()) return RESULT_OK;
  if (h.sign_type == kOta2SignNone) {
    *reason = "image not signed";
    return RESULT_ERROR;
  }
  if (h.sign_type != kOta2SignEcdsaP256Sha256) {
    *reason = "unknown signature type";
    return RESULT_ERROR;
  }
  // The header lies in the first read, so its unsigned fields are zeroed.
  if (h.image_size < kOta2HeaderSize || len < kOta2HeaderSize) {
    *reason = "image incomplete";
    return RESULT_ERROR;
  }
#if defined(MBEDTLS_MEMORY_BUFFER_ALLOC_C)
  mbedtls_memory_buffer_alloc_init(g_arena, sizeof(g_arena));
#endif
  uint8_t digest[32];
  bool ok = Digest(area, h.image_size, buffer, len, digest);
  if (!ok) *reason = "image unreadable";
  if (ok) {
    ok = Verify(digest, h.secure_signature, reason);
    platform_compute_done(Compute::kSignatureVerify, 0);
  }
#if defined(MBEDTLS_MEMORY_BUFFER_ALLOC_C)
  mbedtls_memory_buffer_alloc_free();
#endif
  if (ok && !g_allow_downgrade) {
    uint32_t floor = 0;
    if (ota2_version_floor(buffer, len, &floor) != RESULT_OK) {
      *reason = "version record unreadable";
      ok = false;
    } else if ((uint32_t{h.software_major} << 16 | h.software_minor) < floor) {
      *reason = "image older than the installed software";
      ok = false;
    }
  }
  if (!ok) {
    ota2_log(kOta2LogError, "ota2_signature_check() %s\r\n", *reason);
    return RESULT_ERROR;
  }
  return RESULT_OK;
}
