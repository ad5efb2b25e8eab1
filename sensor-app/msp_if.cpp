#include "msp_if.h"

// The bootstrap-loader client and the carried image come with the co-processor
// update; until then the update reports failure without touching the part.

const MspSegment kMspCodeSegment = {0xC200, nullptr, 0};
const MspSegment kMspVectorSegment = {0xFF80, nullptr, 0};

int32_t UpdateMsp(const MspSegment& /*code*/, const MspSegment& /*vectors*/) { return -1; }
