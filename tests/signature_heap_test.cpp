// What a signature check asks of mbedTLS's allocator. Built with a buffer
// allocator the library takes its big numbers from the extractor's fixed
// arena; here (a library built with the C heap) the test binary stands in
// for calloc and free and measures the most a verification holds at once,
// so the arena is known to be large enough.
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

TEST_F(SignatureHeapTest, AVerificationFitsTheArenaWithRoomToSpare) {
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
  g_probe.on = false;
  ota2_signature_use_key(nullptr, 0);

  ASSERT_EQ(result, RESULT_OK) << reason;
  ASSERT_FALSE(g_probe.overflow);
  EXPECT_GT(g_probe.calls, 0u) << "the library took no memory: the probe measures nothing";
  EXPECT_EQ(g_probe.live_blocks, 0u) << "a verification left memory taken";
  // A buffer allocator adds a header of eight words to each block (32
  // bytes on the chip); half the arena stays free for its fragmentation.
  const size_t need = g_probe.peak_bytes + g_probe.peak_blocks * 32;
  EXPECT_LE(need, kOta2SignatureArenaSize / 2)
      << "peak " << g_probe.peak_bytes << " bytes in " << g_probe.peak_blocks << " blocks";
  RecordProperty("peak_bytes", static_cast<int>(g_probe.peak_bytes));
  RecordProperty("peak_blocks", static_cast<int>(g_probe.peak_blocks));
  printf("verification: %zu allocations, at most %zu bytes in %zu blocks at once\n",
         g_probe.calls, g_probe.peak_bytes, g_probe.peak_blocks);
}

}  // namespace
