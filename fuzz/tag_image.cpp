// The NFC tag image the sensor reads over I2C: the input is put into the tag
// model as its 2048 bytes, and the sensor reads what a wake reads from it:
// the serial number (block 0), the hardware version (block 64) and the
// network record with its key material (ReadWiFiCreds).
// With bit 1 of the flags the image arrives as a download instead
// (WriteNfcImage) and is read from the tag it leaves.
// Input: a byte of flags (bit 0: the harness puts the right CRC into the
// record's header, bit 2: into the image's block 64, so that the reader and
// the writer get past them; bit 1: a download), then the image.
// Oracle: the serial number is taken only with the manufacturer byte 0x04,
// and is the block's; the version is the bytes 8 and 9 of block 64; a record
// is taken (the built-in settings are not in use) only when the harness's
// own reading of the blocks as the tag presents them finds it whole (version
// 1, whole cipher blocks within the reader's room, its CRC-32), and then
// with the API key of block 68 and its strings inside the decrypted area;
// one whole in form is left aside only when its plaintext is not whole or
// the reader names its settings as of no use; reading writes nothing to
// the tag. A downloaded image is written only when
// its CRC-32 (bytes 1028 to 2047, by zlib, at byte 1024) holds, never into
// blocks 58 to 63, and leaves blocks 1 to 55 and 64 to 127 as the image has
// them.
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "i2c_if.h"
#include "record_reading.h"
#include "sensor_board.h"
#include "wifi_if.h"

namespace {

constexpr size_t kBlock = 16;
constexpr size_t kImage = 128 * kBlock;
constexpr size_t kRecordAt = 12 * kBlock;

void PutBe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

uint32_t ImageCrc(const uint8_t* image) {
  return static_cast<uint32_t>(crc32(0, image + 1028, static_cast<uInt>(kImage - 1028)));
}

void Fail(const char* what) {
  fprintf(stderr, "tag image: %s\n", what);
  abort();
}

// The image as the tag answers reads of it: the password bytes of block 57
// and the reserved blocks 59 to 63 read as zeros.
void Presented(const uint8_t* mem, uint8_t* out) {
  memcpy(out, mem, kImage);
  memset(out + 57 * kBlock + 4, 0, 6);
  memset(out + 59 * kBlock, 0, 5 * kBlock);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 1 + kImage) return -1;
  sim::World& world = fuzz::SensorBoard();
  auto& mem = world.tag.mem;
  world.tag.address = world.tag.next_address = 0x55;
  uint8_t image[kImage] = {};
  memcpy(image, data + 1, size - 1);
  uint8_t seen[kImage];
  Presented(image, seen);
  const uint32_t area = fuzz::Be16(seen + kRecordAt + 6);
  if ((data[0] & 1) && area <= fuzz::kRecordAreaLimit)
    PutBe32(image + kRecordAt, fuzz::RecordCrc(seen + kRecordAt, area));
  if (data[0] & 4) PutBe32(image + 1024, ImageCrc(image));
  if (data[0] & 2) {
    // A download onto a tag that holds another device's image.
    memset(mem.data(), 0xA5, kImage);
    const auto writes = world.tag.write_count;
    const int32_t rc = WriteNfcImage(image);
    const bool sound = fuzz::Be32(image + 1024) == ImageCrc(image);
    if (rc == 0 && !sound) Fail("an image whose CRC does not hold was written");
    if (!sound && world.tag.write_count != writes) Fail("a refused image was written in part");
    for (size_t b = 58; b < 64; ++b)
      if (world.tag.write_count[b] != writes[b]) Fail("a download wrote into the tag's reserved blocks");
    if (rc == 0 && (memcmp(&mem[kBlock], image + kBlock, 55 * kBlock) != 0 ||
                    memcmp(&mem[64 * kBlock], image + 64 * kBlock, 64 * kBlock) != 0))
      Fail("the tag does not hold the image downloaded");
    if (rc != 0) return 0;
  } else {
    memcpy(mem.data(), image, kImage);
  }
  Presented(mem.data(), seen);
  const uint32_t record_area = fuzz::Be16(seen + kRecordAt + 6);
  const auto before = mem;
  const auto writes = world.tag.write_count;

  DeviceSerial serial;
  memset(&serial, 0x5a, sizeof(serial));
  const int32_t serial_rc = ReadSerialNumber(&serial);
  if ((serial_rc == 0) != (seen[0] == 0x04)) Fail("the serial number was judged by another byte");
  if (serial_rc == 0 && memcmp(serial.bytes, seen, sizeof(serial.bytes)) != 0)
    Fail("the serial number is not the tag's");

  uint8_t major = 0, minor = 0;
  if (ReadHwConfig(&major, &minor) != 0) Fail("the hardware version was not read");
  if (major != seen[64 * kBlock + 8] || minor != seen[64 * kBlock + 9])
    Fail("the hardware version is not the tag's");

  static NetworkConfig config;
  memset(&config, 0x5a, sizeof(config));  // what a wake's stack held before
  ReadWiFiCreds(&config, nullptr, 0);
  const bool whole = fuzz::RecordHeaderWhole(seen + kRecordAt, kImage - kRecordAt);
  if (!config.builtin) {
    if (!whole) Fail("a record was taken that is not whole");
    if (config.total_len != record_area) Fail("a record was taken with another length");
    if (memcmp(config.api_key, seen + 68 * kBlock, 16) != 0) Fail("the API key is not block 68");
    for (const char* text : {config.ssid, config.server_host, config.passphrase, config.identity})
      if (text != nullptr && !fuzz::TextInsideArea(config, text, true))
        Fail("a string of the record lies outside its area");
  } else if (whole) {
    // A record whole in form is left aside only when its plaintext is not
    // whole, or (with the reason logged) its settings are of no use.
    static uint8_t plain[fuzz::kRecordAreaLimit];
    const bool plain_whole =
        fuzz::DecryptRecordArea(seen + kRecordAt + fuzz::kRecordHeader, record_area,
                                seen + 65 * kBlock, seen + 67 * kBlock, plain) &&
        fuzz::PlainAreaWhole(plain, record_area);
    const bool unusable = world.console_log.find("the record is not usable: ") != std::string::npos &&
                          world.console_log.find("not usable: does not decode") == std::string::npos;
    if (plain_whole && !unusable) Fail("a whole record was not taken");
  }
  if (mem != before || world.tag.write_count != writes) Fail("reading wrote to the tag");
  return 0;
}
