#include "msp_if.h"

#include <cstring>

#include "app_log.h"
#include "board/board.h"
#include "gpio_if_sensor.h"
#include "i2c_if.h"

namespace {

constexpr const char kLogModule[] = "msp_if";
constexpr uint32_t kAddressLimit = 0x10000;  // addresses are 16-bit

const board::UartConfig kBslUart = {bsl::kTxPin, bsl::kRxPin,  bsl::kBaud,     8, 1,
                                    board::Parity::kEven, bsl::kRxBuffer};

// One update at a time; the event handler reaches the semaphore here.
struct Link {
  board::Semaphore done;
  uint8_t frame[bsl::kFrameMax];
  uint8_t reply[bsl::kRxBuffer];
};
Link g_link;

enum class Outcome { kReply, kWriteFailed, kReadFailed, kTimeout };

void PutLe16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

// Frames the core already at g_link.frame + 3; returns the frame length.
size_t FinishFrame(size_t core_len) {
  g_link.frame[0] = bsl::kFrameStart;
  PutLe16(&g_link.frame[1], static_cast<uint32_t>(core_len));
  PutLe16(&g_link.frame[3 + core_len], BslCrc16(&g_link.frame[3], core_len));
  return core_len + bsl::kFrameOverhead;
}

// Core of a data-block write: command, address (3 bytes, the third 0), data.
size_t DataFrame(uint32_t address, const uint8_t* bytes, size_t length) {
  uint8_t* core = &g_link.frame[3];
  core[0] = bsl::kCmdRxData;
  PutLe16(&core[1], address);
  core[3] = 0;
  memcpy(&core[4], bytes, length);
  return FinishFrame(length + 4);
}

// Sends the frame and waits for a reply of reply_len bytes: write, kick the
// watchdog, clear the reply buffer, start the read, wait.
Outcome Exchange(size_t frame_len, size_t reply_len, bool stop_on_write_failure) {
  const board::ResultCode write_rc = board::Uart2WriteAsync(g_link.frame, frame_len);
  if (write_rc != board::kOk) {
    LOG_ERROR("Error uart write: %d", static_cast<int>(write_rc));
    if (stop_on_write_failure) return Outcome::kWriteFailed;
  }
  board::WatchdogKick();
  memset(g_link.reply, 0, sizeof(g_link.reply));
  const board::ResultCode read_rc = board::Uart2ReadAsync(g_link.reply, reply_len);
  if (read_rc != board::kOk) {
    LOG_ERROR("Error uart read: %d", static_cast<int>(read_rc));
    return Outcome::kReadFailed;
  }
  if (board::SemaphoreTake(&g_link.done, bsl::kReplyWaitMs) != board::kOk) {
    LOG_ERROR("Uart receive timeout");
    return Outcome::kTimeout;
  }
  return Outcome::kReply;
}

uint32_t Le16(const uint8_t* p) { return p[0] | (uint32_t{p[1]} << 8); }

bool ReplyMessageIs(uint8_t message) {
  return g_link.reply[4] == bsl::kReplyMessage && g_link.reply[5] == message;
}

// The whole reply is this message: acknowledged, framed (start byte, core
// length 2, CRC of the core) and carrying 0x3B and the message byte.
bool ReplyIsMessage(uint8_t message) {
  const uint8_t* r = g_link.reply;
  return r[0] == bsl::kAckOk && r[1] == bsl::kFrameStart && Le16(&r[2]) == 2 &&
         ReplyMessageIs(message) && Le16(&r[6]) == BslCrc16(&r[4], 2);
}

// A data write was taken and programmed as sent: the loader answers 0x3B 0x00
// only after checking what it wrote (0x3B 0x01 when a bit would have had to
// go from 0 to 1).
bool WriteDone() { return ReplyIsMessage(bsl::kMsgDone); }

size_t PasswordFrame(const uint8_t* password) {
  g_link.frame[3] = bsl::kCmdRxPassword;
  memcpy(&g_link.frame[4], password, bsl::kPasswordLen);
  return FinishFrame(bsl::kPasswordLen + 1);
}

// What the image puts at an address of the vector area; the segment may
// leave its start erased.
uint8_t VectorByte(const MspSegment& vectors, uint32_t address) {
  const uint32_t offset = address - vectors.address;
  return address >= vectors.address && offset < vectors.length ? vectors.data[offset] : 0xFF;
}

// Leaves the co-processor erased after a failed programming, so that it
// holds no part of an image it could start from and the version check of
// the next power-on finds no firmware and updates it again. A password no
// vector table holds makes the loader erase its whole memory.
void EraseAfterFailure() {
  uint8_t wrong[bsl::kPasswordLen];
  memset(wrong, 0x00, sizeof(wrong));
  LogInfo("Erasing msp");
  if (Exchange(PasswordFrame(wrong), bsl::kMessageReplyLen, true) != Outcome::kReply ||
      !ReplyIsMessage(bsl::kMsgWrongPassword)) {
    LOG_ERROR("Could not erase msp");
  }
}

// The vectors, the code, every byte of both read back, then the read-back of
// the reset vector's area.
int32_t WriteImage(const MspSegment& code, const MspSegment& vectors) {
  if (BslWriteRegion(vectors.address, static_cast<uint32_t>(vectors.length), vectors.data) != 0) {
    LOG_ERROR("writing interrupt vector");
    LOG_ERROR("Could not write code");
    return -1;
  }
  board::DelayMs(bsl::kAfterRegionMs);
  if (BslWriteRegion(code.address, static_cast<uint32_t>(code.length), code.data) != 0) {
    LOG_ERROR("writing code");
    LOG_ERROR("Could not write code");
    return -1;
  }
  board::DelayMs(bsl::kAfterRegionMs);
  // The loader's "done" says a write was taken; only what the memory holds
  // says it was programmed.
  if (BslVerifySegment(vectors) != 0 || BslVerifySegment(code) != 0) return -1;
  return BslReadBack(vectors);
}

// The update once the loader runs: password, version, vectors, code, read-back.
int32_t Program(const MspSegment& code, const MspSegment& vectors) {
  uint8_t erased_password[bsl::kPasswordLen];
  memset(erased_password, 0xFF, sizeof(erased_password));
  LogInfo("WritePasswordDefault");
  if (BslSendPassword(erased_password, sizeof(erased_password)) != 0) {
    // A co-processor with firmware refuses the first attempt and erases
    // itself; the second one then opens the loader.
    LogInfo("WritePasswordDefault");
    if (BslSendPassword(erased_password, sizeof(erased_password)) != 0) {
      LOG_ERROR("Default password failed");
      return -1;
    }
  }
  LogInfo("Read version");
  if (BslReadVersion() != 0) {
    LOG_ERROR("Could not read bsl version");
    return -1;
  }
  LogInfo("Write code");
  const int32_t rc = WriteImage(code, vectors);
  if (rc != 0) EraseAfterFailure();
  return rc;
}

}  // namespace

uint16_t BslCrc16(const uint8_t* data, size_t length) {
  uint16_t crc = 0xFFFF;
  for (size_t i = 0; i < length; ++i) {
    crc = static_cast<uint16_t>(crc ^ (uint16_t{data[i]} << 8));
    for (int bit = 0; bit < 8; ++bit)
      crc = static_cast<uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
  }
  return crc;
}

void MspUartEvent(uint32_t event) {
  if (event & board::kUartEventTxError) {
    LOG_ERROR("Error uart tx");
  } else if (event & board::kUartEventRxDone) {
    board::SemaphoreGive(&g_link.done);
  } else if (event & (board::kUartEventTxDone | bsl::kEventTxFifo)) {
    // A frame longer than the transmit FIFO has gone out, or the FIFO has
    // room again: the reply is still to come, so nothing to do.
  } else {
    LOG_ERROR("Unhandled uart error: %d", static_cast<int>(event));
  }
}

int32_t BslSendPassword(const uint8_t* password, size_t length) {
  if (length != bsl::kPasswordLen) {
    LOG_ERROR("Password is incorrect size: 0x%x", static_cast<unsigned>(length));
    return -1;
  }
  switch (Exchange(PasswordFrame(password), bsl::kMessageReplyLen, true)) {
    case Outcome::kWriteFailed:
      LOG_ERROR("Could not send");
      return -1;
    case Outcome::kReadFailed:
    case Outcome::kTimeout:
      LOG_ERROR("Password was not sent correctly");
      return -1;
    case Outcome::kReply:
      break;
  }
  if (g_link.reply[0] != bsl::kAckOk) {
    LOG_ERROR("Password was not sent correctly");
    return -1;
  }
  if (ReplyMessageIs(bsl::kMsgWrongPassword)) {
    LOG_ERROR("Wrong password");
    return -1;
  }
  LogInfo("Password was sent OK");
  return 0;
}

int32_t BslReadVersion() {
  g_link.frame[3] = bsl::kCmdTxVersion;
  if (Exchange(FinishFrame(1), bsl::kVersionReplyLen, false) != Outcome::kReply ||
      g_link.reply[0] != bsl::kAckOk) {
    LOG_ERROR("Could not read BSL version info");
    return -1;
  }
  if (ReplyMessageIs(bsl::kMsgLocked)) {
    LOG_ERROR("Must send password correctly before");
    return -1;
  }
  return 0;
}

int32_t BslWriteBlock(uint32_t address, const uint8_t* bytes, size_t length) {
  if (length > bsl::kBlockDataMax || address + length > kAddressLimit) {
    LOG_ERROR("Block of %lu bytes at 0x%lx does not fit a frame",
              static_cast<unsigned long>(length), static_cast<unsigned long>(address));
    return -1;
  }
  if (Exchange(DataFrame(address, bytes, length), bsl::kMessageReplyLen, false) != Outcome::kReply)
    return -1;
  return WriteDone() ? 0 : -1;
}

int32_t BslWriteRegion(uint32_t address, uint32_t length, const uint8_t* bytes) {
  if (address + length > kAddressLimit || (length > 0 && bytes == nullptr)) {
    LOG_ERROR("Region of %lu bytes at 0x%lx is outside the co-processor's memory",
              static_cast<unsigned long>(length), static_cast<unsigned long>(address));
    return -1;
  }
  uint32_t remaining = length;
  while (remaining > 0) {
    if (remaining <= bsl::kBlockDataMax) {
      if (BslWriteBlock(address, bytes, remaining) != 0) {
        LOG_ERROR("writing chunk at %lu with %lu", static_cast<unsigned long>(address),
                  static_cast<unsigned long>(remaining));
        return -1;
      }
      return 0;
    }
    const size_t frame_len = DataFrame(address, bytes, bsl::kFullFrameData);
    if (Exchange(frame_len, bsl::kMessageReplyLen, false) != Outcome::kReply || !WriteDone()) {
      LOG_ERROR("writing chunk at %lu with %d", static_cast<unsigned long>(address),
                static_cast<int>(frame_len));
      return -1;
    }
    address += bsl::kFullFrameData;
    bytes += bsl::kFullFrameData;
    remaining -= bsl::kFullFrameData;
  }
  return 0;
}

namespace {

// Reads length bytes of memory at address; their start in the reply
// buffer, or null (with the reason logged) when the reply is not the whole
// and intact answer to this request.
const uint8_t* ReadMemory(uint32_t address, uint16_t length) {
  uint8_t* core = &g_link.frame[3];
  core[0] = bsl::kCmdTxData;
  PutLe16(&core[1], address);
  core[3] = 0;
  PutLe16(&core[4], length);
  // A failed or missing reply leaves zeros in the buffer, which fail below.
  Exchange(FinishFrame(6), 1 + bsl::kFrameOverhead + 1 + length, false);
  const uint8_t* reply = g_link.reply;
  // Acknowledge, start byte, core length, 0x3A: the reply to this request.
  const uint8_t header[] = {bsl::kAckOk, bsl::kFrameStart, static_cast<uint8_t>(1 + length),
                            static_cast<uint8_t>((1 + length) >> 8), bsl::kReplyData};
  size_t bad = 0;
  while (bad < sizeof(header) && reply[bad] == header[bad]) ++bad;
  if (bad < sizeof(header)) {
    LOG_ERROR("HEADER is incorrect: 0x%x", reply[bad]);
    return nullptr;
  }
  const uint8_t* data = &reply[sizeof(header)];
  const uint16_t computed = BslCrc16(&reply[4], 1 + length);
  const uint16_t received = static_cast<uint16_t>(Le16(&data[length]));
  if (computed != received) {
    LOG_ERROR("Checksum is incorrect: 0x%x != 0x%x", received, computed);
    return nullptr;
  }
  return data;
}

}  // namespace

int32_t BslVerifySegment(const MspSegment& segment) {
  if (segment.address + segment.length > kAddressLimit ||
      (segment.length > 0 && segment.data == nullptr)) {
    LOG_ERROR("Region of %lu bytes at 0x%lx is outside the co-processor's memory",
              static_cast<unsigned long>(segment.length),
              static_cast<unsigned long>(segment.address));
    return -1;
  }
  for (size_t done = 0; done < segment.length;) {
    const size_t left = segment.length - done;
    const uint16_t n = static_cast<uint16_t>(left < bsl::kVerifyLen ? left : bsl::kVerifyLen);
    const uint32_t address = segment.address + static_cast<uint32_t>(done);
    const uint8_t* data = ReadMemory(address, n);
    if (data == nullptr) {
      LOG_ERROR("Could not read msp memory");
      return -1;
    }
    for (uint16_t i = 0; i < n; ++i) {
      if (data[i] != segment.data[done + i]) {
        LOG_ERROR("Memory at 0x%lx differs from the image", static_cast<unsigned long>(address + i));
        LOG_ERROR("Could not read msp memory");
        return -1;
      }
    }
    done += n;
  }
  return 0;
}

int32_t BslReadBack(const MspSegment& vectors) {
  const uint8_t* data = ReadMemory(bsl::kReadBackAddress, bsl::kReadBackLen);
  if (data != nullptr) {
    uint32_t i = 0;
    while (i < bsl::kReadBackLen && data[i] == VectorByte(vectors, bsl::kReadBackAddress + i)) ++i;
    if (i == bsl::kReadBackLen) {
      LogInfo("Wrote msp successfully");
      return 0;
    }
    LOG_ERROR("Memory at 0x%lx differs from the image",
              static_cast<unsigned long>(bsl::kReadBackAddress + i));
  }
  LOG_ERROR("Could not read msp memory");
  return -1;
}

int32_t UpdateMsp(const MspSegment& code, const MspSegment& vectors) {
  const board::ResultCode init_rc = board::Uart2Init(kBslUart);
  if (init_rc != board::kOk) {
    LOG_ERROR("uart init: %ld", static_cast<long>(init_rc));
    LOG_ERROR("Aborting MSP update");
    return static_cast<int32_t>(init_rc);
  }
  board::ResultCode rc = board::Uart2SetBaud(bsl::kBaud);
  if (rc != board::kOk) {
    LOG_ERROR("Error uart set baud: %ld", static_cast<long>(rc));
  } else {
    rc = board::Uart2SetEventHandler(MspUartEvent, bsl::kEventMask, bsl::kIrqPriority);
    if (rc == board::kOk) rc = board::SemaphoreCreate(&g_link.done);
    if (rc != board::kOk) LOG_ERROR("Could not set up uart events: %ld", static_cast<long>(rc));
  }
  if (rc != board::kOk) {
    // Nothing was sent yet: the co-processor still runs its firmware.
    LOG_ERROR("Aborting MSP update");
    board::Uart2Release();
    return static_cast<int32_t>(rc);
  }

  LogInfo("Updating msp to %d.%d.%d.%d", kMspImageVersion[0], kMspImageVersion[1],
          kMspImageVersion[2], kMspImageVersion[3]);
  EnterBsl();
  board::DelayMs(bsl::kAfterEntryMs);
  const int32_t result = Program(code, vectors);
  if (result != 0) LOG_ERROR("MSP update failed");

  // Whatever happened, the co-processor leaves its loader and runs what it
  // now holds.
  ResetMsp();
  board::Uart2Release();
  board::SemaphoreDelete(&g_link.done);
  board::DelayMs(bsl::kAfterReleaseMs);
  ResetI2c();
  board::DelayMs(bsl::kAfterI2cResetMs);
  ShowVoltageOnLeds();
  return result;
}
