/*
 * The platform's network stack as it runs next to the sensor-app on the
 * chip: lwIP on the Wi-Fi interface (DHCP, DNS, TCP) and an HTTPS request
 * over mbedTLS's TLS client, both built as the images build them. lwIP's
 * TLS layer hands mbedTLS lwIP's own heap (libs/lwip/lwipopts.h, MEM_SIZE). Nothing
 * here runs in a test; the link measures what the platform's part of the
 * chip needs (tools/footprint adds it to the sensor-app's RAM).
 */
#include <string.h>

#include "lwip/altcp.h"
#include "lwip/altcp_tls.h"
#include "lwip/dhcp.h"
#include "lwip/dns.h"
#include "lwip/etharp.h"
#include "lwip/init.h"
#include "lwip/netif.h"
#include "lwip/pbuf.h"
#include "lwip/timeouts.h"
#include "netif/ethernet.h"
#include "mbedtls/entropy_poll.h"
#include "mbedtls/ssl.h"

/* The chip's random number generator and fault handler (platform). */
static volatile unsigned long *const kRng = (volatile unsigned long *)0x40010000u;
unsigned long lwip_platform_rand(void) { return *kRng; }
int mbedtls_hardware_poll(void *data, unsigned char *out, size_t len, size_t *olen) {
  (void)data;
  for (size_t i = 0; i < len; ++i) out[i] = (unsigned char)*kRng;
  *olen = len;
  return 0;
}
void lwip_platform_assert(const char *message, const char *file, int line) {
  (void)message;
  (void)file;
  (void)line;
  for (;;) {
  }
}
u32_t sys_now(void) { return (u32_t)*kRng; }

static struct netif wifi;
static struct altcp_tls_config *tls_config;
static struct altcp_pcb *connection;
static const char kRequest[] = "POST /api/v1/presence HTTP/1.1\r\nHost: api\r\n\r\n";
/* The server's root certificate (the firmware's built-in one on the chip). */
static const unsigned char kRootCa[] = "-----BEGIN CERTIFICATE-----\n";

static err_t wifi_output(struct netif *netif, struct pbuf *p) {
  (void)netif;
  (void)p;
  return ERR_OK;
}

static err_t wifi_init(struct netif *netif) {
  netif->name[0] = 'w';
  netif->name[1] = 'l';
  netif->mtu = 1500;
  netif->hwaddr_len = 6;
  netif->flags = NETIF_FLAG_BROADCAST | NETIF_FLAG_ETHARP | NETIF_FLAG_ETHERNET;
  netif->output = etharp_output;
  netif->linkoutput = wifi_output;
  return ERR_OK;
}

static err_t received(void *arg, struct altcp_pcb *pcb, struct pbuf *p, err_t err) {
  (void)arg;
  if (p == NULL || err != ERR_OK) {
    altcp_close(pcb);
    return ERR_OK;
  }
  altcp_recved(pcb, p->tot_len);
  pbuf_free(p);
  return ERR_OK;
}

static err_t connected(void *arg, struct altcp_pcb *pcb, err_t err) {
  (void)arg;
  if (err != ERR_OK) return err;
  altcp_write(pcb, kRequest, sizeof kRequest - 1, TCP_WRITE_FLAG_COPY);
  return altcp_output(pcb);
}

static void resolved(const char *name, const ip_addr_t *address, void *arg) {
  (void)name;
  (void)arg;
  if (address == NULL) return;
  connection = altcp_tls_new(tls_config, IPADDR_TYPE_V4);
  if (connection == NULL) return;
  mbedtls_ssl_set_hostname(altcp_tls_context(connection), name);
  altcp_recv(connection, received);
  altcp_connect(connection, address, 443, connected);
}

/* Frames the Wi-Fi driver receives go up the stack from here. */
void wifi_receive(const void *frame, u16_t len) {
  struct pbuf *p = pbuf_alloc(PBUF_RAW, len, PBUF_POOL);
  if (p == NULL) return;
  pbuf_take(p, frame, len);
  if (wifi.input(p, &wifi) != ERR_OK) pbuf_free(p);
}

int main(void) {
  lwip_init();
  netif_add(&wifi, IP4_ADDR_ANY4, IP4_ADDR_ANY4, IP4_ADDR_ANY4, NULL, wifi_init, ethernet_input);
  netif_set_default(&wifi);
  netif_set_up(&wifi);
  netif_set_link_up(&wifi);
  dhcp_start(&wifi);
  tls_config = altcp_tls_create_config_client(kRootCa, sizeof kRootCa);
  /* Ask the server for records of at most 2 KiB (max_fragment_length): the
   * library can only ask for the smaller of its two record sizes
   * (MBEDTLS_SSL_OUT_CONTENT_LEN), and a refused request would send no
   * extension at all. lwIP's TLS configuration begins with mbedTLS's. */
  if (tls_config == NULL ||
      mbedtls_ssl_conf_max_frag_len((mbedtls_ssl_config *)tls_config, MBEDTLS_SSL_MAX_FRAG_LEN_2048) != 0)
    lwip_platform_assert("TLS client configuration", __FILE__, __LINE__);
  ip_addr_t address;
  if (dns_gethostbyname("api", &address, resolved, NULL) == ERR_OK) resolved("api", &address, NULL);
  for (;;) {
    sys_check_timeouts();
  }
}
