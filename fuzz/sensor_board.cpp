/*
 * Builds one simulated board on the first call and returns that same board from then on; it is
 * never freed. Later calls empty only the two logs, so tag memory, clock and line levels carry
 * over from one input to the next, and a caller must set whatever it relies on.
 */
#include "sensor_board.h"

#include <cstdlib>
#include <cstdio>

#include "i2c_if.h"

namespace fuzz {

sim::World& SensorBoard() {
  static sim::World* world = nullptr;
  if (!world) {
    world = new sim::World();
    sim::SetCurrent(world);
    world->console.initialised = true;
    for (int pin : {sim::line::kMspReset, sim::line::kMspResetAlt, sim::line::kMspTest})
      world->InitLine(pin, true, board::kDriveStrong, 0);
    world->InitLine(sim::line::kAux, true, board::kDriveNoPull, 0);
    world->InitLine(sim::line::kNfcPower, true, board::kDriveStrong, 1);
    world->Advance(10 * sim::kUsPerMs);
    if (InitI2c() != board::kOk) {
      fprintf(stderr, "fuzz: the simulated bus does not come up\n");
      abort();
    }
    // A wake that ends inside a target is a fault of the harness's set-up.
    world->on_end = [](auto&, sim::WakeEnd) {
      fprintf(stderr, "fuzz: the wake ended inside a target\n");
      abort();
    };
  }
  world->console_log.clear();
  world->bus.log.clear();
  return *world;
}

}  // namespace fuzz
