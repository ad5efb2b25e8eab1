/*
 * Formats text into one static buffer and sends it to the console UART. Output longer than 255
 * characters is cut, and empty or failed formatting sends nothing.
 */
#include "console_print.h"

#include <cstdarg>
#include <cstdio>

#include "platform/platform.h"

namespace {
char g_line[256];
}  // namespace

void console_printf(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  const int n = vsnprintf(g_line, sizeof(g_line), fmt, args);
  va_end(args);
  if (n <= 0) return;
  const uint32_t len = static_cast<uint32_t>(n) < sizeof(g_line) ? static_cast<uint32_t>(n)
                                                                 : sizeof(g_line) - 1;
  platform_uart_transmit(kConsoleUart, reinterpret_cast<const uint8_t*>(g_line), len);
}
