// Scenario files: how a device is set up and what happens to it in virtual
// time. Line-based, '#' starts a comment:
//
//   set KEY VALUE        applied once, when the run starts
//   at TIME ACTION ...   happens TIME after the run starts (90, 250ms, 1.5s,
//                        10m, 2h, 1d, or sums like 1h30m)
//   wake N ACTION ...    applies to the N-th start of the firmware in the run
//
// The keys and actions are listed in the README.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "world.h"

namespace sim {

struct ScenarioItem {
  int line = 0;
  std::string verb;               // set, at, wake
  uint64_t offset_us = 0;         // at
  int wake = 0;                   // wake
  std::vector<std::string> words; // key and value, or action and arguments
};

struct Scenario {
  std::string base_dir;  // files named in the scenario are relative to it
  std::vector<ScenarioItem> items;
  // Currents of the board and the battery's capacity (set power.STATE,
  // set battery.mah); they hold for the run.
  PowerTable power = DefaultPowerTable();
};

bool ParseDuration(const std::string& text, uint64_t* us);
// Parses and checks every item (a check run on a scratch board).
bool LoadScenario(const std::string& path, Scenario* scenario, std::string* error);
bool ParseScenario(const std::string& text, const std::string& base_dir, Scenario* scenario,
                   std::string* error);

// Applies the settings and the events at time 0 of the run.
bool ApplySetup(const Scenario& s, World* world, std::string* error);
// Schedules the timed events that fall after world->now_us, with the run
// having started at run_start_us, and applies the items of this wake. The
// server events already past are applied again: nothing else keeps them.
void ArmScenario(const Scenario& s, World* world, uint64_t run_start_us, int wake_index);

}  // namespace sim
