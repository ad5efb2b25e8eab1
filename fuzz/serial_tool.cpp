#include "serial_tool.h"

namespace fuzz {
namespace {

constexpr uint8_t kAckByte = 0x01;

struct Chunk {
  bool after_ack;
  uint32_t gap_ms;
  size_t begin, end;  // in g_bytes
};

std::vector<uint8_t> g_bytes;
std::vector<Chunk> g_chunks;
size_t g_next = 0;
uint64_t g_last_us = 0;
sim::CoreWorld* g_world = nullptr;

// Puts the chunks that are due on the line: those that follow the one
// before, and (acked) the next one waiting for an acknowledgement.
void Release(bool acked) {
  sim::CoreWorld& w = *g_world;
  while (g_next < g_chunks.size()) {
    const Chunk& c = g_chunks[g_next];
    if (c.after_ack && !acked) break;
    acked = false;
    const uint64_t from = c.after_ack && w.now_us > g_last_us ? w.now_us : g_last_us;
    g_last_us = from + uint64_t{c.gap_ms} * sim::kUsPerMs;
    for (size_t i = c.begin; i < c.end; ++i) w.console_rx.push_back({g_last_us, g_bytes[i]});
    ++g_next;
  }
}

}  // namespace

void StartSerialTool(sim::CoreWorld& w, InputReader& in, size_t max_chunk) {
  StopSerialTool(w);
  g_world = &w;
  g_bytes.clear();
  g_chunks.clear();
  while (in.size > 0) {
    const uint8_t control = in.Take<uint8_t>();
    const size_t len = in.Take<uint16_t>() % (max_chunk + 1);
    Chunk c{(control & 0x80) != 0, control & 0x7Fu, g_bytes.size(), 0};
    for (size_t i = 0; i < len && in.size > 0; ++i) g_bytes.push_back(in.Take<uint8_t>());
    c.end = g_bytes.size();
    g_chunks.push_back(c);
  }
  g_next = 0;
  g_last_us = w.now_us;
  w.on_console_tx = [](const uint8_t* data, size_t len) {
    if (len == 1 && data[0] == kAckByte) Release(true);
  };
  Release(false);
}

void StopSerialTool(sim::CoreWorld& w) {
  w.on_console_tx = nullptr;
  w.console_rx.clear();
  w.console_receiver = sim::ConsoleReceiver{};
  g_chunks.clear();
  g_next = 0;
}

const std::vector<uint8_t>& SerialToolBytes() { return g_bytes; }

bool SerialToolBytesLost(const sim::CoreWorld& w) { return w.console_receiver.lost != 0; }

}  // namespace fuzz
