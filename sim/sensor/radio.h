// The radio around the simulated device: access points the station can
// join, the DHCP server behind them, and the Wi-Fi chip's connection manager
// and enterprise supplicant as the firmware sees them through the board seam.
//
// The model holds the firmware to the stack's rules: a direct join needs
// that BSSID on that channel, a scan costs more time than a direct join,
// WPA2 checks the passphrase, PEAP the identity and password, EAP-TLS the
// client certificate (parsed, chained to the access point's CA, matching its
// key) and the outer identity (identity=, else the certificate's common
// name), and the RADIUS CA the device passes must hold the access point's
// server CA (without server-ca=, the development RADIUS CA); what a method
// does not use must be unset. Calls out of order
// (join before init, a supplicant instance used after deletion) fail.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "board/wifi.h"

namespace sim {

enum class ApSecurity { kOpen, kWpa2, kPeap, kEapTls };
const char* ApSecurityName(ApSecurity s);

struct AccessPoint {
  std::string ssid;
  ApSecurity security = ApSecurity::kOpen;
  std::string passphrase;          // WPA2
  std::string identity, password;  // PEAP; identity also EAP-TLS (else the certificate's name)
  std::string client_ca_pem;       // EAP-TLS: CA of accepted client certificates
  std::string server_ca_pem;       // CA of the RADIUS server's certificate ("": the development one)
  uint8_t bssid[6] = {};
  uint8_t channel = 6;
  int16_t rssi = -55;
  uint32_t join_ms = 250;
  bool up = true;
};

// Parses "SSID key=value..." (security=open|wpa2|peap|eap-tls, passphrase=,
// identity=, password=, ca=FILE, server-ca=FILE, bssid=, channel=, rssi=,
// join-ms=, up=0|1); files are relative to base_dir.
bool ParseAccessPoint(const std::vector<std::string>& words, const std::string& base_dir,
                      AccessPoint* ap, std::string* error);

struct SupplicantSlot {
  bool live = false;
  bool started = false;
  const board::EnterpriseParams* params = nullptr;
};

class Radio {
 public:
  static constexpr uint64_t kScanUs = 1800000;          // a scan of every channel
  static constexpr uint64_t kDirectTimeoutUs = 1000000;  // no answer from that BSSID
  static constexpr int kMaxSupplicants = 2;

  // --- the air around the device (kept in the state directory) ---
  std::vector<AccessPoint> aps;
  bool dhcp_never = false;
  uint32_t dhcp_ms = 150;
  // A station that asks to keep its address (INIT-REBOOT) is answered after
  // dhcp_confirm_ms: an ACK when the address is the one this network gives
  // it, else a NAK; kNak refuses every such request, kLost never answers one.
  enum class Confirm : uint8_t { kAck, kNak, kLost };
  Confirm dhcp_confirm = Confirm::kAck;
  uint32_t dhcp_confirm_ms = 10;
  uint32_t dhcp_lease_s = 86400;
  uint8_t mac[6] = {0x02, 0x53, 0x49, 0x4d, 0x00, 0x01};

  // Adds the access point, or replaces the one with its SSID and BSSID.
  void SetAccessPoint(const AccessPoint& ap);
  // Brings every access point of that SSID up or down; a station associated
  // with one that goes down loses it.
  bool SetUp(const std::string& ssid, bool up);
  // The access points of ssid take a new passphrase, checked at the next join.
  bool SetPassphrase(const std::string& ssid, const std::string& passphrase);

  // --- the chip's Wi-Fi stack (one start of the chip) ---
  bool initialised = false;
  int associated = -1;  // index into aps
  bool dhcp_started = false;
  bool dhcp_confirming = false;  // the request asks to keep confirm_address
  uint32_t confirm_address = 0;
  uint64_t address_at_us = 0;
  SupplicantSlot supplicants[kMaxSupplicants];
  board::ResultCode ap_info_fault = board::kOk;  // what reading the access point returns instead
  std::vector<std::string> log;  // what the station did, for tests and the trace

  // A direct join when bssid is set, else a scan.
  board::ResultCode Join(const board::WifiJoinRequest& request, const uint8_t* bssid,
                         uint8_t channel, uint64_t* cost_us);
  board::ResultCode DhcpStart(uint64_t now_us);
  board::ResultCode DhcpConfirm(uint64_t now_us, const board::DhcpLease& lease);
  board::ResultCode Address(uint64_t now_us, uint32_t* ipv4) const;
  board::ResultCode Lease(uint64_t now_us, board::DhcpLease* lease) const;
  board::ResultCode ApInfo(board::WifiApInfo* info) const;
  board::ResultCode Disconnect();
  void Release();

  board::ResultCode SupplicantCreate(const board::EnterpriseParams* params, int32_t* id);
  board::ResultCode SupplicantStart(int32_t id);
  board::ResultCode SupplicantLeave(int32_t id);
  board::ResultCode SupplicantDelete(int32_t id);

 private:
  board::ResultCode Authenticate(const AccessPoint& ap, const board::WifiJoinRequest& request);
  board::ResultCode AuthenticateEnterprise(const AccessPoint& ap);
  SupplicantSlot* Slot(int32_t id);
};

// radio.state (and the CA files it names) in the state directory.
const char* ConfirmName(Radio::Confirm c);
bool ParseConfirm(const std::string& s, Radio::Confirm* c);

bool LoadRadio(const std::string& dir, Radio* radio, std::string* error);
bool SaveRadio(const std::string& dir, const Radio& radio, std::string* error);

}  // namespace sim
