// Service serial link on the console UART: configuration download at power-on.
// A service tool that answers the sync within the listening window can write
// a network configuration record into the tag; a few other commands are only
// acknowledged or refused. Reply bytes travel between the log lines.
#pragma once

#include <cstdint>

namespace svc {
constexpr uint32_t kSyncWaitMs = 500;
constexpr uint32_t kHeaderWaitMs = 50;
constexpr uint32_t kFileHeaderWaitMs = 10;
constexpr uint32_t kBlockWaitMs = 50;

constexpr uint8_t kSync = 0x55;
constexpr uint8_t kAck = 0x01;
constexpr uint8_t kFail = 0xF1;

constexpr uint8_t kCmdFileDownload = 1;
constexpr uint8_t kCmdNetworkDiagnostic = 2;
constexpr uint8_t kCmdStaticIp = 3;
constexpr uint8_t kCmdNoOperation = 5;
constexpr uint8_t kFileTypeNetworkRecord = 5;

constexpr uint32_t kHeaderLen = 4;      // command and three parameter bytes
constexpr uint32_t kFileHeaderLen = 3;  // type and big-endian length
constexpr uint32_t kBlockPrefixLen = 3; // leads the record, not interpreted
constexpr uint32_t kBlockMax = 4096;    // receive area of the file block
constexpr uint32_t kMessageLen = 60;
}  // namespace svc

// Listens briefly for a service tool and serves one exchange. Negative on a
// protocol failure (answered with the failure byte), 1 after a record was
// written, 0 or a positive platform result code otherwise.
int32_t SerialConfigDownload();
