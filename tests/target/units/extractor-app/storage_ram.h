// The serial flash in RAM behind storage_ram.cpp, for the unit program to
// stage images in and read results from.
#pragma once

#include <cstdint>

namespace ram_flash {

constexpr uint32_t kSize = 8u << 20;  // the whole 8 MiB part
// Every byte erased (0xFF).
void Erase();
// Writes bytes as they are (set-up, not a program of the part).
void Put(uint32_t address, const uint8_t* data, uint32_t len);
const uint8_t* At(uint32_t address);

}  // namespace ram_flash
