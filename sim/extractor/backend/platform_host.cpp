// Host backend of the extractor's platform seam: every service runs on the
// simulated device of sim::ExtractorCurrent(), in virtual time.
#include <cstring>
#include <string>

#include "compute_cost.h"
#include "console.h"
#include "net_host.h"
#include "platform/platform.h"
#include "world.h"

namespace {

using sim::ExtractorCurrent;
using sim::ExtractorWorld;

// Rounds up to whole microseconds: 1 ns costs 1 us, 1500 ns cost 2 us and 0 stays 0. Since the
// rounding is done per call, many short operations take longer in virtual time than one long one
// of the same total.
void AdvanceNs(ExtractorWorld& w, uint64_t ns) { w.Advance((ns + 999) / 1000); }

// The system monitor's turn every 5 s: it services the watchdog if the
// platform runs now, else at the next wait of the firmware (world.h).
void SystemMonitor(ExtractorWorld* w) {
  if (w->platform_running)
    w->watchdog_kicked_us = w->now_us;
  else
    w->monitor_due = true;
  // Each turn schedules the next one, so the chain platform_init() starts keeps itself going. The
  // lambda holds the pointer by value, as this call's own variables are gone when it runs.
  w->Schedule(w->now_us + sim::kSystemMonitorUs, [w] { SystemMonitor(w); });
}

// Shared gate of the flash calls: a null or closed handle is refused, and program and erase also
// need a handle opened as writable.
bool Usable(const SflashHandle* h, bool write) {
  return h != nullptr && h->open && (!write || h->writable);
}

// There is just one buffer, so one lock at a time. It holds a copy made when the lock was taken,
// and a later DCT write does not show in it.
uint8_t g_locked[0x800];  // what a read-lock hands out (the largest section)
bool g_lock_held = false;

}  // namespace

ExtractorResult platform_init() {
  ExtractorWorld& w = ExtractorCurrent();
  w.platform_up = true;
  w.console.initialised = true;
  w.console.baud = 115200;
  w.watchdog_running = true;
  w.watchdog_timeout_us = sim::kExtractorWatchdogUs;
  // The timeout counts from here; an older kick time would make part of it already used up.
  w.watchdog_kicked_us = w.now_us;  // started, loaded
  w.Schedule(w.now_us + sim::kSystemMonitorUs, [&w] { SystemMonitor(&w); });
  return RESULT_OK;
}

void platform_led_set(int led, bool on) {
  ExtractorWorld& w = ExtractorCurrent();
  if (led < 0 || led > 1) return;
  // The trace notes changes only, while led_history below also records a call that sets the state
  // the LED already has.
  if (w.leds[led] != on) w.trace.Note(w.now_us, "led " + std::to_string(led) + (on ? " on" : " off"));
  w.leds[led] = on;
  w.led_history.push_back({w.now_us, led, on});
}

ExtractorResult platform_uart_transmit(int uart, const uint8_t* data, uint32_t len) {
  ExtractorWorld& w = ExtractorCurrent();
  // A null pointer is accepted when len is 0, since there is nothing to read through it.
  if (uart != kConsoleUart || !w.console.initialised || (data == nullptr && len)) return RESULT_ERROR;
  sim::ConsoleSend(w, data, len);
  return RESULT_OK;
}

ExtractorResult platform_uart_receive(int uart, uint8_t* out, uint32_t* count, uint32_t timeout_ms) {
  ExtractorWorld& w = ExtractorCurrent();
  if (uart != kConsoleUart || !w.console.initialised || out == nullptr || count == nullptr)
    return RESULT_ERROR;
  // Widened before the multiplication: the largest timeout, 0xFFFFFFFF ms, would overflow 32 bits
  // once turned into microseconds.
  const uint64_t deadline = w.now_us + uint64_t{timeout_ms} * sim::kUsPerMs;
  const sim::PlatformWait wait(w);
  const size_t n = sim::ConsoleReceive(w, out, *count, deadline);
  // Must be worked out before the next line overwrites *count, which holds the size asked for on
  // entry and the bytes received on return, also after a timeout.
  const bool all = n == *count;
  *count = static_cast<uint32_t>(n);
  return all ? RESULT_OK : RESULT_TIMEOUT;
}

uint32_t platform_time_ms() {
  const ExtractorWorld& w = ExtractorCurrent();
  // Counted from start_us, not from zero of the virtual clock; the 32-bit result wraps after about
  // 49.7 days.
  return static_cast<uint32_t>((w.now_us - w.start_us) / sim::kUsPerMs);
}

void platform_sleep_ms(uint32_t ms) {
  // The main thread only sleeps once it has started a thread (net_host.h).
  sim::RunCreatedThread();
  ExtractorWorld& w = ExtractorCurrent();
  const sim::PlatformWait wait(w);
  w.Advance(uint64_t{ms} * sim::kUsPerMs);
}

void platform_watchdog_service() {
  ExtractorWorld& w = ExtractorCurrent();
  w.watchdog_kicked_us = w.now_us;
}

void platform_reboot() {
  ExtractorWorld& w = ExtractorCurrent();
  w.trace.Note(w.now_us, "reboot");
  w.EndWake(sim::WakeEnd::kReboot);
}

// --- DCT ------------------------------------------------------------------------

ExtractorResult platform_dct_init() { return RESULT_OK; }

ExtractorResult platform_dct_read(uint32_t section, uint32_t offset, void* out, uint32_t len) {
  if (out == nullptr) return RESULT_BAD_ARG;
  // RESULT_ERROR covers every refusal of the DCT service: an unused section, a range past the
  // section's end, no valid copy or a failed flash read.
  return ExtractorCurrent().dct.Read(section, offset, out, len) ? RESULT_OK : RESULT_ERROR;
}

ExtractorResult platform_dct_write(uint32_t section, uint32_t offset, const void* data,
                                   uint32_t len) {
  if (data == nullptr) return RESULT_BAD_ARG;
  // A write that changes any byte makes the service rewrite the whole 16 KiB table into the other
  // copy, while one that changes nothing succeeds without an erase.
  return ExtractorCurrent().dct.Write(section, offset, data, len) ? RESULT_OK : RESULT_ERROR;
}

ExtractorResult platform_dct_read_lock(const void** data, uint32_t section, uint32_t offset,
                                       uint32_t len) {
  if (data == nullptr || g_lock_held || len > sizeof(g_locked)) return RESULT_ERROR;
  // The lock is taken only after the read has worked, so a failed call needs no unlock.
  if (!ExtractorCurrent().dct.Read(section, offset, g_locked, len)) return RESULT_ERROR;
  g_lock_held = true;
  *data = g_locked;
  return RESULT_OK;
}

void platform_dct_read_unlock(const void* data) {
  // Any pointer other than the one handed out leaves the lock as it is.
  if (data == g_locked) g_lock_held = false;
}

int32_t platform_dct_current_copy() { return ExtractorCurrent().dct.CurrentCopy(); }

bool platform_dct_check_copy(uint32_t start, uint32_t end, uint32_t* version) {
  // The range must be exactly one copy long (0x4000). The version is filled in once the copy has
  // been read, even if the copy then fails its check.
  return ExtractorCurrent().dct.CheckCopy(start, end, version);
}

ExtractorResult platform_dct_copy_current(uint32_t target) {
  // The target must start on a sector boundary and may not overlap copy A or B.
  return ExtractorCurrent().dct.CopyCurrentTo(target) ? RESULT_OK : RESULT_ERROR;
}

ExtractorResult platform_set_boot_app(uint32_t slot, bool load_once) {
  ExtractorWorld& w = ExtractorCurrent();
  // Recorded before the check, so the list also has refused requests.
  w.boot_app_selections.push_back(slot);
  // The table keeps the slot in one byte; without this check 0x102 would be stored as 2 and select
  // the extractor.
  if (slot > 0xFF) return RESULT_BAD_ARG;
  const uint8_t entry[2] = {static_cast<uint8_t>(slot), static_cast<uint8_t>(load_once ? 1 : 0)};
  return w.dct.Write(1, 0, entry, sizeof(entry)) ? RESULT_OK : RESULT_ERROR;
}

// --- serial flash ------------------------------------------------------------------

ExtractorResult platform_sflash_open(SflashHandle* h, bool writable) {
  if (h == nullptr) return RESULT_BAD_ARG;
  ExtractorWorld& w = ExtractorCurrent();
  if (!w.flash.Open(nullptr)) return RESULT_ERROR;
  h->open = true;
  h->writable = writable;
  ++w.sflash_open;
  return RESULT_OK;
}

ExtractorResult platform_sflash_read(SflashHandle* h, uint32_t address, void* out, uint32_t len) {
  ExtractorWorld& w = ExtractorCurrent();
  if (!Usable(h, false) || out == nullptr) return RESULT_ERROR;
  // Charged before the outcome is known, so a read that fails in the flash takes its full time,
  // while a call with bad arguments takes none.
  AdvanceNs(w, uint64_t{len} * sim::kFlashReadNsPerByte);
  return w.flash.Read(address, static_cast<uint8_t*>(out), len) ? RESULT_OK : RESULT_ERROR;
}

ExtractorResult platform_sflash_program(SflashHandle* h, uint32_t address, const void* data,
                                        uint32_t len) {
  ExtractorWorld& w = ExtractorCurrent();
  if (!Usable(h, true) || data == nullptr) return RESULT_ERROR;
  AdvanceNs(w, uint64_t{len} * sim::kFlashProgramNsPerByte);
  return w.flash.Program(address, static_cast<const uint8_t*>(data), len) ? RESULT_OK
                                                                          : RESULT_ERROR;
}

ExtractorResult platform_sflash_erase_sector(SflashHandle* h, uint32_t address) {
  ExtractorWorld& w = ExtractorCurrent();
  if (!Usable(h, true)) return RESULT_ERROR;
  w.Advance(sim::kFlashEraseUs);
  return w.flash.EraseSector(address) ? RESULT_OK : RESULT_ERROR;
}

ExtractorResult platform_sflash_close(SflashHandle* h) {
  if (h == nullptr || !h->open) return RESULT_ERROR;
  // Clearing the flag makes a second close fail, so the count of open handles drops once per open.
  h->open = false;
  --ExtractorCurrent().sflash_open;
  return RESULT_OK;
}

// --- compute -----------------------------------------------------------------------

void platform_compute_done(Compute work, uint32_t bytes) {
  // The work itself is not done here: the call only adds its cost to the virtual clock and to the
  // counters. A signature check has a fixed cost, whatever the byte count.
  ExtractorWorld& w = ExtractorCurrent();
  switch (work) {
    case Compute::kCrc32:
      w.crc32_bytes += bytes;
      AdvanceNs(w, sim::compute::Crc32Ns(bytes));
      break;
    case Compute::kSha256:
      w.sha256_bytes += bytes;
      AdvanceNs(w, sim::compute::Sha256Ns(bytes));
      break;
    case Compute::kSignatureVerify:
      ++w.verifications;
      AdvanceNs(w, sim::compute::SignatureVerifyNs());
      break;
  }
}

// --- network -----------------------------------------------------------------------

ExtractorResult platform_network_start() {
  ExtractorWorld& w = ExtractorCurrent();
  w.network_up = true;
  w.trace.Note(w.now_us, "network started");
  return RESULT_OK;
}

ExtractorResult platform_softap_start(const Ipv4Settings& settings) {
  ExtractorWorld& w = ExtractorCurrent();
  if (!w.network_up) return RESULT_ERROR;
  // The interface and its DHCP server need one proper subnet: a contiguous
  // netmask, the address and gateway in it, neither its network nor its
  // broadcast address.
  const uint32_t mask = settings.netmask;
  const uint32_t host = ~mask;
  const bool contiguous = mask != 0 && (host & (host + 1)) == 0;
  // With a /24 mask host parts 1 to 254 pass. A /31 or /32 mask leaves no usable address, so it is
  // always refused.
  const auto usable = [&](uint32_t a) {
    return (a & mask) == (settings.address & mask) && (a & host) != 0 && (a & host) != host;
  };
  if (!contiguous || !usable(settings.address) || !usable(settings.gateway)) {
    w.trace.Note(w.now_us, "soft AP refused: address, netmask and gateway do not make a subnet");
    return RESULT_ERROR;
  }
  uint8_t record[112];
  if (!w.dct.Read(kDctSectionWifi, 0x260, record, sizeof(record))) return RESULT_ERROR;
  // The first byte is the name's length; a value such as 200 is cut to 32 to stay within the name.
  const size_t len = record[0] < 32 ? record[0] : 32;
  w.softap_ssid.assign(reinterpret_cast<const char*>(record + 1), len);
  w.softap_up = true;
  w.trace.Note(w.now_us, "soft AP \"" + w.softap_ssid + "\" up at " +
                             std::to_string(settings.address >> 24) + "." +
                             std::to_string(settings.address >> 16 & 0xFF) + "." +
                             std::to_string(settings.address >> 8 & 0xFF) + "." +
                             std::to_string(settings.address & 0xFF));
  return RESULT_OK;
}

// TCP server sockets and threads: net_host.cpp.
