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
// The same for a file rewritten at every wake, without a new file each
// time: content is written into PATH.tmp (the version before the last, kept
// for this), which then trades places with the file in one rename. A run
// killed before the swap leaves the file as it was, one killed after leaves
// the new content; only PATH.tmp may be torn, and nothing reads it. (A new
// file and a rename over the old one cost a new inode and freeing the old
// one's blocks each time, which on some file systems is most of a wake.)
bool SwapInFile(const std::string& path, const std::string& content);
// True when path is a regular file holding exactly content.
bool FileHolds(const std::string& path, const std::string& content);
// WriteFileAtomic unless the file holds content already: a file that did not
// change in a wake costs a read, not a new file and a rename.
bool WriteFileIfChanged(const std::string& path, const std::string& content);
// dir + "/" + kFlashFile.
std::string FlashPath(const std::string& dir);

}  // namespace sim
