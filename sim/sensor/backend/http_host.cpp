// Host backend of the HTTP client: a real HTTP/1.1 client over TLS (mbedTLS)
// and TCP to the loopback endpoint the simulated network maps the server's
// host name to. Replies are read (http_reply.h) into the caller's work
// buffer. Every network step costs virtual time; every wait is bounded by the
// connection's time-outs in real time as well, so a server that stops
// answering costs the firmware its time-out and never hangs the simulator.
#include <arpa/inet.h>
#include <fcntl.h>
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/error.h>
#include <mbedtls/net_sockets.h>
#include <mbedtls/pk.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "board/http.h"
#include "board/tls_session.h"
#include "compute_cost.h"
#include "http_reply.h"
#include "world.h"

namespace board {

namespace {

using sim::Current;

// Virtual time the network steps cost: a Wi-Fi link to a server close by.
constexpr uint32_t kResolveMs = 12;
constexpr uint32_t kTcpConnectMs = 25;
constexpr uint32_t kRoundTripMs = 45;
constexpr uint32_t kBytesPerMs = 250;  // about 2 Mbit/s
// A handshake costs its round trips and bytes on air (counted as they go)
// and the client's computing, during which the radio listens: the
// instructions the platform's TLS client retires for it on the chip's core
// (sim/core/compute_cost.h), a full handshake's key exchange and certificate
// checks, or a resumed one's. The server computes on its own machine, a
// small part of the round trips' time.
// A reply that keeps the simulator waiting this long in real time or longer
// came from a slow server: the wait is charged to virtual time as well.
// Below it the wait is the loopback's and the host's own jitter, which
// virtual time leaves out so that a run does not depend on the machine.
constexpr uint32_t kRealWaitChargedFromMs = 1000;

// Size of g_clients. The id in a caller's HttpClient is the index of its slot there, so valid ids
// are 0 and 1.
constexpr int kMaxClients = 2;
// The port a server must declare for HttpConnect to go on. The real socket uses the port of the
// simulated endpoint instead.
constexpr uint16_t kHttpsPort = 443;

using Clock = std::chrono::steady_clock;

struct Connection {
  bool created = false;
  std::string host;
  uint16_t port = 0;
  std::string root_ca;
  bool verify = true;
  std::string verify_name;
  std::string client_cert;
  std::string client_key;
  std::string sni;
  HttpDisconnectHandler on_disconnect = nullptr;
  void* user = nullptr;
  // The caller's own object, handed back to on_disconnect; it has to stay in place for as long as
  // the slot may call the handler.
  HttpClient* handle = nullptr;

  uint32_t send_timeout_ms = 0;
  uint32_t receive_timeout_ms = 0;
  int fd = -1;
  bool tls = false;  // contexts below are set up
  // True only once the handshake has succeeded. It gates sending and the TLS close notification,
  // while tls alone decides whether contexts must be freed.
  bool connected = false;
  Clock::time_point deadline;
  // Set by WaitFor and cleared by StartDeadline. It lets callers tell an expired deadline from
  // other failures after mbedTLS has returned.
  bool timed_out = false;
  mbedtls_ssl_context ssl;
  mbedtls_ssl_config conf;
  mbedtls_x509_crt ca;
  mbedtls_x509_crt own_cert;
  mbedtls_pk_context own_key;
  mbedtls_entropy_context entropy;
  mbedtls_ctr_drbg_context drbg;

  // Session resumption: the block offered on the next handshake, what the
  // last one did, and its traffic as it is counted.
  std::string offered;
  bool resumed = false;
  // The server's address: given for the next connect (0: looked up), and
  // the one the last connect reached with its lookup's lifetime.
  uint32_t use_address = 0;
  uint32_t address = 0;
  uint32_t address_ttl_s = 0;
  bool in_handshake = false;
  bool sending = false;
  uint32_t round_trips = 0;
  size_t handshake_bytes = 0;

  size_t head_len = 0;  // request head written into the work buffer
  // Buffer that holds the head written last. HttpSend takes only a request with this same buffer,
  // and null means no head is waiting.
  const uint8_t* head_buffer = nullptr;
  // HttpResponse points into this string, so the caller's pointer holds only until the next reply
  // is received or the slot is reset.
  std::string content_range;  // of the last reply
  bool has_content_range = false;
};

bool g_initialised = false;
Connection g_clients[kMaxClients];

// The entry carries the virtual time of the call, so its place before or after Cost and Wait
// decides which time the trace shows.
void Note(const std::string& text) {
  sim::World& w = Current();
  w.trace.Note(w.now_us, "http: " + text);
}

// A network step: the radio exchanges frames. A wait for a reply that never
// comes only listens.
void Cost(uint64_t ms) { Current().Exchange(ms * sim::kUsPerMs); }
void Wait(uint64_t ms) { Current().Advance(ms * sim::kUsPerMs); }

// Maps a caller's handle to its slot. A null handle, an id out of range, a free slot and an
// uninitialised client all give null, which the public functions test before anything else.
Connection* Find(const HttpClient* client) {
  if (!g_initialised || !client || client->id < 0 || client->id >= kMaxClients) return nullptr;
  Connection* c = &g_clients[client->id];
  return c->created ? c : nullptr;
}

// Starts the real-time limit of one step. The socket waits that follow share it, so a peer that
// trickles bytes cannot stretch the step. A time-out of 0 lets a wait succeed only if the socket
// is ready at once.
void StartDeadline(Connection* c, uint32_t timeout_ms) {
  c->deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  c->timed_out = false;
}

// Milliseconds left before the deadline of the running step.
int RemainingMs(const Connection* c) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(c->deadline - Clock::now()).count();
  // Clamped at 0 because poll takes a negative time-out as "wait for ever".
  return left > 0 ? static_cast<int>(left) : 0;
}

// Waits until the socket is ready or the deadline passes. True can also mean an error or a
// hang-up, since poll reports those too; the socket call that follows finds out which.
bool WaitFor(Connection* c, short events) {
  while (true) {
    pollfd p{c->fd, events, 0};
    const int n = poll(&p, 1, RemainingMs(c));
    if (n > 0) return true;
    if (n == 0) {
      c->timed_out = true;
      return false;
    }
    // After a signal the loop polls again with the time then left, so interruptions do not
    // lengthen the wait.
    if (errno != EINTR) return false;
  }
}

int BioSend(void* ctx, const unsigned char* buf, size_t len) {
  Connection* c = static_cast<Connection*>(ctx);
  if (!WaitFor(c, POLLOUT)) return c->timed_out ? MBEDTLS_ERR_SSL_TIMEOUT : MBEDTLS_ERR_NET_SEND_FAILED;
  const ssize_t n = send(c->fd, buf, len, MSG_NOSIGNAL);
  if (n > 0 && c->in_handshake) {
    c->sending = true;
    c->handshake_bytes += static_cast<size_t>(n);
  }
  if (n >= 0) return static_cast<int>(n);
  if (errno == EAGAIN || errno == EINTR) return MBEDTLS_ERR_SSL_WANT_WRITE;
  if (errno == EPIPE || errno == ECONNRESET) return MBEDTLS_ERR_NET_CONN_RESET;
  return MBEDTLS_ERR_NET_SEND_FAILED;
}

int BioReceive(void* ctx, unsigned char* buf, size_t len, uint32_t /*timeout*/) {
  Connection* c = static_cast<Connection*>(ctx);
  if (!WaitFor(c, POLLIN)) return c->timed_out ? MBEDTLS_ERR_SSL_TIMEOUT : MBEDTLS_ERR_NET_RECV_FAILED;
  const ssize_t n = recv(c->fd, buf, len, 0);
  if (n > 0 && c->in_handshake) {
    // What was sent is answered: one round trip.
    if (c->sending || c->round_trips == 0) ++c->round_trips;
    c->sending = false;
    c->handshake_bytes += static_cast<size_t>(n);
  }
  if (n >= 0) return static_cast<int>(n);  // 0: the peer closed
  if (errno == EAGAIN || errno == EINTR) return MBEDTLS_ERR_SSL_WANT_READ;
  if (errno == ECONNRESET) return MBEDTLS_ERR_NET_CONN_RESET;
  return MBEDTLS_ERR_NET_RECV_FAILED;
}

std::string TlsError(int rc) {
  char text[160];
  mbedtls_strerror(rc, text, sizeof(text));
  return text;
}

// PEM text exactly as passed: its length counts characters only.
std::string Pem(const char* text, size_t len) { return text ? std::string(text, len) : std::string(); }

// Parses PEM text taken with its own length. A NUL within that length (a
// terminator counted in) or a text cut short does not parse.
bool ParseCert(mbedtls_x509_crt* crt, const std::string& pem) {
  // mbedTLS wants the terminator counted in the length of PEM text, hence the + 1. A text of 1200
  // characters passed with length 1201 holds a NUL and is refused here.
  return pem.find('\0') == std::string::npos &&
         mbedtls_x509_crt_parse(crt, reinterpret_cast<const unsigned char*>(pem.c_str()),
                                pem.size() + 1) == 0;
}

// Releases whatever the slot holds and may be called in any state, even twice. Host, credentials
// and handler stay for the next HttpConnect, and on_disconnect is not called.
void CloseConnection(Connection* c, bool notify_peer) {
  if (c->tls) {
    if (c->connected && notify_peer) {
      // The notification goes out through BioSend, which waits on the deadline; the one left from
      // the last step may have run out.
      StartDeadline(c, c->send_timeout_ms);
      mbedtls_ssl_close_notify(&c->ssl);
    }
    mbedtls_ssl_free(&c->ssl);
    mbedtls_ssl_config_free(&c->conf);
    mbedtls_x509_crt_free(&c->ca);
    mbedtls_x509_crt_free(&c->own_cert);
    mbedtls_pk_free(&c->own_key);
    // The generator refers to the entropy context, so it is freed first.
    mbedtls_ctr_drbg_free(&c->drbg);
    mbedtls_entropy_free(&c->entropy);
    c->tls = false;
  }
  if (c->fd >= 0) {
    close(c->fd);
    c->fd = -1;
  }
  c->connected = false;
}

// The peer has gone: the connection is closed and the owner told.
void PeerGone(Connection* c) {
  // Reached from HttpSend when the connection fails under a request. The handler runs last, with
  // the slot already closed, and nothing here reads the slot after it returns.
  Note("connection to " + c->host + " closed by the server");
  CloseConnection(c, false);
  if (c->on_disconnect) c->on_disconnect(c->handle, c->user);
}

// Connects without blocking, within the send time-out. On failure the socket stays in fd, and the
// caller has to run CloseConnection.
ResultCode OpenTcp(Connection* c, const sim::NetEndpoint& ep) {
  // Non-blocking, so that connect, send and recv return at once and only WaitFor, with its
  // deadline, ever waits.
  c->fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (c->fd < 0) return kHttpConnectFailed;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(ep.port);
  inet_pton(AF_INET, ep.address.c_str(), &addr.sin_addr);
  const int one = 1;
  // Head and body are written separately; without this the second small write could be held back
  // until the first is acknowledged.
  setsockopt(c->fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  StartDeadline(c, c->send_timeout_ms);
  if (connect(c->fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    // An immediate refusal leaves timed_out false, as StartDeadline cleared it, and so gives
    // kHttpConnectFailed.
    if (errno != EINPROGRESS || !WaitFor(c, POLLOUT)) return c->timed_out ? kHttpTimeout : kHttpConnectFailed;
    int err = 0;
    socklen_t len = sizeof(err);
    // A socket becomes writable when connecting fails as well; SO_ERROR holds the actual outcome.
    if (getsockopt(c->fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) return kHttpConnectFailed;
  }
  return kOk;
}

ResultCode SetUpTls(Connection* c) {
  mbedtls_ssl_init(&c->ssl);
  mbedtls_ssl_config_init(&c->conf);
  mbedtls_x509_crt_init(&c->ca);
  mbedtls_x509_crt_init(&c->own_cert);
  mbedtls_pk_init(&c->own_key);
  mbedtls_entropy_init(&c->entropy);
  mbedtls_ctr_drbg_init(&c->drbg);
  c->tls = true;

  static const char kPersonal[] = "sensor-http";
  if (mbedtls_ctr_drbg_seed(&c->drbg, mbedtls_entropy_func, &c->entropy,
                            reinterpret_cast<const unsigned char*>(kPersonal), sizeof(kPersonal)) != 0)
    return kHttpTlsFailed;
  if (mbedtls_ssl_config_defaults(&c->conf, MBEDTLS_SSL_IS_CLIENT, MBEDTLS_SSL_TRANSPORT_STREAM,
                                  MBEDTLS_SSL_PRESET_DEFAULT) != 0)
    return kHttpTlsFailed;
  mbedtls_ssl_conf_rng(&c->conf, mbedtls_ctr_drbg_random, &c->drbg);
  mbedtls_ssl_conf_read_timeout(&c->conf, c->receive_timeout_ms);
  if (c->verify) {
    // A root that does not parse leaves nothing to trust: the handshake fails.
    if (!ParseCert(&c->ca, c->root_ca))
      Note("root certificate does not parse (" + std::to_string(c->root_ca.size()) + " bytes)");
    mbedtls_ssl_conf_ca_chain(&c->conf, &c->ca, nullptr);
    mbedtls_ssl_conf_authmode(&c->conf, MBEDTLS_SSL_VERIFY_REQUIRED);
  } else {
    mbedtls_ssl_conf_authmode(&c->conf, MBEDTLS_SSL_VERIFY_NONE);
  }
  if (!c->client_cert.empty()) {
    if (!ParseCert(&c->own_cert, c->client_cert) ||
        c->client_key.find('\0') != std::string::npos ||
        mbedtls_pk_parse_key(&c->own_key, reinterpret_cast<const unsigned char*>(c->client_key.c_str()),
                             c->client_key.size() + 1, nullptr, 0) != 0 ||
        mbedtls_ssl_conf_own_cert(&c->conf, &c->own_cert, &c->own_key) != 0)
      return kHttpTlsFailed;
  }
  if (mbedtls_ssl_setup(&c->ssl, &c->conf) != 0) return kHttpTlsFailed;
  // Without a name here the handshake sends no server name indication; the
  // certificate's name is checked after it.
  if (!c->sni.empty() && mbedtls_ssl_set_hostname(&c->ssl, c->sni.c_str()) != 0) return kHttpTlsFailed;
  mbedtls_ssl_set_bio(&c->ssl, c, BioSend, nullptr, BioReceive);
  if (!c->offered.empty()) {
    // A block the engine cannot read is dropped: the handshake is a full one.
    mbedtls_ssl_session session;
    mbedtls_ssl_session_init(&session);
    if (mbedtls_ssl_session_load(&session, reinterpret_cast<const unsigned char*>(c->offered.data()),
                                 c->offered.size()) != 0 ||
        mbedtls_ssl_set_session(&c->ssl, &session) != 0) {
      Note("offered session not usable, full handshake");
      c->offered.clear();
    } else {
      Note("offering a kept TLS session");
    }
    mbedtls_ssl_session_free(&session);
  }
  return kOk;
}

// What the handshake cost: its round trips and bytes on air, then the
// computing.
void SpendHandshake(const Connection* c, bool completed) {
  Cost(uint64_t{c->round_trips} * kRoundTripMs + c->handshake_bytes / kBytesPerMs);
  if (!completed) return;
  using sim::compute::Handshake;
  const Handshake kind = !c->resumed ? Handshake::kFull
                         : c->ssl.session && c->ssl.session->ticket_len
                             ? Handshake::kResumedByTicket
                             : Handshake::kResumedBySessionId;
  Current().Advance((sim::compute::TlsHandshakeNs(kind) + 500) / 1000);
}

ResultCode Handshake(Connection* c) {
  StartDeadline(c, c->receive_timeout_ms);
  c->in_handshake = true;
  c->sending = false;
  c->round_trips = 0;
  c->handshake_bytes = 0;
  int rc;
  while ((rc = mbedtls_ssl_handshake(&c->ssl)) != 0) {
    if (rc == MBEDTLS_ERR_SSL_WANT_READ || rc == MBEDTLS_ERR_SSL_WANT_WRITE) continue;
    c->in_handshake = false;
    if (c->timed_out) return kHttpTimeout;
    if (rc == MBEDTLS_ERR_X509_CERT_VERIFY_FAILED) {
      char why[256];
      mbedtls_x509_crt_verify_info(why, sizeof(why), "", mbedtls_ssl_get_verify_result(&c->ssl));
      for (char& ch : why) {
        if (ch == '\n') ch = ' ';
      }
      Note("server certificate refused: " + std::string(why));
      return kHttpTlsVerifyFailed;
    }
    Note("TLS handshake failed: " + TlsError(rc));
    return kHttpTlsFailed;
  }
  // The last flight of a client that speaks last (a resumed session) goes
  // out with the first request: no round trip of its own.
  c->in_handshake = false;
  // A resumed session carries no certificate: the server proved it holds
  // the session's secret, which only the host checked when it was made
  // knows (the firmware offers a session to that host only).
  const mbedtls_x509_crt* peer = mbedtls_ssl_get_peer_cert(&c->ssl);
  c->resumed = !c->offered.empty() && peer == nullptr;
  if (c->verify && !c->verify_name.empty() && !c->resumed) {
    // The chain was verified in the handshake; now the certificate must also
    // name the host.
    uint32_t flags = 0;
    if (!peer || mbedtls_x509_crt_verify(const_cast<mbedtls_x509_crt*>(peer), &c->ca, nullptr,
                                         c->verify_name.c_str(), &flags, nullptr, nullptr) != 0) {
      Note("server certificate is not for " + c->verify_name);
      return kHttpTlsVerifyFailed;
    }
  }
  return kOk;
}

bool Append(uint8_t* buf, size_t cap, size_t* len, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));
// Appends formatted text at *len and moves *len on only if all of it fitted. After a failure *len
// still marks the last complete piece, though bytes behind it may have changed.
bool Append(uint8_t* buf, size_t cap, size_t* len, const char* fmt, ...) {
  if (*len >= cap) return false;
  va_list args;
  va_start(args, fmt);
  const int n = vsnprintf(reinterpret_cast<char*>(buf) + *len, cap - *len, fmt, args);
  va_end(args);
  // vsnprintf returns the length without the terminator, which needs a byte too: with 6 bytes
  // left, 5 characters fit and 6 are refused.
  if (n < 0 || static_cast<size_t>(n) >= cap - *len) return false;
  *len += static_cast<size_t>(n);
  return true;
}

// Writes all bytes under the deadline its caller started. mbedTLS may take only part of them, so
// the rest is offered again; after WANT_READ or WANT_WRITE the arguments are unchanged, as the
// library requires.
ResultCode WriteAll(Connection* c, const uint8_t* data, size_t len) {
  while (len > 0) {
    const int n = mbedtls_ssl_write(&c->ssl, data, len);
    if (n == MBEDTLS_ERR_SSL_WANT_READ || n == MBEDTLS_ERR_SSL_WANT_WRITE) continue;
    if (n <= 0) return c->timed_out ? kHttpTimeout : kHttpNotConnected;
    data += n;
    len -= static_cast<size_t>(n);
  }
  return kOk;
}

ResultCode ReceiveReply(Connection* c, HttpRequest* request, HttpResponse* response,
                        size_t* received) {
  ReplyReader reader(request->buffer, request->buffer_len);
  StartDeadline(c, c->receive_timeout_ms);
  // The bytes go through a buffer of the client's own: what frames the body
  // (its chunk lines) takes no room in the work buffer.
  uint8_t in[1024];
  ReplyReader::State state = ReplyReader::State::kMore;
  while (state == ReplyReader::State::kMore) {
    const int n = mbedtls_ssl_read(&c->ssl, in, sizeof(in));
    if (n == MBEDTLS_ERR_SSL_WANT_READ || n == MBEDTLS_ERR_SSL_WANT_WRITE) continue;
    if (n == MBEDTLS_ERR_SSL_TIMEOUT || c->timed_out) return kHttpTimeout;
    if (n <= 0) {
      state = reader.Close();
      if (state == ReplyReader::State::kComplete) break;
      return kHttpNotConnected;
    }
    *received += static_cast<size_t>(n);
    state = reader.Feed(in, static_cast<size_t>(n));
  }
  if (state == ReplyReader::State::kTooLarge) return kHttpReplyTooLarge;
  if (state == ReplyReader::State::kBad) return kHttpBadReply;
  c->content_range = reader.content_range();
  c->has_content_range = reader.has_content_range();
  response->status = reader.status();
  response->body = request->buffer;
  response->body_len = reader.body_len();
  response->content_range = c->has_content_range ? c->content_range.c_str() : nullptr;
  response->content_range_len = c->has_content_range ? c->content_range.size() : 0;
  if (!reader.keep_alive()) {
    // The client's disconnect event tells the owner, as it does for any
    // connection the server closes.
    Note("server ends the connection after this reply");
    CloseConnection(c, true);
    if (c->on_disconnect) c->on_disconnect(c->handle, c->user);
  }
  return kOk;
}

}  // namespace

ResultCode HttpClientInit() {
  g_initialised = true;
  return kOk;
}

// Each slot is closed before it is overwritten, otherwise its socket and TLS contexts would be
// lost. Free slots have nothing to close. Handlers are not called.
ResultCode HttpClientDeinit() {
  for (Connection& c : g_clients) {
    CloseConnection(&c, true);
    c = Connection();
  }
  g_initialised = false;
  return kOk;
}

// Takes the first free slot and copies the host, names and PEM texts, so the caller's strings need
// not outlive the call. No network step happens here. With both slots taken the result is
// kHttpBadArgument.
ResultCode HttpCreate(HttpClient* client, const HttpServerInfo& server,
                      const TlsCredentials& credentials, HttpDisconnectHandler on_disconnect,
                      void* user) {
  if (!g_initialised) return kHttpNotInitialised;
  if (!client || !server.host || server.host[0] == '\0') return kHttpBadArgument;
  for (int i = 0; i < kMaxClients; ++i) {
    Connection& c = g_clients[i];
    if (c.created) continue;
    c = Connection();
    c.created = true;
    c.host = server.host;
    c.port = server.port;
    c.verify = credentials.verify_server;
    c.root_ca = Pem(credentials.root_ca, credentials.root_ca_len);
    c.verify_name = credentials.verify_name ? credentials.verify_name : "";
    c.client_cert = Pem(credentials.client_cert, credentials.client_cert_len);
    c.client_key = Pem(credentials.client_key, credentials.client_key_len);
    c.sni = credentials.sni ? credentials.sni : "";
    c.on_disconnect = on_disconnect;
    c.user = user;
    c.handle = client;
    client->id = i;
    return kOk;
  }
  return kHttpBadArgument;
}

ResultCode HttpConnect(HttpClient* client, uint32_t send_timeout_ms, uint32_t receive_timeout_ms) {
  Connection* c = Find(client);
  if (!c) return kHttpNotInitialised;
  CloseConnection(c, true);
  c->send_timeout_ms = send_timeout_ms;
  c->receive_timeout_ms = receive_timeout_ms;

  const sim::NetHosts& hosts = Current().net_hosts;
  const sim::NetEndpoint* ep = hosts.Find(c->host);
  const uint32_t given = c->use_address;
  c->use_address = 0;
  c->address = 0;
  c->address_ttl_s = 0;
  if (given != 0) {
    // No lookup: a host that moved away from the address is not there.
    if (!ep || c->port != kHttpsPort || given != hosts.PublicAddress(c->host)) {
      Note("no answer at the address given for " + c->host);
      Wait(send_timeout_ms);
      return kHttpConnectFailed;
    }
    c->address = given;
  } else {
    Cost(kResolveMs);
    if (!ep || c->port != kHttpsPort) {
      Note("cannot resolve " + c->host + ":" + std::to_string(c->port));
      return kHttpResolveFailed;
    }
    c->address = hosts.PublicAddress(c->host);
    c->address_ttl_s = hosts.dns_ttl_s;
  }
  char dotted[16];
  const uint8_t* a = reinterpret_cast<const uint8_t*>(&c->address);
  snprintf(dotted, sizeof(dotted), "%u.%u.%u.%u", a[0], a[1], a[2], a[3]);
  Note("connecting to " + c->host + " (" + dotted + (given ? ", no lookup" : ", looked up") + ") at " +
       sim::FormatEndpoint(*ep));
  ResultCode rc = Current().ServerDown(c->host) ? kHttpTimeout : OpenTcp(c, *ep);
  if (rc != kOk) {
    rc == kHttpTimeout ? Wait(send_timeout_ms) : Cost(kTcpConnectMs);
    Note("no connection to " + sim::FormatEndpoint(*ep));
    CloseConnection(c, false);
    return rc;
  }
  Cost(kTcpConnectMs);
  c->resumed = false;
  rc = SetUpTls(c);
  if (rc == kOk) rc = Handshake(c);
  c->offered.clear();  // offered to this handshake only
  if (rc != kOk) {
    rc == kHttpTimeout ? Wait(receive_timeout_ms) : SpendHandshake(c, false);
    CloseConnection(c, false);
    return rc;
  }
  SpendHandshake(c, true);
  c->connected = true;
  Note("connected to " + c->host + ", " + mbedtls_ssl_get_version(&c->ssl) + " " +
       mbedtls_ssl_get_ciphersuite(&c->ssl) + (c->resumed ? ", session resumed" : ", full handshake") +
       (c->ssl.session && c->ssl.session->ticket_len ? " with a ticket" : " with a session ID") +
       " (" + std::to_string(c->round_trips) + " round trips, " +
       std::to_string(c->handshake_bytes) + " bytes)");
  return kOk;
}

// Writes request line and headers into the work buffer without sending. The head stays open:
// HttpSend adds Content-Length and the blank line that ends it.
ResultCode HttpWriteHeaders(HttpClient* client, HttpRequest* request, const HttpHeader* headers,
                            size_t header_count) {
  Connection* c = Find(client);
  if (!c) return kHttpNotInitialised;
  if (!request || !request->path || !request->buffer || (header_count && !headers))
    return kHttpBadArgument;
  // An end of -1 is the representation's end; no other end lies before 0.
  if (request->range && request->range->end < -1) return kHttpBadArgument;
  uint8_t* buf = request->buffer;
  const size_t cap = request->buffer_len;
  size_t len = 0;
  // The earlier head is dropped first, so a failure further down leaves nothing that HttpSend
  // would take for a finished head.
  c->head_len = 0;
  c->head_buffer = nullptr;
  bool ok = Append(buf, cap, &len, "%s %s HTTP/1.1\r\n",
                   request->method == HttpMethod::kGet ? "GET" : "POST", request->path);
  bool has_host = false;
  for (size_t i = 0; ok && i < header_count; ++i) {
    if (!headers[i].name || !headers[i].value) return kHttpBadArgument;
    // A Host header from the caller, in any letter case, replaces the one made from the slot's
    // host.
    if (strcasecmp(headers[i].name, "Host") == 0) has_host = true;
    ok = Append(buf, cap, &len, "%s: %s\r\n", headers[i].name, headers[i].value);
  }
  if (ok && !has_host) ok = Append(buf, cap, &len, "Host: %s\r\n", c->host.c_str());
  if (ok) ok = Append(buf, cap, &len, "User-Agent: sensor-http/1.0\r\n");
  // Both ends are inclusive: start 0 and end 99 ask for 100 bytes as "bytes=0-99", while start 100
  // and end -1 give "bytes=100-".
  if (ok && request->range) {
    if (request->range->end < 0)
      ok = Append(buf, cap, &len, "Range: bytes=%u-\r\n", request->range->start);
    else
      ok = Append(buf, cap, &len, "Range: bytes=%u-%d\r\n", request->range->start,
                  request->range->end);
  }
  if (!ok) return kHttpBufferTooSmall;
  c->head_len = len;
  c->head_buffer = buf;
  return kOk;
}

ResultCode HttpSend(HttpClient* client, HttpRequest* request, const uint8_t* body, size_t body_len,
                    HttpResponse* response) {
  Connection* c = Find(client);
  if (!c) return kHttpNotInitialised;
  if (!request || !response || request->buffer != c->head_buffer || (body_len && !body))
    return kHttpBadArgument;
  *response = HttpResponse{0, request->buffer, 0, nullptr, 0};
  if (!c->connected) {
    Cost(kRoundTripMs);
    return kHttpNotConnected;
  }
  size_t len = c->head_len;
  bool ok = true;
  if (request->method == HttpMethod::kPost || body_len > 0)
    ok = Append(request->buffer, request->buffer_len, &len, "Content-Length: %zu\r\n", body_len);
  if (ok) ok = Append(request->buffer, request->buffer_len, &len, "\r\n");
  c->head_len = 0;
  c->head_buffer = nullptr;
  if (!ok) return kHttpBufferTooSmall;

  StartDeadline(c, c->send_timeout_ms);
  const Clock::time_point sent = Clock::now();
  ResultCode rc = WriteAll(c, request->buffer, len);
  if (rc == kOk && body_len) rc = WriteAll(c, body, body_len);
  size_t received = 0;
  if (rc == kOk) rc = ReceiveReply(c, request, response, &received);
  const char* method = request->method == HttpMethod::kGet ? "GET " : "POST ";
  // How long the server took over the reply: what the scenario gives it,
  // or the real wait when that was long.
  uint64_t server_ms = Current().net_hosts.ReplyDelayMs(c->host);
  const uint64_t real_ms = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sent).count());
  if (real_ms >= kRealWaitChargedFromMs) server_ms += real_ms;
  if (rc == kOk && server_ms >= c->receive_timeout_ms) {
    // The reply came after the client had given up on it.
    rc = kHttpTimeout;
    *response = HttpResponse{0, request->buffer, 0, nullptr, 0};
  }
  if (rc == kOk) {
    if (server_ms > 0) {
      Note("server took " + std::to_string(server_ms) + " ms over its reply");
      Wait(server_ms);
    }
    Cost(kRoundTripMs + (len + body_len + received) / kBytesPerMs);
    Note(method + std::string(request->path) + " -> " + std::to_string(response->status) + ", " +
         std::to_string(response->body_len) + " body bytes");
    return kOk;
  }
  *response = HttpResponse{0, request->buffer, 0, nullptr, 0};
  if (rc == kHttpTimeout) {
    Wait(c->receive_timeout_ms);
    Note(method + std::string(request->path) + ": no reply in time");
    CloseConnection(c, false);
  } else if (rc == kHttpNotConnected) {
    Cost(kRoundTripMs);
    PeerGone(c);
  } else {
    Cost(kRoundTripMs);
    Note(method + std::string(request->path) + ": reply refused (" +
         (rc == kHttpReplyTooLarge ? "larger than the work buffer" : "not HTTP") + ")");
    CloseConnection(c, false);  // the rest of the reply would be read as the next one
  }
  return rc;
}

// Keeps the slot and its settings, so HttpConnect may follow. An unknown handle counts as already
// disconnected.
ResultCode HttpDisconnect(HttpClient* client) {
  Connection* c = Find(client);
  if (!c) return kOk;
  if (c->connected) Note("disconnecting from " + c->host);
  CloseConnection(c, true);
  return kOk;
}

// Frees the slot for another HttpCreate; the handler is not called. Deleting twice is harmless
// while the slot stays free.
ResultCode HttpDelete(HttpClient* client) {
  Connection* c = Find(client);
  if (!c) return kOk;
  CloseConnection(c, true);
  *c = Connection();
  return kOk;
}

ResultCode HttpServerAddress(HttpClient* client, uint32_t* ipv4, uint32_t* ttl_s) {
  Connection* c = Find(client);
  if (!c) return kHttpNotInitialised;
  if (!ipv4 || !ttl_s) return kHttpBadArgument;
  if (!c->connected || c->address == 0) return kHttpNotConnected;
  *ipv4 = c->address;
  *ttl_s = c->address_ttl_s;
  return kOk;
}

ResultCode HttpUseAddress(HttpClient* client, uint32_t ipv4) {
  Connection* c = Find(client);
  if (!c) return kHttpNotInitialised;
  c->use_address = ipv4;
  return kOk;
}

ResultCode HttpOfferSession(HttpClient* client, const uint8_t* session, size_t len) {
  Connection* c = Find(client);
  if (!c) return kHttpNotInitialised;
  if (len > kTlsSessionMax || (len && !session)) return kHttpBadArgument;
  c->offered.assign(reinterpret_cast<const char*>(session), len);
  return kOk;
}

ResultCode HttpExportSession(HttpClient* client, uint8_t* out, size_t cap, TlsSessionInfo* info) {
  Connection* c = Find(client);
  if (!c) return kHttpNotInitialised;
  if (!out || !info) return kHttpBadArgument;
  if (!c->connected) return kHttpNotConnected;
  mbedtls_ssl_session session;
  mbedtls_ssl_session_init(&session);
  if (mbedtls_ssl_get_session(&c->ssl, &session) != 0) {
    mbedtls_ssl_session_free(&session);
    return kHttpNotConnected;
  }
  // The certificate was checked when the session was made; the block does
  // not carry it.
  if (session.peer_cert) {
    mbedtls_x509_crt_free(session.peer_cert);
    free(session.peer_cert);
    session.peer_cert = nullptr;
  }
  size_t len = 0;
  const int rc = mbedtls_ssl_session_save(&session, out, cap, &len);
  *info = TlsSessionInfo{len, session.ticket_len ? session.ticket_lifetime : 0, c->resumed,
                         session.ticket_len != 0};
  mbedtls_ssl_session_free(&session);
  if (rc == MBEDTLS_ERR_SSL_BUFFER_TOO_SMALL) return kHttpBufferTooSmall;
  return rc == 0 ? kOk : kHttpNotConnected;
}

}  // namespace board

namespace sim {

bool HttpClientReleased() {
  if (board::g_initialised) return false;
  for (const board::Connection& c : board::g_clients) {
    if (c.created || c.fd >= 0) return false;
  }
  return true;
}

}  // namespace sim
