// The extractor-app's units on the chip's core over a serial flash held in
// RAM (storage_ram.cpp): the image CRC, the whole-image check of every image
// of the host's case table (tests/cases/image_cases.h; the host writes the
// images and the key into the emulator's working folder) and an extraction.
// It also measures what the firmware's compute costs in instructions, for
// the simulators' costs table (tools/target-costs).
#include <cstring>

#include "cases/crc_cases.h"
#include "cases/image_cases.h"
#include "mbedtls/sha256.h"
#include "ota2/ota2_extract.h"
#include "ota2/ota2_image.h"
#include "ota2/ota2_signature.h"
#include "storage_ram.h"
#include "unit.h"

namespace {

constexpr uint32_t kMiB = 1u << 20;

uint8_t g_file[64 * 1024];
size_t g_file_len = 0;
char g_key[512];

bool Load(const char* name) {
  if (unit::ReadFile(name, g_file, sizeof(g_file), &g_file_len)) return true;
  unit::Print("  cannot read %s\n", name);
  unit::Fail(__FILE__, __LINE__, "fixture file missing");
  return false;
}

// The development key from its file, or none.
bool UseKey(bool key) {
  if (!key) {
    ota2_signature_use_key(nullptr, 0);
    return true;
  }
  if (!Load(cases::kImageKeyFile) || g_file_len >= sizeof(g_key)) return false;
  memcpy(g_key, g_file, g_file_len);
  g_key[g_file_len] = '\0';
  ota2_signature_use_key(g_key, g_file_len + 1);
  return true;
}

// A fresh flash with the file in the staging area.
bool Stage(const char* name) {
  ram_flash::Erase();
  if (!Load(name)) return false;
  ram_flash::Put(kStagingArea, g_file, static_cast<uint32_t>(g_file_len));
  return true;
}

const char* CheckStaged() {
  const char* reason = "";
  return ota2_image_check_whole(OTA2_IMAGE_TYPE_STAGED, &reason) == RESULT_OK ? nullptr : reason;
}

void ImageCrc() {
  for (const cases::CrcCase& c : cases::kImageCrcCases) {
    UNIT_CHECK_EQ(ota2_crc32(c.seed, c.text, strlen(c.text)), c.crc);
  }
}

void WholeImageCheck() {
  for (const cases::ImageCase& c : cases::kImageCases) {
    unit::Print("  %s %s\n", c.file, c.key ? "with the key" : "without a key");
    if (!UseKey(c.key) || !Stage(c.file)) continue;
    const char* reason = CheckStaged();
    if (c.reason == nullptr) {
      if (!UNIT_CHECK(reason == nullptr)) unit::Print("  refused: %s\n", reason);
    } else {
      UNIT_CHECK_STREQ(reason, c.reason);
    }
  }
  ota2_signature_use_key(nullptr, 0);
}

// Extracted components hold what the host put in the image; a refused image
// leaves every destination as it was.
void Extraction() {
  struct Component {
    const char* file;
    uint32_t dest;
  };
  const Component components[] = {{"app.bin", cases::kAppDest}, {"res.bin", cases::kResDest}};
  UseKey(false);
  if (!Stage("unsigned.img")) return;
  UNIT_CHECK_EQ(ota2_extract(OTA2_IMAGE_TYPE_STAGED), RESULT_OK);
  for (const Component& c : components) {
    if (!Load(c.file)) return;
    UNIT_CHECK(memcmp(ram_flash::At(c.dest), g_file, g_file_len) == 0);
  }
  if (!Stage("unsigned-flipped.img")) return;
  bool copying = true;
  UNIT_CHECK(ota2_extract(OTA2_IMAGE_TYPE_STAGED, &copying) != RESULT_OK);
  UNIT_CHECK(!copying);
  for (const Component& c : components) {
    const uint8_t* p = ram_flash::At(c.dest);
    bool erased = true;
    for (uint32_t i = 0; i < 0x1000; ++i) erased &= p[i] == 0xFF;
    UNIT_CHECK(erased);
  }
}

// --- costs --------------------------------------------------------------------

void CrcCost() {
  const uint32_t start = unit::Instructions();
  const uint32_t crc = ota2_crc32(kOta2CrcStart, ram_flash::At(0), kMiB);
  unit::Measure("crc32_per_mib", unit::Instructions() - start);
  UNIT_CHECK(crc != 0);
}

// SHA-256 over n bytes of the flash, in the instructions it took.
uint32_t Sha256(uint32_t n) {
  uint8_t digest[32];
  mbedtls_sha256_context sha;
  mbedtls_sha256_init(&sha);
  const uint32_t start = unit::Instructions();
  const bool ok = mbedtls_sha256_starts_ret(&sha, 0) == 0 &&
                  mbedtls_sha256_update_ret(&sha, ram_flash::At(0), n) == 0 &&
                  mbedtls_sha256_finish_ret(&sha, digest) == 0;
  const uint32_t spent = unit::Instructions() - start;
  mbedtls_sha256_free(&sha);
  UNIT_CHECK(ok);
  return spent;
}

void Sha256Cost() { unit::Measure("sha256_per_mib", Sha256(kMiB)); }

// The signature check of a staged image less its hash: the key's decoding
// and the ECDSA P-256 verification.
void SignatureCost() {
  if (!Stage("signed.img")) return;
  UseKey(false);
  uint32_t start = unit::Instructions();
  UNIT_CHECK(CheckStaged() == nullptr);
  const uint32_t unkeyed = unit::Instructions() - start;
  if (!UseKey(true)) return;
  start = unit::Instructions();
  UNIT_CHECK(CheckStaged() == nullptr);
  const uint32_t keyed = unit::Instructions() - start;
  ota2_signature_use_key(nullptr, 0);
  const uint32_t hash = Sha256(static_cast<uint32_t>(g_file_len));
  UNIT_CHECK(keyed > unkeyed + hash);
  unit::Measure("ecdsa_p256_verify", keyed - unkeyed - hash);
}

constexpr unit::Case kCases[] = {
    {"image CRC-32", ImageCrc},
    {"whole-image check", WholeImageCheck},
    {"extraction", Extraction},
    {"cost of the CRC", CrcCost},
    {"cost of SHA-256", Sha256Cost},
    {"cost of the signature check", SignatureCost},
};

}  // namespace

int main() { unit::RunAll(kCases, sizeof(kCases) / sizeof(kCases[0])); }
