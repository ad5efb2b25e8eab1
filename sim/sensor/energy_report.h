// The charge of a run's wakes as people and tools read it: the figures of
// the summary lines, the run's average current and the battery life it
// gives, and the per-wake JSON file that tools/energy plots.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "energy.h"
#include "runner.h"

namespace sim {

struct RunEnergy {
  int wakes = 0;
  uint64_t span_us = 0;    // from the first start to the start after the last wake
  uint64_t awake_us = 0;
  double charge_fc = 0;
  uint64_t first_start_us = 0;  // where the span begins
};
RunEnergy SumRun(const std::vector<WakeSummary>& wakes);
// The same one wake at a time, in order: run holds the sum of those added.
void AddToRun(RunEnergy* run, const WakeSummary& wake);

// Average current in uA, and how many days a battery of the table's
// capacity lasts at that rate (0 for a run of no length).
double AverageMicroamps(const RunEnergy& run);
double BatteryDays(const RunEnergy& run, const PowerTable& table);

// value / unit with that many decimals, rounded half up: FormatFixed(1268400, 1000000, 3) is
// "1.268".
std::string FormatFixed(uint64_t value, uint64_t unit, int decimals);
// Three significant digits, never an exponent: 41.2, 2630, 0.0123.
std::string FormatSignificant(double value);
// A span of time in its largest unit: "1 d", "6.5 h", "45 min", "12.3 s".
std::string FormatSpan(uint64_t us);
// "average 41.2 µA over 1 d; a 2600 mAh battery lasts 2630 days"
std::string FormatRunEnergy(const RunEnergy& run, const PowerTable& table);

// Why the wake happened, from its reset cause, the co-processor's wake
// flags and its back-off counter: power-on, watchdog reset, other reset,
// presence, measure, co-processor watchdog, back-off or timer.
const char* WakeKind(const WakeOutcome& o);

bool WriteEnergyJson(const std::string& path, const std::vector<WakeSummary>& wakes,
                     const PowerTable& table, std::string* error);

}  // namespace sim
