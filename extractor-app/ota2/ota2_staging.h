// Staging: the writes that bring an OTA2 image into the staging area chunk
// by chunk and keep its header current, the staged status operations, and
// the file-store write.
#pragma once

#include <cstdint>

#include "ota2/ota2_format.h"
#include "platform/platform.h"

// Writes a chunk of the staged image. Offset 0 starts a new image; any other
// offset must be where the image stands (ota2_staged_position()). Once its
// headers are in they are validated, and a refused image takes nothing more
// until a new one starts. On failure *reason (when given) says why.
ExtractorResult ota2_write(const uint8_t* data, uint32_t offset, uint32_t len,
                           const char** reason = nullptr);
// ota2_write for a download (the upgrade page, the serial exchange): what
// the first chunk's headers already decide (ota2_image_head_refusal) refuses
// it before anything of it is written, so the staged image stays as it was.
ExtractorResult ota2_write_download(const uint8_t* data, uint32_t offset, uint32_t len,
                                    const char** reason);
// Bytes of the image being written, contiguous from offset 0; 0 when none.
uint32_t ota2_staged_position();
// Moves the position to `total`, the end of what ota2_write has just
// programmed, and validates the headers once they are all in.
ExtractorResult ota2_update_staged_header(uint32_t total_bytes_received);
// Ends the image being written: taken with the status given (4 or 6) only
// when exactly image_size bytes are in and it checks whole. Otherwise the
// image is marked failed (2), or nothing changes when no image was started,
// and *reason says why. Either way the next image starts at offset 0.
ExtractorResult ota2_finish_staged(uint16_t status, const char** reason);
ExtractorResult ota2_set_staged_status(uint16_t status);
ExtractorResult ota2_force_staged_status(uint16_t status);
ExtractorResult ota2_write_certificate(const uint8_t* data, uint32_t offset, uint32_t len);
