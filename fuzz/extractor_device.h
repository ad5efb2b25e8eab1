// The simulated extractor device the extractor targets run on: one world for
// the whole process, current, its serial flash in a file of a temporary
// folder (removed at exit), the flash as it stood after set-up kept so that
// every input starts from it again.
#pragma once

#include <cstdint>
#include <vector>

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

// A device with DCT copy B current, its boot record of the boot type given
// (the Saved DCT idle, boot type 1), and a factory image of its own; with
// staging_left the staging area holds what an earlier download left (not an
// image), otherwise it is erased. Set up and kept once.
void SetUpBootableDevice(uint8_t boot_type, bool staging_left);

// What a flash check allows besides the staging writes.
enum FlashAllow : unsigned {
  kAllowNothingElse = 0,
  kAllowFileStore = 1,  // the file store (0x7F0000 to the end)
  kAllowDctCopies = 2,  // both DCT copies (the boot record)
  kAllowStaging = 4,    // anything in the staging area
};
// Checks the flash against what it held at the last check (or as kept, for
// the first check of an input) and aborts naming the sector on a write that
// a correct download would not make. In the staging area a byte may stay as
// it was, be erased (0xFF) in a sector the download reached, or hold the
// downloaded byte at its offset (`image`, the bytes received in order from
// offset 0); bytes 38 to 43 of the staged header (status and byte count) are
// the firmware's. Elsewhere only what `allow` names may change.
void ExpectStagingWrites(const std::vector<uint8_t>& image, unsigned allow, const char* who);

}  // namespace fuzz
