/*
 * Maps credential names to slot numbers and writes a credential into its slot of the serial flash.
 * The record, header and content together, is built in memory first and then merged into the flash
 * sector by sector, so the bytes around it survive the erase. Bad slots and oversized content are
 * refused before the flash is touched.
 */
#include "credentials.h"

#include <algorithm>
#include <vector>

namespace sim {

int CredentialSlotByName(const std::string& name) {
  static const char* const kNames[kCredentialSlots] = {"radius-ca", "radius-cert", "radius-key",
                                                       "tls-ca"};
  for (int i = 0; i < kCredentialSlots; ++i) {
    if (name == kNames[i]) return i;
  }
  return -1;
}

bool StoreCredential(SerialFlash* flash, int slot, const std::string& content, std::string* error) {
  if (slot < 0 || slot >= kCredentialSlots || content.size() > CredentialRoom()) {
    *error = "a credential slot holds at most " + std::to_string(CredentialRoom()) + " bytes";
    return false;
  }
  // The length goes high byte first: 300 bytes of content give the header AA 01 2C.
  std::vector<uint8_t> bytes = {0xAA, static_cast<uint8_t>(content.size() >> 8),
                                static_cast<uint8_t>(content.size())};
  bytes.insert(bytes.end(), content.begin(), content.end());
  // Slot 2 starts at 0x7F0000 + 7000 = 0x7F1B58. Older, longer content keeps its tail behind the
  // new record; the stored length tells where the content stops.
  const uint32_t start = kFileStoreOffset + kCredentialSlotSize * slot;
  const uint32_t end = start + static_cast<uint32_t>(bytes.size());
  // Rewrite every sector the slot touches: read, erase, program back.
  for (uint32_t sector = start / SerialFlash::kSectorSize * SerialFlash::kSectorSize; sector < end;
       sector += SerialFlash::kSectorSize) {
    std::vector<uint8_t> data(SerialFlash::kSectorSize);
    if (!flash->Read(sector, data.data(), data.size())) {
      *error = "cannot read the serial flash " + flash->file();
      return false;
    }
    // Only the overlap of record and sector is replaced: from - start is its place in the record,
    // from - sector its place in the sector.
    const uint32_t from = std::max(start, sector);
    const uint32_t to = std::min(end, sector + SerialFlash::kSectorSize);
    std::copy(bytes.begin() + (from - start), bytes.begin() + (to - start), data.begin() + (from - sector));
    if (!flash->EraseSector(sector) || !flash->Program(sector, data.data(), data.size())) {
      *error = "cannot write the serial flash " + flash->file();
      return false;
    }
  }
  return true;
}

}  // namespace sim
