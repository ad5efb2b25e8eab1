// Stand-ins for the mbedTLS functions the firmware calls. On the chip the
// platform links the library itself; here each call succeeds and changes
// nothing, so the image's figures hold the firmware alone.
#include <mbedtls/aes.h>
#include <mbedtls/base64.h>

extern "C" {

void mbedtls_aes_init(mbedtls_aes_context*) {}
void mbedtls_aes_free(mbedtls_aes_context*) {}
int mbedtls_aes_setkey_dec(mbedtls_aes_context*, const unsigned char*, unsigned int) { return 0; }
int mbedtls_aes_crypt_cbc(mbedtls_aes_context*, int, size_t, unsigned char[16],
                          const unsigned char*, unsigned char*) {
  return 0;
}
int mbedtls_base64_encode(unsigned char*, size_t, size_t* olen, const unsigned char*, size_t) {
  *olen = 0;
  return 0;
}

}  // extern "C"
