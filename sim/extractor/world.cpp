/*
 * Holds the pointer to the current world and tracks when the firmware's thread waits in the
 * platform.
 */
#include "world.h"

#include <cstdio>
#include <cstdlib>

namespace sim {

namespace {
ExtractorWorld* g_current = nullptr;
}  // namespace

ExtractorWorld& ExtractorCurrent() {
  if (!g_current) {
    fprintf(stderr, "sim: extractor platform used without a simulated world\n");
    abort();
  }
  return *g_current;
}

void SetExtractorCurrent(ExtractorWorld* world) { g_current = world; }

PlatformWait::PlatformWait(ExtractorWorld& w) : w_(w), outer_(!w.platform_running) {
  w_.platform_running = true;
  // A monitor turn missed while the firmware was busy is made up here, so the watchdog period
  // starts again now.
  if (w_.monitor_due) {
    w_.monitor_due = false;
    w_.watchdog_kicked_us = w_.now_us;
  }
}

PlatformWait::~PlatformWait() {
  // Only the outermost wait clears the flag; an inner one would otherwise end the waiting state
  // too early.
  if (outer_) w_.platform_running = false;
}

}  // namespace sim
