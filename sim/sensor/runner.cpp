#include "runner.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cinttypes>
#include <cstring>

#include "child.h"
#include "energy_report.h"
#include "main.h"
#include "state.h"

namespace sim {

namespace {

// A co-processor event that came while the chip was awake wakes it again
// this long after it hibernates.
constexpr uint64_t kLateWakeUs = 1 * kUsPerS;

// The outcome goes to the runner in one write to a pipe, which only a
// write of at most PIPE_BUF bytes makes whole at once.
static_assert(sizeof(WakeOutcome) <= PIPE_BUF, "a wake's outcome must fit one pipe write");

// The board's lines in the waveform, by what they do on this board.
const TraceLayout kTraceLayout = {{{line::kMspReset, "coproc_reset"},
                                   {line::kMspResetAlt, "coproc_reset_alt"},
                                   {line::kMspTest, "coproc_test"},
                                   {line::kNfcPower, "tag_power"},
                                   {line::kAux, "aux"}},
                                  true,
                                  true};

struct ChildContext {
  const RunOptions* options;
  DeviceState state;
  int pipe_fd;
  int wake_index;
  WakeOutcome outcome;
};
ChildContext* g_child = nullptr;

// The child's world, one per child process, built on first use: by the
// waiting child before its turn comes, so that its construction (and the
// first touch of its memory) is not part of the wake.
// True once a debugger (any tracer) is attached to this process.
bool TracerAttached() {
  FILE* f = fopen("/proc/self/status", "r");
  if (f == nullptr) return false;
  char line[256];
  bool attached = false;
  while (fgets(line, sizeof line, f) != nullptr) {
    if (strncmp(line, "TracerPid:", 10) == 0) {
      attached = strtol(line + 10, nullptr, 10) != 0;
      break;
    }
  }
  fclose(f);
  return attached;
}

// Every wake is a process of its own: this one waits, in real time, for a
// debugger to attach, then goes on into the firmware as it would have (the
// debugger's breakpoints set before it continues are met; virtual time does
// not move meanwhile).
void WaitForDebugger(int wake_index) {
  fprintf(stderr, "sensor-sim: wake %d is process %d, waiting for a debugger (gdb -p %d)\n",
          wake_index, static_cast<int>(getpid()), static_cast<int>(getpid()));
  fflush(stderr);
  while (!TracerAttached()) usleep(50 * 1000);
}

World& ChildWorld() {
  static World w;
  return w;
}

[[noreturn]] void FinishChild(World& w, WakeEnd end) {
  ChildContext& c = *g_child;
  WakeOutcome& o = c.outcome;
  o.end = end;
  o.end_us = w.now_us;
  w.trace.ChipAwake(w.now_us, false);
  // The chip is down: its CPU and radio stop, its lines (the tag's power
  // among them) fall to the board's pull-downs.
  for (int s : {kPowerCpu, kPowerRx, kPowerTx, kPowerScan, kPowerTag}) w.energy.Set(w.now_us, s, false);
  o.next_cause = w.NextResetCause(end);
  if (end == WakeEnd::kHibernate) {
    w.energy.Set(w.now_us, kPowerHibernate, true);
    o.wake_count = w.chip_regs[chip::kRegWakeCount];
    w.trace.Note(w.now_us, "hibernate, wake count " + std::to_string(o.wake_count));
    // After the run's last wake nobody waits for the next one: its sleep
    // passes in virtual time even in a real-time run.
    if (c.wake_index >= c.options->wakes) w.realtime = false;
    o.next_start_us = SleepUntilWake(&w, o.wake_count);
  } else {
    o.next_start_us = w.now_us;
  }
  w.energy.Finish(o.next_start_us);
  o.energy = w.energy.record();
  o.backoff = w.coproc.regs.backoff;
  o.record = w.record;
  o.at_hibernate = w.at_hibernate;
  c.state.next_reset_cause = o.next_cause;
  c.state.wakes += 1;
  std::string error;
  int status = 0;
  if (!SaveState(c.options->state_dir, w, c.state, &error)) {
    fprintf(stderr, "sensor-sim: %s\n", error.c_str());
    status = 2;
  }
  w.trace.Close();
  // The outcome only after a clean save: the runner takes a whole outcome
  // for a clean end.
  if (status == 0 && write(c.pipe_fd, &o, sizeof(o)) != static_cast<ssize_t>(sizeof(o))) status = 2;
  ExitChild(status);
}

[[noreturn]] void RunChild(const RunOptions& opt, const Scenario& scenario, uint64_t run_start,
                           int wake_index, int pipe_fd) {
  World& w = ChildWorld();
  static ChildContext c;
  c.options = &opt;
  c.pipe_fd = pipe_fd;
  c.wake_index = wake_index;
  g_child = &c;
  bool created = false;
  std::string error;
  if (!LoadState(opt.state_dir, &w, &c.state, &created, &error)) {
    fprintf(stderr, "sensor-sim: %s\n", error.c_str());
    ExitChild(2);
  }
  w.realtime = opt.realtime;
  w.console_out_fd = opt.console_out_fd;
  w.console_in_fd = opt.console_in_fd;
  w.reset_cause = c.state.next_reset_cause;
  w.start_us = w.now_us;
  ArmScenario(scenario, &w, run_start, wake_index);
  if (opt.trace) w.trace.Open(opt.state_dir, kTraceLayout);
  c.outcome.reset_cause = w.reset_cause;
  c.outcome.start_us = w.now_us;
  c.outcome.wake_flags = w.coproc.regs.wake_flags;
  c.outcome.backoff_before = w.coproc.regs.backoff;
  w.trace.Note(w.now_us, "start " + std::to_string(wake_index) + ", reset cause " +
                             std::to_string(w.reset_cause));
  w.trace.ChipAwake(w.now_us, true);
  w.energy.table = scenario.power;
  w.energy.Start(w.now_us);
  w.energy.Set(w.now_us, kPowerCpu, true);
  w.on_end = [](CoreWorld& world, WakeEnd end) { FinishChild(static_cast<World&>(world), end); };
  SetCurrent(&w);
  if (opt.debug_wake == wake_index) WaitForDebugger(wake_index);
  ApplicationStart();
}

}  // namespace

uint64_t SleepUntilWake(World* w, uint32_t wake_count) {
  w->watchdog_running = false;  // the watchdog stops in hibernation
  const uint64_t sleep_us = uint64_t{wake_count} * kUsPerS / kWakeClockHz;
  uint64_t wake_at = w->now_us + sleep_us;
  if (w->coproc.regs.wake_flags != 0 && w->now_us + kLateWakeUs < wake_at)
    wake_at = w->now_us + kLateWakeUs;
  w->coproc.wake_requested = false;
  // Step from event to event; the co-processor's wake line ends the sleep.
  while (w->HasEventBefore(wake_at)) {
    w->RunNextEvent();
    if (w->coproc.wake_requested) {
      wake_at = w->now_us;
      w->trace.Note(w->now_us, "woken by the co-processor");
      break;
    }
  }
  w->AdvanceTo(wake_at);
  return wake_at;
}

std::string FormatSummary(const WakeSummary& s) {
  const WakeOutcome& o = s.outcome;
  const uint64_t next_s = (o.next_start_us - o.end_us + kUsPerS / 2) / kUsPerS;
  char buf[256];
  snprintf(buf, sizeof(buf),
           "wake %d: reset cause %u, next wake in %" PRIu64 " s, backoff %u (%s at %s s), "
           "awake %s s, %s mC",
           s.index, o.reset_cause, next_s, o.backoff, WakeEndName(o.end), FormatTime(o.end_us).c_str(),
           FormatFixed(o.end_us - o.start_us, 1000000, 3).c_str(),
           FormatFixed(s.charge_fc, 1000000000000, 1).c_str());
  return buf;
}

bool RunDevice(const RunOptions& opt, std::vector<WakeSummary>* wakes, std::string* error,
               PowerTable* power) {
  Scenario scenario;
  if (!opt.scenario_path.empty() && !LoadScenario(opt.scenario_path, &scenario, error)) return false;

  // Set-up once, at the start of the run.
  uint64_t run_start = 0;
  {
    World w;
    DeviceState state;
    bool created = false;
    if (!LoadState(opt.state_dir, &w, &state, &created, error)) return false;
    if (opt.power_on) state.next_reset_cause = 0;
    if (!ApplySetup(scenario, &w, error)) return false;
    for (const auto& [host, ep] : opt.servers.hosts) w.net_hosts.hosts[host] = ep;
    if (!SaveState(opt.state_dir, w, state, error)) return false;
    run_start = w.now_us;
    if (opt.trace && !Trace::Create(opt.state_dir, run_start, kTraceLayout)) {
      *error = "cannot create the trace files in " + opt.state_dir;
      return false;
    }
  }

  if (power) *power = scenario.power;
  // The wakes are kept only for those who asked: every fork copies what
  // this process holds, so it must not grow with the run.
  const bool keep_wakes = wakes || !opt.energy_path.empty();
  std::vector<WakeSummary> run;
  RunEnergy totals;
  // Each wake's process is forked while the wake before it runs, and waits
  // for its turn.
  auto fork_wake = [&](int i, WaitingChild* c) {
    return ForkWaitingChild([&opt, &scenario, run_start, i](int fd) {
      RunChild(opt, scenario, run_start, i, fd);
    }, c, error, [] { ChildWorld(); });
  };
  WaitingChild next;
  if (!fork_wake(1, &next)) return false;
  for (int i = 1; i <= opt.wakes; ++i) {
    WaitingChild current = next;
    next = WaitingChild{};
    WakeSummary summary;
    summary.index = i;
    const bool started = StartWaitingChild(&current);
    const bool forked = i == opt.wakes || fork_wake(i + 1, &next);
    if (!started || !FinishWaitingChild(&current, &summary.outcome, sizeof(summary.outcome), true)) {
      CancelWaitingChild(&current);
      CancelWaitingChild(&next);
      if (forked) *error = "start " + std::to_string(i) + " of the firmware did not end cleanly";
      return false;
    }
    summary.charge_fc = WakeChargeFc(summary.outcome.energy, scenario.power);
    AddToRun(&totals, summary);
    if (keep_wakes) run.push_back(summary);
    if (opt.summary) {
      fprintf(opt.summary, "%s\n", FormatSummary(summary).c_str());
      fflush(opt.summary);
    }
    if (!forked) return false;  // *error says why
    if (summary.outcome.end == WakeEnd::kHalted ||
        (opt.for_us && summary.outcome.next_start_us >= run_start + opt.for_us)) {
      CancelWaitingChild(&next);
      break;
    }
  }
  ReapEndingChild();
  if (opt.summary && totals.span_us > 0) {
    fprintf(opt.summary, "%s\n", FormatRunEnergy(totals, scenario.power).c_str());
    fflush(opt.summary);
  }
  if (!opt.energy_path.empty() && !WriteEnergyJson(opt.energy_path, run, scenario.power, error))
    return false;
  if (wakes) wakes->insert(wakes->end(), run.begin(), run.end());
  return true;
}

}  // namespace sim
