// Types shared by the modules of the sensor-app.
#pragma once

#include <cstdint>

// Identifiers of the actions the device executes (display list and server
// list of an ActionPlan).
enum ActionId : uint8_t {
  kActionLogs = 5,
  kActionResetPeripherals = 6,
  kActionTagUpdate = 7,
  kActionNetworkDiagnostic = 9,
  kActionPresenceReport = 10,
  kActionNetworkConfigChecked = 12,
  kActionCertificateUpdate = 13,
  kActionNetworkConfigForced = 14,
  kActionPresenceAck = 16,
};

constexpr uint32_t kMaxActions = 8;

struct ActionPlan {
  uint32_t server_count;
  uint8_t server_actions[kMaxActions];
  uint32_t display_count;
  uint8_t display_actions[kMaxActions];
  int32_t sleep_duration_s;
};

// Present flag (1 present, 0 absent) and the co-processor clock (seconds) of
// the change; 5 bytes packed as the co-processor delivers it.
struct __attribute__((packed)) PresenceEvent {
  uint8_t present;
  uint32_t time;
};
static_assert(sizeof(PresenceEvent) == 5);

constexpr uint32_t kDeviceSerialLen = 7;
struct DeviceSerial {
  uint8_t bytes[kDeviceSerialLen];
};

// Co-processor wake flags (one byte read from the co-processor).
constexpr uint8_t kWakeFlagPresence = 0x01;
constexpr uint8_t kWakeFlagFullMeasure = 0x02;
constexpr uint8_t kWakeFlagMspWatchdog = 0x04;

// Values of the telemetry report. The Wi-Fi join fills the access point's
// details; the server session adds its measurements.
struct TelemetryRecord {
  uint8_t ap_bssid[6];
  int32_t rssi;            // dBm
  uint32_t ap_connect_ms;  // RTOS time of the successful join
};
