// Serial-flash access for OTA2 images: reads, the crash-safe sector write,
// the header and component header reads and writes, the status query.
#pragma once

#include <cstdint>

#include "ota2/ota2_format.h"
#include "platform/platform.h"

ExtractorResult ota2_read_sflash(uint32_t address, void* out, uint32_t len);
// How many ota2_read_sflash calls have failed so far (it only grows): a
// check that saw it move had a read fail under it, so its verdict was
// drawn from bytes that flash may not hold.
uint32_t ota2_read_failures();
// Read, merge, erase and program back every 4 KiB sector touched.
ExtractorResult ota2_safe_write_data_to_sflash(uint32_t address, const void* data, uint32_t len);
ExtractorResult ota2_read_ota2_header(uint32_t type, Ota2ImageHeader* out);
// Always into the staging area.
ExtractorResult ota2_write_ota2_header(const Ota2ImageHeader* header);
ExtractorResult ota2_read_component_header(uint32_t type, uint16_t index, Ota2ComponentHeader* out);
ExtractorResult ota2_get_status(uint32_t type, uint8_t* status);

// The one sector buffer (kSflashSectorSize bytes) of the safe write, lent to
// the checks that stream an image through memory between two writes. The
// operations are not re-entrant.
uint8_t* ota2_sector_buffer();
