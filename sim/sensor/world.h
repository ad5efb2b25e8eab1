// The simulated sensor board: what every device has (sim/core: clock, timed
// events, watchdog, console, trace, serial flash) plus GPIO lines, the second
// UART, chip control and the I2C bus with its device models. The host board
// backend implements the firmware's board seam on the one current World.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "bsl_loader.h"
#include "bus.h"
#include "core_world.h"
#include "devices/climate.h"
#include "devices/coproc.h"
#include "devices/nfc_tag.h"
#include "energy.h"
#include "radio.h"
#include "net_hosts.h"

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

// Chip-control block as the chip has it: an index register and a data
// register at fixed addresses; nothing else in that region answers.
namespace chip {
constexpr uintptr_t kIndexAddress = 0x18022C40;
constexpr uintptr_t kDataAddress = 0x18022E00;
constexpr uint32_t kRegisters = 32;
constexpr uint32_t kRegWakeCount = 10;
constexpr uint32_t kRegPower = 11;
constexpr uint32_t kHibernateBit = 0x4000;
// From an accepted hibernation request to the chip going down: three cycles
// of the 32.768 kHz clock.
constexpr uint64_t kPowerDownUs = 92;
// Register 11 out of reset: retention and clock bits that must stay set
// when hibernation is requested, or the chip does not go down.
constexpr uint32_t kPowerRegisterReset = 0x00000A05;
// Reset causes as the chip records them; they add up until cleared.
constexpr uint32_t kCauseWatchdog = 1;
constexpr uint32_t kCauseHibernate = 16;
// Power state value of the low-power system state.
constexpr uint32_t kLowPowerState = 1;
}  // namespace chip

// A GPIO drives its line only once it has been set up as an output; until
// then (or after a failed set-up) the line keeps its reset level, low.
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

struct UartSettings {
  int tx_pin = -1;
  int rx_pin = -1;
  uint32_t baud = 0;
  uint8_t data_bits = 0;
  uint8_t stop_bits = 0;
  char parity = '?';  // 'N', 'E' or 'O'
  uint16_t rx_buffer = 0;
};

// What the firmware passed to the board services during one start.
struct BoardRecord {
  UartSettings console;
  UartSettings uart2;
  int i2c_sda = -1;
  int i2c_scl = -1;
  int i2c_own_address = -1;
  uint32_t i2c_without_stop = 0;  // transfers sent without a stop condition
  char task_name[24] = {};
  uint32_t task_stack_words = 0;
  uint32_t task_priority = 0;
  uint32_t tasks_created = 0;
  uint32_t board_inits = 0;
  bool interrupts_enabled = false;
  bool task_ended = false;         // the task ended itself through the seam
  int log_level = -1;
  uint32_t watchdog_timeout_ms = 0;
  uint32_t power_state_requests = 0;
  uint32_t timer_inits = 0;
};

// Results the scenario makes board services return (0 = they work).
struct BoardFaults {
  uint32_t i2c_init = 0;
  uint32_t power_state = 0;
  uint32_t timer_init = 0;
};

// The board as it stood when the firmware asked the chip to hibernate.
struct HibernateCheck {
  bool requested = false;
  bool i2c_released = false;
  bool console_released = false;
  int nfc_power = -1;
  int aux = -1;
  uint32_t power_state = 0;
  bool log_facility_up = false;
  bool reset_cause_cleared = false;
  uint32_t wake_count = 0;
  bool http_released = false;  // no HTTP client connection left, the client de-initialised
};

// The compute the firmware reported (board::ComputeDone) and the time it
// was charged: each kind's calls and bytes, by board::Compute.
struct ComputeRecord {
  static constexpr int kKinds = 5;
  uint32_t calls[kKinds] = {};
  uint64_t bytes[kKinds] = {};
  uint64_t ns = 0;          // the time of all of it
  uint64_t charged_us = 0;  // of that, what the clock has advanced by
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
  BoardRecord record;          // what the firmware passed to the board services
  HibernateCheck at_hibernate; // the board at the hibernation request
  uint8_t wake_flags = 0;      // the co-processor's wake flags as the start began
  uint8_t backoff_before = 0;  // its back-off counter as the start began
  WakeEnergy energy;           // the states it passed and how long, until the next start
};

class World : public CoreWorld {
 public:
  World();

  // --- this start of the chip ---
  uint32_t reset_cause = 0;         // causes recorded in the chip, not yet cleared
  bool reset_cause_cleared = false;
  bool hibernate_fails = false;     // the next hibernation request is ignored
  bool hibernation_refused = false; // every hibernation request is ignored (kept across starts)
  uint32_t chip_index = 0;          // chip-control address register
  uint32_t chip_regs[chip::kRegisters] = {};
  uint32_t power_state = 0;
  bool log_facility_up = false;
  BoardRecord record;
  BoardFaults faults;
  HibernateCheck at_hibernate;
  ComputeRecord compute;
  // The causes the next start reads after this one ends this way: what the
  // firmware left uncleared plus the new one.
  uint32_t NextResetCause(WakeEnd end) const;
  // Chip-control accesses by address, as the chip answers them.
  uint32_t ChipRead(uintptr_t address);
  void ChipWrite(uintptr_t address, uint32_t value);

  // --- GPIO ---
  std::map<int, GpioLine> gpio;
  std::vector<GpioChange> gpio_history;
  std::vector<int> gpio_init_failures;  // pins whose init fails
  int Level(int pin) const;
  // The firmware drives the line; false (and nothing changes) when the line
  // is not an output.
  bool SetLevel(int pin, int level);
  // Sets a line up as the GPIO initialisation does.
  void InitLine(int pin, bool output, uint8_t drive_mode, int level);

  // --- second UART (the console is the core's) ---
  UartState uart2;

  // --- I2C and the parts on it ---
  I2cBus bus;
  Coproc coproc;
  NfcTag tag;
  Climate climate;

  // --- the radio: access points around the device, the chip's Wi-Fi stack ---
  Radio radio;
  // --- the co-processor's memory and loader, on the second UART ---
  BslLoader bsl;

  // --- the network beyond the access point ---
  NetHosts net_hosts;
  // Server hosts that have gone: a connection to one is never answered.
  std::set<std::string> servers_down;
  bool ServerDown(const std::string& host) const { return servers_down.count(host) != 0; }

  // --- what the board draws ---
  EnergyMeter energy;
  // A join's time passes: the scan (or the wait for a stored access point to
  // answer) first, then the association's exchange of frames.
  void SpendJoin(bool scanned, board::ResultCode rc, uint64_t cost_us);
  // The radio exchanges frames for us.
  void Exchange(uint64_t us);
  // The station gained or lost its access point: the radio listens while
  // it is associated.
  void LinkChanged();

 private:
  // us pass with the state on.
  void Spend(int state, uint64_t us);
};

// The host HTTP client holds no connection and is not initialised.
bool HttpClientReleased();

// The world the board backend works on.
World& Current();
void SetCurrent(World* world);

}  // namespace sim
