// Test helpers: a simulated board for calling firmware operations directly,
// and a runner for whole wakes of a device in a temporary state directory.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runner.h"
#include "test_files.h"
#include "world.h"

namespace testing_support {

// One simulated board, current for the length of a test: console up, control
// lines set up as outputs (low) with the tag powered and ready, bus set up. The console text is in world.console_log.
class BoardTest : public ::testing::Test {
 protected:
  sim::World world;

  void SetUp() override;
  void TearDown() override { sim::SetCurrent(nullptr); }

  // The console since the last call.
  std::string TakeConsole();
  // The same with the source line of every error line dropped
  // ("ERROR: i2c_if:123:: x" becomes "ERROR: x").
  std::string Console();
  // Transfers to one address since the last ClearBus().
  std::vector<sim::I2cTransfer> TransfersTo(uint8_t address, bool write) const;
  void ClearBus() { world.bus.log.clear(); }
  // Starts trace.log in a fresh directory; TraceLog() closes it and returns
  // what was written.
  void StartTrace();
  std::string TraceLog();
  // A wake that ends in a test exits the process with 10 + the kind of end
  // (for death tests: EXPECT_EXIT(..., ExitedWith(sim::WakeEnd::kHibernate), "")).
  static ::testing::ExitedWithCode ExitedWith(sim::WakeEnd end) {
    return ::testing::ExitedWithCode(10 + static_cast<int>(end));
  }

 private:
  std::string trace_dir_;
};

struct RunResult {
  bool ok = false;
  std::string error;
  std::string console;
  std::vector<sim::WakeSummary> wakes;
};

// Runs wakes of the device in dir with the scenario text (may be empty).
RunResult RunWakes(const std::string& dir, int wakes, const std::string& scenario = "",
                   bool power_on = false);

}  // namespace testing_support
