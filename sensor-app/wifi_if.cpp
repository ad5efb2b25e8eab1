#include "wifi_if.h"

#include <cstring>

// The record decoder and the Wi-Fi stack are not part of this build yet: the
// configuration stays empty and every join fails as with no network in reach.

int32_t ReadWiFiCreds(NetworkConfig* config, const uint8_t* /*record*/, uint32_t /*length*/) {
  memset(config, 0, sizeof(*config));
  return -1;
}

int32_t JoinNetwork(const NetworkConfig* /*config*/) { return -2; }

int32_t LeaveNetwork() { return 0; }

void ReleaseWifiManager() {}
