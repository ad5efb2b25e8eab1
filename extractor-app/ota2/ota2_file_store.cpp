#include "ota2/ota2_file_store.h"

#include <cstring>


namespace {

constexpr uint8_t kMagic[4] = {'F', 'S', 'J', '1'};
constexpr uint32_t kRecordSize = 16;

// The sector being rewritten, and the copy read back at recovery.
uint8_t g_sector[kSflashSectorSize];

void PutLe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint32_t GetLe32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

bool Ok(ExtractorResult rc) { return rc == RESULT_OK; }

bool IsErased(const uint8_t* p, uint32_t len) {
  for (uint32_t i = 0; i < len; ++i) {
    if (p[i] != 0xFF) return false;
  }
  return true;
}

// A record that describes a whole copy of a sector below the record sector.
bool RecordValid(const uint8_t* rec, uint32_t* target, uint32_t* copy_crc) {
  if (memcmp(rec, kMagic, sizeof kMagic) != 0) return false;
  if (GetLe32(rec + 12) != ota2_crc32(kOta2CrcStart, rec, 12)) return false;
  *target = GetLe32(rec + 4);
  *copy_crc = GetLe32(rec + 8);
  return *target >= kFileStore && *target < kFileStoreRecordSector &&
         *target % kSflashSectorSize == 0;
}

bool EraseRecord(SflashHandle* h) {
  uint8_t rec[kRecordSize];
  if (!Ok(platform_sflash_read(h, kFileStoreRecordSector, rec, sizeof rec))) return false;
  return IsErased(rec, sizeof rec) || Ok(platform_sflash_erase_sector(h, kFileStoreRecordSector));
}

// Puts g_sector in place at target through the copy sector.
bool RewriteSector(SflashHandle* h, uint32_t target) {
  uint8_t rec[kRecordSize];
  memcpy(rec, kMagic, sizeof kMagic);
  PutLe32(rec + 4, target);
  PutLe32(rec + 8, ota2_crc32(kOta2CrcStart, g_sector, sizeof g_sector));
  PutLe32(rec + 12, ota2_crc32(kOta2CrcStart, rec, 12));
  return EraseRecord(h) && Ok(platform_sflash_erase_sector(h, kFileStoreCopySector)) &&
         Ok(platform_sflash_program(h, kFileStoreCopySector, g_sector, sizeof g_sector)) &&
         Ok(platform_sflash_program(h, kFileStoreRecordSector, rec, sizeof rec)) &&
         Ok(platform_sflash_erase_sector(h, target)) &&
         Ok(platform_sflash_program(h, target, g_sector, sizeof g_sector)) &&
         Ok(platform_sflash_erase_sector(h, kFileStoreRecordSector));
}

// Finishes a rewrite a power cut interrupted, if the record describes one.
bool FinishRewrite(SflashHandle* h) {
  uint8_t rec[kRecordSize];
  uint32_t target = 0;
  uint32_t copy_crc = 0;
  bool ok = Ok(platform_sflash_read(h, kFileStoreRecordSector, rec, sizeof rec));
  if (ok && RecordValid(rec, &target, &copy_crc)) {
    ok = Ok(platform_sflash_read(h, kFileStoreCopySector, g_sector, sizeof g_sector));
    // A record is written only after its copy is whole, so a copy that does
    // not match it was torn by a later erase: nothing is left to finish.
    if (ok && ota2_crc32(kOta2CrcStart, g_sector, sizeof g_sector) == copy_crc) {
      ok = Ok(platform_sflash_erase_sector(h, target)) &&
           Ok(platform_sflash_program(h, target, g_sector, sizeof g_sector));
    }
  }
  // A valid record is done with now; a torn one never described a copy.
  return ok && EraseRecord(h);
}

}  // namespace

ExtractorResult file_store_write(uint32_t offset, const uint8_t* data, uint32_t len) {
  if (data == nullptr || len == 0 || uint64_t{offset} + len > kFileStoreUsable) {
    return RESULT_BAD_ARG;
  }
  SflashHandle h{};
  if (!Ok(platform_sflash_open(&h, true))) return RESULT_ERROR;
  platform_watchdog_service();
  // A rewrite left unfinished (its recovery at start-up failed) is finished
  // first: the rewrite below would erase its record, and with it the only
  // whole copy of the sector it tore.
  bool ok = FinishRewrite(&h);
  uint32_t address = kFileStore + offset;
  while (ok && len > 0) {
    const uint32_t sector = address & ~(kSflashSectorSize - 1);
    const uint32_t at = address - sector;
    const uint32_t n = len < kSflashSectorSize - at ? len : kSflashSectorSize - at;
    ok = Ok(platform_sflash_read(&h, sector, g_sector, sizeof g_sector));
    if (ok) {
      memcpy(g_sector + at, data, n);
      ok = RewriteSector(&h, sector);
    }
    address += n;
    data += n;
    len -= n;
  }
  if (!Ok(platform_sflash_close(&h))) ok = false;
  return ok ? RESULT_OK : RESULT_ERROR;
}

ExtractorResult file_store_recover() {
  SflashHandle h{};
  if (!Ok(platform_sflash_open(&h, true))) return RESULT_ERROR;
  bool ok = FinishRewrite(&h);
  if (!Ok(platform_sflash_close(&h))) ok = false;
  return ok ? RESULT_OK : RESULT_ERROR;
}
