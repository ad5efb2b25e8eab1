// Do-nothing I2C master of the sensor-app's board seam for the target
// build (the rest of the seam is in board_null.cpp): every transfer succeeds
// and moves nothing. The chip maker's I2C driver takes this place on the chip.
#include "board/board.h"

namespace board {

ResultCode I2cInit(int, int) { return kOk; }
ResultCode I2cConfigureMaster(uint8_t, uint32_t) { return kOk; }
ResultCode I2cWrite(uint8_t, const uint8_t*, size_t, uint32_t, bool) { return kOk; }
ResultCode I2cRead(uint8_t, uint8_t*, size_t, uint32_t, bool) { return kOk; }
ResultCode I2cRelease() { return kOk; }

}  // namespace board
