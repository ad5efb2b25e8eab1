// Console lines of the extractor: formatted straight onto UART 0.
#pragma once

void console_printf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
