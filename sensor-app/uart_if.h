// Service serial link on the console UART: configuration download at power-on.
#pragma once

#include <cstdint>

constexpr uint32_t kSerialHostWaitMs = 500;

// Listens briefly for a service tool; negative on a protocol failure.
int32_t SerialConfigDownload();
