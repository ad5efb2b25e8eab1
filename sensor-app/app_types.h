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
  float temperature;       // °C
  float humidity;          // %RH
  float vbat0;             // battery and supply volts at the start of the session
  float vcc0;
  float vbat1;             // and just before the report
  float vcc1;
  uint32_t uptime_ms;      // the wake cycle's start (RTOS time)
  uint32_t proc_time_ms;   // the times below are milliseconds since that start
  uint32_t dhcp_time_ms;
  uint32_t serv_time_ms;
  uint32_t ap_connect_time_ms;
  uint8_t mac_device[6];
  uint32_t nfc_version;
  uint32_t nfc_checksum;
  char fw_version[20];     // "1.3.2.152"
  char hw_version[8];      // "2.5"
  char msp_version[16];    // "v0.10.5"
  uint32_t msp_rtc;        // co-processor clock, seconds
  uint8_t usb_on;
};
