// The boot loader (outside both images) as the simulated device has it: at
// every reset it reads the boot record and the boot application table from
// the current DCT copy and decides what runs.
//   boot_type 2, 3, 4          the extractor, to extract or serve the update
//   boot_type 8 or 9           a power loss hit an extraction: the extractor
//                              starts again with the record as it is, so it
//                              knows the extraction had begun and finishes it
//   otherwise                  the selected slot (2: the extractor, else the
//                              main application)
//   no valid DCT copy          nothing can start
#pragma once

#include <cstdint>

#include "dct_service.h"

namespace sim {

enum class BootTarget : uint8_t { kExtractor, kApplication, kNoDct };
const char* BootTargetName(BootTarget target);

struct BootChoice {
  BootTarget target = BootTarget::kNoDct;
  uint32_t slot = 0;
  int boot_type = -1;        // as found, -1 without a DCT
  bool restarted = false;    // an interrupted extraction is redone
};

constexpr uint32_t kSlotExtractor = 2;
constexpr uint32_t kSlotApplication = 5;

BootChoice BootLoaderChoose(DctService* dct);

}  // namespace sim
