// The sensor-app's units on the chip's core: the tag and record CRC, the
// network-record decoder and checksum, the reading of encrypted records
// from the tag (held in RAM, tag_ram.h) and downloaded, the action-plan
// reader, each over the case tables the host's tests run (tests/cases).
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

void RecordDecode() {
  for (const cases::RecordCase& c : cases::kRecordCases) {
    unit::Print("  %s\n", c.name);
    g_config = NetworkConfig{};
    memset(g_config.plain_area, 0xA5, sizeof(g_config.plain_area));
    memcpy(g_config.plain_area, c.plain.data, c.plain.len);
    g_config.total_len = c.total_len;
    UNIT_CHECK_EQ(DecodeRecordPlaintext(&g_config), c.whole);
    UNIT_CHECK_EQ(g_config.security_word, c.security_word);
    for (int i = 0; i < 4; ++i) UNIT_CHECK_EQ(g_config.static_ip[i], c.static_ip[i]);
    UNIT_CHECK_STREQ(g_config.server_host, c.host);
    UNIT_CHECK_STREQ(g_config.ssid, c.ssid);
    UNIT_CHECK_STREQ(g_config.passphrase, c.passphrase);
    UNIT_CHECK_STREQ(g_config.identity, c.identity);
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
      UNIT_CHECK_EQ(g_config.security_word, c.security_word);
      for (int i = 0; i < 4; ++i) UNIT_CHECK_EQ(g_config.static_ip[i], c.static_ip[i]);
      UNIT_CHECK_STREQ(g_config.server_host, c.host);
      UNIT_CHECK_STREQ(g_config.ssid, c.ssid);
      UNIT_CHECK_STREQ(g_config.passphrase, c.passphrase);
      UNIT_CHECK_STREQ(g_config.identity, c.identity);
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

// What a wake's own parsing and checking costs: the tag image's CRC (1020
// bytes) and an action plan read (for the documentation; a wake's compute
// besides the platform's TLS is this small).
uint8_t g_tag_area[1020];
void WakeCost() {
  uint32_t start = unit::Instructions();
  UNIT_CHECK(Crc32(g_tag_area, sizeof(g_tag_area), 0) != 0);
  unit::Measure("tag_image_crc32", unit::Instructions() - start);
  const char* reply = "{\"sleepDuration\":900,\"actionIds\":[3,4,12]}";
  ActionPlan plan = {};
  TextSpan ids = {};
  start = unit::Instructions();
  UNIT_CHECK_EQ(ParseActionPlan(reply, strlen(reply), &plan, &ids), PlanParse::kOk);
  unit::Measure("action_plan_read", unit::Instructions() - start);
}

constexpr unit::Case kCases[] = {
    {"tag CRC-32", Crc},
    {"record checksum", Checksum},
    {"record decoder", RecordDecode},
    {"encrypted records", EncryptedRecords},
    {"action-plan reader", ActionPlanReader},
    {"cost of a wake's parsing", WakeCost},
};

}  // namespace

int main() { unit::RunAll(kCases, sizeof(kCases) / sizeof(kCases[0])); }
