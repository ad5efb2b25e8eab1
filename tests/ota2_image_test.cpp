// The OTA2 image store: CRC, validation with each check in its order, the
// staging writes that keep the staged header current, the status operations,
// the safe sector write and the file-store write.
#include <algorithm>
#include <cstring>

#include "extractor_fixture.h"
#include "ota2/ota2_image.h"

namespace {

using testing_support::Bytes;
using testing_support::BuildImage;
using testing_support::Component;
using testing_support::ImageRecipe;
using testing_support::kFactory;
using testing_support::kStaging;
using testing_support::Pattern;

// Two sound components that many tests start from. Their data is 5000 and 300 bytes, so with the
// 132-byte header and two 54-byte component headers the image data starts at 240 and the image is
// 5540 bytes long. Numbers such as 200, 240, 400 and 5001 further down depend on these sizes.
std::vector<Component> TwoComponents() {
  // The fields run name, type, compression, destination, room at the destination, data. Both
  // destinations lie clear of the areas the device keeps, so a refusal in a test comes from what
  // that test changed.
  return {{"app", 1, 0, 0x300000, 0x10000, Pattern(5000, 1)},
          {"res", 1, 0, 0x320000, 0x1000, Pattern(300, 2)}};
}

// Adds nothing to the fixture; it gives the suite its own name. The simulated flash, the LEDs, the
// clock and the diagnostics come from ExtractorTest.
class Ota2ImageTest : public testing_support::ExtractorTest {};

// Leaving out the final complement is what makes chaining work: the value returned for one piece
// can be passed straight in as the start value for the next.
TEST(Ota2CrcTest, IsTheReflectedCrc32WithoutTheFinalComplementAndChains) {
  const char* check = "123456789";
  // The usual CRC-32 of these nine digits is 0xCBF43926, and 0x340BC6D9 is its bitwise complement.
  // A version that complemented at the end would return the former.
  EXPECT_EQ(ota2_crc32(kOta2CrcStart, check, 9), 0x340BC6D9u);
  // Splitting the input into 4 and 5 bytes must give the same value as one pass, as is needed when
  // data is read from flash in pieces.
  EXPECT_EQ(ota2_crc32(ota2_crc32(kOta2CrcStart, check, 4), check + 4, 5), 0x340BC6D9u);
  // With no bytes to process the running value comes back unchanged, so an empty piece does no
  // harm in a chain.
  EXPECT_EQ(ota2_crc32(kOta2CrcStart, check, 0), kOta2CrcStart);
}

TEST_F(Ota2ImageTest, ValidationChecksInOrderAndNamesTheFailure) {
  // A row describes one image, what is altered in it after building, where it is stored, and the
  // result and message expected from it.
  struct Case {
    const char* what;
    ImageRecipe recipe;
    bool at_factory;
    // A plain function pointer, so the lambdas in the table capture nothing. Changes made here
    // leave the stored CRC stale, while changes made in the recipe are covered by it.
    void (*mutate)(Bytes*);  // after the CRC: what the store changes
    ExtractorResult result;
    const char* line;  // the failure's diagnostic, or null
  };
  // Builds a recipe from the sound two-component image and lets the caller alter it, so a row
  // differs from a valid image only in what its lambda sets.
  const auto base = [](auto f) {
    ImageRecipe s;
    s.components = TwoComponents();
    f(&s);
    return s;
  };
  // Headers end at 240 here, so a download with 200 bytes is accepted despite its wrong CRC and
  // one with 400 is refused. The wrapping row adds 4294967040 + 300 + 240 = 4294967580; in 32 bits
  // that would be 284 and pass as inside the 5540-byte image. In the row that moves a component to
  // offset 5001 the CRC is stale too, yet the bound message is still expected.
  const Case cases[] = {
      {"a complete image", base([](ImageRecipe*) {}), false, nullptr, RESULT_OK, nullptr},
      {"more after the 16 platform characters", base([](ImageRecipe* s) { s->platform = "SENSOR_HW25_EVAL_B2"; }),
       false, nullptr, RESULT_OK, nullptr},
      {"another platform", base([](ImageRecipe* s) { s->platform = "SENSOR_HW24_EVAL"; }), false, nullptr,
       RESULT_UNSUPPORTED,
       "ota2_image_validate() OTA Image Platform type fail. SENSOR_HW24_EVAL != SENSOR_HW25_EVAL \r\n"},
      {"bad magic", base([](ImageRecipe*) {}), false, [](Bytes* b) { (*b)[44] = 'o'; }, RESULT_ERROR,
       "ota2_image_validate() OTA Image Magic String fail.\r\n"},
      {"format version 2", base([](ImageRecipe* s) { s->version = 2; }), false, nullptr, RESULT_ERROR,
       "ota2_image_validate() OTA Image version fail.\r\n"},
      {"no components", base([](ImageRecipe* s) { s->component_count = 0; }), false, nullptr, RESULT_ERROR,
       "ota2_image_validate() OTA Image component count fail. 0\r\n"},
      {"nine components", base([](ImageRecipe* s) { s->component_count = 9; }), false, nullptr,
       RESULT_ERROR, "ota2_image_validate() OTA Image component count fail. 9\r\n"},
      {"eight components", base([](ImageRecipe* s) {
         // Eight is the largest count accepted, since the row with nine is refused. The components
         // are named c0 to c7.
         s->components.clear();
         // Destinations are 0x1000 apart and hold 10 bytes each, so no two overlap. The room is
         // given as 0.
         for (int i = 0; i < 8; ++i)
           s->components.push_back({std::string{'c', char('0' + i)}, 1, 0, 0x300000u + 0x1000u * i, 0, Pattern(10, 3)});
       }),
       false, nullptr, RESULT_OK, nullptr},
      {"complete but bytes missing", base([](ImageRecipe* s) { s->bytes_received = 100; }), false, nullptr,
       RESULT_ERROR, nullptr},
      {"downloading, headers not all in: no CRC check",
       base([](ImageRecipe* s) { s->status = 1, s->bytes_received = 200, s->corrupt_crc = true; }), false,
       nullptr, RESULT_OK, nullptr},
      {"downloading, headers in: CRC checked",
       base([](ImageRecipe* s) { s->status = 1, s->bytes_received = 400, s->corrupt_crc = true; }), false,
       nullptr, RESULT_ERROR, "does not match OTA Header CRC"},
      {"status invalid", base([](ImageRecipe* s) { s->status = 0; }), false, nullptr, RESULT_ERROR,
       "ota2_image_validate() fail download_status:0.\r\n"},
      {"status download failed", base([](ImageRecipe* s) { s->status = 2; }), false, nullptr, RESULT_ERROR,
       "ota2_image_validate() fail download_status:2.\r\n"},
      {"status 8", base([](ImageRecipe* s) { s->status = 8; }), false, nullptr, RESULT_ERROR,
       "ota2_image_validate() fail download_status:8.\r\n"},
      {"component larger than its room",
       base([](ImageRecipe* s) { s->components[1].room = 299; }), false, nullptr, RESULT_ERROR,
       "ota2_image_validate() OTA Image component 300 source size > dest 299 \r\n"},
      {"component past the image", base([](ImageRecipe*) {}), false,
       [](Bytes* b) { testing_support::SetBe32(b, 132 + 54 + 6, 5001); }, RESULT_ERROR,
       "OTA Image component source + size > image size"},
      // 0xFFFFFF00 + 300 + data_start wraps round to a small number in 32 bits.
      {"component bound wrapping round 32 bits",
       base([](ImageRecipe* s) { s->components[1].src_off = 0xFFFFFF00; }), false, nullptr, RESULT_ERROR,
       "OTA Image component source + size > image size 4294967580 > "},
      {"a component header changed", base([](ImageRecipe*) {}), false, [](Bytes* b) { (*b)[132 + 22] = 'A'; },
       RESULT_ERROR, "does not match OTA Header CRC"},
      {"staged: status and bytes received are outside the CRC", base([](ImageRecipe*) {}), false,
       [](Bytes* b) {
         // A staged header's status and byte count change during and after a download, so its CRC
         // leaves them out. The factory rows below show that the same fields do count there.
         testing_support::SetBe16(b, testing_support::kStatusAt, 6);
         // The huge count also shows that validation accepts a status of 6 without comparing the
         // bytes received with the image size.
         testing_support::SetBe32(b, testing_support::kBytesReceivedAt, 0x7FFFFFFF);
       },
       RESULT_OK, nullptr},
      {"factory: untouched", base([](ImageRecipe* s) { s->factory = true; }), true, nullptr, RESULT_OK, nullptr},
      {"factory: changed status breaks its CRC", base([](ImageRecipe* s) { s->factory = true; }), true,
       [](Bytes* b) { testing_support::SetBe16(b, testing_support::kStatusAt, 5); }, RESULT_ERROR,
       "does not match OTA Header CRC"},
      {"factory: changed bytes received breaks its CRC", base([](ImageRecipe* s) { s->factory = true; }), true,
       [](Bytes* b) { testing_support::SetBe32(b, testing_support::kBytesReceivedAt, 0x7FFFFFFF); },
       RESULT_ERROR, "does not match OTA Header CRC"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The image is built first and mutated second, so the CRC inside it belongs to the unmutated
    // bytes.
    Bytes image = BuildImage(c.recipe);
    if (c.mutate) c.mutate(&image);
    Put(c.at_factory ? kFactory : kStaging, image);
    // Taking the messages empties the list, so a match below must come from this row's validation
    // and not from an earlier one.
    TakeDiagnostics();
    EXPECT_EQ(ota2_image_validate(c.at_factory ? OTA2_IMAGE_TYPE_FACTORY : OTA2_IMAGE_TYPE_STAGED),
              c.result);
    // A null line leaves the message unchecked. The row with bytes missing needs this because its
    // message holds the image size, which is checked after the loop.
    if (c.line) {
      EXPECT_TRUE(Diagnosed(c.line)) << c.line;
    }
    EXPECT_EQ(world.flash.operations(), 0u);  // validation only reads
  }
  // The size check reports both numbers.
  ImageRecipe short_image;
  // The expected text is put together at run time from the built size, 5540 here, against 100
  // bytes received. A changed recipe therefore needs no edit to the message.
  short_image.components = TwoComponents();
  short_image.bytes_received = 100;
  const Bytes short_bytes = BuildImage(short_image);
  Put(kStaging, short_bytes);
  TakeDiagnostics();
  ota2_image_validate(OTA2_IMAGE_TYPE_STAGED);
  EXPECT_TRUE(Diagnosed("ota2_image_validate() OTA Image size error: actual -> 100 != " +
                        std::to_string(short_bytes.size()) + " <- expected\r\n"));
}

// What the first bytes of an image file already decide: the header's own
// fields once its 132 bytes are in, the header CRC and the component rules
// once the component headers are in too, nothing before.
TEST_F(Ota2ImageTest, TheHeadDecidesWhatItHoldsAndNothingMore) {
  // One image with a wrong CRC is cut at different lengths, so the length alone decides whether
  // the fault can be seen yet.
  ImageRecipe recipe;
  recipe.components = TwoComponents();
  recipe.corrupt_crc = true;
  const Bytes image = BuildImage(recipe);
  // 132 + 54 * 2 = 240, the first length at which both component headers are present and the
  // header CRC can be worked out.
  const uint32_t tables = 132 + 54 * 2;
  const char* reason = nullptr;
  // At 239 bytes the last component header lacks a byte. The answer is RESULT_OK, which here means
  // "nothing wrong so far" and not "valid".
  EXPECT_EQ(ota2_image_head_refusal(image.data(), tables - 1, &reason), RESULT_OK);
  EXPECT_EQ(ota2_image_head_refusal(image.data(), tables, &reason), RESULT_ERROR);
  EXPECT_STREQ(reason, "header CRC mismatch");
  // This copy has both a bad magic and a bad CRC. At 132 bytes only the header's own fields can be
  // judged, so the magic must be the reason given.
  Bytes other = image;
  other[44] = 'o';  // the magic
  // One byte short of the full header, even a wrong magic that is already in the buffer is not
  // reported.
  EXPECT_EQ(ota2_image_head_refusal(other.data(), 131, &reason), RESULT_OK);
  EXPECT_EQ(ota2_image_head_refusal(other.data(), 132, &reason), RESULT_ERROR);
  EXPECT_STREQ(reason, "not an OTA2 image");
  recipe.corrupt_crc = false;
  const Bytes sound = BuildImage(recipe);
  // Passing the whole image, far more than the headers, must not cause a refusal either.
  EXPECT_EQ(ota2_image_head_refusal(sound.data(), static_cast<uint32_t>(sound.size()), &reason), RESULT_OK);
  // The head is judged from the caller's buffer, so it can be refused before flash is erased or
  // programmed for it.
  EXPECT_EQ(world.flash.operations(), 0u);
}

TEST_F(Ota2ImageTest, TheDumpsShowEveryFieldOnItsLine) {
  // Zeroing the struct first leaves zero bytes in what is not set below, such as the signature and
  // the rest of the text fields.
  Ota2ImageHeader h{};
  h.ota_version = 1;
  h.software_major = 2;
  h.software_minor = 7;
  memcpy(h.platform, "SENSOR_HW25_EVAL", 16);
  // 0x0106 has 1 in its high byte and 6 in its low byte. The dump must print 6 with the name of
  // that status, not 262.
  h.status = 0x0106;  // the low byte counts
  h.bytes_received = 4660;
  memcpy(h.magic_string, "OTAimage", 8);
  h.header_crc = 0xDEADBEEF;
  h.sign_type = 3;
  h.image_size = 5300;
  h.component_count = 2;
  h.data_start = 240;
  TakeDiagnostics();
  ota2_dump_header(h, "Title");
  // The full list is compared, so a missing, extra or reordered line fails as well as a wrong
  // value. Taking the list also empties it for the component dump below.
  EXPECT_EQ(TakeDiagnostics(),
            (std::vector<std::string>{
                "OTA header Information: Title\r\n", "       ota_version: 1\r\n",
                "    software_major: 2\r\n", "    software_minor: 7\r\n",
                "          platform: SENSOR_HW25_EVAL\r\n", "            status: 6 (extract on boot)\r\n",
                "    bytes_received: 4660\r\n", "        header_crc: 0xdeadbeef\r\n",
                "      magic_string: OTAimage\r\n", "         sign_type: 3\r\n",
                "  secure_signature: TODO \r\n", "        image_size: 5300\r\n",
                "   component_count: 2\r\n", " data start offset: 240\r\n"}));
  // Sizes and offsets are printed in decimal and hex side by side: 300 is 0x12c and 0x300000 is
  // 3145728. The CRC keeps its leading zeros.
  Ota2ComponentHeader c{};
  c.type = 2;
  c.comp = 1;
  c.crc = 0x00ABCDEF;
  c.src_off = 16;
  c.src_size = 300;
  c.dest = 0x300000;
  c.dst_size = 4096;
  memcpy(c.name, "res", 3);
  ota2_dump_component(c);
  EXPECT_EQ(TakeDiagnostics(),
            (std::vector<std::string>{"          name: res\r\n", "          type: 2\r\n",
                                      "          comp: 1\r\n", "           crc: 0x00abcdef\r\n",
                                      "      src_size:      300 0x12c\r\n",
                                      "       src_off:       16 0x10\r\n",
                                      "      dst_size:     4096 0x1000\r\n",
                                      "          dest:  3145728 0x300000\r\n"}));
}

// The validation of a complete image shows what it found; a download in
// progress and the whole-image check do not.
TEST_F(Ota2ImageTest, OnlyTheValidationOfACompleteImageDumpsIt) {
  ImageRecipe recipe;
  recipe.components = TwoComponents();
  // Looks at the messages since the last call and consumes them, so a call reports on the step
  // just before it. Both the header title and the "res" component must appear exactly once; a dump
  // printed twice gives false too.
  const auto dumped = [&] {
    const std::vector<std::string> lines = TakeDiagnostics();
    return std::count(lines.begin(), lines.end(), "OTA header Information: OTA Image Validate:\r\n") == 1 &&
           std::count(lines.begin(), lines.end(), "          name: res\r\n") == 1;
  };
  // Messages left from storing the image are dropped next, so that the count covers the validation
  // alone.
  Put(kStaging, BuildImage(recipe));
  TakeDiagnostics();
  ASSERT_EQ(ota2_image_validate(OTA2_IMAGE_TYPE_STAGED), RESULT_OK);
  EXPECT_TRUE(dumped());
  ASSERT_EQ(ota2_image_check_whole(OTA2_IMAGE_TYPE_STAGED, nullptr), RESULT_OK);
  EXPECT_FALSE(dumped());
  recipe.status = 1;
  // 400 bytes is past the 240 bytes of headers, so this validation does go through the header
  // checks. The dump is absent because the download is in progress, not because there was nothing
  // to show.
  recipe.bytes_received = 400;
  Put(kStaging, BuildImage(recipe));
  ASSERT_EQ(ota2_image_validate(OTA2_IMAGE_TYPE_STAGED), RESULT_OK);
  EXPECT_FALSE(dumped());
}

TEST_F(Ota2ImageTest, TypesWithoutAnAreaAreBadArguments) {
  EXPECT_EQ(ota2_image_get_offset(OTA2_IMAGE_TYPE_FACTORY), 0x008000u);
  EXPECT_EQ(ota2_image_get_offset(OTA2_IMAGE_TYPE_STAGED), 0x600000u);
  // An offset of 0 is the answer for a type without an area. It cannot be mistaken for a real one,
  // as the two areas start at 0x008000 and 0x600000.
  for (uint32_t type : {0u, 2u, 3u, 5u, 99u}) {
    SCOPED_TRACE(type);
    TakeDiagnostics();
    EXPECT_EQ(ota2_image_get_offset(type), 0u);
    EXPECT_TRUE(Diagnosed("ota2_image_get_offset() UNKNOWN OTA_TYPE. \r\n"));
    Ota2ImageHeader h;
    // The readers turn the missing area into RESULT_BAD_ARG instead of reading a header from
    // address 0.
    EXPECT_EQ(ota2_read_ota2_header(type, &h), RESULT_BAD_ARG);
    Ota2ComponentHeader c;
    EXPECT_EQ(ota2_read_component_header(type, 0, &c), RESULT_BAD_ARG);
  }
  uint8_t status = 0;
  // The running application has a status although no image was stored for it in this test: 5 is
  // reported.
  EXPECT_EQ(ota2_get_status(OTA2_IMAGE_TYPE_CURRENT_APP, &status), RESULT_OK);
  EXPECT_EQ(status, 5 /* valid */);
  EXPECT_EQ(ota2_get_status(OTA2_IMAGE_TYPE_STAGED, nullptr), RESULT_BAD_ARG);
  EXPECT_TRUE(Diagnosed("ota2_get_status() bad arg.\r\n"));
}

TEST_F(Ota2ImageTest, HeadersAreReadBigEndianAndWrittenBack) {
  ImageRecipe recipe;
  recipe.components = TwoComponents();
  const Bytes image = BuildImage(recipe);
  Put(kStaging, image);
  Ota2ImageHeader h;
  ASSERT_EQ(ota2_read_ota2_header(OTA2_IMAGE_TYPE_STAGED, &h), RESULT_OK);
  EXPECT_EQ(h.ota_version, 1);
  EXPECT_EQ(h.software_major, 2);
  EXPECT_EQ(h.software_minor, 7);
  EXPECT_EQ(h.image_size, image.size());
  // A count of 2 and the data start below show that the 16-bit and 32-bit fields are both
  // converted from the big-endian layout in flash.
  EXPECT_EQ(h.component_count, 2);
  EXPECT_EQ(h.data_start, testing_support::DataStart(image));
  Ota2ComponentHeader c;
  // Index 1 is the second component, counted from 0. Its source offset is 5000 because its data
  // follows the 5000 bytes of the first.
  ASSERT_EQ(ota2_read_component_header(OTA2_IMAGE_TYPE_STAGED, 1, &c), RESULT_OK);
  EXPECT_EQ(c.src_off, 5000u);
  EXPECT_EQ(c.src_size, 300u);
  EXPECT_EQ(c.dest, 0x320000u);
  EXPECT_EQ(c.dst_size, 0x1000u);
  EXPECT_STREQ(c.name, "res");

  // The header is read, one field is changed in the struct, and the whole struct is written back.
  // A field converted wrongly in either direction would damage its neighbours in flash.
  h.status = STATUS_EXTRACT_ON_BOOT;
  ASSERT_EQ(ota2_write_ota2_header(&h), RESULT_OK);
  // The expected bytes are the original image with the status alone replaced. Comparing the full
  // length also proves that the component headers and data in the same sectors survive the
  // rewrite.
  Bytes expected = image;
  testing_support::SetBe16(&expected, testing_support::kStatusAt, 6);
  EXPECT_EQ(Get(kStaging, image.size()), expected);
  uint8_t status = 0;
  EXPECT_EQ(ota2_get_status(OTA2_IMAGE_TYPE_STAGED, &status), RESULT_OK);
  EXPECT_EQ(status, 6);
  EXPECT_TRUE(Diagnosed("ota2_get_status(6) Download complete. Extract on Reboot.\r\n"));
}

TEST_F(Ota2ImageTest, SafeWriteRewritesEverySectorTouchedAndKeepsTheirOtherBytes) {
  // Two sectors of known bytes, so that whatever the rewrite fails to restore after an erase shows
  // up in the comparison.
  Put(0x400000, Pattern(8192, 4));
  const uint8_t two[2] = {0x11, 0x22};
  // The two bytes fall on both sides of a sector boundary: 0x400FFF is the last byte of one
  // 4096-byte sector and 0x401000 the first of the next.
  EXPECT_EQ(ota2_safe_write_data_to_sflash(0x400FFF, two, 2), RESULT_OK);
  EXPECT_EQ(world.flash.operations(), 4u);  // two sectors: erase and program each
  Bytes expected = Pattern(8192, 4);
  expected[0xFFF] = 0x11;
  expected[0x1000] = 0x22;
  EXPECT_EQ(Get(0x400000, 8192), expected);
  EXPECT_EQ(world.sflash_open, 0);  // opened and closed again
  // 0x7FFFFF is the chip's last byte, so the second byte would land at 0x800000. The open count
  // checked next must be back at 0 on this failing path as well.
  EXPECT_EQ(ota2_safe_write_data_to_sflash(0x7FFFFF, two, 2), RESULT_ERROR);  // past the chip
  EXPECT_EQ(world.sflash_open, 0);
}

TEST_F(Ota2ImageTest, StagingWritesStayInsideTheStagingArea) {
  // An image exactly as large as the staging area, written up to its last
  // byte (its headers take their share of the area).
  ImageRecipe recipe;
  recipe.components = {{"big", 1, 0, 0x300000, 0x200000, Pattern(0x1F0000, 5)}};
  recipe.status = 1;
  recipe.bytes_received = 0;
  // This first build only measures the headers: the image size less the data size. The data is
  // then shortened by that amount so that the finished image is exactly 0x1F0000 bytes.
  const size_t headers = BuildImage(recipe).size() - 0x1F0000;
  recipe.components[0].data = Pattern(0x1F0000 - headers, 5);
  const Bytes image = BuildImage(recipe);
  ASSERT_EQ(image.size(), 0x1F0000u);
  // The file store begins where the staging area ends, 0x600000 + 0x1F0000 = 0x7F0000. These
  // marker bytes would show a write that ran over the end.
  Put(kFileStore, Bytes(16, 0x5A));
  // Writes everything except the last byte, which leaves the image standing at 0x1EFFFF for the
  // boundary checks.
  ASSERT_EQ(ota2_write(image.data(), 0, 0x1EFFFF), RESULT_OK);

  const uint8_t bytes[2] = {0xA1, 0xA2};
  TakeDiagnostics();
  // 0x1EFFFF + 2 is one more than the area holds. The refusal must leave the position alone,
  // because the one-byte write at the same offset succeeds afterwards.
  EXPECT_EQ(ota2_write(bytes, 0x1EFFFF, 2), RESULT_BAD_ARG);
  EXPECT_TRUE(Diagnosed(
      "ota2_write() offset:0x1effff + size:0x2 larger than staging area: 0x1f0000!\r\n"));
  EXPECT_EQ(ota2_write(bytes, 0x1EFFFF, 1), RESULT_OK);
  EXPECT_EQ(Get(kStaging + 0x1EFFFF, 1)[0], 0xA1);
  // In 32 bits 0xFFFFFFFF + 2 is 1, which would look like a small write at the start of the area.
  EXPECT_EQ(ota2_write(bytes, 0xFFFFFFFF, 2), RESULT_BAD_ARG);  // no wrap round
  EXPECT_EQ(ota2_write(nullptr, 0, 2), RESULT_BAD_ARG);
  EXPECT_EQ(ota2_write(bytes, 0, 0), RESULT_BAD_ARG);
  EXPECT_EQ(Get(kFileStore, 16), Bytes(16, 0x5A));
}

TEST_F(Ota2ImageTest, ADownloadInChunksReadsInProgressUntilItIsTakenWhole) {
  ImageRecipe recipe;
  recipe.components = TwoComponents();
  // The image file carries neither a useful status nor a count, so the values read back below are
  // put there by the writes themselves.
  recipe.status = 0;  // as the image file carries it
  recipe.bytes_received = 0;
  const Bytes image = BuildImage(recipe);
  // 5540 bytes make five chunks of 1024 and a last one of 420. The last chunk ends in the middle
  // of a sector.
  for (size_t off = 0; off < image.size(); off += 1024) {
    const size_t n = std::min<size_t>(1024, image.size() - off);
    const uint64_t started = world.now_us;
    // Cleared before the write, so that once the clock is past 0 the comparison below can hold
    // only if this write serviced the watchdog.
    world.watchdog_kicked_us = 0;
    ASSERT_EQ(ota2_write(image.data() + off, static_cast<uint32_t>(off), static_cast<uint32_t>(n)),
              RESULT_OK)
        << off;
    if (off > 0) {
      EXPECT_GE(world.watchdog_kicked_us, started);  // serviced on every write
    }
    // The position is asked for separately, because the header in flash holds no usable count
    // while the download runs.
    EXPECT_EQ(ota2_staged_position(), off + n);
    Ota2ImageHeader h;
    ASSERT_EQ(ota2_read_ota2_header(OTA2_IMAGE_TYPE_STAGED, &h), RESULT_OK);
    EXPECT_EQ(h.status, 1 /* downloading */);
    // Until the image is finished the count reads as all ones, so a header left by an interrupted
    // download cannot be taken for a complete one.
    EXPECT_EQ(h.bytes_received, 0xFFFFFFFFu);  // no count until the end
    EXPECT_TRUE(world.leds[0]);  // off while writing, on again after
  }
  // Only where the image stands, and not past its size.
  const uint32_t size = static_cast<uint32_t>(image.size());
  TakeDiagnostics();
  // Offset 1024 was written already and the image now stands at 5540. Chunks must arrive in order,
  // and a repeated one is refused.
  EXPECT_EQ(ota2_write(image.data(), 1024, 1), RESULT_BAD_ARG);
  EXPECT_TRUE(Diagnosed("ota2_write() offset:0x400 is not where the image stands"));
  // This offset is where the image stands, so the order is right; the size in the header refuses
  // it instead, and with a different result code.
  EXPECT_EQ(ota2_write(image.data(), size, 1), RESULT_ERROR);
  EXPECT_TRUE(Diagnosed("past the image size"));
  // The position moves only to the end of what was programmed.
  EXPECT_EQ(ota2_update_staged_header(size - 1), RESULT_ERROR);
  // 5540 rounded up to whole 4096-byte sectors is 8192, so this asks for 8193, one byte beyond the
  // last sector programmed. Together with the call above it tries a position too low and one too
  // high.
  EXPECT_EQ(ota2_update_staged_header((size + 4095) / 4096 * 4096 + 1), RESULT_ERROR);
  // The refused writes and updates above have not moved the position.
  EXPECT_EQ(ota2_staged_position(), size);

  const char* reason = nullptr;
  // Finishing is the step that puts the real count and the final status into the header; the
  // validation after it depends on both.
  EXPECT_EQ(ota2_finish_staged(STATUS_DOWNLOAD_COMPLETE, &reason), RESULT_OK);
  Ota2ImageHeader h;
  ASSERT_EQ(ota2_read_ota2_header(OTA2_IMAGE_TYPE_STAGED, &h), RESULT_OK);
  EXPECT_EQ(h.status, 4 /* download complete */);
  EXPECT_EQ(h.bytes_received, size);
  EXPECT_EQ(ota2_image_validate(OTA2_IMAGE_TYPE_STAGED), RESULT_OK);
  // Taken: nothing is in progress any more.
  EXPECT_EQ(ota2_staged_position(), 0u);
  // A second finish has no download to close. It fails with a reason instead of marking the stored
  // image again.
  EXPECT_EQ(ota2_finish_staged(STATUS_DOWNLOAD_COMPLETE, &reason), RESULT_ERROR);
  EXPECT_STREQ(reason, "no image was received");
}

TEST_F(Ota2ImageTest, AnImageForAnotherPlatformIsRefusedFromTheChunkThatBringsItsHeader) {
  ImageRecipe recipe;
  recipe.components = TwoComponents();
  // Sixteen characters, the length that is compared, so the platform differs from its first
  // character.
  recipe.platform = "OTHER_BOARD_0000";
  recipe.status = 0;
  recipe.bytes_received = 0;
  const Bytes image = BuildImage(recipe);
  TakeDiagnostics();
  // The first chunk holds the whole header, so the platform is known at once and the caller can
  // stop the transfer here.
  EXPECT_EQ(ota2_write(image.data(), 0, 1024), RESULT_UNSUPPORTED);
  EXPECT_TRUE(Diagnosed("ota2_write() ota2_update_staged_header() OTA image not supported!\r\n"));
  // The comparison starts at 200, beyond the 132-byte header whose status and byte count a staging
  // write changes.
  EXPECT_EQ(Get(kStaging + 200, 800), Bytes(image.begin() + 200, image.begin() + 1000));  // written anyway
  // The refusal is repeated for the next chunk, so a caller that missed the first one still finds
  // out.
  EXPECT_EQ(ota2_write(image.data() + 1024, 1024, 1024), RESULT_UNSUPPORTED);
}

TEST_F(Ota2ImageTest, StatusOperations) {
  ImageRecipe recipe;
  recipe.components = TwoComponents();
  Put(kStaging, BuildImage(recipe));
  Ota2ImageHeader h;

  EXPECT_EQ(ota2_set_staged_status(STATUS_EXTRACT_ON_BOOT), RESULT_OK);
  ASSERT_EQ(ota2_read_ota2_header(OTA2_IMAGE_TYPE_STAGED, &h), RESULT_OK);
  EXPECT_EQ(h.status, 6 /* extract on boot */);

  // Marked for extraction but not valid: download failed.
  ImageRecipe bad = recipe;
  // The status is outside a staged image's CRC, so it takes a wrong CRC to make this image
  // invalid.
  bad.corrupt_crc = true;
  Put(kStaging, BuildImage(bad));
  // The call reports that the status was written, not that the image is good. A caller has to read
  // the status back to learn that it became 2 instead of 6.
  EXPECT_EQ(ota2_set_staged_status(STATUS_EXTRACT_ON_BOOT), RESULT_OK);
  ASSERT_EQ(ota2_read_ota2_header(OTA2_IMAGE_TYPE_STAGED, &h), RESULT_OK);
  EXPECT_EQ(h.status, 2 /* download failed */);
  // Other values are set without a validation.
  EXPECT_EQ(ota2_set_staged_status(STATUS_EXTRACTED), RESULT_OK);
  ASSERT_EQ(ota2_read_ota2_header(OTA2_IMAGE_TYPE_STAGED, &h), RESULT_OK);
  EXPECT_EQ(h.status, 7 /* extracted */);

  // An unfinished download with 1000 bytes received, so the byte count has a value that the forced
  // status must replace.
  ImageRecipe partial = recipe;
  partial.status = 1;
  partial.bytes_received = 1000;
  Put(kStaging, BuildImage(partial));
  // Given up on: the bytes the format defines for "invalid" (0), and the
  // byte count at the image size, big-endian, as flash holds them.
  const Bytes partial_image = BuildImage(partial);
  // Raw bytes are compared from here on, not a header read back through the same code, so a wrong
  // byte order cannot cancel itself out. The status sits at offset 38 and the count at 40.
  EXPECT_EQ(ota2_force_staged_status(STATUS_INVALID), RESULT_OK);
  const Bytes n = Get(kStaging + 40, 4);
  const uint32_t size = static_cast<uint32_t>(partial_image.size());
  EXPECT_EQ(Get(kStaging + 38, 2), Bytes({0x00, 0x00}));
  EXPECT_EQ(n, Bytes({uint8_t(size >> 24), uint8_t(size >> 16), uint8_t(size >> 8), uint8_t(size)}));
}

TEST_F(Ota2ImageTest, FileStoreWritesStayInTheStoreAndLeaveTheLedOff) {
  const Bytes file = Pattern(10, 6);
  // Lit beforehand, so the check that it is off shows an effect of the write and not the initial
  // state.
  world.leds[0] = true;
  EXPECT_EQ(ota2_write_certificate(file.data(), 3500, 10), RESULT_OK);
  EXPECT_EQ(Get(testing_support::kFileStore + 3500, 10), file);
  EXPECT_FALSE(world.leds[0]);
  // The store's last two sectors carry its rewrites; files end below them.
  EXPECT_EQ(ota2_write_certificate(file.data(), 0xDFFF, 1), RESULT_OK);
  TakeDiagnostics();
  // One byte longer at the same offset ends at 0xE001 and is refused.
  EXPECT_EQ(ota2_write_certificate(file.data(), 0xDFFF, 2), RESULT_BAD_ARG);
  EXPECT_TRUE(Diagnosed("ota2_write() offset:0xdfff + size:0x2 larger than staging area: 0xe000!\r\n"));
  EXPECT_EQ(ota2_write_certificate(nullptr, 0, 1), RESULT_BAD_ARG);
  EXPECT_TRUE(Diagnosed("ota2_write_certificate() Bad Args"));
}

// What an image may write where: the rules are the same for the whole-image
// check and for the validation of a download whose headers are in.
TEST_F(Ota2ImageTest, ComponentsMayNotWriteOverWhatTheDeviceKeeps) {
  // The map behind the rows: boot loader up to 0x008000, factory area from there to 0x208000, DCT
  // copies at 0x20D000 and 0x211000, the extractor's room from 0x215000 to 0x225000, staging from
  // 0x600000, file store from 0x7F0000 and the chip's end at 0x800000.
  struct Case {
    const char* what;
    std::vector<Component> components;
    const char* reason;  // null: taken
  };
  // Filler of 0x2000 bytes, two sectors, which lets a row straddle a border with one byte on the
  // far side.
  const Bytes d = Pattern(0x2000, 30);
  Bytes dct = Pattern(0x4000, 31);
  dct[0x1F34] = 1;  // initialised: the service takes the committed copy
  // Where a component touches two areas, the reason names just one: 0x6001 + 0x2000 = 0x8001
  // enters the factory area but is reported for the boot loader. Ends are exclusive, so a
  // component that stops exactly at 0x600000 is taken. A DCT is judged by its data size, so 0x3FFF
  // bytes in a room of 0x4000 are refused. The wrapping row would end at 0x1000 in 32 bits. The
  // empty component points into the factory area but writes nothing.
  const Case cases[] = {
      {"application and resources", {{"app", 1, 0, 0x300000, 0x10000, d}, {"res", 1, 0, 0x302000, 0x2000, d}},
       nullptr},
      {"up to the staging area", {{"app", 1, 0, 0x600000 - 0x2000, 0x2000, d}}, nullptr},
      {"after the DCT copies, no extractor in the image", {{"app", 1, 0, 0x216000, 0x2000, d}},
       "component 0 reaches the extractor area"},
      {"past the extractor's room, no extractor in the image", {{"app", 1, 0, 0x225000, 0x2000, d}}, nullptr},
      {"an extractor that claims a small room", {{"extractor", 1, 0, 0x215000, 0x1000, Pattern(0x800, 34)},
                                                 {"app", 1, 0, 0x216000, 0x2000, d}},
       "component 1 reaches the extractor area"},
      {"the boot loader area", {{"app", 1, 0, 0x000000, 0x2000, d}}, "component 0 reaches the boot loader area"},
      {"the boot loader area's last byte", {{"app", 1, 0, 0x007FFF, 0x1, Bytes(1, 7)}},
       "component 0 reaches the boot loader area"},
      {"the extractor's own", {{"extractor", 1, 0, 0x215000, 0x10000, d}}, nullptr},
      {"one DCT at copy A", {{"dct", 2, 0, 0x20D000, 0x4000, dct}, {"app", 1, 0, 0x300000, 0x2000, d}}, nullptr},
      {"one DCT at copy B", {{"dct", 2, 0, 0x211000, 0x4000, dct}}, nullptr},
      {"a DCT elsewhere", {{"dct", 2, 0, 0x300000, 0x4000, dct}, {"app", 1, 0, 0x304000, 0x2000, d}},
       "component 0 DCT not at a DCT copy"},
      {"a DCT at the extractor's address", {{"dct", 2, 0, 0x215000, 0x4000, dct}, {"app", 1, 0, 0x300000, 0x2000, d}},
       "component 0 DCT not at a DCT copy"},
      {"a DCT inside copy A", {{"dct", 2, 0, 0x20D001, 0x4000, dct}}, "component 0 DCT not at a DCT copy"},
      {"factory area's start", {{"app", 1, 0, 0x008000, 0x2000, d}}, "component 0 reaches the factory area"},
      {"factory area's first byte from below", {{"app", 1, 0, 0x008000 - 0x1FFF, 0x2000, d}},
       "component 0 reaches the boot loader area"},
      {"into the factory area's end", {{"app", 1, 0, 0x207001, 0x2000, d}}, "component 0 reaches the factory area"},
      {"the Saved DCT", {{"app", 1, 0, 0x209000, 0x2000, d}}, "component 0 reaches the Saved DCT"},
      {"DCT copy A, not as a DCT", {{"app", 1, 0, 0x20D000, 0x2000, d}}, "component 0 reaches a DCT copy"},
      {"the end of DCT copy B", {{"app", 1, 0, 0x214FFF, 0x2000, d}}, "component 0 reaches a DCT copy"},
      {"the extractor's room", {{"extractor", 1, 0, 0x215000, 0x10000, d}, {"app", 1, 0, 0x224FFF, 0x2000, d}},
       "component 1 reaches the extractor area"},
      {"past the extractor's room", {{"extractor", 1, 0, 0x215000, 0x10000, d}, {"app", 1, 0, 0x225000, 0x2000, d}},
       nullptr},
      {"the staging area", {{"app", 1, 0, 0x600000 - 0x1FFF, 0x2000, d}}, "component 0 reaches the staging area"},
      {"the file store", {{"app", 1, 0, 0x7F0000, 0x2000, d}}, "component 0 reaches the file store"},
      {"up to the chip's end", {{"app", 1, 0, 0x7FE000, 0x2000, d}}, "component 0 reaches the file store"},
      {"past the chip", {{"app", 1, 0, 0x7FF000, 0x2000, d}}, "component 0 reaches past the chip"},
      {"past the chip by wrapping round", {{"app", 1, 0, 0xFFFFF000, 0x2000, d}}, "component 0 reaches past the chip"},
      {"two overlapping", {{"app", 1, 0, 0x300000, 0x2000, d}, {"res", 1, 0, 0x301FFF, 0x2000, d}},
       "component 1 overlaps component 0"},
      {"the extractor overlapped", {{"app", 1, 0, 0x300000, 0x2000, d}, {"x", 1, 0, 0x215000, 0x2000, d},
                                    {"res", 1, 0, 0x216000, 0x2000, d}},
       "component 2 reaches the extractor area"},
      {"a DCT of two copies", {{"dct", 2, 0, 0x20D000, 0x8000, Pattern(0x8000, 32)}},
       "component 0 DCT is not 16384 bytes"},
      {"a DCT short of a copy", {{"dct", 2, 0, 0x20D000, 0x4000, Pattern(0x3FFF, 33)}},
       "component 0 DCT is not 16384 bytes"},
      {"two DCTs", {{"dct", 2, 0, 0x20D000, 0x4000, dct}, {"dct2", 2, 0, 0x211000, 0x4000, dct}},
       "component 1 is a second DCT"},
      {"a compressed one", {{"app", 1, 0, 0x300000, 0x2000, d}, {"packed", 1, 2, 0x310000, 0x2000, d}},
       "component 1 GZIP compression unsupported"},
      {"an empty one anywhere", {{"app", 1, 0, 0x300000, 0x2000, d}, {"none", 1, 0, 0x100000, 0, {}}}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ImageRecipe recipe;
    recipe.components = c.components;
    Put(kStaging, BuildImage(recipe));
    const char* reason = nullptr;
    // A reason in the table means refusal, so the expected result follows from it and the two
    // cannot disagree.
    const ExtractorResult expected = c.reason ? RESULT_ERROR : RESULT_OK;
    EXPECT_EQ(ota2_image_check_whole(OTA2_IMAGE_TYPE_STAGED, &reason), expected);
    // The same stored image goes through the validation too. Both must agree, otherwise an image
    // could pass one stage and be refused at the next.
    EXPECT_EQ(ota2_image_validate(OTA2_IMAGE_TYPE_STAGED), expected);
    if (c.reason) {
      ASSERT_NE(reason, nullptr);
      EXPECT_STREQ(reason, c.reason);
      // The validation has no reason argument; it prints the same text as a diagnostic behind its
      // own name.
      EXPECT_TRUE(Diagnosed(std::string("ota2_image_validate() ") + c.reason + "\r\n"));
    }
  }
  // The factory image, written when the device was made, may give its
  // extractor more room; the update's own claim never shrinks it.
  ImageRecipe factory;
  factory.factory = true;
  // A room of 0x20000 reaches from 0x215000 to 0x235000, twice as far as the 0x10000 kept in the
  // rows above.
  factory.components = {{"extractor", 1, 0, 0x215000, 0x20000, Pattern(0x800, 35)}};
  Put(kFactory, BuildImage(factory));
  // 0x234000 is the last sector inside the factory extractor's room and 0x235000 the first one
  // after it.
  for (const auto& [dest, taken] : {std::pair{0x234000u, false}, std::pair{0x235000u, true}}) {
    SCOPED_TRACE(dest);
    ImageRecipe update;
    // The update claims only 0x1000 for its extractor. If that claim counted, 0x234000 would be
    // free and the first pass would succeed.
    update.components = {{"extractor", 1, 0, 0x215000, 0x1000, Pattern(0x800, 36)}, {"app", 1, 0, dest, 0x1000, Pattern(0x1000, 37)}};
    Put(kStaging, BuildImage(update));
    const char* reason = nullptr;
    EXPECT_EQ(ota2_image_check_whole(OTA2_IMAGE_TYPE_STAGED, &reason), taken ? RESULT_OK : RESULT_ERROR);
    if (!taken) {
      EXPECT_STREQ(reason, "component 1 reaches the extractor area");
    }
  }
}

TEST_F(Ota2ImageTest, TheWholeImageCheckNamesWhyItRefuses) {
  // As in the validation table, but with a reason string handed back to the caller in place of a
  // printed line.
  struct Case {
    const char* what;
    ImageRecipe recipe;
    bool at_factory;
    void (*mutate)(Bytes*);
    ExtractorResult result;
    const char* reason;
  };
  const auto base = [](auto f) {
    ImageRecipe s;
    s.components = TwoComponents();
    f(&s);
    return s;
  };
  const auto none = [](ImageRecipe*) {};
  // The whole-image check ignores the status and insists that the byte count equals the image
  // size: one less and one more are both incomplete. It also checks the data CRC of the
  // components, hence the rows that flip a single bit in the first byte, the last byte and one
  // 4096 bytes into a component.
  const Case cases[] = {
      {"whole", base(none), false, nullptr, RESULT_OK, nullptr},
      {"whole factory image", base([](ImageRecipe* s) { s->factory = true; }), true, nullptr, RESULT_OK, nullptr},
      {"the status is not looked at", base([](ImageRecipe* s) { s->status = 2; }), false, nullptr, RESULT_OK,
       nullptr},
      {"not an image", base(none), false, [](Bytes* b) { (*b)[45] = 'X'; }, RESULT_ERROR, "not an OTA2 image"},
      {"format version 3", base([](ImageRecipe* s) { s->version = 3; }), false, nullptr, RESULT_ERROR,
       "format version 3"},
      {"another platform", base([](ImageRecipe* s) { s->platform = "SENSOR_HW24_EVAL"; }), false, nullptr,
       RESULT_UNSUPPORTED, "image for another platform"},
      {"nine components", base([](ImageRecipe* s) { s->component_count = 9; }), false, nullptr, RESULT_ERROR,
       "component count 9"},
      {"one byte short", base(none), false, [](Bytes* b) { testing_support::SetBe32(b, 40, b->size() - 1); },
       RESULT_ERROR, "image incomplete"},
      {"one byte more than its size", base(none), false,
       [](Bytes* b) { testing_support::SetBe32(b, 40, b->size() + 1); }, RESULT_ERROR, "image incomplete"},
      {"still downloading, headers not in", base([](ImageRecipe* s) { s->status = 1, s->bytes_received = 100; }),
       false, nullptr, RESULT_ERROR, "image incomplete"},
      {"larger than the staging area", base(none), false,
       [](Bytes* b) {
         // Image size at offset 122 and bytes received at 40 get the same value, one more than the
         // area. If they differed, the image would be refused as incomplete before its size was
         // compared with the area.
         testing_support::SetBe32(b, 122, 0x1F0001);
         testing_support::SetBe32(b, 40, 0x1F0001);
       },
       RESULT_ERROR, "image larger than its area"},
      {"header CRC", base([](ImageRecipe* s) { s->corrupt_crc = true; }), false, nullptr, RESULT_ERROR,
       "header CRC mismatch"},
      {"larger than its room", base([](ImageRecipe* s) { s->components[0].room = 4999; }), false, nullptr,
       RESULT_ERROR, "component 0 larger than its room"},
      {"data past the image", base([](ImageRecipe* s) { s->components[1].src_off = 5001; }), false, nullptr,
       RESULT_ERROR, "component 1 data outside the image"},
      {"first data byte", base(none), false, [](Bytes* b) { (*b)[testing_support::DataStart(*b)] ^= 1; },
       RESULT_ERROR, "component 0 data CRC mismatch"},
      {"last data byte", base(none), false, [](Bytes* b) { b->back() ^= 0x80; }, RESULT_ERROR,
       "component 1 data CRC mismatch"},
      {"a byte of the factory image's data", base([](ImageRecipe* s) { s->factory = true; }), true,
       [](Bytes* b) { (*b)[testing_support::DataStart(*b) + 4096] ^= 4; }, RESULT_ERROR,
       "component 0 data CRC mismatch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes image = BuildImage(c.recipe);
    if (c.mutate) c.mutate(&image);
    Put(c.at_factory ? kFactory : kStaging, image);
    // Starts as null for a row, so a reason left by the row before cannot satisfy the check, and a
    // passing image must leave it null.
    const char* reason = nullptr;
    // Counted after the image is stored, so the comparison covers the check alone.
    const uint64_t ops = world.flash.operations();
    EXPECT_EQ(ota2_image_check_whole(c.at_factory ? OTA2_IMAGE_TYPE_FACTORY : OTA2_IMAGE_TYPE_STAGED, &reason),
              c.result);
    EXPECT_EQ(world.flash.operations(), ops);  // only reads
    if (c.reason) {
      ASSERT_NE(reason, nullptr);
      EXPECT_STREQ(reason, c.reason);
    } else {
      EXPECT_EQ(reason, nullptr);
    }
  }
  // A factory image may fill its area up to the Saved DCT, and no more.
  ImageRecipe big;
  big.factory = true;
  // The room of 0x200000 is larger than the data will be, and the destination range ends at
  // 0x500000, below staging. Only the size of the area can refuse this image.
  big.components = {{"app", 1, 0, 0x300000, 0x200000, Bytes(0x100, 0x5A)}};
  // Measured from a small build first; the data is then sized so that headers and data together
  // are exactly 0x200000 bytes.
  const uint32_t headers = testing_support::DataStart(BuildImage(big));
  big.components[0].data.resize(0x200000 - headers, 0x5A);
  Bytes image = BuildImage(big);
  ASSERT_EQ(image.size(), 0x200000u);
  Put(kFactory, image);
  // The reason pointer may be null when the caller wants just the result.
  EXPECT_EQ(ota2_image_check_whole(OTA2_IMAGE_TYPE_FACTORY, nullptr), RESULT_OK);
  // One more byte makes the image 0x200001 long while the component still fits its room, so the
  // reason must be the area.
  big.components[0].data.push_back(0x5A);
  Put(kFactory, BuildImage(big));
  const char* reason = nullptr;
  EXPECT_EQ(ota2_image_check_whole(OTA2_IMAGE_TYPE_FACTORY, &reason), RESULT_ERROR);
  EXPECT_STREQ(reason, "image larger than its area");
  // A type without an area has no header to read, and the whole-image check reports that as
  // RESULT_ERROR with a reason.
  EXPECT_EQ(ota2_image_check_whole(OTA2_IMAGE_TYPE_NONE, &reason), RESULT_ERROR);
  EXPECT_STREQ(reason, "header unreadable");
}

}  // namespace
