/*
 * Formats console output in one shared buffer, g_line, and hands it to the board's console UART.
 * Each call formats, clamps the result to what was stored and, except in LogRaw, appends the line
 * end before Emit. Calls must not overlap, because the next one overwrites the same buffer.
 */
#include "app_log.h"

#include <cstdarg>
#include <cstdio>

namespace {

constexpr size_t kLineMax = 256;
char g_line[kLineMax];

// len is at most kLineMax - 1: Clamp and EndLine cut every line to the buffer.
void Emit(size_t len) {
  board::ConsoleWrite(reinterpret_cast<const uint8_t*>(g_line), len);
}

// vsnprintf reports the untruncated length: 300 with room 256 gives 255, and a negative result
// gives 0.
size_t Clamp(int n, size_t room) {
  if (n < 0) return 0;
  return static_cast<size_t>(n) < room ? static_cast<size_t>(n) : room - 1;
}

// Appends "\r\n" behind len bytes of g_line, cutting the text if needed.
size_t EndLine(size_t len) {
  // Leaves room for CR, LF and NUL: 255 becomes 253, so 255 bytes go out.
  if (len > kLineMax - 3) len = kLineMax - 3;
  g_line[len++] = '\r';
  g_line[len++] = '\n';
  g_line[len] = '\0';
  return len;
}

}  // namespace

void LogRaw(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  const int n = vsnprintf(g_line, kLineMax, fmt, args);
  va_end(args);
  Emit(Clamp(n, kLineMax));
}

void LogInfo(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  const int n = vsnprintf(g_line, kLineMax, fmt, args);
  va_end(args);
  Emit(EndLine(Clamp(n, kLineMax)));
}

void LogError(const char* module, int line, const char* fmt, ...) {
  size_t len = Clamp(snprintf(g_line, kLineMax, "ERROR: %s:%d:: ", module, line), kLineMax);
  va_list args;
  va_start(args, fmt);
  const int n = vsnprintf(g_line + len, kLineMax - len, fmt, args);
  va_end(args);
  len += Clamp(n, kLineMax - len);
  Emit(EndLine(len));
}

void LogResultCode(board::ResultCode rc) {
  LogInfo("Module: 0x%x, type: 0x%x, code: 0x%x ", static_cast<unsigned>(ResultModule(rc)),
          static_cast<unsigned>(ResultType(rc)), static_cast<unsigned>(ResultCodeField(rc)));
}
