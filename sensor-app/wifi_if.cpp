#include "wifi_if.h"

#include <mbedtls/aes.h>

#include <cstring>

extern "C" {
#include "lwip/ip4_addr.h"
}

#include "app_log.h"
#include "board/wifi.h"
#include "build_settings.h"
#include "builtin_credentials.h"
#include "http_if.h"
#include "i2c_if.h"

namespace {

constexpr const char kLogModule[] = "wifi_if";
constexpr int kTagReadAttempts = 3;
// Takes the place of the record's checksum in a fallback configuration, and so is what the
// telemetry reports as nfc_checksum.
constexpr uint32_t kFallbackChecksum = 2;
constexpr uint32_t kFallbackSecurityWord = kSecurityTypeWpa2;
// This is also the top byte of the little-endian security word, which is why the type and method
// are masked out of the lower three bytes.
constexpr uint8_t kStaticIpFlagOffset = 3;
constexpr uint32_t kStaticIpOffset = 4;
constexpr uint32_t kStringsOffset = 4;
// Four 4-byte addresses from offset 4 push the strings back: 4 + 4 * 4 = 20.
constexpr uint32_t kStringsOffsetStaticIp = 20;

constexpr int kJoinAttempts = 2;
constexpr uint32_t kJoinRetryWaitMs = 1000;
constexpr uint32_t kDhcpPolls = 3001;
constexpr uint32_t kDhcpPollMs = 10;
// A kept lease is given this long to be confirmed before the full exchange.
constexpr uint32_t kConfirmPolls = 20;

const store::Store* g_leases;  // offered by the caller, or null
store::Lease g_joined;         // bound by the last join (address 0: none)
bool g_joined_confirmed;
constexpr uint8_t kNoBssid[6] = {};

uint32_t BigEndian16(const uint8_t* p) { return (uint32_t{p[0]} << 8) | p[1]; }
uint32_t BigEndian32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// Copies text into a field of room bytes, cut to room - 1 characters and
// NUL-terminated; null text gives an empty field.
void CopyText(char* field, size_t room, const char* text) {
  size_t n = 0;
  if (text) {
    while (n + 1 < room && text[n] != '\0') ++n;
    memcpy(field, text, n);
  }
  field[n] = '\0';
}

// Copies at most room characters without a terminator. Returns the text's
// length, or room + 1 for a longer text: the join refuses a text it would
// have to cut rather than join with another one.
uint8_t CopyCounted(char* field, size_t room, const char* text) {
  size_t n = 0;
  while (text && n <= room && text[n] != '\0') ++n;
  memcpy(field, text, n < room ? n : room);
  return static_cast<uint8_t>(n);
}

// Length of text, counted up to limit (null counts as empty).
size_t TextLen(const char* text, size_t limit) {
  size_t n = 0;
  while (text && n < limit && text[n] != '\0') ++n;
  return n;
}

uint8_t SecurityType(const NetworkConfig& config) { return config.security_word & 0xFF; }

bool SameBssid(const uint8_t a[6], const uint8_t b[6]) { return memcmp(a, b, 6) == 0; }

// Decrypts total_len bytes of the area; false when the key or the
// decryption failed (plain_area then holds nothing of this record).
bool Decrypt(NetworkConfig* config) {
  mbedtls_aes_context aes;
  mbedtls_aes_init(&aes);
  const int key_rc = mbedtls_aes_setkey_dec(&aes, config->aes_key, 256);
  if (key_rc != 0) LOG_ERROR("Could not set AES key: %d", key_rc);
  const int rc = mbedtls_aes_crypt_cbc(&aes, MBEDTLS_AES_DECRYPT, config->total_len, config->aes_iv,
                                       config->encrypted_area, config->plain_area);
  if (rc != 0) LOG_ERROR("Could not decrypt: %d", rc);
  mbedtls_aes_free(&aes);
  board::ComputeDone(board::Compute::kRecordDecrypt, config->total_len);
  return key_rc == 0 && rc == 0;
}

// The record's checksum, reported as the compute it is.
uint32_t SumOfRecord(uint32_t version, uint32_t total_len, const uint8_t* area) {
  const uint32_t sum = RecordChecksum(version, total_len, area);
  board::ComputeDone(board::Compute::kCrc32, 4 + total_len);
  return sum;
}

// The tag's record and key material, three attempts; false when the tag
// could not be read.
bool ReadTagRecord(NetworkConfig* config) {
  for (int attempt = 0; attempt < kTagReadAttempts; ++attempt) {
    const int32_t rc = ReadCredsFromNfc(config);
    if (rc == 0) return true;
    LOG_ERROR("Could not read wificred from NFC: %d", static_cast<int>(rc));
  }
  return false;
}

// Scratch for checking a record with the tag's key material, apart from the
// configuration in use.
NetworkConfig g_check;

// --- enterprise supplicant state: one parameter set and one instance --------------
board::EnterpriseParams g_enterprise;
board::SupplicantInstance g_instance;
bool g_instance_live = false;

// The slot's content, or (with the missing line logged) the built-in text.
Credential SlotOrBuiltin(CredentialSlot slot, const char* builtin, uint32_t builtin_len,
                         const char* missing, bool* used_builtin) {
  const Credential c = LookupCredential(slot);
  *used_builtin = c.data == nullptr;
  if (c.data) return c;
  LOG_ERROR("%s", missing);
  return {reinterpret_cast<const uint8_t*>(builtin), builtin_len};
}

}  // namespace

// --- configuration record --------------------------------------------------------

uint32_t RecordChecksum(uint32_t version, uint32_t total_len, const uint8_t* area) {
  // The CRC runs over version, length and area in that order, each result seeding the next call.
  // Both numbers go in as two big-endian bytes, as they stand in the record header, so only their
  // low 16 bits count.
  const uint8_t v[2] = {static_cast<uint8_t>(version >> 8), static_cast<uint8_t>(version)};
  const uint8_t l[2] = {static_cast<uint8_t>(total_len >> 8), static_cast<uint8_t>(total_len)};
  uint32_t crc = Crc32(v, sizeof(v), 0);
  crc = Crc32(l, sizeof(l), crc);
  return Crc32(area, total_len, crc);
}

// Splits plain_area, which Decrypt must have filled, into the security word, optional addresses
// and four strings. The strings are not copied: a copied NetworkConfig would still point into the
// original. False means something was cut short; the fields are set even then, with missing
// strings empty.
bool DecodeRecordPlaintext(NetworkConfig* config) {
  // Only the decrypted bytes count: what lies behind them reads as zero, so
  // an unterminated string ends at total_len.
  const uint32_t end = config->total_len < kRecordAreaMax ? config->total_len : kRecordAreaMax;
  uint8_t* plain = config->plain_area;
  memset(plain + end, 0, kConfigAreaBuffer - end);
  // The security word is little-endian, unlike the addresses below and the record header, which
  // are big-endian.
  config->security_word = plain[0] | (uint32_t{plain[1]} << 8) | (uint32_t{plain[2]} << 16) |
                          (uint32_t{plain[3]} << 24);
  uint32_t pos = kStringsOffset;
  if (plain[kStaticIpFlagOffset] != 0) {
    for (int i = 0; i < 4; ++i) config->static_ip[i] = BigEndian32(plain + kStaticIpOffset + 4 * i);
    LogInfo("Static IP assigned");
    pos = kStringsOffsetStaticIp;
  }
  // Whole: the security word, the addresses it announces and four
  // terminated strings all lie inside the decrypted bytes.
  bool whole = pos <= end;
  // Keeps the string pointers inside the buffer when the area is too short: with end = 10 and a
  // static IP, pos drops from 20 to 10 and all four strings are empty.
  if (pos > end) pos = end;
  const char* strings[4];
  for (const char*& s : strings) {
    // Each string starts just behind the previous terminator. Without a static IP, a
    // four-character host fills bytes 4 to 7, its terminator is byte 8 and the SSID starts at 9.
    s = reinterpret_cast<const char*>(plain + pos);
    while (pos < end && plain[pos] != 0) ++pos;
    if (pos < end) {
      ++pos;  // past the terminator
    } else {
      // The string ran into the end without its own terminator. pos stays at end, so the strings
      // after it read as empty from the zeroed tail.
      whole = false;
    }
  }
  config->server_host = strings[0];
  config->ssid = strings[1];
  config->passphrase = strings[2];
  config->identity = strings[3];
  return whole;
}

// Leaves version as it was, so the telemetry still shows the version that was refused, or 0 after
// a failed tag read. Setting builtin is how callers learn that the record was not used.
void InstallFallbackConfig(NetworkConfig* config) {
  config->checksum = kFallbackChecksum;
  config->security_word = kFallbackSecurityWord;
  config->ssid = build::kFallbackSsid;
  config->passphrase = build::kFallbackPassphrase;
  config->server_host = build::kFallbackHost;
  config->identity = nullptr;
  for (size_t i = 0; i < sizeof(config->api_key); ++i)
    config->api_key[i] = static_cast<uint8_t>(build::kFallbackApiKey[i]);
  config->builtin = true;
}

int32_t ReadWiFiCreds(NetworkConfig* config, const uint8_t* record, uint32_t record_len) {
  LogInfo("ReadWiFiCreds");
  const bool tag_read = ReadTagRecord(config);
  bool checksum_ok = false;
  if (!tag_read) {
    LOG_ERROR("Could not read nfc, using default values");
    config->version = 0;
  } else {
    if (record) {
      LogInfo("Updating wificred with new config");
      uint8_t header[kRecordHeaderLen] = {};
      memcpy(header, record, record_len < kRecordHeaderLen ? record_len : kRecordHeaderLen);
      config->checksum = BigEndian32(header);
      config->version = BigEndian16(header + 4);
      config->total_len = BigEndian16(header + 6);
      LogInfo("version = %lu, total_len = %lu", static_cast<unsigned long>(config->version),
              static_cast<unsigned long>(config->total_len));
      if (config->total_len > kRecordAreaMax) config->total_len = kRecordAreaMax;
      // A buffer shorter than its header claims: the missing bytes read as zero.
      const uint32_t held = record_len > kRecordHeaderLen ? record_len - kRecordHeaderLen : 0;
      const uint32_t take = config->total_len < held ? config->total_len : held;
      memset(config->encrypted_area, 0, config->total_len);
      memcpy(config->encrypted_area, record + kRecordHeaderLen, take);
    }
    const uint32_t computed =
        SumOfRecord(config->version, config->total_len, config->encrypted_area);
    checksum_ok = computed == config->checksum;
    if (!checksum_ok) {
      LOG_ERROR("Checksum does not match: %lx != %lx, length=%lu",
                static_cast<unsigned long>(config->checksum), static_cast<unsigned long>(computed),
                static_cast<unsigned long>(config->total_len));
    }
  }
  LogInfo("version = %lu, total_len = %lu", static_cast<unsigned long>(config->version),
          static_cast<unsigned long>(config->total_len));
  if (config->version != 1 || !checksum_ok) {
    LOG_ERROR("Using default config because version (%lu) or checksum is bad",
              static_cast<unsigned long>(config->version));
    LogInfo("Default config 2");
    InstallFallbackConfig(config);
    return 0;
  }
  if (!Decrypt(config)) {
    // Decoding now would take the strings of whatever record was decrypted
    // before.
    LOG_ERROR("Using default config because the record does not decrypt");
    LogInfo("Default config 2");
    InstallFallbackConfig(config);
    return 0;
  }
  // A record that does not decode whole, or holds settings the device
  // cannot use (a torn write pairs a record with another key), is no
  // record: the built-in settings at least reach a rescue network.
  const bool whole = DecodeRecordPlaintext(config);
  const char* fault = whole ? SettingsFault(*config) : "does not decode";
  if (fault != nullptr) {
    LOG_ERROR("Using default config because the record is not usable: %s", fault);
    LogInfo("Default config 2");
    InstallFallbackConfig(config);
    return 0;
  }
  config->builtin = false;
  return 0;
}

bool SsidFits(size_t len) { return len >= 1 && len <= board::kSsidMax; }

bool Wpa2PassphraseFits(const char* text, size_t len) {
  if (len == board::kPassphraseMax) {
    // A pre-shared key in hexadecimal.
    for (size_t i = 0; i < len; ++i) {
      const char c = text[i];
      if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')))
        return false;
    }
    return true;
  }
  if (len < 8 || len > board::kPassphraseMax - 1) return false;
  for (size_t i = 0; i < len; ++i) {
    if (text[i] < 0x20 || text[i] > 0x7E) return false;
  }
  return true;
}

const char* JoinFault(const NetworkConfig& config) {
  // Lengths are counted one past each limit, so a longer text shows.
  if (!SsidFits(TextLen(config.ssid, board::kSsidMax + 1))) return "ssid";
  const size_t pass = TextLen(config.passphrase, board::kPassphraseMax + 1);
  const size_t identity = TextLen(config.identity, board::kEnterpriseNameMax + 1);
  switch (SecurityType(config)) {
    case kSecurityTypeOpen:
      return nullptr;
    case kSecurityTypeWpa2:
      return Wpa2PassphraseFits(config.passphrase, pass) ? nullptr : "passphrase";
    case kSecurityTypeEnterprise:
      break;
    default:
      return "security type";
  }
  const uint16_t method = (config.security_word >> 8) & 0xFFFF;
  if (method == kEnterprisePeap) {
    if (identity == 0 || identity > board::kEnterpriseNameMax) return "identity";
    if (pass == 0 || pass > board::kEnterprisePasswordMax) return "passphrase";
    return nullptr;
  }
  if (method == kEnterpriseEapTls)
    return identity <= board::kEnterpriseNameMax ? nullptr : "identity";
  return "enterprise method";
}

const char* SettingsFault(const NetworkConfig& config) {
  const size_t host = TextLen(config.server_host, api::kHostBuffer);
  if (host == 0 || host > api::kHostBuffer - 1) return "server host";
  for (size_t i = 0; i < host; ++i) {
    // It goes into the Host header and the TLS server name as it is.
    if (config.server_host[i] <= 0x20 || config.server_host[i] > 0x7E) return "server host";
  }
  return JoinFault(config);
}

namespace {

// Why a record is not fit to be tried or written, or null when it is;
// key and iv of null: the tag's key material.
const char* RecordFault(const uint8_t* record, uint32_t len, const uint8_t* key,
                        const uint8_t* iv) {
  if (len < kRecordHeaderLen) return "shorter than its header";
  const uint32_t version = BigEndian16(record + 4);
  const uint32_t area = BigEndian16(record + 6);
  if (version != kRecordVersion) return "version";
  if (len != kRecordHeaderLen + area) return "length";
  if (len > kRecordTagRoom) return "does not fit the tag";
  if (area % kCipherBlock != 0) return "area is not whole cipher blocks";
  if (SumOfRecord(version, area, record + kRecordHeaderLen) != BigEndian32(record))
    return "checksum";
  NetworkConfig& c = g_check;
  if (key == nullptr) {
    if (!ReadTagRecord(&c)) return "no key material";
  } else {
    memcpy(c.aes_key, key, sizeof(c.aes_key));
    memcpy(c.aes_iv, iv, sizeof(c.aes_iv));
  }
  c.total_len = area;
  memcpy(c.encrypted_area, record + kRecordHeaderLen, area);
  if (!Decrypt(&c) || !DecodeRecordPlaintext(&c)) return "does not decode";
  return SettingsFault(c);
}

}  // namespace

const char* RecordFaultWithKeys(const uint8_t* record, uint32_t len, const uint8_t key[32],
                                const uint8_t iv[16]) {
  return RecordFault(record, len, key, iv);
}

int32_t CheckRecord(const uint8_t* record, uint32_t len) {
  const char* fault = RecordFault(record, len, nullptr, nullptr);
  if (fault == nullptr) return 0;
  LOG_ERROR("Network record refused (%lu bytes): %s", static_cast<unsigned long>(len), fault);
  return -1;
}

// --- provisioned credential store ----------------------------------------------------

Credential LookupCredential(CredentialSlot slot) {
  // Slots lie one stride apart, each starting with a header of a marker byte and a big-endian
  // 16-bit length, followed by the content.
  const uint32_t base = kCredentialStoreBase + kCredentialSlotStride * slot;
  const uint8_t* header = board::ProvisionedMemory(base, kCredentialHeaderLen);
  if (!header || header[0] != kCredentialMarker) return {nullptr, 0};
  const uint32_t length = BigEndian16(header + 1);
  // A length running past the slot would read the next slot (or past the
  // store): such a slot is not usable.
  if (length > kCredentialSlotStride - kCredentialHeaderLen) return {nullptr, 0};
  const uint8_t* content = board::ProvisionedMemory(base + kCredentialHeaderLen, length);
  if (!content) return {nullptr, 0};
  // The content is handed out in place, not copied; a null data pointer is the sign for an
  // unusable slot.
  return {content, length};
}

// --- Wi-Fi join ------------------------------------------------------------------

namespace {

// Waits up to polls polls for DHCP's address; kWifiDhcpNak as soon as the
// server refuses.
board::ResultCode AwaitAddress(uint32_t polls) {
  uint32_t ipv4 = 0;
  board::ResultCode rc = board::kWifiNoAddress;
  for (uint32_t poll = 0; poll < polls; ++poll) {
    // The wait is as long as the watchdog's period: it is kept alive here.
    board::WatchdogKick();
    rc = board::WifiAddress(&ipv4);
    if (rc == board::kOk || rc == board::kWifiDhcpNak) return rc;
    board::DelayMs(kDhcpPollMs);
  }
  return rc;
}

// The address by DHCP: a kept lease of this access point is asked to be
// confirmed (one request); a refusal, no answer in time or no such lease
// gets the full exchange.
board::ResultCode AddressByDhcp() {
  g_joined = {};
  g_joined_confirmed = false;
  board::WifiApInfo ap = {};
  const bool known = g_leases && board::WifiGetApInfo(&ap) == board::kOk;
  const store::Lease* kept = known ? store::LeaseFrom(*g_leases, ap.bssid) : nullptr;
  if (kept) {
    const board::DhcpLease lease = {kept->address, kept->netmask, kept->router, kept->dns,
                                    kept->lease_s};
    if (board::WifiDhcpConfirm(lease) == board::kOk && AwaitAddress(kConfirmPolls) == board::kOk) {
      LogInfo("DHCP lease kept");
      g_joined = *kept;
      g_joined_confirmed = true;
      return board::kOk;
    }
    LogInfo("DHCP lease not confirmed, asking for a new one");
  }
  board::WifiDhcpStart();
  if (AwaitAddress(kDhcpPolls) != board::kOk) {
    board::WifiDisconnect();
    return board::kWifiDhcpTimeout;
  }
  board::DhcpLease lease = {};
  if (known && board::WifiDhcpLease(&lease) == board::kOk) {
    memcpy(g_joined.bssid, ap.bssid, sizeof(g_joined.bssid));
    g_joined.address = lease.address;
    g_joined.netmask = lease.netmask;
    g_joined.router = lease.router;
    g_joined.dns = lease.dns;
    g_joined.lease_s = lease.lease_s;
    g_joined.bound_s = g_leases->now_s;
  }
  return board::kOk;
}

// The connection manager's join, with the stored access point: straight to
// it when the co-processor holds one, else by SSID; then DHCP.
board::ResultCode ManagerJoin(const board::WifiJoinRequest& request) {
  if (!SsidFits(request.ssid_len)) return board::kWifiBadSsid;
  if (request.security == board::kSecurityWpa2Personal &&
      !Wpa2PassphraseFits(request.passphrase, request.passphrase_len))
    return board::kWifiBadPassphrase;
  uint32_t ipv4 = 0;
  char current[board::kSsidMax + 1];
  if (board::WifiAssociatedSsid(current) == board::kOk && strlen(current) == request.ssid_len &&
      memcmp(current, request.ssid, request.ssid_len) == 0)
    return board::WifiAddress(&ipv4);

  uint8_t bssid[6] = {};
  if (ReadApBssid(bssid) != 0) memset(bssid, 0, sizeof(bssid));
  board::ResultCode rc;
  if (!SameBssid(bssid, kNoBssid)) {
    uint8_t channel = 0;
    if (ReadApChannel(&channel) != 0) channel = 0;
    rc = board::WifiJoinDirect(request, bssid, channel);
  } else {
    rc = board::WifiJoinScan(request);
  }
  if (rc != board::kOk) return rc;
  return AddressByDhcp();
}

void DeleteInstance() {
  if (!g_instance_live) return;
  board::SupplicantDelete(g_instance);
  g_instance_live = false;
}

// Builds the supplicant parameters, creates and starts the instance, then runs the ordinary join
// with the security type changed. On success the instance stays live for LeaveNetwork; on failure
// it is deleted here.
board::ResultCode EnterpriseJoin(const NetworkConfig& config, const board::WifiJoinRequest& request) {
  board::EnterpriseParams& p = g_enterprise;
  DeleteInstance();  // one left by an earlier attempt
  memset(&p, 0, sizeof(p));
  CopyText(p.ssid, sizeof(p.ssid), config.ssid);
  bool builtin = false;
  const Credential ca = SlotOrBuiltin(RadiusCaSlot, build::kBuiltinRadiusCa, build::kBuiltinRadiusCaLen,
                                      "Wifi radius CA cert not found", &builtin);
  if (builtin) LogInfo("Using default radius ca cert: %p", static_cast<const void*>(ca.data));
  p.ca_cert = ca.data;
  p.ca_cert_len = ca.length;
  // Bytes 1 and 2 of the security word: 0x00ABCD03 gives type 0x03 and method 0xABCD. The cast
  // drops the static IP flag in the top byte.
  const uint16_t method = (config.security_word >> 8) & 0xFFFF;
  if (method == kEnterprisePeap) {
    CopyText(p.outer_identity, sizeof(p.outer_identity), config.identity);
    p.eap_method = board::kEapPeap;
    p.auth_type = board::kEnterpriseAuthWpa2;
    CopyText(p.inner_user, sizeof(p.inner_user), config.identity);
    CopyText(p.inner_password, sizeof(p.inner_password), config.passphrase);
    p.tunnel_auth = board::kTunnelMschapV2;
    p.inner_eap_type = board::kEapMschapV2;
  } else if (method == kEnterpriseEapTls) {
    const Credential cert =
        SlotOrBuiltin(RadiusCertSlot, build::kBuiltinRadiusCert, build::kBuiltinRadiusCertLen,
                      "Wifi radius certificate not found", &builtin);
    if (builtin) LogInfo("Using default");
    const Credential key =
        SlotOrBuiltin(RadiusKeySlot, build::kBuiltinRadiusKey, build::kBuiltinRadiusKeyLen,
                      "Wifi radius key not found", &builtin);
    if (builtin) LogInfo("Using default");
    p.client_cert = cert.data;
    p.client_cert_len = cert.length;
    p.client_key = key.data;
    p.client_key_len = key.length;
    CopyText(p.outer_identity, sizeof(p.outer_identity), config.identity);
    p.eap_method = board::kEapTls;
    p.auth_type = board::kEnterpriseAuthWpa2;
  } else {
    // The instance is still created and joined; the supplicant then refuses
    // a join without a method.
    LOG_ERROR("Enterprise type unknown: 0x%x 0x%x",
              static_cast<unsigned>((config.security_word >> 8) & 0xFF),
              static_cast<unsigned>((config.security_word >> 16) & 0xFF));
  }
  board::ResultCode rc = board::SupplicantCreate(&p, &g_instance);
  if (rc != board::kOk) {
    LogInfo("Failed to create Enterprise Security instance with error %u", static_cast<unsigned>(rc));
    return static_cast<board::ResultCode>(-1);
  }
  // Set before the start, so that DeleteInstance also removes an instance that was created but
  // failed to start or join.
  g_instance_live = true;
  rc = board::SupplicantStart(g_instance);
  if (rc == board::kOk) {
    board::WifiJoinRequest enterprise = request;
    enterprise.security = board::kSecurityWpa2Enterprise;
    rc = ManagerJoin(enterprise);
  }
  if (rc != board::kOk) {
    LogInfo("Joining an Enterprise Security network failed with error %u", static_cast<unsigned>(rc));
    DeleteInstance();
  } else {
    LogInfo("Joining an Enterprise Security network is successful.");
  }
  return rc;
}

}  // namespace

void OfferLeases(const store::Store* s) { g_leases = s; }

bool JoinedLease(store::Lease* lease, bool* confirmed) {
  if (g_joined.address == 0) return false;
  *lease = g_joined;
  *confirmed = g_joined_confirmed;
  return true;
}

board::ResultCode JoinNetwork(const NetworkConfig* config, TelemetryRecord* telemetry) {
  // Settings the join would have to cut or guess at are refused whole, by
  // the same rule that keeps such a record off the tag.
  const char* fault = JoinFault(*config);
  if (fault != nullptr) {
    LOG_ERROR("Network settings refused: %s", fault);
    return strcmp(fault, "ssid") == 0 ? board::kWifiBadSsid : board::kWifiBadPassphrase;
  }
  board::WifiStationInit();
  board::WifiJoinRequest request = {};
  request.ssid_len = CopyCounted(request.ssid, sizeof(request.ssid), config->ssid);
  request.passphrase_len =
      CopyCounted(request.passphrase, sizeof(request.passphrase), config->passphrase);
  const uint8_t type = SecurityType(*config);
  request.security = type == kSecurityTypeWpa2 ? board::kSecurityWpa2Personal : board::kSecurityOpen;
  LogInfo("Trying to connect to '%s'", config->ssid ? config->ssid : "");
  if (type == kSecurityTypeWpa2) LogInfo("WPA2");
  if (type == kSecurityTypeOpen) LogInfo("Open");

  board::ResultCode rc = board::kOk;
  for (int attempt = 1; attempt <= kJoinAttempts; ++attempt) {
    board::WatchdogKick();
    if (type == kSecurityTypeEnterprise) {
      LogInfo("Enterprise");
      rc = EnterpriseJoin(*config, request);
    } else {
      rc = ManagerJoin(request);
      if (rc == board::kOk) {
        ip4_addr_t address;
        board::WifiAddress(&address.addr);
        LogInfo("IPv4 address assigned: %s", ip4addr_ntoa(&address));
      }
    }
    if (rc == board::kOk) break;
    // The stored access point may have moved: the next join scans.
    WriteApBssid(kNoBssid);
    WriteApChannel(0);
    if (rc == board::kRtosTimeout) {
      LOG_ERROR("Timeout wifi connection");
    } else {
      LOG_ERROR("Connection to Wi-Fi network failed with error code %luRetrying in %d ms...",
                static_cast<unsigned long>(rc), static_cast<int>(kJoinRetryWaitMs));
      LogResultCode(rc);
    }
    board::DelayMs(kJoinRetryWaitMs);
    if (attempt == kJoinAttempts) {
      LOG_ERROR("Exceeded maximum Wi-Fi connection attempts");
      return rc;
    }
  }
  LogInfo("Successfully connected to Wi-Fi network '%s'.", config->ssid ? config->ssid : "");

  board::WifiApInfo ap = {};
  rc = board::WifiGetApInfo(&ap);
  if (rc != board::kOk) {
    LogInfo("Failed to get ap info with error code %lu", static_cast<unsigned long>(rc));
    return rc;
  }
  LogInfo("rssi: %d, channel: %d, BSSID: %x:%x:%x:%x:%x:%x", ap.rssi, ap.channel, ap.bssid[0],
          ap.bssid[1], ap.bssid[2], ap.bssid[3], ap.bssid[4], ap.bssid[5]);
  WriteApBssid(ap.bssid);
  WriteApChannel(ap.channel);
  telemetry->ap_connect_ms = board::TickMs();
  memcpy(telemetry->ap_bssid, ap.bssid, sizeof(ap.bssid));
  telemetry->rssi = ap.rssi;
  return board::kOk;
}

// Needs the configuration the network was joined with, since its security type decides whether the
// supplicant is left first. CheckNewConfig therefore calls this before it reads the new record
// into the same configuration.
board::ResultCode LeaveNetwork(const NetworkConfig* config) {
  if (SecurityType(*config) == kSecurityTypeEnterprise && g_instance_live) {
    const board::ResultCode rc = board::SupplicantLeave(g_instance);
    if (rc == board::kOk) {
      LogInfo("Leaving an Enterprise Security network is successful.");
      board::SupplicantDelete(g_instance);
    } else {
      LogInfo("Leaving an Enterprise Security network failed with error %u", static_cast<unsigned>(rc));
      const board::ResultCode deleted = board::SupplicantDelete(g_instance);
      if (deleted != board::kOk)
        LogInfo("Failed to delete Enterprise Security instance with error %u",
                static_cast<unsigned>(deleted));
    }
    // Cleared even when leaving or deleting failed, so the same instance is not deleted twice.
    g_instance_live = false;
  }
  // Only the disconnect decides the result; supplicant failures are just logged.
  return board::WifiDisconnect();
}

// RunServerSession calls this last on every path, even when no join succeeded.
void ReleaseWifiManager() { board::WifiRelease(); }
