// The simulated sensor board: what every device has (sim/core: clock, timed
// events, watchdog, console, trace, serial flash) plus GPIO lines, the second
// UART, chip control and the I2C bus with its device models. The host board
// backend implements the firmware's board seam on the one current World.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "bus.h"
#include "core_world.h"
#include "devices/climate.h"
#include "devices/coproc.h"
#include "devices/nfc_tag.h"

namespace sim {

constexpr uint32_t kWakeClockHz = 32768;

// Board lines the firmware drives; an undriven line reads low (the board
// pulls these lines down).
namespace line {
constexpr int kMspReset = 12;
constexpr int kMspResetAlt = 0;
constexpr int kMspTest = 14;
constexpr int kNfcPower = 16;
constexpr int kAux = 10;
}  // namespace line

struct GpioLine {
  bool initialised = false;
  bool output = false;
  uint8_t drive_mode = 0;
  int level = 0;
};

struct GpioChange {
  uint64_t t_us;
  int pin;
  int level;
};

// How one start of the firmware ended and when the next one begins.
struct WakeOutcome {
  WakeEnd end = WakeEnd::kNone;
  uint32_t reset_cause = 0;    // cause this start reported
  uint32_t wake_count = 0;     // hibernation wake count (32.768 kHz ticks)
  uint64_t start_us = 0;       // virtual time of this start
  uint64_t end_us = 0;         // virtual time the firmware stopped running
  uint64_t next_start_us = 0;  // virtual time of the next start
  uint32_t next_cause = 0;     // reset cause of the next start
  uint8_t backoff = 0;         // co-processor back-off register afterwards
};

class World : public CoreWorld {
 public:
  World();

  // --- this start of the chip ---
  uint32_t reset_cause = 0;
  bool reset_cause_cleared = false;
  bool hibernate_fails = false;     // the next hibernation request is ignored
  uint32_t chip_index = 0;          // chip-control address register
  uint32_t chip_regs[32] = {};
  uint32_t power_state = 0;
  bool log_facility_up = false;

  // --- GPIO ---
  std::map<int, GpioLine> gpio;
  std::vector<GpioChange> gpio_history;
  std::vector<int> gpio_init_failures;  // pins whose init fails
  int Level(int pin) const;
  void SetLevel(int pin, int level);

  // --- second UART (the console is the core's) ---
  UartState uart2;

  // --- I2C and the parts on it ---
  I2cBus bus;
  Coproc coproc;
  NfcTag tag;
  Climate climate;
};

// The world the board backend works on.
World& Current();
void SetCurrent(World* world);

}  // namespace sim
