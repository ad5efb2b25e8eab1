// Network configuration record, provisioned credentials, Wi-Fi join and leave.
#pragma once

#include <cstdint>

constexpr uint32_t kRecordHeaderLen = 8;
constexpr uint32_t kRecordAreaMax = 768;
constexpr uint32_t kConfigAreaBuffer = 1024;

// The decoded network configuration record; no heap, text fields point into
// plain_area or at constant text.
struct NetworkConfig {
  uint32_t checksum;
  uint32_t version;
  uint32_t total_len;
  uint8_t encrypted_area[kConfigAreaBuffer];
  uint8_t plain_area[kConfigAreaBuffer];
  uint8_t aes_key[32];
  uint8_t aes_iv[16];
  uint8_t api_key[16];
  uint32_t security_word;
  uint32_t static_ip[4];
  const char* ssid;
  const char* server_host;
  const char* passphrase;
  const char* identity;
};

// Fills config from the tag, or from record (length bytes) when record is not
// null. Falls back to the built-in settings when no usable record is found.
int32_t ReadWiFiCreds(NetworkConfig* config, const uint8_t* record, uint32_t length);
int32_t JoinNetwork(const NetworkConfig* config);
int32_t LeaveNetwork();
void ReleaseWifiManager();
