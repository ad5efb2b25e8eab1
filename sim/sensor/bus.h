// The simulated I2C bus: devices attach by address; every transfer costs
// bus time at the configured clock and lands in the transfer log. Faults can
// be injected: a silent device, time-outs, a bus stuck until it is reset, and
// faults aimed at one register (writes whose first byte is that register).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <utility>
#include <vector>

namespace sim {

class I2cDevice {
 public:
  virtual ~I2cDevice() = default;
  virtual uint8_t Address() const = 0;
  // Powered, out of reset and ready to acknowledge its address.
  virtual bool Answers(uint64_t now_us) const = 0;
  // false = the device did not acknowledge. A write is seen at the end of
  // its transfer, a read at its start.
  virtual bool Write(uint64_t now_us, const uint8_t* data, size_t len) = 0;
  virtual bool Read(uint64_t now_us, uint8_t* out, size_t len) = 0;
  // A write addressed to the device broke off (not acknowledged or timed
  // out) before the device took it in.
  virtual void WriteFailed() {}
};

enum class I2cStatus { kAck, kNack, kTimeout, kBusStuck, kNotReady };
const char* I2cStatusName(I2cStatus status);

struct I2cTransfer {
  uint64_t t_us;
  uint8_t address;
  bool write;
  std::vector<uint8_t> bytes;  // sent, or received on an acknowledged read
  I2cStatus status;
};

class I2cBus {
 public:
  bool initialised = false;
  bool configured = false;
  uint32_t frequency_hz = 0;
  // What configuring the master returns; the real HAL answers 10 kHz with
  // "frequency not supported" on some chips.
  uint32_t configure_result = 0;

  // Faults.
  bool stuck = false;                    // every transfer fails until reset
  std::set<uint8_t> silent;              // addresses that never acknowledge
  std::map<uint8_t, int> timeouts_left;  // next N transfers to an address time out
  using Register = std::pair<uint8_t, uint8_t>;   // address, register number
  std::set<Register> silent_registers;            // writes selecting it are refused
  std::map<Register, int> register_timeouts_left; // next N writes selecting it time out

  std::vector<I2cDevice*> devices;
  std::vector<I2cTransfer> log;

  void Attach(I2cDevice* device) { devices.push_back(device); }
  // Performs a transfer at now_us; *duration_us is the bus time it took.
  I2cStatus Transfer(uint64_t now_us, uint8_t address, bool write, uint8_t* data, size_t len,
                     uint32_t timeout_ms, uint64_t* duration_us);
  // Releasing the driver clears a stuck bus (the driver pulses SCL free).
  void Release();
  // Bus time of a transfer of len data bytes plus address, start and stop.
  uint64_t ByteTimeUs(size_t bytes_on_wire) const;

 private:
  I2cDevice* Find(uint8_t address) const;
};

}  // namespace sim
