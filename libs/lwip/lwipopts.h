/*
 * lwIP as the firmware's images link it: the raw API without an operating
 * system layer (the platform's network task drives it), IPv4 with DHCP and
 * DNS, TCP and UDP, memory from lwIP's own static pools and heap.
 *
 * LIBS_TLS_CLIENT adds the TLS layer over TCP (altcp with mbedTLS) the
 * platform's HTTPS client runs, for the probe that measures the platform's
 * network stack next to the firmware.
 */
#ifndef LIBS_LWIPOPTS_H
#define LIBS_LWIPOPTS_H

#define NO_SYS 1
#define SYS_LIGHTWEIGHT_PROT 0
#define LWIP_SOCKET 0
#define LWIP_NETCONN 0
#define LWIP_TIMERS 1

#define LWIP_IPV4 1
#define LWIP_IPV6 0
#define LWIP_ARP 1
#define LWIP_ETHERNET 1
#define LWIP_ICMP 1
#define LWIP_DHCP 1
#define LWIP_DNS 1
#define LWIP_UDP 1
#define LWIP_TCP 1
#define LWIP_RAW 0
#define LWIP_IGMP 0
#define LWIP_STATS 0
#define LWIP_NETIF_HOSTNAME 1

/* Memory: lwIP's heap and pools are static arrays (no C library heap),
 * sized for one HTTPS connection at a time next to the sensor-app in the
 * chip's RAM (tools/footprint ram). */
#define MEM_LIBC_MALLOC 0
#define MEMP_MEM_MALLOC 0
#define MEM_ALIGNMENT 4
#if defined(LIBS_TLS_CLIENT)
/* lwIP's TLS layer gives mbedTLS this heap for its records (4 KiB in, 2 KiB
 * out: libs/mbedtls_config.h), its handshake and the server's certificate
 * chain; TCP's outgoing segments come from it too. */
#define MEM_SIZE (24 * 1024)
#else
#define MEM_SIZE (8 * 1024)
#endif
#define MEMP_NUM_PBUF 8
#define MEMP_NUM_TCP_PCB 2
#define MEMP_NUM_TCP_PCB_LISTEN 1
#define MEMP_NUM_TCP_SEG 8
#define MEMP_NUM_UDP_PCB 2
#define PBUF_POOL_SIZE 4
#define TCP_MSS 1460
/* Two segments in flight each way: the TLS layer takes what arrives into
 * its record buffer as it comes, so a record larger than the window still
 * passes. */
#define TCP_WND (2 * TCP_MSS)
#define TCP_SND_BUF (2 * TCP_MSS)
#define TCP_SND_QUEUELEN 8
/* One name is looked up at a time: the server's (at most 251 characters). */
#define DNS_TABLE_SIZE 1
#define DNS_MAX_NAME_LENGTH 256

/* The chip's random number generator (TCP ports and sequence numbers, DNS
 * identifiers). */
#define LWIP_RAND() ((u32_t)lwip_platform_rand())
#ifdef __cplusplus
extern "C" {
#endif
unsigned long lwip_platform_rand(void);
#ifdef __cplusplus
}
#endif

#if defined(LIBS_TLS_CLIENT)
#define LWIP_ALTCP 1
#define LWIP_ALTCP_TLS 1
#define LWIP_ALTCP_TLS_MBEDTLS 1
#endif

#endif /* LIBS_LWIPOPTS_H */
