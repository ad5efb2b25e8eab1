// Test helpers for the extractor: OTA2 images and DCT copies built here from
// the formats (not with the firmware's own code), and a simulated device on
// which firmware operations are called directly.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "runner.h"
#include "test_files.h"
#include "world.h"

namespace testing_support {

using Bytes = std::vector<uint8_t>;

// Flash addresses the tests use.
constexpr uint32_t kFactory = 0x008000;
constexpr uint32_t kSavedDct = 0x208000;
constexpr uint32_t kCopyA = 0x20D000;
constexpr uint32_t kCopyB = 0x211000;
constexpr uint32_t kExtractor = 0x215000;
constexpr uint32_t kAppArea = 0x300000;
constexpr uint32_t kStaging = 0x600000;
constexpr uint32_t kFileStore = 0x7F0000;
constexpr uint32_t kDctSize = 0x4000;

// CRC-32, reflected 0xEDB88320, start 0xFFFFFFFF, no final complement.
uint32_t JamCrc(const uint8_t* p, size_t n, uint32_t crc = 0xFFFFFFFF);
Bytes Pattern(size_t n, uint8_t seed);

struct Component {
  std::string name;
  uint8_t type = 1;
  uint8_t comp = 0;
  uint32_t dest = 0;
  uint32_t room = 0;  // 0: the data's size
  Bytes data;
  int64_t src_off = -1;  // -1: where its data lies; else the header claims this
};

struct ImageRecipe {
  std::vector<Component> components;
  bool factory = false;
  uint16_t status = 4;
  std::string platform = "SENSOR_HW25_EVAL";
  uint16_t version = 1;
  // Applied to the header fields before the CRC is computed, so the image
  // stays self-consistent (unless after_crc is set).
  int16_t component_count = -1;  // -1: the number of components
  int64_t bytes_received = -1;   // -1: the image size
  bool corrupt_crc = false;
  uint16_t software_major = 2;
  uint16_t software_minor = 7;
  uint16_t sign_type = 0;
  Bytes signature = {};  // secure_signature, up to 64 bytes (the rest zero)
};
Bytes BuildImage(const ImageRecipe& recipe);
// The image of the recipe signed as the signing tool does it (sign_type 1,
// ECDSA P-256 over SHA-256 of the image with status, bytes_received,
// header_crc and secure_signature zero) with the private key in PEM.
Bytes BuildSignedImage(ImageRecipe recipe, const std::string& private_pem);
// Makes every component's data CRC and then the header CRC (of an update
// image) match the bytes again, where the component lies inside the image.
void FixCrcs(Bytes* image);
// The development image-signing key pair in the source tree, as PEM text.
std::string DevSigningKey();
std::string DevSigningPublicKey();
// The private key of a second P-256 key pair, unrelated to the development one.
std::string OtherSigningKey();
// The staged image a file name of cases::kImageCases stands for.
Bytes ImageFixture(const std::string& file);
// Byte offsets in a built image.
constexpr size_t kStatusAt = 38;
constexpr size_t kBytesReceivedAt = 40;
void SetBe16(Bytes* b, size_t at, uint16_t v);
void SetBe32(Bytes* b, size_t at, uint32_t v);
// Data of component i of a built image.
uint32_t DataStart(const Bytes& image);

// The installed-version record: two 4 KiB sectors of 16-byte entries at
// 0x7F4000 (sequence u32, major u16, minor u16, state: 1 known, 0 unknown;
// CRC-32 of those 9 bytes at 9..12; 13..14 erased; commit mark 0x00 at
// 15; big-endian; a sequence of 0xFFFFFFFF makes no entry).
constexpr uint32_t kInstalledRecord = 0x7F4000;
constexpr uint32_t kInstalledRecordSize = 0x2000;
// One entry as the format defines it (torn: its CRC off by one bit;
// marked: its commit mark programmed).
Bytes InstalledEntry(uint32_t seq, uint16_t major, uint16_t minor, bool known = true,
                     bool torn = false, bool marked = true);
// What the record's bytes say: "none", "unknown" or "major.minor".
std::string InstalledIn(const Bytes& record);

// A DCT copy: boot record, boot slot, soft-AP name, sequence; with a CRC
// that matches, or in the committed form (CRC word 0, initialised 1).
struct DctRecipe {
  uint8_t boot_type = 1;
  uint16_t count = 0;
  uint8_t force_reset = 0;
  uint8_t slot = 5;
  std::string ssid = {};
  uint32_t sequence = 1;
  uint32_t version = 900;
  bool committed_form = false;
  uint8_t fill = 0;  // the bytes that are nothing else
};
Bytes BuildDct(const DctRecipe& recipe);
// The same with a protected soft access point (WPA2 with a passphrase), so
// that the upgrade server may start.
Bytes DctWithAp(DctRecipe recipe);

// A simulated extractor device in a fresh state directory, current for the
// length of the test; the diagnostic channel is captured.
class ExtractorTest : public ::testing::Test {
 protected:
  sim::ExtractorWorld world;
  std::string dir;

  void SetUp() override;
  void TearDown() override;

  // Writes bytes as set-up (not counted as flash operations).
  void Put(uint32_t address, const Bytes& data);
  Bytes Get(uint32_t address, size_t len);
  // The console since the last call.
  std::string TakeConsole();
  // Diagnostic lines since the last call, without their time stamps.
  std::vector<std::string> TakeDiagnostics();
  // Whether a diagnostic line since the last take contains the text.
  bool Diagnosed(const std::string& text);
  uint8_t BootTypeInCopy(uint32_t base) { return Get(base + 0x1F26, 1)[0]; }
};

// Runs boots of the device in dir (the summaries go nowhere).
struct BootRun {
  bool ok = false;
  std::string error;
  std::string console;
  sim::ExtractorRun run;
};
BootRun RunBoots(const std::string& dir, int boots, uint64_t cut_at = 0,
                 sim::ExchangeSetting exchange = {});
// The same with every option of the run (state directory and boots
// included); the console and the summaries are taken as above.
BootRun RunBootsWith(sim::ExtractorRunOptions opt);

// One start of the extractor in a child process, cut off by a power cut once
// limit_ms of virtual time have passed (for a run that does not end by
// itself). From tool_at_ms on (0: never) the service exchange gives back
// tool, as a technician at the line would.
struct BoundedBoot {
  bool ok = false;
  std::string error;
  sim::WakeEnd end = sim::WakeEnd::kNone;
  std::string console;
};
// line: bytes a tool sends on the console meanwhile. fault: flash operations
// of one kind that fail (times of them from the at-th on; at 0: none).
struct FlashFault {
  sim::FlashOp op = sim::FlashOp::kRead;
  uint64_t at = 0;
  uint64_t times = 1;
};
BoundedBoot RunExtractorFor(const std::string& dir, uint64_t limit_ms, uint64_t tool_at_ms = 0,
                            sim::ExchangeSetting tool = {}, const std::vector<sim::TimedByte>& line = {},
                            FlashFault fault = {});

}  // namespace testing_support
