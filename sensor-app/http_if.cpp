#include "http_if.h"

#include <mbedtls/base64.h>

#include <cmath>
#include <cstdio>
#include <cstring>

#define JSMN_STATIC
#define JSMN_STRICT
#define JSMN_PARENT_LINKS
#include <jsmn.h>

#include "app_log.h"
#include "board/http.h"
#include "build_config.h"
#include "builtin_credentials.h"
#include "i2c_if.h"
#include "wifi_if.h"

namespace {

constexpr const char kLogModule[] = "http_if";

// The one client of the session.
struct ApiClient {
  DeviceSerial serial;
  uint8_t api_key[api::kApiKeyLen];
  char host[api::kHostBuffer];
  const char* root_ca;
  uint32_t root_ca_len;  // as handed to the secure sockets, without a NUL
  board::HttpClient client;
  const uint8_t* offered;  // the session for the next connect
  size_t offered_len;
  uint32_t address;        // for the next connect, without a lookup; 0: none
  // Set by the client when the server has closed the connection (as one that
  // answers "Connection: close" does after each reply); the next request
  // connects again first.
  volatile bool server_closed;
};
ApiClient g_api;

uint8_t g_post_buffer[api::kPostBuffer];
uint8_t g_plan_buffer[api::kActionPlanBuffer];
uint8_t g_download_buffer[api::kDownloadBuffer];
char g_telemetry_body[api::kTelemetryBodyBuffer];
char g_presence_body[api::kPresenceBodyBuffer];

// Tokens of an action-plan reply. A JSON text of n bytes holds at most
// (n + 1) / 2 tokens (each takes two bytes of its own, quotes or brackets, or
// one and the separator behind it), so a reply that fits the work buffer
// never runs out of them.
constexpr int kPlanTokens = static_cast<int>(api::kActionPlanBuffer / 2 + 1);
jsmntok_t g_tokens[kPlanTokens];

constexpr char kActionDoneBody[] = "{\"actionDone\":true}";

void OnDisconnect(board::HttpClient* /*client*/, void* /*user*/) { g_api.server_closed = true; }

board::ResultCode Connect() {
  g_api.server_closed = false;
  return board::HttpConnect(&g_api.client, api::kTimeoutMs, api::kTimeoutMs);
}

// The accept value: the JSON variant, or the octet-stream one for a binary GET.
void BuildAccept(bool binary, char* out, size_t cap) {
  const char* kind = DeviceKindWord(build::kDeviceKind);
  snprintf(out, cap, binary ? "application/vorla.%s.%s+octet-stream, text/vorla.%s.%s+plain"
                            : "application/vorla.%s.%s+json, text/vorla.%s.%s+plain",
           kind, api::kApiVersion, kind, api::kApiVersion);
}

void BuildAuthorization(char* out, size_t cap) {
  static constexpr char kScheme[] = "VORLA ";
  memcpy(out, kScheme, sizeof(kScheme));
  size_t written = 0;
  const size_t prefix = sizeof(kScheme) - 1;
  if (mbedtls_base64_encode(reinterpret_cast<unsigned char*>(out + prefix), cap - prefix, &written,
                            g_api.api_key, sizeof(g_api.api_key)) != 0)
    out[prefix] = '\0';
}

// Writes the head and sends the request; the client's result, or 0 with the
// reply filled.
int32_t Request(board::HttpMethod method, const char* resource, uint8_t* buffer, size_t buffer_len,
                bool binary, const uint8_t* body, size_t body_len, ApiReply* reply) {
  *reply = ApiReply{0, buffer, 0, nullptr, 0};
  char path[api::kPathBuffer];
  if (!BuildApiPath(g_api.serial, resource, path, sizeof(path))) {
    LOG_ERROR("Could not write headers");
    return static_cast<int32_t>(board::kHttpBufferTooSmall);
  }
  char accept[api::kAcceptBuffer];
  BuildAccept(binary, accept, sizeof(accept));
  char authorization[api::kAuthorizationBuffer];
  BuildAuthorization(authorization, sizeof(authorization));
  const board::HttpHeader headers[] = {
      {"Connection", "keep-alive"},
      {"Host", g_api.host},
      {"ACCEPT", accept},
      {"AUTHORIZATION", authorization},
  };
  static constexpr board::HttpRange kWhole = {0, -1};
  board::HttpRequest request = {method, path, buffer, buffer_len, &kWhole, 0};

  if (g_api.server_closed) {
    LogInfo("Server closed the connection, connecting again");
    board::WatchdogKick();
    const board::ResultCode crc = Connect();
    if (crc != board::kOk) {
      LOG_ERROR("Error connect: %ld", static_cast<long>(crc));
      LogResultCode(crc);
      return static_cast<int32_t>(crc);
    }
  }

  const board::ResultCode hrc =
      board::HttpWriteHeaders(&g_api.client, &request, headers, sizeof(headers) / sizeof(headers[0]));
  if (hrc != board::kOk) {
    LOG_ERROR("Could not write headers");
    return static_cast<int32_t>(hrc);
  }
  board::HttpResponse response = {};
  // A request may take its whole time-outs; each starts with a full watchdog
  // period, however slow the server was before.
  board::WatchdogKick();
  const board::ResultCode src = board::HttpSend(&g_api.client, &request, body, body_len, &response);
  if (src != board::kOk) {
    LOG_ERROR("Could not send request: %ld", static_cast<long>(src));
    return static_cast<int32_t>(src);
  }
  *reply = ApiReply{response.status, response.body, response.body_len, response.content_range,
                    response.content_range_len};
  return 0;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The decimal digits of text from *pos on: at least one. It stops after nine;
// a tenth is left for the caller to refuse.
bool ReadCount(const char* text, size_t len, size_t* pos, uint32_t* value) {
  const size_t first = *pos;
  uint32_t v = 0;
  while (*pos < len && IsDigit(text[*pos]) && *pos - first < 9)
    v = v * 10 + static_cast<uint32_t>(text[(*pos)++] - '0');
  *value = v;
  return *pos > first;
}

// A 206 reply carries the whole representation only when its Content-Range
// reads "bytes 0-LAST/TOTAL" with LAST + 1 == TOTAL == the body's length.
bool PartialIsWhole(const ApiReply& reply) {
  static constexpr char kUnit[] = "bytes 0-";
  const size_t unit = sizeof(kUnit) - 1;
  const char* text = reply.content_range;
  const size_t len = reply.content_range_len;
  if (!text || len <= unit || memcmp(text, kUnit, unit) != 0) return false;
  size_t pos = unit;
  uint32_t last = 0;
  uint32_t total = 0;
  if (!ReadCount(text, len, &pos, &last) || pos >= len || text[pos++] != '/' ||
      !ReadCount(text, len, &pos, &total) || pos != len)
    return false;
  return total == reply.body_len && last + 1 == total;
}

int BodyLen(const ApiReply& reply) { return static_cast<int>(reply.body_len); }
const char* BodyText(const ApiReply& reply) { return reinterpret_cast<const char*>(reply.body); }

bool TokenIs(const char* text, const jsmntok_t& t, const char* word) {
  const size_t n = strlen(word);
  return t.type == JSMN_STRING && static_cast<size_t>(t.end - t.start) == n &&
         memcmp(text + t.start, word, n) == 0;
}

// The value token of a key of the top-level object, or -1.
int FindKey(const char* text, const jsmntok_t* tokens, int count, const char* key) {
  for (int i = 1; i + 1 < count; ++i) {
    if (tokens[i].parent == 0 && TokenIs(text, tokens[i], key)) return i + 1;
  }
  return -1;
}

// --- what the tokenizer leaves unchecked ---
// jsmn finds the tokens and their nesting but takes any run of separators
// between them, keys without values and any spelling of a primitive. The
// checks below make a token list one JSON text; they walk the list without
// recursion.

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Where a token's text starts and ends, with a string's quotes.
int Begin(const jsmntok_t& t) { return t.type == JSMN_STRING ? t.start - 1 : t.start; }
int End(const jsmntok_t& t) { return t.type == JSMN_STRING ? t.end + 1 : t.end; }

// The bytes [from, to) are white space around exactly one separator, or only
// white space when separator is 0.
bool Gap(const char* text, int from, int to, char separator) {
  bool seen = separator == 0;
  for (int k = from; k < to; ++k) {
    if (IsSpace(text[k])) continue;
    if (seen || text[k] != separator) return false;
    seen = true;
  }
  return seen;
}

// Digits from *pos on, at least one.
bool SkipDigits(const char* s, size_t n, size_t* pos) {
  const size_t first = *pos;
  while (*pos < n && IsDigit(s[*pos])) ++(*pos);
  return *pos > first;
}

// true, false, null or a number as JSON spells it.
bool IsJsonPrimitive(const char* s, size_t n) {
  static const char* const kWords[] = {"true", "false", "null"};
  for (const char* word : kWords) {
    if (n == strlen(word) && memcmp(s, word, n) == 0) return true;
  }
  size_t i = s[0] == '-' ? 1 : 0;
  if (i < n && s[i] == '0') {
    ++i;
  } else if (!SkipDigits(s, n, &i)) {
    return false;
  }
  if (i < n && s[i] == '.') {
    ++i;
    if (!SkipDigits(s, n, &i)) return false;
  }
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    if (!SkipDigits(s, n, &i)) return false;
  }
  return i == n;
}

// Where the text of token i and what belongs to it ends: a key's reaches to
// the end of its value.
int SubtreeEnd(const jsmntok_t* tokens, int i) {
  const jsmntok_t& t = tokens[i];
  return End(t.type == JSMN_STRING && t.size == 1 ? tokens[i + 1] : t);
}

// Whether tokens[1..count) fit the place their parents give them, with the
// right separators in front, and every container is closed without one.
bool TokensAreJson(const char* text, const jsmntok_t* tokens, int count) {
  for (int i = 0; i < count; ++i) {
    const jsmntok_t& t = tokens[i];
    if (t.type == JSMN_PRIMITIVE &&
        !IsJsonPrimitive(text + t.start, static_cast<size_t>(t.end - t.start)))
      return false;
    if (t.type == JSMN_STRING) {
      for (int k = t.start; k < t.end; ++k) {
        if (static_cast<unsigned char>(text[k]) < 0x20) return false;
      }
    }
    if (t.type == JSMN_OBJECT || t.type == JSMN_ARRAY) {
      // Nothing but white space between the last element and the bracket.
      int k = t.end - 2;
      while (k > t.start && IsSpace(text[k])) --k;
      if (text[k] == ',' || text[k] == ':') return false;
    }
    if (i == 0) continue;
    const int p = t.parent;
    if (p < 0) return false;  // a second value at the top
    const jsmntok_t& parent = tokens[p];
    if (parent.type == JSMN_OBJECT && (t.type != JSMN_STRING || t.size != 1)) return false;
    if (t.type == JSMN_STRING && t.size != 0 && parent.type != JSMN_OBJECT) return false;
    // jsmn hangs a value behind "1:" on the primitive; the ':' in front of
    // it fails the gap checks below.
    if (parent.type == JSMN_STRING) {
      if (!Gap(text, End(parent), Begin(t), ':')) return false;
    } else if (p == i - 1) {
      if (!Gap(text, parent.start + 1, Begin(t), 0)) return false;
    } else {
      int sibling = i - 1;
      while (tokens[sibling].parent != p) sibling = tokens[sibling].parent;
      if (!Gap(text, SubtreeEnd(tokens, sibling), Begin(t), ',')) return false;
    }
  }
  return true;
}

// The text is one JSON object, white space around it aside.
bool IsJsonObject(const char* text, size_t len, const jsmntok_t* tokens, int count) {
  return count > 0 && tokens[0].type == JSMN_OBJECT && TokensAreJson(text, tokens, count) &&
         Gap(text, 0, tokens[0].start, 0) && Gap(text, tokens[0].end, static_cast<int>(len), 0);
}

// A number without fraction or exponent: the plan's values are whole.
bool IsWholeNumber(const char* text, const jsmntok_t& t) {
  if (t.type != JSMN_PRIMITIVE) return false;
  const char first = text[t.start];
  if (first != '-' && !IsDigit(first)) return false;
  for (int k = t.start; k < t.end; ++k) {
    if (text[k] == '.' || text[k] == 'e' || text[k] == 'E') return false;
  }
  return true;
}

// Base-10 integer with an optional sign; stops at the first non-digit and
// saturates at the 32-bit range. No digits: 0.
int32_t ParseDecimal(const char* text, size_t len) {
  size_t i = 0;
  bool negative = false;
  if (i < len && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
  int64_t value = 0;
  for (; i < len && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10 + (text[i] - '0');
    if (value > INT32_MAX) {
      value = negative ? -static_cast<int64_t>(INT32_MIN) : INT32_MAX;
      break;
    }
  }
  return static_cast<int32_t>(negative ? -value : value);
}

int32_t TokenDecimal(const char* text, const jsmntok_t& t) {
  return ParseDecimal(text + t.start, static_cast<size_t>(t.end - t.start));
}

// Copies a downloaded body into the caller's buffer.
int32_t Download(const char* resource, const char* what, ApiReply* reply) {
  LogInfo("Get %s", resource);
  const int32_t rc = ApiGet(resource, g_download_buffer, sizeof(g_download_buffer), true, reply);
  if (rc != 0) return rc;
  LogInfo("Received %s with size: %d", what, BodyLen(*reply));
  return 0;
}

}  // namespace

// --- request layer ---------------------------------------------------------------------

const char* DeviceKindWord(uint32_t kind) {
  return (kind == 0 || kind == 3) ? "display" : "presence-detector";
}

bool BuildApiPath(const DeviceSerial& serial, const char* resource, char* out, size_t cap) {
  const uint8_t* s = serial.bytes;
  const int n = snprintf(out, cap, "/api/devices/%02x%02x%02x%02x%02x%02x%02x/%s", s[0], s[1], s[2],
                         s[3], s[4], s[5], s[6], resource);
  return n > 0 && static_cast<size_t>(n) < cap;
}

int32_t InitApiClient(const char* host, const uint8_t api_key[api::kApiKeyLen],
                      const DeviceSerial& serial) {
  g_api.serial = serial;
  memcpy(g_api.api_key, api_key, api::kApiKeyLen);
  size_t n = 0;
  while (host && n < api::kHostBuffer - 1 && host[n] != '\0') ++n;
  if (n) memcpy(g_api.host, host, n);
  g_api.host[n] = '\0';

  const Credential ca = LookupCredential(TlsCaSlot);
  if (ca.data) {
    g_api.root_ca = reinterpret_cast<const char*>(ca.data);
    g_api.root_ca_len = ca.length;
    LogInfo("Using tls cert programmed: %lu", static_cast<unsigned long>(ca.length));
  } else {
    g_api.root_ca = build::kBuiltinTlsCa;
    g_api.root_ca_len = build::kBuiltinTlsCaLen;
    LogInfo("Using default tls cert: %lu", static_cast<unsigned long>(build::kBuiltinTlsCaLen + 1));
  }
  if (board::HttpClientInit() != board::kOk) LOG_ERROR("Error init.");
  return 0;
}

int32_t ConnectApiServer() {
  board::TlsCredentials credentials = {};
  credentials.root_ca = g_api.root_ca;
  credentials.root_ca_len = g_api.root_ca_len;
  credentials.verify_server = true;
  // The certificate must name the server as well as chain to the root.
  credentials.verify_name = g_api.host;
  // A server with several names picks its certificate by the one asked for.
  credentials.sni = g_api.host;
  const board::HttpServerInfo server = {g_api.host, api::kHttpsPort};
  if (board::HttpCreate(&g_api.client, server, credentials, OnDisconnect, nullptr) != board::kOk)
    LOG_ERROR("Error create.");
  // A session the client cannot take only costs the saving.
  if (g_api.offered_len != 0 &&
      board::HttpOfferSession(&g_api.client, g_api.offered, g_api.offered_len) != board::kOk)
    LogInfo("Kept TLS session not offered");
  const bool kept_address =
      g_api.address != 0 && board::HttpUseAddress(&g_api.client, g_api.address) == board::kOk;
  g_api.address = 0;
  board::ResultCode rc = Connect();
  if (rc == board::kHttpConnectFailed && kept_address) {
    // The host may have moved within its lookup's lifetime: ask again.
    LogInfo("Kept server address did not answer, looking the host up");
    if (g_api.offered_len != 0) board::HttpOfferSession(&g_api.client, g_api.offered, g_api.offered_len);
    rc = Connect();
  }
  g_api.offered = nullptr;
  g_api.offered_len = 0;
  if (rc != board::kOk) {
    LOG_ERROR("Error connect: %ld", static_cast<long>(rc));
    LogResultCode(rc);
  }
  return static_cast<int32_t>(rc);
}

int32_t ApiGet(const char* resource, uint8_t* buffer, size_t buffer_len, bool binary,
               ApiReply* reply) {
  const int32_t rc = Request(board::HttpMethod::kGet, resource, buffer, buffer_len, binary, nullptr,
                             0, reply);
  if (rc != 0) return rc;
  const bool whole = reply->status == 200 || (reply->status == 206 && PartialIsWhole(*reply));
  if (whole && reply->body_len > 0) return 0;
  if (whole) {
    LOG_ERROR("No data");
  } else {
    LOG_ERROR("Request returned: %d\n%.*s", reply->status, BodyLen(*reply), BodyText(*reply));
  }
  return -1;
}

int32_t ApiPost(const char* resource, const uint8_t* body, size_t body_len, ApiReply* reply) {
  const int32_t rc = Request(board::HttpMethod::kPost, resource, g_post_buffer,
                             sizeof(g_post_buffer), false, body, body_len, reply);
  if (rc != 0) return rc;
  if (reply->status == 200) return 0;
  LOG_ERROR("Request returned: %d\n%.*s", reply->status, BodyLen(*reply), BodyText(*reply));
  return -1;
}

void OfferApiSession(const uint8_t* session, size_t len) {
  g_api.offered = session;
  g_api.offered_len = session ? len : 0;
}

void UseApiAddress(uint32_t ipv4) { g_api.address = ipv4; }

bool LookedUpApiAddress(uint32_t* ipv4, uint32_t* ttl_s) {
  return board::HttpServerAddress(&g_api.client, ipv4, ttl_s) == board::kOk && *ttl_s != 0;
}

bool TakeApiSession(uint8_t* out, size_t cap, board::TlsSessionInfo* info) {
  return board::HttpExportSession(&g_api.client, out, cap, info) == board::kOk;
}

void DisconnectApiServer() { board::HttpDisconnect(&g_api.client); }

void ReleaseApiClient() {
  board::HttpDelete(&g_api.client);
  g_api.server_closed = false;
  board::HttpClientDeinit();
}

// --- bodies ------------------------------------------------------------------------------

PlanParse ParseActionPlan(const char* body, size_t len, ActionPlan* plan, TextSpan* action_ids) {
  *action_ids = TextSpan{nullptr, 0};
  jsmn_parser parser;
  jsmn_init(&parser);
  const int count = jsmn_parse(&parser, body, len, g_tokens, kPlanTokens);
  if (!IsJsonObject(body, len, g_tokens, count)) return PlanParse::kNotJson;

  const int sleep = FindKey(body, g_tokens, count, "sleepDuration");
  if (sleep < 0) return PlanParse::kNoSleepDuration;
  if (!IsWholeNumber(body, g_tokens[sleep])) return PlanParse::kBadValue;
  plan->sleep_duration_s = TokenDecimal(body, g_tokens[sleep]);

  const int ids = FindKey(body, g_tokens, count, "actionIds");
  if (ids < 0) return PlanParse::kNoActionIds;
  const jsmntok_t& value = g_tokens[ids];
  *action_ids = TextSpan{body + Begin(value), static_cast<size_t>(End(value) - Begin(value))};

  // An array of numbers: its elements are the tokens right behind it (up to
  // the first that is not a number, which ends the check).
  if (value.type != JSMN_ARRAY) return PlanParse::kBadValue;
  for (int i = ids + 1; i <= ids + value.size; ++i) {
    if (!IsWholeNumber(body, g_tokens[i])) return PlanParse::kBadValue;
  }
  for (int i = ids + 1; i <= ids + value.size && plan->server_count < kMaxActions; ++i) {
    plan->server_actions[plan->server_count++] =
        static_cast<uint8_t>(TokenDecimal(body, g_tokens[i]) & 0xFF);
  }
  return PlanParse::kOk;
}

namespace {

// JSON has no spelling for NaN or an infinity.
double Reportable(float volts) { return std::isfinite(volts) ? static_cast<double>(volts) : 0.0; }

// The reset cause's hexadecimal digits: the number they spell while they are
// all decimal digits (the causes of ordinary life, 0, 1, 16 and 17, give 0, 1,
// 10 and 11), else a string ("1a" for 26), so the value is always JSON.
void FormatResetReason(uint32_t cause, char* out, size_t cap) {
  char hex[9];
  snprintf(hex, sizeof(hex), "%x", static_cast<unsigned>(cause));
  const bool letters = strpbrk(hex, "abcdef") != nullptr;
  snprintf(out, cap, letters ? "\"%s\"" : "%s", hex);
}

}  // namespace

size_t BuildTelemetryBody(const TelemetryRecord& r, uint32_t reset_cause, uint8_t backoff,
                          uint32_t real_time_clock_ms, char* out, size_t cap) {
  char reset_reason[11];
  FormatResetReason(reset_cause, reset_reason, sizeof(reset_reason));
  size_t len = 0;
  auto add = [&](int n) {
    if (n < 0 || static_cast<size_t>(n) >= cap - len) {
      len = cap;  // does not fit
      return false;
    }
    len += static_cast<size_t>(n);
    return true;
  };
  if (cap == 0 || !add(snprintf(out, cap, "{"))) return 0;
  if (std::isnormal(r.temperature) &&
      !add(snprintf(out + len, cap - len, "\"Temperature\":%2.2f,", static_cast<double>(r.temperature))))
    return 0;
  if (std::isnormal(r.humidity) &&
      !add(snprintf(out + len, cap - len, "\"Humidity\":%2.2f,", static_cast<double>(r.humidity))))
    return 0;
  const uint8_t* d = r.mac_device;
  const uint8_t* a = r.ap_bssid;
  if (!add(snprintf(
          out + len, cap - len,
          "\"FWv\":\"%s\",\"Vbat_0\":%2.4f,\"Vbat_1\":%2.4f,\"Uptime\":%lu,\"Proctime\":%lu,"
          "\"DHCPtime\":%lu,\"ServTime\":%lu,\"APConnectTime\":%lu,\"RSSI\":%d,"
          "\"MACdis\":\"%02x:%02x:%02x:%02x:%02x:%02x\",\"MACap\":\"%02x:%02x:%02x:%02x:%02x:%02x\","
          "\"NFCVer\":%d,\"NFCSum\":\"0x%08x\",\"HwV\":\"%s\",\"ResetReason\":%s,\"backoff\":%u,"
          "\"realTimeClock\":%lu,\"mspVersion\":\"%s\",\"mspRtc\": %lu",
          r.fw_version, Reportable(r.vbat0), Reportable(r.vbat1),
          static_cast<unsigned long>(r.uptime_ms), static_cast<unsigned long>(r.proc_time_ms),
          static_cast<unsigned long>(r.dhcp_time_ms), static_cast<unsigned long>(r.serv_time_ms),
          static_cast<unsigned long>(r.ap_connect_time_ms), static_cast<int>(r.rssi), d[0], d[1],
          d[2], d[3], d[4], d[5], a[0], a[1], a[2], a[3], a[4], a[5],
          static_cast<int>(r.nfc_version), static_cast<unsigned>(r.nfc_checksum), r.hw_version,
          reset_reason, static_cast<unsigned>(backoff),
          static_cast<unsigned long>(real_time_clock_ms), r.msp_version,
          static_cast<unsigned long>(r.msp_rtc))))
    return 0;
  if (!add(snprintf(out + len, cap - len, ",\"usbOn\":%d,\"Vcc_0\":%2.4f,\"Vcc_1\":%2.4f}",
                    static_cast<int>(r.usb_on), Reportable(r.vcc0), Reportable(r.vcc1))))
    return 0;
  return len;
}

size_t BuildPresenceBody(uint32_t clock_s, const PresenceEvent& event, char* out, size_t cap) {
  const int n = snprintf(out, cap, "{\"realTimeClock\":%lu,\"occurrences\":[{\"isPresent\":%s,\"realTimeClock\":%lu},",
                         static_cast<unsigned long>(clock_s), event.present == 1 ? "true" : "false",
                         static_cast<unsigned long>(event.time));
  // The trailing comma of the last occurrence becomes the closing "]}".
  if (n < 1 || static_cast<size_t>(n) + 1 >= cap) return 0;
  const size_t len = static_cast<size_t>(n) - 1;
  memcpy(out + len, "]}", 3);
  return len + 2;
}

// --- resources --------------------------------------------------------------------------

int32_t GetActionPlan(ActionPlan* plan) {
  LogInfo("Get Action List");
  ApiReply reply;
  const int32_t rc = ApiGet("action-plan", g_plan_buffer, sizeof(g_plan_buffer), false, &reply);
  if (rc != 0) return rc;
  TextSpan ids;
  const PlanParse parsed = ParseActionPlan(BodyText(reply), reply.body_len, plan, &ids);
  board::ComputeDone(board::Compute::kActionPlanRead, static_cast<uint32_t>(reply.body_len));
  if (parsed != PlanParse::kOk) {
    LOG_ERROR("Could not parse json: %.*s", BodyLen(reply), BodyText(reply));
    return -1;
  }
  LogInfo("Actions found: %.*s", static_cast<int>(ids.len), ids.text);
  return 0;
}

int32_t GetNetworkRecord(uint8_t* record, uint16_t* length) {
  ApiReply reply;
  const int32_t rc = Download("network", "network", &reply);
  if (rc != 0) return rc;
  if (reply.body_len > api::kRecordMax) {
    LOG_ERROR("Network record too long: %d bytes", BodyLen(reply));
    return -1;
  }
  memcpy(record, reply.body, reply.body_len);
  *length = static_cast<uint16_t>(reply.body_len);
  return 0;
}

int32_t GetTagImage(uint8_t* image) {
  ApiReply reply;
  const int32_t rc = Download("nfc", "NFC", &reply);
  if (rc != 0) return rc;
  if (reply.body_len < api::kTagImageLen) {
    LOG_ERROR("Tag image too short: %d bytes", BodyLen(reply));
    return -1;
  }
  memcpy(image, reply.body, reply.body_len);
  return 0;
}

int32_t PostTelemetry(const TelemetryRecord& record, uint32_t reset_cause, uint8_t backoff) {
  LogInfo("Posting logs");
  const uint32_t now_ms = board::TickMs();
  // The body carries 0 for each of these.
  const struct {
    const char* name;
    float volts;
  } readings[] = {{"Vbat", record.vbat1}, {"Vbat", record.vbat0},
                  {"Vcc", record.vcc1},   {"Vcc", record.vcc0}};
  for (const auto& v : readings) {
    if (!std::isfinite(v.volts)) LogInfo("%s is %s", v.name, std::isnan(v.volts) ? "nan" : "inf");
  }
  const size_t len = BuildTelemetryBody(record, reset_cause, backoff, now_ms, g_telemetry_body,
                                        sizeof(g_telemetry_body));
  ApiReply reply;
  return ApiPost("logs", reinterpret_cast<const uint8_t*>(g_telemetry_body), len, &reply);
}

int32_t PostPresence(bool acknowledge, const PresenceEvent& event) {
  LogInfo("Posting presence");
  uint32_t clock = 0;
  ReadClock(&clock);
  const size_t len = BuildPresenceBody(clock, event, g_presence_body, sizeof(g_presence_body));
  ApiReply reply;
  return ApiPost(acknowledge ? "presence-status-ack" : "presence-status",
                 reinterpret_cast<const uint8_t*>(g_presence_body), len, &reply);
}

int32_t PostActionDone(const char* resource) {
  LogInfo("Posting action done %s: %s", "true", resource);
  ApiReply reply;
  return ApiPost(resource, reinterpret_cast<const uint8_t*>(kActionDoneBody),
                 sizeof(kActionDoneBody) - 1, &reply);
}
