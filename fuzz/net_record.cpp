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
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "input_reader.h"
#include "sensor_board.h"
#include "wifi_if.h"

namespace {

constexpr size_t kBlock = 16;
constexpr size_t kRecordAt = 12 * kBlock;
constexpr size_t kTagRecordEnd = 56 * kBlock;  // the lock and access blocks follow
constexpr uint8_t kKey[32] = {0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1a,
                              0x1b, 0x1c, 0x1d, 0x1e, 0x1f, 0x20, 0x21, 0x22, 0x23, 0x24, 0x25,
                              0x26, 0x27, 0x28, 0x29, 0x2a, 0x2b, 0x2c, 0x2d, 0x2e, 0x2f};
constexpr uint8_t kIv[16] = {0xa0, 0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7,
                             0xa8, 0xa9, 0xaa, 0xab, 0xac, 0xad, 0xae, 0xaf};
constexpr char kApiKey[] = "fuzz-api-key-016";

uint32_t Be16(const uint8_t* p) { return (uint32_t{p[0]} << 8) | p[1]; }
uint32_t Be32(const uint8_t* p) { return (Be16(p) << 16) | Be16(p + 2); }

// The header and CRC of the record bytes, read here.
bool HeaderWhole(const uint8_t* record, size_t len) {
  if (len < 8) return false;
  const uint32_t area = Be16(record + 6);
  if (Be16(record + 4) != 1 || area % kBlock != 0 || area > kRecordAreaMax || len < 8 + area)
    return false;
  uLong crc = crc32(0, record + 4, 4);
  crc = crc32(crc, record + 8, area);
  return static_cast<uint32_t>(crc) == Be32(record);
}

// A text of the taken configuration: inside the decrypted area and ended
// there, or (ends_at_area) ended by the terminator the reader puts right
// behind the area.
bool TextInside(const NetworkConfig& c, const char* text, bool ends_at_area) {
  const char* area = reinterpret_cast<const char*>(c.plain_area);
  const size_t room = c.total_len + (ends_at_area ? 1 : 0);
  if (text < area || text >= area + room) return false;
  return memchr(text, 0, static_cast<size_t>(area + room - text)) != nullptr;
}

void ExpectTakenWhole(const NetworkConfig& c, const uint8_t* record, size_t len, const char* path) {
  const bool tag = path[0] == 't';
  bool whole = HeaderWhole(record, len) && c.total_len == Be16(record + 6) &&
               TextInside(c, c.ssid, tag) && TextInside(c, c.server_host, tag) &&
               TextInside(c, c.passphrase, tag) &&
               (c.identity == nullptr || TextInside(c, c.identity, tag));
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
  memcpy(&mem[65 * kBlock], kKey, sizeof(kKey));
  memcpy(&mem[67 * kBlock], kIv, sizeof(kIv));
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
  if (checked && (!HeaderWhole(record.data(), record.size()) || record.size() != 8 + Be16(&record[6]) ||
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
