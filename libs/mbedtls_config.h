/*
 * What the firmware takes from mbedTLS, for the chip and for the host build
 * of the firmware alike (libs/libraries.cmake builds the library with this
 * file as its configuration, and the firmware's objects see it through the
 * library's headers).
 *
 *   extractor-app: SHA-256 over an update image, ECDSA P-256 verification of
 *                  its signature, base64 of the built-in public key.
 *   sensor-app:    AES-256-CBC of the network record, base64 of the
 *                  credentials it sends, AES-256-CTR and HMAC-SHA-256 of
 *                  the session record it keeps across hibernation.
 *
 * The library takes its memory from a static arena the firmware hands it
 * (MBEDTLS_MEMORY_BUFFER_ALLOC_C); it never reaches the C library's heap,
 * and no standard calloc, free, printf or exit is referenced (the image
 * check fails the link on any of them).
 *
 * LIBS_TLS_CLIENT adds the TLS client the platform runs on the chip (ECDHE
 * with P-256 and P-384, RSA and ECDSA certificates, AES-GCM), built the same
 * way, for the probe that measures its footprint next to the firmware's.
 */
#ifndef LIBS_MBEDTLS_CONFIG_H
#define LIBS_MBEDTLS_CONFIG_H

/* The host build of the firmware's copy renames every symbol of the library
 * (libs/libraries.cmake), so that it never meets the host's own mbedTLS in
 * one program. */
#if defined(LIBS_MBEDTLS_RENAMES)
#include LIBS_MBEDTLS_RENAMES
#endif

/* --- system ---------------------------------------------------------------- */
#define MBEDTLS_HAVE_ASM
#define MBEDTLS_NO_UDBL_DIVISION  /* no 64-bit division helpers on the chip */

/* --- memory: a static arena, no C library heap ------------------------------ */
#define MBEDTLS_PLATFORM_C
#define MBEDTLS_PLATFORM_MEMORY
#define MBEDTLS_MEMORY_BUFFER_ALLOC_C
/* The allocator's block headers hold pointers: align them as pointers are
 * aligned (4 bytes on the chip, 8 on a 64-bit host). */
#define MBEDTLS_MEMORY_ALIGN_MULTIPLE __SIZEOF_POINTER__
#define MBEDTLS_PLATFORM_NO_STD_FUNCTIONS
/* Nothing the firmware uses prints or exits; these keep the library's
 * references away from the C library's stdio and exit. */
#define MBEDTLS_PLATFORM_SNPRINTF_MACRO snprintf
#define MBEDTLS_PLATFORM_EXIT_MACRO(status) ((void)(status))
#define MBEDTLS_PLATFORM_STD_EXIT_SUCCESS 0
#define MBEDTLS_PLATFORM_STD_EXIT_FAILURE 1

/* --- hashes, ciphers, encodings --------------------------------------------- */
#define MBEDTLS_SHA256_C
#define MBEDTLS_SHA256_SMALLER
#define MBEDTLS_AES_C
#define MBEDTLS_AES_ROM_TABLES
#define MBEDTLS_AES_FEWER_TABLES
#define MBEDTLS_CIPHER_MODE_CBC
#define MBEDTLS_CIPHER_MODE_CTR
#define MBEDTLS_MD_C
#define MBEDTLS_BASE64_C

/* --- ECDSA P-256 verification ----------------------------------------------- */
#define MBEDTLS_BIGNUM_C
#define MBEDTLS_ECP_C
#define MBEDTLS_ECP_DP_SECP256R1_ENABLED
#define MBEDTLS_ECP_NIST_OPTIM
#define MBEDTLS_ECDSA_C
#define MBEDTLS_ASN1_PARSE_C
#define MBEDTLS_ASN1_WRITE_C
/* A verification works on public values only: the side-channel blinding of
 * the internal random generator protects nothing there. */
#define MBEDTLS_ECP_NO_INTERNAL_RNG
#define MBEDTLS_ECP_WINDOW_SIZE 4
#define MBEDTLS_ECP_FIXED_POINT_OPTIM 0
#define MBEDTLS_MPI_MAX_SIZE 512

/* --- the platform's TLS client (footprint probe) ----------------------------- */
#if defined(LIBS_TLS_CLIENT)
#define MBEDTLS_SSL_CLI_C
#define MBEDTLS_SSL_TLS_C
#define MBEDTLS_SSL_PROTO_TLS1_2
#define MBEDTLS_SSL_SERVER_NAME_INDICATION
#define MBEDTLS_SSL_MAX_FRAGMENT_LENGTH
/* The firmware keeps the last session across hibernation and offers it
 * again: resumption by ticket, or by session ID where no ticket is given. */
#define MBEDTLS_SSL_SESSION_TICKETS
#define MBEDTLS_KEY_EXCHANGE_ECDHE_RSA_ENABLED
#define MBEDTLS_KEY_EXCHANGE_ECDHE_ECDSA_ENABLED
#define MBEDTLS_ECDH_C
#define MBEDTLS_ECP_DP_SECP384R1_ENABLED
#define MBEDTLS_RSA_C
#define MBEDTLS_PKCS1_V15
#define MBEDTLS_PK_C
#define MBEDTLS_PK_PARSE_C
#define MBEDTLS_X509_USE_C
#define MBEDTLS_X509_CRT_PARSE_C
#define MBEDTLS_PEM_PARSE_C
#define MBEDTLS_OID_C
#define MBEDTLS_SHA512_C
#define MBEDTLS_CIPHER_C
#define MBEDTLS_GCM_C
#define MBEDTLS_CTR_DRBG_C
#define MBEDTLS_ENTROPY_C
#define MBEDTLS_NO_PLATFORM_ENTROPY
#define MBEDTLS_ENTROPY_HARDWARE_ALT  /* the chip's random number generator */
/* Records of at most 4 KiB in and 2 KiB out (the largest request body is
 * the telemetry's, about 2 KB): the TLS buffers then take 6.5 KiB of RAM
 * instead of 33 KiB. The platform's client asks the server for 2 KiB records
 * with the max_fragment_length extension (the library can only ask for the
 * smaller of the two); a server that ignores it and sends records over 4 KiB
 * fails the handshake. */
#define MBEDTLS_SSL_IN_CONTENT_LEN 4096
#define MBEDTLS_SSL_OUT_CONTENT_LEN 2048
#endif

/* --- a TLS server for the handshake measurement ----------------------------- */
/* LIBS_TLS_SERVER (with LIBS_TLS_CLIENT): the server end of the program that
 * measures the client's handshake on the emulated core, with session tickets
 * and a session cache as the development server has them. Never firmware. */
#if defined(LIBS_TLS_SERVER)
#define MBEDTLS_SSL_SRV_C
#define MBEDTLS_SSL_TICKET_C
#define MBEDTLS_SSL_CACHE_C
#endif

#include "mbedtls/check_config.h"

#endif /* LIBS_MBEDTLS_CONFIG_H */
