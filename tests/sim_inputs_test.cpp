// sensor-sim refuses every bad input with its reason and a non-zero exit:
// files that are directories, numbers out of range in the state files,
// clocks and run lengths beyond the clock's range.
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>

#include "console.h"
#include "core_world.h"
#include "sim_fixture.h"
#include "state.h"

namespace {

using testing_support::NewStateDir;
using testing_support::ReadFile;

int RunSim(const std::string& args, const std::string& err) {
  const std::string cmd = std::string(SENSOR_SIM_PATH) + " " + args + " >/dev/null 2>'" + err + "'";
  const int status = std::system(cmd.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A device that has run once, with one line of its device.state replaced.
std::string DeviceWith(const std::string& key, const std::string& value) {
  const std::string dir = NewStateDir();
  EXPECT_EQ(RunSim("--state '" + dir + "'", "/dev/null"), 0);
  const std::string text = ReadFile(dir + "/device.state");
  const std::regex line("(^|\n)" + std::regex_replace(key, std::regex("\\."), "\\.") + " =[^\n]*");
  const std::string edited = std::regex_replace(text, line, "$1" + key + " = " + value);
  EXPECT_NE(edited, text) << key;
  std::ofstream(dir + "/device.state") << edited;
  return dir;
}

// A device that has run once, with one of its files replaced.
std::string DeviceWithFile(const std::string& name, const std::string& content) {
  const std::string dir = NewStateDir();
  EXPECT_EQ(RunSim("--state '" + dir + "'", "/dev/null"), 0);
  std::ofstream(dir + "/" + name, std::ios::binary | std::ios::trunc) << content;
  return dir;
}

// A device that has run once, with a directory where a file of it belongs.
std::string DeviceWithDirectory(const std::string& name) {
  const std::string dir = NewStateDir();
  EXPECT_EQ(RunSim("--state '" + dir + "'", "/dev/null"), 0);
  std::filesystem::create_directories(dir + "/" + name);
  return dir;
}

TEST(SimInputsTest, BadInputsAreRefusedWithTheirReason) {
  const std::string base = NewStateDir();
  std::filesystem::create_directories(base + "/a-directory");
  auto scenario = [&](const std::string& name, const std::string& text) {
    std::ofstream(base + "/" + name) << text;
    return "--scenario '" + base + "/" + name + "'";
  };
  struct Case {
    std::string args;
    int code;
    std::string message;  // a regular expression the last line of standard error matches
  };
  const std::string fresh = "--state '" + NewStateDir() + "' ";
  const Case cases[] = {
      // The command line.
      {"--wakes 2", 2, "--state DIR is required$"},
      {"--state", 2, "--state needs a value$"},
      {"-q", 2, "unknown option '-q'$"},
      {fresh + "extra", 2, "unexpected argument 'extra'$"},
      {fresh + "--wakes 0", 2, "--wakes takes a number from 1 to 1000000$"},
      // Files a scenario names, and the scenario itself, that are directories.
      {fresh + scenario("image.scn", "# the tag\nset nfc.image a-directory\n"), 1,
       "image.scn: line 2: .*a-directory: is a directory$"},
      {fresh + scenario("cred.scn", "set credential tls-ca a-directory\n"), 1,
       "cred.scn: line 1: .*a-directory: is a directory$"},
      {fresh + scenario("ap.scn", "set ap Office ca=a-directory\n"), 1,
       "ap.scn: line 1: ap: .*a-directory: is a directory$"},
      {fresh + "--scenario '" + base + "/a-directory'", 1, "cannot read scenario: .*a-directory: is a directory$"},
      {fresh + scenario("short.scn", "set nfc.image short.scn\n"), 1, "a tag image has 2048 bytes$"},
      // Times beyond the clock's range: 2^62 microseconds.
      {fresh + "--for 18446744073709551615", 2, "--for takes a time .* within the clock's range"},
      {fresh + "--for 53375996d", 2, "within the clock's range"},
      {fresh + scenario("late.scn", "at 60000000000d presence present\n"), 1,
       "late.scn: line 1: expected a time after 'at'$"},
      // Numbers in device.state: out of their register's range, not numbers.
      {"--state '" + DeviceWith("time_us", "18446744073709551615") + "'", 1,
       "device.state:3: bad value for time_us$"},
      {"--state '" + DeviceWith("time_us", "4611686018427387905") + "'", 1, "bad value for time_us$"},
      {"--state '" + DeviceWith("time_us", "-1") + "'", 1, "bad value for time_us$"},
      {"--state '" + DeviceWith("coproc.backoff", "256") + "'", 1, "bad value for coproc.backoff$"},
      {"--state '" + DeviceWith("coproc.present", "256") + "'", 1, "bad value for coproc.present$"},
      {"--state '" + DeviceWith("wakes", "-1") + "'", 1, "bad value for wakes$"},
      {"--state '" + DeviceWith("coproc.rtc_at_zero", "4294967296") + "'", 1, "bad value for coproc.rtc_at_zero$"},
      {"--state '" + DeviceWith("climate.raw_t", "12abc") + "'", 1, "bad value for climate.raw_t$"},
      {"--state '" + DeviceWith("i2c.silent", "0x80") + "'", 1, "bad value for i2c.silent$"},
      {"--state '" + DeviceWith("i2c.timeouts", "0x4b:x") + "'", 1, "bad value for i2c.timeouts$"},
      {"--state '" + DeviceWith("i2c.register_timeouts", "0x4b:0x100:1") + "'", 1,
       "bad value for i2c.register_timeouts$"},
      {"--state '" + DeviceWith("gpio.init_fails", "64") + "'", 1, "bad value for gpio.init_fails$"},
      {"--state '" + DeviceWith("bsl.fault", "noise:x") + "'", 1, "bad value for bsl.fault$"},
      // The radio's file, a directory.
      {"--state '" + DeviceWithDirectory("radio.state") + "'", 1, "radio.state: is a directory$"},
      // The memories of the tag and the co-processor, of other sizes.
      {"--state '" + DeviceWithFile("nfc_tag.bin", std::string(2047, '\0')) + "'", 1,
       "nfc_tag.bin: expected 2048 bytes$"},
      {"--state '" + DeviceWithFile("coproc_flash.bin", std::string(0x4001, '\xff')) + "'", 1,
       "coproc_flash.bin: expected 16384 bytes$"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    const std::string err = base + "/stderr";
    EXPECT_EQ(RunSim(c.args, err), c.code);
    std::string text = ReadFile(err);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    text = text.substr(text.rfind('\n') + 1);  // the last line (npos + 1 is 0)
    EXPECT_TRUE(std::regex_search(text, std::regex("^sensor-sim: .*" + c.message))) << text;
  }
}

TEST(SimInputsTest, EdgesOfTheRangesAreTaken) {
  // The largest clock and an ordinary device.state run; a device.state that
  // is a directory is an error, not a new device.
  const std::string err = NewStateDir() + ".err";
  EXPECT_EQ(RunSim("--state '" + DeviceWith("time_us", "4611686018427387904") + "'", err), 0) << ReadFile(err);
  EXPECT_EQ(RunSim("--state '" + DeviceWith("coproc.backoff", "255") + "'", err), 0) << ReadFile(err);
  EXPECT_EQ(RunSim("--state '" + NewStateDir() + "' --for 53375995d --wakes 1", err), 0) << ReadFile(err);
  const std::string dir = NewStateDir();
  std::filesystem::create_directories(dir + "/device.state");
  EXPECT_EQ(RunSim("--state '" + dir + "'", err), 1);
  EXPECT_NE(ReadFile(err).find("device.state: is a directory"), std::string::npos) << ReadFile(err);
}

TEST(SimInputsTest, AHandWrittenStateLoadsAsWritten) {
  // Blanks and tabs around the values and between the items, upper and lower
  // case hexadecimal, a comment, and a last line without its line feed.
  const std::string dir = NewStateDir();
  std::filesystem::create_directories(dir);
  std::ofstream(dir + "/device.state") << "time_us = 5000000\n"
                                          "wakes=3\n"
                                          "\tnext_reset_cause = 16 \n"
                                          "# a note\n"
                                          "coproc.bssid = 02:1A:2b:3c:4D:5e\n"
                                          "coproc.channel = 0x0b\n"
                                          "i2c.silent =\t0x44  0x4b\n"
                                          "i2c.timeouts = 0x4b:2 0x50:0x3\n"
                                          "i2c.register_timeouts = 0x4b:0x0c:1\n"
                                          "gpio.init_fails = 12\t14\n"
                                          "climate.raw_t = 0x6000";
  sim::World w;
  sim::DeviceState state;
  bool created = true;
  std::string error;
  ASSERT_TRUE(sim::LoadState(dir, &w, &state, &created, &error)) << error;
  EXPECT_FALSE(created);
  EXPECT_EQ(w.now_us, 5000000u);
  EXPECT_EQ(state.wakes, 3u);
  EXPECT_EQ(state.next_reset_cause, 16u);
  const uint8_t bssid[6] = {0x02, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e};
  EXPECT_EQ(std::vector<uint8_t>(w.coproc.regs.bssid, w.coproc.regs.bssid + 6),
            std::vector<uint8_t>(bssid, bssid + 6));
  EXPECT_EQ(w.coproc.regs.channel, 11);
  EXPECT_EQ(w.bus.silent, (std::set<uint8_t>{0x44, 0x4b}));
  EXPECT_EQ(w.bus.timeouts_left, (std::map<uint8_t, int>{{0x4b, 2}, {0x50, 3}}));
  EXPECT_EQ(w.bus.register_timeouts_left.size(), 1u);
  EXPECT_EQ(w.bus.register_timeouts_left[std::make_pair(uint8_t{0x4b}, uint8_t{0x0c})], 1);
  EXPECT_EQ(w.gpio_init_failures, (std::vector<int>{12, 14}));
  EXPECT_EQ(w.climate.raw_t, 0x6000);

  // The images as their files hold them, and none where there is no file,
  // whatever the state held before.
  std::ofstream(dir + "/nfc_tag.bin", std::ios::binary) << std::string(2048, '\x5a');
  sim::World tagged;
  ASSERT_TRUE(sim::LoadState(dir, &tagged, &state, &created, &error)) << error;
  EXPECT_EQ(state.tag_file, std::string(2048, '\x5a'));
  EXPECT_EQ(tagged.tag.mem[2047], 0x5a);
  std::filesystem::remove(dir + "/nfc_tag.bin");
  sim::World untagged;
  ASSERT_TRUE(sim::LoadState(dir, &untagged, &state, &created, &error)) << error;
  EXPECT_TRUE(state.tag_file.empty());

  // An address of another length or with other separators; the line's number
  // in the reason.
  for (const char* bad : {"02:1a:2b:3c:4d", "02:1a:2b:3c:4d:5e:6f", "02-1a-2b-3c-4d-5e", "02:1a:2b:3c:4d:5"}) {
    SCOPED_TRACE(bad);
    std::ofstream(dir + "/device.state") << "# a device\n\ncoproc.bssid = " << bad << "\n";
    sim::World other;
    EXPECT_FALSE(sim::LoadState(dir, &other, &state, &created, &error));
    EXPECT_EQ(error, dir + "/device.state:3: bad value for coproc.bssid");
  }
}

TEST(SimInputsTest, TheConsoleLogKeepsTheLatestMegabyte) {
  // A firmware that prints for ever: 8 MiB of numbered lines.
  sim::CoreWorld w;
  w.console_out_fd = -1;
  std::string last;
  for (int i = 0; i < 8 * 1024 * 1024 / 32; ++i) {
    char line[33];
    snprintf(line, sizeof line, "line %026d\n", i);
    sim::ConsoleSend(w, reinterpret_cast<const uint8_t*>(line), 32);
    last = line;
    ASSERT_LE(w.console_log.size(), 1u << 20);
  }
  EXPECT_GE(w.console_log.size(), (1u << 20) / 2);
  EXPECT_EQ(w.console_log.substr(w.console_log.size() - 32), last);
  // One write larger than what is kept is kept whole, nothing else with it.
  const std::string big((1u << 20) + 5, 'x');
  sim::ConsoleSend(w, reinterpret_cast<const uint8_t*>(big.data()), big.size());
  EXPECT_EQ(w.console_log, big);
}

}  // namespace
