/*
 * Keeps a simulated board's virtual clock and moves it through a time-ordered queue of callbacks.
 * AdvanceTo fires the due events, then sets the clock to its target, unless the watchdog deadline
 * comes first and ends the run through EndWake. In realtime mode the host thread sleeps until the
 * matching wall time before the clock moves. GPIO writes are stamped with the same clock and
 * passed to the device models. SetCurrent must be given a world before Current is used.
 */
#include "world.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace sim {

namespace {
World* g_current = nullptr;

uint64_t WallUs() {
  using namespace std::chrono;
  return static_cast<uint64_t>(
      duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count());
}
}  // namespace

const char* WakeEndName(WakeEnd end) {
  switch (end) {
    case WakeEnd::kNone: return "running";
    case WakeEnd::kHibernate: return "hibernate";
    case WakeEnd::kWatchdog: return "watchdog";
    case WakeEnd::kHalted: return "halted";
  }
  return "?";
}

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

void World::Schedule(uint64_t t_us, std::function<void()> fn) {
  events_.emplace(t_us, std::move(fn));
}

bool World::HasEventBefore(uint64_t t_us) const {
  return !events_.empty() && events_.begin()->first <= t_us;
}

void World::RunNextEvent() {
  if (!events_.empty()) FireDueEvents(events_.begin()->first);
}

void World::FireDueEvents(uint64_t up_to) {
  while (!events_.empty() && events_.begin()->first <= up_to) {
    // The entry leaves the queue before its callback runs, so the callback may schedule more; one
    // due by up_to still fires in this loop.
    auto node = events_.extract(events_.begin());
    if (node.key() > now_us) {
      RealtimeSleepUntil(node.key());
      now_us = node.key();
    }
    node.mapped()();
  }
}

void World::RealtimeSleepUntil(uint64_t t_us) {
  if (!realtime) return;
  if (!anchored_) {
    wall_anchor_us_ = WallUs();
    virt_anchor_us_ = now_us;
    anchored_ = true;
  }
  // With anchors of wall 5000 and virtual 1000, a t_us of 1600 maps to wall 5600. Fixed anchors
  // keep sleep overshoot from adding up.
  const uint64_t wall_target = wall_anchor_us_ + (t_us - virt_anchor_us_);
  const uint64_t wall_now = WallUs();
  if (wall_target > wall_now)
    std::this_thread::sleep_for(std::chrono::microseconds(wall_target - wall_now));
}

void World::AdvanceTo(uint64_t t_us) {
  if (t_us < now_us) t_us = now_us;
  if (watchdog_running) {
    const uint64_t deadline = watchdog_kicked_us + watchdog_timeout_us;
    // An equal time counts as expired: kicked at 2000 with timeout 500, a target of 2500 trips.
    if (deadline <= t_us) {
      FireDueEvents(deadline);
      RealtimeSleepUntil(deadline);
      now_us = deadline;
      trace.Note(now_us, "watchdog expired");
      EndWake(WakeEnd::kWatchdog);
    }
  }
  FireDueEvents(t_us);
  RealtimeSleepUntil(t_us);
  now_us = t_us;
}

void World::Advance(uint64_t us) { AdvanceTo(now_us + us); }

void World::EndWake(WakeEnd end) {
  // The handler must not return; if it does, or none is set, the abort below keeps the noreturn
  // promise.
  if (on_end) on_end(*this, end);
  fprintf(stderr, "sim: firmware stopped (%s) with no end handler\n", WakeEndName(end));
  abort();
}

int World::Level(int pin) const {
  auto it = gpio.find(pin);
  return it == gpio.end() || !it->second.output ? 0 : it->second.level;
}

void World::SetLevel(int pin, int level) {
  GpioLine& l = gpio[pin];
  // Level gives 0 until the line is an output, so a first write of 0 is no change.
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
