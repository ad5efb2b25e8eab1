// The shared I2C bus and the three parts on it: the co-processor's register
// protocol, the NFC tag memory and the climate sensor.
#pragma once

#include <cstdint>

#include "app_types.h"
#include "board/board.h"
#include "wifi_if.h"

namespace i2c {
constexpr int kSdaPin = 42;
constexpr int kSclPin = 43;
constexpr uint32_t kBusHz = 10000;
constexpr uint32_t kTimeoutMs = 500;

constexpr uint8_t kMspAddress = 0x4B;
constexpr uint8_t kNfcAddress = 0x55;
constexpr uint8_t kClimateAddress = 0x44;

// Co-processor register numbers and commands.
constexpr uint8_t kRegVersion = 0x00;
constexpr uint8_t kRegBattery = 0x04;
constexpr uint8_t kRegClock = 0x07;
constexpr uint8_t kRegPresence = 0x09;
constexpr uint8_t kRegWakeReason = 0x0A;
constexpr uint8_t kRegUsbPower = 0x0B;
constexpr uint8_t kRegBackoff = 0x0C;
constexpr uint8_t kRegApBssid = 0x0D;
constexpr uint8_t kRegApChannel = 0x0E;
constexpr uint8_t kWriteOffset = 0xC0;  // write command = register + 0xC0
constexpr uint8_t kCmdBlinkLeds = 0xC8;
constexpr uint8_t kCmdShowVoltage = 0xC9;
constexpr uint8_t kCmdSetNoise = 0xCB;
constexpr uint8_t kBackoffRegisterMax = 15;

// NFC tag layout.
constexpr uint32_t kNfcBlockSize = 16;
constexpr uint32_t kNfcBlocks = 128;
constexpr uint32_t kNfcImageSize = kNfcBlockSize * kNfcBlocks;
constexpr uint8_t kNfcSerialFirstByte = 0x04;
constexpr uint8_t kNfcRecordBlock = 12;
constexpr uint8_t kNfcConfigBlock = 56;      // first block holding tag configuration
constexpr uint8_t kNfcConfigLastBlock = 63;  // last block of it
constexpr uint8_t kNfcHwConfigBlock = 64;
constexpr uint8_t kNfcAesKeyBlock = 65;      // and 66
constexpr uint8_t kNfcAesIvBlock = 67;
constexpr uint8_t kNfcApiKeyBlock = 68;
constexpr uint32_t kNfcImageCrcOffset = 1024;
constexpr uint32_t kNfcImageCrcStart = 1028;
constexpr uint32_t kNfcImageCrcLen = 1020;
constexpr uint32_t kNfcBlocksWriteWaitMs = 5;
constexpr uint32_t kNfcImageWriteWaitMs = 6;
constexpr int kSerialAttempts = 3;
}  // namespace i2c

// --- bus -----------------------------------------------------------------------
board::ResultCode InitI2c();
board::ResultCode ResetI2c();
void DeinitI2c();

// --- co-processor -----------------------------------------------------------------
int32_t ReadMspVersion(uint8_t version[4]);
// True when nothing at the co-processor's address acknowledges a version
// read (a part without firmware), as opposed to a transfer that timed out.
bool MspUnanswered();
int32_t ReadBatteryVoltages(float* vbat, float* vcc);
int32_t ReadClock(uint32_t* seconds);
int32_t ReadPresence(PresenceEvent* event);
// The raw wake-flag byte (0-255), or negative.
int32_t ReadWakeUpReason();
int32_t ReadUsbPower(uint8_t* usb_present);
// Delivers the byte whenever the transfer succeeded, also when out of range.
int32_t ReadBackoff(uint8_t* counter);
int32_t ReadApBssid(uint8_t bssid[6]);
int32_t ReadApChannel(uint8_t* channel);
int32_t BlinkLeds(uint8_t pattern);
int32_t ShowVoltageOnLeds();
int32_t SetNoise(uint8_t level);
board::ResultCode WriteBackoff(uint8_t counter);
board::ResultCode WriteApBssid(const uint8_t bssid[6]);
board::ResultCode WriteApChannel(uint8_t channel);

// --- NFC tag ---------------------------------------------------------------------
int32_t ReadSerialNumber(DeviceSerial* serial);
int32_t ReadHwConfig(uint8_t* major, uint8_t* minor);
int32_t ReadCredsFromNfc(NetworkConfig* config);
// Writes whole 16-byte blocks from first_block; a partial last block is
// padded with zeros.
int32_t WriteNfcBlocks(const uint8_t* source, uint8_t first_block, uint32_t length);
// Writes a whole tag image; an image whose block-64 CRC does not match, or
// whose network record is not one the device can use with the image's own
// key material, is refused (-1) before anything is written. The record's
// header is cleared first and written last, so a broken-off write leaves
// no record rather than a record paired with the wrong key.
// -1: refused, the tag untouched; kImageWriteFailed: a write failed, the
// tag holds part of the image (and no record).
constexpr int32_t kImageWriteFailed = -2;
int32_t WriteNfcImage(const uint8_t image[i2c::kNfcImageSize]);
// Reads the whole tag as an image (blocks 58-63, never written, as zeros),
// each block tried twice. 0, or -1 after a failed read.
int32_t ReadNfcImage(uint8_t image[i2c::kNfcImageSize]);
// CRC-32 (IEEE 802.3, reflected 0xEDB88320); pass a previous result as seed
// to continue over concatenated data.
uint32_t Crc32(const uint8_t* data, uint32_t length, uint32_t seed);

// --- climate sensor ----------------------------------------------------------------
// 0, or -2 when the sensor did not answer (outputs then not-a-number).
int32_t ReadClimate(float* humidity, float* temperature, bool print_errors);
