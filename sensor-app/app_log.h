// Console output of the sensor-app: information lines, the error-report form
// and the split of a platform result code. Every module prints through these.
#pragma once

#include <cstdint>

#include "board/board.h"

// Writes the formatted text as it stands.
void LogRaw(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Writes the formatted text followed by "\r\n".
void LogInfo(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Writes "ERROR: <module>:<line>:: " and the formatted message, then "\r\n".
void LogError(const char* module, int line, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));
// Writes "Module: 0x%x, type: 0x%x, code: 0x%x " with the fields of rc.
void LogResultCode(board::ResultCode rc);

constexpr uint32_t ResultModule(board::ResultCode rc) { return rc >> 18; }
constexpr uint32_t ResultType(board::ResultCode rc) { return (rc >> 16) & 0x3u; }
constexpr uint32_t ResultCodeField(board::ResultCode rc) { return rc & 0xFFFFu; }

// Each source file defines kLogModule, the name its error lines carry.
#define LOG_ERROR(...) LogError(kLogModule, __LINE__, __VA_ARGS__)
