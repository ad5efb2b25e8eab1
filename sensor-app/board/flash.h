// The serial flash of the board, as the sensor-app reaches it: the few
// sectors the application keeps its own data in (see session_cache.h). A
// backend chosen at build time implements it (the host backend works on the
// simulated serial flash, power cuts and wear included).
#pragma once

#include <cstddef>
#include <cstdint>

#include "board/board.h"

namespace board {

constexpr uint32_t kFlashSectorSize = 4096;

// Results of the serial-flash driver.
constexpr ResultCode kFlashFailed = 0x04021C01;      // the part did not do it
constexpr ResultCode kFlashBadAddress = 0x04021C02;  // beyond the part, or not a sector start

ResultCode FlashRead(uint32_t address, uint8_t* out, size_t len);
// Programming only clears bits; the bytes must lie in erased cells to read
// back as written.
ResultCode FlashProgram(uint32_t address, const uint8_t* data, size_t len);
// address is the first byte of a sector; the sector reads 0xFF after it.
ResultCode FlashEraseSector(uint32_t address);

}  // namespace board
