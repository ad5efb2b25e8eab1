#include "serial_download.h"

#include <cstdio>
#include <cstring>

namespace {

// Room for the longest message with the longest numbers it can carry.
constexpr size_t kMessageMax = 128;

// One block at a time; the exchange is not re-entrant.
uint8_t g_block[kSerialBlockMax];

struct Exchange {
  const SerialLink& link;
  char message[kMessageMax];
  uint8_t command;
  bool tool_answered;
  bool file_stored;
};

void Send(Exchange& ex, uint8_t byte) { ex.link.send(ex.link.ctx, &byte, 1); }

// Replaces the message; it is printed when the exchange ends.
void SetMessage(Exchange& ex, const char* text) {
  snprintf(ex.message, sizeof ex.message, "%s", text);
}
template <typename... Args>
void SetMessage(Exchange& ex, const char* fmt, Args... args) {
  snprintf(ex.message, sizeof ex.message, fmt, args...);
}

int32_t Receive(Exchange& ex, uint8_t* out, uint32_t count) {
  uint32_t got = count;
  return ex.link.receive(ex.link.ctx, out, &got, kSerialReceiveMs);
}

uint32_t BlockPayload(uint32_t remaining) {
  const uint32_t room = kSerialBlockMax - kSerialBlockLead;
  return remaining < room ? remaining : room;
}

enum class Blocks : uint8_t { kAllStored, kReceiveFailed, kWriteFailed };

// Receives and stores blocks until `length` payload bytes are in at `base`,
// or a receive or a write fails; a failure sets the message, and *code is
// the failed receive's or write's result.
Blocks ReceiveBlocks(Exchange& ex, uint32_t length, uint32_t base, bool to_file,
                     uint32_t* stored, int32_t* code) {
  *stored = 0;
  while (*stored < length) {
    const uint32_t payload = BlockPayload(length - *stored);
    uint32_t got = payload + kSerialBlockLead;
    *code = ex.link.receive(ex.link.ctx, g_block, &got, kSerialReceiveMs);
    if (*code != kSerialReceiveOk) {
      SetMessage(ex, "Could not read uart %d", static_cast<int>(*code));
      return Blocks::kReceiveFailed;
    }
    const uint8_t* data = g_block + kSerialBlockLead;
    const char* reason = nullptr;
    *code = to_file ? ex.link.write_file(ex.link.ctx, data, base + *stored, payload)
                    : ex.link.write_image(ex.link.ctx, data, base + *stored, payload, &reason);
    if (*code != 0) {
      // The line after the failure byte, which the tool shows: an image's
      // refusal names the device's reason.
      if (reason != nullptr) {
        SetMessage(ex, "Write error %d (%ld) %ld: %s", static_cast<int>(*code),
                   static_cast<long>(length), static_cast<long>(base), reason);
      } else {
        SetMessage(ex, "Write error %d (%ld) %ld", static_cast<int>(*code),
                   static_cast<long>(length), static_cast<long>(base));
      }
      return Blocks::kWriteFailed;
    }
    *stored += payload;
    Send(ex, kSerialAck);
  }
  return Blocks::kAllStored;
}

int32_t FileDownload(Exchange& ex) {
  uint8_t head[3];
  const int32_t rc = Receive(ex, head, sizeof head);
  if (rc != kSerialReceiveOk) {
    SetMessage(ex, "No file header: %d", static_cast<int>(rc));
    return rc;
  }
  const uint8_t type = head[0];
  const uint32_t length = static_cast<uint32_t>(head[1]) << 8 | head[2];
  if (type < kFileTypeFirst || type > kFileTypeLast) {
    SetMessage(ex, "bad file type: %d", type);
    return -2;
  }
  // A longer file would run into the next slot; refuse it before writing.
  if (length > kFileSlotSize) {
    SetMessage(ex, "file too long: %lu > %lu", static_cast<unsigned long>(length),
               static_cast<unsigned long>(kFileSlotSize));
    return -2;
  }
  const uint32_t slot = (type - kFileTypeFirst) * kFileSlotSize;
  Send(ex, kSerialAck);
  uint32_t stored = 0;
  int32_t code = 0;
  switch (ReceiveBlocks(ex, length, slot, true, &stored, &code)) {
    case Blocks::kWriteFailed: return -1;
    case Blocks::kReceiveFailed: return 0;  // the boot record is still processed
    case Blocks::kAllStored: break;
  }
  if (stored == 0) return 0;
  ex.file_stored = true;
  if (type == kFileTypeFirst) return static_cast<int32_t>(stored);
  ex.command = kExchangeFileStored;
  Send(ex, kSerialAck);
  SetMessage(ex, "File has been correctly written (size %ld)", static_cast<long>(stored));
  return 1;
}

int32_t FirmwareDownload(Exchange& ex) {
  ex.command = kExchangeFirmwareStored;
  uint8_t head[4];
  const int32_t rc = Receive(ex, head, sizeof head);
  if (rc != kSerialReceiveOk) {
    SetMessage(ex, "No firmware length: %d", static_cast<int>(rc));
    return rc;
  }
  const uint32_t length = static_cast<uint32_t>(head[0]) << 24 |
                          static_cast<uint32_t>(head[1]) << 16 |
                          static_cast<uint32_t>(head[2]) << 8 | head[3];
  // An empty download would leave the command byte at 4 with nothing new
  // staged, and the boot flow would extract whatever the area held before.
  if (length == 0 || length > kSerialFirmwareMax) {
    SetMessage(ex, "bad fw len: %lu", static_cast<unsigned long>(length));
    return -2;
  }
  Send(ex, kSerialAck);
  uint32_t stored = 0;
  int32_t code = 0;
  switch (ReceiveBlocks(ex, length, 0, false, &stored, &code)) {
    case Blocks::kWriteFailed: return -1;
    case Blocks::kReceiveFailed: return code;
    case Blocks::kAllStored: break;
  }
  // All the bytes the tool announced are in; the image is taken only when
  // they are the whole image and it checks whole.
  const char* reason = "the image was not taken";
  if (ex.link.finish_image(ex.link.ctx, &reason) != 0) {
    SetMessage(ex, "Transfer failed: %s", reason);
    return -1;
  }
  Send(ex, kSerialAck);
  SetMessage(ex, "File has been correctly written (size %ld, expected: %ld)",
             static_cast<long>(stored), static_cast<long>(length));
  return 0;
}

int32_t Run(Exchange& ex) {
  ex.link.print(ex.link.ctx, "0\r\n");
  ex.link.send(ex.link.ctx, reinterpret_cast<const uint8_t*>("Sync\n"), 5);

  uint8_t sync = 0;
  uint32_t got = 1;
  const int32_t rc = ex.link.receive(ex.link.ctx, &sync, &got, kSerialReceiveMs);
  if (rc == kSerialReceiveTimeout) {
    ex.tool_answered = false;
    SetMessage(ex, "No sync");
    return rc;
  }
  if (rc != kSerialReceiveOk) {
    SetMessage(ex, "Sync error: %d", static_cast<int>(rc));
    return rc;
  }
  if (sync != kSerialSync) {
    SetMessage(ex, "bad character: %d, len:%ld ret:%d", sync, static_cast<long>(got), 0);
    return -1;
  }
  Send(ex, kSerialAck);

  uint8_t header[4];
  const int32_t hr = Receive(ex, header, sizeof header);
  if (hr != kSerialReceiveOk) {
    SetMessage(ex, "No header: %d", static_cast<int>(hr));
    return hr;
  }
  switch (header[0]) {
    case kSerialCommandFile:
      return FileDownload(ex);
    case kSerialCommandDiagnostic:
      Send(ex, kSerialAck);
      ex.command = kExchangeNetworkDiagnostic;
      SetMessage(ex, "Network diagnostic activated");
      return 0;
    case kSerialCommandStaticIp:
      SetMessage(ex, "static ip not yet supported");
      return -1;
    case kSerialCommandFirmware:
      return FirmwareDownload(ex);
    default:
      SetMessage(ex, "bad command: %d", header[0]);
      return -1;
  }
}

}  // namespace

ExchangeOutcome serial_exchange_on(const SerialLink& link) {
  Exchange ex{link, "NoError", kExchangeNothing, true, false};
  const int32_t result = Run(ex);
  if (result < 0) {
    Send(ex, kSerialFail);
    ex.command = kExchangeNothing;
  }
  link.print(link.ctx, ex.message);
  if (result <= 0) link.print(link.ctx, "\r\n");
  return ExchangeOutcome{result, ex.command, ex.tool_answered, ex.file_stored};
}
