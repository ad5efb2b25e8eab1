// Do-nothing backend of the sensor-app's Wi-Fi seam (board/wifi.h) for the
// target build: the station never finds a network, so every join fails at
// once; the rest succeeds and moves nothing. The chip maker's Wi-Fi stack
// takes this place on the chip.
#include "board/wifi.h"

namespace board {

ResultCode WifiStationInit() { return kOk; }
ResultCode WifiAssociatedSsid(char out[kSsidMax + 1]) {
  out[0] = '\0';
  return kWifiNotAssociated;
}
ResultCode WifiJoinScan(const WifiJoinRequest&) { return kWifiNetworkNotFound; }
ResultCode WifiJoinDirect(const WifiJoinRequest&, const uint8_t[6], uint8_t) {
  return kWifiNetworkNotFound;
}
ResultCode WifiDhcpStart() { return kOk; }
ResultCode WifiDhcpConfirm(const DhcpLease&) { return kOk; }
ResultCode WifiDhcpLease(DhcpLease* lease) {
  *lease = {};
  return kWifiNoAddress;
}
ResultCode WifiAddress(uint32_t* ipv4) {
  *ipv4 = 0;
  return kWifiNoAddress;
}
ResultCode WifiGetApInfo(WifiApInfo* info) {
  *info = {};
  return kWifiNotAssociated;
}
ResultCode WifiGetMac(uint8_t mac[6]) {
  for (int i = 0; i < 6; ++i) mac[i] = 0;
  return kOk;
}
ResultCode WifiDisconnect() { return kOk; }
ResultCode WifiRelease() { return kOk; }

ResultCode SupplicantCreate(const EnterpriseParams*, SupplicantInstance* out) {
  out->id = 0;
  return kOk;
}
ResultCode SupplicantStart(SupplicantInstance) { return kOk; }
ResultCode SupplicantLeave(SupplicantInstance) { return kOk; }
ResultCode SupplicantDelete(SupplicantInstance) { return kOk; }

const uint8_t* ProvisionedMemory(uint32_t, uint32_t) { return nullptr; }

}  // namespace board
