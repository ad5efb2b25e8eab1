// The wake cycle: back-off and next-wake rules, each reset cause, the
// power-on steps and the failed-hibernation path.
#include <cmath>
#include <regex>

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
      {"zero sleep wakes at once", 0, 0, 0, 0, 0, 1, false, false},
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
    int32_t rc;
    uint32_t time;
    const char* errors;
  };
  const Case cases[] = {
      {0, 0, 5003, ""},
      {2, 0, 5003, "Could not read presence on i2c, trying again;"},
      {4, -1, 0, "Could not read presence on i2c, trying again;Could not read I2C;"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failing_transfers);
    world.bus.timeouts_left[0x4B] = c.failing_transfers;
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
  world.coproc.ChangePresence(world.now_us, 1);
  PresenceEvent ev = {};
  EXPECT_EQ(ReadPresenceEvent(&ev), 0);
  EXPECT_EQ(ev.present, 1);
  EXPECT_EQ(ev.time, world.coproc.regs.presence_time);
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
  struct Case {
    const char* version;
    size_t version_reads;
  };
  for (const Case& c : {Case{"0.10.5.4", 1}, Case{"0.10.5.3", 2}, Case{"1.10.5.4", 2}}) {
    SCOPED_TRACE(c.version);
    const auto r = RunWakes(NewStateDir(), 1, std::string("set coproc.version ") + c.version + "\n");
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(Count(r.console, std::string("Msp version: ") + c.version), c.version_reads) << r.console;
    EXPECT_EQ(Count(r.console, "Checking msp version"), 1u);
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
  EXPECT_EQ(second.find("VORLA"), std::string::npos);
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
  const std::string dir = NewStateDir();
  const auto r = RunWakes(dir, 2, "wake 1 hibernate-fails\n");
  ASSERT_TRUE(r.ok) << r.error;
  ASSERT_EQ(r.wakes.size(), 2u);
  const auto& first = r.wakes[0].outcome;
  EXPECT_EQ(first.end, sim::WakeEnd::kWatchdog);
  // The task ends soon after the request; 30 s later the watchdog bites.
  EXPECT_GE(first.end_us - first.start_us, 30 * sim::kUsPerS);
  EXPECT_LT(first.end_us - first.start_us, 32 * sim::kUsPerS);
  EXPECT_TRUE(std::regex_search(
      r.console, std::regex("Bye\nBye..\n\n\rERROR: main:[0-9]+:: Hibernate failed: 67246339\r\n"
                            "Module: 0x100, type: 0x2, code: 0x1903 \r\n"
                            "bye\nbye...\r\n")))
      << r.console;
  EXPECT_EQ(r.wakes[1].outcome.reset_cause, 1u);
  const std::string second = r.console.substr(r.console.find("bye\nbye..."));
  EXPECT_NE(second.find("Wake up\r\nWatchdog reset\r\n"), std::string::npos) << second;
  EXPECT_EQ(r.wakes[1].outcome.end, sim::WakeEnd::kHibernate);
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
