// Wi-Fi services of the board seam: the connection manager of the Wi-Fi
// stack (station join, access-point information, MAC address, DHCP), the
// enterprise supplicant, and the read-only memory that holds the provisioned
// credentials. A backend chosen at build time implements them (the host
// backend lives in sim/sensor/backend and joins simulated access points).
#pragma once

#include <cstddef>
#include <cstdint>

#include "board/board.h"

namespace board {

// --- connection manager --------------------------------------------------------

// Security codes of a station join.
constexpr uint32_t kSecurityOpen = 0;
constexpr uint32_t kSecurityWpa2Personal = 0x00400006;    // WPA2, AES or TKIP
constexpr uint32_t kSecurityWpa2Enterprise = 0x02400006;  // WPA2 enterprise, AES or TKIP

constexpr size_t kSsidMax = 32;
constexpr size_t kPassphraseMax = 64;

// One station join: no static address, any band. The texts are not
// NUL-terminated; their lengths say how much is set.
struct WifiJoinRequest {
  uint8_t ssid_len;
  char ssid[kSsidMax];
  uint8_t passphrase_len;
  char passphrase[kPassphraseMax];
  uint32_t security;
};

struct WifiApInfo {
  uint8_t bssid[6];
  int16_t rssi;  // dBm
  uint8_t channel;
};

// Results of the Wi-Fi stack the firmware meets.
constexpr ResultCode kRtosTimeout = 0x060E0000;  // no answer in time
constexpr ResultCode kWifiBadSsid = 0x04061001;
constexpr ResultCode kWifiBadPassphrase = 0x04061002;
constexpr ResultCode kWifiNetworkNotFound = 0x04061003;
constexpr ResultCode kWifiAuthFailed = 0x04061004;
constexpr ResultCode kWifiDhcpTimeout = 0x04061005;
constexpr ResultCode kWifiNotAssociated = 0x04061006;
constexpr ResultCode kWifiNoAddress = 0x04061007;
constexpr ResultCode kWifiNotInitialised = 0x04061008;
constexpr ResultCode kWifiDhcpNak = 0x04061009;  // the DHCP server refused the address asked for
constexpr ResultCode kSupplicantError = 0x04061101;

// A DHCP lease as the server granted it; addresses in network byte order.
struct DhcpLease {
  uint32_t address;
  uint32_t netmask;
  uint32_t router;
  uint32_t dns;
  uint32_t lease_s;
};

// Brings the Wi-Fi driver up as a station; a second call does nothing.
ResultCode WifiStationInit();
// The SSID (NUL-terminated) of the network the station is associated with,
// or kWifiNotAssociated.
ResultCode WifiAssociatedSsid(char out[kSsidMax + 1]);
// Associates by SSID; the driver scans for the network.
ResultCode WifiJoinScan(const WifiJoinRequest& request);
// Associates with one access point on one channel, without a scan.
ResultCode WifiJoinDirect(const WifiJoinRequest& request, const uint8_t bssid[6], uint8_t channel);
// Starts DHCP on the associated station's interface.
ResultCode WifiDhcpStart();
// Starts DHCP on the associated station's interface asking the server to
// confirm a lease it granted before (one request, no discovery): WifiAddress
// then has the address once confirmed, or answers kWifiDhcpNak when the
// server refused it. WifiDhcpStart after it starts the full exchange.
ResultCode WifiDhcpConfirm(const DhcpLease& lease);
// The IPv4 address (network byte order) once DHCP has one, else kWifiNoAddress.
ResultCode WifiAddress(uint32_t* ipv4);
// The lease DHCP holds, once WifiAddress has an address.
ResultCode WifiDhcpLease(DhcpLease* lease);
ResultCode WifiGetApInfo(WifiApInfo* info);
ResultCode WifiGetMac(uint8_t mac[6]);
// Leaves the network (also when not associated).
ResultCode WifiDisconnect();
// Shuts the Wi-Fi driver down.
ResultCode WifiRelease();

// --- enterprise supplicant ------------------------------------------------------

constexpr uint8_t kEapTls = 13;
constexpr uint8_t kEapPeap = 25;
constexpr uint8_t kEapMschapV2 = 26;
constexpr uint8_t kTunnelMschapV2 = 4;
constexpr uint8_t kEnterpriseAuthWpa2 = 3;  // WPA2 enterprise, AES or TKIP
constexpr size_t kEnterpriseNameMax = 31;
constexpr size_t kEnterprisePasswordMax = 63;

// What the supplicant authenticates with; the texts are NUL-terminated, the
// certificates and key are PEM text with their lengths. Unset fields are
// zero. The supplicant keeps a reference to it while its instance lives.
struct EnterpriseParams {
  char ssid[kSsidMax + 1];  // the whole SSID
  uint8_t eap_method;
  const uint8_t* ca_cert;
  uint32_t ca_cert_len;
  const uint8_t* client_cert;
  uint32_t client_cert_len;
  const uint8_t* client_key;
  uint32_t client_key_len;
  uint8_t auth_type;
  char outer_identity[kEnterpriseNameMax + 1];
  uint8_t tunnel_auth;
  uint8_t inner_eap_type;
  char inner_user[kEnterpriseNameMax + 1];
  char inner_password[kEnterprisePasswordMax + 1];
};

struct SupplicantInstance {
  int32_t id;
};

ResultCode SupplicantCreate(const EnterpriseParams* params, SupplicantInstance* out);
// Starts the instance: the next association with kSecurityWpa2Enterprise
// authenticates with its parameters.
ResultCode SupplicantStart(SupplicantInstance instance);
// Stops the instance and leaves its network.
ResultCode SupplicantLeave(SupplicantInstance instance);
ResultCode SupplicantDelete(SupplicantInstance instance);

// --- provisioned credential memory ------------------------------------------------

// length bytes of read-only memory from address, or null when that range is
// not readable.
const uint8_t* ProvisionedMemory(uint32_t address, uint32_t length);

}  // namespace board
