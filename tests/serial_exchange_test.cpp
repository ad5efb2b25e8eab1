// The extractor's service exchange against a scripted tool: what the tool
// sends is queued up front, with gaps where it goes quiet for longer than a
// receive waits; the device's bytes, console text and writes are recorded.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <utility>
#include <string>
#include <vector>

#include "extractor_fixture.h"
#include "ota2/ota2_image.h"
#include "serial/serial_download.h"

namespace {

// Runs serial_exchange_on against a FakeTool, which hands the device its queued bytes through the
// callbacks of a SerialLink and records what comes back. The exchange runs to its end inside one
// call, so a test queues its whole script first and then checks the outcome, the bytes sent, the
// console text and the writes. The first tests store into plain arrays in the FakeTool. The
// SerialStagingTest cases keep the same tool but swap the two image callbacks for ota2_write and
// ota2_finish_staged, so they check the staged header and the sector erases instead.
constexpr uint32_t kStagingSize = 0x1F0000;
constexpr uint32_t kFileStoreSize = 0x10000;
constexpr int32_t kBadArg = 5;

// One write callback as the device made it; `file` tells the file store from the staging area,
// whose offsets both start at 0.
struct Write {
  bool file;
  uint32_t offset;
  uint32_t len;
};

class FakeTool {
 public:
  // Bytes the tool sends; Gap() makes the receive waiting at that point time out.
  FakeTool& Send(std::vector<uint8_t> bytes) {
    for (uint8_t b : bytes) input_.push_back(b);
    return *this;
  }
  FakeTool& Gap() {
    // The gap is kept as a position in the queue, not as a byte in it. Header(1), three more bytes
    // and Gap() mark position 8, so the receive that starts there gets nothing.
    gaps_.push_back(input_.size());
    return *this;
  }
  // The sync byte and the four header bytes are queued together, but the device takes them in two
  // receives, of 1 and of 4 bytes.
  FakeTool& Header(uint8_t command) { return Send({0x55, command, 0, 0, 0}); }
  // `payload` leaves out the three leading bytes, so Block(4093, ...) is received as 4096 bytes
  // and stored as 4093.
  FakeTool& Block(uint32_t payload, uint8_t fill) {
    Send({0xA0, 0xA1, 0xA2});
    input_.insert(input_.end(), payload, fill);
    return *this;
  }

  // The link carries this object's raw address as its context, so the tool must stay in place
  // until the exchange has returned. The callbacks are given by position and must keep the order
  // of SerialLink's members.
  SerialLink Link() {
    return SerialLink{this, &FakeTool::DoSend, &FakeTool::DoReceive, &FakeTool::DoPrint,
                      &FakeTool::DoWriteFile, &FakeTool::DoWriteImage, &FakeTool::DoFinishImage};
  }

  std::vector<uint8_t> sent;
  std::string console;
  std::vector<Write> writes;
  std::vector<uint32_t> receive_sizes;
  // Both stores start as 0xFF, which lets a test show that the byte just past the stored data was
  // not touched.
  std::vector<uint8_t> file_store = std::vector<uint8_t>(kFileStoreSize, 0xFF);
  std::vector<uint8_t> staging = std::vector<uint8_t>(kStagingSize, 0xFF);
  // Any value other than 0 makes each file write fail with it; the attempt still appears in
  // `writes`.
  int32_t file_write_result = 0;
  const char* image_refusal = nullptr;  // set: the staged image is not taken
  int images_finished = 0;
  int32_t receive_failure = 0;  // the next receive fails with this (not 0)

 private:
  static FakeTool& Of(void* ctx) { return *static_cast<FakeTool*>(ctx); }
  static void DoSend(void* ctx, const uint8_t* data, uint32_t len) {
    Of(ctx).sent.insert(Of(ctx).sent.end(), data, data + len);
  }
  static int32_t DoReceive(void* ctx, uint8_t* out, uint32_t* count, uint32_t timeout_ms) {
    FakeTool& t = Of(ctx);
    EXPECT_EQ(timeout_ms, 500u);
    // Recorded before *count is overwritten with the number of bytes delivered, so the list holds
    // what the device asked for.
    t.receive_sizes.push_back(*count);
    if (t.receive_failure != 0) {
      *count = 0;
      // Hands out the failure and clears it in one step, so only one receive fails and later ones
      // read the queue again.
      return std::exchange(t.receive_failure, 0);
    }
    // With no gap queued, the end of the input is the limit, so a script that simply runs out also
    // ends in a time-out.
    size_t limit = t.input_.size();
    for (size_t g : t.gaps_) {
      if (g >= t.pos_) {
        limit = g;
        break;
      }
    }
    const size_t n = std::min<size_t>(*count, limit - t.pos_);
    if (n > 0) memcpy(out, t.input_.data() + t.pos_, n);  // no input may mean no buffer at all
    t.pos_ += n;
    if (n < *count) {
      *count = static_cast<uint32_t>(n);
      // The gap is over once a receive has waited through it.
      for (size_t& g : t.gaps_) {
        if (g == t.pos_) g = SIZE_MAX;
      }
      return kSerialReceiveTimeout;
    }
    return kSerialReceiveOk;
  }
  static void DoPrint(void* ctx, const char* text) { Of(ctx).console += text; }
  static int32_t DoWriteFile(void* ctx, const uint8_t* data, uint32_t offset, uint32_t len) {
    FakeTool& t = Of(ctx);
    // Recorded before the checks below, so a refused write is listed too. A test that expects no
    // writes therefore also rules out failed attempts.
    t.writes.push_back({true, offset, len});
    if (t.file_write_result != 0) return t.file_write_result;
    if (offset + len > kFileStoreSize) return kBadArg;
    memcpy(t.file_store.data() + offset, data, len);
    return 0;
  }
  // The reason is left unset here, so a failed write prints only its numbers, as in "Write error 5
  // (2097152) 0". With ota2_write in its place a reason follows after a colon.
  static int32_t DoWriteImage(void* ctx, const uint8_t* data, uint32_t offset, uint32_t len,
                              const char**) {
    FakeTool& t = Of(ctx);
    // The test with the 2 MiB image relies on the refused block being the last entry.
    t.writes.push_back({false, offset, len});
    if (offset + len > kStagingSize) return kBadArg;
    memcpy(t.staging.data() + offset, data, len);
    return 0;
  }

  static int32_t DoFinishImage(void* ctx, const char** reason) {
    FakeTool& t = Of(ctx);
    ++t.images_finished;
    if (t.image_refusal == nullptr) return 0;
    *reason = t.image_refusal;
    // Any result other than 0 refuses the image. The value itself is not passed on: the exchange
    // ends with -1 and prints the reason.
    return 4;
  }

  std::vector<uint8_t> input_;
  std::vector<size_t> gaps_;
  size_t pos_ = 0;
};

// The device sends "Sync\n" before it waits for the tool, so every expected answer starts with it,
// even when no tool is there.
std::vector<uint8_t> Prompt(std::vector<uint8_t> then) {
  then.insert(then.begin(), {'S', 'y', 'n', 'c', '\n'});
  return then;
}

ExchangeOutcome Exchange(FakeTool& tool) { return serial_exchange_on(tool.Link()); }

// Exchanges that end without storing anything: what the device answers,
// prints and gives back to the boot flow. A positive result prints its
// message without a line end.
struct EndCase {
  // More than a label: the loop compares it with "no tool" to decide whether tool_answered must be
  // false, so renaming that case changes what is expected.
  const char* name;
  std::vector<uint8_t> tool;
  bool gap_after;  // the tool then goes quiet
  std::vector<uint8_t> device;
  const char* message;
  int32_t result;
  uint8_t command;  // as the boot flow gets it: 0 nothing, 1 file, 2 diagnostic, 4 image
};

TEST(SerialExchange, EndsWithTheAnswerMessageAndResultOfEachCommand) {
  // Lengths arrive with the high byte first: 0x0D, 0xAD is 13 * 256 + 173 = 3501, one more than a
  // file may have. In the last row 0x81020304 must print as 2164392708, which fails if a byte is
  // dropped or the value is taken as signed. A firmware length that times out still reports
  // command 4, while a length that is refused reports 0.
  const EndCase cases[] = {
      {"no tool", {}, true, Prompt({}), "0\r\nNo sync", 2, 0},
      {"0x56 instead of sync", {0x56}, false, Prompt({0xF1}),
       "0\r\nbad character: 86, len:1 ret:0\r\n", -1, 0},
      {"header missing", {0x55, 1, 0}, true, Prompt({0x01}), "0\r\nNo header: 2", 2,
       0},
      {"network diagnostic", {0x55, 2, 0, 0, 0}, false, Prompt({0x01, 0x01}),
       "0\r\nNetwork diagnostic activated\r\n", 0, 2},
      {"static ip", {0x55, 3, 0, 0, 0}, false, Prompt({0x01, 0xF1}),
       "0\r\nstatic ip not yet supported\r\n", -1, 0},
      {"command 5", {0x55, 5, 0, 0, 0}, false, Prompt({0x01, 0xF1}), "0\r\nbad command: 5\r\n",
       -1, 0},
      {"file type 5", {0x55, 1, 0, 0, 0, 5, 0, 10}, false, Prompt({0x01, 0xF1}),
       "0\r\nbad file type: 5\r\n", -2, 0},
      {"file header cut short", {0x55, 1, 0, 0, 0, 2}, true, Prompt({0x01}),
       "0\r\nNo file header: 2", 2, 0},
      {"file of 3501 bytes", {0x55, 1, 0, 0, 0, 4, 0x0D, 0xAD}, false, Prompt({0x01, 0xF1}),
       "0\r\nfile too long: 3501 > 3500\r\n", -2, 0},
      {"empty file, type 3", {0x55, 1, 0, 0, 0, 3, 0, 0}, false, Prompt({0x01, 0x01}),
       "0\r\nNoError\r\n", 0, 0},
      {"firmware length missing", {0x55, 4, 0, 0, 0, 0, 0}, true, Prompt({0x01}),
       "0\r\nNo firmware length: 2", 2, 4},
      {"firmware of 0 bytes", {0x55, 4, 0, 0, 0, 0, 0, 0, 0}, false, Prompt({0x01, 0xF1}),
       "0\r\nbad fw len: 0\r\n", -2, 0},
      {"firmware above 2 MiB", {0x55, 4, 0, 0, 0, 0, 0x20, 0, 1}, false, Prompt({0x01, 0xF1}),
       "0\r\nbad fw len: 2097153\r\n", -2, 0},
      {"firmware length, every byte counts", {0x55, 4, 0, 0, 0, 0x81, 0x02, 0x03, 0x04}, false,
       Prompt({0x01, 0xF1}), "0\r\nbad fw len: 2164392708\r\n", -2, 0},
  };
  for (const EndCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new tool for each case, since the queue, the read position and the recordings all
    // accumulate.
    FakeTool tool;
    tool.Send(c.tool);
    if (c.gap_after) tool.Gap();
    const ExchangeOutcome out = Exchange(tool);
    EXPECT_EQ(tool.sent, c.device);
    EXPECT_EQ(tool.console, c.message);
    EXPECT_EQ(out.result, c.result);
    EXPECT_EQ(out.command, c.command);
    EXPECT_EQ(out.tool_answered, std::string(c.name) != "no tool");
    EXPECT_TRUE(tool.writes.empty());
  }
}

TEST(SerialExchange, SyncReceiveFailingOtherwiseThanByTimeOutEndsWithItsCode) {
  FakeTool tool;
  // The first receive takes this, and that is the one waiting for the sync byte. Unlike the
  // time-out in "no tool", it counts as an answer.
  tool.receive_failure = 4;
  const ExchangeOutcome out = Exchange(tool);
  EXPECT_EQ(out.result, 4);
  EXPECT_TRUE(out.tool_answered);  // the run reboots
  EXPECT_EQ(tool.sent, Prompt({}));
  EXPECT_EQ(tool.console, "0\r\nSync error: 4");
}

TEST(SerialExchange, EveryPartIsOneReceiveOfItsWholeLength) {
  FakeTool tool;
  tool.Header(4).Send({0, 0, 0x13, 0x88}).Block(4093, 0x11).Block(907, 0x22);
  Exchange(tool);
  // The sync byte, the rest of the header, the length, then 3 + 4093 and 3 + 907. Reading a part
  // in pieces would store the same data but fail here.
  EXPECT_EQ(tool.receive_sizes, (std::vector<uint32_t>{1, 4, 4, 4096, 910}));
}

TEST(SerialExchange, ImageOf5000BytesInTwoBlocksIsStaged) {
  FakeTool tool;
  // 0x1388 is 5000, split into 4093 + 907. The second block must start at offset 4093, so the
  // leading bytes do not count towards the offset.
  tool.Header(4).Send({0, 0, 0x13, 0x88}).Block(4093, 0x11).Block(907, 0x22);
  const ExchangeOutcome out = Exchange(tool);
  EXPECT_EQ(out.result, 0);
  EXPECT_EQ(out.command, 4);
  EXPECT_EQ(tool.images_finished, 1);
  // Sync, length, two blocks, then the closing acknowledgement.
  EXPECT_EQ(tool.sent, Prompt({0x01, 0x01, 0x01, 0x01, 0x01}));
  ASSERT_EQ(tool.writes.size(), 2u);
  EXPECT_EQ(tool.writes[0].offset, 0u);
  EXPECT_EQ(tool.writes[0].len, 4093u);
  EXPECT_EQ(tool.writes[1].offset, 4093u);
  EXPECT_EQ(tool.writes[1].len, 907u);
  EXPECT_EQ(tool.staging[4092], 0x11);
  EXPECT_EQ(tool.staging[4093], 0x22);
  EXPECT_EQ(tool.staging[4999], 0x22);
  EXPECT_EQ(tool.staging[5000], 0xFF);
  EXPECT_EQ(tool.console,
            "0\r\nFile has been correctly written (size 5000, expected: 5000)\r\n");
}

TEST(SerialExchange, ImageTheDeviceDoesNotTakeEndsWithTheReason) {
  FakeTool tool;
  tool.image_refusal = "the image is incomplete";
  tool.Header(4).Send({0, 0, 0x13, 0x88}).Block(4093, 0x11).Block(907, 0x22);
  const ExchangeOutcome out = Exchange(tool);
  EXPECT_EQ(out.result, -1);
  EXPECT_EQ(out.command, 0);
  EXPECT_EQ(tool.images_finished, 1);
  // The last block is acknowledged, the image is refused.
  EXPECT_EQ(tool.sent, Prompt({0x01, 0x01, 0x01, 0x01, 0xF1}));
  EXPECT_EQ(tool.console, "0\r\nTransfer failed: the image is incomplete\r\n");
}

TEST(SerialExchange, ImageOf2MiBEndsWithTheWriteErrorAtTheEndOfTheStagingArea) {
  FakeTool tool;
  // 0x200000 is the largest length that passes the header check; one byte more is refused in the
  // table above. It is still larger than the staging area of 0x1F0000 bytes, so the failure comes
  // from a write.
  tool.Header(4).Send({0, 0x20, 0, 0});
  uint32_t left = 0x200000;
  while (left > 0) {
    const uint32_t n = std::min<uint32_t>(left, 4093);
    tool.Block(n, 0x5A);
    left -= n;
  }
  const ExchangeOutcome out = Exchange(tool);
  EXPECT_EQ(out.result, -1);
  EXPECT_EQ(out.command, 0);
  EXPECT_EQ(tool.sent.back(), 0xF1);
  EXPECT_EQ(tool.console, "0\r\nWrite error 5 (2097152) 0\r\n");
  // Every block that fitted was stored; the refused one reached past the area.
  const Write& last = tool.writes.back();
  // 496 blocks of 4093 bytes end at 2030128. The next would end at 2034221, past the 2031616 bytes
  // of the area, so it is refused whole.
  EXPECT_GT(last.offset + last.len, kStagingSize);
  EXPECT_LE(last.offset, kStagingSize);
  EXPECT_EQ(tool.staging[last.offset - 1], 0x5A);
}

TEST(SerialExchange, FileOfType2WithTenBytesGoesToItsSlot) {
  FakeTool tool;
  tool.Header(1).Send({2, 0, 10}).Send({0xA0, 0xA1, 0xA2, 0xAA, 0, 7, 'a', 'b', 'c', 'd', 'e',
                                        'f', 'g'});
  const ExchangeOutcome out = Exchange(tool);
  EXPECT_EQ(out.result, 1);
  EXPECT_EQ(out.command, 1);  // a file was stored
  EXPECT_EQ(tool.receive_sizes.back(), 13u);
  EXPECT_EQ(tool.sent, Prompt({0x01, 0x01, 0x01, 0x01}));
  ASSERT_EQ(tool.writes.size(), 1u);
  EXPECT_EQ(tool.writes[0].offset, 3500u);
  // The first stored byte is 0xAA, the fourth of the block, so the three leading bytes were
  // dropped. The ten bytes fill 3500 to 3509.
  EXPECT_EQ(tool.file_store[3500], 0xAA);
  EXPECT_EQ(tool.file_store[3509], 'g');
  EXPECT_EQ(tool.file_store[3510], 0xFF);
  // A positive result prints the message without a line end.
  EXPECT_EQ(tool.console, "0\r\nFile has been correctly written (size 10)");
}

TEST(SerialExchange, FileOfType1EndsAfterItsBlockWithTheByteCount) {
  FakeTool tool;
  tool.Header(1).Send({1, 0x01, 0x01}).Block(257, 0x31);
  const ExchangeOutcome out = Exchange(tool);
  // For this type the result is the length itself, 0x0101 = 257, and there is no closing
  // acknowledgement. Though positive, it does not report command 1 as a type 2 file does.
  EXPECT_EQ(out.result, 257);
  EXPECT_EQ(out.command, 0);
  EXPECT_EQ(tool.sent, Prompt({0x01, 0x01, 0x01}));
  EXPECT_EQ(tool.file_store[256], 0x31);
  EXPECT_EQ(tool.file_store[257], 0xFF);
  EXPECT_EQ(tool.console, "0\r\nNoError");
}

TEST(SerialExchange, FileOfExactlyOneSlotIsTaken) {
  FakeTool tool;
  // 0x0DAC is 3500, the longest file accepted. Type 4 starts at 3 * 3500 = 10500, so its last byte
  // is at 13999.
  tool.Header(1).Send({4, 0x0D, 0xAC}).Block(3500, 0x44);
  EXPECT_EQ(Exchange(tool).result, 1);
  EXPECT_EQ(tool.file_store[10500], 0x44);
  EXPECT_EQ(tool.file_store[13999], 0x44);
  EXPECT_EQ(tool.file_store[14000], 0xFF);
}

TEST(SerialExchange, LateBlockEndsTheDownload) {
  {
    SCOPED_TRACE("image: the exchange fails with the receive's result");
    FakeTool tool;
    // The gap lies at 5 + 4 + 4096 = 4105, right after the first block. The receive of 910 bytes
    // gets none, and the device ends without sending 0xF1.
    tool.Header(4).Send({0, 0, 0x13, 0x88}).Block(4093, 0x11).Gap().Block(907, 0x22);
    const ExchangeOutcome out = Exchange(tool);
    EXPECT_EQ(out.result, 2);
    EXPECT_EQ(out.command, 4);
    EXPECT_EQ(tool.sent, Prompt({0x01, 0x01, 0x01}));
    EXPECT_EQ(tool.writes.size(), 1u);
    EXPECT_EQ(tool.console, "0\r\nCould not read uart 2");
  }
  {
    SCOPED_TRACE("file: the boot record is still processed");
    FakeTool tool;
    tool.Header(1).Send({3, 0, 10}).Gap().Block(10, 0x22);
    const ExchangeOutcome out = Exchange(tool);
    // The same time-out gives 0 here but 2 for an image, which is also why this message has a line
    // end.
    EXPECT_EQ(out.result, 0);
    EXPECT_EQ(out.command, 0);
    EXPECT_EQ(tool.sent, Prompt({0x01, 0x01}));
    EXPECT_TRUE(tool.writes.empty());
    EXPECT_EQ(tool.console, "0\r\nCould not read uart 2\r\n");
  }
}

TEST(SerialExchange, FailedFileWriteIsRefused) {
  FakeTool tool;
  tool.file_write_result = 4;
  tool.Header(1).Send({2, 0, 10}).Block(10, 0x11);
  const ExchangeOutcome out = Exchange(tool);
  EXPECT_EQ(out.result, -1);
  EXPECT_EQ(tool.sent, Prompt({0x01, 0x01, 0xF1}));
  // The write's own code, 4, appears only in the text, followed by the length and the start of the
  // slot; the exchange returns -1.
  EXPECT_EQ(tool.console, "0\r\nWrite error 4 (10) 3500\r\n");
}

// Firmware downloads into the simulated device's staging area, through the
// real staging writes; every sector erase is counted.
class SerialStagingTest : public testing_support::ExtractorTest {
 protected:
  // Erases per sector, keyed by the sector value the flash hook passes. Sectors that were not
  // erased have no entry.
  std::map<uint32_t, int> erases;

  void SetUp() override {
    ExtractorTest::SetUp();
    // An image that an earlier test left half-written is not in progress here.
    (void)ota2_finish_staged(STATUS_DOWNLOAD_FAILED, nullptr);
    // Set after the clean-up above, so erases made by that call are not counted.
    world.flash.on_erase = [this](uint32_t sector) { ++erases[sector]; };
  }

  // The tool sends `length` in the firmware header and that many bytes of
  // image (padded with 0xEE past its end).
  ExchangeOutcome Download(FakeTool& tool, const testing_support::Bytes& image, uint32_t length) {
    tool.Header(4).Send({uint8_t(length >> 24), uint8_t(length >> 16), uint8_t(length >> 8),
                         uint8_t(length)});
    // `length` alone decides how much is sent, so a test can announce less or more than the image
    // holds and the tool still keeps its word.
    for (uint32_t at = 0; at < length; at += 4093) {
      const uint32_t n = std::min<uint32_t>(4093, length - at);
      std::vector<uint8_t> block = {0xA0, 0xA1, 0xA2};
      for (uint32_t i = at; i < at + n; ++i) block.push_back(i < image.size() ? image[i] : 0xEE);
      tool.Send(block);
    }
    SerialLink link = tool.Link();
    // The replacements ignore the context, so the tool's writes, staging and images_finished stay
    // unused in these tests; sending, receiving and printing still go through it.
    link.write_image = [](void*, const uint8_t* data, uint32_t offset, uint32_t len,
                          const char** reason) -> int32_t {
      return ota2_write(data, offset, len, reason);
    };
    link.finish_image = [](void*, const char** reason) -> int32_t {
      return ota2_finish_staged(STATUS_DOWNLOAD_COMPLETE, reason);
    };
    return serial_exchange_on(link);
  }

  Ota2ImageHeader Staged() {
    Ota2ImageHeader h{};
    EXPECT_EQ(ota2_read_ota2_header(OTA2_IMAGE_TYPE_STAGED, &h), RESULT_OK);
    return h;
  }
  static testing_support::Bytes Image() {
    testing_support::ImageRecipe recipe;
    // The 30000 bytes of this component alone need more than seven blocks of 4093, so a download
    // spans several blocks and sectors.
    recipe.components = {{"app", 1, 0, 0x300000, 0x100000, testing_support::Pattern(30000, 7)}};
    recipe.status = 0;
    recipe.bytes_received = 0;
    return testing_support::BuildImage(recipe);
  }
};

TEST_F(SerialStagingTest, AWholeImageIsTakenAndEachSectorErasedAtMostTwice) {
  const testing_support::Bytes image = Image();
  const uint32_t size = static_cast<uint32_t>(image.size());
  FakeTool tool;
  const ExchangeOutcome out = Download(tool, image, size);
  EXPECT_EQ(out.result, 0);
  EXPECT_EQ(out.command, 4);
  EXPECT_EQ(Staged().status, 4);  // download complete
  EXPECT_EQ(Staged().bytes_received, size);
  // A download that is refused before it finishes leaves this count at 1, as the last test shows;
  // the second erase belongs to completing the image.
  EXPECT_EQ(erases[testing_support::kStaging], 2);
  for (const auto& [sector, count] : erases) {
    if (sector != testing_support::kStaging) {
      EXPECT_EQ(count, 1) << std::hex << sector;
    }
  }
}

TEST_F(SerialStagingTest, AShortDownloadIsRefusedAndNeverLooksComplete) {
  const testing_support::Bytes image = Image();
  FakeTool tool;
  // The tool delivers all it announced, so no receive times out and every block is accepted. The
  // missing 1000 bytes are noticed only when the image is finished.
  const ExchangeOutcome out = Download(tool, image, static_cast<uint32_t>(image.size()) - 1000);
  EXPECT_EQ(out.result, -1);
  EXPECT_EQ(out.command, 0);  // nothing for the boot flow to extract
  EXPECT_EQ(tool.sent.back(), 0xF1);
  EXPECT_EQ(tool.console, "0\r\nTransfer failed: the image is incomplete\r\n");
  EXPECT_EQ(Staged().status, 2);  // download failed
}

TEST_F(SerialStagingTest, ARefusedBlockLeavesTheStagedHeaderAlone) {
  // More bytes announced than the image holds: the block that runs past its
  // end is refused without a write.
  const testing_support::Bytes image = Image();
  const uint32_t size = static_cast<uint32_t>(image.size());
  FakeTool tool;
  const ExchangeOutcome out = Download(tool, image, size + 5000);
  EXPECT_EQ(out.result, -1);
  // The number in brackets is the announced length, not the size of the image.
  EXPECT_EQ(tool.console, "0\r\nWrite error 4 (" + std::to_string(size + 5000) +
                              ") 0: more data than the image size\r\n");
  EXPECT_EQ(erases[testing_support::kStaging], 1);  // with the first block only
  // The recipe sets both fields to 0, so the values checked here come from the staging write and
  // not from the image as sent.
  EXPECT_EQ(Staged().status, 1);
  EXPECT_EQ(Staged().bytes_received, 0xFFFFFFFFu);
  // The refused block is not stored in part: the position stays where the last accepted block
  // ended, short of the image's size.
  EXPECT_LT(ota2_staged_position(), size);
}

}  // namespace
