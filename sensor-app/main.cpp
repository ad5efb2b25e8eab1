#include "main.h"

#include <cstring>

#include "app_log.h"
#include "app_types.h"
#include "board/board.h"
#include "board/hibernate.h"
#include "build_config.h"
#include "build_settings.h"
#include "gpio_if_sensor.h"
#include "i2c_if.h"
#include "msp_if.h"
#include "server_actions_sensor.h"
#include "uart_if.h"

namespace {

constexpr const char kLogModule[] = "main";

// Minutes of forced sleep, indexed by the back-off counter. Entry 0 only fills the slot, because
// ChooseSleep returns the plan's sleep before indexing with 0.
constexpr uint32_t kBackoffScheduleMin[kBackoffMax + 1] = {0, 1, 2, 4, 8, 16, 32, 64, 128, 256, 512};
constexpr uint8_t kLedSuccess = 8;
constexpr uint8_t kLedWifiFailed = 4;
constexpr uint8_t kLedOtherFailure = 12;
constexpr int32_t kResultWifiFailed = -2;
// 131071 * 32768 + 1 still fits in 32 bits; one second more would reach 2^32 and wrap to a count
// of 1.
constexpr uint32_t kMaxWakeCount = kMaxSleepS * 32768u + 1u;  // 0xFFFF8001

const board::UartConfig kConsoleConfig = {
    build::kConsoleTxPin, build::kConsoleRxPin, build::kConsoleBaud, 8, 1,
    board::Parity::kNone, build::kConsoleRxBuffer};

constexpr uint8_t kWakeFlagsDefined = kWakeFlagPresence | kWakeFlagFullMeasure | kWakeFlagMspWatchdog;

// State of the one cycle this start runs.
WakeState g_cycle;

// A full list drops the id silently. Duplicates are kept, so a cycle with both a back-off and a
// presence flag can list the presence report twice.
void AddDisplayAction(ActionPlan* plan, uint8_t id) {
  if (plan->display_count < kMaxActions) plan->display_actions[plan->display_count++] = id;
}

void PrintBanner() {
  static constexpr char kRule[] = "\t\t *************************************************";
  LogRaw("\n\r\r");
  LogRaw("%s\r\n", kRule);
  LogInfo("\t\t      VORLA Application - sensor hw2.5 v%d.%d.%d.%d", build::kFwMajor,
          build::kFwMinor, build::kFwPatch, build::kFwBuild);
  LogRaw("%s\n\n\r\r", kRule);
}

// The carried image into the co-processor, then its version read again.
void ProgramMsp() {
  UpdateMsp(kMspCodeSegment, kMspVectorSegment);
  uint8_t version[4] = {};
  ReadMspVersion(version);
}

void CheckMspVersion() {
  LogInfo("Checking msp version");
  uint8_t version[4] = {};
  const int32_t rc = ReadMspVersion(version);
  LogInfo("Kikoo");
  if (rc == 0 && memcmp(version, kMspImageVersion, sizeof(version)) == 0) return;
  ProgramMsp();
}

// A co-processor that does not answer at a wake other than a power-on may
// have been left without firmware by an update that failed: it is
// programmed again now rather than at the next power-on, which may be
// months away. Only a part that acknowledges nothing twice is taken as one
// without firmware; a transfer that timed out is a fault of the bus.
void CheckMspAnswers() {
  if (!MspUnanswered() || !MspUnanswered()) return;
  LOG_ERROR("Msp does not answer, programming it again");
  ProgramMsp();
}

void PowerOnSteps(WakeState* c) {
  PrintBanner();
  LogInfo("Power on");
  board::DelayMs(200);
  SerialConfigDownload();
  ResetMsp();
  board::DelayMs(200);
  CheckMspVersion();
  // Someone may already be there: the first report says what the sensor
  // sees; absent since 0 when nobody is or the sensor cannot be read.
  PresenceEvent now = {};
  const bool read = ReadPresenceEvent(&now) == 0;
  if (!read) LOG_ERROR("Could not read presence");
  c->presence = (read && now.present == 1) ? now : PresenceEvent{0, 0};
  LogInfo("Adding presence: %s", c->presence.present == 1 ? "true" : "false");
  AddDisplayAction(&c->plan, kActionPresenceReport);
}

void ReadWakeState(WakeState* c) {
  // A presence is due, and its read failing fails the wake, only on what
  // the co-processor said: a back-off counter it holds, or its presence
  // flag; a failed read of either (taken as set) is no news of a change.
  uint8_t counter = 0;
  const bool counter_read = ReadBackoff(&counter) == 0;
  if (!counter_read) counter = 2;
  c->backoff = counter;
  if (c->backoff != 0) {
    LOG_ERROR("Backoff detected: %u", c->backoff);
    if (ReadPresenceEvent(&c->presence) != 0) {
      LOG_ERROR("Could not read presence");
      if (counter_read) c->presence_unread = true;
    } else {
      AddDisplayAction(&c->plan, kActionPresenceReport);
    }
  }

  const int32_t reason = ReadWakeUpReason();
  const uint8_t flags = reason < 0 ? 0xFF : static_cast<uint8_t>(reason);
  // Bits 3-7 carry no wake reason: a byte with only those set is not a wake
  // from the co-processor.
  if ((flags & kWakeFlagsDefined) == 0) {
    LogInfo("Wake up was not from msp");
    return;
  }
  if (flags & kWakeFlagPresence) {
    LogInfo("Wake up for presence");
    if (ReadPresenceEvent(&c->presence) != 0) {
      LOG_ERROR("Could not read presence");
      if (reason >= 0) c->presence_unread = true;
    } else {
      LogInfo("New presence status: %d at %lu", c->presence.present,
              static_cast<unsigned long>(c->presence.time));
      AddDisplayAction(&c->plan, kActionPresenceReport);
    }
  }
  if (flags & kWakeFlagFullMeasure) LogInfo("Wake up for full measure");
  if (flags & kWakeFlagMspWatchdog) LogInfo("Wake up for msp watchdog");
}

}  // namespace

// Success clears the counter at once. Failures stop raising it at 10, and a register value above
// that, such as 12, stays as it is.
uint8_t NextBackoff(uint8_t counter, int32_t session_result) {
  if (session_result == 0) return 0;
  return counter < kBackoffMax ? static_cast<uint8_t>(counter + 1) : counter;
}

uint8_t ResultLedPattern(int32_t session_result) {
  if (session_result == 0) return kLedSuccess;
  return session_result == kResultWifiFailed ? kLedWifiFailed : kLedOtherFailure;
}

int32_t ChooseSleep(uint8_t counter, int32_t plan_sleep_s) {
  if (counter == 0) {
    // A server that asks for (almost) no sleep, or a session that never got
    // a plan, would wake the device back to back. A negative duration is
    // left to the clamp of the wake count.
    const int32_t floor = static_cast<int32_t>(build::kMinSleepS);
    if (plan_sleep_s >= 0 && plan_sleep_s < floor) {
      LogInfo("Sleep of %ld s raised to %ld s", static_cast<long>(plan_sleep_s),
              static_cast<long>(floor));
      return floor;
    }
    return plan_sleep_s;
  }
  // The register holds up to 15, the schedule 11 entries: a counter past the
  // schedule sleeps its last (longest) entry instead of reading beyond it.
  const uint8_t index = counter <= kBackoffMax ? counter : kBackoffMax;
  const int32_t sleep = static_cast<int32_t>(kBackoffScheduleMin[index] * 60u);
  LogInfo("Forcing Hibernate, next wakeup in %ld", static_cast<long>(sleep));
  return sleep;
}

uint32_t WakeCount(int32_t sleep_s) {
  // The cast turns -1 into 4294967295, which the limit check below catches. A sleep of 0 still
  // yields a count of 1.
  const uint32_t sleep = static_cast<uint32_t>(sleep_s);
  if (sleep > kMaxSleepS) {
    LOG_ERROR("Max sleep duration reached");
    return kMaxWakeCount;
  }
  return sleep * 32768u + 1u;
}

void PrepareWake(WakeState* state) {
  WakeState& c = *state;
  LogInfo("Wake up");
  c.t0_ms = board::TickMs();
  memset(&c.plan, 0, sizeof(c.plan));
  c.backoff = 0;
  c.presence_unread = false;

  InitControlLines();
  board::GpioWrite(pins::kNfcPower, 1);
  board::GpioWrite(pins::kAux, 1);

  const board::ResultCode state_rc = board::SetSystemPowerState(board::kPowerStateLowPower);
  if (state_rc != board::kOk) LOG_ERROR("Could not set system state: %ld", static_cast<long>(state_rc));

  c.reset_cause = board::ResetCauseGet();
  board::ResetCauseClear();
  InitI2c();

  switch (c.reset_cause) {
    case board::kResetWatchdog:
      LogInfo("Watchdog reset");
      break;
    case board::kResetHibernate:
      LogInfo("Hibernate exit");
      break;
    case board::kResetPowerOn:
      PowerOnSteps(&c);
      break;
    default:
      LogInfo("Unknown power on cause: %d", static_cast<int>(c.reset_cause));
      break;
  }
  if (c.reset_cause != board::kResetPowerOn) CheckMspAnswers();

  board::DelayMs(10);
  ReadSerialNumber(&c.serial);
  float humidity = 0;
  float temperature = 0;
  ReadClimate(&humidity, &temperature, true);
  uint32_t clock = 0;
  ReadClock(&clock);

  ReadWakeState(&c);
}

void MainTask(void* /*arg*/) {
  WakeState& c = g_cycle;
  PrepareWake(&c);

  int32_t result =
      RunServerSession(c.t0_ms, &c.plan, c.presence, c.serial, c.reset_cause, c.backoff);
  // A presence change that could not be read is still due: the cycle fails
  // so that the back-off has the next wake read and report it.
  if (result == 0 && c.presence_unread) {
    LOG_ERROR("Presence could not be read: it stays due");
    result = -1;
  }

  if (c.reset_cause == board::kResetPowerOn) BlinkLeds(ResultLedPattern(result));
  c.backoff = NextBackoff(c.backoff, result);

  if (board::HalTimerInit() != board::kOk) LOG_ERROR("Could not init timer");
  WriteBackoff(c.backoff);
  const int32_t sleep = ChooseSleep(c.backoff, c.plan.sleep_duration_s);

  DeinitI2c();
  LogInfo("Going to hibernate, next wake up in %ld second,", static_cast<long>(sleep));
  LogRaw("Bye\nBye..\n\n\r");
  board::ConsoleRelease();
  board::GpioWrite(pins::kNfcPower, 0);
  board::GpioWrite(pins::kAux, 0);
  board::PlatformLogShutdown();
  board::DelayMs(50);

  const uint32_t count = WakeCount(sleep);
  const board::ResultCode rc = board::Hibernate(count);

  // Still running: the chip did not hibernate. The task ends and the
  // watchdog, no longer kicked, restarts the chip.
  board::ConsoleInit(kConsoleConfig);
  LOG_ERROR("Hibernate failed: %ld", static_cast<long>(rc));
  LogResultCode(rc);
  LogInfo("bye\nbye...");
  board::TaskEndSelf();
}

void ApplicationStart() {
  board::BoardInit();
  board::InterruptsEnable();
  board::ConsoleInit(kConsoleConfig);
  board::WatchdogStart(build::kWatchdogTimeoutMs);
  board::PlatformLogInit(build::kPlatformLogLevel);
  board::TaskCreate(MainTask, "Main task", build::kMainTaskStackWords, nullptr,
                    build::kMainTaskPriority);
  board::SchedulerStart();
}
