/*
 * Plays the peer of the serial download by listening to what the device writes to its console and
 * queueing timed replies for it to receive. OnByte is a state machine fed one byte at a time: it
 * waits for the prompt, sends the sync byte, then the command with the image size, then one block
 * per acknowledgement.
 */
#include "service_tool.h"

#include <memory>
#include <string>

namespace sim {

namespace {

constexpr uint8_t kSync = 0x55;
constexpr uint8_t kAck = 0x01;
constexpr uint8_t kFail = 0xF1;
constexpr uint8_t kFirmwareCommand = 4;
constexpr uint32_t kBlockLead = 3;
// The lead counts towards the 4096 bytes of a block, which leaves 4093 for the image.
constexpr uint32_t kBlockPayload = 4096 - kBlockLead;
// How long the tool takes to answer what it has seen.
constexpr uint64_t kTurnaroundUs = 2 * kUsPerMs;

struct Tool {
  enum class Step : uint8_t { kPrompt, kSyncAck, kBlockAck, kDone } step = Step::kPrompt;
  std::vector<uint8_t> image;
  uint32_t sent = 0;  // image bytes sent in blocks
  std::string seen;   // console text while waiting for the prompt
};

void Send(ExtractorWorld& w, const std::vector<uint8_t>& bytes) {
  uint64_t t = w.now_us + kTurnaroundUs;
  // Keeps the queue in time order: a reply due at 3000 us behind a byte queued for 3500 us also
  // arrives at 3500.
  if (!w.console_rx.empty() && w.console_rx.back().t_us > t) t = w.console_rx.back().t_us;
  for (uint8_t b : bytes) w.console_rx.push_back({t, b});
}

void OnByte(ExtractorWorld& w, Tool& tool, uint8_t byte) {
  switch (tool.step) {
    case Tool::Step::kPrompt:
      tool.seen.push_back(static_cast<char>(byte));
      // Searching the collected text finds the prompt even after other output or split over
      // several writes.
      if (tool.seen.find("Sync\n") == std::string::npos) return;
      Send(w, {kSync});
      tool.step = Tool::Step::kSyncAck;
      return;
    case Tool::Step::kSyncAck: {
      if (byte != kAck) break;
      const uint32_t n = static_cast<uint32_t>(tool.image.size());
      Send(w, {kFirmwareCommand, 0, 0, 0, static_cast<uint8_t>(n >> 24),
               static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 8),
               static_cast<uint8_t>(n)});
      tool.step = Tool::Step::kBlockAck;
      return;
    }
    case Tool::Step::kBlockAck: {
      if (byte != kAck) break;
      if (tool.sent >= tool.image.size()) {  // the acknowledgement of the whole image
        tool.step = Tool::Step::kDone;
        return;
      }
      const uint32_t left = static_cast<uint32_t>(tool.image.size()) - tool.sent;
      // The last block is sent short, without padding: 5000 bytes go out as 4093 and 907, and the
      // next acknowledgement ends the download.
      const uint32_t n = left < kBlockPayload ? left : kBlockPayload;
      std::vector<uint8_t> block = {0xA0, 0xA1, 0xA2};
      block.insert(block.end(), tool.image.begin() + tool.sent, tool.image.begin() + tool.sent + n);
      tool.sent += n;
      Send(w, block);
      return;
    }
    case Tool::Step::kDone: return;
  }
  // Reached from the two acknowledgement steps only; a byte that is neither acknowledgement nor
  // failure is ignored.
  if (byte == kFail) tool.step = Tool::Step::kDone;
}

}  // namespace

void AttachServiceTool(ExtractorWorld& w, const std::vector<uint8_t>& image) {
  // Shared ownership keeps the tool alive as long as the callback; the world is held by reference
  // and must outlive it.
  auto tool = std::make_shared<Tool>();
  tool->image = image;
  w.on_console_tx = [&w, tool](const uint8_t* data, size_t len) {
    for (size_t i = 0; i < len; ++i) OnByte(w, *tool, data[i]);
  };
}

}  // namespace sim
