#include "i2c_if.h"

#include <cmath>
#include <cstring>

#include "app_log.h"
#include "gpio_if_sensor.h"

namespace {

constexpr const char kLogModule[] = "i2c_if";

using board::ResultCode;
using board::kOk;

// BusWrite and BusRead put the shared timeout on transfers, so a silent device costs at most about
// that long per transfer.
ResultCode BusWrite(uint8_t address, const uint8_t* data, size_t len) {
  return board::I2cWrite(address, data, len, i2c::kTimeoutMs, true);
}

ResultCode BusRead(uint8_t address, uint8_t* out, size_t len) {
  return board::I2cRead(address, out, len, i2c::kTimeoutMs, true);
}

// Outcome of one co-processor register read.
struct RegisterReply {
  ResultCode rc;     // result of the failing transfer, or kOk
  bool index_fail;   // the index write failed and ended the read
};

// Index write, 1 ms, read of the reply. When index_ends is false a failed
// index write is ignored and the read that follows shows the silent device.
RegisterReply ReadRegister(uint8_t reg, uint8_t* reply, size_t len, bool index_ends) {
  // Clears the reply first, so a caller that passes its own buffer finds zeros, not old data, when
  // the index write ends the read early.
  memset(reply, 0, len);
  const ResultCode wrc = BusWrite(i2c::kMspAddress, &reg, 1);
  if (wrc != kOk && index_ends) return {wrc, true};
  // The pause separates the index write from the read that fetches the reply; keep it when
  // changing this sequence.
  board::DelayMs(1);
  return {BusRead(i2c::kMspAddress, reply, len), false};
}

ResultCode SendCommand(const uint8_t* bytes, size_t len) {
  return BusWrite(i2c::kMspAddress, bytes, len);
}

// Tag block read: block number, then at once the reply.
ResultCode ReadNfcBlock(uint8_t block, uint8_t* out, size_t len) {
  // The write's result is dropped, so the caller sees only the outcome of the read.
  BusWrite(i2c::kNfcAddress, &block, 1);
  return BusRead(i2c::kNfcAddress, out, len);
}

// The same with the block number's write checked too: a refused selection
// would read another block.
ResultCode ReadNfcBlockChecked(uint8_t block, uint8_t* out, size_t len) {
  const ResultCode rc = BusWrite(i2c::kNfcAddress, &block, 1);
  return rc != kOk ? rc : BusRead(i2c::kNfcAddress, out, len);
}

// Block number and data go out as one 17-byte transfer, so the tag can't take the number of one
// block with the data of another.
ResultCode WriteNfcBlock(uint8_t block, const uint8_t data[i2c::kNfcBlockSize]) {
  uint8_t frame[1 + i2c::kNfcBlockSize];
  frame[0] = block;
  memcpy(frame + 1, data, i2c::kNfcBlockSize);
  return BusWrite(i2c::kNfcAddress, frame, sizeof(frame));
}

// A block write of the image, tried a second time after the tag's write
// time when the first is not acknowledged: one bus time-out does not end
// the image.
ResultCode WriteImageBlockRetried(uint8_t block, const uint8_t data[i2c::kNfcBlockSize]) {
  const ResultCode rc = WriteNfcBlock(block, data);
  if (rc == kOk) return rc;
  board::DelayMs(i2c::kNfcImageWriteWaitMs);
  return WriteNfcBlock(block, data);
}

// One block of a tag image with the bytes the tag forces in blocks 56 and
// 57, then the wait; a null image sends zeros. False, logged, on failure.
bool WriteImageBlock(const uint8_t* image, uint32_t b) {
  uint8_t data[i2c::kNfcBlockSize] = {};
  if (image) memcpy(data, image + b * i2c::kNfcBlockSize, sizeof(data));
  if (b == i2c::kNfcConfigBlock) {
    data[8] = data[9] = data[10] = 0x00;  // dynamic lock bytes
    data[15] = 0x30;                      // AUTH0: password from block 12 on
  } else if (b == i2c::kNfcConfigBlock + 1) {
    data[0] = 0xA0;   // ACCESS: NFC read and write need the password
    data[12] = 0x0C;  // PT_I2C: I2C keeps full access
  }
  if (WriteImageBlockRetried(static_cast<uint8_t>(b), data) != kOk) {
    LOG_ERROR("I2C Bus fault for block %d", static_cast<int>(b));
    return false;
  }
  board::DelayMs(i2c::kNfcImageWriteWaitMs);
  return true;
}

// The casts come before the shifts because a byte promotes to int, and shifting 0x80 or more left
// by 24 would run into the sign bit. Bytes 00 01 51 80 give 86400.
uint32_t BigEndian32(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

uint16_t BigEndian16(const uint8_t* p) {
  return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

}  // namespace

// --- bus -----------------------------------------------------------------------

ResultCode InitI2c() {
  // A failure here is only logged; the result of the master configuration below decides what the
  // caller gets.
  if (board::I2cInit(i2c::kSdaPin, i2c::kSclPin) != kOk) LOG_ERROR("Could not init i2c");
  const ResultCode rc = board::I2cConfigureMaster(0, i2c::kBusHz);
  // An unsupported-frequency result counts as success, so the bus is used even when the driver
  // reports that for kBusHz.
  if (rc == kOk || rc == board::kI2cFreqUnsupported) return kOk;
  LOG_ERROR("Could not configure i2c: %ld", static_cast<long>(rc));
  LogResultCode(rc);
  return rc;
}

ResultCode ResetI2c() {
  board::I2cRelease();
  // 41 rounds of two 1 ms delays keep the bus released for about 82 ms before it is set up again.
  for (int round = 0; round < 41; ++round) {
    board::DelayMs(1);
    board::DelayMs(1);
  }
  return InitI2c();
}

void DeinitI2c() { board::I2cRelease(); }

// --- co-processor -----------------------------------------------------------------

int32_t ReadMspVersion(uint8_t version[4]) {
  const RegisterReply r = ReadRegister(i2c::kRegVersion, version, 4, true);
  if (r.index_fail) {
    LOG_ERROR("Could not write: %d", static_cast<int>(r.rc));
    return -1;
  }
  if (r.rc != kOk) {
    LOG_ERROR("msp version: %d", static_cast<int>(r.rc));
    return -1;
  }
  LogInfo("Msp version: %d.%d.%d.%d", version[0], version[1], version[2], version[3]);
  return 0;
}

bool MspUnanswered() {
  uint8_t version[4];
  return ReadRegister(i2c::kRegVersion, version, sizeof(version), true).rc == board::kI2cNack;
}

// On failure vbat is NaN and vcc keeps its former value, so check the result before using vcc.
int32_t ReadBatteryVoltages(float* vbat, float* vcc) {
  *vbat = NAN;
  uint8_t b[4];
  const RegisterReply r = ReadRegister(i2c::kRegBattery, b, sizeof(b), true);
  if (r.rc != kOk) {
    LOG_ERROR("Could not read vbat: %d", 1);
    return -1;
  }
  // Both words are 10 bits wide: the low two bits of the first byte, then the second byte. Reply
  // 01 2C 01 F4 gives ref 300 and bat 500, so vcc = 1024 * 0.9 / 300 = 3.072 and vbat = 500 * 1.8
  // / 300 = 3.0.
  const uint32_t ref = (b[0] & 3u) * 256u + b[1];
  const uint32_t bat = (b[2] & 3u) * 256u + b[3];
  // A reference word of 0 gives non-finite values; they are passed on.
  const float quotient = static_cast<float>(0.9 / static_cast<double>(ref));
  *vcc = 1024.0f * quotient;
  *vbat = static_cast<float>(bat) * 1.8f / static_cast<float>(ref);
  return 0;
}

int32_t ReadClock(uint32_t* seconds) {
  uint8_t b[4];
  const RegisterReply r = ReadRegister(i2c::kRegClock, b, sizeof(b), true);
  if (r.rc != kOk) {
    LOG_ERROR("Could not read rtc: %d", 1);
    return -1;
  }
  *seconds = BigEndian32(b);
  return 0;
}

int32_t ReadPresence(PresenceEvent* event) {
  LogInfo("Reading presence on uc");
  uint8_t b[5];
  // A failed index write is ignored here, so the error logged below is the read's. The event is
  // filled only after a good read.
  const RegisterReply r = ReadRegister(i2c::kRegPresence, b, sizeof(b), false);
  if (r.rc != kOk) {
    LOG_ERROR("Presence: %ld", static_cast<long>(r.rc));
    return -1;
  }
  event->present = b[0];
  event->time = BigEndian32(b + 1);
  return 0;
}

// Returns the register's byte, 0 to 255, so a negative result can only mean failure.
int32_t ReadWakeUpReason() {
  uint8_t b = 0;
  const RegisterReply r = ReadRegister(i2c::kRegWakeReason, &b, 1, false);
  if (r.rc != kOk) {
    LOG_ERROR("Wake up reason: %ld", static_cast<long>(r.rc));
    return -1;
  }
  return b;
}

int32_t ReadUsbPower(uint8_t* usb_present) {
  uint8_t b = 0;
  const RegisterReply r = ReadRegister(i2c::kRegUsbPower, &b, 1, true);
  if (r.rc != kOk) {
    LOG_ERROR("msp usb: %d", 1);
    return -1;
  }
  *usb_present = b;
  return 0;
}

int32_t ReadBackoff(uint8_t* counter) {
  uint8_t b = 0;
  const RegisterReply r = ReadRegister(i2c::kRegBackoff, &b, 1, false);
  if (r.rc != kOk) {
    LOG_ERROR("Could not read backoff: %d", 1);
    return -1;
  }
  *counter = b;
  // The counter has already been handed out at this point, so after a misread the caller holds the
  // out-of-range value along with the -1.
  if (b > i2c::kBackoffRegisterMax) {
    LOG_ERROR("Backoff was misread: %d", b);
    return -1;
  }
  return 0;
}

int32_t ReadApBssid(uint8_t bssid[6]) {
  const RegisterReply r = ReadRegister(i2c::kRegApBssid, bssid, 6, false);
  if (r.rc != kOk) {
    // The read goes straight into the caller's buffer; clearing it again keeps a failed transfer
    // from leaving part of an address behind.
    memset(bssid, 0, 6);
    LOG_ERROR("Could not read bssid: %d", 1);
    return -1;
  }
  return 0;
}

int32_t ReadApChannel(uint8_t* channel) {
  uint8_t b = 0;
  const RegisterReply r = ReadRegister(i2c::kRegApChannel, &b, 1, false);
  if (r.rc != kOk) {
    *channel = 0;
    LOG_ERROR("Could not read channel: %d", 1);
    return -1;
  }
  *channel = b;
  return 0;
}

// A command frame is the command code followed by one argument byte, sent without reading a reply.
int32_t BlinkLeds(uint8_t pattern) {
  const uint8_t cmd[2] = {i2c::kCmdBlinkLeds, pattern};
  const ResultCode rc = SendCommand(cmd, sizeof(cmd));
  if (rc != kOk) {
    LOG_ERROR("Could not blink leds: %lu", static_cast<unsigned long>(rc));
    return -1;
  }
  return 0;
}

int32_t ShowVoltageOnLeds() {
  LogInfo("Show voltage on UC leds");
  // The command code is repeated as the second byte, which keeps the frame two bytes long like the
  // other commands.
  const uint8_t cmd[2] = {i2c::kCmdShowVoltage, i2c::kCmdShowVoltage};
  const ResultCode rc = SendCommand(cmd, sizeof(cmd));
  if (rc != kOk) {
    LOG_ERROR("Could not show voltage: %ld", static_cast<long>(rc));
    return -1;
  }
  LogInfo("ok");
  return 0;
}

int32_t SetNoise(uint8_t level) {
  const uint8_t cmd[2] = {i2c::kCmdSetNoise, level};
  if (SendCommand(cmd, sizeof(cmd)) == kOk) return 0;
  LOG_ERROR("Could not set noise, clear and retry: %d", 1);
  // The bus is restarted once and the same frame sent again. The restart's own result is not
  // looked at, since the second send shows whether the bus works.
  ResetI2c();
  if (SendCommand(cmd, sizeof(cmd)) == kOk) return 0;
  LOG_ERROR("Could not set noise: %d", 1);
  return -1;
}

namespace {
// The three stored-value writes share their failure report.
ResultCode WriteStored(uint8_t reg, const uint8_t* value, size_t len, const char* what) {
  // Room for the register byte and at most 6 value bytes, the length of a BSSID; a longer value
  // needs a larger buffer.
  uint8_t cmd[1 + 6];
  // A value is written at its read register plus kWriteOffset, so one register constant serves
  // both directions.
  cmd[0] = static_cast<uint8_t>(reg + i2c::kWriteOffset);
  memcpy(cmd + 1, value, len);
  const ResultCode rc = SendCommand(cmd, 1 + len);
  if (rc != kOk) {
    LOG_ERROR("Could not write %s: %lu", what, static_cast<unsigned long>(rc));
    LogResultCode(rc);
  }
  return rc;
}
}  // namespace

// Keep counter within kBackoffRegisterMax: ReadBackoff reports a larger value as a misread.
ResultCode WriteBackoff(uint8_t counter) {
  return WriteStored(i2c::kRegBackoff, &counter, 1, "backoff");
}

ResultCode WriteApBssid(const uint8_t bssid[6]) {
  return WriteStored(i2c::kRegApBssid, bssid, 6, "bssid");
}

ResultCode WriteApChannel(uint8_t channel) {
  return WriteStored(i2c::kRegApChannel, &channel, 1, "channel");
}

// --- NFC tag ---------------------------------------------------------------------

int32_t ReadSerialNumber(DeviceSerial* serial) {
  uint8_t* sn = serial->bytes;
  // An attempt fails on a bus error or on a wrong first byte, and the tag is reset after each
  // failure, the last one included. After -1 the serial may still hold the rejected bytes.
  for (int attempt = 0; attempt < i2c::kSerialAttempts; ++attempt) {
    if (ReadNfcBlock(0, sn, kDeviceSerialLen) != kOk) {
      LOG_ERROR("Could not read SN");
      LOG_ERROR("Could not read sn from NFC, lRetVal = %d", -1);
    } else if (sn[0] == i2c::kNfcSerialFirstByte) {
      LogInfo("--------------------------------------");
      LogInfo("Serial Number = %02x%02x%02x%02x%02x%02x%02x", sn[0], sn[1], sn[2], sn[3], sn[4],
              sn[5], sn[6]);
      LogInfo("--------------------------------------");
      return 0;
    } else {
      LOG_ERROR("Detected wrong sn, resetting touch. %02x%02x%02x%02x%02x%02x%02x", sn[0], sn[1],
                sn[2], sn[3], sn[4], sn[5], sn[6]);
    }
    ResetNfc();
  }
  return -1;
}

int32_t ReadHwConfig(uint8_t* major, uint8_t* minor) {
  LogInfo("Read hw config on nfc");
  uint8_t block[i2c::kNfcBlockSize];
  if (ReadNfcBlock(i2c::kNfcHwConfigBlock, block, sizeof(block)) != kOk) {
    LOG_ERROR("I2C");
    return -1;
  }
  *major = block[8];
  *minor = block[9];
  return 0;
}

// The header fields are stored before the length check and the blocks as they arrive, so config is
// partly filled after a failure and must not be used then.
int32_t ReadCredsFromNfc(NetworkConfig* config) {
  uint8_t block[i2c::kNfcBlockSize];
  if (ReadNfcBlock(i2c::kNfcRecordBlock, block, sizeof(block)) != kOk) {
    LOG_ERROR("I2C");
    return -1;
  }
  config->checksum = BigEndian32(block);
  config->version = BigEndian16(block + 4);
  config->total_len = BigEndian16(block + 6);
  // The header takes the first 8 bytes of the block; the other 8 are already the start of the
  // encrypted area.
  memcpy(config->encrypted_area, block + kRecordHeaderLen, i2c::kNfcBlockSize - kRecordHeaderLen);
  // This limit has to come before the loop: total_len is read from the tag and sets how many
  // blocks are copied into the fixed area buffer.
  if (config->total_len > kRecordAreaMax) {
    LOG_ERROR("Wificreds length %lu  shall be below %d",
              static_cast<unsigned long>(config->total_len), static_cast<int>(kRecordAreaMax));
    return -1;
  }
  // total_len / 16 + 1 blocks after the header block; at most 49, which
  // ends at byte 792 of the area buffer.
  const uint32_t blocks = config->total_len / i2c::kNfcBlockSize + 1;
  // Starts behind the 8 bytes taken from the header block. With total_len 100 the loop reads 100 /
  // 16 + 1 = 7 blocks and fills the area up to byte 120.
  uint8_t* dest = config->encrypted_area + (i2c::kNfcBlockSize - kRecordHeaderLen);
  for (uint32_t i = 0; i < blocks; ++i) {
    const uint8_t b = static_cast<uint8_t>(i2c::kNfcRecordBlock + 1 + i);
    if (ReadNfcBlock(b, dest, i2c::kNfcBlockSize) != kOk) {
      LOG_ERROR("I2C Bus fault for block %d", b);
      return -1;
    }
    dest += i2c::kNfcBlockSize;
  }
  // The cipher key spans two consecutive blocks, 32 bytes, joined in order in aes_key.
  for (uint8_t b = i2c::kNfcAesKeyBlock; b <= i2c::kNfcAesKeyBlock + 1; ++b) {
    uint8_t* key_part = config->aes_key + (b - i2c::kNfcAesKeyBlock) * i2c::kNfcBlockSize;
    if (ReadNfcBlock(b, key_part, i2c::kNfcBlockSize) != kOk) {
      LOG_ERROR("I2C Bus fault for block %d", b);
      return -1;
    }
  }
  if (ReadNfcBlock(i2c::kNfcAesIvBlock, config->aes_iv, sizeof(config->aes_iv)) != kOk ||
      ReadNfcBlock(i2c::kNfcApiKeyBlock, config->api_key, sizeof(config->api_key)) != kOk) {
    LOG_ERROR("I2C");
    return -1;
  }
  return 0;
}

int32_t WriteNfcBlocks(const uint8_t* source, uint8_t first_block, uint32_t length) {
  // Rounds up to whole blocks: 20 bytes give (20 + 15) / 16 = 2. Length 0 sends nothing and counts
  // as success.
  const uint32_t blocks = (length + i2c::kNfcBlockSize - 1) / i2c::kNfcBlockSize;
  if (blocks == 0) return 0;
  // Blocks 56-63 hold the tag's lock, access and password configuration. A
  // record running into them would overwrite lock bits and the password
  // settings and could lock the tag for good, so a write reaching them (or
  // running past the last block) is refused whole, before anything is sent.
  const uint32_t last = first_block + blocks - 1;
  // The second condition tests whether the two block ranges overlap. From block 40, 256 bytes end
  // at block 55 and pass, while 257 bytes need 17 blocks, reach 56 and are refused.
  if (last >= i2c::kNfcBlocks ||
      (first_block <= i2c::kNfcConfigLastBlock && last >= i2c::kNfcConfigBlock)) {
    LOG_ERROR("Refusing nfc write of %lu bytes from block %u: it would reach block %lu",
              static_cast<unsigned long>(length), first_block, static_cast<unsigned long>(last));
    return -1;
  }
  for (uint32_t i = 0; i < blocks; ++i) {
    // A partial last block goes out padded with zeros: the caller's buffer
    // may end at length, so nothing past it is read.
    uint8_t data[i2c::kNfcBlockSize] = {};
    const uint32_t offset = i * i2c::kNfcBlockSize;
    // For 20 bytes the second round takes 4, and the remaining 12 bytes of the block stay zero.
    const uint32_t take = length - offset < i2c::kNfcBlockSize ? length - offset : i2c::kNfcBlockSize;
    memcpy(data, source + offset, take);
    const ResultCode rc = WriteNfcBlock(static_cast<uint8_t>(first_block + i), data);
    if (rc != kOk) {
      LOG_ERROR("Could not write nfc (%u), %d", static_cast<unsigned>(length), static_cast<int>(rc));
      // Blocks sent before the failure stay written; nothing is rolled back.
      return -1;
    }
    board::DelayMs(i2c::kNfcBlocksWriteWaitMs);
  }
  return 0;
}

int32_t ReadNfcImage(uint8_t image[i2c::kNfcImageSize]) {
  memset(image, 0, i2c::kNfcImageSize);
  for (uint32_t b = 0; b < i2c::kNfcBlocks; ++b) {
    if (b > i2c::kNfcConfigBlock + 1 && b <= i2c::kNfcConfigLastBlock) continue;  // 58-63
    uint8_t* block = image + b * i2c::kNfcBlockSize;
    // Tried twice, as the image's writes are.
    if (ReadNfcBlockChecked(static_cast<uint8_t>(b), block, i2c::kNfcBlockSize) != kOk &&
        ReadNfcBlockChecked(static_cast<uint8_t>(b), block, i2c::kNfcBlockSize) != kOk) {
      LOG_ERROR("I2C Bus fault for block %d", static_cast<int>(b));
      return -1;
    }
  }
  return 0;
}

int32_t WriteNfcImage(const uint8_t image[i2c::kNfcImageSize]) {
  LogInfo("Writing nfc");
  LogInfo("Calculating checksum from byte %d and len %d", static_cast<int>(i2c::kNfcImageCrcStart),
          static_cast<int>(i2c::kNfcImageCrcLen));
  const uint32_t stored = BigEndian32(image + i2c::kNfcImageCrcOffset);
  const uint32_t computed = Crc32(image + i2c::kNfcImageCrcStart, i2c::kNfcImageCrcLen, 0);
  board::ComputeDone(board::Compute::kCrc32, i2c::kNfcImageCrcLen);
  if (stored != computed) {
    // The API key and the cipher key lie in the area the CRC covers: a
    // damaged image would lock the device out of its server.
    LOG_ERROR("Checksum does not match: %lx != %lx, length=%u", static_cast<unsigned long>(stored),
              static_cast<unsigned long>(computed), static_cast<unsigned>(i2c::kNfcImageCrcLen));
    return -1;
  }

  // The record in blocks 12-55 is checked whole with the image's own key
  // material: the device would otherwise be left with settings it cannot
  // use, or with a record running into the tag's configuration.
  const uint8_t* record = image + i2c::kNfcRecordBlock * i2c::kNfcBlockSize;
  const uint32_t record_len = kRecordHeaderLen + BigEndian16(record + 6);
  const char* fault =
      RecordFaultWithKeys(record, record_len, image + i2c::kNfcAesKeyBlock * i2c::kNfcBlockSize,
                          image + i2c::kNfcAesIvBlock * i2c::kNfcBlockSize);
  if (fault != nullptr) {
    LOG_ERROR("Network record of the image refused (%lu bytes): %s",
              static_cast<unsigned long>(record_len), fault);
    return -1;
  }

  // Block 0: address byte for 0x55, static lock bytes, capability container.
  uint8_t block0[i2c::kNfcBlockSize] = {0xAA, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x00,
                                        0xE1, 0x10, 0x16, 0x0F};
  if (WriteImageBlockRetried(0, block0) != kOk) {
    LOG_ERROR("I2C");
    return kImageWriteFailed;
  }
  board::DelayMs(i2c::kNfcImageWriteWaitMs);

  // The record's header goes first as "no record" and last as itself: a
  // write broken off in between (the new record with the old key, or the
  // old record with the new one) leaves a tag the reader sees without a
  // record, never a record that decrypts to nonsense.
  if (!WriteImageBlock(nullptr, i2c::kNfcRecordBlock)) return kImageWriteFailed;
  for (uint32_t b = 1; b < i2c::kNfcBlocks; ++b) {
    if (b == i2c::kNfcRecordBlock) continue;
    if (b > i2c::kNfcConfigBlock + 1 && b <= i2c::kNfcConfigLastBlock) continue;  // 58-63
    if (!WriteImageBlock(image, b)) return kImageWriteFailed;
  }
  if (!WriteImageBlock(image, i2c::kNfcRecordBlock)) return kImageWriteFailed;

  block0[10] = block0[11] = 0xFF;
  if (WriteImageBlockRetried(0, block0) != kOk) {
    LOG_ERROR("I2C");
    return kImageWriteFailed;
  }
  board::DelayMs(i2c::kNfcImageWriteWaitMs);
  return 0;
}

// The common reflected CRC-32, one bit at a time; with seed 0 the text "123456789" gives
// 0xCBF43926. Passing an earlier result as seed continues that checksum over further data, and
// length 0 returns the seed unchanged.
uint32_t Crc32(const uint8_t* data, uint32_t length, uint32_t seed) {
  uint32_t crc = ~seed;
  for (uint32_t i = 0; i < length; ++i) {
    crc ^= data[i];
    // Subtracting the low bit from 0 gives a mask of all ones or all zeros, so the polynomial is
    // applied only when the bit shifted out is 1.
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// --- climate sensor ----------------------------------------------------------------

int32_t ReadClimate(float* humidity, float* temperature, bool print_errors) {
  *humidity = NAN;
  *temperature = NAN;
  // Single shot, low repeatability, no clock stretching.
  const uint8_t cmd[2] = {0x24, 0x16};
  // The result is not checked here; the read below decides success. On failure both outputs stay
  // NaN and the result is -2, while print_errors affects only the log line.
  BusWrite(i2c::kClimateAddress, cmd, sizeof(cmd));
  // Without clock stretching the sensor does not hold the bus while measuring, so the code has to
  // wait out the conversion before it reads.
  board::DelayMs(3);
  uint8_t b[6];
  if (BusRead(i2c::kClimateAddress, b, sizeof(b)) != kOk) {
    if (print_errors) LOG_ERROR("humidity");
    return -2;
  }
  // Temperature is in bytes 0-1 and humidity in bytes 3-4. A raw temperature of 26214 is 0.4 of
  // full scale, so 0.4 * 175 - 45 = 25 C; a raw humidity of 32768 gives about 50 %.
  const double raw_t = BigEndian16(b);
  const double raw_rh = BigEndian16(b + 3);
  *temperature = static_cast<float>(raw_t * 175.0 / 65535.0 - 45.0);
  *humidity = static_cast<float>(raw_rh * 100.0 / 65535.0);
  LogInfo("Temperature: %.2f C", static_cast<double>(*temperature));
  LogInfo("Humidity: %.2f %%", static_cast<double>(*humidity));
  return 0;
}
