#include "http_request.h"

#include <cstring>

namespace {

// Position of the first occurrence of `needle` in data[0, len), or -1.
int32_t Find(const uint8_t* data, uint32_t len, const char* needle) {
  const uint32_t n = static_cast<uint32_t>(strlen(needle));
  if (n == 0 || n > len) return -1;
  for (uint32_t i = 0; i + n <= len; ++i) {
    if (memcmp(data + i, needle, n) == 0) return static_cast<int32_t>(i);
  }
  return -1;
}

// Index of the first byte at or after `from` that is one of `stops`, or
// len when none is in the packet.
uint32_t RunTo(const uint8_t* data, uint32_t len, uint32_t from, const char* stops,
               uint32_t stop_count) {
  for (uint32_t i = from; i < len; ++i) {
    if (memchr(stops, data[i], stop_count) != nullptr) return i;
  }
  return len;
}

// Decimal digits at data[at...), blanks before them allowed. Saturates just
// above kHttpMaxContentLength so that any larger value is seen as too large.
uint32_t ContentLength(const uint8_t* data, uint32_t len, uint32_t at) {
  while (at < len && data[at] == ' ') ++at;
  uint32_t value = 0;
  for (; at < len && data[at] >= '0' && data[at] <= '9'; ++at) {
    value = value * 10 + (data[at] - '0');
    if (value > kHttpMaxContentLength) return kHttpMaxContentLength + 1;
  }
  return value;
}

HttpText Text(const uint8_t* data, uint32_t from, uint32_t to) {
  return HttpText{reinterpret_cast<const char*>(data + from), static_cast<uint16_t>(to - from)};
}

char Lower(uint8_t c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c); }

// The body length a header line announces: a line "Content-Length:" (the
// name in any case) with a decimal number after the colon; 0 without one.
uint32_t FindContentLength(const uint8_t* data, uint32_t header_len) {
  static const char kName[] = "content-length:";
  constexpr uint32_t kNameLen = sizeof(kName) - 1;
  for (uint32_t at = 1; at + kNameLen <= header_len; ++at) {
    if (data[at - 1] != '\n') continue;
    uint32_t i = 0;
    while (i < kNameLen && Lower(data[at + i]) == kName[i]) ++i;
    if (i == kNameLen) return ContentLength(data, header_len, at + kNameLen);
  }
  return 0;
}

// Parses the first packet of a request.
bool ParseStart(HttpRequest* req, const uint8_t* data, uint16_t len) {
  const int32_t end = Find(data, len, "\r\n\r\n");
  if (end <= 0) return false;  // no end of header, or an empty one
  req->header_len = static_cast<uint16_t>(end + 4);
  req->content_length = FindContentLength(data, req->header_len);

  static const char kMethodEnd[] = {'/', ' ', '\0'};
  static const char kPathEnd[] = {' ', '\n', '\0', '?'};
  static const char kQueryEnd[] = {'\r', '\n', ' ', '\0'};
  const uint32_t m = RunTo(data, len, 0, kMethodEnd, sizeof kMethodEnd);
  if (m >= len) return false;
  // The request line starts with the method, and only these two are served.
  if (!(m == 3 && memcmp(data, "GET", 3) == 0) && !(m == 4 && memcmp(data, "POST", 4) == 0)) {
    return false;
  }
  req->method = Text(data, 0, m);
  const uint32_t p = RunTo(data, len, m + 1, kPathEnd, sizeof kPathEnd);
  if (p >= len) return false;
  req->path = Text(data, m + 1, p);
  req->query = HttpText{"", 0};
  if (data[p] == '?') {
    const uint32_t q = RunTo(data, len, p + 1, kQueryEnd, sizeof kQueryEnd);
    if (q >= len) return false;
    req->query = Text(data, p + 1, q);
  }
  return true;
}

}  // namespace

void http_request_clear(HttpRequest* req) { *req = HttpRequest{}; }

HttpStep http_request_add_packet(HttpRequest* req, void* packet, const uint8_t* data,
                                 uint16_t len) {
  if (req->packet_count >= kHttpMaxPackets) return HttpStep::kClose;
  req->packets[req->packet_count++] = packet;
  HttpBodySegment segment{data, len};
  if (!req->in_progress) {
    if (data == nullptr || !ParseStart(req, data, len)) return HttpStep::kClose;
    req->in_progress = true;
    segment = HttpBodySegment{data + req->header_len,
                              static_cast<uint16_t>(len - req->header_len)};
    if (req->content_length > kHttpMaxContentLength) {
      // Not worth waiting for: answer at once, take nothing.
      req->body_refused = true;
      return HttpStep::kDispatch;
    }
  }
  req->segments[req->segment_count++] = segment;
  req->body_len += segment.len;
  if (req->body_len == req->content_length) return HttpStep::kDispatch;
  if (req->body_len > req->content_length || req->packet_count == kHttpMaxPackets) {
    req->body_refused = true;
    return HttpStep::kDispatch;
  }
  return HttpStep::kNeedMore;
}

bool http_query_number(const HttpRequest& req, const char* key, uint32_t* out) {
  const uint8_t* q = reinterpret_cast<const uint8_t*>(req.query.text);
  const int32_t at = Find(q, req.query.len, key);
  if (at < 0) return false;
  uint32_t i = static_cast<uint32_t>(at) + static_cast<uint32_t>(strlen(key));
  uint64_t value = 0;
  const uint32_t first = i;
  for (; i < req.query.len && q[i] >= '0' && q[i] <= '9'; ++i) {
    value = value * 10 + (q[i] - '0');
    if (value > UINT32_MAX) return false;
  }
  if (i == first) return false;
  *out = static_cast<uint32_t>(value);
  return true;
}
