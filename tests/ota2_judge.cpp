// The device's verdict on OTA2 image files, for the tests that hold the host
// tools to it: each file goes through the extractor's own code on a
// simulated device with erased flash, and one line per file says
// "FILE: ok" or "FILE: refused: REASON".
//
//   ota2_judge [--factory] [--key PEM_FILE] FILE...
//
// An update image (the default) is uploaded as the upgrade page sends it,
// in 1024-byte chunks, and taken as the upload's end takes it; then the
// staged extraction's check judges it. A factory image (--factory) is
// written into the factory area as the device is made, and the factory
// reset's check judges it. With --key the extractor holds that public key.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "ota2/ota2_extract.h"
#include "ota2/ota2_image.h"
#include "ota2/ota2_signature.h"
#include "softap/softap_server.h"
#include "world.h"

namespace {

using Bytes = std::vector<uint8_t>;

bool ReadFile(const std::string& path, Bytes* out) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  out->assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  return true;
}

// Erases the sectors of [at, at + len).
void Erase(sim::SerialFlash& flash, uint32_t at, uint32_t len) {
  for (uint32_t s = at & ~0xFFFu; s < at + len; s += 4096) flash.EraseSector(s);
}

const char* JudgeUpdate(const Bytes& file) {
  const UpgradeStore& store = softap_upgrade_store();
  const char* reason = nullptr;
  if (file.empty()) return "no image was received";
  for (size_t at = 0; at < file.size(); at += 1024) {
    const uint32_t n = static_cast<uint32_t>(std::min<size_t>(1024, file.size() - at));
    reason = "the chunk was not stored";
    if (store.write(store.ctx, file.data() + at, static_cast<uint32_t>(at), n, &reason) != 0) return reason;
  }
  reason = "the image was not taken";
  if (store.finish(store.ctx, &reason) != 0) return reason;
  reason = nullptr;
  if (ota2_extract_check(OTA2_IMAGE_TYPE_STAGED_KEEP_EXTRACTOR, &reason) != RESULT_OK) return reason;
  return nullptr;
}

const char* JudgeFactory(sim::SerialFlash& flash, const Bytes& file) {
  const size_t n = std::min<size_t>(file.size(), kFactoryAreaSize);
  for (size_t at = 0; at < n; at += 4096) {
    flash.Program(static_cast<uint32_t>(kFactoryArea + at), file.data() + at, std::min<size_t>(4096, n - at));
  }
  const char* reason = nullptr;
  if (ota2_extract_check(OTA2_IMAGE_TYPE_FACTORY, &reason) != RESULT_OK) return reason;
  return nullptr;
}

int Usage() {
  fprintf(stderr, "usage: ota2_judge [--factory] [--key PEM_FILE] FILE...\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  bool factory = false;
  std::string key;
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--factory") {
      factory = true;
    } else if (a == "--key" && i + 1 < argc) {
      Bytes pem;
      if (!ReadFile(argv[++i], &pem)) {
        fprintf(stderr, "ota2_judge: cannot read %s\n", argv[i]);
        return 3;
      }
      key.assign(pem.begin(), pem.end());
    } else if (a.rfind("--", 0) == 0) {
      return Usage();
    } else {
      files.push_back(a);
    }
  }
  if (files.empty()) return Usage();
  std::string scratch = (std::filesystem::temp_directory_path() / "ota2-judge-XXXXXX").string();
  const char* dir = mkdtemp(scratch.data());
  if (dir == nullptr) {
    fprintf(stderr, "ota2_judge: no scratch folder\n");
    return 1;
  }
  int status = 0;
  {
    sim::ExtractorWorld world;
    world.flash.SetFile(std::string(dir) + "/flash.bin");
    world.console.initialised = true;
    sim::SetExtractorCurrent(&world);
    if (!key.empty()) ota2_signature_use_key(key.data(), key.size());
    for (const std::string& path : files) {
      Bytes file;
      if (!ReadFile(path, &file)) {
        fprintf(stderr, "ota2_judge: cannot read %s\n", path.c_str());
        status = 3;
        continue;
      }
      Erase(world.flash, kFactoryArea, kFactoryAreaSize);
      Erase(world.flash, kStagingArea, kStagingAreaSize);
      const char* reason = factory ? JudgeFactory(world.flash, file) : JudgeUpdate(file);
      if (reason == nullptr) {
        printf("%s: ok\n", path.c_str());
      } else {
        printf("%s: refused: %s\n", path.c_str(), reason);
      }
    }
    sim::SetExtractorCurrent(nullptr);
  }
  std::filesystem::remove_all(dir);
  return status;
}
