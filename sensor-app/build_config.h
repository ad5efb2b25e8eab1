// Build constants of the sensor-app; identical in every wake cycle.
#pragma once

#include <cstdint>

namespace build {

constexpr int kFwMajor = 1;
constexpr int kFwMinor = 3;
constexpr int kFwPatch = 2;
constexpr int kFwBuild = 152;

// The co-processor version the firmware expects is the one of the image it
// carries (kMspImageVersion, a build setting next to the image file).

// Device kind code; the server's media types name the kind.
constexpr uint32_t kDeviceKind = 5;

constexpr uint32_t kWatchdogTimeoutMs = 30000;
constexpr uint32_t kConsoleBaud = 115200;
constexpr int kConsoleTxPin = 35;
constexpr int kConsoleRxPin = 34;
constexpr uint16_t kConsoleRxBuffer = 256;
constexpr int kPlatformLogLevel = 11;

constexpr uint32_t kMainTaskPriority = 1;
constexpr uint32_t kMainTaskStackWords = 5120;

}  // namespace build
