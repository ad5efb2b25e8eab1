// Host backend of the board seam: every board service runs on the simulated
// board of sim::Current(), in virtual time (or real time on request).
#include <cstdio>
#include <cstring>
#include <string>

#include "board/board.h"
#include "compute_cost.h"
#include "console.h"
#include "world.h"

namespace board {

namespace {

using sim::Current;
using sim::World;

constexpr ResultCode kGpioBadPin = 0x04020C01;
constexpr ResultCode kRtosError = 0x04020D01;
// One hour. It only bounds Idle, for a wake whose watchdog is not running or is set longer than
// that.
constexpr uint64_t kIdleLimitUs = 3600ull * sim::kUsPerS;

struct Task {
  TaskFunction fn = nullptr;
  void* arg = nullptr;
};
// The single task slot; a null fn means that no task has been created.
Task g_task;

// A semaphore's id is its index in these two arrays, and its count is only ever 0 or 1.
constexpr int kMaxSemaphores = 8;
int g_sem_count[kMaxSemaphores];
bool g_sem_in_use[kMaxSemaphores];

sim::UartSettings Settings(const UartConfig& c) {
  sim::UartSettings u;
  u.tx_pin = c.tx_pin;
  u.rx_pin = c.rx_pin;
  u.baud = c.baud;
  u.data_bits = c.data_bits;
  u.stop_bits = c.stop_bits;
  u.parity = c.parity == Parity::kNone ? 'N' : c.parity == Parity::kEven ? 'E' : 'O';
  u.rx_buffer = c.rx_buffer_size;
  return u;
}

// Does not return: either the watchdog ends the wake while the clock advances, or the limit passes
// and the wake ends as halted.
[[noreturn]] void Idle(World& w) {
  // Only the idle task is left: time runs on until the watchdog bites.
  w.Advance(kIdleLimitUs);
  w.EndWake(sim::WakeEnd::kHalted);
}

// Has no default case, so a compiler can warn when a new status is left out; the return after the
// switch covers values outside the enum.
ResultCode MapI2c(sim::I2cStatus status) {
  switch (status) {
    case sim::I2cStatus::kAck: return kOk;
    case sim::I2cStatus::kNack: return kI2cNack;
    case sim::I2cStatus::kTimeout: return kI2cTimeout;
    case sim::I2cStatus::kBusStuck: return kI2cBusBusy;
    case sim::I2cStatus::kNotReady: return kI2cNotReady;
  }
  return kI2cNack;
}

// Common path of I2cWrite and I2cRead. The bus works out the result and the duration at the start
// time, and the clock moves only afterwards. A write is traced with its full length whatever the
// status, a read only when acknowledged, so that stale buffer contents stay out of the trace.
ResultCode I2cTransfer(uint8_t address, uint8_t* data, size_t len, uint32_t timeout_ms,
                       bool write) {
  World& w = Current();
  uint64_t duration = 0;
  const uint64_t start = w.now_us;
  const sim::I2cStatus status =
      w.bus.Transfer(start, address, write, data, len, timeout_ms, &duration);
  w.trace.I2c(start, address, write, data,
              (write || status == sim::I2cStatus::kAck) ? len : 0, sim::I2cStatusName(status),
              duration);
  // Comes after the trace entry, because advancing the clock can end the wake and the transfer
  // would then be missing from the trace.
  w.Advance(duration);
  return MapI2c(status);
}

}  // namespace

ResultCode BoardInit() {
  ++Current().record.board_inits;
  return kOk;
}

void InterruptsEnable() { Current().record.interrupts_enabled = true; }

// --- console -----------------------------------------------------------------------

ResultCode ConsoleInit(const UartConfig& config) {
  World& w = Current();
  w.console.initialised = true;
  w.console.baud = config.baud;
  w.record.console = Settings(config);
  return kOk;
}

ResultCode ConsoleWrite(const uint8_t* data, size_t len) {
  World& w = Current();
  if (!w.console.initialised) return kUartNotReady;
  sim::ConsoleSend(w, data, len);
  return kOk;
}

ResultCode ConsoleGetByte(uint8_t* out, uint32_t timeout_ms) {
  World& w = Current();
  if (!w.console.initialised) return kUartNotReady;
  // Widened before multiplying: 5,000,000 ms is 5,000,000,000 us, more than 32 bits hold. A
  // timeout of 0 puts the deadline at the present moment.
  const uint64_t deadline = w.now_us + uint64_t{timeout_ms} * sim::kUsPerMs;
  return sim::ConsoleReceive(w, out, 1, deadline) == 1 ? kOk : kUartTimeout;
}

// On entry count is the room in out, on return the number of bytes stored. It sets no deadline and
// takes only what has arrived.
ResultCode ConsoleRead(uint8_t* out, size_t* count) {
  World& w = Current();
  if (!w.console.initialised) {
    *count = 0;
    return kUartNotReady;
  }
  sim::ConsoleReceiver& r = w.console_receiver;
  // Countdown to one simulated read error: with 2, two reads work, the third returns
  // read_fault_result and the value becomes -1, which disarms it.
  if (r.reads_before_fault == 0) {
    r.reads_before_fault = -1;
    *count = 0;
    return r.read_fault_result;
  }
  if (r.reads_before_fault > 0) --r.reads_before_fault;
  *count = sim::ConsoleTakeArrived(w, out, *count);
  return kOk;
}

ResultCode ConsoleRelease() {
  Current().console.initialised = false;
  return kOk;
}

// --- second UART: the co-processor's loader link -----------------------------------

ResultCode Uart2Init(const UartConfig& config) {
  World& w = Current();
  // A simulated init failure returns before any state changes, so the port stays as it was.
  if (w.bsl.init_result != kOk) return w.bsl.init_result;
  w.uart2.initialised = true;
  w.uart2.baud = config.baud;
  w.record.uart2 = Settings(config);
  w.bsl.UartInit(config);
  return kOk;
}

ResultCode Uart2SetBaud(uint32_t baud) {
  World& w = Current();
  if (!w.uart2.initialised) return kUartNotReady;
  if (baud == 0) return kBadArgument;
  if (w.bsl.baud_result != kOk) return w.bsl.baud_result;
  // The rate is held in three places, the port, the loader model's configuration and the record;
  // they have to change together. A refused change leaves all three at the old rate.
  w.uart2.baud = baud;
  w.bsl.config.baud = baud;
  w.record.uart2.baud = baud;
  return kOk;
}

ResultCode Uart2SetEventHandler(UartEventHandler handler, uint32_t event_mask,
                                int /*irq_priority*/) {
  World& w = Current();
  if (!w.uart2.initialised) return kUartNotReady;
  w.bsl.handler = handler;
  w.bsl.event_mask = event_mask;
  return kOk;
}

ResultCode Uart2WriteAsync(const uint8_t* data, size_t len) {
  World& w = Current();
  return w.bsl.Send(w, data, len);
}

ResultCode Uart2ReadAsync(uint8_t* out, size_t len) {
  World& w = Current();
  return w.bsl.StartRead(w, out, len);
}

ResultCode Uart2Release() {
  World& w = Current();
  w.uart2.initialised = false;
  w.bsl.UartRelease();
  return kOk;
}

// --- I2C ---------------------------------------------------------------------------

ResultCode I2cInit(int sda_pin, int scl_pin) {
  // The pins are recorded even when the init is made to fail, so the record shows what the
  // firmware asked for.
  World& w = Current();
  w.record.i2c_sda = sda_pin;
  w.record.i2c_scl = scl_pin;
  if (w.faults.i2c_init != kOk) return w.faults.i2c_init;
  w.bus.initialised = true;
  return kOk;
}

ResultCode I2cConfigureMaster(uint8_t own_address, uint32_t frequency_hz) {
  World& w = Current();
  w.record.i2c_own_address = own_address;
  if (!w.bus.initialised) return kI2cNotReady;
  // The bus counts as configured even if configure_result, returned below, is an error.
  w.bus.configured = true;
  w.bus.frequency_hz = frequency_hz;
  return w.bus.configure_result;
}

// A missing stop is only counted and does not alter the transfer. The data is copied because
// I2cTransfer takes one writable buffer for both directions; that limits a write to 64 bytes, and
// 65 are refused without any bus traffic.
ResultCode I2cWrite(uint8_t address7, const uint8_t* data, size_t len, uint32_t timeout_ms,
                    bool stop) {
  if (!stop) ++Current().record.i2c_without_stop;
  uint8_t copy[64];
  if (len > sizeof(copy)) return kBadArgument;
  memcpy(copy, data, len);
  return I2cTransfer(address7, copy, len, timeout_ms, true);
}

ResultCode I2cRead(uint8_t address7, uint8_t* out, size_t len, uint32_t timeout_ms,
                   bool stop) {
  if (!stop) ++Current().record.i2c_without_stop;
  return I2cTransfer(address7, out, len, timeout_ms, false);
}

ResultCode I2cRelease() {
  Current().bus.Release();
  return kOk;
}

// --- GPIO --------------------------------------------------------------------------

ResultCode GpioInit(int pin, bool output, uint8_t drive_mode, int level) {
  World& w = Current();
  // A pin listed here fails each time it is initialised: the failure is noted in the trace and the
  // line itself is left untouched.
  for (int bad : w.gpio_init_failures) {
    if (bad == pin) {
      w.trace.Note(w.now_us, "gpio " + std::to_string(pin) + " init fails");
      return kGpioBadPin;
    }
  }
  w.trace.Note(w.now_us, "gpio " + std::to_string(pin) + " init " + (output ? "output" : "input") +
                             ", drive mode " + std::to_string(drive_mode) + ", level " +
                             std::to_string(level));
  w.InitLine(pin, output, drive_mode, level);
  return kOk;
}

ResultCode GpioWrite(int pin, int level) {
  return Current().SetLevel(pin, level) ? kOk : kGpioBadPin;
}

// --- compute -----------------------------------------------------------------------

// The core's time for the work, at the build's clock (sim/core/compute_cost.h);
// the clock moves by whole microseconds of the running total, so that many
// short pieces add up as one long one.
void ComputeDone(Compute work, uint32_t bytes) {
  World& w = Current();
  uint64_t ns = 0;
  switch (work) {
    case Compute::kCrc32:
      ns = sim::compute::TagCrc32Ns(bytes);
      break;
    case Compute::kRecordDecrypt:
      ns = sim::compute::RecordDecryptNs(bytes);
      break;
    case Compute::kSessionMac:
      ns = sim::compute::SessionMacNs(bytes);
      break;
    case Compute::kSessionCipher:
      ns = sim::compute::SessionCipherNs(bytes);
      break;
    case Compute::kActionPlanRead:
      ns = sim::compute::ActionPlanReadNs(bytes);
      break;
  }
  sim::ComputeRecord& c = w.compute;
  const auto kind = static_cast<size_t>(work);
  // Guards the two per-kind arrays. A value outside them matched no case above either, so it adds
  // no time.
  if (kind < sim::ComputeRecord::kKinds) {
    ++c.calls[kind];
    c.bytes[kind] += bytes;
  }
  // Only the running total is rounded. Three pieces of 400 ns bring it to 400, 800 and 1200 ns and
  // move the clock by 0, 0 and 1 us; rounded one by one they would cost nothing.
  c.ns += ns;
  const uint64_t due_us = c.ns / 1000;
  const uint64_t step_us = due_us - c.charged_us;
  // Booked before the clock moves, so that a call made from within Advance would not charge the
  // same step again.
  c.charged_us = due_us;
  w.Advance(step_us);
}

// --- time and RTOS -------------------------------------------------------------------

void DelayMs(uint32_t ms) { Current().Advance(uint64_t{ms} * sim::kUsPerMs); }
void BusyWaitUs(uint32_t us) { Current().Advance(us); }

// Milliseconds since this wake started, not since the run did, rounded down. The 32-bit value
// wraps after about 49.7 days.
uint32_t TickMs() {
  const World& w = Current();
  return static_cast<uint32_t>((w.now_us - w.start_us) / sim::kUsPerMs);
}

// Only stores the task; it first runs in SchedulerStart. Stack size and priority are recorded but
// have no effect here. The counter goes up before the check, so a refused second task is counted
// too.
ResultCode TaskCreate(TaskFunction fn, const char* name, uint32_t stack_words, void* arg,
                      uint32_t priority) {
  World& w = Current();
  ++w.record.tasks_created;
  if (g_task.fn) return kRtosError;  // the application runs one task
  snprintf(w.record.task_name, sizeof(w.record.task_name), "%s", name ? name : "");
  w.record.task_stack_words = stack_words;
  w.record.task_priority = priority;
  g_task = {fn, arg};
  return kOk;
}

void SchedulerStart() {
  World& w = Current();
  if (g_task.fn) {
    const Task task = g_task;
    // The task is an ordinary call on the caller's stack. One that finishes through TaskEndSelf
    // does not come back here, since that ends in Idle.
    task.fn(task.arg);
    // A task must end itself; returning from its function stops the RTOS.
    w.trace.Note(w.now_us, "main task returned from its function: the scheduler stops");
    w.EndWake(sim::WakeEnd::kHalted);
  }
  w.trace.Note(w.now_us, "no task; idle");
  Idle(w);
}

void TaskEndSelf() {
  World& w = Current();
  w.record.task_ended = true;
  w.trace.Note(w.now_us, "main task ended; idle");
  Idle(w);
}

// Takes the first free slot with count 0, so a take waits until the first give. With all eight in
// use it fails and leaves sem->id unchanged.
ResultCode SemaphoreCreate(Semaphore* sem) {
  for (int i = 0; i < kMaxSemaphores; ++i) {
    if (!g_sem_in_use[i]) {
      g_sem_in_use[i] = true;
      g_sem_count[i] = 0;
      sem->id = i;
      return kOk;
    }
  }
  return kRtosError;
}

ResultCode SemaphoreDelete(Semaphore* sem) {
  if (sem->id < 0 || sem->id >= kMaxSemaphores || !g_sem_in_use[sem->id]) return kRtosError;
  g_sem_in_use[sem->id] = false;
  // Makes later calls with this handle fail the range check instead of reaching a slot that may
  // have been given out again.
  sem->id = -1;
  return kOk;
}

ResultCode SemaphoreGive(Semaphore* sem) {
  if (sem->id < 0 || sem->id >= kMaxSemaphores || !g_sem_in_use[sem->id]) return kRtosError;
  // Two gives in a row still satisfy just one take.
  g_sem_count[sem->id] = 1;  // binary
  return kOk;
}

// Nothing runs in parallel, so a give can only happen while AdvanceTo moves the clock. With a
// timeout of 0 it takes a semaphore already given or fails at once. No value means waiting
// forever: 0xFFFFFFFF is simply about 49.7 days.
ResultCode SemaphoreTake(Semaphore* sem, uint32_t timeout_ms) {
  if (sem->id < 0 || sem->id >= kMaxSemaphores || !g_sem_in_use[sem->id]) return kRtosError;
  World& w = Current();
  const uint64_t deadline = w.now_us + uint64_t{timeout_ms} * sim::kUsPerMs;
  while (g_sem_count[sem->id] == 0 && w.now_us < deadline) {
    // Whatever could give it is a timed event; step from one to the next.
    uint64_t next = deadline;
    // While an event is pending before the deadline, the clock moves in 1 ms steps and the count
    // is checked after each. A give 3.2 ms into a 10 ms wait is noticed at 4 ms. With no event
    // pending it jumps straight to the deadline.
    if (w.HasEventBefore(deadline)) next = w.now_us + sim::kUsPerMs;
    w.AdvanceTo(next < deadline ? next : deadline);
  }
  if (g_sem_count[sem->id] == 0) return kRtosError;
  g_sem_count[sem->id] = 0;
  return kOk;
}

// --- watchdog, power, reset cause ------------------------------------------------------

ResultCode WatchdogStart(uint32_t timeout_ms) {
  World& w = Current();
  w.watchdog_running = true;
  w.record.watchdog_timeout_ms = timeout_ms;
  w.watchdog_timeout_us = uint64_t{timeout_ms} * sim::kUsPerMs;
  // Starting counts as a kick, so the full timeout runs from here; a second start begins again
  // with the new timeout.
  w.watchdog_kicked_us = w.now_us;
  return kOk;
}

void WatchdogKick() {
  World& w = Current();
  w.watchdog_kicked_us = w.now_us;
}

ResultCode SetSystemPowerState(uint32_t state) {
  World& w = Current();
  // Counted before the simulated failure is considered, so refused requests show in the record as
  // well.
  ++w.record.power_state_requests;
  if (w.faults.power_state != kOk) return w.faults.power_state;
  w.power_state = state;
  return kOk;
}

uint32_t ResetCauseGet() { return Current().reset_cause; }

void ResetCauseClear() {
  World& w = Current();
  w.reset_cause = 0;
  // Tells a cause the firmware has cleared from one that was 0 from the beginning.
  w.reset_cause_cleared = true;
}

// --- platform log facility and HAL timer ------------------------------------------------

ResultCode PlatformLogInit(int level) {
  World& w = Current();
  w.record.log_level = level;
  w.log_facility_up = true;
  return kOk;
}

void PlatformLogShutdown() { Current().log_facility_up = false; }

ResultCode HalTimerInit() {
  World& w = Current();
  ++w.record.timer_inits;
  return w.faults.timer_init;
}

// --- chip-control registers ------------------------------------------------------------

uint32_t RegRead32(uintptr_t address) { return Current().ChipRead(address); }

void RegWrite32(uintptr_t address, uint32_t value) { Current().ChipWrite(address, value); }

}  // namespace board
