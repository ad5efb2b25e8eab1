#include "server_actions_sensor.h"

#include <cstdio>
#include <cstring>

#include "app_log.h"
#include "board/board.h"
#include "board/wifi.h"
#include "build_config.h"
#include "build_settings.h"
#include "gpio_if_sensor.h"
#include "http_if.h"
#include "i2c_if.h"
#include "session_store.h"
#include "wifi_if.h"

namespace {

constexpr const char kLogModule[] = "server_actions_sensor";
// An absent status is reported this many seconds after the change.
constexpr uint32_t kAbsentDelayS = 3;
constexpr int32_t kPlanFailureSleepS = 60;
constexpr int32_t kResultWifiFailed = -2;

// One session's state; static storage, not the task's 20 KiB stack.
struct Session {
  NetworkConfig config;
  TelemetryRecord telemetry;
  uint8_t record[api::kRecordMax];  // downloaded network record
  uint16_t record_len;              // 0 until a download succeeded
  uint8_t tag_image[api::kTagImageBuffer];
  bool config_pending;
  bool wifi_joined;
  bool api_initialised;
  bool https_connected;
  // What the last wake left (store) and what this one leaves the next (next).
  store::Store store;
  store::Record next;
  board::TlsSessionInfo tls;
  uint8_t tls_block[board::kTlsSessionMax];
  int32_t first_failure;  // of the steps that let the session go on; 0 while none failed
};
Session g_session;

struct SessionInput {
  uint32_t t0_ms;
  uint32_t start_ms;  // the session's own start, against its time budget
  ActionPlan* plan;
  PresenceEvent presence;
  const DeviceSerial* serial;
  uint32_t reset_cause;
  uint8_t backoff;
};

uint32_t SinceT0(const SessionInput& in) { return board::TickMs() - in.t0_ms; }

// The store is read with the tag's record key and the co-processor's clock;
// without either (the built-in settings, a clock that does not answer) the
// wake keeps nothing and reuses nothing.
void LoadStore(Session& s) {
  uint32_t now = 0;
  if (!s.config.builtin && ReadClock(&now) == 0) store::Load(&s.store, s.config.aes_key, now);
  s.next = s.store.record;
  OfferLeases(s.store.usable ? &s.store : nullptr);
}

// The record's session and address are those of host from now on.
void ForHost(store::Record& r, const char* host) {
  uint8_t digest[store::kHostDigestLen];
  store::HostDigest(host, digest);
  if (memcmp(digest, r.host, sizeof(digest)) == 0) return;
  memcpy(r.host, digest, sizeof(digest));
  r.session_len = 0;
  memset(r.session, 0, sizeof(r.session));
  r.server_address = 0;
  r.server_until_s = 0;
}

// The server's address, kept for the lifetime its lookup gave it.
void KeepServerAddress(Session& s) {
  uint32_t address = 0;
  uint32_t ttl = 0;
  if (!s.store.usable || !LookedUpApiAddress(&address, &ttl)) return;
  store::Record& r = s.next;
  ForHost(r, s.config.server_host);
  r.server_address = address;
  r.server_until_s = s.store.now_s + (ttl < store::kDaySeconds ? ttl : store::kDaySeconds);
}

// The session made by a full handshake is kept for the host it was made
// with, for the build's lifetime or the server's hint if shorter.
void KeepTlsSession(Session& s) {
  store::Record& r = s.next;
  if (!s.store.usable || !TakeApiSession(s.tls_block, sizeof(s.tls_block), &s.tls)) return;
  if (s.tls.resumed) {
    // The record holds it already (a renewed ticket is not written).
    LogInfo("TLS session resumed");
    return;
  }
  LogInfo("Full TLS handshake");
  ForHost(r, s.config.server_host);
  memcpy(r.session, s.tls_block, sizeof(r.session));
  memset(s.tls_block, 0, sizeof(s.tls_block));
  r.session_len = static_cast<uint16_t>(s.tls.len);
  r.session_made_s = s.store.now_s;
  r.session_lifetime_s = build::kTlsSessionLifetimeS;
  if (s.tls.lifetime_hint_s != 0 && s.tls.lifetime_hint_s < r.session_lifetime_s)
    r.session_lifetime_s = s.tls.lifetime_hint_s;
}

// The lease of the last join, kept with its access point; a confirmed one
// is written again only past half its time (the server renewed it).
void KeepLease(Session& s) {
  store::Lease lease = {};
  bool confirmed = false;
  if (!s.store.usable || !JoinedLease(&lease, &confirmed)) return;
  store::Lease& kept = s.next.lease;
  if (!confirmed) {
    kept = lease;
  } else if (s.store.now_s - kept.bound_s > kept.lease_s / 2) {
    kept.bound_s = s.store.now_s;
  }
}

// A step that failed without ending the session: the session's result is
// its first such failure, whatever succeeds after it.
void NoteFailure(Session& s, int32_t rc) {
  if (rc != 0 && s.first_failure == 0) s.first_failure = rc;
}

// A presence post that failed fails the session, which goes on: the change
// stays due, and the back-off has a later wake report it again.
void NotePresencePost(Session& s, int32_t rc) {
  if (rc != 0) LOG_ERROR("Presence not reported: it stays due");
  NoteFailure(s, rc);
}

// True once the session has used its time: no further step starts, so that
// a slow server cannot keep the device awake (the result then raises the
// back-off).
bool OutOfTime(const SessionInput& in) {
  const uint32_t spent = board::TickMs() - in.start_ms;
  if (spent < build::kSessionBudgetMs) return false;
  LOG_ERROR("Session has run %lu ms, its limit is %lu ms: ending it",
            static_cast<unsigned long>(spent), static_cast<unsigned long>(build::kSessionBudgetMs));
  return true;
}
constexpr int32_t kResultOutOfTime = -1;

int32_t ConnectServer(Session& s, const SessionInput& in) {
  InitApiClient(s.config.server_host, s.config.api_key, *in.serial);
  s.api_initialised = true;
  size_t len = 0;
  const uint8_t* kept = s.store.usable ? store::SessionFor(s.store, s.config.server_host, &len) : nullptr;
  OfferApiSession(kept, len);
  UseApiAddress(s.store.usable ? store::AddressFor(s.store, s.config.server_host) : 0);
  const int32_t rc = ConnectApiServer();
  if (rc == 0) {
    KeepTlsSession(s);
    KeepServerAddress(s);
  }
  return rc;
}

void CloseServer(Session& s) {
  DisconnectApiServer();
  ReleaseApiClient();
  s.api_initialised = false;
}

// A presence post that fails fails the session: the back-off then has the
// next wake read and report the presence again.
void RunDisplayActions(Session& s, const SessionInput& in) {
  const ActionPlan& plan = *in.plan;
  if (s.config.version == 0 || plan.display_count == 0) return;
  const uint32_t count = plan.display_count <= kMaxActions ? plan.display_count : kMaxActions;
  LogInfo("Executing %d Display Actions", static_cast<int>(count));
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t id = plan.display_actions[i];
    LogInfo("Executing action nb%d/%d:%d ", static_cast<int>(i), static_cast<int>(count - 1), id);
    if (id == kActionPresenceReport) {
      board::WatchdogKick();
      NotePresencePost(s, PostPresence(false, in.presence));
    }
  }
}

void ResetPeripherals() {
  LogInfo("Resetting peripherals");
  ResetMsp();
  LogInfo("done");
  EraseLogs();
  EraseApLogs();
  SetNoise(0);
  board::WatchdogKick();
  PostActionDone("peripherals");
}

// The post's result; without a reading there is nothing true to report.
int32_t ReportPresence(bool acknowledge) {
  board::WatchdogKick();
  PresenceEvent event = {};
  if (ReadPresenceEvent(&event) != 0) return 0;
  LogInfo("Acknowledge sensor data: occupation = %d, RTC = %lu", event.present,
          static_cast<unsigned long>(event.time));
  return PostPresence(acknowledge, event);
}

// Puts back the image the tag held before a new one that failed; its own
// checks apply (an old image they refuse stays out).
void RestoreTag(Session& s) {
  LOG_ERROR("The new tag image did not prove itself, restoring the old one");
  board::WatchdogKick();
  if (WriteNfcImage(s.tag_image + i2c::kNfcImageSize) != 0) LOG_ERROR("Could not restore the old tag image");
}

// A new tag image: written, then, after leaving, the network joined and the
// server reached with what the tag now holds. Only that is acknowledged;
// anything less puts the old image back.
int32_t UpdateTag(Session& s, const SessionInput& in) {
  LogInfo("Updating NFC");
  board::WatchdogKick();
  const int32_t rc = GetTagImage(s.tag_image);
  if (rc != 0) return rc;
  LogInfo("Writing NFC flash");
  // The tag as it is, behind the new image in the buffer; the password
  // bytes of block 57 read as zeros, so the new image's stand in.
  static_assert(api::kTagImageBuffer >= 2 * i2c::kNfcImageSize, "room for the old image");
  uint8_t* old = s.tag_image + i2c::kNfcImageSize;
  // A tag that cannot be read whole is not written: it would be left
  // without a record and without a way back.
  if (ReadNfcImage(old) != 0) {
    LOG_ERROR("Could not read the tag, the new image is not written");
    return -1;
  }
  const uint32_t access = (i2c::kNfcConfigBlock + 1) * i2c::kNfcBlockSize;
  memcpy(old + access, s.tag_image + access, i2c::kNfcBlockSize);
  // An image the tag refused (its CRC, its record) is not done.
  board::WatchdogKick();
  const int32_t wrc = WriteNfcImage(s.tag_image);
  if (wrc != 0) {
    if (wrc == kImageWriteFailed) RestoreTag(s);
    return -1;
  }
  CloseServer(s);
  // Left first, so that the join below is a real one with the new settings
  // (the same SSID would otherwise keep the old association).
  LeaveNetwork(&s.config);
  ReadWiFiCreds(&s.config, nullptr, 0);
  int32_t result = 0;
  if (s.config.builtin) {
    // The built-in settings standing in say nothing of the new image.
    LOG_ERROR("The new tag image holds no usable record");
    result = -1;
  } else {
    const board::ResultCode jrc = JoinNetwork(&s.config, &s.telemetry);
    if (jrc != board::kOk) {
      LogInfo("Connection to wifi failed");
      result = static_cast<int32_t>(jrc);
    } else {
      KeepLease(s);
    }
  }
  if (result == 0) result = ConnectServer(s, in);
  if (result == 0) result = PostActionDone("nfc");
  if (result != 0) RestoreTag(s);
  return result;
}

// Downloads a record and checks it whole; the forced one goes to the tag
// at once, the checked one waits for its trial.
int32_t DownloadRecord(Session& s, bool forced) {
  const int32_t rc = GetNetworkRecord(s.record, &s.record_len);
  if (rc != 0) return rc;
  if (CheckRecord(s.record, s.record_len) != 0) {
    LOG_ERROR("New config is not a valid record, old nfc config will be used");
    return -1;
  }
  if (!forced) {
    s.config_pending = true;
    return 0;
  }
  LogInfo("writing new config to NFC forced, len = %d", s.record_len);
  if (WriteNfcBlocks(s.record, i2c::kNfcRecordBlock, s.record_len) != 0) {
    LOG_ERROR("Could not write new config to NFC");
    return -1;
  }
  return 0;
}

// Runs one server action; non-zero ends the session at once.
int32_t RunServerAction(Session& s, const SessionInput& in, uint8_t id) {
  switch (id) {
    case kActionLogs:
      LogInfo("Skipping logs now, will be done at the end");
      return 0;
    case kActionResetPeripherals:
      ResetPeripherals();
      return 0;
    case kActionNetworkDiagnostic:
      LOG_ERROR("Network diagnostic not implemented yet");
      return 0;
    case kActionNetworkConfigChecked:
    case kActionNetworkConfigForced:
      return DownloadRecord(s, id == kActionNetworkConfigForced);
    case kActionCertificateUpdate:
      LOG_ERROR("Certificate update is not implemented yet");
      return 0;
    case kActionPresenceReport:
    case kActionPresenceAck:
      NotePresencePost(s, ReportPresence(id == kActionPresenceAck));
      return 0;
    case kActionTagUpdate:
      return UpdateTag(s, in);
    default:
      return 0;
  }
}

int32_t PostTelemetryReport(Session& s, const SessionInput& in) {
  TelemetryRecord& t = s.telemetry;
  ReadBatteryVoltages(&t.vbat1, &t.vcc1);
  ReadClimate(&t.humidity, &t.temperature, true);
  ReadUsbPower(&t.usb_on);
  t.uptime_ms = in.t0_ms;
  t.proc_time_ms = SinceT0(in);
  t.ap_connect_time_ms = t.ap_connect_ms - in.t0_ms;
  const uint8_t* b = t.ap_bssid;
  LogInfo("BSSID %x:%x:%x:%x:%x:%x", b[0], b[1], b[2], b[3], b[4], b[5]);
  LogInfo("RSSI: %d", static_cast<int>(t.rssi));
  uint8_t major = 0;
  uint8_t minor = 0;
  ReadHwConfig(&major, &minor);
  snprintf(t.hw_version, sizeof(t.hw_version), "%d.%d", major, minor);
  t.nfc_version = s.config.version;
  t.nfc_checksum = s.config.checksum;
  ReadClock(&t.msp_rtc);
  snprintf(t.fw_version, sizeof(t.fw_version), "%d.%d.%d.%d", build::kFwMajor, build::kFwMinor,
           build::kFwPatch, build::kFwBuild);
  uint8_t version[4] = {};
  ReadMspVersion(version);
  snprintf(t.msp_version, sizeof(t.msp_version), "v%d.%d.%d", version[0], version[1], version[2]);
  board::WifiGetMac(t.mac_device);
  board::WatchdogKick();
  return PostTelemetry(t, in.reset_cause, in.backoff);
}

// Tries the downloaded record (checked whole when it came): the tag gets it
// only once the network is joined and the server reached with it, and the
// server hears of it only once the tag holds it.
int32_t CheckNewConfig(Session& s, const SessionInput& in) {
  LogInfo("Checking new config");
  CloseServer(s);
  LeaveNetwork(&s.config);
  ReadWiFiCreds(&s.config, s.record, s.record_len);
  // Without the tag's key material the built-in settings stand in: joining
  // with them says nothing of the record.
  int32_t rc = s.config.builtin ? -1 : static_cast<int32_t>(JoinNetwork(&s.config, &s.telemetry));
  if (rc == 0) KeepLease(s);
  if (rc == 0) rc = ConnectServer(s, in);
  if (rc != 0) {
    LOG_ERROR("Could not connect to server, restoring old config");
    if (s.record_len != 0) LogInfo("old nfc config will be used");
    return rc;
  }
  LogInfo("Config is ok: writing to NFC, len = %d", s.record_len);
  if (WriteNfcBlocks(s.record, i2c::kNfcRecordBlock, s.record_len) != 0) {
    LOG_ERROR("Could not write new config to NFC");
    return -1;
  }
  LogInfo("done");
  return PostActionDone("network");
}

// The session up to its clean-up; returns the session's result.
int32_t RunSession(Session& s, const SessionInput& in) {
  TelemetryRecord& t = s.telemetry;
  board::WatchdogKick();
  ReadBatteryVoltages(&t.vbat0, &t.vcc0);
  ReadUsbPower(&t.usb_on);
  if (t.vbat0 < 0.1f && t.usb_on != 0) LOG_ERROR("Sensor is switched off or without battery");

  ReadWiFiCreds(&s.config, nullptr, 0);
  LoadStore(s);
  if (JoinNetwork(&s.config, &t) != board::kOk) {
    LogInfo("Connection to wifi failed");
    return kResultWifiFailed;
  }
  KeepLease(s);
  t.dhcp_time_ms = SinceT0(in);
  s.wifi_joined = true;
  board::WatchdogKick();
  const int32_t crc = ConnectServer(s, in);
  if (crc != 0) return crc;
  s.https_connected = true;

  RunDisplayActions(s, in);
  if (OutOfTime(in)) return kResultOutOfTime;

  ActionPlan& plan = *in.plan;
  const int32_t prc = GetActionPlan(&plan);
  if (prc != 0) {
    LOG_ERROR("http_send failed: %ld", static_cast<long>(prc));
    plan.sleep_duration_s = kPlanFailureSleepS;
    return prc;
  }
  t.serv_time_ms = SinceT0(in);
  LogInfo("Executing %d Server Actions", static_cast<int>(plan.server_count));
  const uint32_t count = plan.server_count <= kMaxActions ? plan.server_count : kMaxActions;
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t id = plan.server_actions[i];
    if (OutOfTime(in)) return kResultOutOfTime;
    LogInfo("Executing action nb%d/%d:%d ", static_cast<int>(i), static_cast<int>(count - 1), id);
    const int32_t rc = RunServerAction(s, in, id);
    if (rc != 0) return rc;
  }

  if (OutOfTime(in)) return kResultOutOfTime;
  NoteFailure(s, PostTelemetryReport(s, in));
  if (s.config_pending) {
    if (OutOfTime(in)) return kResultOutOfTime;
    NoteFailure(s, CheckNewConfig(s, in));
  }
  return s.first_failure;
}

}  // namespace

int32_t RunServerSession(uint32_t t0_ms, ActionPlan* plan, PresenceEvent presence,
                         const DeviceSerial& serial, uint32_t reset_cause, uint8_t backoff) {
  Session& s = g_session;
  memset(&s, 0, sizeof(s));
  const SessionInput in = {t0_ms, board::TickMs(), plan, presence, &serial, reset_cause, backoff};
  const int32_t result = RunSession(s, in);

  // Clean-up on every path; each step may repeat one the session made.
  if (s.https_connected || s.api_initialised) CloseServer(s);
  if (s.wifi_joined) LeaveNetwork(&s.config);
  ReleaseWifiManager();
  OfferLeases(nullptr);
  // Written with the radio off; a write the day's count refuses only costs
  // the next wake the saving.
  if (s.store.usable && store::Save(&s.store, s.next) != 0) LogInfo("Session store not written");
  memset(&s.store, 0, sizeof(s.store));
  memset(&s.next, 0, sizeof(s.next));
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
