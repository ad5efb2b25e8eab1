// The co-processor loader model holds the firmware to the part's rules: only
// the exact line sequence starts it, its line runs at 9600 baud 8E1, and a
// malformed frame gets the loader's error answer.
#include <array>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "board/board.h"
#include "gpio_if_sensor.h"
#include "sim_fixture.h"

namespace {

using testing_support::BoardTest;
using Bytes = std::vector<uint8_t>;

// Drives the reset and test lines by hand, so a test can give the loader near misses of the
// sequence EnterBsl produces as well as the real one.
class BslLoaderTest : public BoardTest {
 protected:
  // The lines must be set up as outputs first: a line that is not drives nothing, and the
  // co-processor would see neither resets nor pulses.
  void SetUp() override {
    BoardTest::SetUp();
    InitControlLines();
  }

 public:
  // Public because the case table's lambdas call it through a BslLoaderTest pointer from inside a
  // derived test class, where protected members are out of reach. Level 1 holds the co-processor
  // in reset, 0 releases it.
  void Reset(int level) {
    board::GpioWrite(pins::kMspReset, level);
    board::GpioWrite(pins::kMspResetAlt, level);
  }
  // The wait follows the write, so then_us is how long this level lasts before the next step.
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
  // EnterBsl raises the test line for 1 ms, drops it for 1 ms, raises it again and releases reset
  // 1 ms later with the line still high: two rising edges, the second pulse unfinished at the
  // release.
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
         // The edges and the release match the entry sequence; what spoils it is the first pulse,
         // 20 ms instead of 1 ms.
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
         // Two complete pulses, so the rise after the loop is the third.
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
    // A reset co-processor takes 20 ms to boot, so after 50 ms a silent one is in its loader and
    // not just starting.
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
  // The length follows the start byte, low byte first: 0x01 0x01 is 257. Both bad-length frames
  // stop there, so their error answer must come without any payload or CRC.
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
  // Each byte takes 11 bits: start, 8 data, parity and stop. The division truncates per byte, 1145
  // us, and gives 6870 us; multiplying by 6 first would give 6875.
  EXPECT_EQ(world.bsl.requests[0].t_us - t0, 6 * (11 * 1000000ull / 9600));
  board::Uart2Release();
}

TEST_F(BslLoaderTest, TheTransmitFifoTakes64BytesAndTheRestEndsWithTransmitDone) {
  EnterBsl();
  const board::UartConfig config = {37, 36, 9600, 8, 1, board::Parity::kEven, 64};
  ASSERT_EQ(board::Uart2Init(config), board::kOk);
  // Static so that the handler, a lambda without captures, can reach it. It outlives the test
  // body, hence the clear before use.
  static std::vector<std::pair<uint32_t, uint64_t>> events;
  events.clear();
  ASSERT_EQ(board::Uart2SetEventHandler(
                [](uint32_t e) { events.push_back({e, sim::Current().now_us}); }, 0x2C, 3),
            board::kOk);
  struct Case {
    const char* name;
    size_t data;     // data bytes of a write frame (frame: data + 9)
    int changed_at;  // buffer byte changed right after the call, or -1
    bool tx_done;
    uint8_t ack;     // first reply byte (the loader is locked: 0x00, then 0x3B 0x04)
  };
  const std::array<Case, 4> cases = {{
      {"64 bytes fit", 55, -1, false, 0x00},
      {"200 bytes, a byte changed inside the FIFO", 191, 10, true, 0x00},
      {"200 bytes, a byte changed not yet taken", 191, 150, true, 0xE2},
      {"200 bytes as sent", 191, -1, true, 0x00},
  }};
  const uint64_t byte_us = 11 * 1000000ull / 9600;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    events.clear();
    Bytes frame = {0x80, static_cast<uint8_t>(c.data + 4), 0x00, 0x10, 0x80, 0xFF, 0x00};
    for (size_t i = 0; i < c.data; ++i) frame.push_back(static_cast<uint8_t>(i));
    // The CRC starts at the command byte, index 3, and covers it, three address bytes and the
    // data, which is the same data + 4 as the length field. It goes out low byte first.
    const uint16_t crc = sim::LoaderCrc16(&frame[3], c.data + 4);
    frame.push_back(crc & 0xFF);
    frame.push_back(crc >> 8);
    uint8_t reply[8] = {};
    const uint64_t t0 = world.now_us;
    ASSERT_EQ(board::Uart2WriteAsync(frame.data(), frame.size()), board::kOk);
    // The call has already copied the first 64 bytes, so a change at index 10 goes unnoticed.
    // Index 150 is still to be fetched from the caller's buffer, so the changed byte is sent and
    // the CRC fails. A buffer must therefore stay untouched until its transmission ends.
    if (c.changed_at >= 0) frame[c.changed_at] ^= 0xFF;
    ASSERT_EQ(board::Uart2ReadAsync(reply, sizeof(reply)), board::kOk);
    world.Advance(500 * sim::kUsPerMs);
    EXPECT_EQ(reply[0], c.ack);
    std::vector<std::pair<uint32_t, uint64_t>> want;
    // For 200 bytes this is 200 x 1145 = 229000 us after the call. The 64-byte frame raises no
    // such event.
    if (c.tx_done) want.push_back({0x04, t0 + frame.size() * byte_us});
    // The time is copied from the recorded event, so the comparison checks that 0x20 comes last,
    // not when. With no events the placeholder 0 avoids back() on an empty vector, and the
    // comparison still fails.
    want.push_back({0x20, events.empty() ? 0 : events.back().second});
    EXPECT_EQ(events, want);
  }
  // A write while the driver still sends the previous one is refused.
  const Bytes frame(200, 0x00);
  ASSERT_EQ(board::Uart2WriteAsync(frame.data(), frame.size()), board::kOk);
  EXPECT_EQ(board::Uart2WriteAsync(frame.data(), frame.size()), board::kUartNotReady);
  // Longer than the 229 ms the 200 bytes need, so the driver is free again.
  world.Advance(300 * sim::kUsPerMs);
  EXPECT_EQ(board::Uart2WriteAsync(frame.data(), 6), board::kOk);
  board::Uart2Release();
}

}  // namespace
