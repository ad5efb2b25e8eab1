// OTA2 validation and extraction over the simulated flash: the input is the
// staged image, put into the staging area of a device whose DCT copy B is
// current (boot type 3, extract the staged image) and whose factory area and
// Saved DCT hold images of their own. Built twice: fuzz_ota2_image checks
// validation, fuzz_ota2_extract (OTA2_EXTRACT) extracts what it takes too.
// Oracle: validation only reads and names the reason of a refusal; an image
// that validation and the whole-image check both take is extracted, and
// extraction writes nothing outside the application areas (extractor area to
// staging area), the current DCT copy stays as it was and a DCT copy is
// current afterwards (the device boots).
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "extractor_device.h"
#include "ota2/ota2_extract.h"
#include "ota2/ota2_image.h"
#include "platform/platform.h"

namespace {

#ifdef OTA2_EXTRACT
constexpr bool kExtract = true;
#else
constexpr bool kExtract = false;
#endif
constexpr uint32_t kAppAreasStart = kExtractorArea;
constexpr uint32_t kAppAreasEnd = kStagingArea;

void Fail(const char* what, uint32_t sector) {
  fprintf(stderr, "extraction: %s (sector 0x%06x)\n", what, static_cast<unsigned>(sector));
  abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kStagingAreaSize) return -1;
  sim::ExtractorWorld& world = fuzz::ExtractorDevice();
  fuzz::SetUpBootableDevice(BOOT_EXTRACT_STAGED, false);
  fuzz::RestoreFlash();
  // Staging holds the input, erased flash after it.
  fuzz::PutFlash(kStagingArea, data, size);

  const uint64_t ops = world.flash.operations();
  const ExtractorResult valid = ota2_image_validate(OTA2_IMAGE_TYPE_STAGED);
  const char* reason = nullptr;
  const ExtractorResult whole = ota2_image_check_whole(OTA2_IMAGE_TYPE_STAGED, &reason);
  if (world.flash.operations() != ops) Fail("validation wrote to the flash", kStagingArea);
  if (whole != RESULT_OK && reason == nullptr) Fail("a refusal without its reason", kStagingArea);
  if (!kExtract || valid != RESULT_OK || whole != RESULT_OK) return 0;

  ota2_extract(OTA2_IMAGE_TYPE_STAGED);
  const uint8_t* kept = fuzz::KeptFlash();
  const uint8_t* now = world.flash.data();
  const uint32_t sector_size = sim::SerialFlash::kSectorSize;
  for (uint32_t s = 0; s < sim::SerialFlash::kSize; s += sector_size) {
    if (s >= kStagingArea && s < kStagingArea + sector_size) continue;  // the staged header's status
    const bool same = memcmp(now + s, s >= kStagingArea && s < kStagingArea + size + sector_size
                                          ? now + s  // the staged image itself
                                          : kept + s,
                             sector_size) == 0;
    if (same) continue;
    if (s >= kAppAreasStart && s < kAppAreasEnd) continue;
    if (s >= kDctCopyA && s < kDctCopyB) continue;  // the copy that is not current
    Fail("a write outside the application areas", s);
  }
  if (memcmp(now + kDctCopyB, kept + kDctCopyB, kDctCopyB - kDctCopyA) != 0)
    Fail("the current DCT copy changed", kDctCopyB);
  if (world.dct.CurrentCopy() < 0) Fail("no DCT copy is valid after the extraction", kDctCopyA);
  return 0;
}
