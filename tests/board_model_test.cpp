// The simulated chip holds the firmware to its rules: the chip-control block
// answers only at its own two addresses and hibernates only with register 11
// read-modify-written; reset causes add up until the firmware clears them.
#include <algorithm>
#include <iterator>
#include <cstring>
#include <regex>
#include <string>

#include "board/board.h"
#include "board/hibernate.h"
#include "sim_fixture.h"

namespace {

using testing_support::BoardTest;
using testing_support::Count;
using testing_support::NewStateDir;
using testing_support::RunWakes;

// The chip's addresses and register values, as its data sheet gives them.
constexpr uintptr_t kIndex = 0x18022C40;
constexpr uintptr_t kData = 0x18022E00;
constexpr uint32_t kHibernateBit = 0x4000;

class ChipControlTest : public BoardTest {};

TEST_F(ChipControlTest, OnlyTheIndexAndDataAddressesAnswer) {
  StartTrace();
  board::RegWrite32(kIndex, 10);
  board::RegWrite32(kData, 0x12345);
  EXPECT_EQ(world.chip_regs[10], 0x12345u);
  EXPECT_EQ(board::RegRead32(kData), 0x12345u);

  // Anywhere else nothing answers: a write changes no register (the index
  // included) and is noted; a read gives 0.
  for (uintptr_t address : {kIndex + 4, kData + 4, uintptr_t{0x18022C00}, uintptr_t{0x18022E40}}) {
    SCOPED_TRACE(address);
    board::RegWrite32(kIndex, 10);
    uint32_t regs[sim::chip::kRegisters];
    std::copy(std::begin(world.chip_regs), std::end(world.chip_regs), regs);
    board::RegWrite32(address, 11);
    EXPECT_EQ(world.chip_index, 10u);
    EXPECT_TRUE(std::equal(std::begin(regs), std::end(regs), std::begin(world.chip_regs)));
    EXPECT_EQ(board::RegRead32(address), 0u);
  }
  EXPECT_EQ(Count(TraceLog(), ": nothing answers there"), 8u);
}

TEST_F(ChipControlTest, HibernationNeedsRegister11ReadModifyWritten) {
  // Out of reset register 11 has bits of its own set.
  board::RegWrite32(kIndex, 11);
  const uint32_t reset_value = board::RegRead32(kData);
  EXPECT_NE(reset_value & ~kHibernateBit, 0u);

  // A firmware that writes the bit alone, or reaches the wrong address,
  // leaves the chip awake (the request returns).
  StartTrace();
  board::ChipControlWrite(11, kHibernateBit);
  EXPECT_TRUE(world.at_hibernate.requested);
  board::RegWrite32(kIndex, 11);
  board::RegWrite32(kData + 0x40, reset_value | kHibernateBit);
  const std::string trace = TraceLog();
  EXPECT_NE(trace.find("it stays awake"), std::string::npos) << trace;
  EXPECT_NE(trace.find("nothing answers there"), std::string::npos) << trace;

  // The firmware's request keeps the other bits, and the chip goes down.
  board::ChipControlWrite(11, reset_value);
  EXPECT_EXIT(board::Hibernate(100), ExitedWith(sim::WakeEnd::kHibernate), "");
}

TEST_F(ChipControlTest, ResetCausesAddUpUntilCleared) {
  struct Case {
    uint32_t at_start;
    bool firmware_clears;
    sim::WakeEnd end;
    uint32_t next;
  };
  const Case cases[] = {
      {16, false, sim::WakeEnd::kWatchdog, 17},  // never cleared: both causes
      {16, true, sim::WakeEnd::kWatchdog, 1},
      {0, false, sim::WakeEnd::kHibernate, 16},
      {1, false, sim::WakeEnd::kHibernate, 17},
      {17, true, sim::WakeEnd::kHibernate, 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.at_start) + (c.firmware_clears ? " cleared" : " kept"));
    world.reset_cause = c.at_start;
    EXPECT_EQ(board::ResetCauseGet(), c.at_start);
    if (c.firmware_clears) {
      board::ResetCauseClear();
      EXPECT_EQ(board::ResetCauseGet(), 0u);
    }
    EXPECT_EQ(world.NextResetCause(c.end), c.next);
  }
}

// --- board services --------------------------------------------------------------

TEST(BoardServicesTest, AWakePassesTheBoardItsSettings) {
  const auto r = RunWakes(NewStateDir(), 2);
  ASSERT_TRUE(r.ok) << r.error;
  for (const auto& w : r.wakes) {
    SCOPED_TRACE("wake " + std::to_string(w.index));
    const sim::BoardRecord& b = w.outcome.record;
    EXPECT_EQ(b.board_inits, 1u);
    EXPECT_TRUE(b.interrupts_enabled);
    EXPECT_EQ(b.console.tx_pin, 35);
    EXPECT_EQ(b.console.rx_pin, 34);
    EXPECT_EQ(b.console.baud, 115200u);
    EXPECT_EQ(b.console.data_bits, 8);
    EXPECT_EQ(b.console.stop_bits, 1);
    EXPECT_EQ(b.console.parity, 'N');
    EXPECT_EQ(b.console.rx_buffer, 256);
    EXPECT_EQ(b.i2c_sda, 42);
    EXPECT_EQ(b.i2c_scl, 43);
    EXPECT_EQ(b.i2c_own_address, 0);
    EXPECT_EQ(b.i2c_without_stop, 0u);
    EXPECT_STREQ(b.task_name, "Main task");
    EXPECT_EQ(b.task_stack_words, 5120u);
    EXPECT_EQ(b.task_priority, 1u);
    EXPECT_EQ(b.tasks_created, 1u);
    EXPECT_EQ(b.log_level, 11);
    EXPECT_EQ(b.watchdog_timeout_ms, 30000u);
    EXPECT_EQ(b.power_state_requests, 1u);
    EXPECT_EQ(b.timer_inits, 1u);
    EXPECT_EQ(w.outcome.at_hibernate.power_state, 1u);
  }
}

TEST(BoardServicesTest, FailingServicesAreReportedAndTheWakeGoesOn) {
  struct Case {
    const char* setting;
    const char* line;  // after "ERROR: main:N:: " or "ERROR: i2c_if:N:: "
  };
  const Case cases[] = {
      {"set i2c.init-result 0x04020A05", "Could not init i2c\r\n"},
      {"set power.state-result 0x04021901", "Could not set system state: 67246337\r\n"},
      {"set timer.init-result 0x04021A01", "Could not init timer\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting);
    const auto r = RunWakes(NewStateDir(), 1, std::string(c.setting) + "\n");
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_TRUE(std::regex_search(r.console,
                                  std::regex(std::string("ERROR: [a-z0-9_]+:[0-9]+:: ") + c.line)))
        << r.console;
    EXPECT_EQ(r.wakes[0].outcome.end, sim::WakeEnd::kHibernate);
  }
}

}  // namespace
