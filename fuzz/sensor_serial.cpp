// The sensor's configuration link on the console UART (SerialConfigDownload)
// against a service tool scripted by the input (fuzz/serial_tool.h), over a
// tag that holds key material and no record.
// Oracle: a record is written to the tag only when the exchange says so
// (status 1), from block 12 on, as whole blocks padded with zeros, and only
// a record the harness's own reading finds whole (version 1, whole cipher
// blocks, fits before block 56, CRC-32, decrypts into four terminated
// strings) and that the tool sent; the console carries "Sync Modus", then
// only the link's reply bytes (0x01 at most three times, three when a record
// was written, and 0xF1 once, last, exactly on a failure) between lines of
// printable text, and ends with the exchange's message.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "input_reader.h"
#include "record_reading.h"
#include "sensor_board.h"
#include "serial_tool.h"
#include "uart_if.h"

namespace {

constexpr size_t kBlock = 16;
constexpr size_t kRecordAt = 12 * kBlock;
constexpr size_t kRecordRoom = 56 * kBlock - kRecordAt;  // the lock and access blocks follow
constexpr uint8_t kAck = 0x01;
constexpr uint8_t kFail = 0xF1;

void Fail(const char* what) {
  fprintf(stderr, "configuration link: %s\n", what);
  abort();
}

// The record the tag holds from block 12, whole by the harness's reading.
bool RecordWritten(const uint8_t* mem, size_t* len) {
  const uint8_t* rec = mem + kRecordAt;
  if (!fuzz::RecordHeaderWhole(rec, kRecordRoom)) return false;
  const size_t area = fuzz::Be16(rec + 6);
  uint8_t plain[fuzz::kRecordAreaLimit];
  if (!fuzz::DecryptRecordArea(rec + fuzz::kRecordHeader, area, fuzz::kTagKey, fuzz::kTagIv, plain) ||
      !fuzz::PlainAreaWhole(plain, area))
    return false;
  *len = fuzz::kRecordHeader + area;
  return true;
}

void ExpectConsole(const std::string& console, int32_t status) {
  const std::string start = "Sync Modus\r\n";
  if (console.compare(0, start.size(), start) != 0) Fail("the exchange does not start with its line");
  size_t acks = 0, fails = 0;
  bool line_last = false;
  for (size_t i = start.size(); i < console.size();) {
    const uint8_t b = static_cast<uint8_t>(console[i]);
    if (b == kAck || b == kFail) {
      if (fails != 0) Fail("a reply byte after the failure byte");
      ++(b == kAck ? acks : fails);
      line_last = false;
      ++i;
      continue;
    }
    // A log line: printable text up to its end.
    const size_t end = console.find("\r\n", i);
    if (end == std::string::npos) Fail("text on the console that is not a whole line");
    for (size_t k = i; k < end; ++k) {
      const uint8_t c = static_cast<uint8_t>(console[k]);
      if (c < 0x20 || c >= 0x7F) Fail("a byte in a line that is not printable text");
    }
    line_last = true;
    i = end + 2;
  }
  if (acks > 3) Fail("more acknowledgements than the link has steps");
  if ((fails == 1) != (status < 0)) Fail("the failure byte does not go with the outcome");
  if (status == 1 && acks != 3) Fail("a written record without its three acknowledgements");
  if (!line_last) Fail("the exchange does not end with its message");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 16384) return -1;
  sim::World& world = fuzz::SensorBoard();
  auto& mem = world.tag.mem;
  memset(&mem[kRecordAt], 0, 44 * kBlock);
  memcpy(&mem[65 * kBlock], fuzz::kTagKey, sizeof(fuzz::kTagKey));
  memcpy(&mem[67 * kBlock], fuzz::kTagIv, sizeof(fuzz::kTagIv));
  const auto writes = world.tag.write_count;

  fuzz::InputReader in{data, size};
  fuzz::StartSerialTool(world, in, 4200);
  const int32_t status = SerialConfigDownload();
  fuzz::StopSerialTool(world);

  ExpectConsole(world.console_log, status);
  const bool changed = world.tag.write_count != writes;
  if (!changed) {
    if (status == 1) Fail("a record was reported written that is not on the tag");
    return 0;
  }
  size_t len = 0;
  if (status != 1) Fail("the tag was written without the exchange saying so");
  if (!RecordWritten(mem.data(), &len)) Fail("a record was written that is not whole and valid");
  const size_t blocks = (len + kBlock - 1) / kBlock;
  for (size_t b = 0; b < 128; ++b) {
    const bool expected = b >= 12 && b < 12 + blocks;
    if ((world.tag.write_count[b] != writes[b]) != expected) Fail("a block written outside the record");
  }
  for (size_t k = kRecordAt + len; k < kRecordAt + blocks * kBlock; ++k)
    if (mem[k] != 0) Fail("the record's last block is not padded with zeros");
  const auto& sent = fuzz::SerialToolBytes();
  if (std::search(sent.begin(), sent.end(), &mem[kRecordAt], &mem[kRecordAt + len]) == sent.end())
    Fail("the record written is not one the tool sent");
  return 0;
}
