// Signed update images: with a key built in, a staged image (uploaded on the
// page, downloaded on the serial line, or found in the staging area) is
// extracted only when its signature verifies; without one, images are taken
// as before and the console says they were not checked.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <tuple>

#include "cases/image_cases.h"
#include "compute_cost.h"
#include "extractor_fixture.h"
#include "mbedtls/base64.h"
#include "ota2/ota2_extract.h"
#include "ota2/ota2_image.h"
#include "ota2/ota2_signature.h"

namespace {

using testing_support::Bytes;
using testing_support::DctWithAp;
using testing_support::BuildImage;
using testing_support::BuildSignedImage;
using testing_support::DevSigningKey;
using testing_support::DevSigningPublicKey;
using testing_support::ImageRecipe;
using testing_support::kAppArea;
using testing_support::kCopyA;
using testing_support::kFactory;
using testing_support::kStaging;
using testing_support::Pattern;
using testing_support::RunBootsWith;

class SignatureTest : public testing_support::ExtractorTest {
 protected:
  std::string public_key = DevSigningPublicKey();
  Bytes old_app = Pattern(5000, 40);
  Bytes new_app = Pattern(7000, 41);

  void SetUp() override {
    ExtractorTest::SetUp();
    ota2_signature_use_key(public_key.c_str(), public_key.size() + 1);
  }
  void TearDown() override {
    ota2_signature_use_key(nullptr, 0);
    ExtractorTest::TearDown();
  }

  ImageRecipe Recipe() const {
    ImageRecipe r;
    r.components = {{"app", 1, 0, kAppArea, 0x100000, new_app},
                    {"dct", 2, 0, kCopyA, testing_support::kDctSize,
                     DctWithAp({.boot_type = 1, .committed_form = true})}};
    return r;
  }
  // The update file as the image tool signs it: nothing received yet.
  Bytes File(ImageRecipe r, const std::string& key) const {
    r.status = 4;
    r.bytes_received = 0;
    return BuildSignedImage(r, key);
  }
  // The device with the old application, booting the given way.
  sim::ExtractorRunOptions Device(uint8_t boot_type, uint8_t slot = 5) {
    Put(kFactory, BuildImage({.components = {{"app", 1, 0, kAppArea, 0x100000, old_app}},
                              .factory = true}));
    Put(kCopyA, DctWithAp({.boot_type = boot_type, .slot = slot}));
    Put(kAppArea, old_app);
    sim::ExtractorRunOptions opt;
    opt.state_dir = dir;
    opt.boots = 6;
    return opt;
  }
  bool Holds(const Bytes& app) { return Get(kAppArea, app.size()) == app; }
  const char* Check() {
    const char* reason = "";
    return ota2_image_check_whole(OTA2_IMAGE_TYPE_STAGED, &reason) == RESULT_OK ? nullptr
                                                                               : reason;
  }
};

// The images and verdicts the unit program checks on the chip's core too
// (tests/target/units): the host and the chip must agree on each.
TEST_F(SignatureTest, TheWholeImageCasesTheChipRunsToo) {
  for (const cases::ImageCase& c : cases::kImageCases) {
    SCOPED_TRACE(std::string(c.file) + (c.key ? " with the key" : " without a key"));
    if (c.key) {
      ota2_signature_use_key(public_key.c_str(), public_key.size() + 1);
    } else {
      ota2_signature_use_key(nullptr, 0);
    }
    Put(kStaging, testing_support::ImageFixture(c.file));
    const char* reason = Check();
    EXPECT_STREQ(reason, c.reason);
  }
}

// The simulator charges the chip's compute time where the check does the
// work: every byte of the components' data through the CRC, and with a key
// the whole image through SHA-256 (read once more), one verification and a
// read of the version record's sector.
TEST_F(SignatureTest, TheCheckTakesTheChipsComputeTime) {
  const Bytes image = testing_support::ImageFixture("signed.img");
  Put(kStaging, image);
  auto elapsed_us = [&](bool key) {
    if (key) {
      ota2_signature_use_key(public_key.c_str(), public_key.size() + 1);
    } else {
      ota2_signature_use_key(nullptr, 0);
    }
    const uint64_t start = world.now_us;
    EXPECT_EQ(Check(), nullptr);
    return world.now_us - start;
  };
  const uint64_t unkeyed = elapsed_us(false);
  const uint64_t keyed = elapsed_us(true);
  EXPECT_EQ(world.sha256_bytes, image.size());
  EXPECT_EQ(world.verifications, 1);
  // Time is charged in whole microseconds a step: a sector read or computed.
  const uint64_t steps = 4 * (image.size() / kSflashSectorSize + 3);
  const uint64_t data = cases::kAppSize + cases::kResSize;
  EXPECT_GE(unkeyed, (data * sim::kFlashReadNsPerByte + sim::compute::Crc32Ns(data)) / 1000);
  // An update's check also reads the factory image's headers, for the room
  // of the extractor it holds.
  const uint64_t factory_headers = kOta2HeaderSize + kOta2MaxComponents * kOta2ComponentHeaderSize;
  EXPECT_LE(unkeyed, ((image.size() + factory_headers) * sim::kFlashReadNsPerByte +
                      sim::compute::Crc32Ns(data)) / 1000 + steps);
  const uint64_t signature_us = ((image.size() + kSflashSectorSize) * sim::kFlashReadNsPerByte +
                                 sim::compute::Sha256Ns(image.size()) +
                                 sim::compute::SignatureVerifyNs()) / 1000;
  EXPECT_NEAR(static_cast<double>(keyed - unkeyed), static_cast<double>(signature_us),
              static_cast<double>(steps));
  EXPECT_GT(sim::compute::SignatureVerifyNs(), 100'000'000u);  // the bulk of it, at any likely clock
}

// Every way a staged image reaches the device, and how its signature may
// be wrong.
enum class Path { kPage, kSerial, kStagingArea };
enum class Kind { kSigned, kAnotherKey, kSignType2, kUnsigned };

class SignedUpdateTest : public SignatureTest,
                         public ::testing::WithParamInterface<std::tuple<Kind, Path>> {
 protected:
  Bytes FileOf(Kind kind) const {
    const Bytes signed_file = File(Recipe(), DevSigningKey());
    ImageRecipe r = Recipe();
    r.status = 4;
    r.bytes_received = 0;
    switch (kind) {
      case Kind::kSigned: return signed_file;
      case Kind::kAnotherKey: return File(Recipe(), testing_support::OtherSigningKey());
      case Kind::kSignType2:
        // The signature of the signed file, under another kind.
        r.sign_type = 2;
        r.signature.assign(signed_file.begin() + 58, signed_file.begin() + 122);
        return BuildImage(r);
      case Kind::kUnsigned: return BuildImage(r);
    }
    return {};
  }
};

TEST_P(SignedUpdateTest, OnlyAnImageSignedWithTheKeyIsExtracted) {
  const auto [kind, path] = GetParam();
  const char* const kReasons[] = {nullptr, "signature does not verify", "unknown signature type",
                                  "image not signed"};
  const char* reason = kReasons[static_cast<int>(kind)];
  const Bytes file = FileOf(kind);
  sim::ExtractorRunOptions opt;
  switch (path) {
    case Path::kPage:
      opt = Device(BOOT_SOFTAP_UPDATE);
      opt.upload = file;
      break;
    case Path::kSerial:
      opt = Device(BOOT_IDLE, 2);  // the extractor starts and offers the exchange
      opt.serial_image = file;
      break;
    case Path::kStagingArea: {
      opt = Device(BOOT_EXTRACT_STAGED);
      Bytes staged = file;
      testing_support::SetBe16(&staged, testing_support::kStatusAt, STATUS_DOWNLOAD_COMPLETE);
      testing_support::SetBe32(&staged, testing_support::kBytesReceivedAt,
                               static_cast<uint32_t>(staged.size()));
      Put(kStaging, staged);
      break;
    }
  }
  const auto run = RunBootsWith(opt);
  ASSERT_TRUE(run.ok) << run.error << run.console;
  if (reason == nullptr) {
    EXPECT_TRUE(run.run.settled) << run.console;
    EXPECT_TRUE(Holds(new_app)) << run.console;
    EXPECT_EQ(run.console.find("refused"), std::string::npos) << run.console;
    // A transfer that ends says so, once; the key set by the test has no
    // built-in name.
    EXPECT_EQ(testing_support::Count(run.console, "Image signature verified\r\n"),
              path == Path::kStagingArea ? 0u : 1u)
        << run.console;
    return;
  }
  EXPECT_EQ(run.console.find("signature verified"), std::string::npos) << run.console;
  EXPECT_TRUE(Holds(old_app)) << run.console;
  const std::string line = path == Path::kStagingArea
                               ? std::string("Staged image refused: ") + reason
                               : std::string("Transfer failed: ") + reason;
  // What the header decides refuses a serial download with its first block.
  const std::string first_block = std::string(") 0: ") + reason + "\r\n";
  EXPECT_TRUE(run.console.find(line) != std::string::npos ||
              (path == Path::kSerial && run.console.find(first_block) != std::string::npos))
      << run.console;
  EXPECT_EQ(run.console.find("Extract the Factory Reset!"), std::string::npos) << run.console;
}

std::string CaseName(const ::testing::TestParamInfo<std::tuple<Kind, Path>>& info) {
  static const char* const kKinds[] = {"Signed", "AnotherKey", "SignType2", "Unsigned"};
  static const char* const kPaths[] = {"Page", "Serial", "StagingArea"};
  return std::string(kKinds[static_cast<int>(std::get<0>(info.param))]) + "_" +
         kPaths[static_cast<int>(std::get<1>(info.param))];
}

INSTANTIATE_TEST_SUITE_P(Paths, SignedUpdateTest,
                         ::testing::Combine(::testing::Values(Kind::kSigned, Kind::kAnotherKey,
                                                              Kind::kSignType2, Kind::kUnsigned),
                                            ::testing::Values(Path::kPage, Path::kSerial,
                                                              Path::kStagingArea)),
                         CaseName);

// Each byte the signature covers, changed on its own with every CRC made
// to match again, is refused; the fields the device rewrites are not signed.
TEST_F(SignatureTest, EveryByteInTheSignedRangesCountsAndOnlyThose) {
  ImageRecipe r = Recipe();
  r.components = {{"app", 1, 0, kAppArea, 0x100000, Pattern(300, 42)}};
  const Bytes image = BuildSignedImage(r, DevSigningKey());
  Put(kStaging, image);
  ASSERT_EQ(Check(), nullptr);
  const auto excluded = [](size_t at) {
    return (at >= 38 && at < 44) || (at >= 52 && at < 56) || (at >= 58 && at < 122);
  };
  size_t by_signature = 0;
  for (size_t at = 0; at < image.size(); ++at) {
    // The component CRC is made again from the data below.
    if (excluded(at) || (at >= 134 && at < 138)) continue;
    Bytes changed = image;
    changed[at] ^= 0x10;
    testing_support::FixCrcs(&changed);
    Put(kStaging, changed);
    const char* why = Check();
    ASSERT_NE(why, nullptr) << "byte " << at;
    if (strcmp(why, "signature does not verify") == 0) ++by_signature;
  }
  // The data, the padding and most header fields pass every other check.
  EXPECT_GT(by_signature, 300u);

  // Status and byte count as the device writes them while it takes the image.
  for (uint16_t status : {1, 4, 5, 6}) {
    Bytes staged = image;
    testing_support::SetBe16(&staged, testing_support::kStatusAt, status);
    Put(kStaging, staged);
    EXPECT_EQ(Check(), nullptr) << status;
  }
}

// The signing tool and the extractor agree on what is signed.
TEST_F(SignatureTest, AnImageSignedByTheImageToolVerifies) {
  const Bytes file = BuildImage(Recipe());
  const std::string in = dir + "/tool-in.img";
  const std::string out = dir + "/tool-out.img";
  FILE* f = fopen(in.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(fwrite(file.data(), 1, file.size(), f), file.size());
  fclose(f);
  const std::string command = "/usr/bin/python3 " CERT_DIR "/../ota2 sign " + in +
                              " --key " CERT_DIR "/image-signing-dev.pem -o " + out + " >/dev/null";
  ASSERT_EQ(std::system(command.c_str()), 0);
  const std::string signed_file = testing_support::ReadFile(out);
  Put(kStaging, Bytes(signed_file.begin(), signed_file.end()));
  EXPECT_EQ(Check(), nullptr);
}

TEST_F(SignatureTest, WithoutAKeyImagesAreTakenAndTheConsoleSaysSoOncePerUpdate) {
  ota2_signature_use_key("", 0);
  EXPECT_FALSE(ota2_signature_required());
  ImageRecipe unsigned_recipe = Recipe();
  unsigned_recipe.status = 4;
  unsigned_recipe.bytes_received = 0;
  sim::ExtractorRunOptions opt = Device(BOOT_SOFTAP_UPDATE);
  opt.upload = BuildImage(unsigned_recipe);
  const auto run = RunBootsWith(opt);
  ASSERT_TRUE(run.ok && run.run.settled) << run.error << run.console;
  EXPECT_TRUE(Holds(new_app));
  EXPECT_EQ(testing_support::Count(run.console, "signature was not checked"), 1u) << run.console;
}

TEST_F(SignatureTest, AKeyThatIsNoP256PublicKeyRefusesEveryImage) {
  Put(kStaging, BuildSignedImage(Recipe(), DevSigningKey()));
  ASSERT_EQ(Check(), nullptr);
  std::string broken = public_key;
  broken[40] = broken[40] == 'A' ? 'B' : 'A';
  // The development key's point under another algorithm identifier: the
  // curve's object identifier ends in 0x08 in place of 0x07.
  const std::string begin = "-----BEGIN PUBLIC KEY-----\n";
  const size_t body_end = public_key.find("-----END");
  std::string body = public_key.substr(begin.size(), body_end - begin.size());
  body.erase(std::remove(body.begin(), body.end(), '\n'), body.end());
  unsigned char der[128];
  size_t n = 0;
  ASSERT_EQ(mbedtls_base64_decode(der, sizeof(der), &n,
                                  reinterpret_cast<const unsigned char*>(body.data()), body.size()),
            0);
  ASSERT_EQ(n, 91u);
  ASSERT_EQ(der[25 - 3], 0x07);
  der[25 - 3] = 0x08;
  unsigned char text[160];
  size_t len = 0;
  ASSERT_EQ(mbedtls_base64_encode(text, sizeof(text), &len, der, n), 0);
  const std::string other_curve = begin + std::string(reinterpret_cast<char*>(text), len) +
                                  "\n-----END PUBLIC KEY-----\n";
  for (const std::string& key : {broken, std::string("-----BEGIN PUBLIC KEY-----\n"),
                                 DevSigningKey(), other_curve}) {
    ota2_signature_use_key(key.c_str(), key.size() + 1);
    EXPECT_STREQ(Check(), "the built-in key is unusable") << key;
  }
}

}  // namespace

namespace {

// A version-record slot as the flash holds it, 16 bytes: major, minor,
// CRC-32 of the four bytes (start 0xFFFFFFFF, no final complement),
// big-endian; the commit mark 0x00 (erased when not marked); 7 bytes erased.
Bytes Slot(uint16_t major, uint16_t minor, bool torn = false, bool marked = true) {
  Bytes s = {static_cast<uint8_t>(major >> 8), static_cast<uint8_t>(major),
             static_cast<uint8_t>(minor >> 8), static_cast<uint8_t>(minor)};
  const uint32_t crc = testing_support::JamCrc(s.data(), 4) ^ (torn ? 0x100u : 0u);
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<uint8_t>(crc >> (24 - 8 * i)));
  s.push_back(marked ? 0x00 : 0xFF);
  s.resize(16, 0xFF);
  return s;
}
constexpr uint32_t kVersionSector = 0x20C000;  // the sector after the Saved DCT

class DowngradeTest : public SignatureTest {
 protected:
  uint32_t Floor() {
    uint8_t buffer[4096];
    uint32_t v = 0;
    EXPECT_EQ(ota2_version_floor(buffer, sizeof buffer, &v), RESULT_OK);
    return v;
  }
  void Stage(uint16_t major, uint16_t minor) {
    ImageRecipe r = Recipe();
    r.software_major = major;
    r.software_minor = minor;
    Put(kStaging, BuildSignedImage(r, DevSigningKey()));
  }
};

TEST_F(DowngradeTest, AnImageBelowTheVersionLastExtractedIsRefusedUnlessAllowed) {
  Put(kVersionSector, Slot(3, 2));
  struct Case {
    uint16_t major, minor;
    bool allow;
    bool taken;
  } const cases[] = {
      {3, 1, false, false}, {2, 9, false, false}, {0, 0, false, false},
      {3, 2, false, true},  {3, 3, false, true},  {4, 0, false, true},
      {3, 1, true, true},   {1, 0, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.major) + "." + std::to_string(c.minor) +
                 (c.allow ? " allowed" : ""));
    ota2_signature_allow_downgrade(c.allow);
    Stage(c.major, c.minor);
    if (c.taken) {
      EXPECT_EQ(Check(), nullptr);
    } else {
      EXPECT_STREQ(Check(), "image older than the installed software");
    }
  }
}

TEST_F(DowngradeTest, AStagedExtractionRecordsItsVersionAndAnOlderOneIsThenRefused) {
  Put(kVersionSector, Slot(2, 5));
  sim::ExtractorRunOptions opt = Device(BOOT_EXTRACT_STAGED);
  ImageRecipe r = Recipe();
  r.software_major = 2;
  r.software_minor = 7;
  Bytes staged = BuildSignedImage(r, DevSigningKey());
  Put(kStaging, staged);
  auto run = RunBootsWith(opt);
  ASSERT_TRUE(run.ok && run.run.settled) << run.error << run.console;
  EXPECT_TRUE(Holds(new_app));
  EXPECT_EQ(Floor(), 2u << 16 | 7);
  EXPECT_EQ(Get(kVersionSector + 16, 16), Slot(2, 7));  // the next slot, the first one kept

  // The old image again (a replay): refused, the new application stays.
  r.software_minor = 6;
  r.components[0].data = old_app;
  Put(kStaging, BuildSignedImage(r, DevSigningKey()));
  BootRecord record{};
  ASSERT_EQ(ota2_read_boot_record(&record), RESULT_OK);
  record.boot_type = BOOT_EXTRACT_STAGED;
  ASSERT_EQ(ota2_write_boot_record(record), RESULT_OK);
  run = RunBootsWith(opt);
  ASSERT_TRUE(run.ok && run.run.settled) << run.error << run.console;
  EXPECT_TRUE(Holds(new_app));
  EXPECT_NE(run.console.find("Staged image refused: image older than the installed software"),
            std::string::npos)
      << run.console;
}

TEST_F(DowngradeTest, TheRecordTakesTheHighestSlotThatChecksAndOnlyEverProgramsAfterTheLast) {
  EXPECT_EQ(Floor(), 0u);  // erased: nothing recorded
  uint8_t buffer[4096];
  // Torn slots (that do not check) are passed over, wherever they lie; a
  // lower version is not written.
  // A slot that checks but carries no commit mark was cut before its mark:
  // it does not count either, whatever value it holds.
  Put(kVersionSector, Slot(1, 4));
  Put(kVersionSector + 16, Slot(9, 9, true));
  Put(kVersionSector + 32, Slot(8, 8, false, false));
  Put(kVersionSector + 48, Slot(1, 2));
  EXPECT_EQ(Floor(), 1u << 16 | 4);
  ASSERT_EQ(ota2_version_raise(1, 3, buffer, sizeof buffer), RESULT_OK);
  EXPECT_EQ(Get(kVersionSector + 64, 16), Bytes(16, 0xFF));
  ASSERT_EQ(ota2_version_raise(1, 5, buffer, sizeof buffer), RESULT_OK);
  EXPECT_EQ(Get(kVersionSector + 64, 16), Slot(1, 5));
  EXPECT_EQ(Floor(), 1u << 16 | 5);

  // A full record stays as it is.
  Bytes full;
  for (int i = 0; i < 256; ++i) {
    const Bytes s = Slot(2, static_cast<uint16_t>(i));
    full.insert(full.end(), s.begin(), s.end());
  }
  Put(kVersionSector, full);
  ASSERT_EQ(ota2_version_raise(7, 0, buffer, sizeof buffer), RESULT_OK);
  EXPECT_EQ(Get(kVersionSector, full.size()), full);
  EXPECT_EQ(Floor(), 2u << 16 | 255);

  // Without a key nothing is recorded.
  Put(kVersionSector, Bytes(4096, 0xFF));
  ota2_signature_use_key("", 0);
  ASSERT_EQ(ota2_version_raise(7, 0, buffer, sizeof buffer), RESULT_OK);
  EXPECT_EQ(Get(kVersionSector, 16), Bytes(16, 0xFF));
}

// A power cut during either program of a raise, torn every way the flash
// model draws: the version read afterwards is the one before or the new
// one, never a third; a cut during the slot leaves the one before; and the
// next raise counts.
TEST_F(DowngradeTest, ARaiseCutByAPowerFailureCountsOnlyOnceWhollyWritten) {
  uint8_t buffer[4096];
  world.flash.on_power_cut = [] {};  // the program reports failure instead of ending the run
  for (int program = 1; program <= 2; ++program) {
    for (uint64_t seed = 0; seed < 48; ++seed) {
      SCOPED_TRACE(testing::Message() << "program " << program << ", seed " << seed);
      Bytes record(4096, 0xFF);
      const Bytes first = Slot(1, 4);
      std::copy(first.begin(), first.end(), record.begin());
      Put(kVersionSector, record);
      world.flash.SetCutSeed(seed);
      world.flash.CutPowerAt(world.flash.operations() + program);
      EXPECT_EQ(ota2_version_raise(0x1234, 0x5678, buffer, sizeof buffer), RESULT_ERROR);
      world.flash.CutPowerAt(0);
      const uint32_t floor = Floor();
      if (program == 1) {
        EXPECT_EQ(floor, 1u << 16 | 4);
      } else {
        EXPECT_TRUE(floor == (1u << 16 | 4) || floor == (0x1234u << 16 | 0x5678)) << std::hex << floor;
      }
      ASSERT_EQ(ota2_version_raise(0x1234, 0x5679, buffer, sizeof buffer), RESULT_OK);
      EXPECT_EQ(Floor(), 0x1234u << 16 | 0x5679);
    }
  }
}

}  // namespace
