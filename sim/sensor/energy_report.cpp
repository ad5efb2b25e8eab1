/*
 * Turns the metered charge of wakes into averages, battery life, readable text and a JSON file.
 * AddToRun gathers wakes into a RunEnergy, from which the average current and then the battery
 * days follow; the formatting helpers serve both the summary line and the file. Integer quantities
 * are printed through FormatFixed, without passing through floating point.
 */
#include "energy_report.h"

#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace sim {

namespace {

constexpr double kFcPerMc = 1e12;

// Charge in mC, as the JSON file writes it (to the nanocoulomb).
std::string Millicoulombs(uint64_t fc) { return FormatFixed(fc, 1000000000000, 6); }
std::string Seconds(uint64_t us) { return FormatFixed(us, kUsPerS, 6); }
std::string Milliamps(uint64_t na) { return FormatFixed(na, 1000000, 6); }

}  // namespace

void AddToRun(RunEnergy* r, const WakeSummary& w) {
  // Wakes must come in time order: the first fixes the start of the span and each later one moves
  // its end.
  if (r->wakes++ == 0) r->first_start_us = w.outcome.energy.start_us;
  r->span_us = w.outcome.energy.end_us - r->first_start_us;
  // The outcome's times cover the awake part only, whereas the energy record's end also takes in
  // the sleep after it.
  r->awake_us += w.outcome.end_us - w.outcome.start_us;
  r->charge_fc += static_cast<double>(w.charge_fc);
}

RunEnergy SumRun(const std::vector<WakeSummary>& wakes) {
  RunEnergy r;
  for (const WakeSummary& w : wakes) AddToRun(&r, w);
  return r;
}

double AverageMicroamps(const RunEnergy& run) {
  if (run.span_us == 0) return 0;
  // 18 mC over 10 s is 1.8e13 fC / 1e7 us = 1800000 nA, or 1800 uA.
  return run.charge_fc / static_cast<double>(run.span_us) / 1000.0;  // fC / us = nA
}

double BatteryDays(const RunEnergy& run, const PowerTable& table) {
  const double ua = AverageMicroamps(run);
  if (ua <= 0) return 0;
  // mAh * 1000 / uA gives hours: 2600 mAh at 41.2 uA is about 63107 h, or 2630 days.
  return table.battery_mah * 1000.0 / ua / 24.0;
}

std::string FormatFixed(uint64_t value, uint64_t unit, int decimals) {
  // 128 bits are needed because 20 mC at six decimals is 2e13 * 1e6 = 2e19, more than 64 bits
  // hold.
  unsigned __int128 scale = 1;
  for (int i = 0; i < decimals; ++i) scale *= 10;
  // Adding half a unit before the division rounds half up. A carry reaches the whole part by
  // itself, since the split comes afterwards.
  const unsigned __int128 scaled = (value * scale + unit / 2) / unit;
  const uint64_t whole = static_cast<uint64_t>(scaled / scale);
  const uint64_t frac = static_cast<uint64_t>(scaled % scale);
  char buf[48];
  if (decimals == 0) snprintf(buf, sizeof(buf), "%" PRIu64, whole);
  else snprintf(buf, sizeof(buf), "%" PRIu64 ".%0*" PRIu64, whole, decimals, frac);
  return buf;
}

std::string FormatSignificant(double value) {
  char buf[48];
  // Written as a negated comparison so that NaN is caught along with zero and negative values.
  if (!(value > 0) || !std::isfinite(value)) return "0";
  const double step = std::pow(10.0, std::floor(std::log10(value)) - 2);
  const double rounded = std::round(value / step) * step;
  // Taken again from the rounded value, which may have gained a digit: 9.996 rounds to 10 and
  // prints as "10.0", not "10.00".
  const int magnitude = static_cast<int>(std::floor(std::log10(rounded)));
  const int decimals = magnitude >= 2 ? 0 : 2 - magnitude;
  snprintf(buf, sizeof(buf), "%.*f", decimals, rounded);
  return buf;
}

std::string FormatSpan(uint64_t us) {
  struct Unit {
    uint64_t us;
    const char* name;
  };
  static const Unit kUnits[] = {{86400 * kUsPerS, "d"}, {3600 * kUsPerS, "h"}, {60 * kUsPerS, "min"}};
  Unit unit{kUsPerS, "s"};
  // Units run from largest to smallest and the first that fits wins; seconds remain for anything
  // under a minute. The choice precedes the rounding, so 59.999 s comes out as "60 s".
  for (const Unit& u : kUnits) {
    if (us >= u.us) {
      unit = u;
      break;
    }
  }
  // 23400 s is 6.50 h and becomes "6.5 h". Two decimals always put a point in the text, so
  // stripping zeros stops there and "10.00" ends as "10", not "1".
  std::string text = FormatFixed(us, unit.us, 2);
  while (text.back() == '0') text.pop_back();
  if (text.back() == '.') text.pop_back();
  return text + " " + unit.name;
}

// An empty run gives zeros throughout: "average 0", "over 0 s" and "lasts 0 days".
std::string FormatRunEnergy(const RunEnergy& run, const PowerTable& table) {
  return "average " + FormatSignificant(AverageMicroamps(run)) + " \u00b5A over " +
         FormatSpan(run.span_us) + "; a " + std::to_string(table.battery_mah) +
         " mAh battery lasts " + FormatSignificant(BatteryDays(run, table)) + " days";
}

const char* WakeKind(const WakeOutcome& o) {
  if (o.reset_cause == 0) return "power-on";
  // A watchdog bit decides even when other cause bits are set, while the hibernate cause below
  // must match exactly.
  if (o.reset_cause & chip::kCauseWatchdog) return "watchdog reset";
  if (o.reset_cause != chip::kCauseHibernate) return "other reset";
  // Several flags may be set at once and the lowest bit wins: 0x03 is reported as presence.
  // Back-off is considered only when none of the three is set.
  if (o.wake_flags & 0x01) return "presence";
  if (o.wake_flags & 0x02) return "measure";
  if (o.wake_flags & 0x04) return "co-processor watchdog";
  if (o.backoff_before != 0) return "back-off";
  return "timer";
}

bool WriteEnergyJson(const std::string& path, const std::vector<WakeSummary>& wakes,
                     const PowerTable& table, std::string* error) {
  // Opening empties an existing file at once, so a later failure leaves an incomplete one behind.
  FILE* f = fopen(path.c_str(), "w");
  if (!f) {
    *error = "cannot write " + path + ": " + strerror(errno);
    return false;
  }
  fprintf(f, "{\n  \"currents_ma\": {");
  for (int s = 0; s < kPowerStates; ++s)
    fprintf(f, "%s\"%s\": %s", s ? ", " : "", PowerStateName(s), Milliamps(table.na[s]).c_str());
  fprintf(f, "},\n  \"battery_mah\": %u,\n  \"wakes\": [", table.battery_mah);
  for (size_t i = 0; i < wakes.size(); ++i) {
    const WakeOutcome& o = wakes[i].outcome;
    const WakeEnergy& e = o.energy;
    fprintf(f, "%s\n    {\"wake\": %d, \"kind\": \"%s\", \"reset_cause\": %u, \"wake_flags\": %u, "
               "\"backoff_before\": %u, \"backoff_after\": %u, \"end\": \"%s\",\n",
            i ? "," : "", wakes[i].index, WakeKind(o), o.reset_cause, o.wake_flags, o.backoff_before,
            o.backoff, WakeEndName(o.end));
    // sleep_s runs from the end of the awake part to the end of the energy record. charge_mc is
    // the stored figure, while the states below are computed from table, so they add up to it only
    // if it came from the same table.
    fprintf(f, "     \"start_s\": %s, \"awake_s\": %s, \"sleep_s\": %s, \"charge_mc\": %s,\n",
            Seconds(e.start_us).c_str(), Seconds(o.end_us - o.start_us).c_str(),
            Seconds(e.end_us - o.end_us).c_str(), Millicoulombs(wakes[i].charge_fc).c_str());
    fprintf(f, "     \"states\": {");
    for (int s = 0; s < kPowerStates; ++s)
      fprintf(f, "%s\"%s\": {\"s\": %s, \"mc\": %s}", s ? ", " : "", PowerStateName(s),
              Seconds(e.state_us[s]).c_str(), Millicoulombs(StateChargeFc(e, table, s)).c_str());
    fprintf(f, "},\n     \"current\": [");
    // Step times are relative to the wake's own start, unlike start_s, which is on the run's time
    // scale.
    for (int k = 0; k < e.steps; ++k)
      fprintf(f, "%s[%s, %s]", k ? ", " : "", Seconds(e.step[k].t_us - e.start_us).c_str(),
              Milliamps(e.step[k].na).c_str());
    fprintf(f, "], \"current_truncated\": %s}", e.steps_truncated ? "true" : "false");
  }
  const RunEnergy run = SumRun(wakes);
  fprintf(f, "\n  ],\n  \"run\": {\"wakes\": %d, \"span_s\": %s, \"awake_s\": %s, "
             "\"charge_mc\": %.6f, \"average_ua\": %.6f, \"battery_days\": %.3f}\n}\n",
          run.wakes, Seconds(run.span_us).c_str(), Seconds(run.awake_us).c_str(),
          run.charge_fc / kFcPerMc, AverageMicroamps(run), BatteryDays(run, table));
  // The error state must be read before fclose, after which the stream is gone. fclose comes first
  // in the condition, so the file is closed even after a failed write, and its own failure to
  // flush counts too.
  const bool failed = ferror(f) != 0;
  if (fclose(f) != 0 || failed) {
    *error = "cannot write " + path + ": " + strerror(errno);
    return false;
  }
  return true;
}

}  // namespace sim
