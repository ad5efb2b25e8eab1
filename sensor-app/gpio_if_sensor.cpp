/*
 * Drives the co-processor's reset and test lines and the NFC tag's power. InitControlLines has to
 * run first, since it makes the pins outputs; it leaves the tag unpowered until ResetNfc. ResetMsp
 * and EnterBsl both pulse reset, and the test line's level at release separates a normal start
 * from the loader.
 */
#include "gpio_if_sensor.h"

#include "app_log.h"
#include "board/board.h"

namespace {
constexpr const char kLogModule[] = "gpio_if_sensor";

constexpr int kMspLines[] = {pins::kMspReset, pins::kMspResetAlt, pins::kMspTest};
constexpr int kLowAtInit[] = {pins::kMspReset, pins::kMspResetAlt, pins::kMspTest, pins::kNfcPower};

void DriveMspReset(int level) {
  board::GpioWrite(pins::kMspReset, level);
  board::GpioWrite(pins::kMspResetAlt, level);
}
}  // namespace

void InitControlLines() {
  for (int pin : kMspLines) {
    const board::ResultCode rc = board::GpioInit(pin, true, board::kDriveStrong, 0);
    if (rc != board::kOk) LOG_ERROR("Error gpio init: %ld", static_cast<long>(rc));
  }
  board::GpioInit(pins::kAux, true, board::kDriveNoPull, 0);
  board::GpioInit(pins::kNfcPower, true, board::kDriveStrong, 0);
  for (int pin : kLowAtInit) {
    board::GpioWrite(pin, 0);
  }
}

void ResetMsp() {
  LogInfo("Reseting uc");
  DriveMspReset(1);
  board::DelayMs(5);
  DriveMspReset(0);
}

void EnterBsl() {
  LogInfo("Set BSL mode");
  DriveMspReset(1);
  board::DelayMs(200);
  // Gives two rising edges on the test line while reset is held; the second level stays high past
  // the release. The whole sequence blocks for about 209 ms.
  board::GpioWrite(pins::kMspTest, 1);
  board::BusyWaitUs(1000);
  board::GpioWrite(pins::kMspTest, 0);
  board::BusyWaitUs(1000);
  board::GpioWrite(pins::kMspTest, 1);
  board::BusyWaitUs(1000);
  DriveMspReset(0);  // released while the test line is high: loader starts
  board::BusyWaitUs(5000);
  board::GpioWrite(pins::kMspTest, 0);
  board::BusyWaitUs(1000);
}

// Also gives the tag its first power after InitControlLines; blocks for about 260 ms in all.
void ResetNfc() {
  LogInfo("Reseting NFC");
  board::GpioWrite(pins::kNfcPower, 0);
  board::DelayMs(10);
  board::GpioWrite(pins::kNfcPower, 1);
  board::DelayMs(250);
}

// The co-processor's presence and access-point logs are not kept by this
// firmware; the operations exist so that the action asking for them completes.
int32_t EraseLogs() {
  LogInfo("Erasing logs");
  return 0;
}

int32_t EraseApLogs() {
  LogInfo("Erasing AP logs");
  return 0;
}
