// Do-nothing backend of the sensor-app's serial-flash seam (board/flash.h)
// for the target build: every operation fails, so nothing is kept between
// wakes. The chip maker's serial-flash driver takes this place on the chip.
#include "board/flash.h"

namespace board {

ResultCode FlashRead(uint32_t, uint8_t*, size_t) { return kFlashFailed; }
ResultCode FlashProgram(uint32_t, const uint8_t*, size_t) { return kFlashFailed; }
ResultCode FlashEraseSector(uint32_t) { return kFlashFailed; }

}  // namespace board
