// Co-processor firmware update through its ROM bootstrap loader, over the
// second UART, and the co-processor image this firmware carries.
#pragma once

#include <cstddef>
#include <cstdint>

struct MspSegment {
  uint16_t address;
  const uint8_t* data;
  size_t length;
};

// The carried co-processor image (generated at build time from the image
// file) and its version, in the order the co-processor reports it.
extern const MspSegment kMspCodeSegment;
extern const MspSegment kMspVectorSegment;
extern const uint8_t kMspImageVersion[4];

namespace bsl {
constexpr int kTxPin = 37;
constexpr int kRxPin = 36;
constexpr uint32_t kBaud = 9600;
constexpr uint16_t kRxBuffer = 64;
constexpr uint32_t kEventMask = 0x2C;  // transmit done, transmit error, receive done
constexpr uint32_t kEventTxFifo = 0x02;
constexpr int kIrqPriority = 3;
constexpr uint32_t kReplyWaitMs = 2000;
constexpr uint32_t kAfterEntryMs = 50;
constexpr uint32_t kAfterRegionMs = 1000;
constexpr uint32_t kAfterReleaseMs = 500;
constexpr uint32_t kAfterI2cResetMs = 50;

// Frames: 0x80, core length (LE), core, CRC of the core (LE).
constexpr uint8_t kFrameStart = 0x80;
constexpr size_t kFrameOverhead = 5;
constexpr uint8_t kAckOk = 0x00;
constexpr uint8_t kCmdRxData = 0x10;
constexpr uint8_t kCmdRxPassword = 0x11;
constexpr uint8_t kCmdTxData = 0x18;
constexpr uint8_t kCmdTxVersion = 0x19;
constexpr uint8_t kReplyData = 0x3A;
constexpr uint8_t kReplyMessage = 0x3B;
constexpr uint8_t kMsgDone = 0x00;
constexpr uint8_t kMsgLocked = 0x04;
constexpr uint8_t kMsgWrongPassword = 0x05;

constexpr size_t kPasswordLen = 32;
constexpr size_t kBlockDataMax = 190;      // last frame of a region: data + 9 <= 199
constexpr size_t kFullFrameData = 191;     // full frame: 200 bytes, core 195
constexpr size_t kDataFrameOverhead = 9;   // frame bytes besides the data of a write
constexpr size_t kFrameMax = kFullFrameData + kDataFrameOverhead;
constexpr uint16_t kReadBackAddress = 0xFFE0;
constexpr uint16_t kReadBackLen = 32;
// Bytes read per request when every written byte is compared: the reply
// (acknowledge, frame, 0x3A, the bytes) fills the receive buffer at most.
constexpr uint16_t kVerifyLen = 56;

// Reply lengths read: acknowledge byte and the reply frame.
constexpr size_t kMessageReplyLen = 8;
constexpr size_t kVersionReplyLen = 11;
constexpr size_t kReadBackReplyLen = 1 + kFrameOverhead + 1 + kReadBackLen;  // 39
constexpr size_t kVerifyReplyLen = 1 + kFrameOverhead + 1 + kVerifyLen;        // 63
static_assert(kVerifyReplyLen <= kRxBuffer, "a verify reply fits the receive buffer");
}  // namespace bsl

// Runs the whole update; 0 after a verified update (every byte written read
// back and compared), non-zero otherwise. The co-processor is reset and the
// UART released on every path after the loader was entered; a programming
// that fails leaves it erased, so the next wake finds no firmware and
// updates it again.
int32_t UpdateMsp(const MspSegment& code, const MspSegment& vectors);

// One request and its reply each; 0 on success.
int32_t BslSendPassword(const uint8_t* password, size_t length);
int32_t BslReadVersion();
// Cuts the region into frames of 191 bytes; the rest (at most 190) goes
// through BslWriteBlock.
int32_t BslWriteRegion(uint32_t address, uint32_t length, const uint8_t* bytes);
int32_t BslWriteBlock(uint32_t address, const uint8_t* bytes, size_t length);
// Reads 32 bytes at 0xFFE0, checks the reply (frame and CRC) and compares
// the bytes with what the vector segment puts there.
int32_t BslReadBack(const MspSegment& vectors);
// Reads the segment's memory back in requests of kVerifyLen bytes and
// compares every byte with the segment; 0 when all match.
int32_t BslVerifySegment(const MspSegment& segment);

// CRC-16 of the loader frames: polynomial 0x1021, start 0xFFFF, not
// reflected, no final complement.
uint16_t BslCrc16(const uint8_t* data, size_t length);

// Second-UART event handler; runs in interrupt context.
void MspUartEvent(uint32_t event);
