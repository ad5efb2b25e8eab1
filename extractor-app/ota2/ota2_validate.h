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
// The same, with *reason (when given) naming a refusal as the whole-image
// check does.
ExtractorResult ota2_image_validate_why(uint32_t type, const char** reason);
// What the first len bytes of a staged image, as they come (big-endian),
// already decide: RESULT_OK while nothing refuses it yet. Once its 132-byte
// header is in: magic, format version, platform (RESULT_UNSUPPORTED),
// component count, image size against the staging area, and with a key
// the signature type and the version floor; once its component headers
// are in too: their bounds, the header CRC and the component rules. Every
// refusal here is one the whole-image check makes, in its words.
ExtractorResult ota2_image_head_refusal(const uint8_t* head, uint32_t len, const char** reason);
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
// and is the only one;
// every other component writes nowhere below the factory area or in it, the
// Saved DCT, the DCT copies, the extractor area (unless it is the
// extractor's own; its room is what the device knows: kExtractorRoom or the
// factory image's extractor room, whichever is larger),
// the staging area, the file store or past the chip, and no two of them
// overlap.
ExtractorResult ota2_image_check_whole(uint32_t type, const char** reason);
