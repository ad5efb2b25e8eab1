// Network configuration record, provisioned credentials, Wi-Fi join and leave.
#pragma once

#include <cstdint>

#include "app_types.h"
#include "session_store.h"
#include "board/board.h"

constexpr uint32_t kRecordHeaderLen = 8;
constexpr uint32_t kRecordAreaMax = 768;
constexpr uint32_t kRecordBufferMin = kRecordHeaderLen + kRecordAreaMax;
constexpr uint32_t kConfigAreaBuffer = 1024;
constexpr uint32_t kRecordVersion = 1;
constexpr uint32_t kCipherBlock = 16;
// A record written from tag block 12 ends before block 56, which holds the
// tag's lock and access configuration.
constexpr uint32_t kRecordTagRoom = (56 - 12) * 16;
static_assert(kRecordTagRoom <= kRecordBufferMin, "a record that fits the tag is one a reader takes");

// Security types (byte 0 of the security word) and enterprise methods
// (bytes 1-2).
constexpr uint8_t kSecurityTypeOpen = 0;
constexpr uint8_t kSecurityTypeWpa2 = 2;
constexpr uint8_t kSecurityTypeEnterprise = 5;
constexpr uint16_t kEnterprisePeap = 0x0020;
constexpr uint16_t kEnterpriseEapTls = 0x0001;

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
  const char* identity;  // null when absent
  bool builtin;          // the built-in settings are in use, not a record
};

// The leases a join may ask the DHCP server to confirm (those of s whose
// access point it joins), or none (null). The store stays the caller's.
void OfferLeases(const store::Store* s);
// The lease the last join bound (with its access point and the clock of
// the offered store), and whether it was a kept one confirmed; false when
// the last join bound none or no store was offered.
bool JoinedLease(store::Lease* lease, bool* confirmed);

// Fills config from the tag; with a downloaded record (record_len bytes, at
// most kRecordBufferMin of them used) the tag's key material decrypts that
// record instead. Falls back to the built-in settings when no usable record
// is found. Always 0.
int32_t ReadWiFiCreds(NetworkConfig* config, const uint8_t* record, uint32_t record_len);
// Checks a record (record_len bytes) whole before it is tried or written:
// header, version 1, a length that matches the header and fits the tag, an
// area of whole cipher blocks, the checksum, that it decrypts with the
// tag's key material and decodes (four terminated strings), and that the
// join and the API client can use what it holds (SettingsFault). 0, or -1
// with the reason logged.
int32_t CheckRecord(const uint8_t* record, uint32_t record_len);
// The same check with the given key material (a tag image's own); the
// reason, or null when the record is fit to be written.
const char* RecordFaultWithKeys(const uint8_t* record, uint32_t record_len, const uint8_t key[32],
                                const uint8_t iv[16]);
// Why decoded settings cannot be used, or null: a security type and an
// enterprise method the join knows, an SSID and a passphrase (or enterprise
// identity and password) it takes whole, and a server host the API client
// takes whole.
const char* SettingsFault(const NetworkConfig& config);
// The part of that rule the join applies itself (all but the server host):
// JoinNetwork refuses, without trying, settings with a fault.
const char* JoinFault(const NetworkConfig& config);
// The join's own limits, shared with SettingsFault: an SSID of 1-32 bytes;
// a WPA2 passphrase of 8-63 printable characters, or a pre-shared key of
// exactly 64 hexadecimal digits.
bool SsidFits(size_t len);
bool Wpa2PassphraseFits(const char* text, size_t len);
// Checksum of a record: CRC-32 over the version and length (big-endian)
// and the area, chained.
uint32_t RecordChecksum(uint32_t version, uint32_t total_len, const uint8_t* area);
// Decodes the security word, static addresses and the four strings from the
// first total_len bytes of plain_area. A string not terminated by then ends
// there; the strings after it are empty. True when everything lay inside
// those bytes.
bool DecodeRecordPlaintext(NetworkConfig* config);
// Installs the built-in configuration; version stays as it is.
void InstallFallbackConfig(NetworkConfig* config);

// --- provisioned credential store ----------------------------------------------------
enum CredentialSlot : uint8_t { RadiusCaSlot, RadiusCertSlot, RadiusKeySlot, TlsCaSlot };
constexpr uint32_t kCredentialStoreBase = 0x00692800;
constexpr uint32_t kCredentialSlotStride = 3500;
constexpr uint8_t kCredentialMarker = 0xAA;
constexpr uint32_t kCredentialHeaderLen = 3;

struct Credential {
  const uint8_t* data;  // null: none
  uint32_t length;
};
// The slot's content, or none (null, 0) when it is not filled.
Credential LookupCredential(CredentialSlot slot);

// --- Wi-Fi ------------------------------------------------------------------------
// Joins the network of config; 0, or the result of the last failure. Fills
// the access point's BSSID, RSSI and the join time of telemetry.
board::ResultCode JoinNetwork(const NetworkConfig* config, TelemetryRecord* telemetry);
// The connection manager's disconnect result.
board::ResultCode LeaveNetwork(const NetworkConfig* config);
void ReleaseWifiManager();
