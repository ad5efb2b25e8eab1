// The serial-flash model holds the firmware to the NOR part's rules: it can
// cut the power in the middle of any single operation and tear it any way,
// wears sectors out, and fails an operation on request.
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
    std::filesystem::remove(SerialFlash::WearFileFor(path));
  }
  void TearDown() override {
    std::filesystem::remove(path);
    std::filesystem::remove(SerialFlash::WearFileFor(path));
  }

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

TEST_F(SerialFlashTest, APowerCutHitsTheOperationItIsSetForAndNothingAfterIt) {
  SerialFlash f;
  f.SetFile(path);
  int cuts = 0;
  f.on_power_cut = [&] { ++cuts; };
  const uint8_t word[4] = {0, 0, 0, 0};
  f.CutPowerAt(3);
  EXPECT_TRUE(f.Program(0x3000, word, 4));
  EXPECT_TRUE(f.EraseSector(0x3000));
  EXPECT_FALSE(f.EraseSector(0x3000));  // the third: cut
  EXPECT_EQ(cuts, 1);
  EXPECT_EQ(f.operations(), 3u);
  // The counter goes on from where a run left it; reads are not counted.
  f.set_operations(10);
  f.CutPowerAt(12);
  uint8_t b;
  EXPECT_TRUE(f.Read(0, &b, 1));
  EXPECT_TRUE(f.Program(0x6000, word, 1));
  EXPECT_FALSE(f.Program(0x6001, word, 1));
  EXPECT_EQ(cuts, 2);
  EXPECT_TRUE(f.Program(0x6002, word, 1));  // after the cut point: whole again
  EXPECT_EQ(ReadBack(f, 0x6002, 1), std::vector<uint8_t>{0x00});
}

// What a cut leaves, for many seeds: a torn erase leaves some subset of its
// bytes erased, a torn program clears some of the bits it was to clear and
// sets none; the same seed always tears the same way.
TEST_F(SerialFlashTest, ATornOperationLeavesAnySubsetOfItsWorkDrawnFromTheSeed) {
  SerialFlash f;
  f.SetFile(path);
  f.on_power_cut = [] {};
  const std::vector<uint8_t> zeros(SerialFlash::kSectorSize, 0);
  std::vector<uint8_t> data(SerialFlash::kSectorSize);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 37 + 11);
  const std::vector<uint8_t> old(SerialFlash::kSectorSize, 0xF5);

  auto torn_erase = [&](uint64_t seed) {
    f.CutPowerAt(0);
    EXPECT_TRUE(f.EraseSector(0x8000));
    EXPECT_TRUE(f.Program(0x8000, zeros.data(), zeros.size()));
    f.SetCutSeed(seed);
    f.CutPowerAt(f.operations() + 1);
    const std::vector<uint8_t> next = ReadBack(f, 0x9000, 1);
    EXPECT_FALSE(f.EraseSector(0x8000));
    EXPECT_EQ(ReadBack(f, 0x9000, 1), next);  // nothing beyond its sector
    return ReadBack(f, 0x8000, SerialFlash::kSectorSize);
  };
  auto torn_program = [&](uint64_t seed) {
    f.CutPowerAt(0);
    EXPECT_TRUE(f.EraseSector(0x9000));
    EXPECT_TRUE(f.Program(0x9000, old.data(), old.size()));
    f.SetCutSeed(seed);
    f.CutPowerAt(f.operations() + 1);
    EXPECT_FALSE(f.Program(0x9000, data.data(), data.size()));
    return ReadBack(f, 0x9000, SerialFlash::kSectorSize);
  };

  int erase_none = 0, erase_all = 0, erase_not_a_prefix = 0;
  int program_none = 0, program_all = 0, program_part_of_a_byte = 0;
  for (uint64_t seed = 0; seed < 48; ++seed) {
    SCOPED_TRACE(seed);
    f.set_operations(100);
    const std::vector<uint8_t> e = torn_erase(seed);
    size_t erased = 0;
    bool hole = false;  // an erased byte after one that is not
    for (size_t i = 0; i < e.size(); ++i) {
      ASSERT_TRUE(e[i] == 0xFF || e[i] == 0x00) << i;  // bytes are erased whole
      erased += e[i] == 0xFF;
      hole |= i > 0 && e[i] == 0xFF && e[i - 1] == 0x00;
    }
    erase_none += erased == 0;
    erase_all += erased == e.size();
    erase_not_a_prefix += hole;

    const std::vector<uint8_t> p = torn_program(seed);
    size_t done = 0, untouched = 0;
    for (size_t i = 0; i < p.size(); ++i) {
      const uint8_t want = old[i] & data[i];
      ASSERT_EQ(p[i] & ~old[i], 0) << i;       // no bit set
      ASSERT_EQ(p[i] & want, want) << i;       // no bit cleared that data keeps
      done += p[i] == want;
      untouched += p[i] == old[i];
      program_part_of_a_byte += p[i] != want && p[i] != old[i];
    }
    program_none += untouched == p.size();
    program_all += done == p.size();

    // The same seed at the same operation tears the same way.
    f.set_operations(100);
    EXPECT_EQ(torn_erase(seed), e);
    EXPECT_EQ(torn_program(seed), p);
  }
  EXPECT_GT(erase_none, 0);
  EXPECT_GT(erase_all, 0);
  EXPECT_GT(erase_not_a_prefix, 0);
  EXPECT_GT(program_none, 0);
  EXPECT_GT(program_all, 0);
  EXPECT_GT(program_part_of_a_byte, 0);
}

TEST_F(SerialFlashTest, WearIsCountedPerSectorAndKeptBetweenRuns) {
  {
    SerialFlash f;
    f.SetFile(path);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(f.EraseSector(0x7F000));
    ASSERT_TRUE(f.EraseSector(0x1000));
    EXPECT_FALSE(f.EraseSector(0x1001));  // refused: not an erase, no wear
    EXPECT_EQ(f.Wear(0x7F000), 3u);
    EXPECT_EQ(f.Wear(0x7FFFF), 3u);  // any address of the sector
    EXPECT_EQ(f.Wear(0x1000), 1u);
    EXPECT_EQ(f.Wear(0x2000), 0u);
    EXPECT_EQ(f.Wear(SerialFlash::kSize), 0u);  // beyond the chip
  }
  // The wear record: one little-endian count per sector, next to the image.
  std::ifstream in(SerialFlash::WearFileFor(path), std::ios::binary);
  std::vector<char> raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_EQ(raw.size(), 2048u * 4);
  EXPECT_EQ(raw[0x7F * 4], 3);
  EXPECT_EQ(raw[1 * 4], 1);

  SerialFlash again;
  again.SetFile(path);
  ASSERT_TRUE(again.EraseSector(0x7F000));
  EXPECT_EQ(again.Wear(0x7F000), 4u);
  // A power cut during an erase wears the sector all the same.
  again.on_power_cut = [] {};
  again.CutPowerAt(again.operations() + 1);
  EXPECT_FALSE(again.EraseSector(0x7F000));
  EXPECT_EQ(again.Wear(0x7F000), 5u);
}

TEST_F(SerialFlashTest, ASectorPastItsEnduranceFailsToEraseAndKeepsPartOfItsData) {
  SerialFlash f;
  f.SetFile(path);
  f.SetEndurance(2);
  const std::vector<uint8_t> zeros(SerialFlash::kSectorSize, 0);
  ASSERT_TRUE(f.EraseSector(0x4000));
  ASSERT_TRUE(f.EraseSector(0x4000));  // the second and last good erase
  for (uint64_t seed = 0; seed < 8; ++seed) {
    SCOPED_TRACE(seed);
    f.SetCutSeed(seed);
    ASSERT_TRUE(f.Program(0x4000, zeros.data(), zeros.size()));
    EXPECT_FALSE(f.EraseSector(0x4000));
    const std::vector<uint8_t> now = ReadBack(f, 0x4000, SerialFlash::kSectorSize);
    EXPECT_NE(now, std::vector<uint8_t>(SerialFlash::kSectorSize, 0xFF));  // never erased whole
  }
  EXPECT_EQ(f.Wear(0x4000), 10u);  // the failed attempts count
  EXPECT_TRUE(f.EraseSector(0x5000));  // its neighbour is not worn
  // Programming a worn sector still clears bits.
  const uint8_t byte = 0x0F;
  ASSERT_TRUE(f.Program(0x5000, &byte, 1));
  EXPECT_EQ(ReadBack(f, 0x5000, 1), std::vector<uint8_t>{0x0F});
  f.SetEndurance(0);  // no limit: it erases again
  EXPECT_TRUE(f.EraseSector(0x4000));
}

TEST_F(SerialFlashTest, TheNthOperationOfAKindFailsWithoutAPowerCut) {
  struct Case {
    sim::FlashOp op;
    const char* name;
  };
  for (const Case& c : {Case{sim::FlashOp::kRead, "read"}, Case{sim::FlashOp::kErase, "erase"},
                        Case{sim::FlashOp::kProgram, "program"}}) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(path);
    std::filesystem::remove(SerialFlash::WearFileFor(path));
    SerialFlash f;
    f.SetFile(path);
    int cuts = 0;
    f.on_power_cut = [&] { ++cuts; };
    const uint8_t zero[2] = {0, 0};
    ASSERT_TRUE(f.Program(0x2000, zero, 2));
    ASSERT_TRUE(f.EraseSector(0x1000));
    ASSERT_TRUE(f.Program(0x1000, zero, 1));
    // Operations of each kind so far: no read, 1 erase, 2 programs.
    const sim::FlashCounts before = f.counts();
    const uint64_t done = c.op == sim::FlashOp::kRead    ? before.reads
                          : c.op == sim::FlashOp::kErase ? before.erases
                                                         : before.programs;
    f.FailAt(c.op, done + 2);  // the second from now
    auto run = [&](uint32_t sector) {
      uint8_t buf[2] = {0x11, 0x11};
      switch (c.op) {
        case sim::FlashOp::kRead: return f.Read(0x2000, buf, 2) && buf[0] == 0 && buf[1] == 0;
        case sim::FlashOp::kErase: return f.EraseSector(sector);
        case sim::FlashOp::kProgram: return f.Program(sector, zero, 1);
      }
      return false;
    };
    EXPECT_TRUE(run(0x10000));
    EXPECT_FALSE(run(0x11000));
    EXPECT_TRUE(run(0x12000));
    EXPECT_EQ(cuts, 0);
    if (c.op != sim::FlashOp::kRead) {
      // The failed one changed nothing; the others did their work.
      EXPECT_EQ(f.Wear(0x11000), 0u);
      EXPECT_EQ(ReadBack(f, 0x11000, 1), std::vector<uint8_t>{0xFF});
      EXPECT_EQ(ReadBack(f, 0x12000, 1)[0], c.op == sim::FlashOp::kErase ? 0xFF : 0x00);
    }
  }
}

TEST_F(SerialFlashTest, AFailedReadHandsOutJunk) {
  SerialFlash f;
  f.SetFile(path);
  f.FailAt(sim::FlashOp::kRead, 1);
  std::vector<uint8_t> out(64, 0xFF);
  EXPECT_FALSE(f.Read(0, out.data(), out.size()));  // the flash holds 0xFF there
  EXPECT_NE(out, std::vector<uint8_t>(64, 0xFF));
}

}  // namespace
