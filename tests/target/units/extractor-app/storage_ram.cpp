// The extractor's storage services over a serial flash held in RAM, for the
// unit program on the chip's core (in place of target/extractor-app/
// storage_null.cpp). The flash behaves as the part does: erased bytes read
// 0xFF, a program only clears bits, an erase sets a whole sector. The DCT is
// one copy, A, in that flash, with its sections at fixed offsets; a write
// changes it in place.
#include "storage_ram.h"

#include <cstring>

#include "platform/platform.h"

namespace ram_flash {

// The alignment keeps a flash address that is a multiple of 4 a multiple of 4 in memory too, for
// callers that read words through At.
alignas(4) uint8_t g_flash[kSize];

void Erase() { memset(g_flash, 0xFF, sizeof(g_flash)); }

// Replaces what is there, so it can also set bits that a program would leave cleared. The caller
// keeps the range within kSize.
void Put(uint32_t address, const uint8_t* data, uint32_t len) {
  memcpy(g_flash + address, data, len);
}

const uint8_t* At(uint32_t address) { return g_flash + address; }

}  // namespace ram_flash

namespace {

using ram_flash::g_flash;

// Compares len with the room left instead of adding it to address, so a huge len cannot wrap round
// to a small sum. At 0x7FF000 a len of 0x1000 passes and 0x1001 does not.
bool Inside(uint32_t address, uint32_t len) {
  return address <= ram_flash::kSize && len <= ram_flash::kSize - address;
}

// Turns a section and offset into a flash address, and leaves *at alone when it refuses. Section 4
// at offset 0x7F0 has 0x10 bytes left: a len of 0x10 gives kDctCopyA + 0xBF0, a len of 0x11 fails.
bool Section(uint32_t section, uint32_t offset, uint32_t len, uint32_t* at) {
  uint32_t start = 0;
  uint32_t size = 0;
  switch (section) {
    case 1: start = 0x100; size = 0x100; break;
    case 4: start = 0x400; size = 0x800; break;
    case 10: start = 0x1F24; size = 4; break;
    default: return false;
  }
  if (offset > size || len > size - offset) return false;
  *at = kDctCopyA + start + offset;
  return true;
}

// As large as section 4, the biggest that Section knows, so a whole section can be locked.
uint8_t g_locked[0x800];
bool g_lock_held = false;

}  // namespace

ExtractorResult platform_dct_init() { return RESULT_OK; }

ExtractorResult platform_dct_read(uint32_t section, uint32_t offset, void* out, uint32_t len) {
  uint32_t at = 0;
  if (out == nullptr || !Section(section, offset, len, &at)) return RESULT_ERROR;
  memcpy(out, g_flash + at, len);
  return RESULT_OK;
}

ExtractorResult platform_dct_write(uint32_t section, uint32_t offset, const void* data,
                                   uint32_t len) {
  uint32_t at = 0;
  if (data == nullptr || !Section(section, offset, len, &at)) return RESULT_ERROR;
  memcpy(g_flash + at, data, len);
  return RESULT_OK;
}

ExtractorResult platform_dct_read_lock(const void** data, uint32_t section, uint32_t offset,
                                       uint32_t len) {
  // There is one buffer, so a second lock would overwrite the bytes the first holder still points
  // at.
  if (data == nullptr || g_lock_held || len > sizeof(g_locked)) return RESULT_ERROR;
  if (platform_dct_read(section, offset, g_locked, len) != RESULT_OK) return RESULT_ERROR;
  // Set only after the read succeeded: a failed lock needs no unlock.
  g_lock_held = true;
  *data = g_locked;
  return RESULT_OK;
}

void platform_dct_read_unlock(const void* data) {
  // Only the pointer that the lock handed out releases it.
  if (data == g_locked) g_lock_held = false;
}

int32_t platform_dct_current_copy() { return static_cast<int32_t>(kDctCopyA); }

bool platform_dct_check_copy(uint32_t start, uint32_t end, uint32_t* version) {
  *version = 900;
  return start == kDctCopyA && end == kDctCopyA + kDctCopySize;
}

ExtractorResult platform_dct_copy_current(uint32_t target) {
  // The whole copy has to fit from target on, not just its first sector.
  if (target % kSflashSectorSize != 0 || !Inside(target, kDctCopySize)) return RESULT_ERROR;
  memcpy(g_flash + target, g_flash + kDctCopyA, kDctCopySize);
  return RESULT_OK;
}

ExtractorResult platform_set_boot_app(uint32_t slot, bool load_once) {
  // The slot is stored in one byte. Slot 3 with load_once writes 3, 1 at the start of section 1.
  if (slot > 0xFF) return RESULT_BAD_ARG;
  const uint8_t entry[2] = {static_cast<uint8_t>(slot), static_cast<uint8_t>(load_once ? 1 : 0)};
  return platform_dct_write(1, 0, entry, sizeof(entry));
}

ExtractorResult platform_sflash_open(SflashHandle* h, bool writable) {
  if (h == nullptr) return RESULT_BAD_ARG;
  *h = {true, writable};
  return RESULT_OK;
}

ExtractorResult platform_sflash_read(SflashHandle* h, uint32_t address, void* out, uint32_t len) {
  if (h == nullptr || !h->open || out == nullptr || !Inside(address, len)) return RESULT_ERROR;
  memcpy(out, g_flash + address, len);
  return RESULT_OK;
}

ExtractorResult platform_sflash_program(SflashHandle* h, uint32_t address, const void* data,
                                        uint32_t len) {
  if (h == nullptr || !h->open || !h->writable || data == nullptr || !Inside(address, len)) {
    return RESULT_ERROR;
  }
  const uint8_t* in = static_cast<const uint8_t*>(data);
  // ANDing keeps cleared bits cleared: 0x3C programmed over 0xF0 leaves 0x30. Only an erase brings
  // them back.
  for (uint32_t i = 0; i < len; ++i) g_flash[address + i] &= in[i];
  return RESULT_OK;
}

ExtractorResult platform_sflash_erase_sector(SflashHandle* h, uint32_t address) {
  // An address inside a sector is refused, not rounded down to the sector's start.
  if (h == nullptr || !h->open || !h->writable || address % kSflashSectorSize != 0 ||
      !Inside(address, kSflashSectorSize)) {
    return RESULT_ERROR;
  }
  memset(g_flash + address, 0xFF, kSflashSectorSize);
  return RESULT_OK;
}

ExtractorResult platform_sflash_close(SflashHandle* h) {
  // Closing twice is an error, and after a close the open checks refuse further use of the handle.
  if (h == nullptr || !h->open) return RESULT_ERROR;
  h->open = false;
  return RESULT_OK;
}
