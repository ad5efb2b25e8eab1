// The telemetry and presence bodies built from whatever the board reports:
// every reading, clock, counter and version byte drawn from the input, the
// version texts made as the session makes them. Oracle: every body is one
// strict JSON object, or 0 when it does not fit; nothing is written past the
// room given; read back by the harness's own JSON reader, the bodies carry
// the readings they were built from (times, counters, addresses, the
// voltages to four places or 0 when not finite, the climate only when it is
// a normal number, the reset cause's hexadecimal digits, the presence flag
// and clocks).
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "http_if.h"
#include "input_reader.h"
#include "sensor_board.h"
#include "strict_json.h"

namespace {

void ExpectBody(const std::vector<char>& out, size_t len) {
  if (len == 0) return;
  if (len >= out.size() || out[len] != '\0') abort();
  if (!fuzz::IsStrictJson(out.data(), len) || out[0] != '{') {
    fprintf(stderr, "not strict JSON: %.*s\n", static_cast<int>(len), out.data());
    abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::SensorBoard();
  fuzz::InputReader in{data, size};
  TelemetryRecord r{};
  in.TakeBytes(r.ap_bssid, sizeof(r.ap_bssid));
  r.rssi = in.Take<int32_t>();
  r.ap_connect_ms = in.Take<uint32_t>();
  r.temperature = in.Take<float>();
  r.humidity = in.Take<float>();
  r.vbat0 = in.Take<float>();
  r.vcc0 = in.Take<float>();
  r.vbat1 = in.Take<float>();
  r.vcc1 = in.Take<float>();
  r.uptime_ms = in.Take<uint32_t>();
  r.proc_time_ms = in.Take<uint32_t>();
  r.dhcp_time_ms = in.Take<uint32_t>();
  r.serv_time_ms = in.Take<uint32_t>();
  r.ap_connect_time_ms = in.Take<uint32_t>();
  in.TakeBytes(r.mac_device, sizeof(r.mac_device));
  r.nfc_version = in.Take<uint32_t>();
  r.nfc_checksum = in.Take<uint32_t>();
  const uint8_t hw_major = in.Take<uint8_t>();
  const uint8_t hw_minor = in.Take<uint8_t>();
  snprintf(r.hw_version, sizeof(r.hw_version), "%d.%d", hw_major, hw_minor);
  snprintf(r.fw_version, sizeof(r.fw_version), "%d.%d.%d.%d", 1, 3, 2, 152);
  uint8_t msp[3];
  in.TakeBytes(msp, sizeof(msp));
  snprintf(r.msp_version, sizeof(r.msp_version), "v%d.%d.%d", msp[0], msp[1], msp[2]);
  r.msp_rtc = in.Take<uint32_t>();
  r.usb_on = in.Take<uint8_t>();
  const uint32_t reset_cause = in.Take<uint32_t>();
  const uint8_t backoff = in.Take<uint8_t>();
  const uint32_t rtc_ms = in.Take<uint32_t>();
  PresenceEvent event{};
  event.present = in.Take<uint8_t>();
  event.time = in.Take<uint32_t>();
  const uint32_t clock_s = in.Take<uint32_t>();
  // A room of its own size after the whole buffer, so that ASan sees a write
  // past it: the firmware's buffer, and one the input picks.
  const size_t small = in.Take<uint16_t>() % (api::kTelemetryBodyBuffer + 1);

  // Builds one body into a room of cap bytes; the firmware's own room
  // (full) always fits.
  auto check = [](size_t cap, size_t full, auto build) {
    std::vector<char> out(cap + 1, '\x7f');
    const size_t len = build(out.data(), cap);
    if (len > 0 && len >= cap) abort();
    if (cap == full && len == 0) abort();
    if (out[cap] != '\x7f') abort();
    ExpectBody(out, len);
  };
  // The values the bodies carry are the readings, read back by the
  // harness's own JSON reader.
  {
    std::vector<char> out(api::kTelemetryBodyBuffer);
    const size_t len = BuildTelemetryBody(r, reset_cause, backoff, rtc_ms, out.data(), out.size());
    std::vector<std::pair<std::string, std::string>> members;
    if (!fuzz::TopMembers(out.data(), len, &members)) abort();
    auto member = [&](const char* key) {
      for (const auto& [k, v] : members) {
        if (k == key) return v;
      }
      return std::string("(missing)");
    };
    auto fixed4 = [](float v) {
      char t[64];
      snprintf(t, sizeof(t), "%.4f", std::isfinite(v) ? static_cast<double>(v) : 0.0);
      return std::string(t);
    };
    char mac[32];
    snprintf(mac, sizeof(mac), "\"%02x:%02x:%02x:%02x:%02x:%02x\"", r.mac_device[0], r.mac_device[1],
             r.mac_device[2], r.mac_device[3], r.mac_device[4], r.mac_device[5]);
    char sum[16];
    snprintf(sum, sizeof(sum), "\"0x%08x\"", static_cast<unsigned>(r.nfc_checksum));
    const struct {
      const char* key;
      std::string want;
    } values[] = {
        {"Uptime", std::to_string(r.uptime_ms)},
        {"Proctime", std::to_string(r.proc_time_ms)},
        {"DHCPtime", std::to_string(r.dhcp_time_ms)},
        {"ServTime", std::to_string(r.serv_time_ms)},
        {"APConnectTime", std::to_string(r.ap_connect_time_ms)},
        {"RSSI", std::to_string(r.rssi)},
        {"MACdis", mac},
        {"NFCVer", std::to_string(static_cast<int>(r.nfc_version))},
        {"NFCSum", sum},
        {"backoff", std::to_string(backoff)},
        {"realTimeClock", std::to_string(rtc_ms)},
        {"mspRtc", std::to_string(r.msp_rtc)},
        {"usbOn", std::to_string(r.usb_on)},
        {"Vbat_0", fixed4(r.vbat0)},
        {"Vbat_1", fixed4(r.vbat1)},
        {"Vcc_0", fixed4(r.vcc0)},
        {"Vcc_1", fixed4(r.vcc1)},
        {"mspVersion", "\"" + std::string(r.msp_version) + "\""},
    };
    for (const auto& v : values) {
      if (member(v.key) != v.want) {
        fprintf(stderr, "%s: %s in the body, %s read\n", v.key, member(v.key).c_str(), v.want.c_str());
        abort();
      }
    }
    // Climate values only when they are normal numbers.
    if ((member("Temperature") != "(missing)") != static_cast<bool>(std::isnormal(r.temperature))) abort();
    if ((member("Humidity") != "(missing)") != static_cast<bool>(std::isnormal(r.humidity))) abort();
    // The reset cause's hexadecimal digits, quoted when a letter is among them.
    char hex[16];
    snprintf(hex, sizeof(hex), "%x", static_cast<unsigned>(reset_cause));
    const std::string reason = member("ResetReason");
    const std::string digits = reason.size() > 1 && reason[0] == '"' ? reason.substr(1, reason.size() - 2) : reason;
    if (digits != hex) abort();

    const size_t plen = BuildPresenceBody(clock_s, event, out.data(), api::kPresenceBodyBuffer);
    std::string clock;
    std::string occurrences;
    std::vector<std::string> list;
    if (!fuzz::TopMember(out.data(), plen, "realTimeClock", &clock) || clock != std::to_string(clock_s) ||
        !fuzz::TopMember(out.data(), plen, "occurrences", &occurrences) ||
        !fuzz::ArrayElements(occurrences, &list) || list.size() != 1)
      abort();
    std::string present;
    std::string at;
    if (!fuzz::TopMember(list[0].data(), list[0].size(), "isPresent", &present) ||
        present != (event.present == 1 ? "true" : "false") ||
        !fuzz::TopMember(list[0].data(), list[0].size(), "realTimeClock", &at) ||
        at != std::to_string(event.time))
      abort();
  }
  for (size_t cap : {api::kTelemetryBodyBuffer, small}) {
    check(cap, api::kTelemetryBodyBuffer, [&](char* out, size_t room) {
      return BuildTelemetryBody(r, reset_cause, backoff, rtc_ms, out, room);
    });
  }
  for (size_t cap : {api::kPresenceBodyBuffer, small % (api::kPresenceBodyBuffer + 1)}) {
    check(cap, api::kPresenceBodyBuffer,
          [&](char* out, size_t room) { return BuildPresenceBody(clock_s, event, out, room); });
  }
  return 0;
}
