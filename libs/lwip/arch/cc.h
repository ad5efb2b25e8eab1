/*
 * lwIP's compiler and platform definitions for the images: the chip is
 * little-endian; diagnostics print nothing and a failed assertion stops in
 * the platform's fault handler.
 */
#ifndef LIBS_LWIP_ARCH_CC_H
#define LIBS_LWIP_ARCH_CC_H

#define BYTE_ORDER LITTLE_ENDIAN
#define LWIP_PLATFORM_DIAG(x) \
  do {                        \
  } while (0)
#ifdef __cplusplus
extern "C" {
#endif
void lwip_platform_assert(const char* message, const char* file, int line);
#ifdef __cplusplus
}
#endif
#define LWIP_PLATFORM_ASSERT(x) lwip_platform_assert((x), __FILE__, __LINE__)

#endif /* LIBS_LWIP_ARCH_CC_H */
