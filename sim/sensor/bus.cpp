/*
 * Carries out simulated I2C transfers, with injected faults tested before the device is reached.
 * Transfer picks the first condition that applies, derives the bus time from it, and logs the
 * outcome even when it fails. It needs both the initialised and configured flags, which Release
 * clears.
 */
#include "bus.h"

#include <algorithm>

namespace sim {

const char* I2cStatusName(I2cStatus status) {
  switch (status) {
    case I2cStatus::kAck: return "ack";
    case I2cStatus::kNack: return "nack";
    case I2cStatus::kTimeout: return "timeout";
    case I2cStatus::kBusStuck: return "bus-stuck";
    case I2cStatus::kNotReady: return "not-ready";
  }
  return "?";
}

// When two devices share an address, the one attached first answers.
I2cDevice* I2cBus::Find(uint8_t address) const {
  for (I2cDevice* d : devices) {
    if (d->Address() == address) return d;
  }
  return nullptr;
}

// An unset clock counts as 10 kHz. Five bytes at 100 kHz are 47 bits, or 470 us.
uint64_t I2cBus::ByteTimeUs(size_t bytes_on_wire) const {
  const uint64_t hz = frequency_hz ? frequency_hz : 10000;
  const uint64_t bits = 9 * bytes_on_wire + 2;  // 8 data + ack each, start, stop
  return bits * 1000000 / hz;
}

I2cStatus I2cBus::Transfer(uint64_t now_us, uint8_t address, bool write, uint8_t* data,
                           size_t len, uint32_t timeout_ms, uint64_t* duration_us) {
  I2cStatus status = I2cStatus::kAck;
  *duration_us = 0;
  I2cDevice* device = Find(address);
  // Tested first, so a transfer on a bus that is not ready takes no time and uses up none of the
  // counted time-outs.
  if (!initialised || !configured) {
    status = I2cStatus::kNotReady;
  } else if (stuck) {
    status = I2cStatus::kBusStuck;
    *duration_us = uint64_t{timeout_ms} * 1000;
  } else if (auto it = timeouts_left.find(address); it != timeouts_left.end() && it->second > 0) {
    // An address time-out is spent before register ones are looked at, and it counts even if no
    // device is attached there.
    if (--it->second == 0) timeouts_left.erase(it);
    status = I2cStatus::kTimeout;
    *duration_us = uint64_t{timeout_ms} * 1000;
  } else if (auto rt = write && len > 0 ? register_timeouts_left.find({address, data[0]})
                                        : register_timeouts_left.end();
             rt != register_timeouts_left.end() && rt->second > 0) {
    if (--rt->second == 0) register_timeouts_left.erase(rt);
    status = I2cStatus::kTimeout;
    *duration_us = uint64_t{timeout_ms} * 1000;
  } else if (device != nullptr && write && len > 0 && silent_registers.count({address, data[0]}) &&
             device->Answers(now_us) && !silent.count(address)) {
    status = I2cStatus::kNack;  // address acknowledged, register byte refused
    *duration_us = ByteTimeUs(2);
  } else if (device == nullptr || silent.count(address) || !device->Answers(now_us)) {
    status = I2cStatus::kNack;
    *duration_us = ByteTimeUs(1);
  } else {
    *duration_us = ByteTimeUs(len + 1);
    // A device acts on a write at its stop condition, and answers a read at
    // its address byte: a measurement started by a command runs from the end
    // of that command.
    const bool acked = write ? device->Write(now_us + *duration_us, data, len)
                             : device->Read(now_us, data, len);
    status = acked ? I2cStatus::kAck : I2cStatus::kNack;
  }
  // Covers every failed write to an attached device, including one its own Write refused.
  if (write && status != I2cStatus::kAck && device != nullptr) device->WriteFailed();
  I2cTransfer t{now_us, address, write, {}, status};
  // A failed read is logged without bytes, since its buffer holds nothing received.
  if (write || status == I2cStatus::kAck) t.bytes.assign(data, data + len);
  log.push_back(std::move(t));
  return status;
}

// Injected silences and time-outs, the attached devices and the log all survive.
void I2cBus::Release() {
  initialised = false;
  configured = false;
  stuck = false;
}

}  // namespace sim
