// The installed application's software version, kept in serial flash so
// that every start knows it, whatever the staging area holds meanwhile (an
// upload overwrites the staged header long before it is taken or refused).
//
// It is written only when it is proved: once an extraction has put every
// component in (the staged image's version, or the factory image's after a
// factory reset). Before the first component is copied the record says
// "unknown", so that an extraction that ends without recording its version
// never leaves the version of the application it replaced.
//
// Two sectors of the file store that neither its credential slots nor the
// application's session record reach, and that no image may write (the
// file store is closed to every component): 0x7F4000 and 0x7F5000. Each is
// a log of 16-byte slots, only ever programmed into erased slots after the
// last used one:
//   0..3   sequence number (u32, big-endian), one more than the last entry
//   4..5   software major, 6..7 software minor (big-endian)
//   8      0x01: the version is known; 0x00: unknown (an extraction began)
//   9..12  CRC-32 (the image CRC) of bytes 0..8, big-endian
//   13..14 erased (0xFF)
//   15     commit mark, programmed to 0x00 only once bytes 0..14 are in
// A sequence number of 0xFFFFFFFF makes no entry.
// The entry with the highest sequence number that carries its mark and
// whose CRC matches is the record. When the sector that holds it is full,
// the other sector is erased and the entry goes into its first slot: a
// power cut at any flash operation of a write leaves the entry before it or
// the new one, never a third.
#pragma once

#include <cstdint>

#include "ota2/ota2_format.h"
#include "platform/platform.h"

constexpr uint32_t kInstalledRecord = kFileStore + 0x4000;  // two sectors
constexpr uint32_t kInstalledRecordSectors = 2;
constexpr uint32_t kInstalledSlotSize = 16;

enum class InstalledState : uint8_t {
  kNone,     // nothing recorded yet (a device that has not extracted since)
  kUnknown,  // an extraction began and did not record its end
  kKnown,    // the version below
};

struct InstalledVersion {
  InstalledState state;
  uint16_t major;
  uint16_t minor;
};

// The record; RESULT_ERROR when its sectors cannot be read (each read is
// tried a few times). Uses the sector buffer of ota2_flash.h.
ExtractorResult ota2_installed_read(InstalledVersion* out);
// Records an entry (kUnknown or kKnown; an entry equal to the record is not
// written again). RESULT_ERROR when the record cannot be read or written.
ExtractorResult ota2_installed_write(const InstalledVersion& v);
