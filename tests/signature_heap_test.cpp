// Where a signature check takes its memory from. The firmware's mbedTLS is
// built as on the chip, with a buffer allocator over the extractor's fixed
// arena; the test binary stands in for calloc and free and sees every block
// anything in the process takes from the C heap during a verification.
#include <malloc.h>

#include <cstddef>
#include <cstdint>

#include "extractor_fixture.h"
#include "ota2/ota2_image.h"
#include "ota2/ota2_signature.h"

extern "C" void* __libc_calloc(size_t n, size_t size);
extern "C" void __libc_free(void* p);

namespace {

// Blocks taken while probing, and the most held at once.
struct Probe {
  bool on = false;
  void* block[512] = {};
  size_t size[512] = {};
  size_t live_bytes = 0;
  size_t live_blocks = 0;
  size_t peak_bytes = 0;
  size_t peak_blocks = 0;
  size_t calls = 0;
  bool overflow = false;
};
Probe g_probe;

}  // namespace

extern "C" void* calloc(size_t n, size_t size) {
  void* p = __libc_calloc(n, size);
  if (!g_probe.on || p == nullptr) return p;
  ++g_probe.calls;
  for (size_t i = 0; i < 512; ++i) {
    if (g_probe.block[i] == nullptr) {
      g_probe.block[i] = p;
      g_probe.size[i] = n * size;
      g_probe.live_bytes += n * size;
      ++g_probe.live_blocks;
      if (g_probe.live_bytes > g_probe.peak_bytes) g_probe.peak_bytes = g_probe.live_bytes;
      if (g_probe.live_blocks > g_probe.peak_blocks) g_probe.peak_blocks = g_probe.live_blocks;
      return p;
    }
  }
  g_probe.overflow = true;
  return p;
}

extern "C" void free(void* p) {
  if (g_probe.on && p != nullptr) {
    for (size_t i = 0; i < 512; ++i) {
      if (g_probe.block[i] == p) {
        g_probe.block[i] = nullptr;
        g_probe.live_bytes -= g_probe.size[i];
        --g_probe.live_blocks;
        break;
      }
    }
  }
  __libc_free(p);
}

namespace {

using testing_support::Bytes;

class SignatureHeapTest : public testing_support::ExtractorTest {};

TEST_F(SignatureHeapTest, AVerificationTakesItsMemoryFromTheArenaAndNoneFromTheHeap) {
  const std::string public_key = testing_support::DevSigningPublicKey();
  ota2_signature_use_key(public_key.c_str(), public_key.size() + 1);
  testing_support::ImageRecipe r;
  r.components = {{"app", 1, 0, testing_support::kAppArea, 0x100000,
                   testing_support::Pattern(9000, 3)}};
  r.status = 4;
  Bytes image = testing_support::BuildSignedImage(r, testing_support::DevSigningKey());
  Put(testing_support::kStaging, image);

  g_probe = Probe{};
  g_probe.on = true;
  const char* reason = "";
  const ExtractorResult result = ota2_image_check_whole(OTA2_IMAGE_TYPE_STAGED, &reason);
  // A second check after a refused one: the arena is whole again. (The
  // signature's first byte lies in the header, outside what is signed; the
  // header's CRC is made again.)
  constexpr size_t kSignatureByte = 58;
  image[kSignatureByte] ^= 0x01;
  testing_support::FixCrcs(&image);
  Put(testing_support::kStaging, image);
  const char* refused = "";
  const ExtractorResult broken = ota2_image_check_whole(OTA2_IMAGE_TYPE_STAGED, &refused);
  image[kSignatureByte] ^= 0x01;
  testing_support::FixCrcs(&image);
  Put(testing_support::kStaging, image);
  const char* again = "";
  const ExtractorResult second = ota2_image_check_whole(OTA2_IMAGE_TYPE_STAGED, &again);
  g_probe.on = false;
  ota2_signature_use_key(nullptr, 0);

  // The library's big numbers need memory: a verification that passes got
  // it, and not from the C heap, so from the arena.
  EXPECT_EQ(result, RESULT_OK) << reason;
  EXPECT_EQ(broken, RESULT_ERROR);
  EXPECT_STREQ(refused, "signature does not verify");
  EXPECT_EQ(second, RESULT_OK) << again;
  EXPECT_FALSE(g_probe.overflow);
  EXPECT_EQ(g_probe.calls, 0u) << "a verification took " << g_probe.peak_bytes
                               << " bytes at most from the C heap";
}

}  // namespace
