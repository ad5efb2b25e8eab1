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
#include <vector>

namespace sim {

// The loopback port the server socket listens on; 0 (the default) takes a
// free one. The port is printed on standard error when the server listens.
void SetHttpPort(uint16_t port);

// Instead of real sockets, an upgrade page in a browser is stood in for:
// once the server listens it uploads the file as the page does (a chunk of
// 1024 bytes per connection at the position the device answered, until the
// device answers the file's size or something that is not a position), all
// in virtual time. When the page has nothing more to send, nobody else comes
// and the run ends there (halted). Null: real sockets.
void SetVirtualPage(const std::vector<uint8_t>* file);

// Called by the host backend's sleep: starts the thread the firmware created
// and that has not run yet. Returns only if there is none.
void RunCreatedThread();

}  // namespace sim
