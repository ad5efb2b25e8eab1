// The serial-flash model holds the firmware to the NOR part's rules and can
// cut the power in the middle of any single operation.
#include "serial_flash.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

using sim::SerialFlash;

class SerialFlashTest : public ::testing::Test {
 protected:
  std::string path;
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    path = (std::filesystem::path(::testing::TempDir()) /
            ("flash-" + std::to_string(getpid()) + "-" + info->name() + ".bin"))
               .string();
    std::filesystem::remove(path);
  }
  void TearDown() override { std::filesystem::remove(path); }

  std::vector<uint8_t> ReadBack(SerialFlash& f, uint32_t address, size_t len) {
    std::vector<uint8_t> out(len);
    EXPECT_TRUE(f.Read(address, out.data(), len));
    return out;
  }
};

TEST_F(SerialFlashTest, ANewChipIsAnErasedEightMebibyteImageMadeOnFirstUse) {
  {
    SerialFlash f;
    f.SetFile(path);
    EXPECT_FALSE(std::filesystem::exists(path));  // nothing until used
    EXPECT_EQ(ReadBack(f, SerialFlash::kSize - 4, 4), std::vector<uint8_t>(4, 0xFF));
  }
  EXPECT_EQ(std::filesystem::file_size(path), SerialFlash::kSize);

  std::filesystem::resize_file(path, 4096);
  SerialFlash f;
  f.SetFile(path);
  std::string error;
  EXPECT_FALSE(f.Open(&error));
  EXPECT_NE(error.find("not an 8 MiB flash image"), std::string::npos) << error;
  uint8_t b;
  EXPECT_FALSE(f.Read(0, &b, 1));
}

TEST_F(SerialFlashTest, ProgramOnlyClearsBitsAndEraseSetsOneSectorToFF) {
  SerialFlash f;
  f.SetFile(path);
  const uint8_t first[] = {0xF0, 0x3C};
  const uint8_t second[] = {0x0F, 0xFF};
  ASSERT_TRUE(f.Program(0x1FFF, first, 2));  // across a sector boundary
  ASSERT_TRUE(f.Program(0x1FFF, second, 2));
  EXPECT_EQ(ReadBack(f, 0x1FFF, 2), (std::vector<uint8_t>{0x00, 0x3C}));

  ASSERT_TRUE(f.EraseSector(0x2000));
  EXPECT_EQ(ReadBack(f, 0x1FFF, 2), (std::vector<uint8_t>{0x00, 0xFF}));
  EXPECT_FALSE(f.EraseSector(0x1000 + 1));  // not the first byte of a sector
  EXPECT_EQ(ReadBack(f, 0x1FFF, 1), std::vector<uint8_t>{0x00});
  EXPECT_EQ(f.operations(), 3u);  // the refused erase never reached the chip

  // What was written is in the file for the next start.
  SerialFlash again;
  again.SetFile(path);
  EXPECT_EQ(ReadBack(again, 0x1FFF, 2), (std::vector<uint8_t>{0x00, 0xFF}));
}

TEST_F(SerialFlashTest, NothingReachesBeyondTheChip) {
  SerialFlash f;
  f.SetFile(path);
  uint8_t buf[2] = {0, 0};
  struct Case {
    uint32_t address;
    size_t len;
    bool ok;
  };
  const Case cases[] = {
      {SerialFlash::kSize - 2, 2, true},
      {SerialFlash::kSize - 1, 2, false},
      {SerialFlash::kSize, 0, true},
      {SerialFlash::kSize, 1, false},
      {0xFFFFFFFFu, 2, false},  // would wrap round to address 0
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(f.Read(c.address, buf, c.len), c.ok);
    EXPECT_EQ(f.Program(c.address, buf, c.len), c.ok);
  }
  EXPECT_TRUE(f.EraseSector(SerialFlash::kSize - SerialFlash::kSectorSize));
  EXPECT_FALSE(f.EraseSector(SerialFlash::kSize));
  EXPECT_EQ(ReadBack(f, 0, 2), std::vector<uint8_t>(2, 0xFF));  // nothing wrapped
}

TEST_F(SerialFlashTest, APowerCutTearsTheOperationItHitsAndNothingAfterIt) {
  // A sector of zeros, then an erase cut (operation 3), then a program cut.
  SerialFlash f;
  f.SetFile(path);
  int cuts = 0;
  f.on_power_cut = [&] { ++cuts; };
  const std::vector<uint8_t> zeros(SerialFlash::kSectorSize, 0);
  ASSERT_TRUE(f.Program(0x3000, zeros.data(), 2048));
  ASSERT_TRUE(f.Program(0x3800, zeros.data(), 2048));
  f.CutPowerAt(3);
  EXPECT_FALSE(f.EraseSector(0x3000));
  EXPECT_EQ(cuts, 1);
  EXPECT_EQ(f.operations(), 3u);
  const std::vector<uint8_t> sector = ReadBack(f, 0x3000, SerialFlash::kSectorSize);
  EXPECT_EQ(std::vector<uint8_t>(sector.begin(), sector.begin() + 2048),
            std::vector<uint8_t>(2048, 0xFF));
  EXPECT_EQ(std::vector<uint8_t>(sector.begin() + 2048, sector.end()),
            std::vector<uint8_t>(2048, 0x00));

  f.CutPowerAt(4);
  const uint8_t word[4] = {0, 0, 0, 0};
  EXPECT_FALSE(f.Program(0x5000, word, 4));
  EXPECT_EQ(ReadBack(f, 0x5000, 4), (std::vector<uint8_t>{0, 0, 0xFF, 0xFF}));
  EXPECT_EQ(cuts, 2);

  // The counter goes on from where a run left it; reads are not counted.
  f.set_operations(10);
  f.CutPowerAt(12);
  uint8_t b;
  EXPECT_TRUE(f.Read(0, &b, 1));
  EXPECT_TRUE(f.Program(0x6000, word, 1));
  EXPECT_FALSE(f.Program(0x6001, word, 1));  // a 1-byte program cut keeps nothing
  EXPECT_EQ(ReadBack(f, 0x6000, 2), (std::vector<uint8_t>{0x00, 0xFF}));
}

}  // namespace
