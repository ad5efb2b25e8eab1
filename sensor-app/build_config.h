// Build constants of the sensor-app; identical in every wake cycle.
#pragma once

#include <cstdint>

namespace build {

constexpr int kFwMajor = 1;
constexpr int kFwMinor = 3;
constexpr int kFwPatch = 2;
constexpr int kFwBuild = 152;

// Co-processor firmware version the image carries, in register order.
constexpr uint8_t kExpectedMspVersion[4] = {0, 10, 5, 4};

constexpr uint32_t kWatchdogTimeoutMs = 30000;
constexpr uint32_t kConsoleBaud = 115200;
constexpr int kConsoleTxPin = 35;
constexpr int kConsoleRxPin = 34;
constexpr uint16_t kConsoleRxBuffer = 256;
constexpr int kPlatformLogLevel = 11;

constexpr uint32_t kMainTaskPriority = 1;
constexpr uint32_t kMainTaskStackWords = 5120;

}  // namespace build
