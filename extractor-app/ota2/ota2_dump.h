// Dumps of OTA2 headers to the diagnostic log channel.
#pragma once

#include "ota2/ota2_format.h"

// Logs the header (diagnostic channel) under the title.
void ota2_dump_header(const Ota2ImageHeader& h, const char* title);
void ota2_dump_component(const Ota2ComponentHeader& c);
