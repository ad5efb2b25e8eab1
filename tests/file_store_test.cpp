// File-store writes through the spare copy: a power cut at any flash
// operation of a slot write leaves every other slot as it was, once the next
// start has finished the interrupted rewrite.
#include <gtest/gtest.h>

#include <cstring>

#include "extractor_fixture.h"
#include "ota2/ota2_file_store.h"
#include "ota2/ota2_image.h"
#include "serial/serial_exchange.h"

namespace {

using testing_support::Bytes;
using testing_support::Pattern;

constexpr uint32_t kSlotSize = 3500;
constexpr uint32_t kStore = testing_support::kFileStore;

class FileStoreTest : public testing_support::ExtractorTest {
 protected:
  Bytes slots[4];

  void FillSlots() {
    for (int i = 0; i < 4; ++i) {
      slots[i] = Pattern(kSlotSize, static_cast<uint8_t>(0x10 + i));
      Put(kStore + kSlotSize * i, slots[i]);
    }
    Put(kFileStoreRecordSector, Bytes(0x2000, 0xFF));
  }
  Bytes Slot(int i) { return Get(kStore + kSlotSize * i, kSlotSize); }
};

TEST_F(FileStoreTest, WriteChangesOnlyItsRangeAndLeavesNoRecord) {
  FillSlots();
  const Bytes file = Pattern(10, 0x77);
  ASSERT_EQ(file_store_write(kSlotSize, file.data(), 10), RESULT_OK);
  Bytes expected = slots[1];
  std::copy(file.begin(), file.end(), expected.begin());
  EXPECT_EQ(Slot(0), slots[0]);
  EXPECT_EQ(Slot(1), expected);
  EXPECT_EQ(Slot(2), slots[2]);
  EXPECT_EQ(Get(kFileStoreRecordSector, 16), Bytes(16, 0xFF));
  // A start after a finished write has nothing to do.
  const uint64_t ops = world.flash.operations();
  EXPECT_EQ(file_store_recover(), RESULT_OK);
  EXPECT_EQ(world.flash.operations(), ops);
}

TEST_F(FileStoreTest, RefusesTheSectorsTheRewritesUse) {
  const Bytes one(1, 0x5A);
  EXPECT_EQ(file_store_write(kFileStoreUsable - 1, one.data(), 1), RESULT_OK);
  EXPECT_EQ(Get(kStore + kFileStoreUsable - 1, 1), one);
  EXPECT_EQ(file_store_write(kFileStoreUsable, one.data(), 1), RESULT_BAD_ARG);
  EXPECT_EQ(file_store_write(0, nullptr, 1), RESULT_BAD_ARG);
  EXPECT_EQ(file_store_write(0, one.data(), 0), RESULT_BAD_ARG);
}

// The file of type 2 (3500..6999) shares sector 0 with the file of type 1
// and sector 1 with the file of type 3.
TEST_F(FileStoreTest, PowerCutAtEveryFlashOperationLeavesTheOtherSlotsIntact) {
  const Bytes file = Pattern(kSlotSize, 0x99);
  FillSlots();
  const uint64_t before = world.flash.operations();
  ASSERT_EQ(file_store_write(kSlotSize, file.data(), kSlotSize), RESULT_OK);
  const uint64_t ops = world.flash.operations() - before;
  ASSERT_GT(ops, 0u);

  int cuts = 0;
  world.flash.on_power_cut = [&] { ++cuts; };
  for (uint64_t n = 1; n <= ops; ++n) {
    SCOPED_TRACE("power cut at operation " + std::to_string(n) + " of " + std::to_string(ops));
    FillSlots();
    world.flash.CutPowerAt(world.flash.operations() + n);
    EXPECT_NE(file_store_write(kSlotSize, file.data(), kSlotSize), RESULT_OK);
    world.flash.CutPowerAt(0);
    // The next start.
    EXPECT_EQ(file_store_recover(), RESULT_OK);
    EXPECT_EQ(Slot(0), slots[0]);
    EXPECT_EQ(Slot(2), slots[2]);
    EXPECT_EQ(Slot(3), slots[3]);
    EXPECT_EQ(Get(kFileStoreRecordSector, 16), Bytes(16, 0xFF));
    // The slot being written holds, sector by sector, its old or its new bytes.
    const Bytes now = Slot(1);
    for (uint32_t at : {0u, 596u}) {  // one byte in each sector
      EXPECT_TRUE(now[at] == slots[1][at] || now[at] == file[at]) << at;
    }
  }
  EXPECT_EQ(cuts, static_cast<int>(ops));
}

TEST_F(FileStoreTest, ExtractorStartFinishesAnInterruptedRewriteBeforeItsExchange) {
  FillSlots();
  const Bytes file = Pattern(10, 0x55);
  // The fourth operation of the rewrite erases the sector itself (after the
  // copy and its record are written).
  world.flash.on_power_cut = [] {};
  world.flash.SetCutSeed(1);  // a seed whose torn erase takes the neighbour's bytes
  world.flash.CutPowerAt(world.flash.operations() + 4);
  EXPECT_NE(file_store_write(kSlotSize * 3 + 100, file.data(), 10), RESULT_OK);
  world.flash.CutPowerAt(0);
  ASSERT_NE(Slot(2), slots[2]);  // torn: the neighbour's bytes are gone for now

  const ExchangeOutcome out = serial_exchange();  // no tool answers
  EXPECT_FALSE(out.tool_answered);
  EXPECT_EQ(Slot(2), slots[2]);
  Bytes expected = slots[3];
  std::copy(file.begin(), file.end(), expected.begin() + 100);
  EXPECT_EQ(Slot(3), expected);
}

// The start-up recovery can fail (its flash read does); the interrupted
// rewrite is then finished by the next write into the store, before that
// write's own rewrite erases the record. A write that cannot finish it fails
// and leaves the record for the next start.
TEST_F(FileStoreTest, ARewriteTheStartCouldNotFinishIsFinishedBeforeTheNextWrite) {
  struct Case {
    const char* what;
    bool write_finishes;  // the write's own read of the record goes through
  };
  for (const Case& c : {Case{"the write finishes it", true}, Case{"the write fails too", false}}) {
    SCOPED_TRACE(c.what);
    FillSlots();
    const Bytes interrupted = Pattern(10, 0x55);
    world.flash.on_power_cut = [] {};
    world.flash.SetCutSeed(1);  // the torn erase takes the neighbour's bytes
    world.flash.CutPowerAt(world.flash.operations() + 4);
    EXPECT_NE(file_store_write(kSlotSize * 3 + 100, interrupted.data(), 10), RESULT_OK);
    world.flash.CutPowerAt(0);
    ASSERT_NE(Slot(2), slots[2]);

    world.flash.FailAt(sim::FlashOp::kRead, world.flash.counts().reads + 1);
    EXPECT_EQ(file_store_recover(), RESULT_ERROR);
    EXPECT_NE(Slot(2), slots[2]);
    const Bytes record = Get(kFileStoreRecordSector, 16);
    ASSERT_NE(record, Bytes(16, 0xFF));

    if (!c.write_finishes) world.flash.FailAt(sim::FlashOp::kRead, world.flash.counts().reads + 1);
    const Bytes file = Pattern(10, 0x66);
    const ExtractorResult written = ota2_write_certificate(file.data(), 0, 10);
    world.flash.FailAt(sim::FlashOp::kRead, 0);
    Bytes slot3 = slots[3];
    std::copy(interrupted.begin(), interrupted.end(), slot3.begin() + 100);
    Bytes slot0 = slots[0];
    std::copy(file.begin(), file.end(), slot0.begin());
    if (c.write_finishes) {
      EXPECT_EQ(written, RESULT_OK);
      EXPECT_EQ(Slot(0), slot0);
      EXPECT_EQ(Get(kFileStoreRecordSector, 16), Bytes(16, 0xFF));
    } else {
      EXPECT_EQ(written, RESULT_ERROR);
      EXPECT_EQ(Slot(0), slots[0]);
      EXPECT_EQ(Get(kFileStoreRecordSector, 16), record);
      EXPECT_EQ(file_store_recover(), RESULT_OK);  // the next start
    }
    EXPECT_EQ(Slot(2), slots[2]);
    EXPECT_EQ(Slot(3), slot3);
  }
}

// A record is acted on only when its own CRC holds: a torn record, or bytes
// that merely look like one, never send a copy over a slot.
TEST_F(FileStoreTest, OnlyARecordWithItsOwnCrcFinishesARewrite) {
  struct Case {
    const char* what;
    uint32_t record_crc_flip;  // xor on the record's CRC word
    uint32_t target;
    bool rewrites;
  };
  const Case cases[] = {
      {"whole record", 0, kStore, true},
      {"record CRC off by a bit", 1, kStore, false},
      {"record CRC off in its top byte", 0x80000000u, kStore, false},
      {"a target inside the store but not a sector", 0, kStore + 1, false},
      {"the record sector as target", 0, kFileStoreRecordSector, false},
      {"below the store", 0, kStore - 0x1000, false},
  };
  const Bytes copy = Pattern(4096, 0x42);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FillSlots();
    Put(kFileStoreCopySector, copy);
    Bytes record(16);
    auto put32 = [&](size_t at, uint32_t v) {
      for (int i = 0; i < 4; ++i) record[at + i] = static_cast<uint8_t>(v >> (8 * i));
    };
    memcpy(record.data(), "FSJ1", 4);
    put32(4, c.target);
    put32(8, testing_support::JamCrc(copy.data(), copy.size()));
    put32(12, testing_support::JamCrc(record.data(), 12) ^ c.record_crc_flip);
    Put(kFileStoreRecordSector, record);
    const Bytes below = Get(kStore - 0x1000, 0x1000);
    const uint64_t ops = world.flash.operations();
    EXPECT_EQ(file_store_recover(), RESULT_OK);
    // Either the sector's erase and program, or nothing but the record's erase.
    EXPECT_EQ(world.flash.operations() - ops, c.rewrites ? 3u : 1u);
    EXPECT_EQ(Get(kStore, 4096) == copy, c.rewrites);
    if (!c.rewrites) {
      EXPECT_EQ(Slot(0), slots[0]);
    }
    EXPECT_EQ(Get(kStore - 0x1000, 0x1000), below);
    EXPECT_EQ(Get(kFileStoreRecordSector, 16), Bytes(16, 0xFF));  // done with either way
  }
}

}  // namespace
