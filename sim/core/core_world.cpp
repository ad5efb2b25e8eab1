/*
 * Moves a virtual microsecond clock forward through a time-ordered queue of callbacks. AdvanceTo
 * checks the watchdog deadline first, then fires due events, then sets the clock to its target. In
 * realtime mode the clock moves only after a sleep has let wall time catch up, and console input
 * that comes meanwhile goes to ConsolePump. Watchdog expiry and a flash power cut leave through
 * EndWake.
 */
#include "core_world.h"

#include <poll.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "console.h"

namespace sim {

namespace {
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
    case WakeEnd::kReboot: return "reboot";
    case WakeEnd::kPowerCut: return "power cut";
  }
  return "?";
}

CoreWorld::CoreWorld() {
  // A power cut at a flash operation ends the run there: the chip stops.
  flash.on_power_cut = [this] {
    trace.Note(now_us, "power cut at flash operation " + std::to_string(flash.operations()));
    EndWake(WakeEnd::kPowerCut);
  };
}

void CoreWorld::Schedule(uint64_t t_us, std::function<void()> fn) {
  // Events with equal times keep the order in which they were scheduled.
  events_.emplace(t_us, std::move(fn));
}

uint64_t CoreWorld::NextEventUs() const {
  return events_.empty() ? UINT64_MAX : events_.begin()->first;
}

bool CoreWorld::HasEventBefore(uint64_t t_us) const {
  return !events_.empty() && events_.begin()->first <= t_us;
}

void CoreWorld::RunNextEvent() {
  if (!events_.empty()) FireDueEvents(events_.begin()->first);
}

void CoreWorld::FireDueEvents(uint64_t up_to) {
  while (!events_.empty() && events_.begin()->first <= up_to) {
    // Taken out of the queue before it runs, so the callback can schedule more; those due by up_to
    // fire in this same loop.
    auto node = events_.extract(events_.begin());
    // An event scheduled in the past fires late, without turning the clock back.
    if (node.key() > now_us) {
      RealtimeSleepUntil(node.key());
      now_us = node.key();
    }
    node.mapped()();
  }
}

void CoreWorld::RealtimeSleepUntil(uint64_t t_us) {
  if (!realtime) return;
  if (!anchored_) {
    wall_anchor_us_ = WallUs();
    virt_anchor_us_ = now_us;
    anchored_ = true;
  }
  // With anchors wall 5000 and virtual 1000, a target of 4000 is due at wall 8000.
  const uint64_t wall_target = wall_anchor_us_ + (t_us - virt_anchor_us_);
  while (true) {
    const uint64_t wall_now = WallUs();
    if (wall_target <= wall_now) return;
    if (console_in_fd < 0) {
      std::this_thread::sleep_for(std::chrono::microseconds(wall_target - wall_now));
      return;
    }
    // Sleep, but take what comes in on the console at the moment it comes.
    pollfd p{console_in_fd, POLLIN, 0};
    // Rounded up: 1 us left gives 1 ms, where 0 would make poll spin.
    const int wait_ms = static_cast<int>((wall_target - wall_now + 999) / 1000);
    const int ready = poll(&p, 1, wait_ms);
    if (ready == 1 && (p.revents & (POLLHUP | POLLERR))) {
      // Nobody on the other end: nothing will come.
      const uint64_t after = WallUs();
      if (wall_target > after) std::this_thread::sleep_for(std::chrono::microseconds(wall_target - after));
      return;
    }
    if (ready == 1 && (p.revents & POLLIN)) {
      // Arrival in virtual time, held between now_us and the target.
      uint64_t at = virt_anchor_us_ + (WallUs() - wall_anchor_us_);
      if (at > t_us) at = t_us;
      if (at < now_us) at = now_us;
      ConsolePump(*this, at);
      continue;
    }
  }
}

void CoreWorld::AdvanceTo(uint64_t t_us) {
  if (t_us < now_us) t_us = now_us;
  if (watchdog_running) {
    const uint64_t deadline = watchdog_kicked_us + watchdog_timeout_us;
    // A deadline equal to the target counts as expired; events due by then still fire first.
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

void CoreWorld::Advance(uint64_t us) { AdvanceTo(now_us + us); }

void CoreWorld::EndWake(WakeEnd end) {
  if (on_end) on_end(*this, end);
  fprintf(stderr, "sim: firmware stopped (%s) with no end handler\n", WakeEndName(end));
  abort();
}

}  // namespace sim
