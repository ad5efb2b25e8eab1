// A service tool on the extractor's console, stood in for: it answers the
// device's prompt and downloads one firmware image with the serial
// exchange's firmware command, each block after the device's
// acknowledgement of the one before, as the real tool paces it. It stops at
// a failure byte and after the last acknowledgement.
#pragma once

#include <cstdint>
#include <vector>

#include "world.h"

namespace sim {

void AttachServiceTool(ExtractorWorld& w, const std::vector<uint8_t>& image);

}  // namespace sim
