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

/* Memory: lwIP's heap and pools are static arrays (no C library heap). */
#define MEM_LIBC_MALLOC 0
#define MEMP_MEM_MALLOC 0
#define MEM_ALIGNMENT 4
#if defined(LIBS_TLS_CLIENT)
/* lwIP's TLS layer gives mbedTLS this heap for its records and handshakes. */
#define MEM_SIZE (48 * 1024)
#else
#define MEM_SIZE (8 * 1024)
#endif
#define MEMP_NUM_PBUF 8
#define MEMP_NUM_TCP_PCB 4
#define MEMP_NUM_TCP_PCB_LISTEN 2
#define MEMP_NUM_TCP_SEG 16
#define MEMP_NUM_UDP_PCB 4
#define PBUF_POOL_SIZE 8
#define TCP_MSS 1460
#define TCP_WND (4 * TCP_MSS)
#define TCP_SND_BUF (4 * TCP_MSS)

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
