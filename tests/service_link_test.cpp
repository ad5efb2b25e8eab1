// The service serial link against a scripted tool on the console: what the
// device answers to each request, the messages that end an exchange, and
// the record that reaches the tag.
#include <array>
#include <cstdio>
#include <string>
#include <vector>

#include "i2c_if.h"
#include "net_record.h"
#include "sim_fixture.h"
#include "uart_if.h"

namespace {

using testing_support::BoardTest;
using Bytes = std::vector<uint8_t>;

// A tool that times its bytes for the device: the sync 10 ms into the
// listening window, header and file header together 10 ms after the
// device's acknowledgement, the block 10 ms after the second one.
constexpr uint64_t kSyncAtMs = 10;
constexpr uint64_t kHeaderAtMs = 20;
constexpr uint64_t kBlockAtMs = 80;

class ServiceLinkTest : public BoardTest {
 protected:
  uint64_t t0_us = 0;

  testing_support::TagKeys keys = testing_support::MakeKeys(3);

  void SetUp() override {
    BoardTest::SetUp();
    t0_us = world.now_us;
    memcpy(world.tag.mem.data() + 65 * 16, keys.key, 32);
    memcpy(world.tag.mem.data() + 67 * 16, keys.iv, 16);
  }

  void SendAt(uint64_t ms, const Bytes& bytes) {
    for (uint8_t b : bytes) world.console_rx.push_back({t0_us + ms * sim::kUsPerMs, b});
  }

  // Sync, command 1 and the file header announcing `length` bytes; the
  // block carries `record` behind its three leading bytes.
  void SendFile(uint8_t type, uint16_t length, const Bytes& record) {
    SendAt(kSyncAtMs, {svc::kSync});
    SendAt(kHeaderAtMs, {svc::kCmdFileDownload, 0, 0, 0, type, static_cast<uint8_t>(length >> 8),
                         static_cast<uint8_t>(length)});
    Bytes block = {0xA0, 0xA1, 0xA2};
    block.insert(block.end(), record.begin(), record.end());
    SendAt(kBlockAtMs, block);
  }

  // Transfers to the tag that only select a block to read.
  size_t ReadsOfTheTag() const {
    size_t n = 0;
    for (const auto& t : TransfersTo(i2c::kNfcAddress, true)) n += t.bytes.size() == 1;
    return n;
  }
  // A record for the tag's keys with an area of area_len bytes.
  Bytes Record(size_t area_len) const {
    testing_support::RecordFields f;
    f.area_len = area_len;
    return testing_support::MakeRecord(f, keys);
  }
  // Bytes that are no record at all.
  static Bytes Junk(size_t n) {
    Bytes r(n);
    for (size_t i = 0; i < n; ++i) r[i] = static_cast<uint8_t>(0x30 + i * 7);
    return r;
  }
};

TEST_F(ServiceLinkTest, WithoutAToolTheWindowCloses500msLaterAndNothingIsSent) {
  EXPECT_EQ(SerialConfigDownload(), 0);
  EXPECT_EQ(world.now_us - t0_us, 500 * sim::kUsPerMs);
  EXPECT_EQ(Console(), "Sync Modus\r\nNo sync: " + std::to_string(board::kUartTimeout) + "\r\n");
}

TEST_F(ServiceLinkTest, RequestsGetTheirReplyBytesAndMessage) {
  struct Case {
    const char* name;
    std::vector<std::pair<uint64_t, Bytes>> input;
    int32_t status;
    std::string console;  // after "Sync Modus"
  };
  const std::array<Case, 9> cases = {{
      {"not a sync", {{kSyncAtMs, {0x41}}}, -1, "\xF1" "ERROR: bad character: 65 (0)\r\n"},
      {"silent after the acknowledgement", {{kSyncAtMs, {0x55}}}, -1,
       "\x01\xF1" "ERROR: bad command: 0x55 0x0 0x0 0x0 (0)\r\n"},
      {"repeated sync skipped", {{kSyncAtMs, {0x55}}, {kHeaderAtMs, {0x55, 2, 7, 8, 9}}}, 0,
       "\x01\x01Network diagnostic activated\r\n"},
      {"static address", {{kSyncAtMs, {0x55}}, {kHeaderAtMs, {3, 0, 0, 0}}}, -1,
       "\x01\xF1" "ERROR: static ip not yet supported\r\n"},
      {"no operation", {{kSyncAtMs, {0x55}}, {kHeaderAtMs, {5, 0, 0, 0}}}, 0, "\x01NoError\r\n"},
      {"unknown command", {{kSyncAtMs, {0x55}}, {kHeaderAtMs, {9, 0x21, 0x32, 0x43}}}, -1,
       "\x01\xF1" "ERROR: bad command: 0x9 0x21 0x32 0x43 (4)\r\n"},
      {"unknown command, short header", {{kSyncAtMs, {0x55}}, {kHeaderAtMs, {9, 0x21}}}, -1,
       "\x01\xF1" "ERROR: bad command: 0x9 0x21 0x0 0x0 (2)\r\n"},
      {"file type 4", {{kSyncAtMs, {0x55}}, {kHeaderAtMs, {1, 0, 0, 0, 4, 0x41, 0x01}}}, -2,
       "\x01\xF1" "ERROR: bad filetype: A.\r\n"},
      {"file header missing", {{kSyncAtMs, {0x55}}, {kHeaderAtMs, {1, 0, 0, 0}}}, -2,
       "\x01\xF1" "ERROR: bad filetype: \r\n"},
  }};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    world.console_rx.clear();
    t0_us = world.now_us;
    for (const auto& [ms, bytes] : c.input) SendAt(ms, bytes);
    EXPECT_EQ(SerialConfigDownload(), c.status);
    EXPECT_EQ(Console(), "Sync Modus\r\n" + c.console);
    EXPECT_TRUE(TransfersTo(i2c::kNfcAddress, true).empty());
  }
}

TEST_F(ServiceLinkTest, ARecordIsWrittenFromBlock12AndAcknowledged) {
  const Bytes record = Record(96);
  SendFile(svc::kFileTypeNetworkRecord, 104, record);
  EXPECT_EQ(SerialConfigDownload(), 1);
  EXPECT_EQ(Console(), "Sync Modus\r\n\x01\x01\x01" "File has been correctly written (size 104)\r\n");
  EXPECT_EQ(Bytes(world.tag.Block(12), world.tag.Block(12) + 104), record);
  EXPECT_EQ(TransfersTo(i2c::kNfcAddress, true).size() - ReadsOfTheTag(), 7u);  // 104 bytes in 7 blocks
}

TEST_F(ServiceLinkTest, AFileThatIsNotAWholeRecordIsRefusedAndNothingWritten) {
  const Bytes good = Record(48);
  auto with = [&](auto change) {
    Bytes r = good;
    change(r);
    return r;
  };
  // A record with a good checksum over the changed bytes.
  auto resealed = [](Bytes r) { return testing_support::MakeRecord((r[4] << 8) | r[5], Bytes(r.begin() + 8, r.end())); };
  Bytes short_area(good.begin() + 8, good.end() - 8);  // 40 bytes: no whole cipher blocks
  testing_support::RecordFields unterminated;
  unterminated.host = std::string(60, 'h');
  Bytes open_strings = testing_support::Plaintext(unterminated);
  open_strings.resize(48);  // the host runs to the end
  const struct Case {
    const char* name;
    Bytes file;
    const char* reason;
  } cases[] = {
      {"empty", {}, "shorter than its header"},
      {"no record", Junk(40), "version"},
      {"checksum", with([](Bytes& r) { r[20] ^= 1; }), "checksum"},
      {"version 2", resealed(with([](Bytes& r) { r[5] = 2; })), "version"},
      {"area not whole blocks", testing_support::MakeRecord(1, short_area), "area is not whole cipher blocks"},
      {"longer than its header says", with([](Bytes& r) { r.push_back(0); }), "length"},
      {"shorter than its header says", with([](Bytes& r) { r[7] = 64; }), "length"},
      {"strings not terminated", testing_support::MakeRecord(1, testing_support::Encrypt(keys, open_strings)),
       "does not decode"},
  };
  // And whole records whose settings the device could never use.
  std::vector<Case> all(std::begin(cases), std::end(cases));
  for (const testing_support::RefusedKind& kind : testing_support::RefusedKinds()) {
    const Bytes record = testing_support::MakeRecord(kind, keys);
    // A block must fit the console's receive buffer to arrive at all.
    if (record.size() + 3 <= 256) all.push_back({kind.name, record, kind.reason});
  }
  for (const Case& c : all) {
    SCOPED_TRACE(c.name);
    world.console_rx.clear();
    ClearBus();
    t0_us = world.now_us;
    SendFile(svc::kFileTypeNetworkRecord, static_cast<uint16_t>(c.file.size()), c.file);
    EXPECT_EQ(SerialConfigDownload(), -1);
    const std::string console = Console();
    const size_t refused = console.find("ERROR: Network record refused (" +
                                        std::to_string(c.file.size()) + " bytes): " + c.reason);
    EXPECT_NE(refused, std::string::npos) << console;
    EXPECT_NE(console.find("\r\n\xF1" "ERROR: Not a valid network record\r\n", refused),
              std::string::npos)
        << console;
    EXPECT_EQ(console.find("File has been correctly written"), std::string::npos);
    EXPECT_EQ(TransfersTo(i2c::kNfcAddress, true).size(), ReadsOfTheTag());
  }
}

TEST_F(ServiceLinkTest, ABlockOfAnotherSizeEndsWithoutReplyAndWritesNothing) {
  struct Case {
    uint16_t length;
    size_t sent;
    std::string message;
  };
  const std::array<Case, 2> cases = {{
      {20, 10, "unexpected size 13 != 20"},
      // 4094 + 3 is more than the receive area: never the announced size.
      {4094, 0, "unexpected size 3 != 4094"},
  }};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    world.console_rx.clear();
    ClearBus();
    t0_us = world.now_us;
    SendFile(svc::kFileTypeNetworkRecord, c.length, Junk(c.sent));
    EXPECT_EQ(SerialConfigDownload(), 0);
    EXPECT_EQ(Console(), "Sync Modus\r\n\x01\x01" + c.message + "\r\n");
    EXPECT_TRUE(TransfersTo(i2c::kNfcAddress, true).empty());
  }
}

TEST_F(ServiceLinkTest, TheFileHeaderMayComeUpTo60msAfterTheAcknowledgement) {
  SendAt(kSyncAtMs, {svc::kSync});
  SendAt(kHeaderAtMs, {svc::kCmdFileDownload, 0, 0, 0});
  SendAt(kSyncAtMs + 55, {svc::kFileTypeNetworkRecord, 0, 56});
  Bytes block = {0, 0, 0};
  const Bytes record = Record(48);
  block.insert(block.end(), record.begin(), record.end());
  SendAt(kBlockAtMs, block);
  EXPECT_EQ(SerialConfigDownload(), 1);
  EXPECT_NE(Console().find("File has been correctly written (size 56)"), std::string::npos);
}

TEST_F(ServiceLinkTest, AFailedReadEndsTheExchangeWithItsStatusAndNoFailureByte) {
  // The exchange's reads in order: first header byte, rest of the header,
  // file header, block.
  const std::string code = std::to_string(static_cast<long>(board::kUartNotReady));
  const std::array<std::string, 4> messages = {"Could not read: " + code, "No header: " + code,
                                               "No file header: " + code,
                                               "Could not read uart " + code};
  for (int n = 0; n < 4; ++n) {
    SCOPED_TRACE(messages[n]);
    world.console_rx.clear();
    world.console_receiver.buffer.clear();
    t0_us = world.now_us;
    world.console_receiver.reads_before_fault = n;
    world.console_receiver.read_fault_result = board::kUartNotReady;
    SendFile(svc::kFileTypeNetworkRecord, 56, Record(48));
    EXPECT_EQ(SerialConfigDownload(), static_cast<int32_t>(board::kUartNotReady));
    const std::string console = Console();
    EXPECT_NE(console.find("\x01" + messages[n] + "\r\n"), std::string::npos) << console;
    EXPECT_EQ(console.find("\xF1"), std::string::npos);
  }
}

TEST_F(ServiceLinkTest, AFailedTagWriteIsReportedWithTheFailureByte) {
  // Block 14, the record's third, refuses the write.
  world.bus.silent_registers = {{i2c::kNfcAddress, 14}};
  SendFile(svc::kFileTypeNetworkRecord, 56, Record(48));
  EXPECT_EQ(SerialConfigDownload(), -1);
  EXPECT_EQ(Console(), "Sync Modus\r\n\x01\x01" "ERROR: Could not write nfc (56), " +
                           std::to_string(static_cast<int>(board::kI2cNack)) +
                           "\r\n\xF1" "ERROR: Could not write nfc\r\n");
}

}  // namespace

namespace {

// Whole power-ons with the tool's bytes scripted on the console: the sync
// 10 ms into the window, the headers 20 ms after it, the block 80 ms after.
std::string ScriptedDownload(const Bytes& record) {
  char header[64];
  snprintf(header, sizeof(header), "at 230ms console 0100000005%02x%02x\n",
           static_cast<unsigned>(record.size() >> 8), static_cast<unsigned>(record.size() & 0xFF));
  return "at 210ms console 55\n" + std::string(header) + "at 280ms console 000000" +
         testing_support::Hex(record.data(), record.size()) + "\n";
}

TEST(ServiceLinkRunTest, TheBlockMustFitTheConsoleReceiveBuffer) {
  // 3 + 248 bytes fit the 256-byte buffer; with 3 + 264 bytes some are lost
  // on the way, so the device never sees the announced size.
  struct Case {
    size_t area;
    std::string message;
    bool lost;
  };
  const std::array<Case, 2> cases = {{
      {240, "File has been correctly written (size 248)", false},
      {256, "unexpected size 256 != 264", true},
  }};
  testing_support::TagKeys blank = {};  // a new tag's key blocks are empty
  for (const Case& c : cases) {
    SCOPED_TRACE(c.area);
    testing_support::RecordFields f;
    f.area_len = c.area;
    const Bytes record = testing_support::MakeRecord(f, blank);
    const std::string dir = testing_support::NewStateDir();
    const auto r = testing_support::RunWakes(dir, 1, ScriptedDownload(record), true);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_NE(r.console.find("Sync Modus\r\n\x01\x01" + std::string(c.lost ? "" : "\x01") +
                             c.message + "\r\n"),
              std::string::npos)
        << r.console;
    const std::string trace = testing_support::ReadFile(dir + "/trace.log");
    EXPECT_EQ(trace.find("uart0 receive buffer full (256 bytes)") != std::string::npos, c.lost);
    const std::string tag = testing_support::ReadFile(dir + "/nfc_tag.bin");
    EXPECT_EQ(tag.substr(12 * 16, record.size()) == std::string(record.begin(), record.end()), !c.lost);
  }
}

}  // namespace
