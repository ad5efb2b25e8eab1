/*
 * Runs one simulated device for the whole process and rewinds its flash between fuzz inputs from
 * copies held in memory: the state an input starts from, and the state the last write check
 * accepted. SetUpBootableDevice fills the flash and ends in KeepFlash, which must run before
 * RestoreFlash has anything to put back. An input then calls RestoreFlash, runs the firmware and
 * may call ExpectStagingWrites. The flash's operation counter links these steps: set-up writes are
 * taken out of it, so a changed value means the firmware erased or programmed something.
 */
#include "extractor_device.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "extractor_fixture.h"
#include "ota2/ota2_extract.h"
#include "ota2/ota2_file_store.h"
#include "ota2/ota2_image.h"

namespace fuzz {
namespace {

std::string g_dir;
std::vector<uint8_t> g_kept;
// What changed since the kept state: the sectors set up by PutFlash, and
// whether the firmware erased or programmed anything (then every sector is
// compared).
std::vector<uint32_t> g_put_sectors;
uint64_t g_kept_operations = 0;
// What the flash held at the last ExpectStagingWrites (the kept state plus
// what was allowed since), and the sectors where it differs from the kept
// state.
std::vector<uint8_t> g_seen;
std::vector<uint32_t> g_seen_sectors;
uint64_t g_seen_operations = 0;

// The error_code overload reports a failed removal instead of throwing while the process exits.
void RemoveDir() {
  std::error_code ec;
  if (!g_dir.empty()) std::filesystem::remove_all(g_dir, ec);
}

void Die(const char* what) {
  fprintf(stderr, "fuzz: %s\n", what);
  abort();
}

// Erases first because programming serial flash can only clear bits, not set them.
void WriteSector(sim::SerialFlash& flash, uint32_t sector, const uint8_t* bytes) {
  if (!flash.EraseSector(sector) || !flash.Program(sector, bytes, sim::SerialFlash::kSectorSize))
    Die("the simulated flash refused the set-up");
}

}  // namespace

sim::ExtractorWorld& ExtractorDevice() {
  static sim::ExtractorWorld* world = nullptr;
  if (!world) {
    const char* tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/fuzz-extractor-XXXXXX";
    if (!mkdtemp(pattern.data())) Die("no temporary folder for the flash image");
    g_dir = pattern;
    // Registered after g_dir was constructed, so it runs before that string is destroyed. An abort
    // skips exit handlers and leaves the folder behind.
    atexit(RemoveDir);
    world = new sim::ExtractorWorld();
    world->flash.SetFile(g_dir + "/flash.bin");
    std::string error;
    if (!world->flash.Open(&error)) Die(error.c_str());
    world->console.initialised = true;
    sim::SetExtractorCurrent(world);
  }
  // Runs on every call, also those made by the helpers below, so read the console text before
  // calling any of them.
  world->console_log.clear();
  return *world;
}

void PutFlash(uint32_t address, const uint8_t* data, size_t len) {
  sim::SerialFlash& flash = ExtractorDevice().flash;
  const sim::FlashCounts counts = flash.counts();
  size_t done = 0;
  while (done < len) {
    const uint32_t at = address + static_cast<uint32_t>(done);
    const uint32_t sector = at & ~(sim::SerialFlash::kSectorSize - 1);
    uint8_t buf[sim::SerialFlash::kSectorSize];
    memcpy(buf, flash.data() + sector, sizeof(buf));
    // Stops at the sector's end, and the bytes around the new data are kept from the copy in buf.
    // If sectors were 0x1000 bytes, 0x20 bytes at 0x1FF0 would go in as 0x10 at 0x1FF0 and 0x10 at
    // 0x2000.
    const size_t n = std::min<size_t>(len - done, sector + sizeof(buf) - at);
    memcpy(buf + (at - sector), data + done, n);
    WriteSector(flash, sector, buf);
    g_put_sectors.push_back(sector);
    done += n;
  }
  flash.set_counts(counts);
}

void KeepFlash() {
  const sim::SerialFlash& flash = ExtractorDevice().flash;
  g_kept.assign(flash.data(), flash.data() + sim::SerialFlash::kSize);
  g_seen = g_kept;
  g_seen_sectors.clear();
  g_put_sectors.clear();
  g_kept_operations = flash.operations();
  g_seen_operations = g_kept_operations;
}

void RestoreFlash() {
  sim::SerialFlash& flash = ExtractorDevice().flash;
  auto restore = [&](uint32_t s) {
    if (memcmp(flash.data() + s, g_kept.data() + s, sim::SerialFlash::kSectorSize) != 0)
      WriteSector(flash, s, g_kept.data() + s);
  };
  // Must be read before the restoring writes below, which move the counter themselves. Without
  // firmware writes only the sectors PutFlash touched can differ, which spares a comparison of the
  // whole flash.
  const bool firmware_wrote = flash.operations() != g_kept_operations;
  const sim::FlashCounts counts = flash.counts();
  if (firmware_wrote) {
    for (uint32_t s = 0; s < sim::SerialFlash::kSize; s += sim::SerialFlash::kSectorSize) restore(s);
  } else {
    for (uint32_t s : g_put_sectors) restore(s);
  }
  g_put_sectors.clear();
  flash.set_counts(counts);
  g_kept_operations = flash.operations();
  // g_seen differs from g_kept only in these sectors, so copying them back makes the two equal
  // again.
  for (uint32_t s : g_seen_sectors)
    memcpy(g_seen.data() + s, g_kept.data() + s, sim::SerialFlash::kSectorSize);
  g_seen_sectors.clear();
  g_seen_operations = g_kept_operations;
}

const uint8_t* KeptFlash() { return g_kept.data(); }

void SetUpBootableDevice(uint8_t boot_type, bool staging_left) {
  static bool done = false;
  // The first call decides the device for the process; later calls return here and their arguments
  // have no effect.
  if (done) return;
  done = true;
  using testing_support::Bytes;
  const Bytes dct = testing_support::BuildDct({.boot_type = boot_type, .sequence = 7});
  PutFlash(kDctCopyB, dct.data(), dct.size());
  const Bytes saved = testing_support::BuildDct({.boot_type = BOOT_IDLE, .sequence = 6});
  PutFlash(kSavedDct, saved.data(), saved.size());
  testing_support::ImageRecipe factory;
  factory.factory = true;
  factory.components = {{"app", 1, 0, 0x300000, 0, testing_support::Pattern(3000, 9)}};
  const Bytes image = testing_support::BuildImage(factory);
  PutFlash(kFactoryArea, image.data(), image.size());
  if (staging_left) {
    const Bytes left = testing_support::Pattern(3 * sim::SerialFlash::kSectorSize, 0x5c);
    PutFlash(kStagingArea, left.data(), left.size());
  }
  KeepFlash();
}

void ExpectStagingWrites(const std::vector<uint8_t>& image, unsigned allow, const char* who) {
  const sim::SerialFlash& flash = ExtractorDevice().flash;
  if (flash.operations() == g_seen_operations) return;  // nothing erased or programmed
  g_seen_operations = flash.operations();
  constexpr uint32_t kSector = sim::SerialFlash::kSectorSize;
  const uint8_t* now = flash.data();
  // The sectors a download of image.size() bytes reaches.
  const uint64_t reached_end = kStagingArea + (uint64_t{image.size()} + kSector - 1) / kSector * kSector;
  for (uint32_t s = 0; s < sim::SerialFlash::kSize; s += kSector) {
    if (memcmp(now + s, g_seen.data() + s, kSector) == 0) continue;
    const bool staging = s >= kStagingArea && s < kStagingArea + kStagingAreaSize;
    const bool allowed = (s >= kFileStore && (allow & kAllowFileStore)) ||
                         (s >= kDctCopyA && s < kDctCopyB + kDctCopySize && (allow & kAllowDctCopies));
    if (!staging && !allowed) {
      fprintf(stderr, "%s: a write outside the staging area (sector 0x%06x)\n", who,
              static_cast<unsigned>(s));
      abort();
    }
    // Skipped for sectors outside staging, which were judged as a whole above, and when
    // kAllowStaging accepts any content.
    for (uint32_t a = s; staging && !(allow & kAllowStaging) && a < s + kSector; ++a) {
      const uint32_t o = a - kStagingArea;
      const uint8_t b = now[a];
      // If sectors were 4096 bytes, a 5000-byte image would reach two of them, so a newly erased
      // byte passes up to offset 8191 and fails from 8192 on. With an empty image no newly erased
      // byte passes outside the header bytes 38 to 43.
      const bool ok = b == g_seen[a] || (b == 0xFF && a < reached_end) ||
                      (o < image.size() && b == image[o]) || (o >= 38 && o < 44);
      if (!ok) {
        fprintf(stderr, "%s: the staging area holds 0x%02x at offset 0x%06x, not what was downloaded\n",
                who, b, static_cast<unsigned>(o));
        abort();
      }
    }
    // The accepted sector becomes the baseline, so the next check in the same input judges only
    // later changes.
    memcpy(g_seen.data() + s, now + s, kSector);
    g_seen_sectors.push_back(s);
  }
}

}  // namespace fuzz
