// Start-up and the wake cycle of the sensor-app.
#pragma once

#include <cstdint>

#include "app_types.h"

// Firmware entry: brings up the board and starts the Main task; does not
// return while the scheduler runs.
[[noreturn]] void ApplicationStart();

// Runs one wake cycle, from reset to the hibernation request; ends the task
// when the chip did not hibernate.
void MainTask(void* arg);

// What the first steps of a cycle gather and hand to the server session.
struct WakeState {
  uint32_t t0_ms;
  uint32_t reset_cause;
  uint8_t backoff;
  PresenceEvent presence;
  bool presence_unread;  // a presence was due and could not be read
  ActionPlan plan;
  DeviceSerial serial;
};
// The steps from "Wake up" up to the server session: control lines, power
// state, reset cause, bus, the power-on steps, serial number, climate, clock,
// back-off and wake flags, with the display list they fill.
void PrepareWake(WakeState* state);

// --- rules of the cycle, exposed for tests -------------------------------------------
constexpr uint8_t kBackoffMax = 10;
constexpr uint32_t kMaxSleepS = 131071;

// Counter after a session with this result.
uint8_t NextBackoff(uint8_t counter, int32_t session_result);
// LED pattern that shows a power-on session result.
uint8_t ResultLedPattern(int32_t session_result);
// The sleep that the back-off counter forces (schedule entry x 60 s), or
// plan_sleep_s when the counter is 0. Prints the "Forcing Hibernate" line.
int32_t ChooseSleep(uint8_t counter, int32_t plan_sleep_s);
// Wake count in 32.768 kHz ticks for a sleep; clamps (with its message) at
// kMaxSleepS, and so also clamps negative durations.
uint32_t WakeCount(int32_t sleep_s);
