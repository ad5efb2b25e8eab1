// The network configuration record, from the tag (written into the tag model
// from block 12) or from a download (handed to CheckRecord and, as the
// session does, to ReadWiFiCreds). The tag holds fixed key material.
// Input: one byte that picks the path (bit 0: download), then the record.
// Oracle: a record is taken (the built-in settings are not in use) only when
// it is whole by the harness's own reading: version 1, an area of whole
// cipher blocks within the reader's room, its CRC-32 (computed here with
// zlib), and the four strings inside the decrypted area. A downloaded record
// CheckRecord passes must be that whole with every string terminated inside
// the area, and is taken. A record on the tag may end its last strings at
// the area's end (the reader ends them there, as the tag tests show).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "input_reader.h"
#include "record_reading.h"
#include "sensor_board.h"
#include "wifi_if.h"

namespace {

constexpr size_t kBlock = 16;
constexpr size_t kRecordAt = 12 * kBlock;
constexpr size_t kTagRecordEnd = 56 * kBlock;  // the lock and access blocks follow
constexpr char kApiKey[] = "fuzz-api-key-016";

void ExpectTakenWhole(const NetworkConfig& c, const uint8_t* record, size_t len, const char* path) {
  const bool tag = path[0] == 't';
  bool whole = fuzz::RecordHeaderWhole(record, len) && c.total_len == fuzz::Be16(record + 6) &&
               fuzz::TextInsideArea(c, c.ssid, tag) && fuzz::TextInsideArea(c, c.server_host, tag) &&
               fuzz::TextInsideArea(c, c.passphrase, tag) &&
               (c.identity == nullptr || fuzz::TextInsideArea(c, c.identity, tag));
  if (!whole) {
    fprintf(stderr, "a record from the %s was taken that is not whole\n", path);
    abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 1 + 2 * kRecordBufferMin) return -1;
  sim::World& world = fuzz::SensorBoard();
  const bool download = data[0] & 1;
  // The record in a buffer of its own size.
  const std::vector<uint8_t> record(data + 1, data + size);

  auto& mem = world.tag.mem;
  memset(&mem[kRecordAt], 0, kTagRecordEnd - kRecordAt);
  memcpy(&mem[65 * kBlock], fuzz::kTagKey, sizeof(fuzz::kTagKey));
  memcpy(&mem[67 * kBlock], fuzz::kTagIv, sizeof(fuzz::kTagIv));
  memcpy(&mem[68 * kBlock], kApiKey, 16);

  static NetworkConfig config;
  memset(&config, 0x5a, sizeof(config));  // what a wake's stack held before
  if (!download) {
    const size_t n = record.size() < kTagRecordEnd - kRecordAt ? record.size() : kTagRecordEnd - kRecordAt;
    if (n > 0) memcpy(&mem[kRecordAt], record.data(), n);
    ReadWiFiCreds(&config, nullptr, 0);
    if (!config.builtin) ExpectTakenWhole(config, &mem[kRecordAt], kTagRecordEnd - kRecordAt, "tag");
    return 0;
  }
  const bool checked = CheckRecord(record.data(), static_cast<uint32_t>(record.size())) == 0;
  if (checked && (!fuzz::RecordHeaderWhole(record.data(), record.size()) ||
                  record.size() != 8 + fuzz::Be16(&record[6]) ||
                  record.size() > kTagRecordEnd - kRecordAt)) {
    fprintf(stderr, "CheckRecord passed a record that is not whole or does not fit the tag\n");
    abort();
  }
  ReadWiFiCreds(&config, record.data(), static_cast<uint32_t>(record.size()));
  if (checked) {
    if (config.builtin) {
      fprintf(stderr, "a record CheckRecord passed was not taken\n");
      abort();
    }
    ExpectTakenWhole(config, record.data(), record.size(), "download");
  }
  return 0;
}
