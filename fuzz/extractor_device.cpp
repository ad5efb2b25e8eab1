#include "extractor_device.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace fuzz {
namespace {

std::string g_dir;
std::vector<uint8_t> g_kept;
// What changed since the kept state: the sectors set up by PutFlash, and
// whether the firmware erased or programmed anything (then every sector is
// compared).
std::vector<uint32_t> g_put_sectors;
uint64_t g_kept_operations = 0;

void RemoveDir() {
  std::error_code ec;
  if (!g_dir.empty()) std::filesystem::remove_all(g_dir, ec);
}

void Die(const char* what) {
  fprintf(stderr, "fuzz: %s\n", what);
  abort();
}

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
    atexit(RemoveDir);
    world = new sim::ExtractorWorld();
    world->flash.SetFile(g_dir + "/flash.bin");
    std::string error;
    if (!world->flash.Open(&error)) Die(error.c_str());
    world->console.initialised = true;
    sim::SetExtractorCurrent(world);
  }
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
  g_put_sectors.clear();
  g_kept_operations = flash.operations();
}

void RestoreFlash() {
  sim::SerialFlash& flash = ExtractorDevice().flash;
  auto restore = [&](uint32_t s) {
    if (memcmp(flash.data() + s, g_kept.data() + s, sim::SerialFlash::kSectorSize) != 0)
      WriteSector(flash, s, g_kept.data() + s);
  };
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
}

const uint8_t* KeptFlash() { return g_kept.data(); }

}  // namespace fuzz
