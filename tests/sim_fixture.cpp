/*
 * Drives the simulated board at two levels. BoardTest makes its own world current and brings it up
 * so a test can call firmware operations in-process, then reads back console text, bus transfers
 * and the trace. RunWakes() instead runs whole wakes against a state directory and gathers their
 * console from a file.
 */
#include "sim_fixture.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "child.h"
#include "i2c_if.h"

namespace testing_support {

void BoardTest::SetUp() {
  // Comes first because InitI2c() below is given no world to work on.
  sim::SetCurrent(&world);
  world.console.initialised = true;
  // The control lines set up as outputs, low, the tag powered.
  for (int pin : {sim::line::kMspReset, sim::line::kMspResetAlt, sim::line::kMspTest})
    world.InitLine(pin, true, board::kDriveStrong, 0);
  world.InitLine(sim::line::kAux, true, board::kDriveNoPull, 0);
  world.InitLine(sim::line::kNfcPower, true, board::kDriveStrong, 1);
  world.Advance(10 * sim::kUsPerMs);
  ASSERT_EQ(InitI2c(), board::kOk);
  // ExitedWith() adds the same 10, so change both together.
  world.on_end = [](auto&, sim::WakeEnd end) { sim::ExitChild(10 + static_cast<int>(end)); };
  // Discards what setup itself printed and transferred, so tests see only their own.
  TakeConsole();
  ClearBus();
}

void BoardTest::StartTrace() {
  trace_dir_ = NewStateDir();
  std::filesystem::create_directories(trace_dir_);
  ASSERT_TRUE(sim::Trace::Create(trace_dir_, world.now_us, {}));
  ASSERT_TRUE(world.trace.Open(trace_dir_, {}));
}

std::string BoardTest::TraceLog() {
  world.trace.Close();
  return ReadFile(trace_dir_ + "/trace.log");
}

std::string BoardTest::TakeConsole() {
  std::string s;
  // The swap empties the log, so Console(), which reads through here, also consumes the text.
  s.swap(world.console_log);
  return s;
}

std::string BoardTest::Console() {
  static const std::regex kPrefix("ERROR: [a-z0-9_]+:[0-9]+:: ");
  return std::regex_replace(TakeConsole(), kPrefix, "ERROR: ");
}

std::vector<sim::I2cTransfer> BoardTest::TransfersTo(uint8_t address, bool write) const {
  std::vector<sim::I2cTransfer> out;
  for (const auto& t : world.bus.log) {
    if (t.address == address && t.write == write) out.push_back(t);
  }
  return out;
}

RunResult RunWakes(const std::string& dir, int wakes, const std::string& scenario, bool power_on) {
  RunResult r;
  // Appending to dir puts this beside the state directory, not inside it: "/t/a" gives
  // "/t/a.console".
  const std::string console_path = dir + ".console";
  const std::string scenario_path = dir + ".scenario";
  sim::RunOptions opt;
  opt.state_dir = dir;
  opt.wakes = wakes;
  opt.power_on = power_on;
  opt.summary = nullptr;
  if (!scenario.empty()) {
    std::ofstream(scenario_path) << scenario;
    opt.scenario_path = scenario_path;
  }
  // O_TRUNC drops an earlier run's text when dir is reused.
  const int fd = open(console_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  opt.console_out_fd = fd;
  r.ok = sim::RunDevice(opt, &r.wakes, &r.error);
  close(fd);
  r.console = ReadFile(console_path);
  return r;
}

}  // namespace testing_support
