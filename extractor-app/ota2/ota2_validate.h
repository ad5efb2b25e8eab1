// The validation rules of OTA2 images: what the headers must hold while an
// image is coming in, and what an image must be to be taken as a whole.
#pragma once

#include <cstdint>

#include "ota2/ota2_format.h"
#include "platform/platform.h"

// Both checks judge only what flash really holds: a check under which a
// read failed is run again (a few times). When flash never gives the image
// back they give RESULT_TIMEOUT, which is no verdict on the image: it must
// not be marked failed for it.
ExtractorResult ota2_image_validate(uint32_t type);
// Whether the image of this type may be taken as a whole, from what flash
// holds: header, platform and size (exactly image_size bytes received), every
// component's bounds and kind, and every component's data CRC; the status is
// the caller's to judge. On a refusal (RESULT_ERROR, RESULT_UNSUPPORTED) or
// RESULT_TIMEOUT *reason (never null then) names why in a few words, for the
// console, the upgrade page and the service tool; the text lives until the
// next check.
//
// Component rules (ota2_image_validate holds the same, once the headers are
// in): the data lies inside the image and fits its room; compression is
// none; a DCT component (type 2) is exactly one DCT copy, names a DCT copy
// as its dest, carries 1 at kDctInitialisedOffset (checked with its data)
// and is the only one; every component writes nothing below the factory area;
// every other component writes nowhere in the factory area, the Saved DCT,
// the DCT copies, the extractor area (unless it is the extractor's own),
// the staging area, the file store or past the chip, and no two of them
// overlap.
ExtractorResult ota2_image_check_whole(uint32_t type, const char** reason);
