// The REST API client: one HTTPS connection to the server for the session,
// the requests on the device's resources, the bodies the device sends and
// the reading of the action plan.
#pragma once

#include <cstddef>
#include <cstdint>

#include "app_types.h"
#include "board/tls_session.h"

namespace api {
constexpr size_t kHostBuffer = 252;  // at most 251 characters
constexpr size_t kApiKeyLen = 16;
constexpr size_t kPathBuffer = 80;
constexpr size_t kAcceptBuffer = 100;
constexpr size_t kAuthorizationBuffer = 32;
constexpr size_t kDownloadBuffer = 3000;    // GET of "network" and "nfc"
constexpr size_t kActionPlanBuffer = 2048;  // GET of "action-plan"
constexpr size_t kPostBuffer = 2048;
constexpr size_t kRecordMax = 776;          // a whole network record
constexpr size_t kTagImageBuffer = 4096;
constexpr size_t kTagImageLen = 2048;
constexpr size_t kTelemetryBodyBuffer = 2048;
constexpr size_t kPresenceBodyBuffer = 1024;
constexpr uint16_t kHttpsPort = 443;
constexpr uint32_t kTimeoutMs = 5000;
constexpr char kApiVersion[] = "v2.0.0";
}  // namespace api

// Reply of a request; body points into the request's work buffer.
struct ApiReply {
  uint16_t status;
  const uint8_t* body;
  size_t body_len;
  const char* content_range;  // the reply's Content-Range value, or null
  size_t content_range_len;
};

// --- request layer ---------------------------------------------------------------
// Copies the host (cut to 251 characters), the key and the serial and picks
// the root certificate. Always 0.
int32_t InitApiClient(const char* host, const uint8_t api_key[api::kApiKeyLen],
                      const DeviceSerial& serial);
// 0, or the connect result. A session offered before it is offered to this
// connection's handshake only.
int32_t ConnectApiServer();
// Offers a TLS session kept from an earlier wake (len bytes; null: none) to
// the next ConnectApiServer. The server takes it or makes a new one in the
// same handshake.
void OfferApiSession(const uint8_t* session, size_t len);
// The next ConnectApiServer goes to ipv4 (kept from an earlier lookup)
// without looking the host up; when nothing answers there it looks the
// host up and connects again. 0: it looks the host up.
void UseApiAddress(uint32_t ipv4);
// The server address the connection just made reached and the lifetime of
// the lookup that gave it; false when it made no lookup.
bool LookedUpApiAddress(uint32_t* ipv4, uint32_t* ttl_s);
// The TLS session of the connection just made, into out (cap bytes); false
// when there is none to be had.
bool TakeApiSession(uint8_t* out, size_t cap, board::TlsSessionInfo* info);
// 0 for a whole, non-empty body: status 200, or 206 whose Content-Range runs
// from byte 0 over exactly the body received ("bytes 0-N/N+1"); -1 for any
// other status, a partial body or an empty one; the client's result when the
// request could not be made.
int32_t ApiGet(const char* resource, uint8_t* buffer, size_t buffer_len, bool binary,
               ApiReply* reply);
// 0 for status 200; -1 for another status; the client's result when the
// request could not be made.
int32_t ApiPost(const char* resource, const uint8_t* body, size_t body_len, ApiReply* reply);
// Both may be repeated.
void DisconnectApiServer();
void ReleaseApiClient();

// The media-type kind word of a device kind code.
const char* DeviceKindWord(uint32_t kind);
// "/api/devices/<14 hex digits>/<resource>"; false when it does not fit.
bool BuildApiPath(const DeviceSerial& serial, const char* resource, char* out, size_t cap);

// --- resources ----------------------------------------------------------------------
// Fills the sleep duration and the server actions of plan; 0, -1 when a key
// is missing, or the request's failure.
int32_t GetActionPlan(ActionPlan* plan);
// Copies the "network" body into record (api::kRecordMax bytes); a longer
// body is refused (-1).
int32_t GetNetworkRecord(uint8_t* record, uint16_t* length);
// Copies the "nfc" body into image (api::kTagImageBuffer bytes); a body
// shorter than a whole tag image is refused (-1).
int32_t GetTagImage(uint8_t* image);
int32_t PostTelemetry(const TelemetryRecord& record, uint32_t reset_cause, uint8_t backoff);
int32_t PostPresence(bool acknowledge, const PresenceEvent& event);
int32_t PostActionDone(const char* resource);

// --- bodies, bytes in and out ----------------------------------------------------------
enum class PlanParse : uint8_t {
  kOk,
  kNotJson,          // not one valid JSON object: nothing taken
  kNoSleepDuration,  // key missing: the plan fails
  kNoActionIds,      // key missing: the plan fails, the sleep duration stays
  kBadValue,         // sleepDuration not a whole number (nothing taken), or
                     // actionIds not an array of whole numbers (the sleep
                     // duration stays, no identifier is added)
};
struct TextSpan {
  const char* text;
  size_t len;
};
// Reads an action-plan reply into plan: the sleep duration, and the
// identifiers appended to the server list (those past its room dropped; each
// keeps the low byte of its value). Keys other than the two are skipped,
// whatever their values. *action_ids is the value's text when the key was
// found.
PlanParse ParseActionPlan(const char* body, size_t len, ActionPlan* plan, TextSpan* action_ids);
// The telemetry body for record, always JSON: a voltage that is not finite
// is written as 0, and "ResetReason" holds the cause's hexadecimal digits,
// bare while they are all decimal digits (16 gives 10), else quoted (26 gives
// "1a"). Its length, or 0 when it does not fit.
size_t BuildTelemetryBody(const TelemetryRecord& record, uint32_t reset_cause, uint8_t backoff,
                          uint32_t real_time_clock_ms, char* out, size_t cap);
// The presence body with one occurrence; its length, or 0 when it does not fit.
size_t BuildPresenceBody(uint32_t clock_s, const PresenceEvent& event, char* out, size_t cap);
