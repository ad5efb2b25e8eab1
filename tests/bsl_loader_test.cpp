// The co-processor loader model holds the firmware to the part's rules: only
// the exact line sequence starts it, its line runs at 9600 baud 8E1, and a
// malformed frame gets the loader's error answer.
#include <array>
#include <functional>
#include <string>
#include <vector>

#include "board/board.h"
#include "gpio_if_sensor.h"
#include "sim_fixture.h"

namespace {

using testing_support::BoardTest;
using Bytes = std::vector<uint8_t>;

class BslLoaderTest : public BoardTest {
 protected:
  void SetUp() override {
    BoardTest::SetUp();
    InitControlLines();
  }

 public:
  void Reset(int level) {
    board::GpioWrite(pins::kMspReset, level);
    board::GpioWrite(pins::kMspResetAlt, level);
  }
  void Test(int level, uint32_t then_us) {
    board::GpioWrite(pins::kMspTest, level);
    board::BusyWaitUs(then_us);
  }
};

TEST_F(BslLoaderTest, OnlyTheExactEntrySequenceStartsTheLoader) {
  struct Case {
    const char* name;
    std::function<void(BslLoaderTest*)> lines;
    bool loader;
  };
  const std::array<Case, 6> cases = {{
      {"the entry sequence", [](BslLoaderTest*) { EnterBsl(); }, true},
      {"a plain reset", [](BslLoaderTest*) { ResetMsp(); }, false},
      {"released with the test line high, no pulses",
       [](BslLoaderTest* t) {
         t->Reset(1);
         t->Test(1, 1000);
         t->Reset(0);
         t->Test(0, 1000);
       },
       false},
      {"one pulse too long",
       [](BslLoaderTest* t) {
         t->Reset(1);
         t->Test(1, 20000);
         t->Test(0, 1000);
         t->Test(1, 1000);
         t->Reset(0);
         t->Test(0, 1000);
       },
       false},
      {"a third pulse",
       [](BslLoaderTest* t) {
         t->Reset(1);
         for (int i = 0; i < 2; ++i) {
           t->Test(1, 1000);
           t->Test(0, 1000);
         }
         t->Test(1, 1000);
         t->Reset(0);
         t->Test(0, 1000);
       },
       false},
      {"released after the test line fell",
       [](BslLoaderTest* t) {
         t->Reset(1);
         t->Test(1, 1000);
         t->Test(0, 1000);
         t->Test(1, 1000);
         t->Test(0, 1000);
         t->Reset(0);
       },
       false},
  }};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.lines(this);
    world.Advance(50 * sim::kUsPerMs);
    EXPECT_EQ(world.bsl.active, c.loader);
    EXPECT_EQ(world.coproc.Answers(world.now_us), !c.loader);
    ResetMsp();  // back to the program
    world.Advance(50 * sim::kUsPerMs);
    TakeConsole();
  }
}

TEST_F(BslLoaderTest, MalformedFramesGetTheErrorAnswerAndTakeLineTime) {
  EnterBsl();
  ASSERT_TRUE(world.bsl.active);
  const board::UartConfig config = {37, 36, 9600, 8, 1, board::Parity::kEven, 64};
  ASSERT_EQ(board::Uart2Init(config), board::kOk);
  struct Case {
    const char* name;
    Bytes frame;
    uint8_t ack;
  };
  // The version request 0x80 0x01 0x00 0x19 with its CRC, and spoilt forms.
  const std::array<Case, 4> cases = {{
      {"bad start byte", {0x81, 0x01, 0x00, 0x19, 0xE8, 0x62}, 0xE1},
      {"bad CRC", {0x80, 0x01, 0x00, 0x19, 0xE8, 0x63}, 0xE2},
      {"length 0", {0x80, 0x00, 0x00}, 0xE3},
      {"length past the buffer", {0x80, 0x01, 0x01}, 0xE3},
  }};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uint8_t reply[8] = {};
    ASSERT_EQ(board::Uart2WriteAsync(c.frame.data(), c.frame.size()), board::kOk);
    ASSERT_EQ(board::Uart2ReadAsync(reply, sizeof(reply)), board::kOk);
    world.Advance(100 * sim::kUsPerMs);
    EXPECT_EQ(reply[0], c.ack);
    EXPECT_EQ(reply[1], 0);  // one byte only
    EXPECT_TRUE(world.bsl.requests.empty());
  }
  // A good frame, 6 bytes at 9600 baud 8E1, is taken 6 x 1145 us after it is sent.
  const Bytes version = {0x80, 0x01, 0x00, 0x19, 0xE8, 0x62};
  const uint64_t t0 = world.now_us;
  ASSERT_EQ(board::Uart2WriteAsync(version.data(), version.size()), board::kOk);
  world.Advance(100 * sim::kUsPerMs);
  ASSERT_EQ(world.bsl.requests.size(), 1u);
  EXPECT_EQ(world.bsl.requests[0].t_us - t0, 6 * (11 * 1000000ull / 9600));
  board::Uart2Release();
}

}  // namespace
