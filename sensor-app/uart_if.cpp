#include "uart_if.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "app_log.h"
#include "board/board.h"
#include "i2c_if.h"
#include "wifi_if.h"

namespace {

constexpr const char kLogModule[] = "uart_if";

// The receive area of the file block; static, the task stack is small.
uint8_t g_block[svc::kBlockMax];

struct Exchange {
  char message[svc::kMessageLen];
};

void SetMessage(Exchange* x, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void SetMessage(Exchange* x, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  vsnprintf(x->message, sizeof(x->message), fmt, args);
  va_end(args);
}

// A failed write to the console cannot be reported on the console either;
// the tool then times out waiting for the byte.
void SendByte(uint8_t byte) { board::ConsoleWrite(&byte, 1); }

// Non-blocking read of at most max bytes; *got is the number copied.
board::ResultCode ReadUpTo(uint8_t* out, size_t max, size_t* got) {
  *got = max;
  const board::ResultCode rc = board::ConsoleRead(out, got);
  if (rc != board::kOk) *got = 0;
  return rc;
}

// The received bytes as text for a log line: up to the first zero byte, at
// most max characters, anything unprintable shown as '.' so that no byte of
// the line can pass for a reply byte.
void Printable(const uint8_t* bytes, size_t max, char* out) {
  size_t i = 0;
  for (; i < max && bytes[i] != 0; ++i)
    out[i] = (bytes[i] >= 0x20 && bytes[i] < 0x7F) ? static_cast<char>(bytes[i]) : '.';
  out[i] = '\0';
}

// Command 1: file header, then the block with the record, written to the tag.
int32_t ReceiveFile(Exchange* x) {
  board::DelayMs(svc::kFileHeaderWaitMs);
  memset(g_block, 0, sizeof(g_block));
  size_t got = 0;
  const board::ResultCode header_rc = ReadUpTo(g_block, svc::kFileHeaderLen, &got);
  if (header_rc != board::kOk) {
    SetMessage(x, "No file header: %ld", static_cast<long>(header_rc));
    return static_cast<int32_t>(header_rc);
  }
  if (g_block[0] != svc::kFileTypeNetworkRecord) {
    char text[24];
    Printable(g_block + 1, 23, text);
    SetMessage(x, "bad filetype: %.*s", 23, text);
    return -2;
  }
  const uint32_t length = (uint32_t{g_block[1]} << 8) | g_block[2];

  SendByte(svc::kAck);
  const uint32_t expected =
      length + svc::kBlockPrefixLen < svc::kBlockMax ? length + svc::kBlockPrefixLen : svc::kBlockMax;
  board::DelayMs(svc::kBlockWaitMs);
  memset(g_block, 0, sizeof(g_block));
  const board::ResultCode block_rc = ReadUpTo(g_block, expected, &got);
  if (block_rc != board::kOk) {
    SetMessage(x, "Could not read uart %ld", static_cast<long>(block_rc));
    return static_cast<int32_t>(block_rc);
  }
  const long received = static_cast<long>(got);
  if (received - static_cast<long>(svc::kBlockPrefixLen) != static_cast<long>(length)) {
    SetMessage(x, "unexpected size %ld != %lu", received, static_cast<unsigned long>(length));
    return 0;
  }
  // Only a record the session could use goes to the tag: one that does not
  // decode would leave the device on the built-in network for good.
  if (CheckRecord(g_block + svc::kBlockPrefixLen, length) != 0) {
    SetMessage(x, "Not a valid network record");
    return -1;
  }
  if (WriteNfcBlocks(g_block + svc::kBlockPrefixLen, i2c::kNfcRecordBlock, length) != 0) {
    SetMessage(x, "Could not write nfc");
    return -1;
  }
  SendByte(svc::kAck);
  SetMessage(x, "File has been correctly written (size %u)", static_cast<unsigned>(length));
  return 1;
}

int32_t Serve(Exchange* x) {
  uint8_t header[svc::kHeaderLen] = {};
  const board::ResultCode sync_rc = board::ConsoleGetByte(&header[0], svc::kSyncWaitMs);
  if (sync_rc != board::kOk) {
    SetMessage(x, "No sync: %ld", static_cast<long>(sync_rc));
    return 0;
  }
  if (header[0] != svc::kSync) {
    SetMessage(x, "bad character: %d (%ld)", header[0], static_cast<long>(sync_rc));
    return -1;
  }

  SendByte(svc::kAck);
  board::DelayMs(svc::kHeaderWaitMs);
  // Nothing arrived: the first position still holds the sync.
  size_t got = 0;
  const board::ResultCode first_rc = ReadUpTo(&header[0], 1, &got);
  if (first_rc != board::kOk) {
    SetMessage(x, "Could not read: %ld", static_cast<long>(first_rc));
    return static_cast<int32_t>(first_rc);
  }
  size_t header_len = 0;
  board::ResultCode rest_rc = board::kOk;
  if (header[0] == svc::kSync) {
    rest_rc = ReadUpTo(&header[0], svc::kHeaderLen, &header_len);  // a repeated sync
  } else {
    rest_rc = ReadUpTo(&header[1], svc::kHeaderLen - 1, &got);
    header_len = 1 + got;
  }
  if (rest_rc != board::kOk) {
    SetMessage(x, "No header: %ld", static_cast<long>(rest_rc));
    return static_cast<int32_t>(rest_rc);
  }

  switch (header[0]) {
    case svc::kCmdFileDownload:
      return ReceiveFile(x);
    case svc::kCmdNetworkDiagnostic:
      SendByte(svc::kAck);
      SetMessage(x, "Network diagnostic activated");
      return 0;
    case svc::kCmdStaticIp:
      SetMessage(x, "static ip not yet supported");
      return -1;
    case svc::kCmdNoOperation:
      return 0;
    default:
      SetMessage(x, "bad command: 0x%x 0x%x 0x%x 0x%x (%d)", header[0], header[1], header[2],
                 header[3], static_cast<int>(header_len));
      return -1;
  }
}

}  // namespace

int32_t SerialConfigDownload() {
  Exchange x;
  SetMessage(&x, "NoError");
  LogInfo("Sync Modus");
  board::WatchdogKick();
  const int32_t status = Serve(&x);
  if (status < 0) {
    SendByte(svc::kFail);
    LOG_ERROR("%s", x.message);
  } else {
    LogInfo("%s", x.message);
  }
  board::WatchdogKick();
  return status;
}
