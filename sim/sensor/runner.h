// Runs a device through wakes. Every start of the firmware runs in a fresh
// child process, so nothing of an earlier wake is left in the chip (static
// storage included); what lives outside the chip comes from the state
// directory and goes back there when the start ends.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "scenario.h"
#include "world.h"

namespace sim {

struct RunOptions {
  std::string state_dir;
  int wakes = 1;
  uint64_t for_us = 0;         // if set: stop once the next start lies this far past the run's start
  std::string scenario_path;   // optional
  bool realtime = false;
  bool power_on = false;       // the next start is a power-on (battery put in)
  bool trace = true;
  int console_out_fd = 1;      // console bytes go here
  int console_in_fd = -1;      // console input, if any
  FILE* summary = stderr;      // one line per wake and the run's average; null for none
  std::string energy_path;     // if set: the wakes' charge, state by state, as JSON
  NetHosts servers;            // host name mappings that replace the stored ones
  int debug_wake = 0;          // if set: this wake's process waits for a debugger to attach
                               // before the firmware starts (its process id on standard error)
};

struct WakeSummary {
  int index = 0;
  WakeOutcome outcome;
  uint64_t charge_fc = 0;  // what the wake and the hibernation after it drew
};

// Returns false with *error set when the run could not be carried out.
// power, if given, receives the currents the run was accounted with.
bool RunDevice(const RunOptions& options, std::vector<WakeSummary>* wakes, std::string* error,
               PowerTable* power = nullptr);

// After the firmware asked to hibernate for wake_count ticks: sleeps until
// the count runs out or the co-processor wakes the chip; returns that time.
uint64_t SleepUntilWake(World* world, uint32_t wake_count);

std::string FormatSummary(const WakeSummary& s);

}  // namespace sim
