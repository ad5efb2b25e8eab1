// The per-wake server session and the presence-event read.
#pragma once

#include <cstdint>

#include "app_types.h"

// Runs the session; 0 on success, -2 when the Wi-Fi join failed, otherwise
// the failing step's result.
int32_t RunServerSession(uint32_t t0_ms, ActionPlan* plan, PresenceEvent presence,
                         const DeviceSerial& serial, uint32_t reset_cause, uint8_t backoff);

// Reads the presence flag and the time of its change; 0 or -1.
int32_t ReadPresenceEvent(PresenceEvent* event);
