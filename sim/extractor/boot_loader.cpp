/*
 * Turns the boot record and the boot table into one choice of what runs. The record's type byte
 * goes first; the table's slot counts only for a type not listed.
 */
#include "boot_loader.h"

namespace sim {

const char* BootTargetName(BootTarget target) {
  switch (target) {
    case BootTarget::kExtractor: return "extractor";
    case BootTarget::kApplication: return "application";
    case BootTarget::kNoDct: return "no valid DCT";
  }
  return "?";
}

BootChoice BootLoaderChoose(DctService* dct) {
  BootChoice c;
  uint8_t record[4];
  uint8_t table[2];
  // A failed read returns the defaults: kNoDct, slot 0 and boot_type -1.
  if (!dct->Read(10, 0, record, sizeof(record)) || !dct->Read(1, 0, table, sizeof(table))) return c;
  c.boot_type = record[2];
  switch (record[2]) {
    case 8:
    case 9:
      c.restarted = true;
      [[fallthrough]];
    case 2:
    case 3:
    case 4:
      c.target = BootTarget::kExtractor;
      c.slot = kSlotExtractor;
      return c;
    default:
      c.slot = table[0];
      c.target = c.slot == kSlotExtractor ? BootTarget::kExtractor : BootTarget::kApplication;
      return c;
  }
}

}  // namespace sim
