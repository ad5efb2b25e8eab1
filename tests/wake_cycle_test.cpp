// The wake cycle: back-off and next-wake rules, each reset cause, the
// power-on steps and the failed-hibernation path.
#include <cmath>
#include <cstring>
#include <regex>

#include "build_settings.h"
#include "main.h"
#include "server_actions_sensor.h"
#include "sim_fixture.h"

namespace {

using testing_support::BoardTest;
using testing_support::Count;
using testing_support::NewStateDir;
using testing_support::ReadFile;
using testing_support::RunWakes;

class WakeRulesTest : public BoardTest {};

TEST_F(WakeRulesTest, BackoffAndWakeCountTable) {
  constexpr int32_t kFloor = static_cast<int32_t>(build::kMinSleepS);
  static_assert(kFloor >= 2, "the cases below need a floor above 1 s");
  constexpr uint32_t kFloorCount = static_cast<uint32_t>(kFloor) * 32768u + 1;
  struct Case {
    const char* name;
    uint8_t counter_in;
    int32_t result;
    int32_t plan_sleep;
    uint8_t counter_out;
    int32_t sleep;
    uint32_t count;
    bool forcing;
    bool clamped;
  };
  const Case cases[] = {
      {"counter 10 and a failure stays at 10", 10, -1, 0, 10, 30720, 30720u * 32768u + 1, true, false},
      // The register holds up to 15; past the schedule's end the longest
      // back-off applies.
      {"counter 13 from the register", 13, -1, 0, 13, 30720, 30720u * 32768u + 1, true, false},
      {"first failure sleeps one minute", 0, -2, 0, 1, 60, 60u * 32768u + 1, true, false},
      {"counter 3 and a failure", 3, -1, 0, 4, 480, 480u * 32768u + 1, true, false},
      {"success clears the counter", 7, 0, 300, 0, 300, 300u * 32768u + 1, false, false},
      {"longest sleep without clamp", 0, 0, 131071, 0, 131071, 131071u * 32768u + 1, false, false},
      {"131072 s clamps", 0, 0, 131072, 0, 131072, 0xFFFF8001u, false, true},
      // A server's 0 or 1 s (and a plan never obtained, which leaves 0) is
      // raised to the floor; the floor itself and anything above stand.
      {"zero sleep is raised to the floor", 0, 0, 0, 0, kFloor, kFloorCount, false, false},
      {"one second is raised to the floor", 0, 0, 1, 0, kFloor, kFloorCount, false, false},
      {"just under the floor", 0, 0, kFloor - 1, 0, kFloor, kFloorCount, false, false},
      {"the floor itself", 0, 0, kFloor, 0, kFloor, kFloorCount, false, false},
      {"just over the floor", 0, 0, kFloor + 1, 0, kFloor + 1, kFloorCount + 32768u, false, false},
      {"negative sleep clamps", 0, 0, -5, 0, -5, 0xFFFF8001u, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint8_t counter = NextBackoff(c.counter_in, c.result);
    EXPECT_EQ(counter, c.counter_out);
    const int32_t sleep = ChooseSleep(counter, c.plan_sleep);
    EXPECT_EQ(sleep, c.sleep);
    EXPECT_EQ(WakeCount(sleep), c.count);
    const std::string console = TakeConsole();
    EXPECT_EQ(Count(console, "Forcing Hibernate, next wakeup in " + std::to_string(c.sleep) + "\r\n"),
              c.forcing ? 1u : 0u)
        << console;
    EXPECT_EQ(std::regex_search(console, std::regex("ERROR: main:[0-9]+:: Max sleep duration reached\r\n")),
              c.clamped)
        << console;
  }
}

TEST_F(WakeRulesTest, EveryBackoffCounterHasItsForcedSleep) {
  // Minutes by counter; the register holds up to 15, past the schedule the
  // longest entry applies.
  constexpr uint32_t kMinutes[16] = {0, 1, 2, 4, 8, 16, 32, 64, 128, 256, 512,
                                     512, 512, 512, 512, 512};
  for (uint8_t counter = 0; counter < 16; ++counter) {
    SCOPED_TRACE("counter " + std::to_string(counter));
    const int32_t sleep = ChooseSleep(counter, 777);
    EXPECT_EQ(sleep, counter == 0 ? 777 : static_cast<int32_t>(kMinutes[counter] * 60));
    EXPECT_EQ(Count(TakeConsole(), "Forcing Hibernate, next wakeup in "), counter == 0 ? 0u : 1u);
  }
}

TEST_F(WakeRulesTest, LedPatternShowsTheSessionResult) {
  EXPECT_EQ(ResultLedPattern(0), 8);
  EXPECT_EQ(ResultLedPattern(-2), 4);
  EXPECT_EQ(ResultLedPattern(-1), 12);
  EXPECT_EQ(ResultLedPattern(0x04020A02), 12);
}

TEST_F(WakeRulesTest, PresenceEventReadRetriesOnceAndDelaysAbsence) {
  world.coproc.SetClock(world.now_us, 5000);
  world.coproc.ChangePresence(world.now_us, 0);  // absent since clock 5000
  struct Case {
    int failing_transfers;
    bool clock_silent;  // the clock register alone does not answer
    int32_t rc;
    uint32_t time;
    const char* errors;
  };
  const Case cases[] = {
      {0, false, 0, 5003, ""},
      {2, false, 0, 5003, "Could not read presence on i2c, trying again;"},
      {4, false, -1, 0, "Could not read presence on i2c, trying again;Could not read I2C;"},
      {0, true, -1, 0, "Could not read rtc on msp;"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.failing_transfers) + (c.clock_silent ? ", clock silent" : ""));
    world.bus.timeouts_left[0x4B] = c.failing_transfers;
    world.bus.silent_registers.clear();
    if (c.clock_silent) world.bus.silent_registers.insert({0x4B, 0x07});
    const uint64_t kicked_before = world.watchdog_kicked_us;
    world.Advance(sim::kUsPerMs);
    PresenceEvent ev = {9, 0};
    EXPECT_EQ(ReadPresenceEvent(&ev), c.rc);
    EXPECT_GT(world.watchdog_kicked_us, kicked_before);
    if (c.rc == 0) {
      EXPECT_EQ(ev.present, 0);
      EXPECT_EQ(ev.time, c.time);
    }
    std::string errors;
    const std::string console = TakeConsole();
    std::smatch m;
    std::string rest = console;
    while (std::regex_search(rest, m, std::regex("ERROR: server_actions_sensor:[0-9]+:: ([^\r]*)\r\n"))) {
      errors += m[1].str() + ";";
      rest = m.suffix();
    }
    EXPECT_EQ(errors, c.errors) << console;
  }
  // Present: the time is the change's own.
  world.bus.silent_registers.clear();
  world.coproc.ChangePresence(world.now_us, 1);
  PresenceEvent ev = {};
  EXPECT_EQ(ReadPresenceEvent(&ev), 0);
  EXPECT_EQ(ev.present, 1);
  EXPECT_EQ(ev.time, world.coproc.regs.presence_time);
}

// What the first steps of a cycle hand to the server session: the display
// list (action 10 for each presence report the cycle queues) and the
// presence event, by reset cause, back-off counter and wake flags.
TEST_F(WakeRulesTest, TheDisplayListHandedToTheSession) {
  struct Case {
    const char* name;
    uint32_t cause;
    uint8_t backoff;
    uint8_t flags;
    bool presence_silent;  // the presence register does not answer
    bool flags_fail;       // the wake-flag read fails
    uint32_t display;      // entries, each action 10
    uint8_t present;
    uint32_t time;
    std::vector<std::string> lines;
    uint8_t sensed = 1;    // what the co-processor senses (since clock 7000)
    bool unread = false;   // a due presence could not be read
  };
  const Case cases[] = {
      // Someone already there at power-on is reported as there.
      {"power-on", 0, 0, 0, false, false, 1, 1, 7000, {"Adding presence: true", "Wake up was not from msp"}},
      {"power-on, nobody there", 0, 0, 0, false, false, 1, 0, 0, {"Adding presence: false"}, 0},
      {"power-on, presence unreadable", 0, 0, 0, true, false, 1, 0, 0,
       {"Could not read presence", "Adding presence: false"}},
      {"back-off wake", 16, 3, 0, false, false, 1, 1, 7000, {"Backoff detected: 3", "Wake up was not from msp"}},
      {"back-off wake, presence unreadable", 16, 3, 0, true, false, 0, 0xEE, 0, {"Could not read presence"}, 1, true},
      {"presence wake", 16, 0, 1, false, false, 1, 1, 7000, {"Wake up for presence", "New presence status: 1 at 7000"}},
      {"back-off and presence", 16, 2, 1, false, false, 2, 1, 7000, {"Backoff detected: 2", "New presence status: 1 at 7000"}},
      {"power-on, back-off and presence", 0, 1, 1, false, false, 3, 1, 7000, {"Adding presence: true", "Backoff detected: 1"}},
      {"full measure only", 16, 0, 2, false, false, 0, 0xEE, 0, {"Wake up for full measure"}},
      {"undefined bit only", 1, 0, 0x08, false, false, 0, 0xEE, 0, {"Watchdog reset", "Wake up was not from msp"}},
      {"undefined bit and watchdog", 16, 0, 0x0C, false, false, 0, 0xEE, 0, {"Wake up for msp watchdog"}},
      {"wake flags unreadable", 16, 0, 0, false, true, 1, 1, 7000,
       {"Wake up for presence", "Wake up for full measure", "Wake up for msp watchdog"}},
      {"presence unreadable", 16, 0, 1, true, false, 0, 0xEE, 0, {"Could not read presence"}, 1, true},
      // Flags that could not be read are taken as set, but say nothing of a
      // change: the presence read failing then is no lost change.
      {"wake flags and presence unreadable", 16, 0, 0, true, true, 0, 0xEE, 0,
       {"Could not read presence"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    world.coproc.SetClock(world.now_us, 7000);
    world.coproc.ChangePresence(world.now_us, c.sensed);
    world.coproc.regs.wake_flags = c.flags;
    world.coproc.regs.backoff = c.backoff;
    world.reset_cause = c.cause;
    world.bus.silent_registers.clear();
    if (c.presence_silent) world.bus.silent_registers.insert({0x4B, 0x09});
    if (c.flags_fail) world.bus.silent_registers.insert({0x4B, 0x0A});
    WakeState state;
    memset(&state, 0, sizeof(state));
    state.presence = {0xEE, 0};
    PrepareWake(&state);
    const std::string console = Console();

    EXPECT_EQ(state.reset_cause, c.cause);
    EXPECT_EQ(state.backoff, c.backoff);
    // The tag power and aux lines stay up for the rest of the cycle.
    EXPECT_EQ(world.Level(16), 1);
    EXPECT_EQ(world.Level(10), 1);
    EXPECT_EQ(state.plan.display_count, c.display) << console;
    for (uint32_t i = 0; i < state.plan.display_count && i < kMaxActions; ++i)
      EXPECT_EQ(state.plan.display_actions[i], 10);
    EXPECT_EQ(state.plan.server_count, 0u);
    EXPECT_EQ(state.plan.sleep_duration_s, 0);
    EXPECT_EQ(state.presence_unread, c.unread);
    EXPECT_EQ(state.presence.present, c.present);
    if (c.present != 0xEE) {
      EXPECT_EQ(static_cast<uint32_t>(state.presence.time), c.time);
    }
    for (const std::string& line : c.lines) EXPECT_NE(console.find(line + "\r\n"), std::string::npos) << line << "\n" << console;
    const bool not_from_msp = (c.flags & 0x07) == 0 && !c.flags_fail;
    EXPECT_EQ(Count(console, "Wake up was not from msp\r\n"), not_from_msp ? 1u : 0u) << console;
    world.Advance(sim::kUsPerS);
  }
}

// --- whole wakes ---------------------------------------------------------------

TEST(WakeCycleTest, PowerOnRunsTheStepsInOrder) {
  const std::string dir = NewStateDir();
  const auto r = RunWakes(dir, 1);
  ASSERT_TRUE(r.ok) << r.error;
  const std::string& c = r.console;
  const char* order[] = {"Wake up\r\n",
                         "\n\r\r\t\t *************************************************\r\n",
                         "\t\t      VORLA Application - sensor hw2.5 v1.3.2.152\r\n",
                         "\t\t *************************************************\n\n\r\r",
                         "Power on\r\n",
                         "Reseting uc\r\n",
                         "Checking msp version\r\n",
                         "Msp version: 0.10.5.4\r\n",
                         "Kikoo\r\n",
                         "Adding presence: false\r\n",
                         "Serial Number = 045349",
                         "Temperature: ",
                         "Wake up was not from msp\r\n",
                         "Connection to wifi failed\r\n",
                         "Forcing Hibernate, next wakeup in 60\r\n",
                         "Going to hibernate, next wake up in 60 second,\r\n",
                         "Bye\nBye..\n\n\r"};
  size_t pos = 0;
  for (const char* step : order) {
    const size_t at = c.find(step, pos);
    ASSERT_NE(at, std::string::npos) << "missing or out of order: " << step << "\n" << c;
    pos = at;
  }
  EXPECT_EQ(Count(c, "Watchdog reset"), 0u);
  ASSERT_EQ(r.wakes.size(), 1u);
  EXPECT_EQ(r.wakes[0].outcome.reset_cause, 0u);
  EXPECT_EQ(r.wakes[0].outcome.wake_count, 60u * 32768u + 1);
  EXPECT_EQ(r.wakes[0].outcome.backoff, 1);

  // 200 ms, then the 500 ms listening window of the service link, then the
  // co-processor reset; the failed Wi-Fi join is shown with LED pattern 4.
  const std::string trace = ReadFile(dir + "/trace.log");
  EXPECT_NE(trace.find("0.700000 uart0 tx \"Reseting uc\\r\\n\""), std::string::npos) << trace;
  EXPECT_NE(ReadFile(dir + "/coproc.log").find("leds 4"), std::string::npos);
}

TEST(WakeCycleTest, CoprocessorVersionDecidesTheUpdate) {
  // Matching version: no update. Another version, or none readable: one
  // update, then the version is read again (the carried one, where the
  // register can be read at all).
  struct Case {
    const char* scenario;
    const char* first_read;
    size_t updates;
    bool carried_read_back;
  };
  const Case cases[] = {
      {"set coproc.version 0.10.5.4\n", "Msp version: 0.10.5.4\r\n", 0, false},
      {"set coproc.version 0.10.5.3\n", "Msp version: 0.10.5.3\r\n", 1, true},
      {"set coproc.version 1.10.5.4\n", "Msp version: 1.10.5.4\r\n", 1, true},
      {"set coproc.erased yes\n", "Could not write: 67242498\r\n", 1, true},  // silent part
      {"at 0 i2c silent-register 0x4B 0x00\n", "Could not write: 67242498\r\n", 1, false},
      // The index write goes through (at 905 ms), the read 3 ms later times out.
      {"at 906ms i2c timeout 0x4B 1\n", "msp version: 67242499\r\n", 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scenario);
    const std::string dir = NewStateDir();
    const auto r = RunWakes(dir, 1, c.scenario);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(Count(r.console, "Checking msp version"), 1u);
    // The first read comes between the check and its closing line.
    const size_t check = r.console.find("Checking msp version");
    EXPECT_LT(r.console.find(c.first_read, check), r.console.find("Kikoo", check)) << r.console;
    EXPECT_EQ(Count(r.console, "Updating msp to 0.10.5.4"), c.updates) << r.console;
    EXPECT_EQ(Count(r.console, "Wrote msp successfully"), c.updates);
    EXPECT_EQ(Count(ReadFile(dir + "/trace.log"), "i2c  W 0x4b [00]"), 1 + c.updates);
    if (c.carried_read_back) {
      EXPECT_NE(r.console.find("Msp version: 0.10.5.4\r\n", r.console.find("Wrote msp successfully")),
                std::string::npos) << r.console;
    }
  }
}

TEST(WakeCycleTest, HibernationExitAndUnknownCause) {
  // Second start is a hibernation exit; in a second device, the first start
  // reports cause 17, which takes no power-on step and shows no LED result.
  const std::string dir = NewStateDir();
  auto r = RunWakes(dir, 2);
  ASSERT_TRUE(r.ok) << r.error;
  ASSERT_EQ(r.wakes.size(), 2u);
  EXPECT_EQ(r.wakes[1].outcome.reset_cause, 16u);
  const std::string second = r.console.substr(r.console.find("Wake up", 10));
  EXPECT_NE(second.find("Hibernate exit\r\n"), std::string::npos);
  EXPECT_EQ(second.find("Power on"), std::string::npos);
  EXPECT_EQ(second.find("VORLA Application"), std::string::npos);
  EXPECT_NE(second.find("Backoff detected: 1"), std::string::npos);
  EXPECT_NE(second.find("Forcing Hibernate, next wakeup in 120\r\n"), std::string::npos);
  EXPECT_EQ(Count(ReadFile(dir + "/coproc.log"), "leds"), 1u);  // power-on only

  const std::string dir17 = NewStateDir();
  r = RunWakes(dir17, 1, "wake 1 reset-cause 17\n");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_NE(r.console.find("Unknown power on cause: 17\r\n"), std::string::npos) << r.console;
  EXPECT_EQ(r.console.find("Power on"), std::string::npos);
  EXPECT_EQ(r.console.find("Reseting uc"), std::string::npos);
  EXPECT_EQ(r.wakes[0].outcome.backoff, 1);
  EXPECT_EQ(ReadFile(dir17 + "/coproc.log").find("leds"), std::string::npos);
}

TEST(WakeCycleTest, FailedHibernationEndsInWatchdogReset) {
  // The failed request comes in a wake after a hibernation exit: the chip
  // then records the watchdog on top of that cause unless the firmware
  // cleared it, and the next start would read 17.
  const std::string dir = NewStateDir();
  const auto r = RunWakes(dir, 3, "wake 2 hibernate-fails\n");
  ASSERT_TRUE(r.ok) << r.error;
  ASSERT_EQ(r.wakes.size(), 3u);
  const auto& failed = r.wakes[1].outcome;
  EXPECT_EQ(failed.reset_cause, 16u);
  EXPECT_EQ(failed.end, sim::WakeEnd::kWatchdog);
  EXPECT_TRUE(failed.record.task_ended);
  // The task ends soon after the request (the wake itself, with two failed
  // scans for the network, takes some 7 s); 30 s later the watchdog bites.
  EXPECT_GE(failed.end_us - failed.start_us, 30 * sim::kUsPerS);
  EXPECT_LT(failed.end_us - failed.start_us, 40 * sim::kUsPerS);
  EXPECT_TRUE(std::regex_search(
      r.console, std::regex("Bye\nBye..\n\n\rERROR: main:[0-9]+:: Hibernate failed: 67246339\r\n"
                            "Module: 0x100, type: 0x2, code: 0x1903 \r\n"
                            "bye\nbye...\r\n")))
      << r.console;
  EXPECT_EQ(r.wakes[2].outcome.reset_cause, 1u);
  const std::string third = r.console.substr(r.console.find("bye\nbye..."));
  EXPECT_NE(third.find("Wake up\r\nWatchdog reset\r\n"), std::string::npos) << third;
  EXPECT_EQ(r.wakes[2].outcome.end, sim::WakeEnd::kHibernate);
  EXPECT_FALSE(r.wakes[2].outcome.record.task_ended);
}

// A chip that ignores hibernation requests from some time on, until told
// otherwise: every start ends in a watchdog reset, also in a later run of the
// same device, until the requests are taken again.
TEST(WakeCycleTest, HibernationRefusedFromATimeOnLastsUntilItWorksAgain) {
  const std::string dir = NewStateDir();
  const auto first = RunWakes(dir, 2, "at 30s hibernation fails\n");
  ASSERT_TRUE(first.ok) << first.error;
  ASSERT_EQ(first.wakes.size(), 2u);
  EXPECT_EQ(first.wakes[0].outcome.end, sim::WakeEnd::kHibernate);
  EXPECT_EQ(first.wakes[1].outcome.end, sim::WakeEnd::kWatchdog);
  const auto later = RunWakes(dir, 1);
  ASSERT_TRUE(later.ok) << later.error;
  EXPECT_EQ(later.wakes[0].outcome.reset_cause, 1u);
  EXPECT_EQ(later.wakes[0].outcome.end, sim::WakeEnd::kWatchdog);
  const auto mended = RunWakes(dir, 1, "at 0 hibernation works\n");
  ASSERT_TRUE(mended.ok) << mended.error;
  EXPECT_EQ(mended.wakes[0].outcome.end, sim::WakeEnd::kHibernate);
}

// Whatever woke the device, the board stands the same way when the firmware
// asks to hibernate: nothing left powered or held that the chip's sleep
// would strand.
TEST(WakeCycleTest, TheBoardIsPutAwayBeforeEveryHibernation) {
  struct Case {
    const char* kind;
    const char* scenario;
    int wakes;       // the last of them is checked
    uint32_t sleep;  // seconds the wake count holds
  };
  const Case cases[] = {
      {"power-on", "", 1, 60},
      {"hibernation exit", "", 2, 120},
      {"watchdog", "wake 1 hibernate-fails\n", 2, 120},
      {"back-off", "set coproc.backoff 5\nwake 1 reset-cause 16\n", 1, 1920},
      {"presence flag", "set coproc.wake-flags 1\nwake 1 reset-cause 16\n", 1, 60},
      {"full-measure flag", "set coproc.wake-flags 2\nwake 1 reset-cause 16\n", 1, 60},
      {"co-processor watchdog flag", "set coproc.wake-flags 4\nwake 1 reset-cause 16\n", 1, 60},
      {"undefined flag", "set coproc.wake-flags 8\nwake 1 reset-cause 16\n", 1, 60},
      {"both causes", "wake 1 reset-cause 17\n", 1, 60},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    const auto r = RunWakes(NewStateDir(), c.wakes, c.scenario);
    ASSERT_TRUE(r.ok) << r.error;
    ASSERT_EQ(r.wakes.size(), static_cast<size_t>(c.wakes));
    const sim::WakeOutcome& o = r.wakes.back().outcome;
    const sim::HibernateCheck& h = o.at_hibernate;
    EXPECT_EQ(o.end, sim::WakeEnd::kHibernate);
    EXPECT_TRUE(h.requested);
    EXPECT_TRUE(h.i2c_released);
    EXPECT_TRUE(h.console_released);
    EXPECT_EQ(h.nfc_power, 0);
    EXPECT_EQ(h.aux, 0);
    EXPECT_EQ(h.power_state, 1u);  // low power
    EXPECT_FALSE(h.log_facility_up);
    EXPECT_TRUE(h.reset_cause_cleared);
    EXPECT_EQ(h.wake_count, c.sleep * 32768u + 1);
    EXPECT_EQ(o.wake_count, h.wake_count);
    // The firmware waited for the chip to go down instead of reporting a
    // failure first.
    EXPECT_EQ(Count(r.console.substr(r.console.rfind("Wake up\r\n")), "Hibernate failed"), 0u);
  }
}

TEST(WakeCycleTest, AWakeWithoutTheClimateSensorGoesOn) {
  const auto r = RunWakes(NewStateDir(), 1, "set climate.present absent\n");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_TRUE(std::regex_search(r.console, std::regex("ERROR: i2c_if:[0-9]+:: humidity\r\n"))) << r.console;
  EXPECT_EQ(r.console.find("Temperature: "), std::string::npos);
  EXPECT_NE(r.console.find("Going to hibernate, next wake up in 60 second,\r\n"), std::string::npos);
  EXPECT_EQ(r.wakes[0].outcome.end, sim::WakeEnd::kHibernate);
}

TEST(WakeCycleTest, TheSessionWarnsOfAMissingBatteryOnUsbPower) {
  struct Case {
    const char* battery;  // conversion words REF BAT
    int usb;
    bool warned;
  };
  const Case cases[] = {
      {"307 0", 1, true},    // no battery, on USB
      {"307 0", 0, false},
      {"307 512", 1, false},  // 3.0 V
      {"307 512", 0, false},
      {"307 17", 1, true},    // 0.0997 V
      {"307 18", 1, false},   // 0.1055 V
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.battery) + ", usb " + std::to_string(c.usb));
    const auto r = RunWakes(NewStateDir(), 1,
                            std::string("set coproc.battery-words ") + c.battery +
                                "\nset coproc.usb " + std::to_string(c.usb) + "\n");
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(std::regex_search(r.console,
                                std::regex("ERROR: server_actions_sensor:[0-9]+:: Sensor is switched "
                                           "off or without battery\r\n")),
              c.warned)
        << r.console;
  }
}

TEST(WakeCycleTest, SilentCoprocessorCountsAsBackoffTwoAndAllWakeFlags) {
  const auto r = RunWakes(NewStateDir(), 1, "at 0 i2c silent 0x4B on\n");
  ASSERT_TRUE(r.ok) << r.error;
  const std::string& c = r.console;
  EXPECT_TRUE(std::regex_search(c, std::regex("ERROR: main:[0-9]+:: Backoff detected: 2\r\n"))) << c;
  EXPECT_TRUE(std::regex_search(c, std::regex("ERROR: main:[0-9]+:: Could not read presence\r\n")));
  const size_t p = c.find("Wake up for presence\r\n");
  const size_t m = c.find("Wake up for full measure\r\n");
  const size_t w = c.find("Wake up for msp watchdog\r\n");
  ASSERT_NE(p, std::string::npos);
  ASSERT_NE(m, std::string::npos);
  ASSERT_NE(w, std::string::npos);
  EXPECT_LT(p, m);
  EXPECT_LT(m, w);
  // Counter 2 and a failed session: 3, so four minutes.
  EXPECT_NE(c.find("Forcing Hibernate, next wakeup in 240\r\n"), std::string::npos) << c;
  EXPECT_EQ(r.wakes[0].outcome.wake_count, 240u * 32768u + 1);
}

}  // namespace
