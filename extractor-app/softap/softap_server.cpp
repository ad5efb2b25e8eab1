#include "softap/softap_server.h"

// The upload server is not in this image yet: it does not start, and the
// boot flow reports that and reboots.
ExtractorResult softap_server_start(NetInterface /*interface*/) { return RESULT_UNSUPPORTED; }
