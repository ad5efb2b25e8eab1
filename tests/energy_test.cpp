// What a wake costs the battery: the meter's states, one wake's charge worked
// out by hand from the table of currents, a day of back-off, a day whose
// charge the hibernation current sets, and the files the figures go to.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <string>

#include "dev_server.h"
#include "energy.h"
#include "energy_report.h"
#include "runner.h"
#include "scenario.h"
#include "sim_fixture.h"
#include "test_files.h"

namespace {

using sim::EnergyMeter;
using testing_support::DevServer;
using testing_support::NewStateDir;
using testing_support::Count;
using testing_support::ReadFile;

constexpr uint64_t kMs = 1000;
constexpr uint64_t kS = 1000000;
constexpr uint64_t kNaPerMa = 1000000;

// Runs the device in dir with the scenario text until the next wake lies a
// day (or for_us) past the start; the console is dropped.
sim::RunEnergy RunFor(const std::string& dir, const std::string& scenario, uint64_t for_us,
                      std::vector<sim::WakeSummary>* wakes, const std::string& energy_json = "") {
  std::ofstream(dir + ".scenario") << scenario;
  sim::RunOptions opt;
  opt.state_dir = dir;
  opt.wakes = 1000;
  opt.for_us = for_us;
  opt.scenario_path = dir + ".scenario";
  opt.summary = nullptr;
  opt.energy_path = energy_json;
  opt.console_out_fd = open("/dev/null", O_WRONLY);
  std::string error;
  EXPECT_TRUE(sim::RunDevice(opt, wakes, &error)) << error;
  close(opt.console_out_fd);
  return sim::SumRun(*wakes);
}

// The development server with a device that uses the built-in network
// settings (their SSID, passphrase and API key), its plan queue holding n
// plans of sleep_s; returns the scenario lines that set the device up for
// it, or "" when the server does not start.
std::string ServeFallbackDevice(DevServer* server, int sleep_s, int n) {
  if (!server->Start()) return "";
  const DeviceSerial serial = {{0x04, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F}};
  uint8_t api_key[16];
  memcpy(api_key, "dev-fallback-key", 16);
  server->AddDevice("device", testing_support::TagImage(serial, api_key));
  for (int i = 0; i < n; ++i)
    server->QueuePlan(serial, "{\"sleepDuration\":" + std::to_string(sleep_s) + ",\"actionIds\":[]}");
  return "set nfc.serial 04:0a:0b:0c:0d:0e:0f\n"
         "set ap VORLA security=wpa2 passphrase=90817263\n"
         "set server api.presence.test 127.0.0.1:" + std::to_string(server->port()) + "\n";
}

// Sleep of a hibernation of s seconds: the firmware asks for s x 32768 + 1
// ticks of the 32.768 kHz clock.
uint64_t SleepUs(uint64_t s) { return (s * 32768 + 1) * kS / 32768; }

TEST(EnergyMeterTest, RadioStatesRankAndOverlappingHoldsCount) {
  EnergyMeter m;
  m.table = sim::PowerTable{};
  m.table.na[sim::kPowerRx] = 40 * kNaPerMa;
  m.table.na[sim::kPowerTx] = 120 * kNaPerMa;
  m.table.na[sim::kPowerScan] = 55 * kNaPerMa;
  m.table.na[sim::kPowerLeds] = 4 * kNaPerMa;
  m.Start(0);
  m.Set(0, sim::kPowerScan, true);
  m.Set(100 * kMs, sim::kPowerRx, true);     // associated while the scan still runs
  m.Set(300 * kMs, sim::kPowerScan, false);
  m.Set(400 * kMs, sim::kPowerTx, true);     // an exchange over the listening link
  EXPECT_EQ(m.CurrentNa(), 120 * kNaPerMa);  // not rx and tx both
  m.Set(450 * kMs, sim::kPowerTx, false);
  m.Hold(500 * kMs, sim::kPowerLeds);
  m.Hold(600 * kMs, sim::kPowerLeds);        // a second display before the first ends
  m.Release(700 * kMs, sim::kPowerLeds);
  EXPECT_EQ(m.CurrentNa(), (40 + 4) * kNaPerMa);
  m.Release(800 * kMs, sim::kPowerLeds);
  m.Release(900 * kMs, sim::kPowerLeds);     // more releases than holds change nothing
  m.Finish(1000 * kMs);
  const sim::WakeEnergy& e = m.record();
  EXPECT_EQ(e.state_us[sim::kPowerScan], 300 * kMs);
  EXPECT_EQ(e.state_us[sim::kPowerTx], 50 * kMs);
  EXPECT_EQ(e.state_us[sim::kPowerRx], 1000 * kMs - 300 * kMs - 50 * kMs);
  EXPECT_EQ(e.state_us[sim::kPowerLeds], 300 * kMs);
  EXPECT_EQ(e.state_us[sim::kPowerCoproc], 1000 * kMs);
  // The current steps: 55 mA, 40 mA, 120 mA, 40 mA, 44 mA (both holds), 40 mA.
  ASSERT_EQ(e.steps, 6);
  EXPECT_EQ(e.step[2].t_us, 400 * kMs);
  EXPECT_EQ(e.step[2].na, 120 * kNaPerMa);
  EXPECT_EQ(e.step[5].t_us, 800 * kMs);
  EXPECT_EQ(e.step[5].na, 40 * kNaPerMa);
}

TEST(EnergyMeterTest, ManyChangesKeepTheirTimesButNotEveryStep) {
  EnergyMeter m;
  m.Start(0);
  for (uint64_t i = 1; i <= 200; ++i) m.Set(i * kMs, sim::kPowerTx, i % 2 == 1);
  m.Finish(201 * kMs);
  EXPECT_TRUE(m.record().steps_truncated);
  EXPECT_EQ(m.record().steps, sim::WakeEnergy::kMaxSteps);
  EXPECT_EQ(m.record().state_us[sim::kPowerTx], 100 * kMs);
}

TEST(EnergyTest, OneWakeWorkedOutByHandFromTheTable) {
  // A wake from hibernation with no network in reach: the radio scans, the
  // session fails, the back-off counter goes from 4 to 5 and the chip sleeps
  // 16 minutes. Only the CPU, the scan, the climate sensor, the hibernation
  // and the co-processor draw.
  const std::string dir = NewStateDir();
  std::vector<sim::WakeSummary> wakes;
  RunFor(dir,
         "set power.cpu 10\nset power.scan 50\nset power.climate 2\nset power.hibernate 0.002\n"
         "set power.coproc 0.001\nset power.rx 0\nset power.tx 0\nset power.leds 0\n"
         "set power.tag 0\nset climate.measure-ms 2.5\nset coproc.backoff 4\n"
         "wake 1 reset-cause 16\n",
         1, &wakes);
  ASSERT_EQ(wakes.size(), 1u);
  const sim::WakeOutcome& o = wakes[0].outcome;
  const std::string trace = ReadFile(dir + "/trace.log");
  const uint64_t scans = Count(trace, "wifi: scan ");
  const uint64_t measurements = Count(trace, "i2c  W 0x44 [24 16] ack");
  ASSERT_GE(scans, 1u);
  ASSERT_EQ(measurements, 1u);
  const uint64_t awake = o.end_us - o.start_us;
  const uint64_t sleep = SleepUs(16 * 60);
  EXPECT_EQ(o.energy.end_us - o.end_us, sleep);
  EXPECT_EQ(o.energy.state_us[sim::kPowerScan], scans * 1800 * kMs);  // a scan of every channel: 1.8 s
  EXPECT_EQ(o.energy.state_us[sim::kPowerHibernate], sleep);
  // In nA x us (fC): 10 mA awake, 50 mA for each scan, 2 mA for the 2.5 ms
  // measurement, 2 uA asleep, 1 uA all the time.
  const uint64_t by_hand = 10 * kNaPerMa * awake + 50 * kNaPerMa * scans * 1800 * kMs +
                           2 * kNaPerMa * 2500 + 2000 * sleep + 1000 * (awake + sleep);
  EXPECT_EQ(wakes[0].charge_fc, by_hand);
  EXPECT_NE(sim::FormatSummary(wakes[0]).find(", awake " + sim::FormatFixed(awake, kS, 3) + " s, "),
            std::string::npos);
}

TEST(EnergyTest, AJoinScansOrProbesThenExchangesThenListens) {
  // The co-processor holds an access point that is gone: the direct join
  // waits 1 s for it at the scan current; each scan takes 1.8 s; each
  // association is an exchange of join-ms (300 ms here); the station
  // listens from then until it leaves.
  const std::string dir = NewStateDir();
  std::vector<sim::WakeSummary> wakes;
  RunFor(dir,
         "set coproc.bssid 02:00:00:00:00:09\nset coproc.channel 6\n"
         "set ap VORLA security=wpa2 passphrase=90817263 join-ms=300\nwake 1 reset-cause 16\n",
         1, &wakes);
  ASSERT_EQ(wakes.size(), 1u);
  const std::string trace = ReadFile(dir + "/trace.log");
  const uint64_t probes = Count(trace, "wifi: no answer");
  const uint64_t scans = Count(trace, "wifi: scan ");
  const uint64_t joins = Count(trace, "wifi: associated ");
  ASSERT_GE(probes, 1u);
  ASSERT_GE(joins, 1u);
  const sim::WakeEnergy& e = wakes[0].outcome.energy;
  EXPECT_EQ(e.state_us[sim::kPowerScan], probes * 1000 * kMs + scans * 1800 * kMs);
  EXPECT_GE(e.state_us[sim::kPowerTx], joins * 300 * kMs);
  EXPECT_GE(e.state_us[sim::kPowerRx], 150 * kMs);  // DHCP's 150 ms at least
  // The station has left before the chip goes down: the radio draws
  // nothing at the end of the wake.
  const sim::CurrentStep* last = nullptr;
  for (int i = 0; i < e.steps; ++i) {
    if (e.step[i].t_us < wakes[0].outcome.end_us) last = &e.step[i];
  }
  ASSERT_NE(last, nullptr);
  EXPECT_LT(last->na, 40 * kNaPerMa);
}

TEST(EnergyTest, TheRadioStopsListeningWhenItsAccessPointGoes) {
  // The access point goes away 2.3 s in, while the station waits for its
  // address (associated from 2.23 s on): the radio's 40 mA stop at once.
  const std::string dir = NewStateDir();
  std::vector<sim::WakeSummary> wakes;
  RunFor(dir,
         "set ap VORLA security=wpa2 passphrase=90817263\nwake 1 reset-cause 16\n"
         "at 2.3s ap VORLA down\n",
         1, &wakes);
  ASSERT_EQ(wakes.size(), 1u);
  const sim::WakeEnergy& e = wakes[0].outcome.energy;
  int at = -1;
  for (int i = 0; i < e.steps; ++i) {
    if (e.step[i].t_us == 2300 * kMs) at = i;
  }
  ASSERT_GT(at, 0) << "the current changes when the access point goes";
  EXPECT_EQ(e.step[at - 1].na - e.step[at].na, 40 * kNaPerMa);
}

TEST(EnergyTest, ADaysChargeDropsWithTheBackOffAsTheScheduleSays) {
  // No network: every session fails and the back-off doubles the sleep
  // from 1 minute up to 512 minutes.
  const uint64_t kScheduleMin[] = {0, 1, 2, 4, 8, 16, 32, 64, 128, 256, 512};
  std::vector<sim::WakeSummary> wakes;
  const sim::RunEnergy day = RunFor(NewStateDir(), "", 86400 * kS, &wakes);
  // The wakes a day holds: 1023 minutes of sleep up to the cap, then 512
  // minute sleeps.
  uint64_t t = 0;
  size_t expected = 0;
  for (size_t k = 1; t < 86400 * kS; ++k, ++expected) {
    ASSERT_LT(k - 1, wakes.size());
    const sim::WakeOutcome& o = wakes[k - 1].outcome;
    EXPECT_EQ(o.energy.end_us - o.end_us, SleepUs(kScheduleMin[k < 10 ? k : 10] * 60)) << "wake " << k;
    t = o.energy.end_us;
  }
  EXPECT_EQ(wakes.size(), expected);
  // What a wake adds over its cycle to the sleeping board's 7.5 uA
  // (hibernation 2.5 uA, co-processor 5 uA) halves as its sleep doubles,
  // and stays once the schedule has reached its end.
  auto average = [&](size_t i) {
    const sim::WakeEnergy& e = wakes[i].outcome.energy;
    return static_cast<double>(wakes[i].charge_fc) / static_cast<double>(e.end_us - e.start_us) -
           7500;
  };
  for (size_t i = 1; i + 1 < wakes.size(); ++i) {
    const double ratio = average(i + 1) / average(i);
    if (i + 1 < 10) {
      EXPECT_GT(ratio, 0.5) << "wake " << i + 1;
      EXPECT_LT(ratio, 0.6) << "wake " << i + 1;
    } else {
      EXPECT_NEAR(ratio, 1.0, 0.01) << "wake " << i + 1;
    }
  }
  EXPECT_EQ(day.span_us, wakes.back().outcome.energy.end_us);
  EXPECT_GE(day.span_us, 86400 * kS);
}

TEST(EnergyTest, HibernationCurrentDominatesADayWithoutPresenceChanges) {
  // A healthy device the server sends to sleep for four hours at a time,
  // nobody coming or going: the same day with a leaky hibernation of 40 uA
  // and of 80 uA differs by 40 uA over every microsecond of hibernation.
  DevServer server;
  const std::string base = NewStateDir();
  const std::string setup = ServeFallbackDevice(&server, 14400, 20);
  ASSERT_FALSE(setup.empty());
  std::vector<sim::WakeSummary> low, high;
  const sim::RunEnergy a = RunFor(base, setup + "set power.hibernate 0.04\n", 86400 * kS, &low);
  const sim::RunEnergy b =
      RunFor(NewStateDir(), setup + "set power.hibernate 0.08\n", 86400 * kS, &high);
  ASSERT_EQ(low.size(), high.size());
  ASSERT_EQ(a.span_us, b.span_us);
  EXPECT_EQ(low.size(), 6u);  // power-on, then at 4, 8, 12, 16 and 20 hours
  uint64_t hibernation_us = 0;
  uint64_t hibernation_fc = 0;
  for (size_t i = 0; i < high.size(); ++i) {
    const sim::WakeEnergy& e = high[i].outcome.energy;
    EXPECT_EQ(high[i].outcome.end, sim::WakeEnd::kHibernate);
    EXPECT_EQ(high[i].outcome.backoff, 0) << "wake " << i + 1;  // every session succeeded
    EXPECT_EQ(e.state_us[sim::kPowerHibernate], e.end_us - high[i].outcome.end_us);
    hibernation_us += e.state_us[sim::kPowerHibernate];
    hibernation_fc += e.state_us[sim::kPowerHibernate] * 80000;
  }
  // Every microsecond of the day is awake or hibernating.
  EXPECT_EQ(hibernation_us + b.awake_us, b.span_us);
  EXPECT_DOUBLE_EQ(b.charge_fc - a.charge_fc, static_cast<double>(hibernation_us * 40000));
  EXPECT_GT(static_cast<double>(hibernation_fc), 0.5 * b.charge_fc);
}

TEST(EnergyTest, TraceAndJsonCarryTheCurrent) {
  const std::string dir = NewStateDir();
  std::vector<sim::WakeSummary> wakes;
  RunFor(dir, "set power.cpu 12.5\nset battery.mah 1200\n", 200 * kS, &wakes, dir + ".json");
  ASSERT_GE(wakes.size(), 2u);
  const std::string vcd = ReadFile(dir + "/trace.vcd");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(vcd, m, std::regex("\\$var real 64 (.) current_ma \\$end")));
  const std::string id = m[1];
  // Each step of the current is in the waveform at its time, in mA.
  for (const sim::WakeSummary& w : wakes) {
    const sim::CurrentStep& s = w.outcome.energy.step[0];
    const std::string value = "#" + std::to_string(s.t_us) + "\n";
    const size_t at = vcd.find(value);
    ASSERT_NE(at, std::string::npos) << value;
    EXPECT_NE(vcd.find("r" + sim::FormatFixed(s.na, 1000000, 6) + " " + id + "\n", at),
              std::string::npos);
  }
  const std::string json = ReadFile(dir + ".json");
  EXPECT_NE(json.find("\"cpu\": 12.500000"), std::string::npos);
  EXPECT_NE(json.find("\"battery_mah\": 1200"), std::string::npos);
  EXPECT_NE(json.find("\"kind\": \"power-on\""), std::string::npos);
  EXPECT_NE(json.find("\"kind\": \"back-off\""), std::string::npos);
}

TEST(EnergyTest, FiguresAreWrittenAsPeopleReadThem) {
  sim::PowerTable table = sim::DefaultPowerTable();
  sim::RunEnergy run;
  run.span_us = 86400 * kS;
  run.charge_fc = 41.2e3 * 86400 * kS;  // 41.2 uA for a day, in nA x us
  EXPECT_EQ(sim::FormatRunEnergy(run, table),
            "average 41.2 \u00b5A over 1 d; a 2600 mAh battery lasts 2630 days");
  struct Case {
    double value;
    const char* text;
  };
  for (const Case& c : {Case{2629.4, "2630"}, Case{99.96, "100"}, Case{0.012345, "0.0123"},
                        Case{5.0, "5.00"}, Case{0, "0"}})
    EXPECT_EQ(sim::FormatSignificant(c.value), c.text) << c.value;
  EXPECT_EQ(sim::FormatSpan(90 * 60 * kS), "1.5 h");
  EXPECT_EQ(sim::FormatSpan(86400 * kS + 600 * kS), "1.01 d");
  EXPECT_EQ(sim::FormatSpan(45 * kS), "45 s");
  EXPECT_EQ(sim::FormatFixed(1268499, kS, 3), "1.268");
  EXPECT_EQ(sim::FormatFixed(1268500, kS, 3), "1.269");
}

TEST(EnergyTest, WakeKindsComeFromCauseFlagsAndBackOff) {
  struct Case {
    uint32_t cause;
    uint8_t flags;
    uint8_t backoff;
    const char* kind;
  };
  for (const Case& c : {Case{0, 0x01, 2, "power-on"}, Case{1, 0, 0, "watchdog reset"},
                        Case{17, 0x01, 0, "watchdog reset"}, Case{2, 0, 0, "other reset"},
                        Case{16, 0x03, 1, "presence"}, Case{16, 0x06, 0, "measure"},
                        Case{16, 0x04, 0, "co-processor watchdog"}, Case{16, 0, 3, "back-off"},
                        Case{16, 0, 0, "timer"}}) {
    sim::WakeOutcome o;
    o.reset_cause = c.cause;
    o.wake_flags = c.flags;
    o.backoff_before = c.backoff;
    EXPECT_STREQ(sim::WakeKind(o), c.kind) << c.cause << " " << int{c.flags} << " " << int{c.backoff};
  }
}

TEST(EnergyTest, ScenarioTakesCurrentsAndCapacityAndRefusesBadOnes) {
  sim::Scenario s;
  std::string error;
  ASSERT_TRUE(sim::ParseScenario("set power.tx 210\nset power.hibernate 0.0031\nset battery.mah 900\n",
                                 ".", &s, &error))
      << error;
  EXPECT_EQ(s.power.na[sim::kPowerTx], 210 * kNaPerMa);
  EXPECT_EQ(s.power.na[sim::kPowerHibernate], 3100u);
  EXPECT_EQ(s.power.na[sim::kPowerCpu], sim::DefaultPowerTable().na[sim::kPowerCpu]);
  EXPECT_EQ(s.power.battery_mah, 900u);
  for (const char* bad : {"set power.cpu -1\n", "set power.flux 3\n", "set power.cpu\n",
                          "set battery.mah 0\n", "set battery.mah 2.5\n", "at 1h server api.presence.test\n",
                          "at 1h server api.presence.test sideways\n"})
    EXPECT_FALSE(sim::ParseScenario(bad, ".", &s, &error)) << bad;
}

TEST(EnergyTest, AServerThatIsDownCostsTheConnectionTimeOut) {
  // The server host goes away an hour in and comes back an hour later: the
  // wakes in between time out on the connection and back off; the wakes
  // after it find it again (a failed resolve would cost no wait at all).
  DevServer server;
  const std::string dir = NewStateDir();
  const std::string setup = ServeFallbackDevice(&server, 1200, 40);
  ASSERT_FALSE(setup.empty());
  std::vector<sim::WakeSummary> wakes;
  RunFor(dir,
         setup +
         "at 1h server api.presence.test down\nat 2h server api.presence.test up\n",
         4 * 3600 * kS, &wakes);
  int down = 0;
  for (const sim::WakeSummary& w : wakes) {
    const uint64_t at = w.outcome.start_us;
    if (at > 3600 * kS && at < 7200 * kS) {
      ++down;
      EXPECT_GT(w.outcome.backoff, 0) << "wake " << w.index;
      EXPECT_GE(w.outcome.end_us - at, 5000 * kMs) << "wake " << w.index;
    }
  }
  EXPECT_GE(down, 2);
  EXPECT_EQ(wakes.back().outcome.backoff, 0);
}

}  // namespace
