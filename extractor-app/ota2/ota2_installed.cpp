#include "ota2/ota2_installed.h"

#include "ota2/ota2_flash.h"
#include "ota2/ota2_log.h"

namespace {

constexpr uint32_t kSlots = kSflashSectorSize / kInstalledSlotSize;
constexpr uint32_t kCrcAt = 9;
constexpr uint32_t kCoveredBytes = 9;  // what the CRC covers
constexpr uint32_t kMarkAt = 15;
constexpr uint8_t kStateKnown = 0x01;
constexpr uint8_t kStateUnknown = 0x00;
// Reads of a sector before it counts as unreadable.
constexpr int kReadAttempts = 3;

// A slot wholly written and committed; *seq and *v what it says.
bool Entry(const uint8_t* slot, uint32_t* seq, InstalledVersion* v) {
  if (slot[kMarkAt] != 0x00 || slot[13] != 0xFF || slot[14] != 0xFF) return false;
  // An erased sequence number is none: with the rest cleared, its CRC would
  // hold (the CRC of 0xFFFFFFFF and then zeros is zero).
  if (ota2_get32(slot, true) == 0xFFFFFFFF) return false;
  if (ota2_crc32(kOta2CrcStart, slot, kCoveredBytes) != ota2_get32(slot + kCrcAt, true)) {
    return false;
  }
  if (slot[8] != kStateKnown && slot[8] != kStateUnknown) return false;
  *seq = ota2_get32(slot, true);
  v->state = slot[8] == kStateKnown ? InstalledState::kKnown : InstalledState::kUnknown;
  v->major = v->state == InstalledState::kKnown ? ota2_get16(slot + 4, true) : 0;
  v->minor = v->state == InstalledState::kKnown ? ota2_get16(slot + 6, true) : 0;
  return true;
}

struct Scan {
  InstalledVersion record;
  bool found;
  uint32_t seq;                             // the record's
  uint32_t sector;                          // which sector holds it
  uint32_t next[kInstalledRecordSectors];   // per sector: the slot after the last used one
};

ExtractorResult ReadSector(uint32_t address, uint8_t* buffer) {
  for (int attempt = 0; attempt < kReadAttempts; ++attempt) {
    if (ota2_read_sflash(address, buffer, kSflashSectorSize) == RESULT_OK) return RESULT_OK;
  }
  return RESULT_ERROR;
}

ExtractorResult ScanRecord(Scan* s) {
  *s = Scan{{InstalledState::kNone, 0, 0}, false, 0, 0, {0, 0}};
  uint8_t* buffer = ota2_sector_buffer();
  for (uint32_t sector = 0; sector < kInstalledRecordSectors; ++sector) {
    if (ReadSector(kInstalledRecord + sector * kSflashSectorSize, buffer) != RESULT_OK) {
      ota2_log(kOta2LogError, "ota2_installed_read() the record cannot be read\r\n");
      return RESULT_ERROR;
    }
    for (uint32_t i = 0; i < kSlots; ++i) {
      const uint8_t* slot = buffer + i * kInstalledSlotSize;
      if (ota2_erased(slot, kInstalledSlotSize)) continue;
      s->next[sector] = i + 1;
      uint32_t seq = 0;
      InstalledVersion v{};
      if (Entry(slot, &seq, &v) && (!s->found || seq > s->seq)) {
        s->found = true;
        s->seq = seq;
        s->sector = sector;
        s->record = v;
      }
    }
  }
  return RESULT_OK;
}

}  // namespace

ExtractorResult ota2_installed_read(InstalledVersion* out) {
  Scan s;
  const ExtractorResult r = ScanRecord(&s);
  *out = r == RESULT_OK ? s.record : InstalledVersion{InstalledState::kNone, 0, 0};
  return r;
}

ExtractorResult ota2_installed_write(const InstalledVersion& v) {
  if (v.state == InstalledState::kNone) return RESULT_BAD_ARG;
  Scan s;
  if (ScanRecord(&s) != RESULT_OK) return RESULT_ERROR;
  const bool known = v.state == InstalledState::kKnown;
  if (s.found && s.record.state == v.state &&
      (!known || (s.record.major == v.major && s.record.minor == v.minor))) {
    return RESULT_OK;
  }
  uint8_t slot[kInstalledSlotSize];
  const uint32_t seq = s.found ? s.seq + 1 : 1;
  ota2_put32(slot, seq, true);
  ota2_put16(slot + 4, known ? v.major : 0, true);
  ota2_put16(slot + 6, known ? v.minor : 0, true);
  slot[8] = known ? kStateKnown : kStateUnknown;
  ota2_put32(slot + kCrcAt, ota2_crc32(kOta2CrcStart, slot, kCoveredBytes), true);
  slot[13] = 0xFF;
  slot[14] = 0xFF;
  slot[kMarkAt] = 0xFF;

  // Appended after the last used slot of the sector that holds the record;
  // when that one is full, the other sector starts afresh.
  uint32_t sector = s.sector;
  const bool full = s.next[sector] >= kSlots;
  if (full) sector = (sector + 1) % kInstalledRecordSectors;
  const uint32_t base = kInstalledRecord + sector * kSflashSectorSize;
  const uint32_t at = base + (full ? 0 : s.next[sector]) * kInstalledSlotSize;
  SflashHandle h{};
  if (platform_sflash_open(&h, true) != RESULT_OK) return RESULT_ERROR;
  ExtractorResult result = RESULT_OK;
  if (full && platform_sflash_erase_sector(&h, base) != RESULT_OK) result = RESULT_ERROR;
  // The mark goes in only once the slot is in: a cut before it leaves a
  // slot that does not count.
  if (result == RESULT_OK && platform_sflash_program(&h, at, slot, sizeof slot) != RESULT_OK) {
    result = RESULT_ERROR;
  }
  const uint8_t mark = 0x00;
  if (result == RESULT_OK && platform_sflash_program(&h, at + kMarkAt, &mark, 1) != RESULT_OK) {
    result = RESULT_ERROR;
  }
  if (platform_sflash_close(&h) != RESULT_OK) result = RESULT_ERROR;
  if (result != RESULT_OK) ota2_log(kOta2LogError, "ota2_installed_write() failed\r\n");
  return result;
}
