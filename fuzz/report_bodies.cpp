// The telemetry and presence bodies built from whatever the board reports:
// every reading, clock, counter and version byte drawn from the input, the
// version texts made as the session makes them. Oracle: every body is one
// strict JSON object, or 0 when it does not fit; nothing is written past the
// room given.
#include <cstdio>
#include <cstdlib>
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
