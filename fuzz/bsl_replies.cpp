// The co-processor update against a loader whose replies the input bends:
// for each reply the loader would send, the input keeps it, drops it,
// replaces it with its own bytes, flips a byte of it or cuts it short; it
// also picks a data frame that the loader answers as done but does not
// program. The image is a small one of its own (code and vectors).
// Oracle: an update that reports success left the loader's memory holding
// every byte of both segments; and every update ends with the co-processor
// out of its loader and the UART released.
#include <cstdlib>
#include <vector>

#include "input_reader.h"
#include "msp_if.h"
#include "sensor_board.h"

namespace {

uint8_t g_code[300];
uint8_t g_vectors[128];

bool Holds(const sim::BslLoader& bsl, const MspSegment& s) {
  for (size_t i = 0; i < s.length; ++i) {
    if (bsl.At(s.address + static_cast<uint32_t>(i)) != s.data[i]) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  sim::World& w = fuzz::SensorBoard();
  fuzz::InputReader in{data, size};
  for (size_t i = 0; i < sizeof(g_code); ++i) g_code[i] = static_cast<uint8_t>(i * 7 + 3);
  for (size_t i = 0; i < sizeof(g_vectors); ++i) g_vectors[i] = static_cast<uint8_t>(0x40 + i);
  const MspSegment code = {0xC200, g_code, sizeof(g_code)};
  const MspSegment vectors = {0xFF80, g_vectors, sizeof(g_vectors)};

  sim::BslLoader& bsl = w.bsl;
  // A part holding an old program, or an erased one.
  if (in.Take<uint8_t>() & 1) {
    bsl.Erase();
  } else {
    const uint8_t old[4] = {0, 10, 5, 3};
    bsl.InstallProgram(old);
  }
  const uint8_t ignored = in.Take<uint8_t>();
  bsl.fault = ignored < 16 ? sim::BslFault::kIgnoresWrite : sim::BslFault::kNone;
  bsl.fault_frame = ignored;
  bsl.requests.clear();
  bsl.reply_filter = [&in](std::vector<uint8_t>* reply) {
    const uint8_t how = in.Take<uint8_t>();
    switch (how % 8) {
      case 1:
        reply->clear();  // lost
        break;
      case 2: {
        const size_t n = in.Take<uint8_t>() % 72;
        reply->assign(n, 0);
        in.TakeBytes(reply->data(), n);
        break;
      }
      case 3:
        if (!reply->empty()) (*reply)[how / 8 % reply->size()] ^= static_cast<uint8_t>(1u << (how % 3));
        break;
      case 4:
        reply->resize(reply->size() * (how / 8) / 32);
        break;
      default:
        break;  // as the loader sends it
    }
  };
  const int32_t rc = UpdateMsp(code, vectors);
  bsl.reply_filter = nullptr;
  bsl.fault = sim::BslFault::kNone;
  if (rc == 0 && !(Holds(bsl, code) && Holds(bsl, vectors))) abort();
  if (bsl.active || w.coproc.in_bootloader || w.uart2.initialised) abort();
  // What is still queued on the line belongs to this input alone.
  w.Advance(5 * sim::kUsPerS);
  return 0;
}
