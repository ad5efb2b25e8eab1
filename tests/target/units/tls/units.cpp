// The TLS handshake of the platform's client on the chip's core: mbedTLS's
// client as the platform builds and configures it (the library of the
// network-stack probe: its records, curves and suites) against a server in
// the same program (server.cpp) over byte queues in memory, the server
// configured as the development server negotiates with it. Only the
// client's work is counted: its set-up for a connection (random generator
// seeded, the root certificate parsed, its configuration and context, the
// kept session loaded) and every one of its handshake steps.
//
// The program reads the development server's certificate, its key and the
// development CA from the folder it runs in.
#include <cstring>

#include "mbedtls/ctr_drbg.h"
#include "mbedtls/entropy.h"
#include "mbedtls/entropy_poll.h"
#include "mbedtls/memory_buffer_alloc.h"
#include "mbedtls/ssl.h"
#include "mbedtls/x509.h"
#include "mbedtls/x509_crt.h"
// lwIP's heap and send buffer on the chip, for the budget the handshake has.
#include "lwipopts.h"
#include "pair.h"
#include "unit.h"

// The end's random source: fixed-seed (pair.h).
int mbedtls_hardware_poll(void* data, unsigned char* out, size_t len, size_t* olen) {
  (void)data;
  static uint32_t state = 0xC11E47u;
  pair::FixedSeedBytes(&state, out, len);
  *olen = len;
  return 0;
}

namespace pair {

Pipe g_to_server;
Pipe g_to_client;

void Clear(Pipe* pipe) { pipe->head = pipe->tail = 0; }

size_t Put(Pipe* pipe, const uint8_t* bytes, size_t len) {
  if (pipe->head == pipe->tail) Clear(pipe);
  const size_t n = len < sizeof(pipe->data) - pipe->tail ? len : sizeof(pipe->data) - pipe->tail;
  memcpy(pipe->data + pipe->tail, bytes, n);
  pipe->tail += n;
  return n;
}

size_t Take(Pipe* pipe, uint8_t* bytes, size_t len) {
  const size_t n = len < pipe->tail - pipe->head ? len : pipe->tail - pipe->head;
  memcpy(bytes, pipe->data + pipe->head, n);
  pipe->head += n;
  return n;
}

void FixedSeedBytes(uint32_t* state, unsigned char* out, size_t len) {
  for (size_t i = 0; i < len; ++i) {
    *state ^= *state << 13;
    *state ^= *state >> 17;
    *state ^= *state << 5;
    out[i] = static_cast<uint8_t>(*state);
  }
}

}  // namespace pair

namespace {

constexpr char kHost[] = "api.presence.test";
constexpr char kSuite[] = "TLS-ECDHE-RSA-WITH-AES-256-GCM-SHA384";

// The files, each NUL-terminated as the PEM parser wants it.
struct File {
  uint8_t bytes[4096];
  size_t len;  // with the NUL
};
File g_ca;
File g_cert;
File g_key;

bool Load(const char* name, File* file) {
  size_t len = 0;
  if (!UNIT_CHECK(unit::ReadFile(name, file->bytes, sizeof(file->bytes) - 1, &len))) {
    unit::Print("  cannot read %s\n", name);
    return false;
  }
  file->bytes[len] = 0;
  file->len = len + 1;
  return true;
}

// The client's heap: mbedTLS's buffer allocator over a static arena, the
// bytes past the allocator's first header filled with a pattern, so that
// the highest byte the handshake ever touched shows its peak.
uint8_t g_arena[64 * 1024];
constexpr size_t kUntouchedFrom = 64;  // past the allocator's header
constexpr uint8_t kUntouched = 0xA5;

void ArenaStart() {
  mbedtls_memory_buffer_alloc_init(g_arena, sizeof(g_arena));
  memset(g_arena + kUntouchedFrom, kUntouched, sizeof(g_arena) - kUntouchedFrom);
}

size_t ArenaPeak() {
  size_t end = sizeof(g_arena);
  while (end > kUntouchedFrom && g_arena[end - 1] == kUntouched) --end;
  return end;
}

struct Client {
  mbedtls_entropy_context entropy;
  mbedtls_ctr_drbg_context drbg;
  mbedtls_x509_crt ca;
  mbedtls_ssl_config conf;
  mbedtls_ssl_context ssl;
};
Client g_client;

int Send(void* ctx, const unsigned char* bytes, size_t len) {
  (void)ctx;
  const size_t n = pair::Put(&pair::g_to_server, bytes, len);
  return n == 0 ? MBEDTLS_ERR_SSL_WANT_WRITE : static_cast<int>(n);
}

int Receive(void* ctx, unsigned char* bytes, size_t len) {
  (void)ctx;
  const size_t n = pair::Take(&pair::g_to_client, bytes, len);
  return n == 0 ? MBEDTLS_ERR_SSL_WANT_READ : static_cast<int>(n);
}

// The session the last completed handshake negotiated, as the firmware
// keeps it across hibernation (the library's serialisation), and its
// master secret, which a resumed session shares.
uint8_t g_kept[512];
size_t g_kept_len = 0;
uint8_t g_kept_master[48];
bool g_kept_ticket = false;

// The client's part of a connection's set-up, as the platform does it at
// every wake (nothing of it survives hibernation).
int ClientSetUp(const char* host, bool offer) {
  Client& c = g_client;
  mbedtls_entropy_init(&c.entropy);
  mbedtls_ctr_drbg_init(&c.drbg);
  mbedtls_x509_crt_init(&c.ca);
  mbedtls_ssl_config_init(&c.conf);
  mbedtls_ssl_init(&c.ssl);
  int rc = mbedtls_ctr_drbg_seed(&c.drbg, mbedtls_entropy_func, &c.entropy, nullptr, 0);
  if (rc == 0) rc = mbedtls_x509_crt_parse(&c.ca, g_ca.bytes, g_ca.len);
  if (rc == 0)
    rc = mbedtls_ssl_config_defaults(&c.conf, MBEDTLS_SSL_IS_CLIENT, MBEDTLS_SSL_TRANSPORT_STREAM,
                                     MBEDTLS_SSL_PRESET_DEFAULT);
  if (rc != 0) return rc;
  mbedtls_ssl_conf_authmode(&c.conf, MBEDTLS_SSL_VERIFY_REQUIRED);
  mbedtls_ssl_conf_ca_chain(&c.conf, &c.ca, nullptr);
  mbedtls_ssl_conf_rng(&c.conf, mbedtls_ctr_drbg_random, &c.drbg);
  // Records of at most 2 KiB each way, asked of the server as the platform's
  // client asks (max_fragment_length).
  if (rc == 0) rc = mbedtls_ssl_conf_max_frag_len(&c.conf, MBEDTLS_SSL_MAX_FRAG_LEN_2048);
  rc = mbedtls_ssl_setup(&c.ssl, &c.conf);
  if (rc == 0) rc = mbedtls_ssl_set_hostname(&c.ssl, host);
  if (rc != 0) return rc;
  mbedtls_ssl_set_bio(&c.ssl, nullptr, Send, Receive, nullptr);
  if (offer) {
    mbedtls_ssl_session session;
    mbedtls_ssl_session_init(&session);
    rc = mbedtls_ssl_session_load(&session, g_kept, g_kept_len);
    if (rc == 0) rc = mbedtls_ssl_set_session(&c.ssl, &session);
    mbedtls_ssl_session_free(&session);
  }
  return rc;
}

void ClientFree() {
  Client& c = g_client;
  mbedtls_ssl_free(&c.ssl);
  mbedtls_ssl_config_free(&c.conf);
  mbedtls_x509_crt_free(&c.ca);
  mbedtls_ctr_drbg_free(&c.drbg);
  mbedtls_entropy_free(&c.entropy);
}

struct Outcome {
  int rc;                 // the client's: 0 when its handshake completed
  uint32_t instructions;  // the client's set-up and handshake steps
  size_t arena_peak;      // bytes of the client's arena the connection reached
  bool resumed;           // completed with the kept session's master secret
};

// One connection's handshake, the kept session offered or not; a completed
// one's session is kept for the next.
Outcome Connect(pair::Resumption resumption, const char* host, bool offer) {
  Outcome out = {-1, 0, 0, false};
  pair::Clear(&pair::g_to_server);
  pair::Clear(&pair::g_to_client);
  if (!UNIT_CHECK(pair::ServerStart(resumption))) return out;
  ArenaStart();
  uint32_t start = unit::Instructions();
  out.rc = ClientSetUp(host, offer);
  out.instructions = unit::Instructions() - start;
  bool client_done = false;
  bool server_done = false;
  // A handshake takes a few flights each way; a stuck one ends here.
  for (int flight = 0; out.rc == 0 && flight < 32 && !(client_done && server_done); ++flight) {
    if (!client_done) {
      start = unit::Instructions();
      const int rc = mbedtls_ssl_handshake(&g_client.ssl);
      out.instructions += unit::Instructions() - start;
      client_done = rc == 0;
      if (rc != 0 && rc != MBEDTLS_ERR_SSL_WANT_READ && rc != MBEDTLS_ERR_SSL_WANT_WRITE) out.rc = rc;
    }
    if (!server_done && out.rc == 0) {
      const int rc = pair::ServerStep();
      server_done = rc == 0;
      if (rc < 0) {
        unit::Print("  server: -0x%04x\n", static_cast<unsigned>(-rc));
        out.rc = rc;
      }
    }
  }
  if (out.rc == 0 && !(client_done && server_done)) out.rc = -2;
  if (out.rc == 0) {
    const mbedtls_ssl_session* session = g_client.ssl.session;
    out.resumed = offer && memcmp(session->master, g_kept_master, sizeof(g_kept_master)) == 0;
    memcpy(g_kept_master, session->master, sizeof(g_kept_master));
    g_kept_ticket = session->ticket_len != 0;
    UNIT_CHECK_EQ(mbedtls_ssl_session_save(session, g_kept, sizeof(g_kept), &g_kept_len), 0);
    UNIT_CHECK_STREQ(mbedtls_ssl_get_ciphersuite(&g_client.ssl), kSuite);
    // The server took the record size asked for: nothing longer comes in.
    UNIT_CHECK_EQ(mbedtls_ssl_get_input_max_frag_len(&g_client.ssl), size_t{2048});
  }
  out.arena_peak = ArenaPeak();
  ClientFree();
  pair::ServerStop();
  return out;
}

bool g_server_ready = false;

void Setup() {
  g_server_ready = Load("dev-ca.pem", &g_ca) && Load("server.pem", &g_cert) &&
                   Load("server.key", &g_key) &&
                   UNIT_CHECK(pair::ServerInit(g_cert.bytes, g_cert.len, g_key.bytes, g_key.len));
}

// (a) A full handshake: the server's chain and host name verified, a ticket
// issued; then (b) that ticket offered on the next connection, which
// resumes: no certificate, no key exchange.
void TicketResumption() {
  if (!g_server_ready) return;
  const Outcome full = Connect(pair::Resumption::kTickets, kHost, false);
  if (!UNIT_CHECK_EQ(full.rc, 0)) return;
  UNIT_CHECK(!full.resumed);
  UNIT_CHECK(g_kept_ticket);
  unit::Measure("tls_full_handshake", full.instructions);
  unit::Print("  client arena peak %u bytes (full handshake)\n",
              static_cast<unsigned>(full.arena_peak));
  // On the chip lwIP's TLS layer takes the client's memory, its contexts
  // included, from lwIP's heap, which also holds TCP's outgoing segments.
  UNIT_CHECK(full.arena_peak + sizeof(Client) + TCP_SND_BUF <= MEM_SIZE);
  unit::Print("  with its contexts (%u bytes) and TCP's send buffer: %u of lwIP's %u bytes\n",
              static_cast<unsigned>(sizeof(Client)),
              static_cast<unsigned>(full.arena_peak + sizeof(Client) + TCP_SND_BUF),
              static_cast<unsigned>(MEM_SIZE));
  const Outcome resumed = Connect(pair::Resumption::kTickets, kHost, true);
  if (!UNIT_CHECK_EQ(resumed.rc, 0)) return;
  UNIT_CHECK(resumed.resumed);
  UNIT_CHECK(resumed.instructions * 10 < full.instructions);
  unit::Measure("tls_resumed_handshake", resumed.instructions);
  unit::Print("  client arena peak %u bytes (resumed)\n", static_cast<unsigned>(resumed.arena_peak));
}

// (c) A server that issues no tickets: the full handshake's session ID,
// offered again, resumes from the server's cache.
void SessionIdResumption() {
  if (!g_server_ready) return;
  const Outcome full = Connect(pair::Resumption::kSessionIds, kHost, false);
  if (!UNIT_CHECK_EQ(full.rc, 0)) return;
  UNIT_CHECK(!g_kept_ticket);
  const Outcome resumed = Connect(pair::Resumption::kSessionIds, kHost, true);
  if (!UNIT_CHECK_EQ(resumed.rc, 0)) return;
  UNIT_CHECK(resumed.resumed);
  unit::Measure("tls_resumed_session_id", resumed.instructions);
}

// The host name is checked in the measured handshake: the same server under
// another name is refused.
void HostNameChecked() {
  if (!g_server_ready) return;
  const Outcome other = Connect(pair::Resumption::kTickets, "other-host.test", false);
  UNIT_CHECK_EQ(other.rc, MBEDTLS_ERR_X509_CERT_VERIFY_FAILED);
}

constexpr unit::Case kCases[] = {
    {"certificates", Setup},
    {"full handshake, resumed by ticket", TicketResumption},
    {"resumed by session ID", SessionIdResumption},
    {"host name checked", HostNameChecked},
};

}  // namespace

int main() { unit::RunAll(kCases, sizeof(kCases) / sizeof(kCases[0])); }
