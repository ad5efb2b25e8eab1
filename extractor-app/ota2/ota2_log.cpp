/*
 * Formats each message into one static line, stamped from the platform's millisecond clock, and
 * hands it to the installed sink; the next message overwrites that line, so a sink must copy what
 * it keeps.
 */
#include "ota2/ota2_log.h"

#include <cstdarg>
#include <cstdio>

#include "platform/platform.h"

namespace {
Ota2LogSink g_sink = nullptr;
char g_line[320];
}  // namespace

void ota2_log_init(Ota2LogSink sink) { g_sink = sink; }

void ota2_log(int level, const char* fmt, ...) {
  if (!g_sink) return;
  const uint32_t ms = platform_time_ms();
  const uint32_t s = ms / 1000;
  // For example, 90061001 ms prints as "0001 01:01:01.001 ".
  int n = snprintf(g_line, sizeof(g_line), "%04u %02u:%02u:%02u.%03u ",
                   static_cast<unsigned>(s / 86400), static_cast<unsigned>(s / 3600 % 24),
                   static_cast<unsigned>(s / 60 % 60), static_cast<unsigned>(s % 60),
                   static_cast<unsigned>(ms % 1000));
  if (n < 0) n = 0;
  va_list args;
  va_start(args, fmt);
  vsnprintf(g_line + n, sizeof(g_line) - static_cast<size_t>(n), fmt, args);
  va_end(args);
  g_sink(level, g_line);
}
