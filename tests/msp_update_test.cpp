// The co-processor update against the loader model on the second UART:
// the password attempts, the frames of each region, the read-back check,
// the faults, and the clean-up that runs on every path.
#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "i2c_if.h"
#include "msp_if.h"
#include "sim_fixture.h"

namespace {

using testing_support::BoardTest;
using testing_support::Count;
using testing_support::NewStateDir;
using testing_support::RunWakes;
using Bytes = std::vector<uint8_t>;

class MspUpdateTest : public BoardTest {
 protected:
  // Core lengths of the frames the loader took, in order.
  std::vector<size_t> CoreLengths() const {
    std::vector<size_t> n;
    for (const auto& r : world.bsl.requests) n.push_back(r.core.size());
    return n;
  }
  // Commands of the frames the loader took.
  Bytes Commands() const {
    Bytes c;
    for (const auto& r : world.bsl.requests) c.push_back(r.core[0]);
    return c;
  }
  // The clean-up ran: co-processor out of its loader, UART released, the
  // voltage display sent (an erased part does not take it), the lines low.
  void ExpectCleanedUp(const std::string& console) {
    EXPECT_FALSE(world.bsl.active);
    EXPECT_FALSE(world.coproc.in_bootloader);
    EXPECT_FALSE(world.uart2.initialised);
    EXPECT_EQ(Count(console, "Reseting uc\r\n"), 1u) << console;
    const auto writes = TransfersTo(i2c::kMspAddress, true);
    ASSERT_FALSE(writes.empty());
    EXPECT_EQ(writes.back().bytes[0], i2c::kCmdShowVoltage);
    for (int pin : {12, 0, 14}) EXPECT_EQ(world.Level(pin), 0) << "pin " << pin;
  }
  // The password core that erases a part holding any vector table.
  static Bytes ErasingPassword() {
    Bytes core(33, 0x00);
    core[0] = 0x11;
    return core;
  }
  // A failed programming leaves nothing of the image behind.
  bool Erased() const {
    for (uint8_t b : world.bsl.flash) {
      if (b != 0xFF) return false;
    }
    return true;
  }
  // Core lengths of the requests that read a segment back, 56 bytes each.
  static std::vector<size_t> VerifyCores(size_t length) {
    return std::vector<size_t>((length + 55) / 56, 6);
  }
  bool MemoryHolds(const MspSegment& s) const {
    for (size_t i = 0; i < s.length; ++i) {
      if (world.bsl.At(s.address + static_cast<uint32_t>(i)) != s.data[i]) return false;
    }
    return true;
  }
};

TEST_F(MspUpdateTest, BslCrc16KnownVectors) {
  const uint8_t digits[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
  const uint8_t letter[] = {'A'};
  EXPECT_EQ(BslCrc16(nullptr, 0), 0xFFFF);
  EXPECT_EQ(BslCrc16(letter, 1), 0xB915);
  EXPECT_EQ(BslCrc16(digits, sizeof(digits)), 0x29B1);
}

TEST_F(MspUpdateTest, TheCarriedImageHasItsLayout) {
  EXPECT_EQ(kMspCodeSegment.address, 0xC200);
  EXPECT_EQ(kMspCodeSegment.length, 12518u);
  EXPECT_EQ(kMspVectorSegment.address, 0xFF80);
  EXPECT_EQ(kMspVectorSegment.length, 128u);
  for (size_t i = 0; i < 0xFFCE - 0xFF80; ++i) EXPECT_EQ(kMspVectorSegment.data[i], 0xFF) << i;
  const uint32_t reset = kMspVectorSegment.data[126] | (kMspVectorSegment.data[127] << 8);
  EXPECT_GE(reset, 0xC200u);
  EXPECT_LE(reset, 0xF2E5u);
  EXPECT_EQ(Bytes(kMspImageVersion, kMspImageVersion + 4), (Bytes{0, 10, 5, 4}));
}

TEST_F(MspUpdateTest, AnErasedCoprocessorTakesTheFirstPasswordAndTheWholeImage) {
  world.bsl.Erase();
  EXPECT_EQ(UpdateMsp(kMspCodeSegment, kMspVectorSegment), 0);
  const std::string console = Console();
  EXPECT_EQ(console.substr(0, console.find("Reseting uc")),
            "Updating msp to 0.10.5.4\r\nSet BSL mode\r\nWritePasswordDefault\r\n"
            "Password was sent OK\r\nRead version\r\nWrite code\r\nWrote msp successfully\r\n");
  // Password, version, the vectors in one 137-byte frame, the code in 65
  // full frames and one with 103 bytes, every byte of both read back, the
  // read-back of the reset vector's area.
  std::vector<size_t> want = {33, 1, 132};
  for (int i = 0; i < 65; ++i) want.push_back(195);
  want.push_back(107);
  for (size_t n : VerifyCores(kMspVectorSegment.length)) want.push_back(n);
  for (size_t n : VerifyCores(kMspCodeSegment.length)) want.push_back(n);
  want.push_back(6);
  EXPECT_EQ(CoreLengths(), want);
  const auto& reqs = world.bsl.requests;
  ASSERT_EQ(reqs.size(), want.size());
  EXPECT_EQ(reqs.back().core, (Bytes{0x18, 0xE0, 0xFF, 0x00, 0x20, 0x00}));
  EXPECT_EQ(reqs[69].core, (Bytes{0x18, 0x80, 0xFF, 0x00, 56, 0x00}));
  EXPECT_EQ(reqs[72].core, (Bytes{0x18, 0x00, 0xC2, 0x00, 56, 0x00}));
  const size_t code_tail = kMspCodeSegment.length % 56;
  const uint32_t last_read = 0xC200 + static_cast<uint32_t>(kMspCodeSegment.length - code_tail);
  EXPECT_EQ(reqs[reqs.size() - 2].core,
            (Bytes{0x18, static_cast<uint8_t>(last_read), static_cast<uint8_t>(last_read >> 8), 0x00,
                   static_cast<uint8_t>(code_tail), 0x00}));
  EXPECT_EQ(Bytes(reqs[2].core.begin(), reqs[2].core.begin() + 4), (Bytes{0x10, 0x80, 0xFF, 0}));
  EXPECT_EQ(Bytes(reqs[4].core.begin(), reqs[4].core.begin() + 4), (Bytes{0x10, 0xBF, 0xC2, 0}));
  EXPECT_EQ(Bytes(reqs[68].core.begin(), reqs[68].core.begin() + 4), (Bytes{0x10, 0x7F, 0xF2, 0}));
  // 1000 ms after the vectors and after the code.
  EXPECT_GE(reqs[3].t_us - reqs[2].t_us, 1000 * sim::kUsPerMs);
  EXPECT_GE(reqs.back().t_us - reqs[68].t_us, 1000 * sim::kUsPerMs);
  EXPECT_TRUE(MemoryHolds(kMspCodeSegment));
  EXPECT_TRUE(MemoryHolds(kMspVectorSegment));
  // The watchdog is kicked before every wait, the read-back's the last.
  EXPECT_LT(world.now_us - world.watchdog_kicked_us, 1000 * sim::kUsPerMs);
  ExpectCleanedUp(console);
  // Once out of reset the co-processor runs the new image.
  world.Advance(50 * sim::kUsPerMs);
  uint8_t version[4] = {};
  ASSERT_EQ(ReadMspVersion(version), 0);
  EXPECT_EQ(Bytes(version, version + 4), (Bytes{0, 10, 5, 4}));
}

TEST_F(MspUpdateTest, ACoprocessorWithFirmwareErasesOnTheFirstPasswordAndTakesTheSecond) {
  const uint8_t old_version[4] = {0, 10, 5, 3};
  world.bsl.InstallProgram(old_version);
  EXPECT_EQ(UpdateMsp(kMspCodeSegment, kMspVectorSegment), 0);
  const std::string console = Console();
  EXPECT_NE(console.find("WritePasswordDefault\r\nERROR: Wrong password\r\n"
                         "WritePasswordDefault\r\nPassword was sent OK\r\nRead version\r\n"),
            std::string::npos)
      << console;
  EXPECT_EQ((Bytes{Commands()[0], Commands()[1], Commands()[2]}), (Bytes{0x11, 0x11, 0x19}));
  EXPECT_TRUE(MemoryHolds(kMspCodeSegment));
  ExpectCleanedUp(console);
}

TEST_F(MspUpdateTest, RegionsGoInFramesOf191BytesAndTheRestInOne) {
  static uint8_t data[400];
  for (size_t i = 0; i < sizeof(data); ++i) data[i] = static_cast<uint8_t>(i * 13);
  struct Case {
    size_t length;
    std::vector<size_t> cores;  // core lengths of the region's frames
  };
  const std::array<Case, 5> cases = {{
      {190, {194}},       // 199-byte frame
      {191, {195}},       // one full 200-byte frame, nothing after it
      {192, {195, 5}},
      {382, {195, 195}},
      {383, {195, 195, 5}},
  }};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    world.bsl.Erase();
    world.bsl.requests.clear();
    const MspSegment code = {0xC200, data, c.length};
    UpdateMsp(code, kMspVectorSegment);
    std::vector<size_t> want = {33, 1, 132};
    want.insert(want.end(), c.cores.begin(), c.cores.end());
    for (size_t n : VerifyCores(kMspVectorSegment.length)) want.push_back(n);
    for (size_t n : VerifyCores(c.length)) want.push_back(n);
    want.push_back(6);
    EXPECT_EQ(CoreLengths(), want);
    EXPECT_TRUE(MemoryHolds(code));
    TakeConsole();
  }
}

TEST_F(MspUpdateTest, AFailedStepStopsTheUpdateAndTheCleanUpStillRuns) {
  struct Case {
    const char* name;
    sim::BslFault fault;
    int fault_frame;
    bool erased;
    std::string messages;      // from the first password attempt on
    Bytes commands;            // frames the loader took
  };
  // Once a write was sent, a failure erases the part (a password frame of
  // zeros) so that nothing of the image is left for it to start from.
  const std::string erase = "Erasing msp\r\n";
  const std::string failed = "ERROR: MSP update failed\r\n";
  const std::array<Case, 7> cases = {{
      {"locked version reply", sim::BslFault::kStaysLocked, 0, true,
       "WritePasswordDefault\r\nPassword was sent OK\r\nRead version\r\n"
       "ERROR: Must send password correctly before\r\nERROR: Could not read bsl version\r\n" +
           failed,
       {0x11, 0x19}},
      {"no reply", sim::BslFault::kNoReply, 0, false,
       "WritePasswordDefault\r\nERROR: Uart receive timeout\r\n"
       "ERROR: Password was not sent correctly\r\nWritePasswordDefault\r\n"
       "ERROR: Uart receive timeout\r\nERROR: Password was not sent correctly\r\n"
       "ERROR: Default password failed\r\n" + failed,
       {0x11, 0x11}},
      {"reply to the vectors lost", sim::BslFault::kLoseReply, 2, true,
       "WritePasswordDefault\r\nPassword was sent OK\r\nRead version\r\nWrite code\r\n"
       "ERROR: Uart receive timeout\r\nERROR: writing chunk at 65408 with 128\r\n"
       "ERROR: writing interrupt vector\r\nERROR: Could not write code\r\n" + erase + failed,
       {0x11, 0x19, 0x10, 0x11}},
      {"reply to the third code frame lost", sim::BslFault::kLoseReply, 5, true,
       "WritePasswordDefault\r\nPassword was sent OK\r\nRead version\r\nWrite code\r\n"
       "ERROR: Uart receive timeout\r\nERROR: writing chunk at 50046 with 200\r\n"
       "ERROR: writing code\r\nERROR: Could not write code\r\n" + erase + failed,
       {0x11, 0x19, 0x10, 0x10, 0x10, 0x10, 0x11}},
      {"reply to the version request lost", sim::BslFault::kLoseReply, 1, true,
       "WritePasswordDefault\r\nPassword was sent OK\r\nRead version\r\n"
       "ERROR: Uart receive timeout\r\nERROR: Could not read BSL version info\r\n"
       "ERROR: Could not read bsl version\r\n" + failed,
       {0x11, 0x19}},
      {"reads refused by the UART", sim::BslFault::kNone, 0, true,
       "WritePasswordDefault\r\nERROR: Error uart read: 67242754\r\n"
       "ERROR: Password was not sent correctly\r\nWritePasswordDefault\r\n"
       "ERROR: Error uart read: 67242754\r\nERROR: Password was not sent correctly\r\n"
       "ERROR: Default password failed\r\n" + failed,
       {}},  // reset before the frames have crossed the line
      {"writes refused by the UART", sim::BslFault::kNone, 0, true,
       "WritePasswordDefault\r\nERROR: Error uart write: 67242754\r\nERROR: Could not send\r\n"
       "WritePasswordDefault\r\nERROR: Error uart write: 67242754\r\nERROR: Could not send\r\n"
       "ERROR: Default password failed\r\n" + failed,
       {}},
  }};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.erased) world.bsl.Erase();
    world.bsl.requests.clear();
    world.bsl.fault = c.fault;
    world.bsl.fault_frame = c.fault_frame;
    world.bsl.read_result = c.messages.find("Error uart read") != std::string::npos
                                ? board::kUartNotReady
                                : board::kOk;
    world.bsl.write_result = c.messages.find("Error uart write") != std::string::npos
                                 ? board::kUartNotReady
                                 : board::kOk;
    ClearBus();
    EXPECT_NE(UpdateMsp(kMspCodeSegment, kMspVectorSegment), 0);
    const std::string console = Console();
    const size_t from = console.find("WritePasswordDefault");
    const std::string steps = console.substr(from, console.find("Reseting uc") - from);
    EXPECT_EQ(steps, c.messages);
    EXPECT_EQ(Commands(), c.commands);
    if (std::find(c.commands.begin(), c.commands.end(), 0x10) != c.commands.end()) {
      EXPECT_EQ(world.bsl.requests.back().core, ErasingPassword());
      EXPECT_TRUE(Erased());
    }
    EXPECT_EQ(console.find("Wrote msp successfully"), std::string::npos);
    ExpectCleanedUp(console);
    world.bsl.fault = sim::BslFault::kNone;
  }
}

TEST_F(MspUpdateTest, AWriteTheLoaderDoesNotConfirmFailsTheUpdateAndErasesThePart) {
  // A write fails unless its whole reply is 0x00 0x80 0x02 0x00 0x3B 0x00
  // and the CRC: a frame damaged on the line gets the loader's one-byte
  // error answer (0xE2), a write into memory that still holds other bits
  // gets 0x3B 0x01 (the write check) behind an acknowledge byte of 0x00.
  struct Case {
    const char* name;
    int noise_frame;        // frame damaged on the line, or -1
    uint32_t stale_address; // byte left programmed to 0 before the update, or 0
    std::string messages;   // after "Write code"
    size_t writes;          // data frames the loader took
  };
  const uint32_t last_frame = 0xC200 + 65 * 191;  // 62079, 103 bytes
  const std::array<Case, 5> cases = {{
      {"vectors damaged", 2, 0,
       "ERROR: writing chunk at 65408 with 128\r\nERROR: writing interrupt vector\r\n", 0},
      {"full code frame damaged", 4, 0,
       "ERROR: writing chunk at 49855 with 200\r\nERROR: writing code\r\n", 2},
      {"last code frame damaged", 68, 0,
       "ERROR: writing chunk at 62079 with 103\r\nERROR: writing code\r\n", 66},
      {"full code frame refused by the write check", -1, 0xC200 + 191 + 7,
       "ERROR: writing chunk at 49855 with 200\r\nERROR: writing code\r\n", 3},
      {"last code frame refused by the write check", -1, last_frame + 100,
       "ERROR: writing chunk at 62079 with 103\r\nERROR: writing code\r\n", 67},
  }};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    world.bsl.Erase();
    if (c.stale_address) {
      const uint8_t want = kMspCodeSegment.data[c.stale_address - 0xC200];
      ASSERT_NE(want, 0) << "pick a byte the image does not clear";
      world.bsl.At(c.stale_address) = 0x00;
    }
    world.bsl.requests.clear();
    world.bsl.fault = c.noise_frame >= 0 ? sim::BslFault::kNoise : sim::BslFault::kNone;
    world.bsl.fault_frame = c.noise_frame;
    ClearBus();
    EXPECT_NE(UpdateMsp(kMspCodeSegment, kMspVectorSegment), 0);
    const std::string console = Console();
    const size_t from = console.find("Write code\r\n") + 12;
    EXPECT_EQ(console.substr(from, console.find("Reseting uc") - from),
              c.messages + "ERROR: Could not write code\r\nErasing msp\r\nERROR: MSP update failed\r\n");
    // Password, version, the data frames, then the erasing password.
    const Bytes commands = Commands();
    ASSERT_EQ(commands.size(), 2 + c.writes + 1);
    EXPECT_EQ(world.bsl.requests.back().core, ErasingPassword());
    EXPECT_TRUE(Erased());
    ExpectCleanedUp(console);
    world.bsl.fault = sim::BslFault::kNone;
  }

  // An erasing password that does not get the loader's "wrong password"
  // answer (here damaged on the line) is reported; the update still fails.
  world.bsl.Erase();
  world.bsl.At(0xC200 + 5) = 0x00;
  world.bsl.fault = sim::BslFault::kNoise;
  world.bsl.fault_frame = 4;  // password, version, vectors, first code frame, then the erase
  EXPECT_NE(UpdateMsp(kMspCodeSegment, kMspVectorSegment), 0);
  const std::string console = Console();
  EXPECT_NE(console.find("ERROR: Could not write code\r\nErasing msp\r\nERROR: Could not erase msp\r\n"
                         "ERROR: MSP update failed\r\n"),
            std::string::npos)
      << console;
  EXPECT_FALSE(Erased());
}

TEST_F(MspUpdateTest, TheReadBackMustHoldTheImagesBytes) {
  // The loader answers a data frame as done but programs nothing: the vector
  // frame (frame 3) or any of the 66 code frames (4 to 69). The memory read
  // back is well-formed and erased where the frame's bytes belong.
  std::string console;
  for (int frame = 3; frame <= 69; ++frame) {
    SCOPED_TRACE("frame " + std::to_string(frame));
    world.bsl.Erase();
    world.bsl.fault = sim::BslFault::kIgnoresWrite;
    world.bsl.fault_frame = frame - 1;
    EXPECT_NE(UpdateMsp(kMspCodeSegment, kMspVectorSegment), 0);
    console = Console();
    const MspSegment& s = frame == 3 ? kMspVectorSegment : kMspCodeSegment;
    size_t first = frame == 3 ? 0 : static_cast<size_t>(frame - 4) * 191;
    while (s.data[first] == 0xFF) ++first;
    char want[160];
    snprintf(want, sizeof(want),
             "ERROR: Memory at 0x%zx differs from the image\r\nERROR: Could not read msp memory\r\n"
             "Erasing msp\r\nERROR: MSP update failed\r\n",
             s.address + first);
    EXPECT_NE(console.find(want), std::string::npos) << console;
    EXPECT_EQ(console.find("Wrote msp successfully"), std::string::npos);
    EXPECT_TRUE(Erased());
  }
  world.bsl.fault = sim::BslFault::kNone;

  // A vector segment that ends before 0xFFE0 leaves that area erased, and
  // the read-back expects erased bytes there.
  world.bsl.Erase();
  const MspSegment short_vectors = {0xFF80, kMspVectorSegment.data, 0x60};
  EXPECT_EQ(UpdateMsp(kMspCodeSegment, short_vectors), 0);
  console = Console();
  EXPECT_NE(console.find("Wrote msp successfully"), std::string::npos) << console;

  // The comparison ends with the 32 bytes: a reply whose CRC starts with
  // 0xFF (an erased byte's value) still verifies.
  static uint8_t vectors[128];
  memcpy(vectors, kMspVectorSegment.data, sizeof(vectors));
  uint8_t core[33] = {0x3A};
  for (int v = 0; v < 256; ++v) {
    vectors[0x60] = static_cast<uint8_t>(v);  // an unused interrupt vector
    memcpy(core + 1, vectors + 0x60, 32);
    if ((BslCrc16(core, 33) & 0xFF) == 0xFF) break;
  }
  ASSERT_EQ(BslCrc16(core, 33) & 0xFF, 0xFF);
  world.bsl.Erase();
  EXPECT_EQ(UpdateMsp(kMspCodeSegment, {0xFF80, vectors, sizeof(vectors)}), 0);
  console = Console();
  EXPECT_NE(console.find("Wrote msp successfully"), std::string::npos) << console;
}

TEST_F(MspUpdateTest, APasswordFrameTheLoaderRefusesIsSentAgain) {
  // Erased, so the second attempt opens the loader; the first one reached
  // it damaged and got its error answer instead of a reply frame.
  world.bsl.Erase();
  world.bsl.fault = sim::BslFault::kNoise;
  world.bsl.fault_frame = 0;
  EXPECT_EQ(UpdateMsp(kMspCodeSegment, kMspVectorSegment), 0);
  EXPECT_NE(Console().find("WritePasswordDefault\r\nERROR: Password was not sent correctly\r\n"
                           "WritePasswordDefault\r\nPassword was sent OK\r\n"),
            std::string::npos);
}

TEST_F(MspUpdateTest, AReadBackReplyThatIsCorruptDamagedOrLostFailsTheUpdate) {
  world.bsl.fault = sim::BslFault::kCorruptReadBack;
  EXPECT_NE(UpdateMsp(kMspCodeSegment, kMspVectorSegment), 0);
  const std::string console = Console();
  const auto& reqs = world.bsl.requests;
  ASSERT_GE(reqs.size(), 2u);
  ASSERT_EQ(reqs[reqs.size() - 2].core[0], 0x18);  // the read-back, then the erasing password
  EXPECT_EQ(reqs.back().core, ErasingPassword());
  // The model damages the first data byte after computing the CRC; the
  // first read is of the vectors' first 56 bytes.
  uint8_t core[57];
  core[0] = 0x3A;
  for (int i = 0; i < 56; ++i) core[1 + i] = kMspVectorSegment.data[i];
  const uint16_t sent = BslCrc16(core, 57);
  core[1] ^= 0x40;
  const uint16_t computed = BslCrc16(core, 57);
  char want[96];
  snprintf(want, sizeof(want), "ERROR: Checksum is incorrect: 0x%x != 0x%x\r\nERROR: Could not read msp memory\r\n",
           sent, computed);
  EXPECT_NE(console.find(want), std::string::npos) << console;
  EXPECT_EQ(console.find("Wrote msp successfully"), std::string::npos);
  EXPECT_TRUE(Erased());
  ExpectCleanedUp(console);

  // A read-back frame (frame 69) damaged on the line gets the one-byte
  // error answer; a lost reply is judged on the cleared buffer, not on the
  // reply to the last code frame still in it.
  TakeConsole();
  const struct {
    sim::BslFault fault;
    const char* lines;
  } others[] = {
      {sim::BslFault::kNoise, "ERROR: HEADER is incorrect: 0xe2\r\n"},
      {sim::BslFault::kLoseReply, "ERROR: Uart receive timeout\r\nERROR: HEADER is incorrect: 0x0\r\n"},
  };
  for (const auto& o : others) {
    SCOPED_TRACE(o.lines);
    world.bsl.Erase();
    world.bsl.fault = o.fault;
    world.bsl.fault_frame = 69;
    EXPECT_NE(UpdateMsp(kMspCodeSegment, kMspVectorSegment), 0);
    EXPECT_NE(Console().find(std::string(o.lines) + "ERROR: Could not read msp memory\r\n"),
              std::string::npos);
  }
}

TEST_F(MspUpdateTest, RequestsThatDoNotFitAreRefusedUnsent) {
  static const uint8_t data[200] = {};
  enum Kind { kPassword, kBlock, kRegion };
  struct Case {
    Kind kind;
    uint32_t address;
    size_t length;
    const uint8_t* bytes;
    const char* console;
  };
  const std::array<Case, 6> cases = {{
      {kPassword, 0, 31, data, "ERROR: Password is incorrect size: 0x1f\r\n"},
      {kPassword, 0, 33, data, "ERROR: Password is incorrect size: 0x21\r\n"},
      {kBlock, 0xC200, 191, data, "ERROR: Block of 191 bytes at 0xc200 does not fit a frame\r\n"},
      {kBlock, 0xFFF0, 17, data, "ERROR: Block of 17 bytes at 0xfff0 does not fit a frame\r\n"},
      {kRegion, 0xFF80, 129, data,
       "ERROR: Region of 129 bytes at 0xff80 is outside the co-processor's memory\r\n"},
      {kRegion, 0xC200, 10, nullptr,
       "ERROR: Region of 10 bytes at 0xc200 is outside the co-processor's memory\r\n"},
  }};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.console);
    const int32_t rc =
        c.kind == kPassword ? BslSendPassword(c.bytes, c.length)
        : c.kind == kBlock  ? BslWriteBlock(c.address, c.bytes, c.length)
                            : BslWriteRegion(c.address, static_cast<uint32_t>(c.length), c.bytes);
    EXPECT_NE(rc, 0);
    EXPECT_EQ(Console(), c.console);
  }
}

TEST_F(MspUpdateTest, EveryUpdateGivesItsSemaphoreBack) {
  // More updates than the RTOS has semaphores: each still gets one.
  world.bsl.fault = sim::BslFault::kStaysLocked;
  for (int i = 0; i < 12; ++i) {
    SCOPED_TRACE(i);
    UpdateMsp(kMspCodeSegment, kMspVectorSegment);
    const std::string console = Console();
    EXPECT_NE(console.find("Read version"), std::string::npos) << console;
    EXPECT_EQ(console.find("Aborting MSP update"), std::string::npos);
  }
}

TEST_F(MspUpdateTest, EachReplyWaitGivesUpAfter2000ms) {
  world.bsl.fault = sim::BslFault::kNoReply;
  const uint64_t start = world.now_us;
  UpdateMsp(kMspCodeSegment, kMspVectorSegment);
  const auto& reqs = world.bsl.requests;
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].t_us - reqs[0].t_us, 2000 * sim::kUsPerMs);
  // Entry sequence and 50 ms, two waits, then reset, 500 ms, I2C reset, 50 ms.
  EXPECT_GE(world.now_us - start, (209 + 50 + 4000 + 5 + 500 + 50) * sim::kUsPerMs);
  EXPECT_LT(world.now_us - start, (209 + 50 + 4000 + 5 + 500 + 50 + 100) * sim::kUsPerMs);
}

TEST_F(MspUpdateTest, TheLoaderEntryAndTheCleanUpKeepTheirPauses) {
  world.bsl.fault = sim::BslFault::kStaysLocked;
  const size_t before = world.gpio_history.size();
  UpdateMsp(kMspCodeSegment, kMspVectorSegment);
  // The entry sequence ends with the test line low, then 1 ms; 50 ms later
  // the password frame (38 bytes of 1145 us) goes out.
  ASSERT_FALSE(world.bsl.requests.empty());
  uint64_t test_low = 0, reset_released = 0;
  for (size_t i = before; i < world.gpio_history.size(); ++i) {
    const sim::GpioChange& g = world.gpio_history[i];
    if (g.pin == 14 && g.level == 0 && g.t_us < world.bsl.requests[0].t_us) test_low = g.t_us;
    if (g.pin == 12 && g.level == 0) reset_released = g.t_us;
  }
  const uint64_t to_password = world.bsl.requests[0].t_us - test_low;
  const uint64_t password_line = 38 * (11 * 1000000ull / 9600);
  EXPECT_GE(to_password, (1 + 50) * sim::kUsPerMs + password_line);
  EXPECT_LT(to_password, (1 + 50 + 5) * sim::kUsPerMs + password_line);
  // After the co-processor's reset: 500 ms, the bus reset (82 ms), 50 ms,
  // then the voltage display.
  const auto writes = TransfersTo(i2c::kMspAddress, true);
  ASSERT_FALSE(writes.empty());
  const uint64_t to_display = writes.back().t_us - reset_released;
  EXPECT_GE(to_display, (500 + 82 + 50) * sim::kUsPerMs);
  EXPECT_LT(to_display, (500 + 82 + 50 + 20) * sim::kUsPerMs);
}

TEST_F(MspUpdateTest, AUartThatCannotBeSetUpLeavesTheCoprocessorAlone) {
  struct Case {
    bool init_fails;
    std::string console;
  };
  const std::string code = std::to_string(static_cast<long>(board::kUartNotReady));
  const std::array<Case, 2> cases = {{
      {true, "ERROR: uart init: " + code + "\r\nERROR: Aborting MSP update\r\n"},
      {false, "ERROR: Error uart set baud: " + code + "\r\nERROR: Aborting MSP update\r\n"},
  }};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.console);
    world.bsl.init_result = c.init_fails ? board::kUartNotReady : board::kOk;
    world.bsl.baud_result = c.init_fails ? board::kOk : board::kUartNotReady;
    const size_t changes = world.gpio_history.size();
    EXPECT_EQ(UpdateMsp(kMspCodeSegment, kMspVectorSegment), static_cast<int32_t>(board::kUartNotReady));
    EXPECT_EQ(Console(), c.console);
    EXPECT_EQ(world.gpio_history.size(), changes);
    EXPECT_FALSE(world.uart2.initialised);
    EXPECT_TRUE(world.bsl.requests.empty());
  }
}

TEST_F(MspUpdateTest, UartEventsGiveTheSemaphoreOrAreReported) {
  struct Case {
    uint32_t event;
    const char* console;
  };
  const std::array<Case, 5> cases = {{
      {0x08, "ERROR: Error uart tx\r\n"},
      {0x28, "ERROR: Error uart tx\r\n"},
      {0x20, ""},
      {0x02, ""},
      {0x01, "ERROR: Unhandled uart error: 1\r\n"},
  }};
  for (const Case& c : cases) {
    MspUartEvent(c.event);
    EXPECT_EQ(Console(), c.console) << c.event;
  }
}

TEST(MspUpdateRunTest, AFailedUpdateLeavesTheCoprocessorSilentAndTheNextWakeRedoesIt) {
  struct Case {
    const char* name;
    const char* scenario;
    const char* failure;  // the line that says why
  };
  const Case cases[] = {
      {"a reply lost in the code", "set coproc.version 0.10.5.3\nset bsl.fault lose-reply 20\n",
       "Uart receive timeout"},
      // Erased vectors open the loader at the first password, without the
      // erase: the old program's bits refuse the new code (write check).
      {"an old program under erased vectors",
       "set coproc.version 0.10.5.3\nset coproc.erased vectors\n", "writing chunk at 49664 with 200"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = NewStateDir();
    auto r = RunWakes(dir, 1, c.scenario);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_NE(r.console.find(c.failure), std::string::npos) << r.console;
    EXPECT_NE(r.console.find("writing code"), std::string::npos) << r.console;
    EXPECT_NE(r.console.find("ERROR: msp_if:"), std::string::npos);
    EXPECT_NE(r.console.find("MSP update failed"), std::string::npos);
    EXPECT_EQ(r.console.find("Wrote msp successfully"), std::string::npos);
    EXPECT_EQ(r.console.find("Msp version: 0.10.5.4"), std::string::npos);
    // Erased: silent on I2C, so its back-off register cannot be read.
    EXPECT_NE(r.console.find("Could not read backoff"), std::string::npos) << r.console;

    // The next wake is a hibernation exit, no power-on: the silent
    // co-processor is programmed all the same.
    r = RunWakes(dir, 1);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_NE(r.console.find("Hibernate exit\r\n"), std::string::npos) << r.console;
    EXPECT_NE(r.console.find("Msp does not answer, programming it again"), std::string::npos);
    EXPECT_EQ(Count(r.console, "Updating msp to 0.10.5.4"), 1u) << r.console;
    EXPECT_NE(r.console.find("Wrote msp successfully"), std::string::npos);
    EXPECT_NE(r.console.find("Msp version: 0.10.5.4"), std::string::npos);
    EXPECT_EQ(testing_support::ReadFile(dir + "/coproc_flash.bin").size(), 0x4000u);
    // Answering again, it is left alone; so it is when its first transfers
    // time out (a fault of the bus, not a part without firmware).
    for (const char* scenario : {"", "at 0 i2c timeout 0x4B 2\n"}) {
      SCOPED_TRACE(scenario);
      r = RunWakes(dir, 1, scenario);
      ASSERT_TRUE(r.ok) << r.error;
      EXPECT_EQ(Count(r.console, "Updating msp"), 0u) << r.console;
    }
  }
}

}  // namespace
