// HTTP client over secure sockets: the platform's HTTP/1.1 client with TLS
// under it. The application hands it the server, the TLS credentials, the
// request parameters and its own headers; the client writes the request line
// and its own headers, sends, and parses the reply into the caller's work
// buffer. A backend chosen at build time implements it (the host backend
// talks real TLS to a server on the loopback).
#pragma once

#include <cstddef>
#include <cstdint>

#include "board/board.h"

namespace board {

// Results of the HTTP client (module 0x1B).
constexpr ResultCode kHttpNotInitialised = 0x006C0001;
constexpr ResultCode kHttpBadArgument = 0x006C0002;
constexpr ResultCode kHttpResolveFailed = 0x006C0003;   // host name not known
constexpr ResultCode kHttpConnectFailed = 0x006C0004;   // TCP connection refused or timed out
constexpr ResultCode kHttpTlsFailed = 0x006C0005;       // TLS handshake failed
constexpr ResultCode kHttpTlsVerifyFailed = 0x006C0006; // server certificate refused
constexpr ResultCode kHttpNotConnected = 0x006C0007;    // no connection, or the peer closed it
constexpr ResultCode kHttpBufferTooSmall = 0x006C0008;  // request head does not fit
constexpr ResultCode kHttpSendFailed = 0x006C0009;
constexpr ResultCode kHttpTimeout = 0x006C000A;         // no (complete) reply in time
constexpr ResultCode kHttpReplyTooLarge = 0x006C000B;   // reply larger than the work buffer
constexpr ResultCode kHttpBadReply = 0x006C000C;        // not a parsable HTTP reply

enum class HttpMethod : uint8_t { kGet, kPost };

// One client connection; the backend keeps what lies behind the handle.
struct HttpClient {
  int32_t id;
};

struct HttpServerInfo {
  const char* host;  // name resolved through the network
  uint16_t port;
};

// TLS settings of a connection. PEM texts are passed with their length in
// characters, without a terminating NUL.
struct TlsCredentials {
  const char* root_ca;
  size_t root_ca_len;
  bool verify_server;       // refuse a certificate that does not chain to root_ca
  const char* verify_name;  // when set, the certificate must also be for this host name
  const char* client_cert;  // optional client certificate and key
  size_t client_cert_len;
  const char* client_key;
  size_t client_key_len;
  const char* sni;          // server name indication to send, or null
  const char* alpn;         // protocol list, or null
};

// Called by the client when it notices the peer has gone.
using HttpDisconnectHandler = void (*)(HttpClient* client, void* user);

struct HttpHeader {
  const char* name;
  const char* value;
};

// Range of the representation asked for; end -1 means up to its end.
struct HttpRange {
  uint32_t start;
  int32_t end;
};

struct HttpRequest {
  HttpMethod method;
  const char* path;
  uint8_t* buffer;  // work buffer: request head, then the reply
  size_t buffer_len;
  const HttpRange* range;  // null for the whole representation without a Range header
  size_t extra_header_len;
};

// Reply of the last request; body points into the request's work buffer.
struct HttpResponse {
  uint16_t status;
  const uint8_t* body;
  size_t body_len;
  // The reply's Content-Range value (several are joined with ", "), or null
  // when it has none; kept by the client until the next request.
  const char* content_range;
  size_t content_range_len;
};

ResultCode HttpClientInit();
ResultCode HttpClientDeinit();
ResultCode HttpCreate(HttpClient* client, const HttpServerInfo& server,
                      const TlsCredentials& credentials, HttpDisconnectHandler on_disconnect,
                      void* user);
ResultCode HttpConnect(HttpClient* client, uint32_t send_timeout_ms, uint32_t receive_timeout_ms);
// Writes the request line, the caller's headers in order and the client's own
// headers into the request's work buffer. A caller's Host header replaces the
// client's own.
ResultCode HttpWriteHeaders(HttpClient* client, HttpRequest* request, const HttpHeader* headers,
                            size_t header_count);
// Sends the written head (with the body length for a body) and the body, and
// waits for the whole reply.
ResultCode HttpSend(HttpClient* client, HttpRequest* request, const uint8_t* body, size_t body_len,
                    HttpResponse* response);
// Both may be repeated; a closed or deleted connection stays so.
ResultCode HttpDisconnect(HttpClient* client);
// The server address the last connect of client reached (network byte
// order) and the lifetime its name lookup gave it; ttl_s 0 when the connect
// made no lookup.
ResultCode HttpServerAddress(HttpClient* client, uint32_t* ipv4, uint32_t* ttl_s);
// The next connect of client goes to ipv4 without a name lookup; 0: it
// looks the host up.
ResultCode HttpUseAddress(HttpClient* client, uint32_t ipv4);
ResultCode HttpDelete(HttpClient* client);

}  // namespace board
