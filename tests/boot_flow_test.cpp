// The extractor's run from reset to reboot, booted through the boot-loader
// model: each starting boot_type with its console lines and what it leaves
// behind, the service exchange's outcomes, and runs until the device settles.
#include <algorithm>

#include "extractor_fixture.h"
#include "ota2/ota2_extract.h"

namespace {

using testing_support::Bytes;
using testing_support::BuildDct;
using testing_support::BuildImage;
using testing_support::Count;
using testing_support::DctRecipe;
using testing_support::ImageRecipe;
using testing_support::kAppArea;
using testing_support::kCopyA;
using testing_support::kDctSize;
using testing_support::kExtractor;
using testing_support::kFactory;
using testing_support::kStaging;
using testing_support::Pattern;
using testing_support::RunBoots;

class BootFlowTest : public testing_support::ExtractorTest {
 protected:
  Bytes staged_app = Pattern(6000, 21);
  Bytes factory_app = Pattern(7000, 22);
  Bytes staged_dct = BuildDct({.boot_type = 1, .slot = 5, .ssid = "Staged", .committed_form = true});
  Bytes factory_dct = BuildDct({.boot_type = 1, .slot = 5, .ssid = "Factory", .committed_form = true});

  ImageRecipe Staged() {
    ImageRecipe s;
    s.components = {{"dct", 2, 0, kCopyA, kDctSize, staged_dct},
                    {"app", 1, 0, kAppArea, 0x100000, staged_app},
                    {"extractor", 1, 0, kExtractor, 0x10000, Pattern(3000, 23)}};
    return s;
  }
  ImageRecipe Factory() {
    ImageRecipe s;
    s.factory = true;
    s.components = {{"dct", 2, 0, kCopyA, kDctSize, factory_dct},
                    {"app", 1, 0, kAppArea, 0x100000, factory_app}};
    return s;
  }
  // A provisioned device whose DCT holds the boot type and slot.
  void Provision(uint8_t boot_type, uint8_t slot, bool staged_ok = true, bool factory_ok = true,
                 const std::string& ssid = "DeviceAP") {
    ImageRecipe st = Staged();
    st.corrupt_crc = !staged_ok;
    ImageRecipe fa = Factory();
    fa.corrupt_crc = !factory_ok;
    Put(kStaging, BuildImage(st));
    Put(kFactory, BuildImage(fa));
    Put(kCopyA, BuildDct({.boot_type = boot_type, .count = 3, .force_reset = 1, .slot = slot,
                          .ssid = ssid}));
    Put(testing_support::kCopyB, Bytes(kDctSize, 0xFF));
    Put(testing_support::kSavedDct, Bytes(kDctSize, 0xFF));
    Put(kAppArea, Bytes(16, 0xFF));
  }
  BootRecord Record() {
    BootRecord r{};
    uint8_t b[4];
    EXPECT_TRUE(world.dct.Read(10, 0, b, 4));
    boot_record_from_bytes(b, &r);
    return r;
  }
  uint8_t Slot() {
    uint8_t b[2] = {0, 0};
    EXPECT_TRUE(world.dct.Read(1, 0, b, 2));
    return b[0];
  }
  uint16_t StagedStatus() {
    const Bytes h = Get(kStaging + 38, 2);
    return static_cast<uint16_t>(h[0] << 8 | h[1]);
  }
};

// No tool on the line: the exchange's prompt, its own "No sync", then the
// boot flow's lines.
constexpr char kNoTool[] =
    "\r\nota2_extract\r\n0\r\nSync\nNo syncNo sync\r\n"
    "No service tool answered, going on with the boot record\r\n";

TEST_F(BootFlowTest, StagedUpdate) {
  Provision(3, 7);
  const auto r = RunBoots(dir, 1);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.console,
            std::string(kNoTool) + "Installed software: not recorded\r\n" +
                "boot_type : 3, count: 3, force reset: 1\r\n"
                "Extract from Staged Area!\r\n"
                "Copy Current DCT to Saved DCT.\r\r\n"
                "extracting (1 of 3): dct\r\n  destination: 0x20d000\r\n         size: 0x4000\r\n"
                "         type: 2\r\n.\r\n"
                "extracting (2 of 3): app\r\n  destination: 0x300000\r\n         size: 0x1770\r\n"
                "         type: 1\r\n.\r\n"
                "Skipping extractor"
                "extraction done\r\n"
                "Update extracted\r\n"
                "Extract done - REBOOTING\r\n");
  const BootRecord rec = Record();
  EXPECT_EQ(rec.boot_type, BOOT_STAGED_DONE);
  EXPECT_EQ(rec.force_reset, 0);
  EXPECT_EQ(rec.count, 3);  // the run's own copy of the record is written back
  EXPECT_EQ(Slot(), 5);
  EXPECT_EQ(StagedStatus(), 7 /* extracted */);
  EXPECT_EQ(Get(kAppArea, staged_app.size()), staged_app);
  // The new DCT is current, with the record written into it.
  uint8_t ap[7];
  ASSERT_TRUE(world.dct.Read(4, 0x260, ap, 7));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(ap + 1), 6), "Staged");
}

TEST_F(BootFlowTest, EachStartingBootTypeLeavesItsRecordAndSlot) {
  struct Case {
    const char* what;
    uint8_t boot_type, slot;
    bool staged_ok, factory_ok;
    std::vector<std::string> lines;
    uint8_t boot_type_after, force_reset_after, slot_after;
    const Bytes* app;  // what the application area ends with, if anything
  };
  const Case cases[] = {
      // Refused before anything is written: nothing more to do, and the
      // application it has boots next.
      {"staged, invalid image", 3, 7, false, true,
       {"Extract from Staged Area!\r\n", "Staged image refused: header CRC mismatch\r\n",
        "Extract done - REBOOTING\r\n"},
       BOOT_IDLE, 0, 5, nullptr},
      {"factory reset", 2, 7, true, true,
       {"Extract the Factory Reset!\r\n", "extraction done\r\n", "Extract done - REBOOTING\r\n"},
       BOOT_FACTORY_DONE, 0, 5, &factory_app},
      {"SoftAP update", 4, 7, true, true,
       {"SoftAP start, AP name: DeviceAP\r\n",
        "SoftAP refused: the access point has no WPA2 passphrase\r\n",
        "Extract Start SoftAP FAILED!\r\n", "Extract done - REBOOTING\r\n"},
       BOOT_IDLE, 1, 5, nullptr},
      {"0 through the extractor slot", 0, 2, true, true,
       {"Extract Unexpected boot_type : 0!\r\n", "Extract done - REBOOTING\r\n"}, 0, 0, 5, nullptr},
      {"5 through the extractor slot", 5, 2, true, true,
       {"Extract Unexpected boot_type : 5!\r\n"}, 5, 0, 5, nullptr},
      {"7 through the extractor slot", 7, 2, true, true,
       {"Extract Unexpected boot_type : 7!\r\n"}, 7, 0, 5, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Provision(c.boot_type, c.slot, c.staged_ok, c.factory_ok);
    const auto r = RunBoots(dir, 1);
    ASSERT_TRUE(r.ok) << r.error;
    ASSERT_EQ(r.run.boots.size(), 1u);
    EXPECT_EQ(r.run.boots[0].end, sim::WakeEnd::kReboot);
    for (const std::string& line : c.lines) EXPECT_EQ(Count(r.console, line), 1u) << line << r.console;
    const BootRecord rec = Record();
    EXPECT_EQ(rec.boot_type, c.boot_type_after);
    EXPECT_EQ(rec.force_reset, c.force_reset_after);
    EXPECT_EQ(Slot(), c.slot_after);
    if (c.app) {
      EXPECT_EQ(Get(kAppArea, c.app->size()), *c.app);
    }
    if (!c.staged_ok) {
      EXPECT_EQ(StagedStatus(), 2 /* download failed */);
    }
  }
}

TEST_F(BootFlowTest, TheServiceExchangeGatesTheRun) {
  // A tool answered and the exchange ended otherwise than with 0 (a stored
  // file, a refused or broken exchange): reboot at once, nothing written.
  Provision(3, 5);
  auto r = RunBoots(dir, 1, 0, {1, 1, true});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.console, "\r\nota2_extract\r\nNo sync\r\nREBOOTING\r\n");
  EXPECT_EQ(r.run.flash_operations, 0u);
  EXPECT_EQ(Record().boot_type, 3);

  // A firmware image came over the line: extracted even though the record
  // says idle.
  Provision(1, 2);
  r = RunBoots(dir, 1, 0, {0, 4, true});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_NE(r.console.find("\r\nota2_extract\r\nFound sync\r\nInstalled software: not recorded\r\n"
                           "boot_type : 3, count: 3"),
            std::string::npos)
      << r.console;
  EXPECT_NE(r.console.find("Skipping extractor"), std::string::npos);
  EXPECT_EQ(Record().boot_type, BOOT_STAGED_DONE);
  EXPECT_EQ(Get(kAppArea, staged_app.size()), staged_app);

  // The network diagnostic carries on with the record as it is.
  Provision(6, 2);
  r = RunBoots(dir, 1, 0, {0, 2, true});
  EXPECT_NE(r.console.find("Found sync\r\nInstalled software: 2.7\r\n"
                           "boot_type : 6, count: 3, force reset: 1\r\n"
                           "Extract Unexpected boot_type : 6!\r\n"),
            std::string::npos)
      << r.console;
}

TEST_F(BootFlowTest, ALongSoftApNameIsCutTo32Bytes) {
  Provision(4, 5, true, true, std::string(32, 'N') + "TAIL");
  const auto r = RunBoots(dir, 1);
  EXPECT_NE(r.console.find("SoftAP start, AP name: " + std::string(32, 'N') + "\r\n"),
            std::string::npos)
      << r.console;
}

TEST_F(BootFlowTest, AnUploadRequestLeftBySoftApIsExtractedWithoutATool) {
  // What the upgrade server leaves: boot_type 3, slot 2, staged status 6.
  Provision(3, 2);
  Bytes status = {0, STATUS_EXTRACT_ON_BOOT};
  Put(kStaging + 38, status);
  const auto r = RunBoots(dir, 5);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_TRUE(r.run.settled);
  ASSERT_EQ(r.run.boots.size(), 2u);
  EXPECT_EQ(r.run.boots[0].choice.target, sim::BootTarget::kExtractor);
  EXPECT_EQ(r.run.boots[1].choice.target, sim::BootTarget::kApplication);
  EXPECT_EQ(r.run.boots[1].choice.slot, 5u);
  EXPECT_EQ(Get(kAppArea, staged_app.size()), staged_app);
}

// A bad download is refused before the snapshot and before the first byte
// is extracted: the device goes on with the application and the DCT it has,
// and no factory reset follows.
TEST_F(BootFlowTest, ARefusedStagedImageLeavesTheDeviceAsItWas) {
  struct Case {
    const char* what;
    void (*recipe)(ImageRecipe*);  // before the image is built, or after:
    void (*bytes)(Bytes*);
    const char* reason;
  };
  const Case cases[] = {
      {"a byte flipped in the application's data",
       nullptr, [](Bytes* b) { (*b)[testing_support::DataStart(*b) + 0x4000 + 100] ^= 0x10; },
       "component 1 data CRC mismatch"},
      {"cut short", nullptr, [](Bytes* b) { testing_support::SetBe32(b, 40, b->size() - 1); },
       "image incomplete"},
      {"a component for the factory area",
       [](ImageRecipe* s) { s->components[1].dest = kFactory + 0x1000; }, nullptr,
       "component 1 reaches the factory area"},
      {"a DCT of two copies",
       [](ImageRecipe* s) {
         s->components[0].data.resize(2 * kDctSize);
         s->components[0].room = 2 * kDctSize;
       },
       nullptr,
       "component 0 DCT is not 16384 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Provision(3, 7);
    ImageRecipe recipe = Staged();
    if (c.recipe) c.recipe(&recipe);
    Bytes image = BuildImage(recipe);
    if (c.bytes) c.bytes(&image);
    Put(kStaging, image);
    const Bytes app_before = Get(kAppArea, staged_app.size());
    const auto r = RunBoots(dir, 5);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_TRUE(r.run.settled);
    ASSERT_EQ(r.run.boots.size(), 2u);  // the extractor once, then the application
    EXPECT_EQ(r.run.boots[1].choice.slot, 5u);
    EXPECT_EQ(Count(r.console, std::string("Staged image refused: ") + c.reason + "\r\n"), 1u) << r.console;
    EXPECT_EQ(Count(r.console, "extracting"), 0u);
    const BootRecord rec = Record();
    EXPECT_EQ(rec.boot_type, BOOT_IDLE);
    EXPECT_EQ(rec.count, 3);
    EXPECT_EQ(StagedStatus(), 2 /* download failed */);
    EXPECT_EQ(Get(kAppArea, staged_app.size()), app_before);
    EXPECT_EQ(Get(testing_support::kSavedDct, kDctSize), Bytes(kDctSize, 0xFF));  // no snapshot
    uint8_t ap[9];
    ASSERT_TRUE(world.dct.Read(4, 0x260, ap, sizeof ap));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(ap + 1), 8), "DeviceAP");
  }
}

TEST_F(BootFlowTest, AnImageExtractedBeforeIsNotExtractedAgainNorMarkedFailed) {
  Provision(3, 7);
  Put(kStaging + 38, Bytes{0, STATUS_EXTRACTED});
  const auto r = RunBoots(dir, 1);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(Count(r.console, "Staged image refused: image already extracted\r\n"), 1u) << r.console;
  EXPECT_EQ(StagedStatus(), 7 /* extracted */);
  EXPECT_EQ(Record().boot_type, BOOT_IDLE);
  EXPECT_EQ(Get(kAppArea, 16), Bytes(16, 0xFF));
}

// An image from the serial link that is refused leaves even the boot record
// as it was: the request to extract it was never stored.
TEST_F(BootFlowTest, ARefusedSerialDownloadLeavesTheBootRecord) {
  Provision(BOOT_STAGED_DONE, 2, false);  // started through the extractor slot
  const auto r = RunBoots(dir, 1, 0, {0, 4, true});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_NE(r.console.find("boot_type : 3, count: 3, force reset: 1\r\nExtract from Staged Area!\r\n"
                           "Staged image refused: header CRC mismatch\r\n"),
            std::string::npos)
      << r.console;
  EXPECT_EQ(Record().boot_type, BOOT_STAGED_DONE);
  EXPECT_EQ(Slot(), 5);
}

// A download whose first block's headers already refuse it is refused with
// that block, before anything is written, and the line after the failure
// byte names the reason; the staged image and its status stay as they were.
TEST_F(BootFlowTest, ASerialDownloadRefusedByItsHeadersSaysWhyAtTheFirstBlock) {
  struct Case {
    const char* name;
    ImageRecipe recipe;
    const char* reason;
  };
  ImageRecipe other = Staged();
  other.platform = "OTHER_BOARD_V1";
  ImageRecipe bad_crc = Staged();
  bad_crc.corrupt_crc = true;
  const Case cases[] = {{"another platform", other, "image for another platform"},
                        {"header CRC", bad_crc, "header CRC mismatch"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Provision(BOOT_STAGED_DONE, 2);
    Bytes extracted = BuildImage(Staged());
    testing_support::SetBe16(&extracted, testing_support::kStatusAt, 7);
    Put(kStaging, extracted);
    sim::ExtractorRunOptions opt;
    opt.state_dir = dir;
    opt.boots = 1;
    ImageRecipe r = c.recipe;
    r.bytes_received = 0;
    opt.serial_image = BuildImage(r);
    const auto run = testing_support::RunBootsWith(opt);
    ASSERT_TRUE(run.ok) << run.error;
    EXPECT_NE(run.console.find(") 0: " + std::string(c.reason) + "\r\n"), std::string::npos)
        << run.console;
    EXPECT_EQ(Get(kStaging, extracted.size()), extracted);
  }
}

// A serial download is extracted at once whatever the record asked for
// before: the request it writes for itself leaves a record that already asks
// for an extraction as it is, and the stored image goes in.
TEST_F(BootFlowTest, ASerialDownloadGoesInOverARecordThatAlreadyAsksForAnExtraction) {
  for (uint8_t boot_type : {uint8_t{BOOT_EXTRACT_FACTORY}, uint8_t{BOOT_EXTRACT_STAGED},
                            uint8_t{BOOT_STAGED_IN_PROGRESS}}) {
    SCOPED_TRACE(boot_type);
    Provision(boot_type, 5);
    Put(kStaging, Bytes(0x4000, 0xFF));
    ImageRecipe image = Staged();
    image.bytes_received = 0;
    sim::ExtractorRunOptions opt;
    opt.state_dir = dir;
    opt.boots = 3;
    opt.serial_image = BuildImage(image);
    const auto r = testing_support::RunBootsWith(opt);
    ASSERT_TRUE(r.ok && r.run.settled) << r.error << r.console;
    EXPECT_EQ(Count(r.console, "File has been correctly written"), 1u) << r.console;
    EXPECT_EQ(Count(r.console, "Update extracted\r\n"), 1u) << r.console;
    EXPECT_EQ(r.console.find("Factory"), std::string::npos) << r.console;
    EXPECT_EQ(Get(kAppArea, staged_app.size()), staged_app);
    EXPECT_EQ(Record().boot_type, BOOT_STAGED_DONE);
  }
}

// A factory-reset image that will not go in does not have the device
// reboot into it again and again: the extractor stays up and offers the
// service exchange, saying why before every prompt, until a technician
// stores an update image, which is extracted.
TEST_F(BootFlowTest, AFactoryImageThatCannotBeExtractedKeepsTheServiceExchangeOpen) {
  const std::string why =
      "Factory Reset not possible: component 1 data CRC mismatch - waiting for the service tool\r\n";
  Provision(2, 7);
  Bytes factory = BuildImage(Factory());
  factory[testing_support::DataStart(factory) + kDctSize + 10] ^= 1;  // in the application's data
  Put(kFactory, factory);

  // Nobody comes, but for a network diagnostic after 2 s: still up after a
  // minute, the record and the device as they were.
  std::vector<sim::TimedByte> diagnostic;
  for (uint8_t b : {0x55, 2, 0, 0, 0}) diagnostic.push_back({2000 * sim::kUsPerMs, b});
  auto r = testing_support::RunExtractorFor(dir, 60000, 0, {}, diagnostic);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.end, sim::WakeEnd::kPowerCut);
  EXPECT_NE(r.console.find("Extract the Factory Reset!\r\nFailed extract!\r\n"
                           "Extract From Factory Reset FAILED!\r\n" + why + "0\r\nSync\n"),
            std::string::npos)
      << r.console.substr(0, 600);
  EXPECT_GT(Count(r.console, why), 20u);
  EXPECT_NE(r.console.find("Network diagnostic activated\r\n" + why), std::string::npos);
  EXPECT_EQ(Count(r.console, why), Count(r.console, "Sync\n") - 1);  // before every prompt after the first
  EXPECT_EQ(Count(r.console, "REBOOTING"), 0u);
  EXPECT_EQ(Record().boot_type, 2);
  EXPECT_EQ(Get(testing_support::kSavedDct, kDctSize), Bytes(kDctSize, 0xFF));
  EXPECT_EQ(Get(kAppArea, 16), Bytes(16, 0xFF));

  // An update image that is itself refused changes nothing: the exchange
  // stays open.
  ImageRecipe bad = Staged();
  bad.corrupt_crc = true;
  Put(kStaging, BuildImage(bad));
  r = testing_support::RunExtractorFor(dir, 5000, 2000, {0, 4, true});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.end, sim::WakeEnd::kPowerCut);
  EXPECT_NE(r.console.find("Extract from Staged Area!\r\nStaged image refused: header CRC mismatch\r\n"
                           "Update not extracted: header CRC mismatch\r\n" + why),
            std::string::npos)
      << r.console.substr(0, 2000);
  EXPECT_EQ(StagedStatus(), 2 /* download failed */);
  EXPECT_EQ(Get(kAppArea, 16), Bytes(16, 0xFF));

  // A technician stores a sound update image: it goes in and the device
  // starts.
  Put(kStaging, BuildImage(Staged()));
  r = testing_support::RunExtractorFor(dir, 60000, 3000, {0, 4, true});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.end, sim::WakeEnd::kReboot);
  EXPECT_NE(r.console.find(why + "Extract from Staged Area!\r\n"), std::string::npos) << r.console;
  EXPECT_EQ(Get(kAppArea, staged_app.size()), staged_app);
  EXPECT_EQ(Record().boot_type, BOOT_STAGED_DONE);
  EXPECT_EQ(Slot(), 5);
}

// A factory reset whose fault never passes is tried again after 1, 2, 4 …
// minutes, then hourly: in 6 hours 10 times after the first run's tries, each
// time with its own 3 tries, and no more, so the flash is not worn out.
TEST_F(BootFlowTest, AFactoryResetThatNeverGoesInIsTriedAgainAtMostHourly) {
  Provision(2, 7);
  const testing_support::FlashFault erases_fail{sim::FlashOp::kErase, 1, UINT64_MAX};
  const auto r = testing_support::RunExtractorFor(dir, 6 * 3600 * 1000, 0, {}, {}, erases_fail);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.end, sim::WakeEnd::kPowerCut);
  EXPECT_EQ(Count(r.console, "extracting (1 of 2): dct\r\n"), 33u);
  EXPECT_EQ(Count(r.console, "Extract done - REBOOTING"), 0u);
}

// A record still in progress over an image already marked extracted: every
// component went in, only the record's "done" was not written. That is
// finished, not taken for a torn update (no factory reset).
TEST_F(BootFlowTest, AResumedExtractionWhoseImageIsMarkedExtractedIsDone) {
  Provision(BOOT_STAGED_IN_PROGRESS, 5);
  Put(kStaging + 38, {0, 7});
  Put(kAppArea, staged_app);
  const auto r = RunBoots(dir, 3);
  ASSERT_TRUE(r.ok && r.run.settled) << r.error << r.console;
  EXPECT_EQ(Count(r.console, "Update extracted\r\n"), 1u) << r.console;
  EXPECT_EQ(r.console.find("Factory"), std::string::npos) << r.console;
  EXPECT_EQ(Record().boot_type, BOOT_STAGED_DONE);
  EXPECT_EQ(Get(kAppArea, staged_app.size()), staged_app);
}

// A factory reset that a flash fault breaks off is tried again at once; one
// whose fault lasts has the device wait for the service tool, and try again
// now and then meanwhile, so it recovers by itself once the fault passed.
TEST_F(BootFlowTest, AFactoryResetIsTriedAgainAndWhileWaitingNowAndThen) {
  struct Case {
    const char* what;
    testing_support::FlashFault fault;
    bool waits;
  };
  const Case cases[] = {
      {"one failed read", {sim::FlashOp::kRead, 30, 1}, false},
      {"one failed erase", {sim::FlashOp::kErase, 4, 1}, false},
      {"one failed program", {sim::FlashOp::kProgram, 6, 1}, false},
      {"erases fail for a while", {sim::FlashOp::kErase, 1, 40}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Provision(2, 7);
    const auto r = testing_support::RunExtractorFor(dir, 20 * 60 * 1000, 0, {}, {}, c.fault);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.end, sim::WakeEnd::kReboot) << r.console.substr(0, 3000);
    EXPECT_EQ(r.console.find("waiting for the service tool") != std::string::npos, c.waits)
        << r.console.substr(0, 3000);
    EXPECT_EQ(Get(kAppArea, factory_app.size()), factory_app);
    EXPECT_EQ(Record().boot_type, BOOT_FACTORY_DONE);
    EXPECT_EQ(Slot(), 5);
  }
}

TEST_F(BootFlowTest, TheBootLoaderRedoesAnInterruptedExtraction) {
  for (uint8_t in_progress : {BOOT_FACTORY_IN_PROGRESS, BOOT_STAGED_IN_PROGRESS}) {
    SCOPED_TRACE(in_progress);
    Provision(in_progress, 5);
    const auto r = RunBoots(dir, 1);
    ASSERT_TRUE(r.ok) << r.error;
    ASSERT_EQ(r.run.boots.size(), 1u);
    EXPECT_TRUE(r.run.boots[0].choice.restarted);
    const std::string again = in_progress == BOOT_FACTORY_IN_PROGRESS
                                  ? "boot_type : 8, count: 3, force reset: 1\r\n"
                                    "Resuming the interrupted extraction\r\nExtract the Factory Reset!"
                                  : "boot_type : 9, count: 3, force reset: 1\r\n"
                                    "Resuming the interrupted extraction\r\nExtract from Staged Area!";
    EXPECT_NE(r.console.find(again), std::string::npos) << r.console;
  }
}

// A staged extraction on a device whose DCT copies fail to erase (worn
// out): the new table cannot go in, nor can the factory reset it would ask
// for. The application must not be written after the table failed, the
// image must not be given up, and once the flash erases again the staged
// request puts the whole image in: never the new application with the old
// table. The DCT comes first in one image and last in the other.
class WornDctTest : public BootFlowTest, public ::testing::WithParamInterface<bool> {
 protected:
  const Bytes old_app = Pattern(5000, 24);

  // The staged image (its DCT first or last) over the old application; both
  // DCT copies erased twice already, and an endurance of 2 erases: they
  // erase no more in the run returned. saved_kept: the Saved DCT of an
  // earlier extraction, whose record is kept, so nothing is written into
  // the current copy before the extraction.
  sim::ExtractorRunOptions ProvisionWorn(bool dct_first, bool saved_kept) {
    Provision(3, 5);
    ImageRecipe st = Staged();
    if (!dct_first) std::rotate(st.components.begin(), st.components.begin() + 1, st.components.end());
    Put(kStaging, BuildImage(st));
    Put(kAppArea, old_app);
    if (saved_kept)
      Put(testing_support::kSavedDct, BuildDct({.boot_type = BOOT_STAGED_IN_PROGRESS, .ssid = "Saved"}));
    Put(kCopyA, Get(kCopyA, kDctSize));
    Put(testing_support::kCopyB, Bytes(kDctSize, 0xFF));
    EXPECT_EQ(world.flash.Wear(kCopyA), 2u);
    EXPECT_EQ(world.flash.Wear(testing_support::kCopyB), 2u);
    sim::ExtractorRunOptions worn;
    worn.state_dir = dir;
    worn.boots = 3;
    worn.endurance = 2;
    return worn;
  }
};

// The boot-record snapshot cannot be written: nothing is extracted.
TEST_F(WornDctTest, WithoutTheSnapshotNothingIsExtracted) {
  sim::ExtractorRunOptions worn = ProvisionWorn(false, false);
  worn.boots = 1;
  const auto w = testing_support::RunBootsWith(worn);
  ASSERT_TRUE(w.ok) << w.error;
  EXPECT_NE(w.console.find("Extract DCT copy failed - DID  NOT EXTRACT!\r\n"
                            "Saved DCT cannot be written: the update is not extracted\r\n"
                            "Update not extracted: Saved DCT cannot be written\r\n"
                            "Extract done - REBOOTING"),
            std::string::npos) << w.console;
  EXPECT_EQ(w.console.find("extracting"), std::string::npos) << w.console;
  EXPECT_EQ(Get(kAppArea, old_app.size()), old_app);
  EXPECT_EQ(StagedStatus(), 4);
}

TEST_P(WornDctTest, AnExtractionWhoseDctCannotBeWrittenIsDoneAgainNotHalfBooted) {
  const bool dct_first = GetParam();
  const sim::ExtractorRunOptions worn = ProvisionWorn(dct_first, true);
  const auto w = testing_support::RunBootsWith(worn);
  ASSERT_TRUE(w.ok) << w.error;
  EXPECT_FALSE(w.run.settled) << w.console;
  EXPECT_EQ(Record().boot_type, 3);
  if (dct_first) {
    EXPECT_EQ(Get(kAppArea, old_app.size()), old_app) << w.console;
  }
  EXPECT_NE(StagedStatus(), 0 /* invalid */);
  EXPECT_NE(StagedStatus(), 7 /* extracted */);

  const auto healthy = RunBoots(dir, 4);
  ASSERT_TRUE(healthy.ok && healthy.run.settled) << healthy.error << healthy.console;
  EXPECT_EQ(Get(kAppArea, staged_app.size()), staged_app);
  uint8_t ap[7];
  ASSERT_TRUE(world.dct.Read(4, 0x260, ap, 7));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(ap + 1), 6), "Staged") << healthy.console;
  EXPECT_EQ(healthy.console.find("Factory"), std::string::npos) << healthy.console;
}
INSTANTIATE_TEST_SUITE_P(DctFirstOrLast, WornDctTest, ::testing::Bool());

// The Saved DCT's sectors no longer erase. The snapshot is tried a few
// times, then a staged update is not extracted (the old application boots)
// and a factory reset goes on without it; the console says why, and the
// device settles: no boot after it erases anything.
TEST_F(BootFlowTest, ASavedDctThatDoesNotEraseEndsInABootableDeviceNotInALoop) {
  constexpr uint32_t kEndurance = 40;
  struct Case {
    uint8_t boot_type;
    const char* says;
    const Bytes* app;
    uint8_t boot_type_after;
  };
  const Bytes old_app = Pattern(5000, 24);
  const Case cases[] = {
      {3, "Saved DCT cannot be written: the update is not extracted\r\n", &old_app, BOOT_IDLE},
      {2, "Saved DCT cannot be written: going on without the snapshot\r\n", &factory_app,
       BOOT_FACTORY_DONE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.boot_type);
    Provision(c.boot_type, 5);
    Put(kAppArea, old_app);
    for (uint32_t i = 0; i < kEndurance; ++i) Put(testing_support::kSavedDct, Bytes(kDctSize, 0xFF));
    sim::ExtractorRunOptions opt;
    opt.state_dir = dir;
    opt.boots = 5;
    opt.endurance = kEndurance;
    const auto r = testing_support::RunBootsWith(opt);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_TRUE(r.run.settled) << r.console;
    EXPECT_LE(r.run.boots.size(), 2u) << r.console;
    EXPECT_EQ(Count(r.console, c.says), 1u) << r.console;
    EXPECT_EQ(Count(r.console, "Copy Current DCT to Saved DCT FAILED."), 3u) << r.console;  // 3 tries
    EXPECT_EQ(Get(kAppArea, c.app->size()), *c.app);
    EXPECT_EQ(Record().boot_type, c.boot_type_after);
    const auto again = testing_support::RunBootsWith(opt);
    ASSERT_TRUE(again.ok && again.run.settled) << again.error;
    EXPECT_EQ(again.run.flash_operations, 0u) << again.console;
  }
}

// Noise or an echo on the console line breaks the service exchange; the
// boot record is acted on all the same (a staged update goes in), where a
// stored file still ends the run so the tool can send the next one.
TEST_F(BootFlowTest, ABrokenServiceExchangeDoesNotHoldBackTheBootRecord) {
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    const char* says;
  };
  const Case cases[] = {
      {"a carriage return", {13}, "bad character: 13, len:1 ret:0\r\n"},
      {"the device's own prompt echoed", {'0', '\r', '\n', 'S', 'y', 'n', 'c', '\n'},
       "bad character: 48, len:1 ret:0\r\n"},
      {"a bad command", {0x55, 5, 0, 0, 0}, "bad command: 5\r\n"},
      {"a sync and then nothing", {0x55}, "No header: 2"},  // a positive result: no line end
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Provision(3, 5);
    std::vector<sim::TimedByte> line;
    for (uint8_t b : c.bytes) line.push_back({1000, b});
    const auto r = testing_support::RunExtractorFor(dir, 60000, 0, {}, line);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.end, sim::WakeEnd::kReboot);
    EXPECT_NE(r.console.find(std::string(c.says) + "No sync\r\n"
                             "Service exchange failed, going on with the boot record\r\n"),
              std::string::npos)
        << r.console;
    EXPECT_EQ(Count(r.console, "Update extracted\r\n"), 1u) << r.console;
    EXPECT_EQ(Get(kAppArea, staged_app.size()), staged_app);
    EXPECT_EQ(Record().boot_type, BOOT_STAGED_DONE);
  }
}

TEST_F(BootFlowTest, WithoutAValidDctNothingStarts) {
  const auto r = RunBoots(dir, 3);
  ASSERT_TRUE(r.ok) << r.error;
  ASSERT_EQ(r.run.boots.size(), 1u);
  EXPECT_EQ(r.run.boots[0].choice.target, sim::BootTarget::kNoDct);
  EXPECT_FALSE(r.run.settled);
}

}  // namespace
