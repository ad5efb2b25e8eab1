// The DCT service of the simulated extractor platform: two 16 KiB copies of
// the device configuration table in serial flash, A at 0x20D000 and B at
// 0x211000, of which one is current.
//
// Layout of a copy (offsets; multi-byte values little-endian):
//   0x0000 header: u32 sequence (one more with every write of the service);
//          byte 8 non-zero: the copy is not valid (being written)
//   0x0100 section 1, boot application table: u8 selected slot, u8 load-once
//          flag, then from 0x0108 eight slots of u32 address and u32 size
//   0x0400 section 4, Wi-Fi settings (the soft-AP record at +0x260, 112 bytes)
//   0x1F24 section 10, the boot record (4 bytes)
//   0x1F28 version record: u32 DCT version, u32 reserved, u32 CRC word at
//          0x1F30, initialised byte at 0x1F34
//
// Copy check: byte 8 is 0, and either the CRC word is 0 with the initialised
// byte 1 (a copy committed by an extraction), or the CRC word equals the CRC
// of the copy (the OTA2 CRC over all 16 KiB with byte 8 and the CRC word read
// as 0).
//
// Current copy: the valid one; when both are valid, the one committed by an
// extraction (CRC word 0) if only one is, else the one with the higher
// sequence (A when equal). The service's own writes never touch the current
// copy: it writes the changed table into the other copy marked as being
// written, commits it by programming byte 8 to 0, and only then retires the
// copy it replaced by programming its CRC word and initialised byte to 0
// (nothing is erased, so a torn retirement leaves that copy whole or not
// valid, never a valid copy with part of it erased). A power cut at any point
// leaves either
// the old or the new table current; and since the current copy is worked out
// from the flash for every operation, a copy an extraction has just committed
// is current at once and the service writes elsewhere.
#pragma once

#include <cstdint>

#include "serial_flash.h"

namespace sim {

namespace dct {
constexpr uint32_t kCopyA = 0x20D000;
constexpr uint32_t kCopyB = 0x211000;
constexpr uint32_t kSaved = 0x208000;
constexpr uint32_t kSize = 0x4000;
constexpr uint32_t kSequence = 0x0000;
constexpr uint32_t kWriting = 8;
constexpr uint32_t kBootTable = 0x0100;
constexpr uint32_t kBootSlots = 0x0108;
constexpr uint32_t kWifi = 0x0400;
constexpr uint32_t kBootRecord = 0x1F24;
constexpr uint32_t kVersion = 0x1F28;
constexpr uint32_t kCrc = 0x1F30;
constexpr uint32_t kInitialised = 0x1F34;
constexpr uint32_t kCurrentVersion = 900;

// Offset and size of a section in a copy; false for a section not used.
bool Section(uint32_t section, uint32_t* offset, uint32_t* size);
// The CRC the copy check expects for the copy's bytes.
uint32_t CopyCrc(const uint8_t* copy);
}  // namespace dct

class DctService {
 public:
  explicit DctService(SerialFlash* flash) : flash_(flash) {}

  // kCopyA or kCopyB, or -1 when neither copy is valid.
  int32_t CurrentCopy();
  bool CheckCopy(uint32_t start, uint32_t end, uint32_t* version);
  bool Read(uint32_t section, uint32_t offset, void* out, uint32_t len);
  bool Write(uint32_t section, uint32_t offset, const void* data, uint32_t len);
  bool CopyCurrentTo(uint32_t target);

 private:
  bool Valid(uint32_t base, const uint8_t* copy);
  bool ReadCopy(uint32_t base, uint8_t* out);
  bool EraseAndProgram(uint32_t target, const uint8_t* copy);
  SerialFlash* flash_;
};

}  // namespace sim
