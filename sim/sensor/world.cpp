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

void SetCurrent(World* world) { g_current = world; }

World::World() {
  bus.Attach(&coproc);
  bus.Attach(&tag);
  bus.Attach(&climate);
}

int World::Level(int pin) const {
  auto it = gpio.find(pin);
  return it == gpio.end() || !it->second.output ? 0 : it->second.level;
}

void World::SetLevel(int pin, int level) {
  GpioLine& l = gpio[pin];
  const int before = Level(pin);
  l.level = level ? 1 : 0;
  l.output = true;
  const int after = Level(pin);
  gpio_history.push_back({now_us, pin, after});
  if (before != after || !l.initialised) trace.Gpio(now_us, pin, after);
  // The parts see the lines they hang on.
  if (pin == line::kNfcPower) tag.OnPower(now_us, after != 0);
  if (pin == line::kMspReset || pin == line::kMspResetAlt || pin == line::kMspTest) {
    coproc.OnLines(now_us, Level(line::kMspReset) || Level(line::kMspResetAlt),
                   Level(line::kMspTest) != 0);
  }
}

}  // namespace sim
