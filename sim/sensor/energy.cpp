/*
 * Turns the on and off events of the board's power states into time per state, and that time into
 * charge. Start opens a record, Set, Hold and Release change the holder counts, and Finish closes
 * it. After a change Update settles which states count, books the time of those that ended and
 * notes a new total current. Times must not run backwards, since intervals are unsigned
 * differences.
 */
#include "energy.h"

#include "trace.h"

namespace sim {

namespace {
constexpr const char* kNames[kPowerStates] = {"cpu",    "rx",   "tx",  "scan",   "hibernate",
                                              "coproc", "leds", "tag", "climate", "flash"};
}  // namespace

const char* PowerStateName(int state) {
  return state >= 0 && state < kPowerStates ? kNames[state] : "?";
}

int PowerStateByName(const std::string& name) {
  for (int s = 0; s < kPowerStates; ++s) {
    if (name == kNames[s]) return s;
  }
  return -1;
}

PowerTable DefaultPowerTable() {
  PowerTable t{};
  t.na[kPowerCpu] = 18000000;      // 18 mA
  t.na[kPowerRx] = 40000000;       // 40 mA
  t.na[kPowerTx] = 120000000;      // 120 mA, the average of an exchange's bursts
  t.na[kPowerScan] = 55000000;     // 55 mA
  t.na[kPowerHibernate] = 2500;    // 2.5 uA
  t.na[kPowerCoproc] = 5000;       // 5 uA with the presence sensor
  t.na[kPowerLeds] = 4000000;      // 4 mA
  t.na[kPowerTag] = 200000;        // 0.2 mA
  t.na[kPowerClimate] = 600000;    // 0.6 mA
  t.na[kPowerFlash] = 15000000;    // 15 mA
  t.battery_mah = 2600;
  return t;
}

// 18 mA for 1 ms is 18000000 x 1000 = 18000000000 fC, or 18 uC.
uint64_t StateChargeFc(const WakeEnergy& e, const PowerTable& table, int state) {
  return e.state_us[state] * table.na[state];
}

uint64_t WakeChargeFc(const WakeEnergy& e, const PowerTable& table) {
  uint64_t sum = 0;
  for (int s = 0; s < kPowerStates; ++s) sum += StateChargeFc(e, table, s);
  return sum;
}

void EnergyMeter::Start(uint64_t t_us) {
  record_ = WakeEnergy{};
  record_.start_us = t_us;
  for (int s = 0; s < kPowerStates; ++s) {
    holders_[s] = 0;
    counted_[s] = false;
  }
  // A total no table reaches, so the Update below records the opening current as the first step.
  last_na_ = UINT64_MAX;
  running_ = true;
  holders_[kPowerCoproc] = 1;
  Update(t_us);
}

void EnergyMeter::Set(uint64_t t_us, int state, bool on) {
  if (On(state) == on) return;
  // Switching off drops all holders at once; a Release that comes later finds zero and changes
  // nothing.
  holders_[state] = on ? 1 : 0;
  Update(t_us);
}

void EnergyMeter::Hold(uint64_t t_us, int state) {
  ++holders_[state];
  Update(t_us);
}

void EnergyMeter::Release(uint64_t t_us, int state) {
  if (holders_[state] == 0) return;
  --holders_[state];
  Update(t_us);
}

void EnergyMeter::Finish(uint64_t t_us) {
  if (!running_) return;
  for (int s = 0; s < kPowerStates; ++s) {
    if (counted_[s]) record_.state_us[s] += t_us - since_us_[s];
    counted_[s] = false;
    holders_[s] = 0;
  }
  record_.end_us = t_us;
  running_ = false;
}

// Held is not the same as charged: with cpu, rx and tx held, the default table gives 18 + 120 mA,
// not 178, and rx counts again once tx ends.
bool EnergyMeter::Counted(int state) const {
  if (!On(state)) return false;
  if (state == kPowerRx) return !On(kPowerTx) && !On(kPowerScan);
  if (state == kPowerTx) return !On(kPowerScan);
  return true;
}

uint64_t EnergyMeter::CurrentNa() const {
  uint64_t na = 0;
  for (int s = 0; s < kPowerStates; ++s) {
    if (counted_[s]) na += table.na[s];
  }
  return na;
}

void EnergyMeter::Update(uint64_t t_us) {
  if (!running_) return;
  for (int s = 0; s < kPowerStates; ++s) {
    const bool now = Counted(s);
    if (now == counted_[s]) continue;
    if (now) since_us_[s] = t_us;
    else record_.state_us[s] += t_us - since_us_[s];
    counted_[s] = now;
  }
  const uint64_t na = CurrentNa();
  if (na == last_na_) return;
  last_na_ = na;
  if (trace) trace->Current(t_us, na);
  if (record_.steps > 0 && record_.step[record_.steps - 1].t_us == t_us) {
    record_.step[record_.steps - 1].na = na;  // several changes at one instant
  } else if (record_.steps < WakeEnergy::kMaxSteps) {
    record_.step[record_.steps++] = {t_us, na};
  } else {
    // Only the step list stops growing here; the state times, and so the charge, stay complete.
    record_.steps_truncated = true;
  }
}

}  // namespace sim
