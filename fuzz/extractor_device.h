// The simulated extractor device the extractor targets run on: one world for
// the whole process, current, its serial flash in a file of a temporary
// folder (removed at exit), the flash as it stood after set-up kept so that
// every input starts from it again.
#pragma once

#include <cstdint>

#include "world.h"

namespace fuzz {

// The device, set up on first use; the console text of the input before is
// dropped.
sim::ExtractorWorld& ExtractorDevice();

// Writes bytes into the flash as set-up (not counted as flash operations).
void PutFlash(uint32_t address, const uint8_t* data, size_t len);

// Marks the flash as it stands now as the state every input starts from.
void KeepFlash();
// Puts back every sector that differs from the kept state.
void RestoreFlash();
// The kept state, kSize bytes.
const uint8_t* KeptFlash();

}  // namespace fuzz
