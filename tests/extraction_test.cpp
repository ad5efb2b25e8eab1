// Extraction of an image's components, the DCT commit into the copy that is
// not current, and the boot-record snapshot into the Saved DCT.
#include <cstring>

#include "extractor_fixture.h"
#include "ota2/ota2_extract.h"

namespace {

using testing_support::Bytes;
using testing_support::BuildDct;
using testing_support::BuildImage;
using testing_support::Component;
using testing_support::DctRecipe;
using testing_support::ImageRecipe;
using testing_support::kAppArea;
using testing_support::kCopyA;
using testing_support::kCopyB;
using testing_support::kDctSize;
using testing_support::kExtractor;
using testing_support::kSavedDct;
using testing_support::kStaging;
using testing_support::Pattern;

class ExtractionTest : public testing_support::ExtractorTest {
 protected:
  // With a CRC word of its own, which the commit must clear to the last bit.
  Bytes new_dct = BuildDct({.boot_type = 1, .slot = 5, .ssid = "NewAP", .sequence = 40, .fill = 0x3C});
  Bytes app = Pattern(9000, 7);
  Bytes extractor = Pattern(5000, 9);

  // B is current to begin with; the extraction's own boot-record write
  // makes A current (the service writes into the copy that is not), so
  // while the components are copied A is current and a DCT lands in B.
  void SetUp() override {
    ExtractorTest::SetUp();
    Put(kCopyB, BuildDct({.boot_type = 3, .count = 0x1FF, .sequence = 7}));
  }

  ImageRecipe ThreeComponents() {
    ImageRecipe s;
    s.components = {{"dct", 2, 0, kCopyA, kDctSize, new_dct},
                    {"app", 1, 0, kAppArea, 0x100000, app},
                    {"extractor", 1, 0, kExtractor, 0x10000, extractor}};
    return s;
  }
  // Everything that makes up the device as it was before an extraction.
  Bytes Device() {
    Bytes d = Get(kCopyA, 2 * kDctSize);
    for (uint32_t at : {kSavedDct, kAppArea, kExtractor}) {
      const Bytes b = Get(at, 0x4000);
      d.insert(d.end(), b.begin(), b.end());
    }
    return d;
  }
};

TEST_F(ExtractionTest, StagedImageWithoutTheExtractor) {
  Put(kStaging, BuildImage(ThreeComponents()));
  const Bytes extractor_before = Get(kExtractor, 5000);
  EXPECT_EQ(ota2_extract(OTA2_IMAGE_TYPE_STAGED_KEEP_EXTRACTOR), RESULT_OK);
  EXPECT_EQ(TakeConsole(),
            "extracting (1 of 3): dct\r\n  destination: 0x20d000\r\n         size: 0x4000\r\n"
            "         type: 2\r\n.\r\n"
            "extracting (2 of 3): app\r\n  destination: 0x300000\r\n         size: 0x2328\r\n"
            "         type: 1\r\n.\r\n"
            "Skipping extractor"
            "extraction done\r\n");
  EXPECT_EQ(Get(kAppArea, app.size()), app);
  EXPECT_EQ(Get(kExtractor, 5000), extractor_before);   // skipped
  // The chip's CRC time is charged for every component checked, and again
  // for every one copied.
  EXPECT_EQ(world.crc32_bytes, 2 * (new_dct.size() + app.size()) + extractor.size());
  EXPECT_EQ(world.sha256_bytes, 0u);

  // The DCT went to copy B and was committed; the record's "done", written
  // through the DCT service after it, carried the new table on into A.
  EXPECT_EQ(world.dct.CurrentCopy(), static_cast<int32_t>(kCopyA));
  uint8_t ap[6];
  ASSERT_TRUE(world.dct.Read(4, 0x260, ap, sizeof ap));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(ap + 1), 5), "NewAP");
  EXPECT_EQ(BootTypeInCopy(kCopyA), BOOT_STAGED_DONE);

  Ota2ImageHeader h;
  ASSERT_EQ(ota2_read_ota2_header(OTA2_IMAGE_TYPE_STAGED, &h), RESULT_OK);
  EXPECT_EQ(h.status, 7 /* extracted */);
  // Not extracted twice.
  const uint64_t ops = world.flash.operations();
  EXPECT_EQ(ota2_extract(OTA2_IMAGE_TYPE_STAGED_KEEP_EXTRACTOR), RESULT_ERROR);
  EXPECT_EQ(TakeConsole(), "Image refused: image already extracted\r\n");
  EXPECT_EQ(world.flash.operations(), ops);
}

TEST_F(ExtractionTest, OnlyTheStatusesOfACompleteDownloadAreExtracted) {
  struct Case {
    uint16_t status;
    ExtractorResult result;
  };
  for (const Case& c : {Case{4, RESULT_OK}, Case{5, RESULT_OK}, Case{6, RESULT_OK},
                        Case{7, RESULT_ERROR}, Case{1, RESULT_ERROR}, Case{0, RESULT_ERROR}}) {
    SCOPED_TRACE(c.status);
    ImageRecipe s;
    s.components = {{"app", 1, 0, kAppArea, 0x100000, app}};
    s.status = c.status;
    Put(kStaging, BuildImage(s));
    Put(kAppArea, Bytes(16, 0xFF));
    EXPECT_EQ(ota2_extract(OTA2_IMAGE_TYPE_STAGED), c.result);
    EXPECT_EQ(Get(kAppArea, 16) == Bytes(app.begin(), app.begin() + 16), c.result == RESULT_OK);
  }
  EXPECT_NE(TakeConsole().find("Image refused: image not ready for extraction\r\n"), std::string::npos);
}

TEST_F(ExtractionTest, FactoryImageCopiesTheExtractorAndCommitsItsDct) {
  ImageRecipe s = ThreeComponents();
  s.factory = true;
  Put(testing_support::kFactory, BuildImage(s));
  EXPECT_EQ(ota2_extract(OTA2_IMAGE_TYPE_FACTORY), RESULT_OK);
  EXPECT_EQ(Get(kExtractor, extractor.size()), extractor);
  EXPECT_NE(TakeConsole().find("extracting (3 of 3): extractor\r\n"), std::string::npos);
  // The DCT went to copy B, committed, with the in-progress boot type, and
  // B is current now.
  const Bytes b = Get(kCopyB, kDctSize);
  Bytes expected = new_dct;
  expected[0x1F26] = BOOT_FACTORY_IN_PROGRESS;
  for (uint32_t at = 0x1F30; at < 0x1F34; ++at) expected[at] = 0;
  EXPECT_EQ(b, expected);
  EXPECT_EQ(world.dct.CurrentCopy(), static_cast<int32_t>(kCopyB));
}

TEST_F(ExtractionTest, ADctGoesToCopyAWhenCopyBIsCurrent) {
  Put(kCopyA, BuildDct({.boot_type = 3, .sequence = 8}));  // A current, so B while copying
  Put(kCopyB, Bytes(kDctSize, 0xFF));
  ImageRecipe s = ThreeComponents();
  s.factory = true;
  Put(testing_support::kFactory, BuildImage(s));
  EXPECT_EQ(ota2_extract(OTA2_IMAGE_TYPE_FACTORY), RESULT_OK);
  EXPECT_EQ(BootTypeInCopy(kCopyA), BOOT_FACTORY_IN_PROGRESS);
  EXPECT_EQ(Get(kCopyA + 8, 1)[0], 0);
  EXPECT_EQ(world.dct.CurrentCopy(), static_cast<int32_t>(kCopyA));
}

TEST_F(ExtractionTest, ProgressMarksLedTogglesAndOneEraseAPer4KiB) {
  ImageRecipe s;
  const Bytes data = Pattern(5 * 4096 + 10, 11);  // six chunks
  s.components = {{"app", 1, 0, kAppArea, 0x100000, data}};
  Put(kStaging, BuildImage(s));
  Ota2ImageHeader h;
  Ota2ComponentHeader c;
  ASSERT_EQ(ota2_read_ota2_header(OTA2_IMAGE_TYPE_STAGED, &h), RESULT_OK);
  ASSERT_EQ(ota2_read_component_header(OTA2_IMAGE_TYPE_STAGED, 0, &c), RESULT_OK);
  world.led_history.clear();
  EXPECT_EQ(ota2_copy_uncompressed_component(OTA2_IMAGE_TYPE_STAGED, &h, &c, 9), RESULT_OK);
  EXPECT_EQ(TakeConsole(), "..\r\n");  // after chunks 1 and 5
  std::vector<bool> leds;
  for (const auto& l : world.led_history) leds.push_back(l.on);
  EXPECT_EQ(leds, (std::vector<bool>{true, false, true, false, true, false, true}));
  EXPECT_EQ(world.flash.operations(), 12u);  // an erase and a program per chunk
  EXPECT_EQ(Get(kAppArea, data.size()), data);
}

TEST_F(ExtractionTest, AComponentWithNothingToCopyIsPassedOver) {
  ImageRecipe s;
  s.components = {{"empty", 1, 0, 0x330000, 16, {}}, {"app", 1, 0, kAppArea, 0x100000, app}};
  Put(kStaging, BuildImage(s));
  EXPECT_EQ(ota2_extract(OTA2_IMAGE_TYPE_STAGED), RESULT_OK);
  // No copy: neither its line end nor its LED.
  EXPECT_EQ(TakeConsole().rfind(
                "extracting (1 of 2): empty\r\n  destination: 0x330000\r\n         size: 0x0\r\n"
                "         type: 1\r\nextracting (2 of 2)",
                0),
            0u);
  EXPECT_EQ(Get(0x330000, 16), Bytes(16, 0xFF));
  EXPECT_EQ(Get(kAppArea, app.size()), app);
}

// Every refusal comes before the first write, the boot record's included,
// and names its reason on the console.
TEST_F(ExtractionTest, ABrokenImageIsRefusedBeforeAnythingIsWritten) {
  struct Case {
    const char* what;
    void (*mutate)(Bytes* image);
    const char* line;
  };
  const Case cases[] = {
      {"header CRC", [](Bytes* b) { (*b)[132 + 30] ^= 1; }, "Image refused: header CRC mismatch\r\n"},
      {"a byte of the DCT's data", [](Bytes* b) { (*b)[testing_support::DataStart(*b) + 0x500] ^= 1; },
       "Image refused: component 0 data CRC mismatch\r\n"},
      {"the last byte of the last component",
       [](Bytes* b) { b->back() ^= 0x80; }, "Image refused: component 2 data CRC mismatch\r\n"},
      {"bytes received short of the size",
       [](Bytes* b) { testing_support::SetBe32(b, testing_support::kBytesReceivedAt, b->size() - 1); },
       "Image refused: image incomplete\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes image = BuildImage(ThreeComponents());
    c.mutate(&image);
    Put(kStaging, image);
    const Bytes before = Device();
    TakeConsole();
    const uint64_t ops = world.flash.operations();
    EXPECT_EQ(ota2_extract(OTA2_IMAGE_TYPE_STAGED_KEEP_EXTRACTOR), RESULT_BAD_ARG);
    EXPECT_EQ(TakeConsole(), c.line);
    EXPECT_EQ(world.flash.operations(), ops);
    EXPECT_EQ(Device(), before);
  }
  EXPECT_TRUE(Diagnosed("ota2_extract(OTA2_IMAGE_TYPE_STAGED) validate() failed\r\n"));
  EXPECT_EQ(ota2_extract(OTA2_IMAGE_TYPE_NONE), RESULT_BAD_ARG);
}

// One failed read (junk in the buffer) at any read of the check does not
// decide the verdict: the check reads again. A sound image stays sound and
// as it is; a broken one is refused for what it really holds (only that
// refusal, RESULT_BAD_ARG, makes the boot flow mark the image failed).
TEST_F(ExtractionTest, AReadThatFailsDuringTheCheckIsTriedAgainBeforeTheImageIsJudged) {
  Bytes sound = BuildImage(ThreeComponents());
  testing_support::SetBe16(&sound, testing_support::kStatusAt, 6);
  Bytes broken = sound;
  broken[testing_support::DataStart(broken) + 0x4000 + 100] ^= 1;  // the app's data
  for (const Bytes* image : {&sound, &broken}) {
    Put(kStaging, *image);
    const char* reason = nullptr;
    const uint64_t start = world.flash.counts().reads;
    const ExtractorResult clean = ota2_extract_check(OTA2_IMAGE_TYPE_STAGED_KEEP_EXTRACTOR, &reason);
    const uint64_t reads = world.flash.counts().reads - start;
    ASSERT_GT(reads, 3u);
    const std::string clean_reason = reason ? reason : "";
    EXPECT_EQ(clean, image == &sound ? RESULT_OK : RESULT_BAD_ARG);
    for (uint64_t k = 1; k <= reads; ++k) {
      SCOPED_TRACE(testing::Message() << (image == &sound ? "sound" : "broken") << ", read " << k);
      reason = nullptr;
      world.flash.FailAt(sim::FlashOp::kRead, world.flash.counts().reads + k);
      EXPECT_EQ(ota2_extract_check(OTA2_IMAGE_TYPE_STAGED_KEEP_EXTRACTOR, &reason), clean);
      EXPECT_EQ(reason ? reason : "", clean_reason);
    }
    world.flash.FailAt(sim::FlashOp::kRead, 0);
  }
  // Flash that never gives the image back is no verdict on it: not the
  // refusal that would have it marked failed.
  Put(kStaging, sound);
  const char* reason = nullptr;
  world.flash.FailAt(sim::FlashOp::kRead, world.flash.counts().reads + 1, 1000);
  EXPECT_EQ(ota2_extract_check(OTA2_IMAGE_TYPE_STAGED_KEEP_EXTRACTOR, &reason), RESULT_TIMEOUT);
  EXPECT_STREQ(reason, "header unreadable");
  world.flash.FailAt(sim::FlashOp::kRead, 0);
  EXPECT_EQ(Get(kStaging, sound.size()), sound);
  // Nor when it is marked for extraction: the header read and the header
  // write go through, then every pass of the check fails at its first read.
  world.flash.FailAt(sim::FlashOp::kRead, world.flash.counts().reads + 3, 3);
  EXPECT_EQ(ota2_set_staged_status(6), RESULT_OK);
  world.flash.FailAt(sim::FlashOp::kRead, 0);
  EXPECT_EQ(Get(kStaging + 38, 2), Bytes({0x00, 0x06}));
}

// A DCT is in only once the DCT service takes it. One whose initialised
// byte is not 1 never would (committed, its CRC word is 0): it is refused
// with the image. And a commit the service does not take as current fails
// the copy, so the extraction is not reported done nor marked extracted.
TEST_F(ExtractionTest, ADctTheServiceWouldNotTakeIsNotReportedInstalled) {
  for (uint8_t initialised : {0, 2}) {
    SCOPED_TRACE(int{initialised});
    ImageRecipe s = ThreeComponents();
    s.components[0].data[0x1F34] = initialised;
    Put(kStaging, BuildImage(s));
    const Bytes before = Device();
    TakeConsole();
    EXPECT_EQ(ota2_extract(OTA2_IMAGE_TYPE_STAGED_KEEP_EXTRACTOR), RESULT_BAD_ARG);
    EXPECT_EQ(TakeConsole(), "Image refused: component 0 DCT not initialised\r\n");
    EXPECT_EQ(Device(), before);
  }
  // B current, in the committed form, and newer than the image's table:
  // committed in A, the new copy is valid but B stays current.
  Put(kCopyA, Bytes(kDctSize, 0xFF));
  Put(kCopyB, BuildDct({.boot_type = 9, .sequence = 90, .committed_form = true}));
  ImageRecipe s = ThreeComponents();
  Put(kStaging, BuildImage(s));
  Ota2ImageHeader h;
  Ota2ComponentHeader c;
  ASSERT_EQ(ota2_read_ota2_header(OTA2_IMAGE_TYPE_STAGED, &h), RESULT_OK);
  ASSERT_EQ(ota2_read_component_header(OTA2_IMAGE_TYPE_STAGED, 0, &c), RESULT_OK);
  TakeConsole();
  EXPECT_EQ(ota2_copy_uncompressed_component(OTA2_IMAGE_TYPE_STAGED, &h, &c, 9), RESULT_ERROR);
  EXPECT_NE(TakeConsole().find("The new DCT was not taken\r\n"), std::string::npos);
  EXPECT_EQ(Get(kCopyA + 8, 1)[0], 0);  // committed all the same
  EXPECT_EQ(world.dct.CurrentCopy(), static_cast<int32_t>(kCopyB));
}

// The copy itself commits a DCT only when its data matched its CRC (the
// extraction has refused such an image before; this is the last line).
TEST_F(ExtractionTest, ADctWhoseDataDoesNotMatchItsCrcIsNeverCommitted) {
  Bytes image = BuildImage(ThreeComponents());
  image[testing_support::DataStart(image) + 0x500] ^= 0x01;  // inside the DCT's data
  Put(kStaging, image);
  Ota2ImageHeader h;
  Ota2ComponentHeader c;
  ASSERT_EQ(ota2_read_ota2_header(OTA2_IMAGE_TYPE_STAGED, &h), RESULT_OK);
  ASSERT_EQ(ota2_read_component_header(OTA2_IMAGE_TYPE_STAGED, 0, &c), RESULT_OK);
  EXPECT_EQ(ota2_copy_uncompressed_component(OTA2_IMAGE_TYPE_STAGED, &h, &c, 9), RESULT_ERROR);
  EXPECT_TRUE(Diagnosed("ota2_copy_uncompressed_component() CRC Failed (expected -> 0x"));
  EXPECT_TRUE(Diagnosed("<- actual) size:16384 16384 dct.\r\n"));
  EXPECT_EQ(Get(kCopyA + 8, 1)[0], 1);  // still marked as being written
  EXPECT_EQ(world.dct.CurrentCopy(), static_cast<int32_t>(kCopyB));
}

TEST_F(ExtractionTest, SaveBootRecordSnapshotsOnlyOverAnIdleSnapshot) {
  // No valid Saved DCT: taken as idle, so the snapshot is made. The record
  // says the extraction is under way (9 for a staged update that is to end
  // with 7), so a power cut before the extraction has it redone.
  EXPECT_EQ(ota2_save_boot_record(BOOT_STAGED_DONE), RESULT_OK);
  EXPECT_EQ(TakeConsole(), "Copy Current DCT to Saved DCT.\r\r\n");
  const Bytes current = Get(static_cast<uint32_t>(world.dct.CurrentCopy()), kDctSize);
  EXPECT_EQ(current[0x1F26], BOOT_STAGED_IN_PROGRESS);
  EXPECT_EQ(current[0x1F24], 0x00);  // count 0x1FF + 1, little-endian
  EXPECT_EQ(current[0x1F25], 0x02);
  EXPECT_EQ(Get(kSavedDct, kDctSize), current);
  uint8_t saved[4];
  EXPECT_EQ(ota2_read_saved_boot_record(saved, 10, 0, 4), RESULT_OK);
  EXPECT_EQ(saved[2], BOOT_STAGED_IN_PROGRESS);

  // A snapshot that is not idle is kept: a request for 6 changes nothing,
  // whether the snapshot holds 9 or 7.
  uint64_t ops = world.flash.operations();
  EXPECT_EQ(ota2_save_boot_record(BOOT_FACTORY_DONE), RESULT_OK);
  EXPECT_EQ(TakeConsole(), "Do not copy over Saved DCT.\r\r\n");
  EXPECT_EQ(world.flash.operations(), ops);
  Put(kSavedDct, BuildDct({.boot_type = BOOT_STAGED_DONE}));
  ops = world.flash.operations();
  EXPECT_EQ(ota2_save_boot_record(BOOT_FACTORY_DONE), RESULT_OK);
  EXPECT_EQ(TakeConsole(), "Do not copy over Saved DCT.\r\r\n");
  EXPECT_EQ(world.flash.operations(), ops);
  EXPECT_EQ(Get(static_cast<uint32_t>(world.dct.CurrentCopy()), kDctSize), current);

  // Idle (1) always snapshots.
  EXPECT_EQ(ota2_save_boot_record(BOOT_IDLE), RESULT_OK);
  EXPECT_EQ(TakeConsole(), "Copy Current DCT to Saved DCT.\r\r\n");
  EXPECT_EQ(ota2_read_saved_boot_record(saved, 10, 0, 4), RESULT_OK);
  EXPECT_EQ(saved[2], BOOT_IDLE);
  EXPECT_EQ(ota2_read_saved_boot_record(nullptr, 10, 0, 4), RESULT_BAD_ARG);

  // A valid snapshot whose record is idle is taken over by the next request:
  // its record is read, not assumed.
  EXPECT_EQ(ota2_save_boot_record(BOOT_STAGED_DONE), RESULT_OK);
  EXPECT_EQ(TakeConsole(), "Copy Current DCT to Saved DCT.\r\r\n");
  EXPECT_EQ(ota2_read_saved_boot_record(saved, 10, 0, 4), RESULT_OK);
  EXPECT_EQ(saved[2], BOOT_STAGED_IN_PROGRESS);
}

TEST_F(ExtractionTest, TheSavedDctMustBeValidAndNewerThanVersion850) {
  uint8_t saved[4];
  struct Case {
    uint32_t version;
    bool committed_form;
    bool corrupt;
    ExtractorResult result;
  };
  const Case cases[] = {{851, false, false, RESULT_OK},
                        {850, false, false, RESULT_ERROR},
                        {900, true, false, RESULT_OK},
                        {900, false, true, RESULT_ERROR}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    Bytes d = BuildDct({.boot_type = 7, .version = c.version, .committed_form = c.committed_form});
    if (c.corrupt) d[0x2000] ^= 1;
    Put(kSavedDct, d);
    EXPECT_EQ(ota2_read_saved_boot_record(saved, 10, 0, 4), c.result);
  }
  EXPECT_EQ(ota2_read_saved_boot_record(saved, 4, 0, 4), RESULT_ERROR);  // only the boot record
}

TEST_F(ExtractionTest, SaveBootRecordWithoutADctFails) {
  Put(kCopyB, Bytes(kDctSize, 0xFF));
  EXPECT_EQ(ota2_save_boot_record(BOOT_STAGED_DONE), RESULT_ERROR);
  EXPECT_EQ(TakeConsole(), "");
}

}  // namespace
