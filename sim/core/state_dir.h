// The state directory of one simulated device: what lives outside the Wi-Fi
// chip, kept between starts and between runs, as plain files. Both images'
// simulators use the same directory, so both see one serial flash.
//   flash.bin            the serial flash (8 MiB)
//   trace.log, trace.vcd what the last run did
// Each board keeps its own files there as well.
#pragma once

#include <string>

namespace sim {

constexpr char kFlashFile[] = "flash.bin";

// Creates the directory when it is missing (*created then tells so); false
// with *error when it cannot be had or is not a directory.
bool OpenStateDir(const std::string& dir, bool* created, std::string* error);
// Replaces the file with content in one step (a new file renamed over it).
bool WriteFileAtomic(const std::string& path, const std::string& content);
// dir + "/" + kFlashFile.
std::string FlashPath(const std::string& dir);

}  // namespace sim
