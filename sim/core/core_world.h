// What every simulated device has, whichever image runs on it: the virtual
// clock with its timed events, the hardware watchdog, the end of one start of
// the chip, the console UART, the trace and the serial flash. Each board's own
// World adds its parts to this.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "serial_flash.h"
#include "trace.h"

namespace sim {

constexpr uint64_t kUsPerMs = 1000;
constexpr uint64_t kUsPerS = 1000000;

// How one start of the firmware ended.
// The most of the console's output a world keeps in memory.
constexpr size_t kConsoleLogKeep = 1 << 20;

enum class WakeEnd { kNone, kHibernate, kWatchdog, kHalted, kReboot, kPowerCut };
const char* WakeEndName(WakeEnd end);

struct UartState {
  bool initialised = false;
  uint32_t baud = 0;
};

// A byte that reaches a UART receiver at a given virtual time.
struct TimedByte {
  uint64_t t_us;
  uint8_t byte;
};

// The console's receiving side: bytes travel the line at its rate (10 bits a
// byte, 8N1), then wait in the UART's receive buffer until the firmware reads
// them; bytes that find the buffer full are lost.
struct ConsoleReceiver {
  static constexpr size_t kBufferSize = 256;
  static constexpr uint32_t kBitsPerByte = 10;
  static constexpr uint32_t kDefaultBaud = 115200;
  uint64_t line_free_us = 0;       // the line carries a byte until then
  std::deque<TimedByte> line;      // on the line, with their arrival times
  std::deque<uint8_t> buffer;      // arrived, not yet read
  uint64_t lost = 0;               // bytes that found the buffer full
  bool losing = false;             // in a run of lost bytes (noted once)
  // Fault: after this many good reads (0 = the next one) a read fails with
  // read_fault_result, once; -1 = none.
  int reads_before_fault = -1;
  uint32_t read_fault_result = 0;
};

class CoreWorld {
 public:
  CoreWorld();
  virtual ~CoreWorld() = default;
  CoreWorld(const CoreWorld&) = delete;
  CoreWorld& operator=(const CoreWorld&) = delete;

  // --- time ---
  uint64_t now_us = 0;
  bool realtime = false;
  uint64_t start_us = 0;  // virtual time of this start of the chip
  // Runs the clock forward, firing due events and the watchdog on the way.
  void Advance(uint64_t us);
  void AdvanceTo(uint64_t t_us);
  void Schedule(uint64_t t_us, std::function<void()> fn);
  // An event is scheduled at or before t.
  bool HasEventBefore(uint64_t t_us) const;
  // Time of the first scheduled event, or UINT64_MAX.
  uint64_t NextEventUs() const;
  // Runs the clock to the first scheduled event and fires it.
  void RunNextEvent();

  // --- watchdog ---
  bool watchdog_running = false;
  uint64_t watchdog_timeout_us = 0;
  uint64_t watchdog_kicked_us = 0;

  // Ends this start of the firmware; the end handler does not return.
  [[noreturn]] void EndWake(WakeEnd end);
  std::function<void(CoreWorld&, WakeEnd)> on_end;

  // --- console UART ---
  UartState console;
  int console_out_fd = -1;            // console bytes go here
  int console_in_fd = -1;             // and come from here, if set
  std::vector<TimedByte> console_rx;  // scripted input, in time order (when sent)
  ConsoleReceiver console_receiver;
  std::string console_log;            // what the console sent, the latest kConsoleLogKeep bytes at most
  // A peer on the console line sees every byte the firmware sends.
  std::function<void(const uint8_t* data, size_t len)> on_console_tx;

  // --- serial flash (flash.bin of the state directory) ---
  SerialFlash flash;

  Trace trace;

 private:
  std::multimap<uint64_t, std::function<void()>> events_;
  void FireDueEvents(uint64_t up_to);
  void RealtimeSleepUntil(uint64_t t_us);
  uint64_t wall_anchor_us_ = 0;
  uint64_t virt_anchor_us_ = 0;
  bool anchored_ = false;
};

}  // namespace sim
