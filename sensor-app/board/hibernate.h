// Hibernation through the chip-control registers. Built only on the board
// seam's register access, so it is the same code on every backend.
#pragma once

#include "board/board.h"

namespace board {

// Chip-control block, reached indirectly: the register index is written to
// the address register, the value is then read or written at the data
// register.
constexpr uintptr_t kChipControlAddress = 0x18022C40;
constexpr uintptr_t kChipControlData = 0x18022E00;
constexpr uint32_t kChipControlWakeCount = 10;
constexpr uint32_t kChipControlPower = 11;
constexpr uint32_t kPowerHibernateBit = 0x4000;

uint32_t ChipControlRead(uint32_t index);
void ChipControlWrite(uint32_t index, uint32_t value);

// Writes the wake count (32.768 kHz ticks) and requests hibernation. Returns
// only when the chip did not hibernate, with kHibernateFailed.
ResultCode Hibernate(uint32_t wake_count);

}  // namespace board
