/*
 * Puts the simulated board together and carries signals between its parts. The constructor
 * attaches the device models to the bus and turns their activity into timed energy events. Pin
 * changes run through DriveLine, which records them and tells the tag, the loader and the
 * co-processor. Board code reaches the one active World through Current, so SetCurrent has to come
 * first.
 */
#include "world.h"

#include <cstdio>
#include <cstdlib>

namespace sim {

namespace {
World* g_current = nullptr;
}  // namespace

World& Current() {
  if (!g_current) {
    fprintf(stderr, "sim: board used without a simulated world\n");
    abort();
  }
  return *g_current;
}

// The pointer is not owned: the world must outlive its use, and null makes Current abort again.
void SetCurrent(World* world) { g_current = world; }

// The callbacks capture this, so a World has to stay at its address once built.
World::World() {
  bus.Attach(&coproc);
  bus.Attach(&tag);
  bus.Attach(&climate);
  coproc.loader = &bsl;
  chip_regs[chip::kRegPower] = chip::kPowerRegisterReset;
  energy.trace = &trace;
  // The parts that draw for a while once told to: the co-processor's LED
  // display and the climate sensor's measurement.
  coproc.on_display = [this](uint64_t t_us) {
    // now_us is read when the event runs, not when it is scheduled.
    Schedule(t_us, [this] { energy.Hold(now_us, kPowerLeds); });
    Schedule(t_us + kLedDisplayUs, [this] { energy.Release(now_us, kPowerLeds); });
  };
  climate.on_measure = [this](uint64_t from_us, uint64_t to_us) {
    Schedule(from_us, [this] { energy.Hold(now_us, kPowerClimate); });
    Schedule(to_us, [this] { energy.Release(now_us, kPowerClimate); });
  };
}

void World::SpendJoin(bool scanned, board::ResultCode rc, uint64_t cost_us) {
  uint64_t probe_us = 0;
  // The probe is capped at cost_us, so the subtraction below cannot wrap; a join shorter than
  // kScanUs is all scan.
  if (scanned) probe_us = cost_us < Radio::kScanUs ? cost_us : Radio::kScanUs;
  else if (rc == board::kRtosTimeout) probe_us = cost_us;  // the stored access point never answered
  Spend(kPowerScan, probe_us);
  Spend(kPowerTx, cost_us - probe_us);
  LinkChanged();
}

void World::Exchange(uint64_t us) { Spend(kPowerTx, us); }

// Advance moves now_us between the two Set calls, and that difference is the time charged to the
// state.
void World::Spend(int state, uint64_t us) {
  if (us == 0) return;
  energy.Set(now_us, state, true);
  Advance(us);
  energy.Set(now_us, state, false);
}

void World::LinkChanged() { energy.Set(now_us, kPowerRx, radio.associated >= 0); }

int World::Level(int pin) const {
  auto it = gpio.find(pin);
  if (it == gpio.end()) return 0;
  const GpioLine& l = it->second;
  return l.initialised && l.output ? l.level : 0;
}

namespace {
void DriveLine(World& w, GpioLine& l, int pin, int level, bool trace_always) {
  // Level reads 0 for a line that is not a set-up output, so before and after are what the parts
  // see, not the stored level.
  const int before = w.Level(pin);
  l.level = level ? 1 : 0;
  const int after = w.Level(pin);
  w.gpio_history.push_back({w.now_us, pin, after});
  if (before != after || trace_always) w.trace.Gpio(w.now_us, pin, after);
  // The parts see the lines they hang on.
  if (pin == line::kNfcPower) {
    w.tag.OnPower(w.now_us, after != 0);
    w.energy.Set(w.now_us, kPowerTag, after != 0);
  }
  if (pin == line::kMspReset || pin == line::kMspResetAlt || pin == line::kMspTest) {
    // Either reset line holds the co-processor in reset; both models get the same combined view.
    const bool reset_held = w.Level(line::kMspReset) || w.Level(line::kMspResetAlt);
    const bool test_high = w.Level(line::kMspTest) != 0;
    w.bsl.OnLines(w, reset_held, test_high);
    w.coproc.OnLines(w.now_us, reset_held, test_high);
  }
}
}  // namespace

void World::InitLine(int pin, bool output, uint8_t drive_mode, int level) {
  GpioLine& l = gpio[pin];
  // Taken before the flag is set: a first set-up is traced even if the line stays low.
  const bool first = !l.initialised;
  l.initialised = true;
  l.drive_mode = drive_mode;
  l.output = output;
  if (output) DriveLine(*this, l, pin, level, first);
}

bool World::SetLevel(int pin, int level) {
  auto it = gpio.find(pin);
  if (it == gpio.end() || !it->second.initialised || !it->second.output) {
    trace.Note(now_us, "gpio " + std::to_string(pin) + " write of " + std::to_string(level) +
                           " ignored: the pin is not set up as an output");
    return false;
  }
  DriveLine(*this, it->second, pin, level, false);
  return true;
}

}  // namespace sim
