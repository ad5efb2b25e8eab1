// The NFC tag drivers against the tag model at 0x55: serial number with its
// retries, the network record read, block and image writes, and the CRC-32
// the image check uses.
#include <array>
#include <cstdio>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "cases/crc_cases.h"
#include "compute_cost.h"
#include "i2c_if.h"
#include "net_record.h"
#include "wifi_if.h"
#include "sim_fixture.h"

namespace {

using testing_support::BoardTest;
using Bytes = std::vector<uint8_t>;

constexpr char kDashes[] = "--------------------------------------\r\n";  // 38 dashes

// One logged write to the tag, taken apart. The timing tests compare t_us between writes, or with
// the clock before the call.
struct BlockWrite {
  uint64_t t_us;
  uint8_t block;
  Bytes data;
};

// Gives the tests two views of the same call: what went over the bus, rebuilt from the log, and
// what the tag memory holds afterwards. Tests that loop over cases call ClearBus first, because
// they compare the whole log with what one case should send.
class NfcTagTest : public BoardTest {
 protected:

  // Blocks read from the tag in order: a one-byte write of the block number
  // followed by a read.
  std::vector<int> BlockReads() const {
    std::vector<int> blocks;
    const auto& log = world.bus.log;
    // Only neighbouring log entries form a pair, so a block number with no read right after it is
    // not listed. Writing the bound as i + 1 keeps an empty log from wrapping below zero.
    for (size_t i = 0; i + 1 < log.size(); ++i) {
      if (log[i].address == 0x55 && log[i].write && log[i].bytes.size() == 1 &&
          log[i + 1].address == 0x55 && !log[i + 1].write)
        blocks.push_back(log[i].bytes[0]);
    }
    return blocks;
  }

  // Block writes sent to the tag: block number and 16 data bytes. Any other
  // write to the tag fails the test.
  std::vector<BlockWrite> BlockWrites() const {
    std::vector<BlockWrite> writes;
    for (const auto& t : TransfersTo(0x55, true)) {
      EXPECT_EQ(t.bytes.size(), 1 + 16);
      // A write of another length has already failed the test; skipping it keeps the slice below
      // within its bytes.
      if (t.bytes.size() != 1 + 16) continue;
      writes.push_back({t.t_us, t.bytes[0], Bytes(t.bytes.begin() + 1, t.bytes.end())});
    }
    return writes;
  }

  Bytes TagBlock(size_t b) const {
    return Bytes(world.tag.Block(b), world.tag.Block(b) + 16);
  }

  // Steps of 3 make the 16 bytes of a block differ from each other, so a shifted or reordered copy
  // does not compare equal.
  void FillTagBlock(size_t b, uint8_t seed) {
    for (size_t i = 0; i < 16; ++i)
      world.tag.mem[b * 16 + i] = static_cast<uint8_t>(seed + i * 3);
  }

  // Bus time of one block write.
  uint64_t BlockWriteUs() const { return world.bus.ByteTimeUs(1 + 1 + 16); }
};

// --- serial number ------------------------------------------------------------------

TEST_F(NfcTagTest, ReadSerialNumberRetriesWithATagResetAfterEachFailure) {
  const std::string kFailedRead =
      "ERROR: Could not read SN\r\n"
      "ERROR: Could not read sn from NFC, lRetVal = -1\r\n"
      "Reseting NFC\r\n";
  const std::string kWrongByte =
      "ERROR: Detected wrong sn, resetting touch. fba1b2c3d4e5f6\r\nReseting NFC\r\n";
  const std::string kGood =
      std::string(kDashes) + "Serial Number = 04a1b2c3d4e5f6\r\n" + kDashes;
  struct Case {
    const char* name;
    int corrupt_reads;  // block-0 reads with a wrong first byte
    int timeouts;       // transfers to the tag that time out (two per attempt)
    bool silent;
    int32_t rc;
    int resets;
    std::string console;
  };
  // There are three attempts at most, and a reset follows each failure, the last one included. One
  // wrong byte therefore means one reset and a good second attempt, while three wrong bytes mean
  // three resets and -1.
  const std::array<Case, 5> cases = {{
      {"good first try", 0, 0, false, 0, 0, kGood},
      {"wrong first byte, then good", 1, 0, false, 0, 1, kWrongByte + kGood},
      {"failed read, then good", 0, 2, false, 0, 1, kFailedRead + kGood},
      {"three wrong first bytes", 3, 0, false, -1, 3, kWrongByte + kWrongByte + kWrongByte},
      {"three failed reads", 0, 0, true, -1, 3, kFailedRead + kFailedRead + kFailedRead},
  }};
  // Six bytes only: the result has seven, with 0x04 expected in front of these.
  const uint8_t serial[6] = {0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    world.tag.SetSerial(serial);
    world.tag.corrupt_serial_reads = c.corrupt_reads;
    if (c.timeouts) world.bus.timeouts_left[0x55] = c.timeouts;
    if (c.silent) world.bus.silent.insert(0x55);
    ClearBus();
    // The history keeps growing over the cases, so each case looks only at the changes added after
    // this point.
    const size_t gpio_before = world.gpio_history.size();

    DeviceSerial sn{};
    EXPECT_EQ(ReadSerialNumber(&sn), c.rc);
    EXPECT_EQ(Console(), c.console);
    if (c.rc == 0) {
      EXPECT_EQ(Bytes(sn.bytes, sn.bytes + kDeviceSerialLen),
                (Bytes{0x04, 0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6}));
    }
    // The vector holds that many zeros, meaning reads of block 0. After one reset and a success
    // there are two reads; after three failures there are three, with none after the last reset.
    EXPECT_EQ(BlockReads(), std::vector<int>(c.rc == 0 ? c.resets + 1 : c.resets, 0));

    // Each reset: power line low, 10 ms, high, then 250 ms before the next
    // attempt (or before returning after the last one).
    std::vector<sim::GpioChange> lines(world.gpio_history.begin() + gpio_before,
                                       world.gpio_history.end());
    // Stops the test on a mismatch, since the loop below indexes two entries per reset.
    ASSERT_EQ(lines.size(), 2u * c.resets);
    const auto attempts = TransfersTo(0x55, true);  // one block-number write each
    for (int r = 0; r < c.resets; ++r) {
      SCOPED_TRACE("reset " + std::to_string(r));
      const sim::GpioChange& low = lines[2 * r];
      const sim::GpioChange& high = lines[2 * r + 1];
      EXPECT_EQ(low.pin, sim::line::kNfcPower);
      EXPECT_EQ(low.level, 0);
      EXPECT_EQ(high.pin, sim::line::kNfcPower);
      EXPECT_EQ(high.level, 1);
      EXPECT_EQ(high.t_us - low.t_us, 10 * sim::kUsPerMs);
      const size_t next_attempt = static_cast<size_t>(r) + 1;
      // After the third failure no further attempt exists, so the 250 ms are measured up to the
      // moment the call returned.
      const uint64_t next =
          next_attempt < attempts.size() ? attempts[next_attempt].t_us : world.now_us;
      EXPECT_EQ(next - high.t_us, 250 * sim::kUsPerMs);
    }
    EXPECT_EQ(world.Level(sim::line::kNfcPower), 1);

    // A silent address would stay silent and spoil later cases, so the faults are removed and the
    // clock is moved on before the next one.
    world.bus.silent.clear();
    world.bus.timeouts_left.clear();
    world.Advance(sim::kUsPerS);
  }
}

// --- network record -------------------------------------------------------------------

TEST_F(NfcTagTest, ReadCredsFromNfcReadsTheRecordTheHeaderAnnounces) {
  // Checksum and version, each high byte first, as the expected 0x11223344 and 0x0102 show. The
  // last two bytes are the length, filled in for each case.
  constexpr uint8_t kHeader[8] = {0x11, 0x22, 0x33, 0x44, 0x01, 0x02, 0, 0};
  // Neighbouring blocks get different contents, so a block stored in its neighbour's place is
  // noticed. The seed wraps at 256, which makes the pattern repeat every 16 blocks.
  for (size_t b = 12; b <= 68; ++b)
    FillTagBlock(b, static_cast<uint8_t>(b * 16 + 1));

  struct Case {
    uint16_t total_len;
    int area_blocks;  // blocks read after the header block
  };
  // The count is total_len / 16 + 1: 15 gives 1, 16 gives 2 and 768 gives 49. The largest case
  // ends at block 61, still before the keys.
  constexpr std::array<Case, 4> kCases = {{{0, 1}, {15, 1}, {16, 2}, {768, 49}}};
  for (const Case& c : kCases) {
    SCOPED_TRACE("total_len " + std::to_string(c.total_len));
    memcpy(&world.tag.mem[12 * 16], kHeader, sizeof(kHeader));
    world.tag.mem[12 * 16 + 6] = static_cast<uint8_t>(c.total_len >> 8);
    world.tag.mem[12 * 16 + 7] = static_cast<uint8_t>(c.total_len);
    ClearBus();

    NetworkConfig config{};
    EXPECT_EQ(ReadCredsFromNfc(&config), 0);
    EXPECT_EQ(Console(), "");
    EXPECT_EQ(config.checksum, 0x11223344u);
    EXPECT_EQ(config.version, 0x0102u);
    EXPECT_EQ(config.total_len, c.total_len);

    // The order is part of the check: header first, because it holds the length, then the area,
    // then the four key blocks whatever the length was.
    std::vector<int> want{12};
    for (int i = 1; i <= c.area_blocks; ++i) want.push_back(12 + i);
    for (int b : {65, 66, 67, 68}) want.push_back(b);
    EXPECT_EQ(BlockReads(), want);

    // The area starts with the last 8 bytes of the header block, then the
    // blocks after it (the tag hides its password and reserved blocks 57-63).
    const Bytes header_block = TagBlock(12);
    EXPECT_EQ(Bytes(config.encrypted_area, config.encrypted_area + 8),
              Bytes(header_block.begin() + 8, header_block.end()));
    for (int i = 1; i <= c.area_blocks; ++i) {
      const int b = 12 + i;
      if (b >= 57 && b <= 63) continue;
      // Block 13 lands at offset 8 and block 14 at offset 24, right behind the half block taken
      // from the header.
      const uint8_t* got = config.encrypted_area + 8 + (i - 1) * 16;
      EXPECT_EQ(Bytes(got, got + 16), TagBlock(b)) << "block " << b;
    }
    // The 32-byte key spans two blocks, 65 and then 66, while the IV and the API key take one
    // block each.
    Bytes key = TagBlock(65);
    const Bytes key2 = TagBlock(66);
    key.insert(key.end(), key2.begin(), key2.end());
    EXPECT_EQ(Bytes(config.aes_key, config.aes_key + 32), key);
    EXPECT_EQ(Bytes(config.aes_iv, config.aes_iv + 16), TagBlock(67));
    EXPECT_EQ(Bytes(config.api_key, config.api_key + 16), TagBlock(68));
  }
}

TEST_F(NfcTagTest, ReadCredsFromNfcStopsAtTheFirstFailedBlock) {
  world.tag.mem[12 * 16 + 7] = 40;  // total_len 40: blocks 13-15
  struct Case {
    int block;
    const char* console;
    std::vector<int> reads;  // blocks asked for, the failed one last
  };
  // The message depends on the block: 12, 67 and 68 give the bare text, while the area blocks and
  // the two halves of the AES key are named by number. The failed block appears once in each list,
  // so a retry would fail the test.
  const Case cases[] = {
      {12, "ERROR: I2C\r\n", {12}},
      {14, "ERROR: I2C Bus fault for block 14\r\n", {12, 13, 14}},
      {65, "ERROR: I2C Bus fault for block 65\r\n", {12, 13, 14, 15, 65}},
      {66, "ERROR: I2C Bus fault for block 66\r\n", {12, 13, 14, 15, 65, 66}},
      {67, "ERROR: I2C\r\n", {12, 13, 14, 15, 65, 66, 67}},
      {68, "ERROR: I2C\r\n", {12, 13, 14, 15, 65, 66, 67, 68}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("block " + std::to_string(c.block));
    ClearBus();
    world.tag.failing_reads[c.block] = 1;
    NetworkConfig config{};
    EXPECT_EQ(ReadCredsFromNfc(&config), -1);
    EXPECT_EQ(Console(), c.console);
    std::vector<int> asked;
    // Takes the block-number writes themselves, so a block counts as asked for even if no read
    // follows it in the log.
    for (const auto& t : TransfersTo(0x55, true)) asked.push_back(t.bytes[0]);
    EXPECT_EQ(asked, c.reads);
  }
}

// 0x0301 is 769, one more than the longest length accepted by the test above. Only the header
// block may be read: the refusal has to come before the area or the keys are fetched.
TEST_F(NfcTagTest, ReadCredsFromNfcRefusesARecordLongerThan768) {
  world.tag.mem[12 * 16 + 6] = 0x03;
  world.tag.mem[12 * 16 + 7] = 0x01;  // 769
  NetworkConfig config{};
  EXPECT_EQ(ReadCredsFromNfc(&config), -1);
  EXPECT_EQ(Console(), "ERROR: Wificreds length 769  shall be below 768\r\n");
  EXPECT_EQ(BlockReads(), std::vector<int>{12});
}

// --- block writes -------------------------------------------------------------------------

TEST_F(NfcTagTest, WriteNfcBlocksWritesWholePaddedBlocksOutsideTheConfiguration) {
  // No zero byte in the source, so padding is told apart from copied bytes.
  std::array<uint8_t, 1024> source;
  // The values run from 1 to 255 and then repeat. As 255 is not a multiple of 16, every block of
  // the source starts with a different byte, and a wrong source offset shows up.
  for (size_t i = 0; i < source.size(); ++i) source[i] = static_cast<uint8_t>(i % 255 + 1);

  struct Case {
    uint32_t length;
    uint8_t first_block;
    int32_t rc;
    uint32_t blocks;
  };
  // Blocks 56 to 63 are off limits, and the length is rounded up to whole blocks before it is
  // judged. So 704 bytes from block 12 end at 55 and pass, while 17 bytes from block 55 need a
  // second block and are refused.
  constexpr std::array<Case, 14> kCases = {{
      {0, 12, 0, 0},
      {16, 12, 0, 1},
      {17, 12, 0, 2},
      {704, 12, 0, 44},  // ends at block 55
      {16, 55, 0, 1},    // last block before the configuration
      {16, 64, 0, 1},    // first block after the configuration
      {16, 127, 0, 1},   // the last block
      {705, 12, -1, 0},  // would reach block 56
      {17, 55, -1, 0},
      {16, 56, -1, 0},
      {16, 58, -1, 0},
      {16, 63, -1, 0},
      {32, 127, -1, 0},  // past the last block
      {1024, 0, -1, 0},  // from block 0 through the configuration
  }};
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::to_string(c.length) + " bytes from block " + std::to_string(c.first_block));
    ClearBus();
    const uint64_t t0 = world.now_us;
    EXPECT_EQ(WriteNfcBlocks(source.data(), c.first_block, c.length), c.rc);

    if (c.rc != 0) {
      // The number after i2c_if and the wording are left open, so the test holds only the shape of
      // the line: one error, ended by CR LF.
      EXPECT_TRUE(std::regex_match(TakeConsole(), std::regex("ERROR: i2c_if:[0-9]+:: [^\r\n]+\r\n")));
      // A refused range must not be written in part, not even the blocks that lie before the
      // configuration.
      EXPECT_TRUE(world.bus.log.empty());
      continue;
    }
    EXPECT_EQ(Console(), "");
    const auto writes = BlockWrites();
    ASSERT_EQ(writes.size(), c.blocks);
    for (uint32_t i = 0; i < c.blocks; ++i) {
      SCOPED_TRACE("block " + std::to_string(i));
      Bytes want(16, 0);
      // With 17 bytes the second block carries source[16] followed by 15 zeros.
      for (uint32_t k = 0; k < 16 && i * 16 + k < c.length; ++k)
        want[k] = source[i * 16 + k];
      EXPECT_EQ(writes[i].block, c.first_block + i);
      EXPECT_EQ(writes[i].data, want);
      EXPECT_EQ(TagBlock(c.first_block + i), want);
      // 5 ms for the tag after every block, the last one included.
      EXPECT_EQ(writes[i].t_us - t0, i * (BlockWriteUs() + 5000));
    }
    // A length of 0 must cost no time at all, as it sends no block.
    EXPECT_EQ(world.now_us - t0, c.blocks * (BlockWriteUs() + 5000));
  }
}

// The tag programs a written block for about 5 ms and acknowledges nothing
// meanwhile: only a writer that waits finds it again.
TEST_F(NfcTagTest, ABlockWriteKeepsTheTagBusyForItsWriteCycle) {
  struct Case {
    uint32_t wait_us;
    bool answers;
  };
  // The tag answers again at exactly 5000 us, so that case pins the edge of the busy period.
  constexpr std::array<Case, 4> kCases = {{{0, false}, {4000, false}, {5000, true}, {6000, true}}};
  for (const Case& c : kCases) {
    SCOPED_TRACE("wait " + std::to_string(c.wait_us) + " us");
    uint8_t frame[17] = {20, 1, 2, 3};
    ASSERT_EQ(board::I2cWrite(0x55, frame, sizeof(frame), 500, true), board::kOk);
    board::BusyWaitUs(c.wait_us);
    // A lone block number carries no data, so it probes whether the tag acknowledges without
    // changing its memory.
    const uint8_t block = 20;
    EXPECT_EQ(board::I2cWrite(0x55, &block, 1, 500, true),
              c.answers ? board::kOk : board::kI2cNack);
    // Lets the write cycle end, or the first write of the next case would itself go
    // unacknowledged.
    world.Advance(10 * sim::kUsPerMs);
  }
  // The first frame byte is the block number, so data byte 2 is frame[3], which is 3.
  EXPECT_EQ(TagBlock(20)[2], 3);
}

TEST_F(NfcTagTest, WriteNfcBlocksStopsAtTheFirstFailedWrite) {
  // Only one transfer times out, so a retry or a second block would succeed and appear in the log.
  // The single log entry rules out both, though 48 bytes would need three blocks.
  world.bus.timeouts_left[0x55] = 1;
  const std::array<uint8_t, 48> source{};
  EXPECT_EQ(WriteNfcBlocks(source.data(), 20, 48), -1);
  EXPECT_EQ(Console(), "ERROR: Could not write nfc (48), " +
                           std::to_string(static_cast<int>(board::kI2cTimeout)) + "\r\n");
  EXPECT_EQ(world.bus.log.size(), 1u);
  for (int b = 20; b < 23; ++b) EXPECT_EQ(world.tag.write_count[b], 0u) << "block " << b;
}

// --- image write ---------------------------------------------------------------------------

TEST_F(NfcTagTest, ReadHwConfigTakesBytes8And9OfBlock64) {
  world.tag.mem[64 * 16 + 8] = 2;
  world.tag.mem[64 * 16 + 9] = 5;
  uint8_t major = 0, minor = 0;
  EXPECT_EQ(ReadHwConfig(&major, &minor), 0);
  EXPECT_EQ(major, 2);
  EXPECT_EQ(minor, 5);
  EXPECT_EQ(BlockReads(), std::vector<int>{64});
  EXPECT_EQ(Console(), "Read hw config on nfc\r\n");

  world.SetLevel(sim::line::kNfcPower, 0);  // tag unpowered
  // Neither 2 nor 5, so a value left from the first call cannot pass for an untouched output.
  major = minor = 9;
  EXPECT_EQ(ReadHwConfig(&major, &minor), -1);
  EXPECT_EQ(major, 9);
  // Console() returns only the text since its previous call, which is why the first line is
  // expected once and not twice.
  EXPECT_EQ(Console(), "Read hw config on nfc\r\nERROR: I2C\r\n");
}

class NfcImageTest : public NfcTagTest {
 protected:
  std::array<uint8_t, 2048> image{};

  void SetUp() override {
    NfcTagTest::SetUp();
    for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i * 31 + 5);
    memset(image.data(), 0x5A, 16);  // never sent
    // A record the device can use, under the image's own key material.
    const testing_support::TagKeys keys = testing_support::MakeKeys(3);
    const Bytes record = testing_support::MakeRecord(testing_support::RecordFields{}, keys);
    std::copy(record.begin(), record.end(), image.begin() + 12 * 16);
    memcpy(&image[65 * 16], keys.key, 32);
    memcpy(&image[67 * 16], keys.iv, 16);
    StoreCrc(Crc32(image.data() + 1028, 1020, 0));
    // Blocks the write must leave alone.
    for (size_t b = 58; b <= 63; ++b) memset(&world.tag.mem[b * 16], 0xC3, 16);
  }

  void StoreCrc(uint32_t crc) {
    for (int i = 0; i < 4; ++i) image[1024 + i] = static_cast<uint8_t>(crc >> (24 - 8 * i));
  }

  Bytes ImageBlock(size_t b) const {
    return Bytes(image.begin() + b * 16, image.begin() + (b + 1) * 16);
  }

  // The write sequence of a whole image, and the tag afterwards.
  void ExpectImageWritten() {
    const Bytes first = {0xAA, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x00, 0xE1, 0x10, 0x16, 0x0F};
    const Bytes last = {0xAA, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xE1, 0x10, 0x16, 0x0F};
    Bytes block56 = ImageBlock(56);
    block56[8] = block56[9] = block56[10] = 0x00;
    block56[15] = 0x30;
    Bytes block57 = ImageBlock(57);
    block57[0] = 0xA0;
    block57[12] = 0x0C;

    // The record's header is cleared first and written last: a write
    // broken off anywhere in between leaves a tag without a record, never
    // one record with another's key.
    std::vector<int> order{0, 12};
    for (int b = 1; b <= 57; ++b)
      if (b != 12) order.push_back(b);
    for (int b = 64; b <= 127; ++b) order.push_back(b);
    order.push_back(12);
    order.push_back(0);

    const auto writes = BlockWrites();
    std::vector<int> got_order;
    for (const auto& w : writes) got_order.push_back(w.block);
    ASSERT_EQ(got_order, order);
    EXPECT_EQ(writes.front().data, first);
    EXPECT_EQ(writes[1].data, Bytes(16, 0));
    EXPECT_EQ(writes.back().data, last);
    for (size_t i = 2; i + 1 < writes.size(); ++i) {
      const int b = writes[i].block;
      const Bytes want = b == 56 ? block56 : b == 57 ? block57 : ImageBlock(b);
      EXPECT_EQ(writes[i].data, want) << "block " << b;
      EXPECT_EQ(TagBlock(b), want) << "block " << b;
    }

    // The tag keeps its serial; it takes the rest of the last block 0.
    const Bytes block0 = TagBlock(0);
    EXPECT_EQ(Bytes(block0.begin(), block0.begin() + 7),
              (Bytes{0x04, 0x53, 0x49, 0x4D, 0x00, 0x00, 0x01}));
    EXPECT_EQ(Bytes(block0.begin() + 10, block0.end()), Bytes(last.begin() + 10, last.end()));
    EXPECT_EQ(world.tag.next_address, 0x55);
    for (size_t b = 58; b <= 63; ++b) {
      EXPECT_EQ(world.tag.write_count[b], 0u) << "block " << b;
      EXPECT_EQ(TagBlock(b), Bytes(16, 0xC3)) << "block " << b;
    }
  }
};

TEST_F(NfcImageTest, WritesTheImageAroundTheTagConfiguration) {
  EXPECT_EQ(WriteNfcImage(image.data()), 0);
  EXPECT_EQ(Console(), "Writing nfc\r\nCalculating checksum from byte 1028 and len 1020\r\n");
  ExpectImageWritten();
}

TEST_F(NfcImageTest, WaitsForTheTagAfterEveryBlock) {
  const uint64_t t0 = world.now_us;
  EXPECT_EQ(WriteNfcImage(image.data()), 0);
  const auto writes = BlockWrites();
  ASSERT_EQ(writes.size(), 124u);  // block 12 twice: cleared first, written last
  // The first only once the image's CRC and its record's checksum and
  // decryption have taken the core's time; then 6 ms after each block
  // before the next transfer, the last one included.
  const uint32_t area = (image[12 * 16 + 6] << 8) | image[12 * 16 + 7];
  const auto crc = static_cast<size_t>(board::Compute::kCrc32);
  EXPECT_EQ(world.compute.bytes[crc], 1020u + 4 + area);
  EXPECT_EQ(world.compute.bytes[static_cast<size_t>(board::Compute::kRecordDecrypt)], area);
  const uint64_t compute_ns = sim::compute::TagCrc32Ns(1020) + sim::compute::TagCrc32Ns(4 + area) +
                              sim::compute::RecordDecryptNs(area);
  EXPECT_GT(compute_ns / 1000, 0u);
  EXPECT_EQ(writes[0].t_us, t0 + compute_ns / 1000);
  for (size_t i = 1; i < writes.size(); ++i)
    EXPECT_EQ(writes[i].t_us - writes[i - 1].t_us, BlockWriteUs() + 6000) << "write " << i;
  EXPECT_EQ(world.now_us - writes.back().t_us, BlockWriteUs() + 6000);
}

TEST_F(NfcImageTest, AFailedWriteEndsTheImage) {
  const std::string kStart = "Writing nfc\r\nCalculating checksum from byte 1028 and len 1020\r\n";
  struct Case {
    const char* name;
    int failing_block;  // its write is refused
    const char* console;
    size_t writes;      // block writes sent, the refused one included
  };
  const Case cases[] = {
      // Each refused write is tried a second time.
      {"unlock", 0, "ERROR: I2C\r\n", 2},
      {"block 30", 30, "ERROR: I2C Bus fault for block 30\r\n", 32},
      {"block 64", 64, "ERROR: I2C Bus fault for block 64\r\n", 60},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClearBus();
    world.bus.silent_registers = {{0x55, static_cast<uint8_t>(c.failing_block)}};
    EXPECT_EQ(WriteNfcImage(image.data()), kImageWriteFailed);
    EXPECT_EQ(Console(), kStart + c.console);
    const auto writes = BlockWrites();
    ASSERT_EQ(writes.size(), c.writes);
    EXPECT_EQ(writes.back().block, c.failing_block);
    // The tag was left unlocked: its static lock bytes are still cleared.
    if (c.failing_block != 0) {
      EXPECT_EQ(world.tag.mem[10], 0);
      EXPECT_EQ(world.tag.mem[11], 0);
    }
    world.Advance(10 * sim::kUsPerMs);
  }
}

TEST_F(NfcImageTest, AnImageWhoseChecksumDoesNotMatchIsRefusedBeforeAnyWrite) {
  const Bytes before(world.tag.mem.begin(), world.tag.mem.end());
  const uint32_t computed = Crc32(image.data() + 1028, 1020, 0);
  // A stored CRC that is off, and one that is right but for another image.
  for (uint32_t stored : {0xABCDu, computed ^ 0x80000000u}) {
    SCOPED_TRACE(stored);
    StoreCrc(stored);
    char line[120];
    // %x prints no leading zeros, so 0xABCD appears as abcd.
    snprintf(line, sizeof(line), "ERROR: Checksum does not match: %x != %x, length=1020\r\n", stored,
             computed);
    EXPECT_EQ(WriteNfcImage(image.data()), -1);
    EXPECT_EQ(Console(), "Writing nfc\r\nCalculating checksum from byte 1028 and len 1020\r\n" +
                             std::string(line));
    EXPECT_TRUE(BlockWrites().empty());
    EXPECT_EQ(Bytes(world.tag.mem.begin(), world.tag.mem.end()), before);
  }
}

TEST_F(NfcImageTest, AnImageWhoseRecordTheDeviceCannotUseIsRefusedBeforeAnyWrite) {
  using testing_support::MakeKeys;
  using testing_support::MakeRecord;
  using testing_support::RecordFields;
  const testing_support::TagKeys keys = MakeKeys(3);
  const auto with_record = [&](const Bytes& record, const testing_support::TagKeys& k) {
    auto img = image;
    std::fill(img.begin() + 12 * 16, img.begin() + 56 * 16, 0);
    std::copy(record.begin(), record.end(), img.begin() + 12 * 16);
    memcpy(&img[65 * 16], k.key, 32);
    memcpy(&img[67 * 16], k.iv, 16);
    const uint32_t crc = Crc32(img.data() + 1028, 1020, 0);
    for (int i = 0; i < 4; ++i) img[1024 + i] = static_cast<uint8_t>(crc >> (24 - 8 * i));
    return img;
  };
  Bytes flipped = MakeRecord(RecordFields{}, keys);
  flipped[40] ^= 0x04;
  testing_support::TagKeys other_iv = keys;
  other_iv.iv[0] ^= 1;  // the same key: only the first cipher block garbles
  RecordFields long_ssid;
  long_ssid.ssid = std::string(33, 's');
  RecordFields into_56;
  into_56.area_len = 704;  // 712 bytes: into block 56, whose bytes the tag forces
  const struct Case {
    const char* name;
    std::array<uint8_t, 2048> image;
    const char* fault;
  } cases[] = {
      {"a flipped bit", with_record(flipped, keys), "checksum"},
      {"another key", with_record(MakeRecord(RecordFields{}, MakeKeys(4)), keys), ""},
      {"another IV", with_record(MakeRecord(RecordFields{}, other_iv), keys), ""},
      {"into block 56", with_record(MakeRecord(into_56, keys), keys), "does not fit the tag"},
      {"no record", with_record(Bytes(8, 0), keys), "version"},
      {"a 33-byte SSID", with_record(MakeRecord(long_ssid, keys), keys), "ssid"},
  };
  std::vector<Case> all(std::begin(cases), std::end(cases));
  for (const testing_support::RefusedKind& kind : testing_support::RefusedKinds())
    all.push_back({kind.name, with_record(MakeRecord(kind, keys), keys), kind.reason});
  const Bytes before(world.tag.mem.begin(), world.tag.mem.end());
  for (const Case& c : all) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(WriteNfcImage(c.image.data()), -1);
    const std::string console = Console();
    EXPECT_NE(console.find("ERROR: Network record of the image refused ("), std::string::npos)
        << console;
    EXPECT_NE(console.find(std::string("): ") + c.fault), std::string::npos) << console;
    EXPECT_TRUE(BlockWrites().empty());
    EXPECT_EQ(Bytes(world.tag.mem.begin(), world.tag.mem.end()), before);
  }
  // The largest record that ends by block 55 goes in.
  RecordFields largest;
  largest.area_len = 688;
  const auto fits = with_record(MakeRecord(largest, keys), keys);
  EXPECT_EQ(WriteNfcImage(fits.data()), 0) << Console();
  EXPECT_EQ(TagBlock(55), Bytes(fits.begin() + 55 * 16, fits.begin() + 56 * 16));
}

TEST_F(NfcImageTest, AWriteBrokenOffLeavesNoRecordAndOneTimeOutIsRetried) {
  // The tag holds a record of its own, under other keys.
  const testing_support::TagKeys old_keys = testing_support::MakeKeys(1);
  testing_support::RecordFields old_fields;
  old_fields.ssid = "Old";
  const Bytes old_record = testing_support::MakeRecord(old_fields, old_keys);
  const auto put_old = [&] {
    std::fill(world.tag.mem.begin() + 12 * 16, world.tag.mem.begin() + 56 * 16, 0);
    std::copy(old_record.begin(), old_record.end(), world.tag.mem.begin() + 12 * 16);
    memcpy(&world.tag.mem[65 * 16], old_keys.key, 32);
    memcpy(&world.tag.mem[67 * 16], old_keys.iv, 16);
  };
  // Blocks whose write is refused for good: in the record, the key, the
  // IV, the last block, the header's own last write.
  for (int block : {30, 65, 66, 67, 127}) {
    SCOPED_TRACE("block " + std::to_string(block));
    put_old();
    ClearBus();
    world.bus.silent_registers = {{0x55, static_cast<uint8_t>(block)}};
    EXPECT_EQ(WriteNfcImage(image.data()), kImageWriteFailed);
    world.bus.silent_registers.clear();
    Console();
    EXPECT_EQ(TagBlock(12), Bytes(16, 0));
    NetworkConfig config{};
    ReadWiFiCreds(&config, nullptr, 0);
    EXPECT_TRUE(config.builtin);
    EXPECT_NE(Console().find("Using default config because version (0) or checksum is bad"),
              std::string::npos);
    world.Advance(10 * sim::kUsPerMs);
  }
  // One time-out anywhere costs a second try of that block, not the image.
  for (int block : {0, 12, 30, 66, 67, 127}) {
    SCOPED_TRACE("one time-out at block " + std::to_string(block));
    put_old();
    ClearBus();
    world.bus.register_timeouts_left[{0x55, static_cast<uint8_t>(block)}] = 1;
    EXPECT_EQ(WriteNfcImage(image.data()), 0) << Console();
    Console();
    EXPECT_EQ(TagBlock(12), ImageBlock(12));
    EXPECT_EQ(TagBlock(67), ImageBlock(67));
    NetworkConfig config{};
    ReadWiFiCreds(&config, nullptr, 0);
    Console();
    EXPECT_FALSE(config.builtin);
    EXPECT_STREQ(config.ssid, "Office");
    world.Advance(600 * sim::kUsPerMs);
  }
}

// --- CRC-32 ----------------------------------------------------------------------------------

// The table the unit program checks on the chip's core too (tests/target/units).
TEST(Crc32Test, KnownVectors) {
  for (const cases::CrcCase& c : cases::kTagCrcCases) {
    SCOPED_TRACE(std::string("\"") + c.text + "\" seed " + std::to_string(c.seed));
    EXPECT_EQ(Crc32(reinterpret_cast<const uint8_t*>(c.text), strlen(c.text), c.seed), c.crc);
  }
}

TEST(Crc32Test, ChainedCallsEqualOneCallOverTheWhole) {
  std::array<uint8_t, 300> data;
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * i + 17);
  const uint32_t whole = Crc32(data.data(), data.size(), 0);
  // Splits at 0 and 300 leave one half empty, which must neither alter the running value nor
  // restart it.
  for (uint32_t split : {0u, 1u, 7u, 150u, 299u, 300u}) {
    SCOPED_TRACE("split at " + std::to_string(split));
    const uint32_t head = Crc32(data.data(), split, 0);
    EXPECT_EQ(Crc32(data.data() + split, data.size() - split, head), whole);
  }
}

}  // namespace
