// Host backend of the board seam's serial flash: the simulated part of
// sim::Current(), in virtual time. An erase or program draws the flash's
// current for as long as the part takes; a power cut during one ends the
// start there (the part's model decides what of it is done).
#include "board/flash.h"
#include "world.h"

namespace board {

namespace {

using sim::Current;
using sim::World;

// Typical times of a serial NOR part: a 4 KiB sector erase, a 256-byte page
// program, and reading at a 40 MHz clock.
constexpr uint64_t kEraseUs = 45000;
constexpr uint64_t kPageProgramUs = 700;
constexpr uint64_t kPageSize = 256;
constexpr uint64_t kReadBytesPerUs = 5;
constexpr uint64_t kCommandUs = 10;

void Busy(World& w, uint64_t us) {
  w.energy.Set(w.now_us, sim::kPowerFlash, true);
  w.Advance(us);
  w.energy.Set(w.now_us, sim::kPowerFlash, false);
}

}  // namespace

ResultCode FlashRead(uint32_t address, uint8_t* out, size_t len) {
  World& w = Current();
  if (!out) return kBadArgument;
  if (!w.flash.Open(nullptr)) return kFlashFailed;
  w.Advance(kCommandUs + len / kReadBytesPerUs);
  if (len > sim::SerialFlash::kSize || address > sim::SerialFlash::kSize - len) return kFlashBadAddress;
  return w.flash.Read(address, out, len) ? kOk : kFlashFailed;
}

ResultCode FlashProgram(uint32_t address, const uint8_t* data, size_t len) {
  World& w = Current();
  if (!data) return kBadArgument;
  if (len > sim::SerialFlash::kSize || address > sim::SerialFlash::kSize - len) return kFlashBadAddress;
  if (!w.flash.Open(nullptr)) return kFlashFailed;
  const bool ok = w.flash.Program(address, data, len);
  Busy(w, kCommandUs + (len + kPageSize - 1) / kPageSize * kPageProgramUs);
  return ok ? kOk : kFlashFailed;
}

ResultCode FlashEraseSector(uint32_t address) {
  World& w = Current();
  if (address % kFlashSectorSize != 0 || address >= sim::SerialFlash::kSize) return kFlashBadAddress;
  if (!w.flash.Open(nullptr)) return kFlashFailed;
  const bool ok = w.flash.EraseSector(address);
  Busy(w, kEraseUs);
  return ok ? kOk : kFlashFailed;
}

}  // namespace board
