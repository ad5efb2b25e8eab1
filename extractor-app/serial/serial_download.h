// The service exchange on the console UART at the start of every run: a
// service tool can store one credential file in the file store or a whole
// update image in the staging area.
//
// The exchange logic reaches the line and the storage through a SerialLink,
// so it runs unchanged on the platform (serial_exchange() in
// serial_platform.cpp binds it to console UART 0 and the image store) and against scripted bytes in a test.
#pragma once

#include <cstdint>

#include "serial/serial_exchange.h"

// Bytes on the line.
constexpr uint8_t kSerialSync = 0x55;
constexpr uint8_t kSerialAck = 0x01;
constexpr uint8_t kSerialFail = 0xF1;

// Every receive of the exchange waits this long for the whole request.
constexpr uint32_t kSerialReceiveMs = 500;
// A block is 3 bytes the device does not look at, then the payload.
constexpr uint32_t kSerialBlockMax = 4096;
constexpr uint32_t kSerialBlockLead = 3;
// The largest image length the device takes; the staging area itself is
// smaller (0x1F0000), so the tail of a longer image fails to store.
constexpr uint32_t kSerialFirmwareMax = 0x200000;

// File store slots: file type N (1 to 4) goes to offset (N - 1) * 3500.
constexpr uint32_t kFileSlotSize = 3500;
constexpr uint8_t kFileTypeFirst = 1;
constexpr uint8_t kFileTypeLast = 4;

// Commands on the line (the first header byte).
constexpr uint8_t kSerialCommandFile = 1;
constexpr uint8_t kSerialCommandDiagnostic = 2;
constexpr uint8_t kSerialCommandStaticIp = 3;
constexpr uint8_t kSerialCommandFirmware = 4;

// Results of a receive, as the UART service gives them.
constexpr int32_t kSerialReceiveOk = 0;
constexpr int32_t kSerialReceiveTimeout = 2;

struct SerialLink {
  void* ctx;
  // Sends the bytes in order.
  void (*send)(void* ctx, const uint8_t* data, uint32_t len);
  // Waits at most timeout_ms for *count bytes; 0 when all came, otherwise a
  // failure (2: time-out) with *count set to what arrived.
  int32_t (*receive)(void* ctx, uint8_t* out, uint32_t* count, uint32_t timeout_ms);
  // Console text, as it stands.
  void (*print)(void* ctx, const char* text);
  // Writes into the file store at an offset; 0 on success.
  int32_t (*write_file)(void* ctx, const uint8_t* data, uint32_t offset, uint32_t len);
  // Writes a piece of the staged image at an offset; 0 on success,
  // otherwise *reason says why.
  int32_t (*write_image)(void* ctx, const uint8_t* data, uint32_t offset, uint32_t len,
                         const char** reason);
  // Takes the staged image once all its bytes are written: 0 when it is
  // complete and whole, otherwise *reason says why.
  int32_t (*finish_image)(void* ctx, const char** reason);
};

// Runs one exchange over the link: the prompt, the sync, one command.
ExchangeOutcome serial_exchange_on(const SerialLink& link);
