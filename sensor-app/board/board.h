// Board services: the one seam between the sensor-app and the chip's HAL and
// RTOS. Every operation the firmware needs from the platform is declared here;
// a backend chosen at build time implements them (the host backend lives in
// sim/backend and runs the firmware on a simulated board).
#pragma once

#include <cstddef>
#include <cstdint>

namespace board {

// 32-bit platform result, 0 = success; module = bits 18-31, type = bits 16-17,
// code = bits 0-15.
using ResultCode = uint32_t;
constexpr ResultCode kOk = 0;

// Result codes the HAL hands back for the failures the firmware meets. The
// firmware only prints them (and tests one: kI2cFreqUnsupported).
constexpr ResultCode kI2cFreqUnsupported = 0x04020A01;
constexpr ResultCode kI2cNack = 0x04020A02;
constexpr ResultCode kI2cTimeout = 0x04020A03;
constexpr ResultCode kI2cBusBusy = 0x04020A04;
constexpr ResultCode kI2cNotReady = 0x04020A05;
constexpr ResultCode kUartTimeout = 0x04020B01;
constexpr ResultCode kUartNotReady = 0x04020B02;
constexpr ResultCode kBadArgument = 0x04020001;
constexpr ResultCode kHibernateFailed = 0x04021903;

// --- board support -----------------------------------------------------------
ResultCode BoardInit();
void InterruptsEnable();

// --- UARTs -------------------------------------------------------------------
enum class Parity : uint8_t { kNone, kEven, kOdd };

struct UartConfig {
  int tx_pin;
  int rx_pin;
  uint32_t baud;
  uint8_t data_bits;
  uint8_t stop_bits;
  Parity parity;
  uint16_t rx_buffer_size;
};

// Console UART: carries the log and the service serial link.
ResultCode ConsoleInit(const UartConfig& config);
// Queues the bytes for transmission.
ResultCode ConsoleWrite(const uint8_t* data, size_t len);
// Waits at most timeout_ms for one received byte.
ResultCode ConsoleGetByte(uint8_t* out, uint32_t timeout_ms);
// Copies what has arrived, at most *count bytes; *count is set to the number
// copied. Never waits.
ResultCode ConsoleRead(uint8_t* out, size_t* count);
// Waits (bounded) for the transmitter to drain, then releases the UART.
ResultCode ConsoleRelease();

// Second UART (co-processor bootstrap loader). Transfers are asynchronous;
// completion is reported through the event callback, in interrupt context.
constexpr uint32_t kUartEventTxDone = 0x04;
constexpr uint32_t kUartEventTxError = 0x08;
constexpr uint32_t kUartEventRxDone = 0x20;
using UartEventHandler = void (*)(uint32_t event);

ResultCode Uart2Init(const UartConfig& config);
ResultCode Uart2SetBaud(uint32_t baud);
ResultCode Uart2SetEventHandler(UartEventHandler handler, uint32_t event_mask,
                                int irq_priority);
// What fits the transmit FIFO goes at once, without an event.
ResultCode Uart2WriteAsync(const uint8_t* data, size_t len);
// Ends with kUartEventRxDone once len bytes have arrived in out, or once the
// line has gone idle after a shorter reply.
ResultCode Uart2ReadAsync(uint8_t* out, size_t len);
ResultCode Uart2Release();

// --- I2C master --------------------------------------------------------------
ResultCode I2cInit(int sda_pin, int scl_pin);
ResultCode I2cConfigureMaster(uint8_t own_address, uint32_t frequency_hz);
ResultCode I2cWrite(uint8_t address7, const uint8_t* data, size_t len,
                    uint32_t timeout_ms, bool stop);
ResultCode I2cRead(uint8_t address7, uint8_t* out, size_t len,
                   uint32_t timeout_ms, bool stop);
ResultCode I2cRelease();

// --- GPIO --------------------------------------------------------------------
constexpr uint8_t kDriveStrong = 6;
constexpr uint8_t kDriveNoPull = 8;

ResultCode GpioInit(int pin, bool output, uint8_t drive_mode, int level);
ResultCode GpioWrite(int pin, int level);

// --- time and RTOS -----------------------------------------------------------
// RTOS task delay.
void DelayMs(uint32_t ms);
// Busy wait, for short exact timings.
void BusyWaitUs(uint32_t us);
// RTOS tick time; 1 tick = 1 ms.
uint32_t TickMs();

using TaskFunction = void (*)(void* arg);
ResultCode TaskCreate(TaskFunction fn, const char* name, uint32_t stack_words,
                      void* arg, uint32_t priority);
// Runs the tasks; does not return.
[[noreturn]] void SchedulerStart();
// Ends the calling task. A task function must not return; it ends here.
[[noreturn]] void TaskEndSelf();

struct Semaphore {
  int32_t id;
};
ResultCode SemaphoreCreate(Semaphore* sem);
// May be called from interrupt context.
ResultCode SemaphoreGive(Semaphore* sem);
ResultCode SemaphoreTake(Semaphore* sem, uint32_t timeout_ms);
ResultCode SemaphoreDelete(Semaphore* sem);

// --- watchdog, power, reset cause -----------------------------------------------
ResultCode WatchdogStart(uint32_t timeout_ms);
void WatchdogKick();

constexpr uint32_t kPowerStateLowPower = 1;
ResultCode SetSystemPowerState(uint32_t state);

constexpr uint32_t kResetPowerOn = 0;
constexpr uint32_t kResetWatchdog = 1;
constexpr uint32_t kResetHibernate = 16;
constexpr uint32_t kResetWatchdogAndHibernate = 17;
uint32_t ResetCauseGet();
void ResetCauseClear();

// --- platform log facility and HAL timer ------------------------------------------
ResultCode PlatformLogInit(int level);
void PlatformLogShutdown();
ResultCode HalTimerInit();

// --- compute -------------------------------------------------------------------
// The firmware reports computation it has just done that takes the core a
// while: a CRC-32 over bytes, the network record's decryption (an AES-256
// key schedule, then CBC over bytes), one HMAC-SHA256 over bytes and one
// AES-256-CTR (key schedule and bytes) of the kept session record, an
// action plan read from a reply of bytes. On the chip the time passes while
// the code runs and this does nothing; a board whose clock does not see the
// code run (the simulator) charges its time.
enum class Compute : uint8_t { kCrc32, kRecordDecrypt, kSessionMac, kSessionCipher, kActionPlanRead };
void ComputeDone(Compute work, uint32_t bytes);

// --- memory-mapped registers ---------------------------------------------------
uint32_t RegRead32(uintptr_t address);
void RegWrite32(uintptr_t address, uint32_t value);

}  // namespace board
