// Power-safe writes into the file store (serial flash 0x7F0000, 64 KiB).
//
// The credential slots lie 3500 bytes apart, so neighbouring slots share a
// 4 KiB sector, and rewriting a sector erases it whole. Each sector rewrite
// therefore goes through the last two sectors of the store: the new content
// is first written to the copy sector and described by a record (the
// sector's address and the copy's CRC) in the record sector; then the sector
// itself is erased and written, then the record is erased. A start that
// finds a valid record finishes the rewrite from the copy, so a power cut at
// any flash operation leaves every byte outside the range being written as
// it was.
//
// Record (16 bytes at the start of the record sector, little-endian):
//   "FSJ1", sector address (u32), CRC of the copy (u32), CRC of the 12
//   bytes before it (u32); the CRC is the image store's CRC.
#pragma once

#include <cstdint>

#include "ota2/ota2_format.h"
#include "platform/platform.h"

constexpr uint32_t kFileStoreRecordSector = kFileStore + kFileStoreSize - 2 * kSflashSectorSize;
constexpr uint32_t kFileStoreCopySector = kFileStore + kFileStoreSize - kSflashSectorSize;
// Files live below the two sectors the rewrites go through.
constexpr uint32_t kFileStoreUsable = kFileStoreRecordSector - kFileStore;

// Writes len bytes at offset (within kFileStoreUsable), sector by sector.
ExtractorResult file_store_write(uint32_t offset, const uint8_t* data, uint32_t len);

// Finishes a sector rewrite that a power cut interrupted. Run at start,
// before anything reads the store.
ExtractorResult file_store_recover();
