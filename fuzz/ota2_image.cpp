// OTA2 validation and extraction over the simulated flash: the input is an
// image file, stored as a download stores it (chunk by chunk into the
// staging area, then taken whole) on a device whose DCT copy B is current
// and whose factory area holds an image of its own. Built twice:
// fuzz_ota2_image judges the device's verdict, fuzz_ota2_extract
// (OTA2_EXTRACT) also extracts what it takes, as the staged update does
// (the extractor's own component skipped), on a device with the development
// image key built in (signature and version floor).
//
// Oracle: a reading of the image rules of its own (below, from the format,
// not from the firmware) says whether the device must take the image; the
// device's check must agree, both ways. An extraction must then put every
// component's data at its destination, write nothing into the installed
// extractor (the 64 KiB from 0x215000) nor anywhere outside the application
// areas, the DCT copies and the two records (the version floor, the
// installed version), leave the image's DCT, if it has one, in the current
// copy, and record the image's version as the one installed.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "extractor_device.h"
#include "extractor_fixture.h"
#include "mbedtls/ecdsa.h"
#include "mbedtls/pk.h"
#include "mbedtls/sha256.h"
#include "ota2/ota2_extract.h"
#include "ota2/ota2_image.h"
#include "ota2/ota2_signature.h"
#include "platform/platform.h"

namespace {

#ifdef OTA2_EXTRACT
constexpr bool kExtract = true;
constexpr const char* kKeyFile = IMAGE_KEY_FILE;
#else
constexpr bool kExtract = false;
constexpr const char* kKeyFile = "";
#endif

// The layout as the format defines it.
constexpr uint32_t kStaging = 0x600000;
constexpr uint32_t kStagingSize = 0x1F0000;
constexpr uint32_t kCopyA = 0x20D000;
constexpr uint32_t kCopyB = 0x211000;
constexpr uint32_t kExtractorAt = 0x215000;
constexpr uint32_t kExtractorKept = 0x10000;
constexpr uint32_t kAppAreasEnd = kStaging;
constexpr uint32_t kChip = 0x800000;
constexpr uint32_t kDctBytes = 0x4000;

void Fail(const char* what, uint32_t at) {
  fprintf(stderr, "ota2: %s (0x%06x)\n", what, static_cast<unsigned>(at));
  abort();
}

uint32_t Be(const uint8_t* p, int n) {
  uint32_t v = 0;
  for (int i = 0; i < n; ++i) v = v << 8 | p[i];
  return v;
}
void Le(std::vector<uint8_t>* out, uint32_t v, int n) {
  for (int i = 0; i < n; ++i) out->push_back(static_cast<uint8_t>(v >> (8 * i)));
}
uint32_t Crc(const uint8_t* p, size_t n, uint32_t crc = 0xFFFFFFFF) {
  for (size_t i = 0; i < n; ++i) {
    crc ^= p[i];
    for (int b = 0; b < 8; ++b) crc = crc & 1 ? crc >> 1 ^ 0xEDB88320 : crc >> 1;
  }
  return crc;
}

struct Part {
  uint8_t type, comp;
  uint32_t crc, off, size, dest, room;
};

// The key the extract target is built with, as PEM text.
std::string g_key_pem;

bool SignatureVerifies(const uint8_t* data, uint32_t size) {
  mbedtls_pk_context pk;
  mbedtls_pk_init(&pk);
  std::string pem = g_key_pem;
  bool ok = mbedtls_pk_parse_public_key(&pk, reinterpret_cast<const unsigned char*>(pem.c_str()),
                                        pem.size() + 1) == 0 &&
            mbedtls_pk_get_type(&pk) == MBEDTLS_PK_ECKEY;
  if (ok) {
    std::vector<uint8_t> body(data, data + size);
    for (uint32_t i = 38; i < 56; ++i) {
      if (i < 44 || i >= 52) body[i] = 0;  // status, bytes received, header CRC
    }
    for (uint32_t i = 58; i < 122; ++i) body[i] = 0;  // the signature
    uint8_t digest[32];
    ok = mbedtls_sha256_ret(body.data(), body.size(), digest, 0) == 0;
    mbedtls_mpi r, s;
    mbedtls_mpi_init(&r);
    mbedtls_mpi_init(&s);
    const mbedtls_ecp_keypair* ec = mbedtls_pk_ec(pk);
    ok = ok && mbedtls_mpi_read_binary(&r, data + 58, 32) == 0 &&
         mbedtls_mpi_read_binary(&s, data + 90, 32) == 0 &&
         mbedtls_ecdsa_verify(const_cast<mbedtls_ecp_group*>(&ec->grp), digest, 32, &ec->Q, &r, &s) == 0;
    mbedtls_mpi_free(&r);
    mbedtls_mpi_free(&s);
  }
  mbedtls_pk_free(&pk);
  return ok;
}

bool Overlap(uint64_t a, uint64_t b, uint64_t c, uint64_t d) { return a < d && c < b; }

// Whether the device must take the file, by the rules read from the format;
// the component table in *parts.
bool MustTake(const uint8_t* data, size_t size, std::vector<Part>* parts) {
  if (size < 132 || size > kStagingSize) return false;
  if (memcmp(data + 44, "OTAimage", 8) != 0 || Be(data, 2) != 1) return false;
  if (memcmp(data + 6, "SENSOR_HW25_EVAL", 16) != 0) return false;
  const uint32_t count = Be(data + 126, 2);
  const uint32_t image_size = Be(data + 122, 4);
  const uint32_t data_start = Be(data + 128, 4);
  if (count < 1 || count > 8 || image_size != size) return false;
  if (size < 132 + 54 * count) return false;
  std::vector<uint8_t> host;
  for (uint32_t at : {0u, 2u, 4u}) Le(&host, Be(data + at, 2), 2);
  host.insert(host.end(), data + 6, data + 38);
  Le(&host, 0, 2);  // status
  Le(&host, 0, 4);  // bytes received
  host.insert(host.end(), data + 44, data + 52);
  Le(&host, 0, 4);  // header CRC
  Le(&host, Be(data + 56, 2), 2);
  host.insert(host.end(), data + 58, data + 122);
  Le(&host, image_size, 4);
  Le(&host, count, 2);
  Le(&host, data_start, 4);
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* c = data + 132 + 54 * i;
    Part p{c[0], c[1], Be(c + 2, 4), Be(c + 6, 4), Be(c + 10, 4), Be(c + 14, 4), Be(c + 18, 4)};
    if (p.size > p.room || uint64_t{p.off} + p.size + data_start > image_size) return false;
    host.push_back(p.type);
    host.push_back(p.comp);
    for (uint32_t v : {p.crc, p.off, p.size, p.dest, p.room}) Le(&host, v, 4);
    host.insert(host.end(), c + 22, c + 54);
    parts->push_back(p);
  }
  if (Crc(host.data(), host.size()) != Be(data + 52, 4)) return false;
  struct Range {
    uint64_t start, end;
  };
  const Range kept[] = {{0, 0x8000},          {0x8000, 0x208000},     {0x208000, kCopyA},
                        {kCopyA, kExtractorAt}, {kStaging, kStaging + kStagingSize},
                        {0x7F0000, kChip}};
  bool dct = false;
  for (size_t i = 0; i < parts->size(); ++i) {
    const Part& p = (*parts)[i];
    if (p.comp != 0) return false;
    if (p.type == 2) {
      if (dct || p.size != kDctBytes || (p.dest != kCopyA && p.dest != kCopyB)) return false;
      dct = true;
      continue;
    }
    const uint64_t start = p.dest;
    const uint64_t end = start + p.size;
    if (start == end) continue;
    if (end > kChip) return false;
    for (const Range& r : kept) {
      if (Overlap(start, end, r.start, r.end)) return false;
    }
    if (p.dest != kExtractorAt && Overlap(start, end, kExtractorAt, kExtractorAt + kExtractorKept)) return false;
    for (size_t k = 0; k < i; ++k) {
      const Part& q = (*parts)[k];
      const uint64_t q_end = q.type == 2 ? q.dest : uint64_t{q.dest} + q.size;
      if (Overlap(start, end, q.dest, q_end)) return false;
    }
  }
  for (const Part& p : *parts) {
    const uint8_t* d = data + data_start + p.off;
    if (Crc(d, p.size) != p.crc) return false;
    if (p.type == 2 && d[0x1F34] != 1) return false;
  }
  if (kExtract) {
    // The key is built in: signed with it, and not below the version floor
    // (none recorded on this device).
    if (Be(data + 56, 2) != 1 || !SignatureVerifies(data, image_size)) return false;
  }
  return true;
}

// Stores the file as a download does; false when the device refused it on
// the way (the verdict then is that refusal).
bool Store(const uint8_t* data, size_t size) {
  if (size == 0) return false;
  for (size_t at = 0; at < size; at += 1024) {
    const uint32_t n = static_cast<uint32_t>(size - at < 1024 ? size - at : 1024);
    if (ota2_write(data + at, static_cast<uint32_t>(at), n) != RESULT_OK) return false;
  }
  const char* reason = nullptr;
  return ota2_finish_staged(STATUS_DOWNLOAD_COMPLETE, &reason) == RESULT_OK;
}

void CheckExtraction(const uint8_t* data, size_t size, const std::vector<Part>& parts) {
  sim::ExtractorWorld& world = fuzz::ExtractorDevice();
  if (ota2_extract(OTA2_IMAGE_TYPE_STAGED_KEEP_EXTRACTOR) != RESULT_OK) Fail("a taken image was not extracted", 0);
  const uint8_t* kept = fuzz::KeptFlash();
  const uint8_t* now = world.flash.data();
  const uint32_t data_start = Be(data + 128, 4);
  const Part* dct = nullptr;
  for (const Part& p : parts) {
    if (p.type == 2) {
      dct = &p;
    } else if (p.dest != kExtractorAt && p.size > 0 && p.size < size &&
               memcmp(now + p.dest, data + data_start + p.off, p.size) != 0) {
      Fail("a component's data is not at its destination", p.dest);
    }
  }
  if (memcmp(now + kExtractorAt, kept + kExtractorAt, kExtractorKept) != 0)
    Fail("a write into the installed extractor", kExtractorAt);
  const uint32_t sector = sim::SerialFlash::kSectorSize;
  for (uint32_t s = 0; s < kChip; s += sector) {
    if (s >= kCopyA && s < kExtractorAt) continue;                 // the DCT copies
    if (s == kVersionRecord) continue;                             // the version extracted
    if (s >= testing_support::kInstalledRecord &&
        s < testing_support::kInstalledRecord + testing_support::kInstalledRecordSize)
      continue;                                                    // the version installed
    if (s >= kExtractorAt + kExtractorKept && s < kAppAreasEnd) continue;  // applications
    if (s >= kStaging && s < kStaging + kStagingSize) continue;     // the staged image
    if (memcmp(now + s, kept + s, sector) != 0) Fail("a write outside the application areas", s);
  }
  const std::vector<uint8_t> record(now + testing_support::kInstalledRecord,
                                    now + testing_support::kInstalledRecord +
                                        testing_support::kInstalledRecordSize);
  if (testing_support::InstalledIn(record) !=
      std::to_string(Be(data + 2, 2)) + "." + std::to_string(Be(data + 4, 2)))
    Fail("the installed version recorded is not the image's", testing_support::kInstalledRecord);
  const int32_t current = world.dct.CurrentCopy();
  if (current < 0) Fail("no DCT copy is valid after the extraction", kCopyA);
  // The image's table is the current one: its sections (from the boot
  // table up to the boot record) as the image carries them.
  if (dct != nullptr &&
      memcmp(now + current + 0x100, data + data_start + dct->off + 0x100, 0x1F24 - 0x100) != 0) {
    Fail("the image's DCT is not the current one", static_cast<uint32_t>(current));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kStagingSize) return -1;
  sim::ExtractorWorld& world = fuzz::ExtractorDevice();
  fuzz::SetUpBootableDevice(BOOT_EXTRACT_STAGED, false);
  fuzz::RestoreFlash();
  if (kExtract && g_key_pem.empty()) {
    std::ifstream f(kKeyFile);
    g_key_pem.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    if (g_key_pem.empty()) Fail("no image key to build in", 0);
  }
  if (kExtract) ota2_signature_use_key(g_key_pem.data(), g_key_pem.size());

  std::vector<Part> parts;
  const bool must = MustTake(data, size, &parts);
  bool taken = Store(data, size);
  if (taken) {
    const uint64_t ops = world.flash.operations();
    const char* reason = nullptr;
    taken = ota2_extract_check(OTA2_IMAGE_TYPE_STAGED_KEEP_EXTRACTOR, &reason) == RESULT_OK;
    if (world.flash.operations() != ops) Fail("the check wrote to the flash", kStaging);
    if (!taken && reason == nullptr) Fail("a refusal without its reason", kStaging);
  }
  if (taken != must) Fail(must ? "a sound image was refused" : "an image the rules refuse was taken", kStaging);
  if (kExtract && taken) CheckExtraction(data, size, parts);
  return 0;
}
