// Stand-ins for the mbedTLS functions the firmware calls. On the chip the
// platform links the library itself; here each call succeeds and changes
// nothing, so the image's figures hold the firmware alone.
#include <mbedtls/aes.h>
#include <mbedtls/base64.h>
#include <mbedtls/ecdsa.h>
#include <mbedtls/md.h>
#include <mbedtls/sha256.h>

extern "C" {

// Contexts, keys and output buffers stay as the caller left them and nearly every call returns 0,
// the library's success code. The exceptions are the base64 calls, which also report an output
// length, the digest look-up, which returns a pointer, and the signature check, which fails. No
// call depends on an earlier one.
void mbedtls_aes_init(mbedtls_aes_context*) {}
void mbedtls_aes_free(mbedtls_aes_context*) {}
int mbedtls_aes_setkey_dec(mbedtls_aes_context*, const unsigned char*, unsigned int) { return 0; }
int mbedtls_aes_crypt_cbc(mbedtls_aes_context*, int, size_t, unsigned char[16],
                          const unsigned char*, unsigned char*) {
  return 0;
}
// Zero length tells the caller the text is empty; the buffer itself gets nothing, not even a
// terminator.
int mbedtls_base64_encode(unsigned char*, size_t, size_t* olen, const unsigned char*, size_t) {
  *olen = 0;
  return 0;
}

int mbedtls_aes_setkey_enc(mbedtls_aes_context*, const unsigned char*, unsigned int) { return 0; }
// The counter and the offset into the key stream do not advance either.
int mbedtls_aes_crypt_ctr(mbedtls_aes_context*, size_t, size_t*, unsigned char[16], unsigned char[16],
                          const unsigned char*, unsigned char*) {
  return 0;
}
const mbedtls_md_info_t* mbedtls_md_info_from_type(mbedtls_md_type_t) {
  // The library returns null for a digest it lacks, so this must be non-null. The int only lends
  // its address, static so that it outlives the call; nothing may read a digest description
  // through it.
  static const int kInfo = 0;
  return reinterpret_cast<const mbedtls_md_info_t*>(&kInfo);
}
void mbedtls_md_init(mbedtls_md_context_t*) {}
void mbedtls_md_free(mbedtls_md_context_t*) {}
int mbedtls_md_setup(mbedtls_md_context_t*, const mbedtls_md_info_t*, int) { return 0; }
int mbedtls_md_hmac_starts(mbedtls_md_context_t*, const unsigned char*, size_t) { return 0; }
int mbedtls_md_hmac_update(mbedtls_md_context_t*, const unsigned char*, size_t) { return 0; }
// The caller's MAC buffer is not filled, so its contents are whatever was there before.
int mbedtls_md_hmac_finish(mbedtls_md_context_t*, unsigned char*) { return 0; }
int mbedtls_sha256_ret(const unsigned char*, size_t, unsigned char[32], int) { return 0; }

void mbedtls_sha256_init(mbedtls_sha256_context*) {}
void mbedtls_sha256_free(mbedtls_sha256_context*) {}
int mbedtls_sha256_starts_ret(mbedtls_sha256_context*, int) { return 0; }
int mbedtls_sha256_update_ret(mbedtls_sha256_context*, const unsigned char*, size_t) { return 0; }
int mbedtls_sha256_finish_ret(mbedtls_sha256_context*, unsigned char[32]) { return 0; }
void mbedtls_ecp_group_init(mbedtls_ecp_group*) {}
void mbedtls_ecp_group_free(mbedtls_ecp_group*) {}
int mbedtls_ecp_group_load(mbedtls_ecp_group*, mbedtls_ecp_group_id) { return 0; }
void mbedtls_ecp_point_init(mbedtls_ecp_point*) {}
void mbedtls_ecp_point_free(mbedtls_ecp_point*) {}
int mbedtls_ecp_point_read_binary(const mbedtls_ecp_group*, mbedtls_ecp_point*,
                                  const unsigned char*, size_t) {
  return 0;
}
int mbedtls_ecp_check_pubkey(const mbedtls_ecp_group*, const mbedtls_ecp_point*) { return 0; }
// As with encoding, success with zero bytes decoded.
int mbedtls_base64_decode(unsigned char*, size_t, size_t* olen, const unsigned char*, size_t) {
  *olen = 0;
  return 0;
}
void mbedtls_mpi_init(mbedtls_mpi*) {}
void mbedtls_mpi_free(mbedtls_mpi*) {}
int mbedtls_mpi_read_binary(mbedtls_mpi*, const unsigned char*, size_t) { return 0; }
// Never says a signature verifies: a stand-in must not let an image in.
int mbedtls_ecdsa_verify(mbedtls_ecp_group*, const unsigned char*, size_t, const mbedtls_ecp_point*,
                         const mbedtls_mpi*, const mbedtls_mpi*) {
  // Loading the group, reading the key and reading the numbers all return 0, so a check built on
  // them gets as far as this call and is refused here by a non-zero code.
  return MBEDTLS_ERR_ECP_VERIFY_FAILED;
}

}  // extern "C"
