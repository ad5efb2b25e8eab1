// The sensor board's part of the state directory (sim/core/state_dir.h):
// what lives outside the Wi-Fi chip (the co-processor, the tag, the climate
// sensor, the bus) and the virtual clock, kept between starts and between
// runs. Plain files a person can read.
//   device.state   key = value lines
//   nfc_tag.bin    the tag's 2048 bytes
//   coproc.log     commands the co-processor received (LEDs, noise, voltage)
//   trace.log, trace.vcd   what the last run did
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "world.h"

namespace sim {

// The virtual clock's range, microseconds since the first power-on (about
// 146 000 years): a saved clock or a run length beyond it is refused, so that
// a clock within it plus a run length within it cannot wrap.
constexpr uint64_t kClockLimitUs = uint64_t{1} << 62;

// The whole of a regular file of at most max bytes; false with *error ("PATH:
// is a directory", "cannot read PATH: ...", "PATH: more than N bytes") for
// anything else.
bool ReadRegularFile(const std::string& path, size_t max, std::string* content,
                     std::string* error);
// The same, but a missing file is no error: true with *missing set and
// *content empty (one open, no look-up before it).
bool ReadFileIfPresent(const std::string& path, size_t max, std::string* content, bool* missing,
                       std::string* error);

struct DeviceState {
  uint64_t wakes = 0;             // starts of the firmware so far
  uint32_t next_reset_cause = 0;  // reset cause of the next start
  // The images as their files held them at the load (empty: no file), so
  // that a save writes only those the wake changed.
  std::string tag_file;
  std::string coproc_flash_file;
};

// Fills world (and state) from dir; a missing directory is created and gives
// a new device whose next start is a power-on. *created tells which.
bool LoadState(const std::string& dir, World* world, DeviceState* state, bool* created,
               std::string* error);
// Writes the world back: device.state each time (swapped in whole), the
// images only when they differ from what was loaded; the co-processor's
// commands are appended to its log.
bool SaveState(const std::string& dir, const World& world, const DeviceState& state,
               std::string* error);

}  // namespace sim
