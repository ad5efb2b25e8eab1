// Do-nothing backend of the sensor-app's board seam, for the target build:
// every service succeeds at once and moves nothing, so what the image's
// footprint and stack figures measure is the firmware itself. The chip
// maker's HAL and RTOS take this place on the chip.
#include "board/board.h"

namespace board {

ResultCode BoardInit() { return kOk; }
void InterruptsEnable() {}

ResultCode ConsoleInit(const UartConfig&) { return kOk; }
ResultCode ConsoleWrite(const uint8_t*, size_t) { return kOk; }
ResultCode ConsoleGetByte(uint8_t*, uint32_t) { return kUartTimeout; }
ResultCode ConsoleRead(uint8_t*, size_t* count) {
  *count = 0;
  return kOk;
}
ResultCode ConsoleRelease() { return kOk; }

ResultCode Uart2Init(const UartConfig&) { return kOk; }
ResultCode Uart2SetBaud(uint32_t) { return kOk; }
ResultCode Uart2SetEventHandler(UartEventHandler, uint32_t, int) { return kOk; }
ResultCode Uart2WriteAsync(const uint8_t*, size_t) { return kOk; }
ResultCode Uart2ReadAsync(uint8_t*, size_t) { return kOk; }
ResultCode Uart2Release() { return kOk; }

ResultCode GpioInit(int, bool, uint8_t, int) { return kOk; }
ResultCode GpioWrite(int, int) { return kOk; }

void DelayMs(uint32_t) {}
void BusyWaitUs(uint32_t) {}
uint32_t TickMs() { return 0; }

ResultCode TaskCreate(TaskFunction, const char*, uint32_t, void*, uint32_t) { return kOk; }
void SchedulerStart() {
  for (;;) {
  }
}
void TaskEndSelf() {
  for (;;) {
  }
}

ResultCode SemaphoreCreate(Semaphore*) { return kOk; }
ResultCode SemaphoreGive(Semaphore*) { return kOk; }
ResultCode SemaphoreTake(Semaphore*, uint32_t) { return kOk; }
ResultCode SemaphoreDelete(Semaphore*) { return kOk; }

ResultCode WatchdogStart(uint32_t) { return kOk; }
void WatchdogKick() {}

ResultCode SetSystemPowerState(uint32_t) { return kOk; }
uint32_t ResetCauseGet() { return kResetPowerOn; }
void ResetCauseClear() {}

ResultCode PlatformLogInit(int) { return kOk; }
void PlatformLogShutdown() {}
ResultCode HalTimerInit() { return kOk; }

void ComputeDone(Compute, uint32_t) {}

uint32_t RegRead32(uintptr_t) { return 0; }
void RegWrite32(uintptr_t, uint32_t) {}

}  // namespace board
