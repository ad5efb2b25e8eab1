// What the board draws from its battery: a table of currents, one for each
// power state of the Wi-Fi chip and of the other parts, and a meter that
// follows the states a start of the firmware passes through in virtual time
// and adds up how long each was on. A wake's charge is the sum over its
// states of time on x current, the hibernation after it included.
//
// The states add up: the chip's CPU draws `cpu` whenever it is awake, the
// radio draws one of `scan`, `tx` and `rx` on top of it (a scan outranks an
// exchange, an exchange outranks listening), and the co-processor, its LEDs,
// the tag, the climate sensor and the serial flash draw their own. The co-processor is never
// off; in hibernation the chip draws `hibernate` instead of `cpu`.
#pragma once

#include <cstdint>
#include <string>

namespace sim {

class Trace;

enum PowerState : int {
  kPowerCpu,        // Wi-Fi chip awake: CPU, memories, regulators
  kPowerRx,         // radio associated and listening (DHCP, waits for a reply)
  kPowerTx,         // radio exchanging frames: association, name lookup, TCP, TLS, requests
  kPowerScan,       // radio scanning channels, or probing for a stored access point
  kPowerHibernate,  // Wi-Fi chip in hibernation, its wake counter running
  kPowerCoproc,     // co-processor asleep with its clock running, presence sensor watching
  kPowerLeds,       // co-processor showing an LED pattern or a voltage display
  kPowerTag,        // NFC tag memory powered (tag power line high)
  kPowerClimate,    // climate sensor measuring
  kPowerFlash,      // serial flash erasing or programming
  kPowerStates
};

const char* PowerStateName(int state);
// The state of that name ("cpu", "rx", ...), or -1.
int PowerStateByName(const std::string& name);

// How long the co-processor shows an LED pattern or a voltage display.
constexpr uint64_t kLedDisplayUs = 2000000;

struct PowerTable {
  uint64_t na[kPowerStates];  // current of each state, nanoamperes
  uint32_t battery_mah;       // capacity the battery life is projected for
};
// Figures typical for parts of this class, until a board's are measured.
PowerTable DefaultPowerTable();

// One change of the board's total current, for the trace and the plots.
struct CurrentStep {
  uint64_t t_us;
  uint64_t na;
};

// What one start of the firmware cost, from its start to the next one. Plain
// data: it travels from the child process that ran the start to the runner.
struct WakeEnergy {
  static constexpr int kMaxSteps = 120;
  uint64_t start_us = 0;
  uint64_t end_us = 0;                  // the meter stopped (the next start)
  uint64_t state_us[kPowerStates] = {};  // time each state was on
  bool steps_truncated = false;         // more changes than the record holds
  uint16_t steps = 0;
  CurrentStep step[kMaxSteps] = {};
};

// Charge of one state over a wake, in femtocoulombs (nA x us).
uint64_t StateChargeFc(const WakeEnergy& e, const PowerTable& table, int state);
uint64_t WakeChargeFc(const WakeEnergy& e, const PowerTable& table);

class EnergyMeter {
 public:
  PowerTable table = DefaultPowerTable();
  Trace* trace = nullptr;  // gets every change of the total current

  // Starts a new record at t: every state off but the co-processor's.
  void Start(uint64_t t_us);
  // Turns a state on or off (a state that is already so stays as it is).
  void Set(uint64_t t_us, int state, bool on);
  // States held by several at once (LED displays that overlap): on while
  // any holds it.
  void Hold(uint64_t t_us, int state);
  void Release(uint64_t t_us, int state);
  // Closes the record at t: every state that is on ends there.
  void Finish(uint64_t t_us);

  bool On(int state) const { return holders_[state] > 0; }
  uint64_t CurrentNa() const;
  const WakeEnergy& record() const { return record_; }

 private:
  void Update(uint64_t t_us);
  bool Counted(int state) const;
  WakeEnergy record_;
  int holders_[kPowerStates] = {};
  bool counted_[kPowerStates] = {};
  uint64_t since_us_[kPowerStates] = {};
  uint64_t last_na_ = UINT64_MAX;
  bool running_ = false;
};

}  // namespace sim
