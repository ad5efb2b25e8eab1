// Host side of the soft access point: the extractor's TCP server socket is a
// real socket on the loopback interface, so a browser or a test on this
// machine can reach the upgrade server; nothing listens beyond the loopback.
// The device's own address (192.168.10.1:80) is only printed.
//
// The firmware's server thread runs on the host thread of the extractor's
// main thread: that thread only sleeps once the server is up, so the thread
// starts at its first sleep and keeps the host thread from then on.
#pragma once

#include <cstdint>

namespace sim {

// The loopback port the server socket listens on; 0 (the default) takes a
// free one. The port is printed on standard error when the server listens.
void SetHttpPort(uint16_t port);

// Called by the host backend's sleep: starts the thread the firmware created
// and that has not run yet. Returns only if there is none.
void RunCreatedThread();

}  // namespace sim
