// Do-nothing storage services of the extractor-app's platform seam for the
// target build (DCT, boot table, serial flash): see platform_null.cpp.
#include "platform/platform.h"

// Holds no storage: reads report success and leave the caller's buffer as it was, writes and
// erases drop their data, and the only state is the flags in the caller's flash handle.
ExtractorResult platform_dct_init() { return RESULT_OK; }
ExtractorResult platform_dct_read(uint32_t, uint32_t, void*, uint32_t) { return RESULT_OK; }
ExtractorResult platform_dct_write(uint32_t, uint32_t, const void*, uint32_t) { return RESULT_OK; }
// There is no memory to lend, so this read fails, with the pointer nulled.
ExtractorResult platform_dct_read_lock(const void** data, uint32_t, uint32_t, uint32_t) {
  *data = nullptr;
  return RESULT_ERROR;
}
void platform_dct_read_unlock(const void*) {}
int32_t platform_dct_current_copy() { return static_cast<int32_t>(kDctCopyA); }
// Either copy passes, with version 0.
bool platform_dct_check_copy(uint32_t, uint32_t, uint32_t* version) {
  *version = 0;
  return true;
}
ExtractorResult platform_dct_copy_current(uint32_t) { return RESULT_OK; }

ExtractorResult platform_set_boot_app(uint32_t, bool) { return RESULT_OK; }

ExtractorResult platform_sflash_open(SflashHandle* h, bool writable) {
  *h = {true, writable};
  return RESULT_OK;
}
ExtractorResult platform_sflash_read(SflashHandle*, uint32_t, void*, uint32_t) { return RESULT_OK; }
ExtractorResult platform_sflash_program(SflashHandle*, uint32_t, const void*, uint32_t) {
  return RESULT_OK;
}
ExtractorResult platform_sflash_erase_sector(SflashHandle*, uint32_t) { return RESULT_OK; }
// Clears only the open flag; writable keeps its value from the open.
ExtractorResult platform_sflash_close(SflashHandle* h) {
  h->open = false;
  return RESULT_OK;
}
