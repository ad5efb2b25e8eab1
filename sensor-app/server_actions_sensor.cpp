#include "server_actions_sensor.h"

#include "app_log.h"
#include "board/board.h"
#include "i2c_if.h"
#include "wifi_if.h"

namespace {

constexpr const char kLogModule[] = "server_actions_sensor";
// An absent status is reported this many seconds after the change.
constexpr uint32_t kAbsentDelayS = 3;

// One session's state; static storage, not the task's 20 KiB stack.
struct Session {
  NetworkConfig config;
  TelemetryRecord telemetry;
  float vbat0;
  float vcc0;
  uint8_t usb;
  bool wifi_joined;
};
Session g_session;

// The HTTPS client is not in this build yet: connecting to the server fails.
int32_t ConnectServer() { return -1; }

}  // namespace

// The session joins the network and ends where the server connection fails,
// until the HTTPS client and the actions come with the server API.
int32_t RunServerSession(uint32_t /*t0_ms*/, ActionPlan* /*plan*/, PresenceEvent /*presence*/,
                         const DeviceSerial& /*serial*/, uint32_t /*reset_cause*/,
                         uint8_t /*backoff*/) {
  Session& s = g_session;
  int32_t result = 0;

  board::WatchdogKick();
  ReadBatteryVoltages(&s.vbat0, &s.vcc0);
  s.usb = 0;
  ReadUsbPower(&s.usb);
  if (s.vbat0 < 0.1f && s.usb != 0) LOG_ERROR("Sensor is switched off or without battery");

  ReadWiFiCreds(&s.config, nullptr, 0);
  if (JoinNetwork(&s.config, &s.telemetry) != board::kOk) {
    LogInfo("Connection to wifi failed");
    result = -2;
  } else {
    s.wifi_joined = true;
    board::WatchdogKick();
    result = ConnectServer();
  }

  if (s.wifi_joined) LeaveNetwork(&s.config);
  ReleaseWifiManager();
  return result;
}

int32_t ReadPresenceEvent(PresenceEvent* event) {
  board::WatchdogKick();
  PresenceEvent read = {};
  if (ReadPresence(&read) != 0) {
    LOG_ERROR("Could not read presence on i2c, trying again");
    if (ReadPresence(&read) != 0) {
      LOG_ERROR("Could not read I2C");
      return -1;
    }
  }
  event->present = read.present;
  uint32_t now = 0;
  if (ReadClock(&now) != 0) {
    LOG_ERROR("Could not read rtc on msp");
    return -1;
  }
  event->time = read.present ? read.time : read.time + kAbsentDelayS;
  return 0;
}
