// Boots a simulated device through the boot-loader model until it settles in
// the main application. Every boot runs in a fresh child process, so nothing
// of an earlier run is left in the chip; what lives outside it (the serial
// flash, flash.bin of the state directory) is the same file for every boot.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "boot_loader.h"
#include "world.h"

namespace sim {

struct ExtractorRunOptions {
  std::string state_dir;
  int boots = 20;               // at most this many boots
  uint64_t cut_at = 0;          // power fails at this flash operation of the run (0: never)
  uint64_t cut_seed = 0;        // which part of a torn operation is done
  uint32_t endurance = 0;       // erases a sector takes (0: no limit)
  // The nth operation of the kind in the run fails (0: none); the boot
  // loader's own operations never do, and its reads are not counted.
  FlashOp fault_op = FlashOp::kRead;
  uint64_t fault_at = 0;
  // A service tool on the console downloads this image in the first boot
  // (empty: no tool, unless serial_tool; the exchange setting applies).
  std::vector<uint8_t> serial_image;
  bool serial_tool = false;     // the tool comes even with an empty image

  // A SoftAP update is served to a page that uploads this file, in virtual
  // time (empty: real sockets, unless upload_page).
  std::vector<uint8_t> upload;
  bool upload_page = false;     // the page comes even with an empty file

  // Bytes on the console line during the first boot (noise, an echo), this
  // many microseconds after its start each.
  std::vector<TimedByte> line;

  int boot_type = -1;           // set the boot record's boot_type first (-1: leave it)
  ExchangeSetting exchange;     // what the service exchange gives back
  bool realtime = false;
  bool trace = true;
  bool diagnostics = false;     // the update library's diagnostic lines to the summary stream
  int console_out_fd = 1;
  int console_in_fd = -1;
  FILE* summary = stderr;       // one line per boot; null for none
};

struct BootSummary {
  int index = 0;
  BootChoice choice;
  WakeEnd end = WakeEnd::kNone;  // how the extractor's run ended
  int boot_type_after = -1;
  uint64_t start_us = 0;
  uint64_t end_us = 0;
  uint64_t flash_operations = 0;  // in this boot
  FlashCounts counts;             // of the run, after this boot
  bool unattended = false;        // ended: the service exchange had nobody to answer it
  bool extraction_failed = false; // the extractor reported a failed or refused extraction
  bool softap_failed = false;     // the soft AP or its upgrade server did not start
};

struct ExtractorRun {
  std::vector<BootSummary> boots;
  bool settled = false;     // the main application was started
  bool power_cut = false;   // the run ended at the cut point
  // The run ended in a boot that kept offering the service exchange with no
  // peer attached (virtual time, no service tool): it would never end.
  bool unattended = false;
  uint64_t flash_operations = 0;
  FlashCounts counts;
};

// Rounds of the service exchange a boot in virtual time runs with no peer
// attached before it is ended; one round is the normal boot's.
constexpr int kUnattendedExchangeRounds = 3;

bool RunExtractorDevice(const ExtractorRunOptions& options, ExtractorRun* run, std::string* error);
std::string FormatBootSummary(const BootSummary& s);

}  // namespace sim
