#include "dct_service.h"

#include <cstring>

namespace sim {

namespace {

uint32_t Get32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
void Put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint32_t OtaCrc(uint32_t crc, const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    crc ^= p[i];
    for (int k = 0; k < 8; ++k) crc = (crc & 1) ? 0xEDB88320u ^ (crc >> 1) : crc >> 1;
  }
  return crc;
}

// Scratch copies (16 KiB each) for one operation at a time.
uint8_t g_a[dct::kSize];
uint8_t g_b[dct::kSize];

}  // namespace

namespace dct {

bool Section(uint32_t section, uint32_t* offset, uint32_t* size) {
  switch (section) {
    case 0: *offset = 0; *size = 0x100; return true;
    case 1: *offset = kBootTable; *size = 0x100; return true;
    case 4: *offset = kWifi; *size = 0x800; return true;
    case 10: *offset = kBootRecord; *size = 4; return true;
    default: return false;
  }
}

uint32_t CopyCrc(const uint8_t* copy) {
  uint8_t zero[4] = {0, 0, 0, 0};
  uint32_t crc = OtaCrc(0xFFFFFFFF, copy, kWriting);
  crc = OtaCrc(crc, zero, 1);
  crc = OtaCrc(crc, copy + kWriting + 1, kCrc - kWriting - 1);
  crc = OtaCrc(crc, zero, 4);
  return OtaCrc(crc, copy + kCrc + 4, kSize - kCrc - 4);
}

}  // namespace dct

bool DctService::ReadCopy(uint32_t base, uint8_t* out) { return flash_->Read(base, out, dct::kSize); }

bool DctService::Valid(uint32_t /*base*/, const uint8_t* c) {
  if (c[dct::kWriting] != 0) return false;
  const uint32_t crc = Get32(c + dct::kCrc);
  if (crc == 0 && c[dct::kInitialised] == 1) return true;
  return crc == dct::CopyCrc(c);
}

int32_t DctService::CurrentCopy() {
  if (!ReadCopy(dct::kCopyA, g_a) || !ReadCopy(dct::kCopyB, g_b)) return -1;
  const bool a = Valid(dct::kCopyA, g_a);
  const bool b = Valid(dct::kCopyB, g_b);
  if (!a && !b) return -1;
  if (a != b) return a ? static_cast<int32_t>(dct::kCopyA) : static_cast<int32_t>(dct::kCopyB);
  const bool a_committed = Get32(g_a + dct::kCrc) == 0;
  const bool b_committed = Get32(g_b + dct::kCrc) == 0;
  if (a_committed != b_committed)
    return a_committed ? static_cast<int32_t>(dct::kCopyA) : static_cast<int32_t>(dct::kCopyB);
  const int32_t newer = static_cast<int32_t>(Get32(g_b + dct::kSequence) - Get32(g_a + dct::kSequence));
  return newer > 0 ? static_cast<int32_t>(dct::kCopyB) : static_cast<int32_t>(dct::kCopyA);
}

bool DctService::CheckCopy(uint32_t start, uint32_t end, uint32_t* version) {
  if (end < start || end - start != dct::kSize || !ReadCopy(start, g_a)) return false;
  if (version) *version = Get32(g_a + dct::kVersion);
  return Valid(start, g_a);
}

bool DctService::Read(uint32_t section, uint32_t offset, void* out, uint32_t len) {
  uint32_t at = 0, size = 0;
  if (!dct::Section(section, &at, &size) || uint64_t{offset} + len > size) return false;
  const int32_t current = CurrentCopy();
  if (current < 0) return false;
  return flash_->Read(static_cast<uint32_t>(current) + at + offset, static_cast<uint8_t*>(out), len);
}

bool DctService::EraseAndProgram(uint32_t target, const uint8_t* copy) {
  for (uint32_t s = 0; s < dct::kSize; s += SerialFlash::kSectorSize) {
    if (!flash_->EraseSector(target + s)) return false;
  }
  for (uint32_t s = 0; s < dct::kSize; s += SerialFlash::kSectorSize) {
    if (!flash_->Program(target + s, copy + s, SerialFlash::kSectorSize)) return false;
  }
  return true;
}

bool DctService::Write(uint32_t section, uint32_t offset, const void* data, uint32_t len) {
  uint32_t at = 0, size = 0;
  if (!dct::Section(section, &at, &size) || uint64_t{offset} + len > size) return false;
  const int32_t current = CurrentCopy();
  if (current < 0) return false;
  const uint32_t base = static_cast<uint32_t>(current);
  const uint32_t other = base == dct::kCopyA ? dct::kCopyB : dct::kCopyA;
  uint8_t* copy = base == dct::kCopyA ? g_a : g_b;  // CurrentCopy left both in the scratch
  if (memcmp(copy + at + offset, data, len) == 0) return true;  // nothing changes
  memcpy(copy + at + offset, data, len);
  Put32(copy + dct::kSequence, Get32(copy + dct::kSequence) + 1);
  copy[dct::kWriting] = 0;
  Put32(copy + dct::kCrc, dct::CopyCrc(copy));
  copy[dct::kWriting] = 1;  // being written until committed
  if (!EraseAndProgram(other, copy)) return false;
  const uint8_t zero[5] = {0, 0, 0, 0, 0};
  if (!flash_->Program(other + dct::kWriting, zero, 1)) return false;  // commit
  // The replaced copy is retired by programming its CRC word and initialised
  // byte to zero, so that it fails the check. Its bytes stay as they were:
  // however far a cut lets this get, that copy either still holds the whole
  // old table or is not valid. (Erasing its first sector instead could leave
  // byte 8 at 0 in a copy that is accepted without a CRC check.)
  return flash_->Program(base + dct::kCrc, zero, sizeof zero);
}

bool DctService::CopyCurrentTo(uint32_t target) {
  const int32_t current = CurrentCopy();
  if (current < 0 || target % SerialFlash::kSectorSize != 0) return false;
  // Never over either copy of the table itself.
  if (target + dct::kSize > dct::kCopyA && target < dct::kCopyB + dct::kSize) return false;
  const uint8_t* copy = static_cast<uint32_t>(current) == dct::kCopyA ? g_a : g_b;
  return EraseAndProgram(target, copy);
}

}  // namespace sim
