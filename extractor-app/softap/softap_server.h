// The SoftAP upgrade server: a web page on the soft-AP interface through
// which an update image is uploaded into the staging area.
#pragma once

#include "platform/platform.h"

// Starts the server on the interface; RESULT_OK once its thread runs.
ExtractorResult softap_server_start(NetInterface interface);
