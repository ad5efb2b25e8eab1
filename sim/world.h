// The simulated board: virtual clock, timed events, watchdog, GPIO lines,
// UARTs, chip control and the I2C bus with its device models. The host board
// backend implements the firmware's board seam on the one current World.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "bus.h"
#include "devices/climate.h"
#include "devices/coproc.h"
#include "devices/nfc_tag.h"
#include "trace.h"

namespace sim {

constexpr uint64_t kUsPerMs = 1000;
constexpr uint64_t kUsPerS = 1000000;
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

enum class WakeEnd { kNone, kHibernate, kWatchdog, kHalted };
const char* WakeEndName(WakeEnd end);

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

struct UartState {
  bool initialised = false;
  uint32_t baud = 0;
};

// A byte that reaches a UART receiver at a given virtual time.
struct TimedByte {
  uint64_t t_us;
  uint8_t byte;
};

class World {
 public:
  World();

  // --- time ---
  uint64_t now_us = 0;
  bool realtime = false;
  // Runs the clock forward, firing due events and the watchdog on the way.
  void Advance(uint64_t us);
  void AdvanceTo(uint64_t t_us);
  void Schedule(uint64_t t_us, std::function<void()> fn);
  // An event is scheduled at or before t.
  bool HasEventBefore(uint64_t t_us) const;
  // Runs the clock to the first scheduled event and fires it.
  void RunNextEvent();

  // --- watchdog ---
  bool watchdog_running = false;
  uint64_t watchdog_timeout_us = 0;
  uint64_t watchdog_kicked_us = 0;

  // --- this start of the chip ---
  uint32_t reset_cause = 0;
  bool reset_cause_cleared = false;
  uint64_t start_us = 0;
  bool hibernate_fails = false;     // the next hibernation request is ignored
  uint32_t chip_index = 0;          // chip-control address register
  uint32_t chip_regs[32] = {};
  uint32_t power_state = 0;
  bool log_facility_up = false;

  // Ends this start of the firmware; the end handler does not return.
  [[noreturn]] void EndWake(WakeEnd end);
  std::function<void(World&, WakeEnd)> on_end;

  // --- GPIO ---
  std::map<int, GpioLine> gpio;
  std::vector<GpioChange> gpio_history;
  std::vector<int> gpio_init_failures;  // pins whose init fails
  int Level(int pin) const;
  void SetLevel(int pin, int level);

  // --- UARTs ---
  UartState console;
  int console_out_fd = -1;          // console bytes go here
  int console_in_fd = -1;           // and come from here, if set
  std::vector<TimedByte> console_rx;  // scripted input, in time order
  std::string console_log;           // everything the console sent
  UartState uart2;

  // --- I2C and the parts on it ---
  I2cBus bus;
  Coproc coproc;
  NfcTag tag;
  Climate climate;

  Trace trace;

 private:
  std::multimap<uint64_t, std::function<void()>> events_;
  void FireDueEvents(uint64_t up_to);
  void RealtimeSleepUntil(uint64_t t_us);
  uint64_t wall_anchor_us_ = 0;
  uint64_t virt_anchor_us_ = 0;
  bool anchored_ = false;
};

// The world the board backend works on.
World& Current();
void SetCurrent(World* world);

}  // namespace sim
