// The simulated platform's DCT service: which copy is current, the copy
// check, and writes that a power cut cannot leave half done.
#include <cstring>

#include "extractor_fixture.h"
#include "platform/platform.h"

namespace {

using testing_support::Bytes;
using testing_support::BuildDct;
using testing_support::DctRecipe;
using testing_support::kCopyA;
using testing_support::kCopyB;
using testing_support::kDctSize;

class DctServiceTest : public testing_support::ExtractorTest {
 protected:
  int32_t A = static_cast<int32_t>(kCopyA);
  int32_t B = static_cast<int32_t>(kCopyB);
  uint8_t BootType() {
    uint8_t r[4] = {};
    return world.dct.Read(10, 0, r, 4) ? r[2] : 0xEE;
  }
};

TEST_F(DctServiceTest, CurrentCopyRule) {
  const Bytes erased(kDctSize, 0xFF);
  auto with = [](DctRecipe s, void (*f)(Bytes*)) {
    Bytes d = BuildDct(s);
    if (f) f(&d);
    return d;
  };
  struct Case {
    const char* what;
    Bytes a, b;
    int32_t current;
  };
  const Case cases[] = {
      {"none", erased, erased, -1},
      {"only A", BuildDct({.sequence = 3}), erased, A},
      {"only B", erased, BuildDct({.sequence = 3}), B},
      {"higher sequence", BuildDct({.sequence = 3}), BuildDct({.sequence = 4}), B},
      {"equal sequence: A", BuildDct({.sequence = 4}), BuildDct({.sequence = 4}), A},
      {"sequence wraps round", BuildDct({.sequence = 0xFFFFFFFF}), BuildDct({.sequence = 0}), B},
      {"committed by an extraction beats a newer sequence", BuildDct({.sequence = 9}),
       BuildDct({.sequence = 1, .committed_form = true}), B},
      {"being written", BuildDct({.sequence = 3}), with({.sequence = 4}, [](Bytes* d) { (*d)[8] = 1; }), A},
      {"CRC mismatch", BuildDct({.sequence = 3}), with({.sequence = 4}, [](Bytes* d) { (*d)[0x3000] ^= 4; }),
       A},
      {"CRC word 0 but not initialised", BuildDct({.sequence = 3}),
       with({.sequence = 4, .committed_form = true}, [](Bytes* d) { (*d)[0x1F34] = 0; }), A},
      {"a half-written commit word", BuildDct({.sequence = 3}),
       with({.sequence = 4, .committed_form = true}, [](Bytes* d) { (*d)[0x1F32] = 1; }), A},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Put(kCopyA, c.a);
    Put(kCopyB, c.b);
    EXPECT_EQ(world.dct.CurrentCopy(), c.current);
    uint32_t version = 0;
    EXPECT_EQ(world.dct.CheckCopy(kCopyA, kCopyA + kDctSize, &version), c.a[8] == 0 && c.a != erased);
  }
  EXPECT_FALSE(world.dct.CheckCopy(kCopyA, kCopyA + 100, nullptr));
}

TEST_F(DctServiceTest, AWriteGoesToTheOtherCopyAndRetiresTheOldOne) {
  Put(kCopyA, BuildDct({.boot_type = 3, .sequence = 5}));
  const uint8_t record[4] = {1, 0, 7, 0};
  ASSERT_TRUE(world.dct.Write(10, 0, record, 4));
  EXPECT_EQ(world.dct.CurrentCopy(), B);
  EXPECT_EQ(BootType(), 7);
  EXPECT_EQ(world.flash.operations(), 10u);  // 4 erases, 4 programs, the commit, the retirement
  // A is no longer valid: its CRC word and initialised byte are programmed
  // to zero, nothing of it is erased.
  EXPECT_FALSE(world.dct.CheckCopy(kCopyA, kCopyA + kDctSize, nullptr));
  EXPECT_EQ(Get(kCopyA + 0x1F30, 5), Bytes(5, 0));
  EXPECT_EQ(Get(kCopyA + 0x660, 1)[0], 0);  // the table's bytes are still there
  // Writing what is there already costs nothing.
  ASSERT_TRUE(world.dct.Write(10, 0, record, 4));
  EXPECT_EQ(world.flash.operations(), 10u);
  // Out of its section, or an unknown section: refused.
  EXPECT_FALSE(world.dct.Write(10, 1, record, 4));
  EXPECT_FALSE(world.dct.Write(3, 0, record, 4));
  EXPECT_FALSE(world.dct.CopyCurrentTo(kCopyA));  // never over the table itself
}

TEST_F(DctServiceTest, AWriteNeverGoesOverACopyAnExtractionHasJustCommitted) {
  Put(kCopyA, BuildDct({.boot_type = 9, .sequence = 5}));
  Put(kCopyB, BuildDct({.boot_type = 9, .ssid = "New", .sequence = 1, .committed_form = true}));
  const uint8_t record[4] = {0, 0, 7, 0};
  ASSERT_TRUE(world.dct.Write(10, 0, record, 4));
  EXPECT_EQ(world.dct.CurrentCopy(), A);  // written into A, B retired
  uint8_t ap[4];
  ASSERT_TRUE(world.dct.Read(4, 0x260, ap, 4));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(ap + 1), 3), "New");
  EXPECT_EQ(BootType(), 7);
}

TEST_F(DctServiceTest, APowerCutDuringAWriteLeavesTheOldOrTheNewTable) {
  const Bytes a = BuildDct({.boot_type = 3, .sequence = 5});
  const Bytes committed = BuildDct({.boot_type = 3, .sequence = 2, .committed_form = true});
  for (const Bytes* old_b : {static_cast<const Bytes*>(nullptr), &committed}) {
    for (uint64_t cut = 1; cut <= 10; ++cut) {
      SCOPED_TRACE(cut);
      Put(kCopyA, old_b ? Bytes(kDctSize, 0xFF) : a);
      Put(kCopyB, old_b ? *old_b : Bytes(kDctSize, 0xFF));
      world.flash.set_operations(0);
      world.flash.CutPowerAt(cut);
      world.flash.on_power_cut = [] {};  // the write reports failure instead of ending the run
      const uint8_t record[4] = {0, 0, 7, 0};
      world.dct.Write(10, 0, record, 4);
      world.flash.CutPowerAt(0);
      const uint8_t now = BootType();
      EXPECT_TRUE(now == 3 || now == 7) << int(now);
      if (cut < 9) {
        EXPECT_EQ(now, 3);  // until the commit, the old table
      }
    }
  }
}

TEST_F(DctServiceTest, AWriteWhoseFlashOperationFailsReportsItAndKeepsTheOldTable) {
  // A write is 4 erases, 4 programs, the commit and the retirement; each of
  // its erases and programs in turn fails.
  struct Case {
    sim::FlashOp op;
    uint64_t nth;  // of its kind within the write
  };
  const Case cases[] = {{sim::FlashOp::kErase, 1}, {sim::FlashOp::kErase, 4},
                        {sim::FlashOp::kProgram, 1}, {sim::FlashOp::kProgram, 4},
                        {sim::FlashOp::kProgram, 5}};  // the commit
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(static_cast<int>(c.op)) + " " + std::to_string(c.nth));
    Put(kCopyA, BuildDct({.boot_type = 3, .sequence = 5}));
    Put(kCopyB, Bytes(kDctSize, 0xFF));
    const sim::FlashCounts n = world.flash.counts();
    world.flash.FailAt(c.op, (c.op == sim::FlashOp::kErase ? n.erases : n.programs) + c.nth);
    const uint8_t record[4] = {0, 0, 7, 0};
    EXPECT_FALSE(world.dct.Write(10, 0, record, 4));
    world.flash.FailAt(c.op, 0);
    EXPECT_EQ(world.dct.CurrentCopy(), A);
    EXPECT_EQ(BootType(), 3);
  }
}

TEST_F(DctServiceTest, FlashHandlesAreClosedOnceAndWriteOnlyWhenOpenedSo) {
  SflashHandle h{};
  const uint8_t byte = 0;
  EXPECT_EQ(platform_sflash_close(&h), RESULT_ERROR);  // never opened
  ASSERT_EQ(platform_sflash_open(&h, false), RESULT_OK);
  EXPECT_EQ(platform_sflash_program(&h, 0x1000, &byte, 1), RESULT_ERROR);
  EXPECT_EQ(platform_sflash_erase_sector(&h, 0x1000), RESULT_ERROR);
  EXPECT_EQ(world.flash.operations(), 0u);
  EXPECT_EQ(platform_sflash_close(&h), RESULT_OK);
  EXPECT_EQ(platform_sflash_close(&h), RESULT_ERROR);  // closed already
  EXPECT_EQ(world.sflash_open, 0);
}

TEST_F(DctServiceTest, TheSoftApNeedsOneProperSubnet) {
  Put(kCopyA, BuildDct({.ssid = "Device"}));
  ASSERT_EQ(platform_network_start(), RESULT_OK);
  struct Case {
    Ipv4Settings ip;
    ExtractorResult result;
  };
  const Case cases[] = {
      {{0xC0A80A01, 0xFFFFFF00, 0xC0A80A01}, RESULT_OK},
      {{0xC0A80A01, 0xFFFFFF01, 0xC0A80A01}, RESULT_ERROR},  // not contiguous
      {{0xC0A80A01, 0xFFFFFF00, 0xC0A80B01}, RESULT_ERROR},  // gateway elsewhere
      {{0xC0A80AFF, 0xFFFFFF00, 0xC0A80A01}, RESULT_ERROR},  // the broadcast address
      {{0xC0A80A01, 0x00000000, 0xC0A80A01}, RESULT_ERROR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ip.netmask);
    EXPECT_EQ(platform_softap_start(c.ip), c.result);
  }
  EXPECT_EQ(world.softap_ssid, "Device");
}

}  // namespace

namespace {

// The watchdog against a firmware thread that keeps the chip busy: the
// system monitor only gets to service it while the thread waits in the
// platform (a sleep here).
struct WatchdogBit {
  uint64_t at_us;
};

class SystemMonitorTest : public testing_support::ExtractorTest {
 protected:
  // Reads the flash in a loop for up to run_ms of virtual time, sleeping
  // 1 ms every sleep_every_ms (0: never); the time the watchdog bit at, or 0.
  uint64_t BusyLoop(uint32_t run_ms, uint32_t sleep_every_ms) {
    world.on_end = [](sim::CoreWorld& w, sim::WakeEnd end) {
      if (end == sim::WakeEnd::kWatchdog) throw WatchdogBit{w.now_us};
    };
    EXPECT_EQ(platform_init(), RESULT_OK);
    const uint64_t start = world.now_us;
    uint64_t last_sleep = start;
    SflashHandle h{};
    EXPECT_EQ(platform_sflash_open(&h, false), RESULT_OK);
    static uint8_t buf[4096];
    try {
      while (world.now_us - start < uint64_t{run_ms} * 1000) {
        EXPECT_EQ(platform_sflash_read(&h, 0, buf, sizeof buf), RESULT_OK);
        if (sleep_every_ms && world.now_us - last_sleep >= uint64_t{sleep_every_ms} * 1000) {
          platform_sleep_ms(1);
          last_sleep = world.now_us;
        }
      }
    } catch (const WatchdogBit& bit) {
      return bit.at_us - start;
    }
    return 0;
  }
};

TEST_F(SystemMonitorTest, ALoopThatNeverWaitsIsCaughtByTheWatchdog) {
  EXPECT_EQ(BusyLoop(60000, 0), 22000u * 1000);  // the watchdog's 22 s from its start
}

TEST_F(SystemMonitorTest, ALoopThatWaitsNowAndThenLetsTheMonitorServiceIt) {
  EXPECT_EQ(BusyLoop(60000, 4000), 0u);
  // The monitor's turn that fell due during a busy stretch is taken at the
  // next wait: waits 20 s apart keep the 22 s watchdog at bay, 23 s apart do
  // not.
  EXPECT_EQ(BusyLoop(60000, 20000), 0u);
  EXPECT_EQ(BusyLoop(60000, 23000), 22000u * 1000);
}

}  // namespace
