// Whole runs of the simulated device: several wakes, state kept between
// runs, presence changes over a day of virtual time, the traces, and the
// sensor-sim program itself.
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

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

// The waveform's changes of one signal: (time in us, value).
std::vector<std::pair<uint64_t, char>> VcdChanges(const std::string& vcd, char id) {
  std::vector<std::pair<uint64_t, char>> out;
  uint64_t t = 0;
  std::istringstream in(vcd.substr(vcd.find("$enddefinitions")));
  for (std::string line; std::getline(in, line);) {
    if (line.size() > 1 && line[0] == '#') t = std::stoull(line.substr(1));
    else if (line.size() == 2 && line[1] == id) out.push_back({t, line[0]});
  }
  return out;
}

// The changes of a vector or integer signal: (time in us, bits).
std::vector<std::pair<uint64_t, std::string>> VcdVectorChanges(const std::string& vcd, char id) {
  std::vector<std::pair<uint64_t, std::string>> out;
  uint64_t t = 0;
  std::istringstream in(vcd.substr(vcd.find("$enddefinitions")));
  for (std::string line; std::getline(in, line);) {
    if (line.size() > 1 && line[0] == '#') t = std::stoull(line.substr(1));
    else if (line.size() > 3 && line[0] == 'b' && line.substr(line.size() - 2) == std::string(" ") + id)
      out.push_back({t, line.substr(1, line.size() - 3)});
  }
  return out;
}

std::string Bits(unsigned value, int width) {
  std::string out;
  for (int bit = width - 1; bit >= 0; --bit) out += ((value >> bit) & 1) ? '1' : '0';
  return out;
}

TEST(SensorSimTest, TracesShowLinesAndTransfers) {
  const std::string dir = NewStateDir();
  const auto r = RunWakes(dir, 2);
  ASSERT_TRUE(r.ok) << r.error;
  const std::string vcd = ReadFile(dir + "/trace.vcd");
  EXPECT_NE(vcd.find("$timescale 1 us $end"), std::string::npos);
  EXPECT_NE(vcd.find("$enddefinitions $end"), std::string::npos);
  // Every signal by what it is (the board's GPIO numbers in the comments).
  std::map<std::string, char> id;
  for (const char* name : {"coproc_reset", "coproc_reset_alt", "coproc_test", "tag_power", "aux",
                           "chip_awake", "i2c_transfer", "i2c_write"}) {
    std::smatch m;
    ASSERT_TRUE(std::regex_search(
        vcd, m, std::regex(std::string("\\$var wire 1 (.) ") + name + " \\$end")))
        << name << "\n" << vcd.substr(0, 800);
    id[name] = m.str(1)[0];
  }
  for (const char* var : {"wire 7 (.) i2c_address", "wire 8 (.) i2c_register",
                          "wire 8 (.) i2c_byte", "integer 32 (.) wake",
                          "integer 32 (.) console_line"}) {
    std::smatch m;
    ASSERT_TRUE(std::regex_search(vcd, m, std::regex(std::string("\\$var ") + var + " \\$end")))
        << var;
    const std::string text = var;
    id[text.substr(text.rfind(' ') + 1)] = m.str(1)[0];
  }
  EXPECT_NE(vcd.find("$var real 64 "), std::string::npos);
  // The shipped GTKWave save file lays out every signal of the waveform, by
  // these names.
  std::set<std::string> declared;
  std::set<std::string> laid_out;
  const std::regex var("\\$var \\w+ \\d+ . (\\w+) ");
  for (std::sregex_iterator v(vcd.begin(), vcd.end(), var), e; v != e; ++v) {
    declared.insert((*v)[1]);
  }
  std::istringstream save(ReadFile(TRACE_GTKW_PATH));
  for (std::string line; std::getline(save, line);) {
    if (line.rfind("board.", 0) == 0 && line != "board.") laid_out.insert(line.substr(6));
  }
  EXPECT_EQ(laid_out, declared);
  for (const char* c : {"coproc_reset is GPIO 12", "coproc_reset_alt is GPIO 0",
                        "coproc_test is GPIO 14", "tag_power is GPIO 16", "aux is GPIO 10"}) {
    EXPECT_NE(vcd.find(std::string("$comment ") + c + " $end"), std::string::npos) << c;
  }
  // The co-processor reset pulse at power-on: 0.700 s high, 0.705 s low, on
  // both of its lines.
  for (const char* line : {"coproc_reset", "coproc_reset_alt"}) {
    const auto changes = VcdChanges(vcd, id[line]);
    const auto high =
        std::find(changes.begin(), changes.end(), std::make_pair(uint64_t{700000}, '1'));
    ASSERT_NE(high, changes.end()) << line;
    ASSERT_NE(high + 1, changes.end()) << line;
    EXPECT_EQ(high[1], std::make_pair(uint64_t{705000}, '0')) << line;
    EXPECT_TRUE(std::all_of(changes.begin(), high, [](const auto& c) { return c.second == '0'; }));
  }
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

  // Each transfer of the log is a pulse of i2c_transfer that starts at its
  // time and lasts about 1 ms a byte (address included) at 10 kHz.
  std::vector<std::pair<uint64_t, size_t>> transfers;  // start, bytes with the address
  rest = log;
  const std::regex transfer("([0-9]+)\\.([0-9]{6}) i2c  [WR] 0x[0-9a-f]{2} \\[([^\\]]*)\\] ack\n");
  while (std::regex_search(rest, m, transfer)) {
    const size_t bytes = 1 + (m.str(3).size() + 1) / 3;
    transfers.push_back({std::stoull(m[1]) * 1000000 + std::stoull(m[2]), bytes});
    rest = m.suffix();
  }
  const auto pulses = VcdChanges(vcd, id["i2c_transfer"]);
  // What each transfer carried: the address and direction from its start,
  // each byte in turn while it lasts, a write's first byte as the register.
  {
    const auto addresses = VcdVectorChanges(vcd, id["i2c_address"]);
    const auto bytes = VcdVectorChanges(vcd, id["i2c_byte"]);
    const auto registers = VcdVectorChanges(vcd, id["i2c_register"]);
    const auto writes = VcdChanges(vcd, id["i2c_write"]);
    const std::regex each("([0-9]+)\\.([0-9]{6}) i2c  ([WR]) 0x([0-9a-f]{2}) \\[([^\\]]*)\\] ack\n");
    std::string text = log;
    size_t checked = 0;
    while (std::regex_search(text, m, each)) {
      const uint64_t t = std::stoull(m[1]) * 1000000 + std::stoull(m[2]);
      const bool write = m.str(3) == "W";
      std::vector<std::string> sent;
      std::istringstream hex(m.str(5));
      for (std::string b; hex >> b;) sent.push_back(Bits(std::stoul(b, nullptr, 16), 8));
      const unsigned address = static_cast<unsigned>(std::stoul(m.str(4), nullptr, 16));
      SCOPED_TRACE(m.str(0));
      text = m.suffix();
      const auto rise = std::find(pulses.begin(), pulses.end(), std::make_pair(t, '1'));
      ASSERT_NE(rise, pulses.end());
      const uint64_t end = rise[1].first;
      EXPECT_NE(std::find(addresses.begin(), addresses.end(),
                          std::make_pair(t, Bits(address, 7))),
                addresses.end());
      EXPECT_NE(std::find(writes.begin(), writes.end(), std::make_pair(t, write ? '1' : '0')),
                writes.end());
      std::vector<std::string> seen;
      for (const auto& [at, bits] : bytes)
        if (at > t && at < end) seen.push_back(bits);
      EXPECT_EQ(seen, sent);
      EXPECT_NE(std::find(bytes.begin(), bytes.end(), std::make_pair(end, std::string("x"))),
                bytes.end());
      if (write && !sent.empty()) {
        EXPECT_TRUE(std::any_of(registers.begin(), registers.end(), [&](const auto& r) {
          return r.first > t && r.first < end && r.second == sent[0];
        }));
      }
      ++checked;
    }
    EXPECT_GE(checked, 10u);
  }
  // The start number from each start of the chip; the console lines counted
  // from it, each with its text.
  {
    const auto wakes = VcdVectorChanges(vcd, id["wake"]);
    const auto awake = VcdChanges(vcd, id["chip_awake"]);
    std::vector<uint64_t> rises;
    for (const auto& [t, v] : awake)
      if (v == '1') rises.push_back(t);
    ASSERT_EQ(rises.size(), 2u);
    EXPECT_EQ(wakes, (std::vector<std::pair<uint64_t, std::string>>{
                         {rises[0], Bits(0, 32)}, {rises[0], Bits(1, 32)},
                         {rises[1], Bits(2, 32)}}));
    std::vector<std::string> expected;
    std::string line;
    for (char c : r.console) {
      if (c == '\n') {
        const size_t a = line.find_first_not_of(" \t\r"), b = line.find_last_not_of(" \t\r");
        if (a != std::string::npos) expected.push_back(line.substr(a, b - a + 1));
        line.clear();
      } else {
        line += c;
      }
    }
    std::vector<std::string> marked;
    const std::regex comment("\\$comment console: (.*) \\$end\n");
    for (std::sregex_iterator c(vcd.begin(), vcd.end(), comment), e; c != e; ++c)
      marked.push_back(std::regex_replace((*c)[1].str(), std::regex("\t"), " "));
    for (auto& l : expected) l = std::regex_replace(l, std::regex("[\t\r]+"), " ");
    EXPECT_EQ(marked, expected);
    // The counter steps by one at each marked line and starts again at 0
    // with each start.
    const auto counted = VcdVectorChanges(vcd, id["console_line"]);
    unsigned last = 0;
    size_t steps = 0;
    for (const auto& [t, bits] : counted) {
      const unsigned n = static_cast<unsigned>(std::stoul(bits, nullptr, 2));
      EXPECT_TRUE(n == 0 || n == last + 1) << t << ": " << last << " then " << n;
      steps += n != 0;
      last = n;
    }
    EXPECT_EQ(steps, marked.size());
  }
  ASSERT_GE(transfers.size(), 2u);
  ASSERT_EQ(pulses.size(), 1 + 2 * transfers.size());  // the initial 0, then each rise and fall
  for (size_t i = 0; i < transfers.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(pulses[1 + 2 * i], std::make_pair(transfers[i].first, '1'));
    EXPECT_EQ(pulses[2 + 2 * i].second, '0');
    const uint64_t lasted = pulses[2 + 2 * i].first - transfers[i].first;
    EXPECT_GE(lasted, transfers[i].second * 800);
    EXPECT_LE(lasted, transfers[i].second * 1200 + 1000);
  }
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
            "wake 1: reset cause 0, next wake in 60 s, backoff 1 (hibernate at 6.791693 s), "
            "awake 6.792 s, 330.1 mC\n"
            "wake 2: reset cause 16, next wake in 120 s, backoff 2 (hibernate at 72.675516 s), "
            "awake 5.884 s, 306.0 mC\n"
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

// The file's inode: a file written anew (a new file renamed into place) has
// another one.
ino_t Inode(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

TEST(SensorSimTest, ASaveRewritesOnlyWhatTheWakeChanged) {
  const std::string dir = NewStateDir();
  // A co-processor of an older version: the power-on brings it to the
  // firmware's, which rewrites its memory.
  auto r = RunWakes(dir, 1, "set coproc.version 0.10.5.3\nset ap Office security=open\n");
  ASSERT_TRUE(r.ok) << r.error;
  ASSERT_NE(r.console.find("Wrote msp successfully"), std::string::npos) << r.console;
  const char* const kImages[] = {"nfc_tag.bin", "coproc_flash.bin", "radio.state"};
  std::map<std::string, ino_t> before;
  for (const char* f : kImages) {
    before[f] = Inode(dir + "/" + f);
    ASSERT_NE(before[f], 0u) << f;
  }

  // Wakes that change none of them leave them alone; the wake's own state
  // is written every time.
  r = RunWakes(dir, 3);
  ASSERT_TRUE(r.ok) << r.error;
  for (const char* f : kImages) EXPECT_EQ(Inode(dir + "/" + f), before[f]) << f;
  EXPECT_NE(ReadFile(dir + "/device.state").find("\nwakes = 4\n"), std::string::npos);

  // The rewritten memory was kept: the next power-on finds the version it
  // wants. A set-up that writes the tag has the tag rewritten.
  r = RunWakes(dir, 1, "set nfc.serial 04:01:02:03:04:05:06\n", /*power_on=*/true);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.console.find("Updating msp"), std::string::npos) << r.console;
  EXPECT_NE(r.console.find("Serial Number = 04010203040506"), std::string::npos) << r.console;
  EXPECT_NE(Inode(dir + "/nfc_tag.bin"), before["nfc_tag.bin"]);
  EXPECT_EQ(ReadFile(dir + "/nfc_tag.bin").substr(0, 7), std::string("\x04\x01\x02\x03\x04\x05\x06", 7));
  EXPECT_EQ(Inode(dir + "/coproc_flash.bin"), before["coproc_flash.bin"]);
}

TEST(SensorSimTest, TheWakesStateIsSwappedInWhole) {
  // device.state.tmp is what the next save writes into and swaps in: one
  // torn by a killed run, longer than the state, or missing (as the
  // previous tree left a device) does not matter.
  const std::string dir = NewStateDir();
  ASSERT_TRUE(RunWakes(dir, 1).ok);
  const std::string torn = "time_us = 12\nwakes = 99\n" + std::string(5000, '~');
  for (const std::string& spare : {torn, std::string()}) {
    SCOPED_TRACE(spare.empty() ? "no spare" : "a torn spare");
    std::filesystem::remove(dir + "/device.state.tmp");
    if (!spare.empty()) std::ofstream(dir + "/device.state.tmp") << spare;
    auto r = RunWakes(dir, 2);
    ASSERT_TRUE(r.ok) << r.error;
    r = RunWakes(dir, 1);
    ASSERT_TRUE(r.ok) << r.error;
    const std::string state = ReadFile(dir + "/device.state");
    EXPECT_EQ(state.find('~'), std::string::npos);
    EXPECT_EQ(state.back(), '\n');
    EXPECT_EQ(ReadFile(dir + "/device.state.tmp").find('~'), std::string::npos);
  }
  EXPECT_NE(ReadFile(dir + "/device.state").find("\nwakes = 7\n"), std::string::npos);
}

TEST(SensorSimTest, AWakeWhoseStateCannotBeSavedFailsTheRun) {
  // The access point goes down during the wake, so the wake has the radio's
  // file rewritten, which cannot be done: the run fails, it does not go on
  // as if the wake had been kept.
  const std::string dir = NewStateDir();
  ASSERT_TRUE(RunWakes(dir, 1, "set ap Office security=open\n").ok);
  std::filesystem::create_directories(dir + "/radio.state.tmp");
  const auto r = RunWakes(dir, 3, "at 1s ap Office down\n");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "start 1 of the firmware did not end cleanly");
  EXPECT_TRUE(r.wakes.empty());
}

TEST(SensorSimTest, ARunThatEndsEarlyLeavesNoProcessAndNoExtraWake) {
  // Each wake's process is started while the one before runs: a run that
  // stops (its time is up, the firmware halted) ends the waiting one
  // without it running, and no process of the run is left behind.
  const std::string dir = NewStateDir();
  sim::RunOptions opt;
  opt.state_dir = dir;
  opt.wakes = 50;
  opt.for_us = 3 * 60 * sim::kUsPerS;  // back-off sleeps of 1 and 2 minutes
  opt.summary = nullptr;
  opt.trace = false;
  opt.console_out_fd = -1;
  std::vector<sim::WakeSummary> wakes;
  std::string error;
  ASSERT_TRUE(sim::RunDevice(opt, &wakes, &error)) << error;
  EXPECT_EQ(wakes.size(), 2u);
  errno = 0;
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  EXPECT_NE(ReadFile(dir + "/device.state").find("\nwakes = 2\n"), std::string::npos)
      << ReadFile(dir + "/device.state");
}

}  // namespace

// --debug-wake N: wake N waits for a debugger; gdb attached to it stops at a
// breakpoint in the firmware, and once let go the run is the run it would
// have been without a debugger.
TEST(SensorSimTest, ADebuggedWakeStopsAtABreakpointAndRunsAsUsual) {
  if (std::system("gdb --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "no gdb";
  const std::string plain = NewStateDir();
  const std::string err = plain + ".err";
  ASSERT_EQ(RunProgram("--state '" + plain + "' --wakes 3 --no-trace", "/dev/null", err), 0);
  const std::string expected = ReadFile(err);

  const std::string dir = NewStateDir();
  const std::string debugged = dir + ".err";
  const std::string gdb_out = dir + ".gdb";
  // The program in the background; its wake 2 names its process id, gdb
  // attaches, breaks in the firmware's task, prints where it is and goes on.
  const std::string script =
      std::string(SENSOR_SIM_PATH) + " --state '" + dir + "' --wakes 3 --no-trace --debug-wake 2 " +
      ">/dev/null 2>'" + debugged + "' & sim=$!; pid=; for i in $(seq 200); do "
      "pid=$(sed -n 's/^sensor-sim: wake 2 is process \\([0-9]*\\), waiting for a debugger.*/\\1/p' '" +
      debugged + "'); [ -n \"$pid\" ] && break; sleep 0.05; done; [ -n \"$pid\" ] || exit 3; "
      "timeout 120 gdb -nx -batch -p \"$pid\" -ex 'break MainTask' -ex continue -ex 'bt 1' "
      "-ex continue >'" + gdb_out + "' 2>&1; wait $sim";
  ASSERT_EQ(std::system(("bash -c \"$(cat <<'SH'\n" + script + "\nSH\n)\"").c_str()), 0)
      << ReadFile(debugged) << ReadFile(gdb_out);
  EXPECT_NE(ReadFile(gdb_out).find("Breakpoint 1, MainTask"), std::string::npos) << ReadFile(gdb_out);
  std::string summaries = ReadFile(debugged);
  const size_t note = summaries.find("sensor-sim: wake 2 is process ");
  ASSERT_NE(note, std::string::npos) << summaries;
  summaries.erase(note, summaries.find('\n', note) + 1 - note);
  // Only the state folder's name differs.
  std::string want = expected;
  want.replace(want.find(plain), plain.size(), dir);
  EXPECT_EQ(summaries, want);
}
