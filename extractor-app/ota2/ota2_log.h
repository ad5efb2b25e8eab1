// The update library's diagnostic channel: leveled lines with a time stamp.
// It stays silent until a sink is installed, and the extractor installs
// none; the operations behave the same either way.
#pragma once

#include <cstdint>

constexpr int kOta2LogError = 1;
constexpr int kOta2LogDebug = 5;

using Ota2LogSink = void (*)(int level, const char* line);
void ota2_log_init(Ota2LogSink sink);
void ota2_log(int level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
