// Model of the climate sensor at 0x44: single-shot measurement command,
// a measurement time during which reads are not acknowledged, six result
// bytes with their CRC-8.
#pragma once

#include <cstdint>
#include <functional>

#include "bus.h"

namespace sim {

class Climate : public I2cDevice {
 public:
  static constexpr uint8_t kAddress = 0x44;

  bool present = true;
  uint16_t raw_t = 0x6666;    // about 25 C
  uint16_t raw_rh = 0x7333;   // about 45 %
  uint32_t measure_us = 2500; // single shot, low repeatability
  uint32_t measurements = 0;
  // Told of each measurement: when it starts and when it ends.
  std::function<void(uint64_t from_us, uint64_t to_us)> on_measure;

  uint8_t Address() const override { return kAddress; }
  bool Answers(uint64_t /*now_us*/) const override { return present; }
  bool Write(uint64_t now_us, const uint8_t* data, size_t len) override;
  bool Read(uint64_t now_us, uint8_t* out, size_t len) override;

  void SetCelsius(double t);
  void SetHumidity(double rh);
  static uint8_t Crc8(const uint8_t* data, size_t len);

 private:
  bool pending_ = false;
  uint64_t ready_at_us_ = 0;
};

}  // namespace sim
