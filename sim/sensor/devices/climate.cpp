/*
 * Simulates a sensor that is told to measure, stays busy for measure_us and then hands out one
 * result. Write starts the wait and Read ends it; the raw words are picked up at the read, not at
 * the command.
 */
#include "climate.h"

#include <algorithm>
#include <cmath>

namespace sim {

uint8_t Climate::Crc8(const uint8_t* data, size_t len) {
  uint8_t crc = 0xFF;
  for (size_t i = 0; i < len; ++i) {
    crc ^= data[i];
    for (int b = 0; b < 8; ++b) crc = static_cast<uint8_t>((crc & 0x80) ? (crc << 1) ^ 0x31 : crc << 1);
  }
  return crc;
}

void Climate::SetCelsius(double t) {
  // 25 C gives 70 * 65535 / 175 = 26214 = 0x6666; temperatures outside -45 to 130 C stick at the
  // ends of the range.
  raw_t = static_cast<uint16_t>(std::clamp(std::round((t + 45.0) * 65535.0 / 175.0), 0.0, 65535.0));
}

void Climate::SetHumidity(double rh) {
  raw_rh = static_cast<uint16_t>(std::clamp(std::round(rh * 65535.0 / 100.0), 0.0, 65535.0));
}

bool Climate::Write(uint64_t now_us, const uint8_t* data, size_t len) {
  if (len != 2 || data[0] != 0x24 || data[1] != 0x16) return false;
  // A command during a pending measurement restarts the wait.
  pending_ = true;
  ready_at_us_ = now_us + measure_us;
  ++measurements;
  if (on_measure) on_measure(now_us, ready_at_us_);
  return true;
}

bool Climate::Read(uint64_t now_us, uint8_t* out, size_t len) {
  if (!pending_ || now_us < ready_at_us_) return false;  // busy or nothing measured
  // A successful read uses the measurement up, so the next one needs a new command; a read that
  // comes too early leaves it pending.
  pending_ = false;
  uint8_t r[6] = {static_cast<uint8_t>(raw_t >> 8), static_cast<uint8_t>(raw_t), 0,
                  static_cast<uint8_t>(raw_rh >> 8), static_cast<uint8_t>(raw_rh), 0};
  r[2] = Crc8(r, 2);
  r[5] = Crc8(r + 3, 2);
  for (size_t i = 0; i < len; ++i) out[i] = i < 6 ? r[i] : 0xFF;
  return true;
}

}  // namespace sim
