// Whole runs of the simulated device: several wakes, state kept between
// runs, presence changes over a day of virtual time, the traces, and the
// sensor-sim program itself.
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>

#include "sim_fixture.h"

namespace {

using testing_support::Count;
using testing_support::NewStateDir;
using testing_support::ReadFile;
using testing_support::RunWakes;

TEST(SensorSimTest, WakesBackOffAndStateOutlivesTheRun) {
  const std::string dir = NewStateDir();
  auto r = RunWakes(dir, 3);
  ASSERT_TRUE(r.ok) << r.error;
  ASSERT_EQ(r.wakes.size(), 3u);
  const uint32_t causes[] = {0, 16, 16};
  const uint8_t backoff[] = {1, 2, 3};
  const uint64_t sleeps[] = {60, 120, 240};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE("wake " + std::to_string(i + 1));
    const auto& o = r.wakes[i].outcome;
    EXPECT_EQ(o.reset_cause, causes[i]);
    EXPECT_EQ(o.backoff, backoff[i]);
    EXPECT_EQ(o.wake_count, sleeps[i] * 32768 + 1);
    EXPECT_EQ(o.next_start_us - o.end_us, (o.wake_count * sim::kUsPerS) / 32768);
    if (i > 0) {
      EXPECT_EQ(o.start_us, r.wakes[i - 1].outcome.next_start_us);
    }
  }
  EXPECT_EQ(Count(r.console, "Power on\r\n"), 1u);
  EXPECT_EQ(Count(r.console, "Hibernate exit\r\n"), 2u);

  // A second run continues the same device where it left off.
  const uint64_t resume = r.wakes[2].outcome.next_start_us;
  r = RunWakes(dir, 1);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.wakes[0].outcome.reset_cause, 16u);
  EXPECT_EQ(r.wakes[0].outcome.start_us, resume);
  EXPECT_EQ(r.wakes[0].outcome.backoff, 4);
  EXPECT_NE(r.console.find("Backoff detected: 3"), std::string::npos);

  // Putting the battery back in is a power-on; the co-processor keeps its
  // counter.
  r = RunWakes(dir, 1, "", /*power_on=*/true);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.wakes[0].outcome.reset_cause, 0u);
  EXPECT_NE(r.console.find("Power on\r\n"), std::string::npos);
}

TEST(SensorSimTest, PresenceChangesOverADayWakeTheDevice) {
  // The device fails its session every time and backs off up to 512
  // minutes; each presence change still wakes it at once.
  const std::string dir = NewStateDir();
  const auto r = RunWakes(dir, 20,
                          "set coproc.clock 1000\n"
                          "at 3h presence present\n"
                          "at 9h30m presence absent\n"
                          "at 17h presence present\n"
                          "at 23h59m presence absent\n");
  ASSERT_TRUE(r.ok) << r.error;
  struct Change {
    uint64_t at_s;
    int present;
    uint32_t reported_time;
  };
  const Change changes[] = {{3 * 3600, 1, 1000 + 3 * 3600},
                            {9 * 3600 + 1800, 0, 1000 + 9 * 3600 + 1800 + 3},
                            {17 * 3600, 1, 1000 + 17 * 3600},
                            {23 * 3600 + 59 * 60, 0, 1000 + 23 * 3600 + 59 * 60 + 3}};
  for (const Change& c : changes) {
    SCOPED_TRACE("change at " + std::to_string(c.at_s) + " s");
    bool woken = false;
    for (const auto& w : r.wakes) woken |= w.outcome.start_us == c.at_s * sim::kUsPerS;
    EXPECT_TRUE(woken);
    const std::string line = "Wake up for presence\r\nReading presence on uc\r\nNew presence status: " +
                             std::to_string(c.present) + " at " + std::to_string(c.reported_time) + "\r\n";
    EXPECT_EQ(Count(r.console, line), 1u) << line;
  }
  EXPECT_EQ(Count(r.console, "Wake up for presence"), 4u);
  EXPECT_GT(r.wakes.back().outcome.next_start_us, 24 * 3600 * sim::kUsPerS);
}

TEST(SensorSimTest, FaultsAimedAtOneRegisterLastAcrossStarts) {
  // Two index writes of the back-off register time out: one in each of the
  // first two wakes; the third reads it again.
  const auto r = RunWakes(NewStateDir(), 3, "at 0 i2c timeout-register 0x4B 0x0C 2\n");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(Count(r.console, "Could not read backoff: 1\r\n"), 2u) << r.console;
  EXPECT_EQ(r.wakes[2].outcome.backoff, 4);  // 2 after the failed read, then 3, then 4
}

TEST(SensorSimTest, TracesShowLinesAndTransfers) {
  const std::string dir = NewStateDir();
  const auto r = RunWakes(dir, 2);
  ASSERT_TRUE(r.ok) << r.error;
  const std::string vcd = ReadFile(dir + "/trace.vcd");
  EXPECT_NE(vcd.find("$timescale 1 us $end"), std::string::npos);
  EXPECT_NE(vcd.find("$var wire 1 ! gpio12 $end"), std::string::npos);
  EXPECT_NE(vcd.find("$enddefinitions $end"), std::string::npos);
  // The co-processor reset pulse at power-on: 0.700 s high, 0.705 s low.
  EXPECT_NE(vcd.find("#700000\n1!\n1\"\n#705000\n0!\n0\"\n"), std::string::npos) << vcd;
  // Time stamps never go backwards across the wakes of the run.
  uint64_t last = 0;
  std::smatch m;
  std::string rest = vcd;
  while (std::regex_search(rest, m, std::regex("\n#([0-9]+)\n"))) {
    const uint64_t t = std::stoull(m[1]);
    EXPECT_GE(t, last);
    last = t;
    rest = m.suffix();
  }
  EXPECT_GT(last, 60 * sim::kUsPerS);

  const std::string log = ReadFile(dir + "/trace.log");
  EXPECT_TRUE(std::regex_search(log, std::regex("i2c  W 0x4b \\[0c\\] ack\n"))) << log;
  EXPECT_TRUE(std::regex_search(log, std::regex("i2c  R 0x4b \\[01\\] ack\n")));  // back-off 1
  EXPECT_NE(log.find("uart0 tx \"Hibernate exit\\r\\n\""), std::string::npos);
}

// Runs the sensor-sim program with args; its standard output and standard
// error go to out and err. Returns its exit status (-1 if it did not exit).
int RunProgram(const std::string& args, const std::string& out, const std::string& err) {
  const std::string cmd =
      std::string(SENSOR_SIM_PATH) + " " + args + " >'" + out + "' 2>'" + err + "'";
  const int status = std::system(cmd.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(SensorSimTest, ProgramWritesConsoleAndSummaries) {
  const std::string dir = NewStateDir();
  const std::string out = dir + ".out";
  const std::string err = dir + ".err";
  ASSERT_EQ(RunProgram("--state '" + dir + "' --wakes 2", out, err), 0) << ReadFile(err);
  const std::string console = ReadFile(out);
  EXPECT_EQ(console.rfind("Wake up\r\n", 0), 0u);
  EXPECT_EQ(Count(console, "Bye\nBye..\n\n\r"), 2u);
  EXPECT_EQ(ReadFile(err),
            "sensor-sim: " + dir + " does not exist yet: a new device, its first start a power-on\n"
            "wake 1: reset cause 0, next wake in 60 s, backoff 1 (hibernate at 6.775392 s), "
            "awake 6.775 s, 329.8 mC\n"
            "wake 2: reset cause 16, next wake in 120 s, backoff 2 (hibernate at 72.651514 s), "
            "awake 5.876 s, 305.9 mC\n"
            "average 3300 \u00b5A over 3.21 min; a 2600 mAh battery lasts 32.8 days\n");
  for (const char* f : {"device.state", "nfc_tag.bin", "trace.log", "trace.vcd"})
    EXPECT_TRUE(std::filesystem::exists(dir + "/" + f)) << f;

  // --for runs until the next wake lies past the given time: back-off
  // sleeps of 1, 2, 4, ... 64 minutes reach two hours after seven wakes.
  ASSERT_EQ(RunProgram("--state '" + NewStateDir() + "' --for 2h", "/dev/null", err), 0);
  const std::string summaries = ReadFile(err);
  EXPECT_EQ(Count(summaries, ": reset cause "), 7u) << summaries;
  EXPECT_NE(summaries.find("wake 7: reset cause 16, next wake in 3840 s, backoff 7"), std::string::npos);

  // The same device again is not new.
  ASSERT_EQ(RunProgram("--state '" + dir + "' --no-trace", "/dev/null", err), 0);
  EXPECT_EQ(ReadFile(err).find("does not exist yet"), std::string::npos) << ReadFile(err);

  // A mistake on the command line: the usage line and the reason, no help.
  EXPECT_EQ(RunProgram("--wakes 2 --bogus", "/dev/null", err), 2);
  EXPECT_EQ(ReadFile(err),
            "usage: sensor-sim --state DIR [--wakes N | --for TIME] [--scenario FILE] [options]\n"
            "sensor-sim: unknown option '--bogus'\n");
  EXPECT_EQ(RunProgram("--version", out, err), 0);
  EXPECT_TRUE(std::regex_match(ReadFile(out), std::regex("sensor-sim \\d+\\.\\d+\\.\\d+\\.\\d+\n")))
      << ReadFile(out);

  // A bad scenario is refused with a message.
  const std::string bad = dir + ".bad";
  std::ofstream(bad) << "at 1h presence maybe\n";
  EXPECT_NE(RunProgram("--state '" + dir + "' --scenario '" + bad + "'", "/dev/null", err), 0);
  EXPECT_NE(ReadFile(err).find("line 1: presence"), std::string::npos) << ReadFile(err);
}

}  // namespace
