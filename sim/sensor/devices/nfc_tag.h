// Model of the NFC tag memory at 0x55: 128 blocks of 16 bytes seen from the
// I2C side. Block 0 reads back the manufacturer byte and the read-only serial
// number; the password bytes of block 57 are write-only; blocks 59-63 are
// reserved. The tag answers only while its power line is high, and not while
// it programs a written block into its memory (its write cycle).
#pragma once

#include <array>
#include <cstdint>
#include <map>

#include "bus.h"

namespace sim {

class NfcTag : public I2cDevice {
 public:
  static constexpr size_t kBlocks = 128;
  static constexpr size_t kBlockSize = 16;
  static constexpr size_t kSize = kBlocks * kBlockSize;
  static constexpr uint64_t kPowerUpUs = 2000;     // from power to first answer
  static constexpr uint64_t kWriteCycleUs = 4800;  // programming one block

  // Memory as the tag holds it (block 0 bytes 0-6: 0x04 and the serial).
  std::array<uint8_t, kSize> mem{};
  uint8_t address = 0x55;          // answering address
  uint8_t next_address = 0x55;     // takes effect at the next power-up
  bool powered = false;
  uint64_t ready_at_us = 0;
  uint64_t busy_until_us = 0;      // end of the write cycle under way
  std::array<uint32_t, kBlocks> write_count{};  // block writes seen
  // Fault: the next N reads of block 0 deliver a wrong manufacturer byte
  // (its bits inverted); the memory itself is not changed.
  int corrupt_serial_reads = 0;
  // Fault: the next N reads of a block are not acknowledged.
  std::map<int, int> failing_reads;

  NfcTag();
  uint8_t Address() const override { return address; }
  bool Answers(uint64_t now_us) const override;
  bool Write(uint64_t now_us, const uint8_t* data, size_t len) override;
  bool Read(uint64_t now_us, uint8_t* out, size_t len) override;

  void OnPower(uint64_t now_us, bool on);
  // The 6 serial bytes after the manufacturer byte.
  void SetSerial(const uint8_t serial[6]);
  const uint8_t* Block(size_t b) const { return mem.data() + b * kBlockSize; }

 private:
  int selected_ = -1;
};

}  // namespace sim
