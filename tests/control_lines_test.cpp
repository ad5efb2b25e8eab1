// Board control lines, checked level by level with their times.
#include "board/board.h"
#include "gpio_if_sensor.h"
#include "sim_fixture.h"

namespace {

using testing_support::BoardTest;

struct Step {
  uint64_t dt_us;  // after the start of the operation
  int pin;
  int level;
};

class ControlLinesTest : public BoardTest {
 protected:
  // Runs op and returns the GPIO writes it made, timed from its start.
  template <typename Op>
  std::vector<Step> Record(Op op, uint64_t* duration_us = nullptr) {
    const size_t before = world.gpio_history.size();
    const uint64_t t0 = world.now_us;
    op();
    if (duration_us) *duration_us = world.now_us - t0;
    std::vector<Step> steps;
    for (size_t i = before; i < world.gpio_history.size(); ++i) {
      const auto& g = world.gpio_history[i];
      steps.push_back({g.t_us - t0, g.pin, g.level});
    }
    return steps;
  }

  static void ExpectSteps(const std::vector<Step>& got, const std::vector<Step>& want) {
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
      SCOPED_TRACE("step " + std::to_string(i));
      EXPECT_EQ(got[i].dt_us, want[i].dt_us);
      EXPECT_EQ(got[i].pin, want[i].pin);
      EXPECT_EQ(got[i].level, want[i].level);
    }
  }
};

TEST_F(ControlLinesTest, ResetMspPulsesBothResetLinesFor5ms) {
  uint64_t duration = 0;
  auto steps = Record([] { ResetMsp(); ResetMsp(); }, &duration);
  ExpectSteps(steps, {{0, 12, 1}, {0, 0, 1}, {5000, 12, 0}, {5000, 0, 0},
                      {5000, 12, 1}, {5000, 0, 1}, {10000, 12, 0}, {10000, 0, 0}});
  EXPECT_EQ(duration, 10000u);
  EXPECT_EQ(TakeConsole(), "Reseting uc\r\nReseting uc\r\n");
  EXPECT_FALSE(world.coproc.in_reset);
}

TEST_F(ControlLinesTest, EnterBslSequenceStartsTheLoader) {
  uint64_t duration = 0;
  auto steps = Record([] { EnterBsl(); }, &duration);
  ExpectSteps(steps, {{0, 12, 1}, {0, 0, 1},
                      {200000, 14, 1}, {201000, 14, 0}, {202000, 14, 1},
                      {203000, 12, 0}, {203000, 0, 0},
                      {208000, 14, 0}});
  EXPECT_EQ(duration, 209000u);
  EXPECT_EQ(TakeConsole(), "Set BSL mode\r\n");
  for (int pin : {12, 0, 14}) EXPECT_EQ(world.Level(pin), 0) << "pin " << pin;
  // Released from reset with the test line high: the co-processor runs its
  // loader and no longer answers on I2C.
  EXPECT_TRUE(world.coproc.in_bootloader);
  ResetMsp();
  world.Advance(50 * sim::kUsPerMs);
  EXPECT_FALSE(world.coproc.in_bootloader);
}

TEST_F(ControlLinesTest, ResetNfcCyclesTagPowerAndWaitsForTheTag) {
  uint64_t duration = 0;
  auto steps = Record([] { ResetNfc(); }, &duration);
  ExpectSteps(steps, {{0, 16, 0}, {10000, 16, 1}});
  EXPECT_EQ(duration, 260000u);
  EXPECT_EQ(TakeConsole(), "Reseting NFC\r\n");
  EXPECT_TRUE(world.tag.Answers(world.now_us));
}

TEST_F(ControlLinesTest, InitControlLinesGoesOnAfterAFailedInit) {
  world.gpio.clear();  // a board fresh out of reset
  world.gpio_init_failures = {12};
  const size_t before = world.gpio_history.size();
  InitControlLines();
  // No line goes high on the way: a reset line set up high would hold the
  // co-processor in reset.
  for (size_t i = before; i < world.gpio_history.size(); ++i)
    EXPECT_EQ(world.gpio_history[i].level, 0) << "gpio " << world.gpio_history[i].pin;
  const std::string console = TakeConsole();
  EXPECT_EQ(testing_support::Count(console, "Error gpio init: "), 1u) << console;
  EXPECT_EQ(console.rfind("ERROR: gpio_if_sensor:", 0), 0u) << console;
  EXPECT_FALSE(world.gpio[12].initialised);
  struct Want {
    int pin;
    uint8_t drive;
  };
  for (const Want w : {Want{0, 6}, Want{14, 6}, Want{10, 8}, Want{16, 6}}) {
    SCOPED_TRACE("pin " + std::to_string(w.pin));
    EXPECT_TRUE(world.gpio[w.pin].initialised);
    EXPECT_EQ(world.gpio[w.pin].drive_mode, w.drive);
    EXPECT_EQ(world.Level(w.pin), 0);
  }
  // The closing writes reach the lines that were set up.
  std::vector<int> last_writes;
  for (size_t i = world.gpio_history.size() - 3; i < world.gpio_history.size(); ++i)
    last_writes.push_back(world.gpio_history[i].pin);
  EXPECT_EQ(last_writes, (std::vector<int>{0, 14, 16}));
}

TEST_F(ControlLinesTest, LogHousekeepingOnlyReports) {
  EXPECT_EQ(EraseLogs(), 0);
  EXPECT_EQ(EraseApLogs(), 0);
  EXPECT_EQ(TakeConsole(), "Erasing logs\r\nErasing AP logs\r\n");
  EXPECT_TRUE(world.bus.log.empty());
}

// A line that was never set up as an output, or whose set-up failed, keeps
// its reset level (low) whatever the firmware writes: the parts on it see
// nothing.
TEST_F(ControlLinesTest, LinesNotSetUpDriveNothing) {
  struct Case {
    const char* name;
    bool init;                // InitControlLines runs first
    std::vector<int> failing; // pins whose initialisation fails
    bool coproc_reset;        // ResetMsp reaches the co-processor
    bool tag_powered;         // the tag power line comes up
  };
  const Case cases[] = {
      {"lines set up", true, {}, true, true},
      {"reset line 12 failed, line 0 still resets", true, {12}, true, true},
      {"both reset lines failed", true, {12, 0}, false, true},
      {"tag power line failed", true, {16}, true, false},
      {"no set-up at all", false, {}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    world.gpio.clear();
    world.SetLevel(sim::line::kNfcPower, 0);
    world.tag.powered = false;
    world.gpio_init_failures = c.failing;
    world.Advance(sim::kUsPerS);  // the co-processor is up
    if (c.init) InitControlLines();
    TakeConsole();

    ResetMsp();
    // A reset co-processor boots for 20 ms before it answers again.
    EXPECT_EQ(!world.coproc.Answers(world.now_us), c.coproc_reset);
    EXPECT_EQ(world.Level(sim::line::kMspReset), 0);
    board::GpioWrite(sim::line::kNfcPower, 1);
    world.Advance(10 * sim::kUsPerMs);
    EXPECT_EQ(world.Level(sim::line::kNfcPower), c.tag_powered ? 1 : 0);
    EXPECT_EQ(world.tag.Answers(world.now_us), c.tag_powered);
    for (int pin : c.failing) EXPECT_EQ(world.Level(pin), 0) << "pin " << pin;
  }
}

}  // namespace
