// The sensor-app's units on the chip's core: the tag and record CRC, the
// network-record decoder and checksum, the reading of encrypted records
// from the tag (held in RAM, tag_ram.h) and downloaded, the action-plan
// reader, each over the case tables the host's tests run (tests/cases).
#include <mbedtls/aes.h>
#include <mbedtls/md.h>
#if defined(MBEDTLS_MEMORY_BUFFER_ALLOC_C)
#include <mbedtls/memory_buffer_alloc.h>
#endif

#include <cstring>

#include "cases/crc_cases.h"
#include "cases/plan_cases.h"
#include "cases/record_cases.h"
#include "http_if.h"
#include "i2c_if.h"
#include "tag_ram.h"
#include "unit.h"
#include "wifi_if.h"

namespace {

void Crc() {
  for (const cases::CrcCase& c : cases::kTagCrcCases) {
    UNIT_CHECK_EQ(Crc32(reinterpret_cast<const uint8_t*>(c.text), strlen(c.text), c.seed), c.crc);
  }
}

void Checksum() {
  for (const cases::ChecksumCase& c : cases::kChecksumCases) {
    uint8_t area[64];
    for (uint32_t i = 0; i < sizeof(area); ++i) area[i] = c.counting ? static_cast<uint8_t>(i) : 0;
    UNIT_CHECK_EQ(RecordChecksum(c.version, c.total_len, area), c.checksum);
  }
}

NetworkConfig g_config;  // too big for the start-up stack

// The record's settings, as a case of either table gives them.
template <typename Case>
void CheckDecoded(const Case& c) {
  UNIT_CHECK_EQ(g_config.security_word, c.security_word);
  for (int i = 0; i < 4; ++i) UNIT_CHECK_EQ(g_config.static_ip[i], c.static_ip[i]);
  UNIT_CHECK_STREQ(g_config.server_host, c.host);
  UNIT_CHECK_STREQ(g_config.ssid, c.ssid);
  UNIT_CHECK_STREQ(g_config.passphrase, c.passphrase);
  UNIT_CHECK_STREQ(g_config.identity, c.identity);
}

void RecordDecode() {
  for (const cases::RecordCase& c : cases::kRecordCases) {
    unit::Print("  %s\n", c.name);
    g_config = NetworkConfig{};
    memset(g_config.plain_area, 0xA5, sizeof(g_config.plain_area));
    memcpy(g_config.plain_area, c.plain.data, c.plain.len);
    g_config.total_len = c.total_len;
    UNIT_CHECK_EQ(DecodeRecordPlaintext(&g_config), c.whole);
    CheckDecoded(c);
  }
}

// The tag with the table's key material and a record (none: zeros) from
// block 12.
void PutTag(const cases::RecordBytes* record) {
  memset(unit_tag::g_memory, 0, sizeof(unit_tag::g_memory));
  if (record) {
    memcpy(unit_tag::g_memory + i2c::kNfcRecordBlock * i2c::kNfcBlockSize, record->data,
           record->len);
  }
  memcpy(unit_tag::g_memory + i2c::kNfcAesKeyBlock * i2c::kNfcBlockSize, cases::kTagKey, 32);
  memcpy(unit_tag::g_memory + i2c::kNfcAesIvBlock * i2c::kNfcBlockSize, cases::kTagIv, 16);
}

constexpr bool kWays[] = {false, true};  // on the tag, downloaded
void EncryptedRecords() {
  for (const cases::EncryptedRecordCase& c : cases::kEncryptedRecordCases) {
    for (const bool downloaded : kWays) {
      unit::Print("  %s, %s\n", c.name, downloaded ? "downloaded" : "on the tag");
      PutTag(downloaded ? nullptr : &c.record);
      g_config = NetworkConfig{};
      const uint8_t* record = reinterpret_cast<const uint8_t*>(c.record.data);
      UNIT_CHECK_EQ(ReadWiFiCreds(&g_config, downloaded ? record : nullptr,
                                  downloaded ? c.record.len : 0),
                    0);
      UNIT_CHECK_EQ(g_config.builtin, c.builtin);
      if (c.builtin) continue;
      CheckDecoded(c);
    }
  }
}

void ActionPlanReader() {
  for (const cases::PlanCase& c : cases::kPlanCases) {
    ActionPlan plan = {};
    plan.sleep_duration_s = -7;
    plan.display_count = 1;
    plan.display_actions[0] = 10;
    TextSpan ids = {};
    const bool ok =
        UNIT_CHECK_EQ(ParseActionPlan(c.body, strlen(c.body), &plan, &ids), c.status) &
        UNIT_CHECK_EQ(plan.sleep_duration_s, c.sleep) &
        UNIT_CHECK_EQ(plan.server_count, c.ids.count) &
        UNIT_CHECK(memcmp(plan.server_actions, c.ids.id, c.ids.count) == 0) &
        UNIT_CHECK_EQ(plan.display_count, 1u) &
        UNIT_CHECK((ids.text == nullptr) == (c.ids_text == nullptr)) &
        UNIT_CHECK(c.ids_text == nullptr || (ids.len == strlen(c.ids_text) &&
                                             memcmp(ids.text, c.ids_text, ids.len) == 0));
    if (!ok) unit::Print("  in the reply %s\n", c.body);
  }
}

// What the sensor-app computes in a wake, for the simulator's costs table:
// the CRC-32 of the tag image and of the network record, the record's
// AES-256-CBC decryption (the key schedule, then so many bytes), an action
// plan read and the kept session record's HMAC-SHA256 (beyond the SHA-256
// of its bytes, which the extractor's program measures) and AES-256-CTR.
// Each is done here as the firmware does it: through the same calls of the
// firmware or of the library, with the same arguments.
uint8_t g_kib_in[1024];
uint8_t g_kib_out[1024];
#if defined(MBEDTLS_MEMORY_BUFFER_ALLOC_C)
unsigned char g_md_arena[1024];  // as the session store's
#endif

void WakeCost() {
  for (uint32_t i = 0; i < sizeof(g_kib_in); ++i) g_kib_in[i] = static_cast<uint8_t>(i * 7);
  uint32_t start = unit::Instructions();
  UNIT_CHECK(Crc32(g_kib_in, sizeof(g_kib_in), 0) != 0);
  unit::Measure("tag_crc32_per_kib", unit::Instructions() - start);

  mbedtls_aes_context aes;
  uint8_t iv[16];
  memcpy(iv, cases::kTagIv, sizeof(iv));
  start = unit::Instructions();
  mbedtls_aes_init(&aes);
  UNIT_CHECK_EQ(mbedtls_aes_setkey_dec(&aes, cases::kTagKey, 256), 0);
  unit::Measure("aes256_decrypt_key", unit::Instructions() - start);
  start = unit::Instructions();
  UNIT_CHECK_EQ(mbedtls_aes_crypt_cbc(&aes, MBEDTLS_AES_DECRYPT, sizeof(g_kib_in), iv, g_kib_in,
                                      g_kib_out),
                0);
  unit::Measure("aes256_cbc_decrypt_per_kib", unit::Instructions() - start);
  mbedtls_aes_free(&aes);

  uint8_t counter[16] = {};
  uint8_t stream[16] = {};
  size_t offset = 0;
  start = unit::Instructions();
  mbedtls_aes_init(&aes);
  UNIT_CHECK_EQ(mbedtls_aes_setkey_enc(&aes, cases::kTagKey, 256), 0);
  unit::Measure("aes256_encrypt_key", unit::Instructions() - start);
  start = unit::Instructions();
  UNIT_CHECK_EQ(mbedtls_aes_crypt_ctr(&aes, sizeof(g_kib_in), &offset, counter, stream, g_kib_in,
                                      g_kib_out),
                0);
  unit::Measure("aes256_ctr_per_kib", unit::Instructions() - start);
  mbedtls_aes_free(&aes);

  // An HMAC over no bytes: the key's two blocks, the outer hash and the
  // set-up around them.
  uint8_t mac[32];
  start = unit::Instructions();
#if defined(MBEDTLS_MEMORY_BUFFER_ALLOC_C)
  mbedtls_memory_buffer_alloc_init(g_md_arena, sizeof(g_md_arena));
#endif
  mbedtls_md_context_t md;
  mbedtls_md_init(&md);
  UNIT_CHECK_EQ(mbedtls_md_setup(&md, mbedtls_md_info_from_type(MBEDTLS_MD_SHA256), 1), 0);
  UNIT_CHECK_EQ(mbedtls_md_hmac_starts(&md, cases::kTagKey, 32), 0);
  UNIT_CHECK_EQ(mbedtls_md_hmac_update(&md, g_kib_in, 0), 0);
  UNIT_CHECK_EQ(mbedtls_md_hmac_finish(&md, mac), 0);
  mbedtls_md_free(&md);
#if defined(MBEDTLS_MEMORY_BUFFER_ALLOC_C)
  mbedtls_memory_buffer_alloc_free();
#endif
  unit::Measure("hmac_sha256", unit::Instructions() - start);

  // A reply of the usual kind; the read scales with its length.
  const char* reply = "{\"sleepDuration\":900,\"actionIds\":[3,4,12]}";
  const size_t len = strlen(reply);
  ActionPlan plan = {};
  TextSpan ids = {};
  start = unit::Instructions();
  UNIT_CHECK_EQ(ParseActionPlan(reply, len, &plan, &ids), PlanParse::kOk);
  unit::Measure("action_plan_read_per_kib", (unit::Instructions() - start) * 1024 / len);
}

constexpr unit::Case kCases[] = {
    {"tag CRC-32", Crc},
    {"record checksum", Checksum},
    {"record decoder", RecordDecode},
    {"encrypted records", EncryptedRecords},
    {"action-plan reader", ActionPlanReader},
    {"cost of a wake's compute", WakeCost},
};

}  // namespace

int main() { unit::RunAll(kCases, sizeof(kCases) / sizeof(kCases[0])); }
