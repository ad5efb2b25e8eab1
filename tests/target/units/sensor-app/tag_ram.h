// The NFC tag of the sensor's unit program: its 128 blocks held in RAM and
// answered on the I2C seam at the tag's address (i2c_ram.cpp), so that what
// the firmware reads from the tag runs on the chip's core as it does on the
// board.
#pragma once

#include <cstdint>

#include "i2c_if.h"

namespace unit_tag {

// The tag's memory; the program fills it before the firmware reads it.
extern uint8_t g_memory[i2c::kNfcImageSize];

}  // namespace unit_tag
