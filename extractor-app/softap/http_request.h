// One HTTP request of the upgrade server, assembled from the packets of one
// connection. The parser works on the bytes as they came: the method, path
// and query are pieces of the first packet, the body is up to three segments.
#pragma once

#include <cstdint>

// The first packet and two more make up one request at most.
constexpr uint8_t kHttpMaxPackets = 3;
// Largest body a request may announce.
constexpr uint32_t kHttpMaxContentLength = 0xFFFF;

struct HttpText {
  const char* text;
  uint16_t len;
};

struct HttpBodySegment {
  const uint8_t* data;
  uint16_t len;
};

struct HttpRequest {
  bool in_progress;
  // Packets held until the request is answered (the caller's handles).
  void* packets[kHttpMaxPackets];
  uint8_t packet_count;
  uint16_t header_len;  // up to and with the first "\r\n\r\n"
  uint32_t content_length;
  HttpText method;
  HttpText path;
  HttpText query;  // empty when the path has no '?'
  HttpBodySegment segments[kHttpMaxPackets];
  uint8_t segment_count;
  uint32_t body_len;
  // The body is not taken: it overshoots its Content-Length, announces more
  // than the server accepts, or needs more than three packets. The request
  // is still answered, but nothing of it is stored.
  bool body_refused;
};

enum class HttpStep : uint8_t {
  kNeedMore,  // the body is not complete: receive the next packet
  kDispatch,  // answer the request
  kClose,     // not a request the server can parse: close without a reply
};

void http_request_clear(HttpRequest* req);

// Takes one packet of the connection (its handle and its bytes). The
// request keeps the handle whatever the step, so that the caller frees
// every packet of req->packets when the request ends.
HttpStep http_request_add_packet(HttpRequest* req, void* packet, const uint8_t* data,
                                 uint16_t len);

// The decimal number that follows `key` in the query; false when the key is
// missing or no number below 2^32 follows it.
bool http_query_number(const HttpRequest& req, const char* key, uint32_t* out);
