// The simulated device as the extractor-app sees it: what every device has
// (sim/core: clock, events, watchdog, console, trace, serial flash) plus the
// LEDs, the DCT service on the flash, the soft access point and the outcome
// of the service exchange until the serial download is in the image. The host
// backend of the platform seam works on the one current ExtractorWorld.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core_world.h"
#include "dct_service.h"

namespace sim {

// Virtual time the serial flash takes.
constexpr uint64_t kFlashEraseUs = 40000;     // one 4 KiB sector
constexpr uint64_t kFlashProgramNsPerByte = 3000;
constexpr uint64_t kFlashReadNsPerByte = 200;
constexpr uint64_t kExtractorWatchdogUs = 22000 * kUsPerMs;
constexpr uint64_t kSystemMonitorUs = 5000 * kUsPerMs;

struct LedChange {
  uint64_t t_us;
  int led;
  bool on;
};

// What the service exchange gives back when it is simulated as a whole. The
// default (no tool answers) runs the firmware's exchange on the console.
struct ExchangeSetting {
  int32_t result = 2;         // no tool answers: the sync receive times out
  uint8_t command = 0;
  bool tool_answered = false;
  bool simulated() const { return result != 2 || command != 0 || tool_answered; }
};

class ExtractorWorld : public CoreWorld {
 public:
  ExtractorWorld() : dct(&flash) {}

  bool platform_up = false;
  bool leds[2] = {false, false};
  std::vector<LedChange> led_history;
  DctService dct;
  int sflash_open = 0;            // handles open now
  ExchangeSetting exchange;
  // Rounds of the service exchange this start, and how many are run with
  // nobody on the line before the start is ended (0: no limit). Without a
  // peer the firmware's wait for the service tool never ends, and in virtual
  // time it repeats at full speed.
  int exchange_rounds = 0;
  int unattended_exchange_limit = 0;
  bool stopped_unattended = false;  // the start was ended for that reason
  bool network_up = false;
  bool softap_up = false;
  std::vector<uint32_t> boot_app_selections;  // slots selected this start
  // The firmware's computation charged in time this start: bytes through
  // CRC-32 and SHA-256, signature verifications.
  uint64_t crc32_bytes = 0;
  uint64_t sha256_bytes = 0;
  int verifications = 0;
  std::string softap_ssid;
  // The system monitor runs on a platform thread every 5 s: it services the
  // watchdog only while the firmware's thread lets the platform run (sleeps
  // or waits for the UART or the network); one that falls due meanwhile runs
  // at the next such wait. A firmware loop that never waits starves it.
  bool platform_running = false;  // the firmware's thread waits in the platform
  bool monitor_due = false;       // the monitor's turn came while it did not
};

// Marks a wait of the firmware's thread in the platform for as long as it
// lives (not nested in itself).
class PlatformWait {
 public:
  explicit PlatformWait(ExtractorWorld& w);
  ~PlatformWait();
  PlatformWait(const PlatformWait&) = delete;
  PlatformWait& operator=(const PlatformWait&) = delete;

 private:
  ExtractorWorld& w_;
  bool outer_;
};

ExtractorWorld& ExtractorCurrent();
void SetExtractorCurrent(ExtractorWorld* world);

}  // namespace sim
