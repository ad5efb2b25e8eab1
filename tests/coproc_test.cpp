// The co-processor drivers against the register model at 0x4B: decoding of
// the replies, range checks, silent-device reports and the bus recovery of
// the noise command.
#include <array>
#include <cmath>
#include <cstring>
#include <functional>
#include <regex>
#include <string>

#include "i2c_if.h"
#include "sim_fixture.h"

namespace {

using testing_support::BoardTest;

// Each test sets up a simulated board, calls one or more driver functions and checks the return
// value, the console text and, in many tests, the bus transfers behind them. Faults are scripted
// on the simulated bus (a silent address, a silent register, a counted time-out, a stuck line) or
// by holding the co-processor in reset. Register values are planted before a read, or inspected
// after a write. Bus log and console text build up within a test: ClearBus empties the first, and
// Console hands over what was printed since its last call. Calls to either therefore mark where
// the next check begins.
class CoprocTest : public BoardTest {
 protected:

  // The bus carried one register read: index write, 1 ms, read of len bytes.
  void ExpectRegisterRead(uint8_t reg, size_t len) {
    // Exactly two transfers may be in the log, so a caller clears the bus first unless this read
    // is the test's first traffic. The assertion also stops the helper before it indexes a log
    // that is too short.
    ASSERT_EQ(world.bus.log.size(), 2u);
    const sim::I2cTransfer& index = world.bus.log[0];
    const sim::I2cTransfer& reply = world.bus.log[1];
    EXPECT_EQ(index.address, 0x4B);
    EXPECT_TRUE(index.write);
    EXPECT_EQ(index.bytes, std::vector<uint8_t>{reg});
    EXPECT_EQ(reply.address, 0x4B);
    EXPECT_FALSE(reply.write);
    EXPECT_EQ(reply.bytes.size(), len);
    // Two byte times cover the index write, the address byte and the register number; the driver's
    // 1000 us pause follows before the reply starts.
    EXPECT_EQ(reply.t_us, index.t_us + world.bus.ByteTimeUs(2) + 1000);
  }
};

// The same presence change is tried without and with a program, so the silence in the first half
// can only come from the missing firmware.
TEST_F(CoprocTest, ACoprocessorWithoutFirmwareSensesNothingAndRaisesNoWake) {
  world.coproc.SetClock(world.now_us, 500);
  world.coproc.ChangePresence(world.now_us, 0);
  // The presence change above may itself raise a flag and a wake request. Both are cleared so that
  // the later checks see only what happens after the erase.
  world.coproc.regs.wake_flags = 0;
  world.coproc.wake_requested = false;
  world.bsl.Erase();
  // Erasing alone is not relied on: the program is started again so that the model notices there
  // is none.
  world.coproc.RunProgram();
  ASSERT_FALSE(world.coproc.has_program);
  world.Advance(10 * sim::kUsPerS);
  world.coproc.ChangePresence(world.now_us, 1);
  world.coproc.RaiseWakeFlag(0x02);
  world.coproc.RaiseWakeFlag(0x04);
  EXPECT_FALSE(world.coproc.wake_requested);
  EXPECT_EQ(world.coproc.regs.wake_flags, 0);
  EXPECT_EQ(world.coproc.regs.present, 0);
  // Still the time stamped by the change made before the erase, although ten seconds have passed
  // since.
  EXPECT_EQ(world.coproc.regs.presence_time, 500u);
  // With firmware again it watches as before.
  const uint8_t version[4] = {0, 10, 5, 4};
  world.bsl.InstallProgram(version);
  world.coproc.RunProgram();
  world.coproc.ChangePresence(world.now_us, 1);
  EXPECT_TRUE(world.coproc.wake_requested);
  // Only the new presence change shows. Flags 0x02 and 0x04, raised while there was no program,
  // were dropped and not kept for later.
  EXPECT_EQ(world.coproc.regs.wake_flags, 0x01);
  EXPECT_EQ(world.coproc.regs.present, 1);
}

// A value above 15 is refused with -1 but still stored in the output: register 16 gives -1 and
// counter 16. A caller must go by the return code, not by the counter.
TEST_F(CoprocTest, ReadBackoffAcceptsUpTo15AndDeliversAnyByte) {
  struct Case {
    uint8_t reg;
    int32_t rc;
    const char* console;
  };
  constexpr std::array<Case, 4> kCases = {{
      {0, 0, ""},
      {15, 0, ""},
      {16, -1, "ERROR: Backoff was misread: 16\r\n"},
      {255, -1, "ERROR: Backoff was misread: 255\r\n"},
  }};
  for (const Case& c : kCases) {
    SCOPED_TRACE("register " + std::to_string(c.reg));
    ClearBus();
    world.coproc.regs.backoff = c.reg;
    uint8_t counter = 0xA5;
    EXPECT_EQ(ReadBackoff(&counter), c.rc);
    EXPECT_EQ(counter, c.reg);
    EXPECT_EQ(Console(), c.console);
    ExpectRegisterRead(0x0C, 1);
  }
}

// Presence reports the HAL's result code, while the other three print a plain 1, so the expected
// texts differ in more than their names.
TEST_F(CoprocTest, ReadsFromASilentCoprocessorFailWithTheirReport) {
  world.bus.silent.insert(0x4B);
  uint8_t byte = 0;
  float vbat = 0, vcc = 0;
  uint32_t seconds = 0;
  PresenceEvent event{};
  struct Case {
    const char* name;
    std::function<int32_t()> read;
    std::string console;
  };
  // The lambdas hide the different signatures behind one call type. They capture by reference, so
  // the outputs above must outlive the table.
  const std::array<Case, 4> cases = {{
      {"backoff", [&] { return ReadBackoff(&byte); }, "ERROR: Could not read backoff: 1\r\n"},
      {"battery", [&] { return ReadBatteryVoltages(&vbat, &vcc); },
       "ERROR: Could not read vbat: 1\r\n"},
      {"clock", [&] { return ReadClock(&seconds); }, "ERROR: Could not read rtc: 1\r\n"},
      {"presence", [&] { return ReadPresence(&event); },
       "Reading presence on uc\r\nERROR: Presence: " +
           std::to_string(static_cast<long>(board::kI2cNack)) + "\r\n"},
  }};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.read(), -1);
    EXPECT_EQ(Console(), c.console);
  }
}

// A failed index write leaves the co-processor with no register selected. The
// reads that stop there make no further transfer; the others go on to a read
// that finds a silent device, never the data of the register read before.
TEST_F(CoprocTest, AFailedIndexWriteLeavesNoRegisterSelected) {
  // Six bytes, enough for the BSSID, the longest reply read into this shared buffer.
  uint8_t bytes[6] = {};
  float vbat = 0, vcc = 0;
  uint32_t seconds = 0;
  PresenceEvent event{};
  struct Case {
    const char* name;
    uint8_t reg;
    // True when the driver gives up after the failed index write, leaving one transfer in the log;
    // false when it still issues the read, leaving two.
    bool index_ends;
    std::function<int32_t()> read;
    std::string console;
  };
  // The codes show which transfer was reported: 67242499 is the time-out of the index write
  // itself, 67242498 the missing acknowledge of the read that followed it.
  const Case cases[] = {
      {"version", 0x00, true, [&] { return ReadMspVersion(bytes); },
       "ERROR: Could not write: 67242499\r\n"},
      {"battery", 0x04, true, [&] { return ReadBatteryVoltages(&vbat, &vcc); },
       "ERROR: Could not read vbat: 1\r\n"},
      {"clock", 0x07, true, [&] { return ReadClock(&seconds); }, "ERROR: Could not read rtc: 1\r\n"},
      {"presence", 0x09, false, [&] { return ReadPresence(&event); },
       "Reading presence on uc\r\nERROR: Presence: 67242498\r\n"},
      {"wake reason", 0x0A, false, [] { return ReadWakeUpReason(); },
       "ERROR: Wake up reason: 67242498\r\n"},
      {"usb", 0x0B, true, [&] { return ReadUsbPower(bytes); }, "ERROR: msp usb: 1\r\n"},
      {"backoff", 0x0C, false, [&] { return ReadBackoff(bytes); },
       "ERROR: Could not read backoff: 1\r\n"},
      {"bssid", 0x0D, false, [&] { return ReadApBssid(bytes); }, "ERROR: Could not read bssid: 1\r\n"},
      {"channel", 0x0E, false, [&] { return ReadApChannel(bytes); },
       "ERROR: Could not read channel: 1\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Another register is selected and read first.
    uint8_t version[4];
    // Leaves a different register selected, so that stale data would be there to return if the
    // failed write did not deselect it. The version case needs the clock for this, since version
    // is what the others use.
    ASSERT_EQ(c.reg == 0x00 ? ReadClock(&seconds) : ReadMspVersion(version), 0);
    Console();
    ClearBus();
    // Keyed by address and register, this fails just the next index write to that register; the
    // read after it is not timed out but refused.
    world.bus.register_timeouts_left[{0x4B, c.reg}] = 1;
    EXPECT_EQ(c.read(), -1);
    EXPECT_EQ(Console(), c.console);
    ASSERT_EQ(world.bus.log.size(), c.index_ends ? 1u : 2u);
    EXPECT_EQ(world.bus.log[0].bytes, std::vector<uint8_t>{c.reg});
    EXPECT_EQ(world.bus.log[0].status, sim::I2cStatus::kTimeout);
    if (!c.index_ends) {
      EXPECT_FALSE(world.bus.log[1].write);
      EXPECT_EQ(world.bus.log[1].status, sim::I2cStatus::kNack);
      // 500000 us of time-out plus the 1000 us pause gives 501000.
      EXPECT_EQ(world.bus.log[1].t_us, world.bus.log[0].t_us + 501000);  // time-out, then 1 ms
    }
  }
}

TEST_F(CoprocTest, ASilentRegisterFailsItsReadsOnly) {
  world.bus.silent_registers.insert({0x4B, 0x0C});
  uint8_t counter = 0;
  EXPECT_EQ(ReadBackoff(&counter), -1);
  EXPECT_EQ(Console(), "ERROR: Could not read backoff: 1\r\n");
  uint32_t seconds = 0;
  EXPECT_EQ(ReadClock(&seconds), 0);
  EXPECT_EQ(WriteBackoff(4), board::kOk);  // a command, not the register's index
  world.bus.silent_registers.clear();
  // The value written while the register was silent did arrive, which shows that the write was not
  // merely reported as successful.
  EXPECT_EQ(ReadBackoff(&counter), 0);
  EXPECT_EQ(counter, 4);
}

TEST_F(CoprocTest, ReadUsbPowerReadsRegister0x0B) {
  // 0x80 shows that the byte is handed on as it is, not reduced to 0 or 1.
  for (uint8_t value : {0, 1, 0x80}) {
    SCOPED_TRACE(value);
    ClearBus();
    world.coproc.regs.usb = value;
    uint8_t usb = 0xEE;
    EXPECT_EQ(ReadUsbPower(&usb), 0);
    EXPECT_EQ(usb, value);
    ExpectRegisterRead(0x0B, 1);
  }
  world.bus.silent.insert(0x4B);
  uint8_t usb = 0xEE;
  EXPECT_EQ(ReadUsbPower(&usb), -1);
  // A failed read leaves the caller's byte alone, unlike the BSSID and channel reads, which zero
  // theirs.
  EXPECT_EQ(usb, 0xEE);
  EXPECT_EQ(Console(), "ERROR: msp usb: 1\r\n");
}

TEST_F(CoprocTest, ReadBatteryVoltagesConvertsTheTwoWords) {
  // Expected values as the device computes them: Vcc from the quotient
  // rounded to float, Vbat in float throughout. The ref=3 and bat=3 rows
  // differ by one unit in the last place from all-float or all-double
  // arithmetic.
  struct Case {
    uint16_t ref_word;
    uint16_t bat_word;
    float vcc;
    float vbat;
  };
  constexpr float kInf = INFINITY;
  // The rows follow Vcc = 921.6 / ref and Vbat = Vcc * bat / 512, on the low ten bits of each
  // word. With ref 307 and bat 512, Vcc is about 3.002 and Vbat equals it. A zero ref is not
  // caught: it yields infinity, or NaN for Vbat when bat is zero too.
  constexpr std::array<Case, 7> kCases = {{
      {307, 512, 0x1.80400ap+1f, 0x1.80400ap+1f},
      {3, 1, 0x1.333334p+8f, 0x1.333332p-1f},
      {307, 3, 0x1.80400ap+1f, 0x1.203006p-6f},
      {1023, 1023, 0x1.cd401cp-1f, 0x1.ccccccp+0f},
      {0xFC00 | 307, 0xFC00 | 512, 0x1.80400ap+1f, 0x1.80400ap+1f},  // bits 10-15 ignored
      {0, 5, kInf, kInf},
      {0xFC00, 0, kInf, NAN},  // 0/0
  }};
  for (const Case& c : kCases) {
    SCOPED_TRACE("ref " + std::to_string(c.ref_word) + " bat " + std::to_string(c.bat_word));
    ClearBus();
    world.coproc.regs.battery_ref = c.ref_word;
    world.coproc.regs.battery_bat = c.bat_word;
    float vbat = 0, vcc = 0;
    EXPECT_EQ(ReadBatteryVoltages(&vbat, &vcc), 0);
    // Exact comparison on purpose: a tolerance would hide the last-place differences that these
    // rows are chosen to show.
    EXPECT_EQ(vcc, c.vcc);
    // NaN is unequal even to itself, so it needs its own check.
    if (std::isnan(c.vbat)) {
      EXPECT_TRUE(std::isnan(vbat)) << vbat;
    } else {
      EXPECT_EQ(vbat, c.vbat);
    }
    EXPECT_EQ(Console(), "");
    ExpectRegisterRead(0x04, 4);
  }
}

// On failure Vbat becomes NaN, not zero, while Vcc keeps its old value and so gives no hint that
// the read failed.
TEST_F(CoprocTest, ReadBatteryVoltagesFromASilentCoprocessorLeavesVccAndClearsVbat) {
  world.bus.silent.insert(0x4B);
  float vbat = 2.5f, vcc = 3.25f;
  EXPECT_EQ(ReadBatteryVoltages(&vbat, &vcc), -1);
  EXPECT_TRUE(std::isnan(vbat));
  EXPECT_EQ(vcc, 3.25f);
}

TEST_F(CoprocTest, ReadPresenceDecodesFlagAndBigEndianTime) {
  struct Case {
    uint8_t present;
    uint32_t time;
  };
  // Four different bytes in 0x01020304 expose a wrong byte order, which a symmetric value would
  // not.
  constexpr std::array<Case, 3> kCases = {{{0, 0}, {1, 0x01020304}, {0x80, 0xFFFFFFFE}}};
  for (const Case& c : kCases) {
    SCOPED_TRACE("time " + std::to_string(c.time));
    ClearBus();
    world.coproc.regs.present = c.present;
    world.coproc.regs.presence_time = c.time;
    PresenceEvent event{0xEE, 0xEEEEEEEE};
    EXPECT_EQ(ReadPresence(&event), 0);
    // The check macros take their arguments by reference, which cannot bind to a packed field,
    // hence the copies.
    const uint8_t present = event.present;  // fields of a packed struct
    const uint32_t time = event.time;
    EXPECT_EQ(present, c.present);
    EXPECT_EQ(time, c.time);
    EXPECT_EQ(Console(), "Reading presence on uc\r\n");
    ExpectRegisterRead(0x09, 5);
  }
}

TEST_F(CoprocTest, ReadClockDecodesBigEndianSecondsThatFollowTheClock) {
  constexpr std::array<uint32_t, 3> kClocks = {0, 0x01020304, 0xFFFFFFF0};
  for (uint32_t start : kClocks) {
    SCOPED_TRACE("clock " + std::to_string(start));
    world.coproc.SetClock(world.now_us, start);
    uint32_t seconds = 1;
    ClearBus();
    EXPECT_EQ(ReadClock(&seconds), 0);
    EXPECT_EQ(seconds, start);
    // Must come before the second ReadClock, whose transfers would bring the log to four.
    ExpectRegisterRead(0x07, 4);
    world.Advance(7 * sim::kUsPerS);
    EXPECT_EQ(ReadClock(&seconds), 0);
    EXPECT_EQ(seconds, start + 7);
  }
  EXPECT_EQ(Console(), "");
}

TEST_F(CoprocTest, InitI2cTakesFrequencyNotSupportedAsSuccess) {
  struct Case {
    uint32_t configure_result;
    board::ResultCode rc;
    const char* console;
  };
  const Case cases[] = {
      {0, 0, ""},
      {0x04020A01, 0, ""},  // 10 kHz is "not supported" on some chips, and runs
      {0x04020A04, 0x04020A04,
       "ERROR: Could not configure i2c: 67242500\r\nModule: 0x100, type: 0x2, code: 0xa04 \r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.configure_result);
    // Releases the bus so that each case goes through a full initialisation.
    DeinitI2c();
    world.bus.configure_result = c.configure_result;
    EXPECT_EQ(InitI2c(), c.rc);
    EXPECT_EQ(Console(), c.console);
    // Frequency, pins and own address are checked in the failing case as well: the error does not
    // keep them from being passed on.
    EXPECT_EQ(world.bus.frequency_hz, 10000u);
    EXPECT_EQ(world.record.i2c_sda, 42);
    EXPECT_EQ(world.record.i2c_scl, 43);
    EXPECT_EQ(world.record.i2c_own_address, 0);
  }
}

TEST_F(CoprocTest, SetNoiseResetsAStuckBusAndRetries) {
  world.bus.stuck = true;
  EXPECT_EQ(SetNoise(3), 0);
  EXPECT_EQ(Console(), "ERROR: Could not set noise, clear and retry: 1\r\n");

  const auto writes = TransfersTo(0x4B, true);
  ASSERT_EQ(writes.size(), 2u);
  for (const auto& w : writes) EXPECT_EQ(w.bytes, (std::vector<uint8_t>{0xCB, 3}));
  EXPECT_EQ(writes[0].status, sim::I2cStatus::kBusStuck);
  EXPECT_EQ(writes[1].status, sim::I2cStatus::kAck);
  // The failed transfer ran into the time-out; the reset then waits 82 ms.
  EXPECT_EQ(writes[1].t_us - writes[0].t_us, 500000 + 82000);
  EXPECT_FALSE(world.bus.stuck);
  EXPECT_TRUE(world.bus.initialised);
  EXPECT_TRUE(world.bus.configured);

  // Two writes went out but one command arrived, so the retry does not apply the setting twice.
  ASSERT_EQ(world.coproc.commands.size(), 1u);
  EXPECT_EQ(world.coproc.commands[0].command, 0xCB);
  EXPECT_EQ(world.coproc.commands[0].argument, 3);
}

// The reset frees the bus but cannot make the device answer. The driver stops after one retry,
// with a second message and -1.
TEST_F(CoprocTest, SetNoiseFailsWhenTheRetryFailsToo) {
  world.bus.stuck = true;
  world.bus.silent.insert(0x4B);
  EXPECT_EQ(SetNoise(3), -1);
  EXPECT_EQ(Console(),
            "ERROR: Could not set noise, clear and retry: 1\r\n"
            "ERROR: Could not set noise: 1\r\n");
  EXPECT_EQ(TransfersTo(0x4B, true).size(), 2u);
  EXPECT_TRUE(world.coproc.commands.empty());
}

TEST_F(CoprocTest, StoredValuesRoundTripAndFailedWritesReportTheirCode) {
  const uint8_t bssid[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
  EXPECT_EQ(WriteBackoff(7), board::kOk);
  EXPECT_EQ(WriteApBssid(bssid), board::kOk);
  EXPECT_EQ(WriteApChannel(11), board::kOk);
  EXPECT_EQ(world.coproc.regs.backoff, 7);
  EXPECT_EQ(world.coproc.regs.channel, 11);
  // Command = register + 0xC0; the BSSID goes in one 7-byte write.
  const auto writes = TransfersTo(0x4B, true);
  ASSERT_EQ(writes.size(), 3u);
  EXPECT_EQ(writes[0].bytes, (std::vector<uint8_t>{0xCC, 7}));
  EXPECT_EQ(writes[1].bytes, (std::vector<uint8_t>{0xCD, 0x02, 0x11, 0x22, 0x33, 0x44, 0x55}));
  EXPECT_EQ(writes[2].bytes, (std::vector<uint8_t>{0xCE, 11}));

  uint8_t got[6] = {};
  uint8_t channel = 0;
  EXPECT_EQ(ReadApBssid(got), 0);
  EXPECT_EQ(ReadApChannel(&channel), 0);
  EXPECT_EQ(0, memcmp(got, bssid, 6));
  EXPECT_EQ(channel, 11);
  EXPECT_EQ(Console(), "");

  // Silent: writes return the HAL code with the module line, reads clear
  // their outputs.
  world.bus.silent.insert(0x4B);
  struct Case {
    const char* what;
    std::function<board::ResultCode()> write;
  };
  const Case cases[] = {{"backoff", [] { return WriteBackoff(1); }},
                        {"bssid", [&] { return WriteApBssid(bssid); }},
                        {"channel", [] { return WriteApChannel(1); }}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Writes hand back the HAL code itself, whereas the reads below return -1.
    EXPECT_EQ(c.write(), board::kI2cNack);
    EXPECT_EQ(Console(), std::string("ERROR: Could not write ") + c.what + ": 67242498\r\n"
                         "Module: 0x100, type: 0x2, code: 0xa02 \r\n");
  }
  EXPECT_EQ(ReadApBssid(got), -1);
  EXPECT_EQ(ReadApChannel(&channel), -1);
  // The OR is zero only if all six bytes are. The buffer held the stored BSSID until now, so the
  // failed read must have cleared it.
  EXPECT_EQ(got[0] | got[1] | got[2] | got[3] | got[4] | got[5], 0);
  EXPECT_EQ(channel, 0);
  EXPECT_EQ(Console(), "ERROR: Could not read bssid: 1\r\nERROR: Could not read channel: 1\r\n");
}

TEST_F(CoprocTest, ReadMspVersionAndItsTwoFailureReports) {
  uint8_t v[4] = {};
  EXPECT_EQ(ReadMspVersion(v), 0);
  ExpectRegisterRead(0x00, 4);
  EXPECT_EQ(Console(), "Msp version: 0.10.5.4\r\n");

  // A failed index write ends the read before the reply is asked for.
  ClearBus();
  // Fails one transfer to this address, whichever register it names; here that is the index write.
  world.bus.timeouts_left[0x4B] = 1;
  EXPECT_EQ(ReadMspVersion(v), -1);
  EXPECT_EQ(world.bus.log.size(), 1u);
  EXPECT_EQ(Console(), "ERROR: Could not write: 67242499\r\n");

  world.coproc.in_reset = true;  // held in reset: no answer at all
  EXPECT_EQ(ReadMspVersion(v), -1);
  // Same message as for the time-out but ending in 498, not 499: the device refused at once.
  EXPECT_EQ(Console(), "ERROR: Could not write: 67242498\r\n");
}

TEST_F(CoprocTest, CommandsReachTheCoprocessor) {
  EXPECT_EQ(BlinkLeds(8), 0);
  EXPECT_EQ(ShowVoltageOnLeds(), 0);
  EXPECT_EQ(SetNoise(0), 0);
  ASSERT_EQ(world.coproc.commands.size(), 3u);
  EXPECT_EQ(world.coproc.commands[0].command, 0xC8);
  EXPECT_EQ(world.coproc.commands[0].argument, 8);
  EXPECT_EQ(world.coproc.commands[1].command, 0xC9);
  // This command has no value of its own; its argument is recorded as the command byte again.
  EXPECT_EQ(world.coproc.commands[1].argument, 0xC9);
  EXPECT_EQ(world.coproc.commands[2].command, 0xCB);
  // Only the voltage command prints on success; blinking and a first-try noise setting stay quiet.
  EXPECT_EQ(Console(), "Show voltage on UC leds\r\nok\r\n");
  world.bus.silent.insert(0x4B);
  EXPECT_EQ(BlinkLeds(4), -1);
  EXPECT_EQ(ShowVoltageOnLeds(), -1);
  EXPECT_EQ(Console(), "ERROR: Could not blink leds: 67242498\r\n"
                       "Show voltage on UC leds\r\nERROR: Could not show voltage: 67242498\r\n");
}

}  // namespace
