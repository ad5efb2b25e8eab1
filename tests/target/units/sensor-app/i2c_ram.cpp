// The I2C master of the sensor's unit program, in place of the target
// build's do-nothing one: the tag at its address answers from a memory in
// RAM as the part does (a one-byte write selects a block, a read returns
// from it, a seventeen-byte write stores a block); every other address
// does not acknowledge.
#include <cstring>

#include "board/board.h"
#include "tag_ram.h"

namespace unit_tag {
uint8_t g_memory[i2c::kNfcImageSize];
}  // namespace unit_tag

namespace board {
namespace {
uint32_t g_block;  // the block a read starts at
}  // namespace

ResultCode I2cInit(int, int) { return kOk; }
ResultCode I2cConfigureMaster(uint8_t, uint32_t) { return kOk; }

ResultCode I2cWrite(uint8_t address7, const uint8_t* data, size_t len, uint32_t, bool) {
  if (address7 != i2c::kNfcAddress || len == 0 || data[0] >= i2c::kNfcBlocks) return kI2cNack;
  if (len != 1 && len != 1 + i2c::kNfcBlockSize) return kI2cNack;
  g_block = data[0];
  if (len > 1) memcpy(unit_tag::g_memory + g_block * i2c::kNfcBlockSize, data + 1, len - 1);
  return kOk;
}

ResultCode I2cRead(uint8_t address7, uint8_t* out, size_t len, uint32_t, bool) {
  const size_t start = g_block * i2c::kNfcBlockSize;
  if (address7 != i2c::kNfcAddress || len > sizeof(unit_tag::g_memory) - start) return kI2cNack;
  memcpy(out, unit_tag::g_memory + start, len);
  return kOk;
}

ResultCode I2cRelease() { return kOk; }

}  // namespace board
