// The server end of the handshake measurement, configured as the
// development server negotiates with the platform's client: its
// certificate and key (RSA 2048, signed by the development CA), ECDHE over
// P-384 with AES-256-GCM and SHA-384, its key exchange signed with SHA-256,
// session tickets (lifetime 7200 s) and a session cache. Its work is not
// counted: on the device's path it runs on a server machine.
#include <cstring>

#include "mbedtls/ctr_drbg.h"
#include "mbedtls/ecp.h"
#include "mbedtls/entropy.h"
#include "mbedtls/entropy_poll.h"
#include "mbedtls/md.h"
#include "mbedtls/memory_buffer_alloc.h"
#include "mbedtls/pk.h"
#include "mbedtls/ssl.h"
#include "mbedtls/ssl_cache.h"
#include "mbedtls/ssl_ticket.h"
#include "mbedtls/x509_crt.h"
#include "pair.h"

// The end's random source: fixed-seed (pair.h).
int mbedtls_hardware_poll(void* data, unsigned char* out, size_t len, size_t* olen) {
  (void)data;
  // Kept between calls, so each poll continues the sequence. It must not start at zero: the shifts
  // and XORs in FixedSeedBytes would then give only zeros.
  static uint32_t state = 0x5EC0DE5u;
  pair::FixedSeedBytes(&state, out, len);
  *olen = len;
  return 0;
}

namespace pair {
namespace {

// Separate from the client's arena, so the server's allocations do not show in the client's
// measured peak.
uint8_t g_arena[160 * 1024];
mbedtls_entropy_context g_entropy;
mbedtls_ctr_drbg_context g_drbg;
mbedtls_x509_crt g_cert;
mbedtls_pk_context g_key;
mbedtls_ssl_ticket_context g_tickets;
mbedtls_ssl_cache_context g_cache;
// ServerInit fills both entries once, and ServerStart picks one by the enum's value.
mbedtls_ssl_config g_conf[2];  // by Resumption
mbedtls_ssl_context g_ssl;
bool g_open = false;

// The configurations keep pointers to these three lists, not copies, so the lists must outlive
// them. Each ends with its terminator.
const int kSuites[] = {MBEDTLS_TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384, 0};
const mbedtls_ecp_group_id kCurves[] = {MBEDTLS_ECP_DP_SECP384R1, MBEDTLS_ECP_DP_NONE};
const int kSignatureHashes[] = {MBEDTLS_MD_SHA256, MBEDTLS_MD_NONE};

int Send(void* ctx, const unsigned char* bytes, size_t len) {
  (void)ctx;
  const size_t n = Put(&g_to_client, bytes, len);
  // A nearly full queue takes part of the bytes, and the library sends the rest later. With unread
  // bytes and tail at 16000, 384 of 500 go in.
  return n == 0 ? MBEDTLS_ERR_SSL_WANT_WRITE : static_cast<int>(n);
}

int Receive(void* ctx, unsigned char* bytes, size_t len) {
  (void)ctx;
  const size_t n = Take(&g_to_server, bytes, len);
  // A plain 0 would tell the library that the peer had closed the connection.
  return n == 0 ? MBEDTLS_ERR_SSL_WANT_READ : static_cast<int>(n);
}

bool SetUp(mbedtls_ssl_config* conf, bool tickets) {
  mbedtls_ssl_config_init(conf);
  if (mbedtls_ssl_config_defaults(conf, MBEDTLS_SSL_IS_SERVER, MBEDTLS_SSL_TRANSPORT_STREAM,
                                  MBEDTLS_SSL_PRESET_DEFAULT) != 0)
    return false;
  mbedtls_ssl_conf_rng(conf, mbedtls_ctr_drbg_random, &g_drbg);
  mbedtls_ssl_conf_ciphersuites(conf, kSuites);
  mbedtls_ssl_conf_curves(conf, kCurves);
  mbedtls_ssl_conf_sig_hashes(conf, kSignatureHashes);
  mbedtls_ssl_conf_session_cache(conf, &g_cache, mbedtls_ssl_cache_get, mbedtls_ssl_cache_set);
  // Without these callbacks the server issues no ticket, which leaves the client only its session
  // ID to resume by.
  if (tickets)
    mbedtls_ssl_conf_session_tickets_cb(conf, mbedtls_ssl_ticket_write, mbedtls_ssl_ticket_parse,
                                        &g_tickets);
  return mbedtls_ssl_conf_own_cert(conf, &g_cert, &g_key) == 0;
}

}  // namespace

bool ServerInit(const uint8_t* cert, size_t cert_len, const uint8_t* key, size_t key_len) {
  // The allocator comes first because the later calls take their memory from it.
  mbedtls_memory_buffer_alloc_init(g_arena, sizeof(g_arena));
  mbedtls_entropy_init(&g_entropy);
  mbedtls_ctr_drbg_init(&g_drbg);
  mbedtls_x509_crt_init(&g_cert);
  mbedtls_pk_init(&g_key);
  mbedtls_ssl_ticket_init(&g_tickets);
  mbedtls_ssl_cache_init(&g_cache);
  // The order matters: the ticket keys are drawn from the seeded generator, and SetUp needs the
  // parsed certificate and key. The chain stops at the first failure.
  return mbedtls_ctr_drbg_seed(&g_drbg, mbedtls_entropy_func, &g_entropy, nullptr, 0) == 0 &&
         mbedtls_x509_crt_parse(&g_cert, cert, cert_len) == 0 &&
         mbedtls_pk_parse_key(&g_key, key, key_len, nullptr, 0) == 0 &&
         mbedtls_ssl_ticket_setup(&g_tickets, mbedtls_ctr_drbg_random, &g_drbg,
                                  MBEDTLS_CIPHER_AES_256_GCM, 7200) == 0 &&
         SetUp(&g_conf[static_cast<int>(Resumption::kTickets)], true) &&
         SetUp(&g_conf[static_cast<int>(Resumption::kSessionIds)], false);
}

bool ServerStart(Resumption resumption) {
  // Ends only the previous connection. The configurations, ticket keys and cache stay, so a later
  // connection can resume an earlier session.
  ServerStop();
  mbedtls_ssl_init(&g_ssl);
  // Set before the setup that may fail, so that ServerStop still frees the context.
  g_open = true;
  if (mbedtls_ssl_setup(&g_ssl, &g_conf[static_cast<int>(resumption)]) != 0) return false;
  mbedtls_ssl_set_bio(&g_ssl, nullptr, Send, Receive, nullptr);
  return true;
}

// One call goes on until Receive finds no bytes or Send no room; the caller then lets the client
// run and calls again.
int ServerStep() {
  const int rc = mbedtls_ssl_handshake(&g_ssl);
  if (rc == MBEDTLS_ERR_SSL_WANT_READ || rc == MBEDTLS_ERR_SSL_WANT_WRITE) return 1;
  return rc;
}

void ServerStop() {
  // The flag makes a stop without a start, or a second stop, do nothing.
  if (g_open) mbedtls_ssl_free(&g_ssl);
  g_open = false;
}

}  // namespace pair
