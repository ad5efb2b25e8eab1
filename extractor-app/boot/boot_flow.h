// The extractor's run from reset to reboot: banner, service exchange, boot
// record, dispatch (factory reset, staged update, SoftAP upgrade or nothing),
// the record written back, the next application selected, reboot.
#pragma once

#include "platform/platform.h"

// Started by the platform once its start-up is done; never returns.
[[noreturn]] void application_start();
