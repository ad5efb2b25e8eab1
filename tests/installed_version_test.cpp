// The installed application's version: recorded once an extraction has put
// every component in, kept through uploads that are refused (which overwrite
// the staged header), and what the upgrade page is told.
#include <string>

#include "extractor_fixture.h"
#include "ota2/ota2_extract.h"
#include "ota2/ota2_installed.h"
#include "softap/softap_server.h"

namespace {

using testing_support::Bytes;
using testing_support::BuildImage;
using testing_support::DctWithAp;
using testing_support::ImageRecipe;
using testing_support::InstalledEntry;
using testing_support::InstalledIn;
using testing_support::kAppArea;
using testing_support::kCopyA;
using testing_support::kFactory;
using testing_support::kInstalledRecord;
using testing_support::kInstalledRecordSize;
using testing_support::kStaging;
using testing_support::Pattern;
using testing_support::RunBootsWith;

constexpr uint32_t kSecondSector = kInstalledRecord + 0x1000;

class InstalledVersionTest : public testing_support::ExtractorTest {
 protected:
  Bytes factory_app = Pattern(5000, 60);
  Bytes update_app = Pattern(7000, 61);

  static ImageRecipe Recipe(const Bytes& app, uint16_t major, uint16_t minor, bool factory) {
    ImageRecipe r;
    r.factory = factory;
    r.software_major = major;
    r.software_minor = minor;
    r.components = {{"app", 1, 0, kAppArea, 0x100000, app},
                    {"dct", 2, 0, kCopyA, testing_support::kDctSize,
                     DctWithAp({.boot_type = 1, .ssid = factory ? "Factory" : "Update",
                                .committed_form = true})}};
    return r;
  }
  // The update file as the image tool makes it: nothing received yet.
  Bytes UpdateFile() const {
    ImageRecipe r = Recipe(update_app, 3, 4, false);
    r.status = 4;
    r.bytes_received = 0;
    return BuildImage(r);
  }
  sim::ExtractorRunOptions Boot(int boot_type) const {
    sim::ExtractorRunOptions opt;
    opt.state_dir = dir;
    opt.boots = 6;
    opt.boot_type = boot_type;
    return opt;
  }
  // What the upgrade page is told at the next server start.
  std::string Described() {
    uint8_t record[kApRecordSize] = {};
    DeviceInfo d{};
    softap_describe_device(record, &d);
    return d.has_version ? std::to_string(d.software_major) + "." + std::to_string(d.software_minor)
                         : "null";
  }
  std::string Recorded() { return InstalledIn(Get(kInstalledRecord, kInstalledRecordSize)); }
  bool Holds(const Bytes& app) { return Get(kAppArea, app.size()) == app; }
};

// A factory reset records the factory image's version, an update its own;
// an upload refused at its end (its header already overwritten by then)
// changes nothing of it, and the page is told the version in place.
TEST_F(InstalledVersionTest, RefusedUploadsKeepTheVersionInPlaceThatExtractionsRecorded) {
  Put(kFactory, BuildImage(Recipe(factory_app, 1, 9, true)));
  Put(kCopyA, DctWithAp({.boot_type = 2}));
  auto run = RunBootsWith(Boot(-1));
  ASSERT_TRUE(run.ok && run.run.settled) << run.error << run.console;
  ASSERT_TRUE(Holds(factory_app));
  EXPECT_EQ(Recorded(), "1.9");
  EXPECT_EQ(Described(), "1.9");

  Put(kStaging, BuildImage(Recipe(update_app, 3, 4, false)));
  run = RunBootsWith(Boot(BOOT_EXTRACT_STAGED));
  ASSERT_TRUE(run.ok && run.run.settled) << run.error << run.console;
  ASSERT_TRUE(Holds(update_app));
  EXPECT_EQ(Described(), "3.4");

  struct Refused {
    const char* name;
    Bytes file;
    const char* reason;
  };
  Bytes bad_data = UpdateFile();
  bad_data[bad_data.size() - 10] ^= 0x01;
  Bytes truncated = UpdateFile();
  truncated.resize(truncated.size() - 100);
  Bytes longer = UpdateFile();
  longer.resize(longer.size() + 3000, 0x5A);
  const Refused cases[] = {
      {"data CRC mismatch", bad_data, "component 1 data CRC mismatch"},
      {"incomplete upload", truncated, "the image is incomplete"},
      {"more bytes than the image", longer, "more data than the image size"},
  };
  for (const Refused& c : cases) {
    SCOPED_TRACE(c.name);
    sim::ExtractorRunOptions opt = Boot(BOOT_SOFTAP_UPDATE);
    opt.upload = c.file;
    run = RunBootsWith(opt);
    ASSERT_TRUE(run.ok) << run.error;
    EXPECT_NE(run.console.find(std::string("Transfer failed: ") + c.reason), std::string::npos)
        << run.console;
    EXPECT_TRUE(Holds(update_app));
    EXPECT_EQ(Described(), "3.4");
  }

  run = RunBootsWith(Boot(BOOT_EXTRACT_FACTORY));
  ASSERT_TRUE(run.ok && run.run.settled) << run.error << run.console;
  ASSERT_TRUE(Holds(factory_app));
  EXPECT_EQ(Described(), "1.9");
  EXPECT_NE(run.console.find("Installed software: 3.4\r\n"), std::string::npos) << run.console;
}

// Before the first component is copied the record says the version is not
// known: an extraction whose own record then cannot be written (the record's
// next sector no longer erases) leaves no version rather than the old one,
// and the page is told none.
TEST_F(InstalledVersionTest, AnExtractionThatCannotRecordItsVersionLeavesItUnknown) {
  Put(kFactory, BuildImage(Recipe(factory_app, 1, 9, true)));
  Put(kCopyA, DctWithAp({.boot_type = 1}));
  Put(kAppArea, factory_app);
  Bytes full;
  for (uint32_t seq = 1; seq < 256; ++seq) {
    const Bytes e = InstalledEntry(seq, 1, 9);
    full.insert(full.end(), e.begin(), e.end());
  }
  full.resize(4096, 0xFF);  // one slot left
  Put(kInstalledRecord, full);
  SflashHandle h{};
  ASSERT_EQ(platform_sflash_open(&h, true), RESULT_OK);
  for (int i = 0; i < 10; ++i) ASSERT_EQ(platform_sflash_erase_sector(&h, kSecondSector), RESULT_OK);
  platform_sflash_close(&h);
  world.flash.SetEndurance(10);  // that sector will not erase again; the others still do
  ASSERT_EQ(Described(), "1.9");

  Put(kStaging, BuildImage(Recipe(update_app, 3, 4, false)));
  ASSERT_EQ(ota2_extract(OTA2_IMAGE_TYPE_STAGED_KEEP_EXTRACTOR), RESULT_OK) << TakeConsole();
  ASSERT_TRUE(Holds(update_app));
  EXPECT_EQ(Recorded(), "unknown");
  EXPECT_EQ(Described(), "null");
  EXPECT_NE(TakeConsole().find("Installed version not recorded"), std::string::npos);

  // Once the sector erases again, the next extraction records its version.
  world.flash.SetEndurance(0);
  Put(kStaging, BuildImage(Recipe(update_app, 3, 5, false)));
  ASSERT_EQ(ota2_extract(OTA2_IMAGE_TYPE_STAGED_KEEP_EXTRACTOR), RESULT_OK);
  EXPECT_EQ(Recorded(), "3.5");
  EXPECT_EQ(Get(kSecondSector, 16), InstalledEntry(257, 3, 5));
}

// Which entry is the record: the highest sequence number among those that
// carry their mark and check, in either sector; a record that cannot be
// read gives no version.
TEST_F(InstalledVersionTest, TheRecordIsTheHighestEntryThatIsWhollyWritten) {
  Bytes spare_cleared = InstalledEntry(2, 9, 9);  // byte 13 is outside the CRC
  spare_cleared[13] = 0x00;
  struct Case {
    const char* name;
    std::vector<std::pair<uint32_t, Bytes>> entries;  // offset in the record, entry
    const char* recorded;
  } const cases[] = {
      {"erased", {}, "none"},
      {"one entry", {{0, InstalledEntry(1, 2, 3)}}, "2.3"},
      {"the later one", {{0, InstalledEntry(1, 2, 3)}, {16, InstalledEntry(2, 2, 4)}}, "2.4"},
      {"unknown", {{0, InstalledEntry(1, 2, 3)}, {16, InstalledEntry(2, 0, 0, false)}}, "unknown"},
      {"the higher sequence, not the later slot",
       {{0, InstalledEntry(7, 4, 1)}, {16, InstalledEntry(6, 4, 0)}}, "4.1"},
      {"in the other sector", {{0, InstalledEntry(4, 1, 1)}, {0x1000, InstalledEntry(5, 1, 2)}},
       "1.2"},
      {"torn entry passed over", {{0, InstalledEntry(1, 2, 3)}, {16, InstalledEntry(2, 9, 9, true, true)}},
       "2.3"},
      {"entry without its mark passed over",
       {{0, InstalledEntry(1, 2, 3)}, {16, InstalledEntry(2, 9, 9, true, false, false)}}, "2.3"},
      {"a spare byte cleared", {{0, InstalledEntry(1, 2, 3)}, {16, spare_cleared}}, "2.3"},
      // Erased sequence, the rest cleared: its CRC holds, yet it is no entry.
      {"an erased sequence number",
       {{0, InstalledEntry(1, 2, 3)}, {16, InstalledEntry(0xFFFFFFFF, 0, 0, false)}}, "2.3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Put(kInstalledRecord, Bytes(kInstalledRecordSize, 0xFF));
    for (const auto& [at, e] : c.entries) Put(kInstalledRecord + at, e);
    InstalledVersion v{};
    ASSERT_EQ(ota2_installed_read(&v), RESULT_OK);
    const std::string read = v.state == InstalledState::kNone      ? "none"
                             : v.state == InstalledState::kUnknown ? "unknown"
                                                                   : std::to_string(v.major) + "." +
                                                                         std::to_string(v.minor);
    EXPECT_EQ(read, c.recorded);
    EXPECT_EQ(Recorded(), c.recorded);  // the format's reading agrees
  }
  // A state byte other than 0 or 1 makes no entry, whatever its CRC.
  Bytes odd = InstalledEntry(3, 5, 5);
  odd[8] = 2;
  const uint32_t crc = testing_support::JamCrc(odd.data(), 9);
  for (int i = 0; i < 4; ++i) odd[9 + i] = uint8_t(crc >> (24 - 8 * i));
  Put(kInstalledRecord + 32, odd);
  InstalledVersion v{};
  ASSERT_EQ(ota2_installed_read(&v), RESULT_OK);
  EXPECT_EQ(v.state, InstalledState::kKnown);
  EXPECT_EQ(v.major, 2);

  // Two failed reads in a row are read again; the record is still there.
  world.flash.FailAt(sim::FlashOp::kRead, world.flash.counts().reads + 1, 2);
  ASSERT_EQ(ota2_installed_read(&v), RESULT_OK);
  EXPECT_EQ(v.major, 2);
  world.flash.FailAt(sim::FlashOp::kRead, 0);

  // Unreadable (every read of it fails): no version for the page either,
  // not the extracted image's that the headers would give.
  Put(kStaging, BuildImage({.components = {{"app", 1, 0, kAppArea, 0x100000, update_app}},
                            .status = 7}));
  Put(kInstalledRecord, Bytes(kInstalledRecordSize, 0xFF));
  ASSERT_EQ(Described(), "2.7");
  world.flash.FailAt(sim::FlashOp::kRead, world.flash.counts().reads + 1, 1000);
  EXPECT_EQ(ota2_installed_read(&v), RESULT_ERROR);
  EXPECT_EQ(ota2_installed_write({InstalledState::kKnown, 1, 1}), RESULT_ERROR);
  EXPECT_EQ(Described(), "null");
}

// A write appends after the last used slot, never erasing the sector that
// holds the record; a full sector moves the record into the other one. An
// entry equal to the record is not written again.
TEST_F(InstalledVersionTest, WritesAppendAndMoveToTheOtherSectorWhenFull) {
  ASSERT_EQ(ota2_installed_write({InstalledState::kKnown, 2, 1}), RESULT_OK);
  EXPECT_EQ(Get(kInstalledRecord, 16), InstalledEntry(1, 2, 1));
  ASSERT_EQ(ota2_installed_write({InstalledState::kKnown, 2, 1}), RESULT_OK);
  EXPECT_EQ(Get(kInstalledRecord + 16, 16), Bytes(16, 0xFF));
  // A torn slot is passed over, not written into.
  Put(kInstalledRecord + 16, InstalledEntry(2, 7, 7, true, true));
  ASSERT_EQ(ota2_installed_write({InstalledState::kUnknown, 0, 0}), RESULT_OK);
  EXPECT_EQ(Get(kInstalledRecord + 32, 16), InstalledEntry(2, 0, 0, false));
  ASSERT_EQ(ota2_installed_write({InstalledState::kUnknown, 0, 0}), RESULT_OK);
  EXPECT_EQ(Get(kInstalledRecord + 48, 16), Bytes(16, 0xFF));
  // A slot torn after its first byte is used too.
  Bytes first_byte(16, 0xFF);
  first_byte[0] = 0x00;
  Put(kInstalledRecord + 48, first_byte);
  ASSERT_EQ(ota2_installed_write({InstalledState::kKnown, 2, 2}), RESULT_OK);
  EXPECT_EQ(Get(kInstalledRecord + 48, 16), first_byte);
  EXPECT_EQ(Get(kInstalledRecord + 64, 16), InstalledEntry(3, 2, 2));

  // Slots that are no entries (an erased sequence number, a state byte
  // other than 0 or 1, each with its CRC) do not make their sector the
  // record's: with nothing recorded, a write starts the first sector.
  Put(kInstalledRecord, Bytes(kInstalledRecordSize, 0xFF));
  Bytes odd = InstalledEntry(4, 5, 5);
  odd[8] = 2;
  const uint32_t crc = testing_support::JamCrc(odd.data(), 9);
  for (int i = 0; i < 4; ++i) odd[9 + i] = uint8_t(crc >> (24 - 8 * i));
  Put(kSecondSector, InstalledEntry(0xFFFFFFFF, 0, 0, false));
  Put(kSecondSector + 16, odd);
  ASSERT_EQ(Recorded(), "none");
  ASSERT_EQ(ota2_installed_write({InstalledState::kKnown, 2, 1}), RESULT_OK);
  EXPECT_EQ(Get(kInstalledRecord, 16), InstalledEntry(1, 2, 1));
  EXPECT_EQ(Get(kSecondSector + 32, 16), Bytes(16, 0xFF));

  Bytes full;
  for (uint32_t seq = 1; seq <= 256; ++seq) {
    const Bytes e = InstalledEntry(seq, 1, uint16_t(seq));
    full.insert(full.end(), e.begin(), e.end());
  }
  Put(kInstalledRecord, full);
  Put(kSecondSector, Bytes(4096, 0x00));  // old entries of no use: erased first
  ASSERT_EQ(ota2_installed_write({InstalledState::kKnown, 3, 0}), RESULT_OK);
  EXPECT_EQ(Get(kInstalledRecord, 4096), full);
  Bytes second = InstalledEntry(257, 3, 0);
  second.resize(4096, 0xFF);
  EXPECT_EQ(Get(kSecondSector, 4096), second);
  EXPECT_EQ(Recorded(), "3.0");
  EXPECT_EQ(ota2_installed_write({InstalledState::kNone, 0, 0}), RESULT_BAD_ARG);
}

// A power cut at each flash operation of a write (the slot, its mark, and
// the erase when the sector is full), torn every way the flash model draws:
// the record is the one before or the new one, never a third, and the next
// write counts.
TEST_F(InstalledVersionTest, AWriteCutByAPowerFailureLeavesTheOldOrTheNewVersion) {
  world.flash.on_power_cut = [] {};  // the operation reports failure instead of ending the run
  Bytes full;
  for (uint32_t seq = 1; seq <= 256; ++seq) {
    const Bytes e = InstalledEntry(seq, 1, 4);
    full.insert(full.end(), e.begin(), e.end());
  }
  struct Case {
    const char* name;
    bool full;
    int operations;
  } const cases[] = {{"appended", false, 2}, {"into the other sector", true, 3}};
  for (const Case& c : cases) {
    for (int op = 1; op <= c.operations; ++op) {
      for (uint64_t seed = 0; seed < 24; ++seed) {
        SCOPED_TRACE(testing::Message() << c.name << ", operation " << op << ", seed " << seed);
        Bytes record = c.full ? full : InstalledEntry(1, 1, 4);
        record.resize(kInstalledRecordSize, 0xFF);
        if (c.full) std::fill(record.begin() + 0x1000, record.end(), 0x00);
        Put(kInstalledRecord, record);
        world.flash.SetCutSeed(seed);
        world.flash.CutPowerAt(world.flash.operations() + op);
        EXPECT_EQ(ota2_installed_write({InstalledState::kKnown, 0x1234, 0x5678}), RESULT_ERROR);
        world.flash.CutPowerAt(0);
        const std::string after = Recorded();
        if (op < c.operations) {
          EXPECT_EQ(after, "1.4");
        } else {
          EXPECT_TRUE(after == "1.4" || after == "4660.22136") << after;
        }
        InstalledVersion v{};
        ASSERT_EQ(ota2_installed_read(&v), RESULT_OK);
        EXPECT_EQ(v.state == InstalledState::kKnown ? std::to_string(v.major) + "." +
                                                          std::to_string(v.minor)
                                                    : "not known",
                  after);
        ASSERT_EQ(ota2_installed_write({InstalledState::kKnown, 0x1234, 0x5679}), RESULT_OK);
        EXPECT_EQ(Recorded(), "4660.22137");
      }
    }
  }
}

}  // namespace
