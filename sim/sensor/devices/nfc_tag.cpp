/*
 * Simulates the tag's memory as a bus device with a power line. A one-byte write selects a block
 * for reading, and a write of a block number plus 16 bytes programs that block and starts a busy
 * time during which Answers is false. Reads work on a copy of the block, so masking and injected
 * faults do not alter the memory.
 */
#include "nfc_tag.h"

#include <cstring>

namespace sim {

namespace {
constexpr uint8_t kManufacturer = 0x04;
constexpr size_t kPasswordBlock = 57;
constexpr size_t kReservedFirst = 59;
constexpr size_t kReservedLast = 63;
}  // namespace

NfcTag::NfcTag() {
  // A serial of its own, so that a new device is recognisable in the logs.
  const uint8_t serial[6] = {0x53, 0x49, 0x4D, 0x00, 0x00, 0x01};
  SetSerial(serial);
  // Capability container as delivered.
  const uint8_t cc[4] = {0xE1, 0x10, 0x6D, 0x00};
  memcpy(mem.data() + 12, cc, 4);
}

bool NfcTag::Answers(uint64_t now_us) const {
  return powered && now_us >= ready_at_us && now_us >= busy_until_us;
}

void NfcTag::OnPower(uint64_t now_us, bool on) {
  // Only the change from off to on restarts the tag; a repeated "on" must not delay it again or
  // drop the selection.
  if (on && !powered) {
    ready_at_us = now_us + kPowerUpUs;
    busy_until_us = 0;
    address = next_address;
    selected_ = -1;
  }
  powered = on;
}

void NfcTag::SetSerial(const uint8_t serial[6]) {
  mem[0] = kManufacturer;
  memcpy(mem.data() + 1, serial, 6);
}

bool NfcTag::Write(uint64_t now_us, const uint8_t* data, size_t len) {
  if (len == 0) return true;
  const uint8_t block = data[0];
  if (block >= kBlocks) return false;
  if (len == 1) {
    selected_ = block;
    return true;
  }
  if (len != 1 + kBlockSize) return false;
  ++write_count[block];
  // Reserved blocks and block 0 also count as written and cost a full write cycle, though little
  // or nothing of them is stored.
  busy_until_us = now_us + kWriteCycleUs;
  uint8_t* dst = mem.data() + block * kBlockSize;
  const uint8_t* src = data + 1;
  if (block == 0) {
    // Byte 0 sets the I2C address (8-bit form) from the next power-up;
    // bytes 1-9 (serial, internal) are read-only.
    next_address = static_cast<uint8_t>(src[0] >> 1);
    memcpy(dst + 10, src + 10, 6);
  } else if (block >= kReservedFirst && block <= kReservedLast) {
    // Reserved: acknowledged, not stored.
  } else {
    memcpy(dst, src, kBlockSize);
  }
  // A block write drops the selection, so a read needs a new one-byte write first.
  selected_ = -1;
  return true;
}

bool NfcTag::Read(uint64_t /*now_us*/, uint8_t* out, size_t len) {
  if (selected_ < 0) return false;
  // This fault is checked before the corrupt serial one, so a refused read of block 0 does not use
  // up a corrupt read. The entry is removed when its count reaches 0.
  if (auto f = failing_reads.find(selected_); f != failing_reads.end() && f->second > 0) {
    if (--f->second == 0) failing_reads.erase(f);
    return false;
  }
  uint8_t block[kBlockSize];
  memcpy(block, mem.data() + selected_ * kBlockSize, kBlockSize);
  // Bytes 4-9 read as zeros, while mem keeps what was written.
  if (selected_ == static_cast<int>(kPasswordBlock)) memset(block + 4, 0, 6);  // PWD, PACK
  if (selected_ >= static_cast<int>(kReservedFirst) && selected_ <= static_cast<int>(kReservedLast))
    memset(block, 0, kBlockSize);
  if (selected_ == 0 && corrupt_serial_reads > 0) {
    --corrupt_serial_reads;
    block[0] = static_cast<uint8_t>(~block[0]);
  }
  for (size_t i = 0; i < len; ++i) out[i] = i < kBlockSize ? block[i] : 0xFF;
  return true;
}

}  // namespace sim
