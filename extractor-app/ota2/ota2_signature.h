// Signed update images: the ECDSA P-256 / SHA-256 signature of a staged
// image, checked against the public key built into the extractor.
//
// What is signed: the image as the staging area holds it once it is all in,
// image_size bytes from its first header byte, with four header fields read
// as zero so that the device may rewrite them without touching what was
// signed: status (bytes 38-39), bytes_received (40-43), header_crc (52-55)
// and secure_signature (58-121). sign_type (56-57) is signed. The signature
// is r then s, 32 bytes each, big-endian, in secure_signature.
//
// Without a built-in key nothing is checked (images are taken as before).
//
// With a key, a staged image whose software version (major.minor) is below
// the highest one extracted so far is refused too, unless the build allows
// downgrades. That version is kept in the spare sector after the Saved DCT
// (kVersionRecord), which no image may write: 256 slots of 16 bytes (major,
// minor, CRC-32 of the four bytes before it, big-endian; then the commit
// mark, one byte programmed to 0x00 only after those eight bytes went in
// whole; the rest erased), only ever programmed into erased slots, never
// erased. The highest slot that carries its mark and checks counts: a torn
// program of a slot (whatever its bits happen to read) or of its mark
// counts for nothing, so the version is the one before or the new one,
// never a third. Once every slot is used the version stays where it is.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ota2/ota2_format.h"
#include "platform/platform.h"

constexpr uint16_t kOta2SignNone = 0;
constexpr uint16_t kOta2SignEcdsaP256Sha256 = 1;

// The memory mbedTLS's big numbers get for a verification when the library
// is built to take it from a buffer (MBEDTLS_MEMORY_BUFFER_ALLOC_C).
constexpr uint32_t kOta2SignatureArenaSize = 16384;

// Whether the extractor holds a key, so that staged images must be signed.
bool ota2_signature_required();

// Checks the signature of the image whose header h lies at area, streaming
// its image_size bytes through SHA-256 in buffer (len bytes, reused).
// RESULT_OK when no key is built in or the signature verifies; otherwise
// RESULT_ERROR and *reason says why.
ExtractorResult ota2_signature_check(uint32_t area, const Ota2ImageHeader& h, uint8_t* buffer,
                                     uint32_t len, const char** reason);

// What the header alone decides of ota2_signature_check, before the image
// is in: with a key, an unsigned image, an unknown signature type, and
// (unless downgrades are allowed) a version below the floor; a floor that
// cannot be read decides nothing here. buffer as for ota2_version_floor.
ExtractorResult ota2_signature_precheck(const Ota2ImageHeader& h, uint8_t* buffer, uint32_t len,
                                        const char** reason);

constexpr uint32_t kVersionRecord = 0x20C000;  // Saved DCT + 16 KiB, one sector
constexpr uint32_t kVersionSlotSize = 16;
constexpr uint32_t kVersionMarkAt = 8;  // in a slot; 0x00 once the slot is whole

// The highest version extracted as major << 16 | minor; 0 when none was
// recorded. buffer (len >= one sector) is reused. RESULT_ERROR when the
// sector cannot be read.
ExtractorResult ota2_version_floor(uint8_t* buffer, uint32_t len, uint32_t* version);
// Records an extracted version when it is above the floor (with a key).
ExtractorResult ota2_version_raise(uint16_t major, uint16_t minor, uint8_t* buffer, uint32_t len);

// The key the checks use, PEM text of len bytes (a NUL at its end counts or
// not), in place of the built-in one; null: back to the built-in one. The
// host test backend sets it; the chip keeps the built-in key.
void ota2_signature_use_key(const char* pem, size_t len);
// The same for the downgrade setting; back to the built-in one with
// ota2_signature_use_key(nullptr, 0).
void ota2_signature_allow_downgrade(bool allow);
