// Co-processor firmware update through its ROM bootstrap loader.
#pragma once

#include <cstddef>
#include <cstdint>

struct MspSegment {
  uint16_t address;
  const uint8_t* data;
  size_t length;
};

// The co-processor image this firmware carries.
extern const MspSegment kMspCodeSegment;
extern const MspSegment kMspVectorSegment;

// Runs the whole update; 0 after a verified update, non-zero otherwise.
int32_t UpdateMsp(const MspSegment& code, const MspSegment& vectors);
