#include "serial_tool.h"

namespace fuzz {
namespace {

constexpr uint8_t kAckByte = 0x01;
// Bytes handed to the line at a time: the line takes them one by one, and
// the simulator's scripted input is cheap only while it stays short.
constexpr size_t kPiece = 32;

struct Chunk {
  bool after_ack;
  uint32_t gap_ms;
  size_t begin, end;  // in g_bytes
};

// A released chunk's bytes still to go, from when on.
struct Pending {
  uint64_t t_us;
  size_t at, end;
};

std::vector<uint8_t> g_bytes;
std::vector<Chunk> g_chunks;
size_t g_next = 0;
uint64_t g_last_us = 0;
sim::CoreWorld* g_world = nullptr;
std::vector<Pending> g_pending;  // in time order
size_t g_pending_first = 0;
uint64_t g_generation = 0;       // a pump of an earlier script does nothing
bool g_pump_scheduled = false;

void SchedulePump(uint64_t t_us);

// Hands the due bytes to the simulator's scripted input, a piece at a time,
// in the order of the script.
void Pump(uint64_t generation) {
  if (generation != g_generation) return;
  g_pump_scheduled = false;
  sim::CoreWorld& w = *g_world;
  size_t n = 0;
  while (g_pending_first < g_pending.size() && n < kPiece) {
    Pending& p = g_pending[g_pending_first];
    if (p.t_us > w.now_us) break;
    for (; p.at < p.end && n < kPiece; ++p.at, ++n) w.console_rx.push_back({p.t_us, g_bytes[p.at]});
    if (p.at == p.end) ++g_pending_first;
  }
  if (g_pending_first == g_pending.size()) return;
  const uint64_t next = g_pending[g_pending_first].t_us;
  SchedulePump(next > w.now_us ? next : w.now_us + 1);
}

void SchedulePump(uint64_t t_us) {
  if (g_pump_scheduled) return;
  g_pump_scheduled = true;
  const uint64_t generation = g_generation;
  g_world->Schedule(t_us, [generation] { Pump(generation); });
}

// Releases the chunks that are due: those that follow the one before, and
// (acked) the next one waiting for an acknowledgement.
void Release(bool acked) {
  sim::CoreWorld& w = *g_world;
  while (g_next < g_chunks.size()) {
    const Chunk& c = g_chunks[g_next];
    if (c.after_ack && !acked) break;
    acked = false;
    const uint64_t from = c.after_ack && w.now_us > g_last_us ? w.now_us : g_last_us;
    g_last_us = from + uint64_t{c.gap_ms} * sim::kUsPerMs;
    if (c.end > c.begin) {
      g_pending.push_back({g_last_us, c.begin, c.end});
      if (g_pending_first + 1 == g_pending.size()) SchedulePump(g_last_us);
    }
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
  ++g_generation;
  g_pump_scheduled = false;
  g_pending.clear();
  g_pending_first = 0;
  w.on_console_tx = nullptr;
  w.console_rx.clear();
  w.console_receiver = sim::ConsoleReceiver{};
  g_chunks.clear();
  g_next = 0;
}

const std::vector<uint8_t>& SerialToolBytes() { return g_bytes; }

bool SerialToolBytesLost(const sim::CoreWorld& w) { return w.console_receiver.lost != 0; }

}  // namespace fuzz
