// The simulated sensor board the sensor-app targets run on: one world for the
// whole process, current, console up, control lines set up and the tag
// powered, bus up, as the wake cycle leaves them before the session.
#pragma once

#include "world.h"

namespace fuzz {

// The board, set up on first use. Every call drops the console text and the
// bus log of the input before, so that a long run does not grow.
sim::World& SensorBoard();

}  // namespace fuzz
