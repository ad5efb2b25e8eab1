/*
 * Models the Wi-Fi surroundings of the device: which access point a join reaches, whether its
 * credentials are accepted and what address the station then gets. Join picks an entry of aps,
 * passes it through Authenticate and, on success, keeps its index in associated, which the DHCP
 * calls and ApInfo build on. An enterprise join reads its settings from a supplicant slot, so one
 * has to be created and started first. Wherever the association is dropped, dhcp_started is
 * cleared with it. No timer runs: Address compares the time it is given with address_at_us.
 * LoadRadio and SaveRadio carry the access points and DHCP settings between runs as text.
 */
#include "radio.h"

#include <mbedtls/oid.h>
#include "state.h"
#include "state_dir.h"

#include <mbedtls/pk.h>
#include <mbedtls/x509_crt.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "dev_radius_ca.h"

namespace sim {

namespace {

std::string FormatBssid(const uint8_t b[6]) {
  // Six pairs of digits and five colons make 17 characters, plus the terminating NUL.
  char s[18];
  snprintf(s, sizeof(s), "%02x:%02x:%02x:%02x:%02x:%02x", b[0], b[1], b[2], b[3], b[4], b[5]);
  return s;
}

// The final %c finds anything behind the sixth byte: "02:00:00:00:00:01" converts 6 items, the
// same text with an "x" appended converts 7 and is refused. On false, out may already hold the
// first bytes.
bool ParseBssid(const std::string& text, uint8_t out[6]) {
  unsigned v[6];
  char tail;
  if (sscanf(text.c_str(), "%x:%x:%x:%x:%x:%x%c", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5],
             &tail) != 6)
    return false;
  for (int i = 0; i < 6; ++i) {
    if (v[i] > 255) return false;
    out[i] = static_cast<uint8_t>(v[i]);
  }
  return true;
}

// Accepts a whole decimal number from lo to hi, both included. *v may be overwritten even when the
// result is false.
bool ParseLong(const std::string& s, long lo, long hi, long* v) {
  if (s.empty()) return false;
  char* end = nullptr;
  // strtol sets errno on overflow but does not clear it, so an old error would otherwise reject a
  // good number.
  errno = 0;
  *v = strtol(s.c_str(), &end, 10);
  // *end rejects both "12x", which stops at the x, and "abc", where end stays at the start.
  return errno == 0 && *end == '\0' && *v >= lo && *v <= hi;
}

// A certificate chain parsed from PEM text of the given length.
class Certs {
 public:
  Certs(const uint8_t* pem, size_t len) {
    // Comes before the early return because the destructor frees crt_ in every case.
    mbedtls_x509_crt_init(&crt_);
    if (!pem) return;
    // The parser wants PEM text with its terminating NUL counted in the length. The copy supplies
    // that NUL, so the caller's buffer need not have one.
    const std::string text(reinterpret_cast<const char*>(pem), len);
    // A positive result means that some certificates of the chain failed to parse; only 0 counts
    // as ok.
    ok_ = mbedtls_x509_crt_parse(&crt_, reinterpret_cast<const unsigned char*>(text.c_str()),
                                 text.size() + 1) == 0;
  }
  explicit Certs(const std::string& pem)
      : Certs(reinterpret_cast<const uint8_t*>(pem.data()), pem.size()) {}
  ~Certs() { mbedtls_x509_crt_free(&crt_); }
  // crt_ owns heap memory, which a copied object would free a second time.
  Certs(const Certs&) = delete;
  Certs& operator=(const Certs&) = delete;
  bool ok() const { return ok_; }
  mbedtls_x509_crt* get() { return &crt_; }
  // Compares whole encoded certificates byte for byte, so another certificate with the same
  // subject or key does not count. Only the first certificate of cert's chain is looked for; an
  // empty chain holds nothing.
  bool Holds(const mbedtls_x509_crt& cert) const {
    for (const mbedtls_x509_crt* c = &crt_; c && c->raw.p; c = c->next) {
      if (c->raw.len == cert.raw.len && memcmp(c->raw.p, cert.raw.p, cert.raw.len) == 0) return true;
    }
    return false;
  }

 private:
  mbedtls_x509_crt crt_;
  bool ok_ = false;
};

// True when the private key parses and belongs to the certificate's public key. No password is
// passed, so an encrypted key fails. The key context is freed on both outcomes.
bool KeyMatches(mbedtls_x509_crt* cert, const uint8_t* key_pem, size_t len) {
  if (!key_pem) return false;
  const std::string text(reinterpret_cast<const char*>(key_pem), len);
  mbedtls_pk_context key;
  mbedtls_pk_init(&key);
  const bool ok = mbedtls_pk_parse_key(&key, reinterpret_cast<const unsigned char*>(text.c_str()),
                                       text.size() + 1, nullptr, 0) == 0 &&
                  mbedtls_pk_check_pair(&cert->pk, &key) == 0;
  mbedtls_pk_free(&key);
  return ok;
}

// Reads a fixed-size field that may be filled to its last byte without a NUL: with room 4, the
// bytes "abcd" give all four characters.
std::string Text(const char* field, size_t room) { return std::string(field, strnlen(field, room)); }

// The common name of a certificate's subject ("" without one).
std::string CommonName(const mbedtls_x509_crt& cert) {
  for (const mbedtls_x509_name* n = &cert.subject; n; n = n->next) {
    // The first common name wins. The head of the list is part of the certificate itself and has
    // no OID when the subject is empty, hence the null test.
    if (n->oid.p && MBEDTLS_OID_CMP(MBEDTLS_OID_AT_CN, &n->oid) == 0)
      return std::string(reinterpret_cast<const char*>(n->val.p), n->val.len);
  }
  return "";
}

}  // namespace

// SaveRadio writes these words and ParseAccessPoint reads them back, so a new kind needs the same
// word in both places.
const char* ApSecurityName(ApSecurity s) {
  switch (s) {
    case ApSecurity::kOpen: return "open";
    case ApSecurity::kWpa2: return "wpa2";
    case ApSecurity::kPeap: return "peap";
    case ApSecurity::kEapTls: return "eap-tls";
  }
  return "open";
}

// Starts from a default AccessPoint, then applies the items in order, a repeated key overriding
// the earlier one. On false, *ap may be partly filled and *error says why.
bool ParseAccessPoint(const std::vector<std::string>& words, const std::string& base_dir,
                      AccessPoint* ap, std::string* error) {
  // A first word with '=' in it means the SSID was left out, so an SSID cannot contain that
  // character.
  if (words.empty() || words[0].find('=') != std::string::npos) {
    *error = "expected an SSID, then key=value items";
    return false;
  }
  *ap = AccessPoint{};
  ap->ssid = words[0];
  if (ap->ssid.size() > board::kSsidMax) {
    *error = "an SSID has at most 32 characters";
    return false;
  }
  // Without bssid= the SSID names it, so a scenario run again sets the same.
  uint32_t h = 2166136261u;
  // This is the 32-bit FNV-1a hash.
  for (char c : ap->ssid) h = (h ^ static_cast<uint8_t>(c)) * 16777619u;
  // 0x02 marks a locally administered address and the hash fills the last four bytes: 0x12345678
  // gives 02:00:12:34:56:78. Two access points of one SSID therefore need bssid= to be told apart
  // by SetAccessPoint.
  const uint8_t default_bssid[6] = {0x02, 0x00, static_cast<uint8_t>(h >> 24), static_cast<uint8_t>(h >> 16),
                                    static_cast<uint8_t>(h >> 8), static_cast<uint8_t>(h)};
  memcpy(ap->bssid, default_bssid, 6);
  for (size_t i = 1; i < words.size(); ++i) {
    // Only the first '=' separates, so "password=a=b" sets the password "a=b".
    const size_t eq = words[i].find('=');
    if (eq == std::string::npos) {
      *error = "expected key=value, not " + words[i];
      return false;
    }
    const std::string key = words[i].substr(0, eq);
    const std::string val = words[i].substr(eq + 1);
    long n = 0;
    auto bad = [&]() {
      *error = "bad value for " + key;
      return false;
    };
    if (key == "security") {
      if (val == "open") ap->security = ApSecurity::kOpen;
      else if (val == "wpa2") ap->security = ApSecurity::kWpa2;
      else if (val == "peap") ap->security = ApSecurity::kPeap;
      else if (val == "eap-tls") ap->security = ApSecurity::kEapTls;
      else return bad();
    } else if (key == "passphrase") {
      ap->passphrase = val;
    } else if (key == "identity") {
      ap->identity = val;
    } else if (key == "password") {
      ap->password = val;
    } else if (key == "ca" || key == "server-ca") {
      // With base_dir "/tmp/s", "ca.pem" becomes "/tmp/s/ca.pem", while a path starting with '/'
      // is used as it is.
      const std::string path = !val.empty() && val[0] == '/' ? val : base_dir + "/" + val;
      std::string pem;
      // An empty value would otherwise name base_dir itself.
      if (val.empty()) {
        *error = "cannot read " + path;
        return false;
      }
      if (!ReadRegularFile(path, 1 << 20, &pem, error)) return false;
      // Parsing the file now reports a bad one with its path instead of as a refused join later.
      // The text is kept rather than the path, so the file is not needed again.
      if (!Certs(pem).ok()) {
        *error = path + ": not a PEM certificate";
        return false;
      }
      (key == "ca" ? ap->client_ca_pem : ap->server_ca_pem) = pem;
    } else if (key == "bssid") {
      if (!ParseBssid(val, ap->bssid)) return bad();
    } else if (key == "channel") {
      // The limits here and for rssi fit the narrower field types, so the casts lose nothing.
      if (!ParseLong(val, 1, 165, &n)) return bad();
      ap->channel = static_cast<uint8_t>(n);
    } else if (key == "rssi") {
      if (!ParseLong(val, -120, 0, &n)) return bad();
      ap->rssi = static_cast<int16_t>(n);
    } else if (key == "join-ms") {
      if (!ParseLong(val, 0, 60000, &n)) return bad();
      ap->join_ms = static_cast<uint32_t>(n);
    } else if (key == "up") {
      if (val != "0" && val != "1") return bad();
      ap->up = val == "1";
    } else {
      *error = "unknown access point key " + key;
      return false;
    }
  }
  // Checked after the loop because ca= may come before or after security=.
  if (ap->security == ApSecurity::kEapTls && ap->client_ca_pem.empty()) {
    *error = "an eap-tls access point needs ca=FILE";
    return false;
  }
  return true;
}

// Replaces in place or appends, and so leaves the other entries where they are: associated and the
// addresses from AddressOn both depend on the index.
void Radio::SetAccessPoint(const AccessPoint& ap) {
  for (AccessPoint& a : aps) {
    if (a.ssid == ap.ssid && memcmp(a.bssid, ap.bssid, 6) == 0) {
      a = ap;
      return;
    }
  }
  aps.push_back(ap);
}

// Returns false when no access point has that SSID. Bringing one up does not reconnect the
// station; that takes a new Join.
bool Radio::SetUp(const std::string& ssid, bool up) {
  bool found = false;
  for (size_t i = 0; i < aps.size(); ++i) {
    if (aps[i].ssid != ssid) continue;
    found = true;
    aps[i].up = up;
    if (!up && associated == static_cast<int>(i)) {
      associated = -1;
      dhcp_started = false;
      log.push_back("lost " + ssid);
    }
  }
  return found;
}

// A station already associated stays so, since the passphrase is compared only in Authenticate.
// Returns false for an unknown SSID.
bool Radio::SetPassphrase(const std::string& ssid, const std::string& passphrase) {
  bool found = false;
  for (AccessPoint& a : aps) {
    if (a.ssid != ssid) continue;
    found = true;
    a.passphrase = passphrase;
  }
  return found;
}

// The time spent is reported through cost_us on failure too. With join_ms 250, a scan that finds
// the network costs 1800000 + 250000 = 2050000 us, a direct join 250000 us, and a direct join
// without an answer 1000000 us. A refused login costs as much as an accepted one.
board::ResultCode Radio::Join(const board::WifiJoinRequest& request,
                              const uint8_t* bssid, uint8_t channel, uint64_t* cost_us) {
  *cost_us = 0;
  if (!initialised) return board::kWifiNotInitialised;
  // Limits the length to kSsidMax, so a larger ssid_len in the request cannot read further.
  const std::string ssid(request.ssid, request.ssid_len < board::kSsidMax ? request.ssid_len
                                                                          : board::kSsidMax);
  // The old association goes before the search starts, so a failed join leaves the station with
  // none.
  associated = -1;
  dhcp_started = false;
  int found = -1;
  if (bssid) {
    log.push_back("direct " + FormatBssid(bssid) + " channel " + std::to_string(channel));
    for (size_t i = 0; i < aps.size(); ++i) {
      const AccessPoint& a = aps[i];
      // The right BSSID on another channel gets no answer, as does one whose SSID differs from the
      // request.
      if (a.up && memcmp(a.bssid, bssid, 6) == 0 && a.channel == channel && a.ssid == ssid)
        found = static_cast<int>(i);
    }
    if (found < 0) {
      *cost_us = kDirectTimeoutUs;
      log.push_back("no answer");
      return board::kRtosTimeout;
    }
  } else {
    log.push_back("scan " + ssid);
    *cost_us = kScanUs;
    for (size_t i = 0; i < aps.size(); ++i) {
      // The strongest signal wins, -55 over -70, and the earlier entry on a tie. Testing found
      // first keeps -1 from being used as an index.
      if (aps[i].up && aps[i].ssid == ssid && (found < 0 || aps[i].rssi > aps[found].rssi))
        found = static_cast<int>(i);
    }
    if (found < 0) {
      log.push_back("not found");
      return board::kWifiNetworkNotFound;
    }
  }
  const AccessPoint& ap = aps[found];
  *cost_us += uint64_t{ap.join_ms} * 1000;
  // associated is set only after this succeeds, so a refused station cannot go on to DHCP.
  const board::ResultCode rc = Authenticate(ap, request);
  if (rc != board::kOk) return rc;
  associated = found;
  log.push_back("associated " + FormatBssid(ap.bssid));
  return board::kOk;
}

// Every refusal returns the same code; the reason is found only in the log. The requested security
// has to match the access point's, even for an open network. For enterprise networks the
// credentials come from the supplicant, not from the request.
board::ResultCode Radio::Authenticate(const AccessPoint& ap, const board::WifiJoinRequest& request) {
  const std::string passphrase(request.passphrase,
                               request.passphrase_len < board::kPassphraseMax
                                   ? request.passphrase_len
                                   : board::kPassphraseMax);
  auto refuse = [&](const std::string& why) {
    log.push_back("refused: " + why);
    return board::kWifiAuthFailed;
  };
  switch (ap.security) {
    case ApSecurity::kOpen:
      if (request.security != board::kSecurityOpen) return refuse("open network");
      return board::kOk;
    case ApSecurity::kWpa2:
      if (request.security != board::kSecurityWpa2Personal) return refuse("WPA2 network");
      if (passphrase != ap.passphrase) return refuse("wrong passphrase");
      return board::kOk;
    case ApSecurity::kPeap:
    case ApSecurity::kEapTls:
      if (request.security != board::kSecurityWpa2Enterprise) return refuse("enterprise network");
      return AuthenticateEnterprise(ap);
  }
  // Each enumerator returns above, so only a value outside the enum gets here.
  return refuse("unknown security");
}

// What a supplicant and a RADIUS server take, written out here rather than
// taken from the firmware's headers, so that a wrong number there fails:
// the EAP method types as assigned (TLS 13, PEAP 25, MSCHAPv2 26) and the
// supplicant's own codes for WPA2 enterprise and the MSCHAPv2 tunnel.
constexpr uint8_t kEapTypeTls = 13;
constexpr uint8_t kEapTypePeap = 25;
constexpr uint8_t kEapTypeMschapV2 = 26;
constexpr uint8_t kSupplicantAuthWpa2 = 3;
constexpr uint8_t kSupplicantTunnelMschapV2 = 4;

// The checks run from the general to the method's own, and the first that fails decides the log
// line: supplicant, SSID, authentication type, RADIUS CA, then PEAP or EAP-TLS.
board::ResultCode Radio::AuthenticateEnterprise(const AccessPoint& ap) {
  auto refuse = [&](const std::string& why) {
    log.push_back("refused: " + why);
    return board::kWifiAuthFailed;
  };
  const board::EnterpriseParams* p = nullptr;
  for (const SupplicantSlot& s : supplicants) {
    // With several supplicants started, the one in the highest slot is used. Its parameters are
    // read through the pointer given to SupplicantCreate, so they have to stay valid until the
    // join.
    if (s.live && s.started) p = s.params;
  }
  if (!p) return refuse("no supplicant running");
  if (Text(p->ssid, sizeof(p->ssid)) != ap.ssid) return refuse("supplicant set up for another SSID");
  if (p->auth_type != kSupplicantAuthWpa2) return refuse("authentication type");
  Certs ca(p->ca_cert, p->ca_cert_len);
  if (!ca.ok()) return refuse("RADIUS CA does not parse");
  // Every RADIUS server has a certificate; without server-ca= it is the
  // development RADIUS server's.
  Certs server_ca(ap.server_ca_pem.empty() ? std::string(kDevRadiusCaPem) : ap.server_ca_pem);
  // No chain is built here: the server's CA certificate itself has to be among those the device
  // passes.
  if (!ca.Holds(*server_ca.get())) return refuse("RADIUS server certificate not trusted");
  // What a method does not use stays unset, so nothing of another method's
  // attempt (a key, a password) reaches the server.
  const bool tls_fields = p->client_cert || p->client_cert_len || p->client_key || p->client_key_len;
  // A text field counts as set when its first character is not NUL.
  const bool tunnel_fields = p->tunnel_auth || p->inner_eap_type || p->inner_user[0] ||
                             p->inner_password[0];
  if (ap.security == ApSecurity::kPeap) {
    if (tls_fields) return refuse("client certificate or key set for PEAP");
    if (p->eap_method != kEapTypePeap || p->tunnel_auth != kSupplicantTunnelMschapV2 ||
        p->inner_eap_type != kEapTypeMschapV2)
      return refuse("not PEAP with MSCHAPv2");
    // PEAP sends an identity outside the tunnel and a user name inside it; both have to equal
    // identity=.
    if (Text(p->outer_identity, sizeof(p->outer_identity)) != ap.identity ||
        Text(p->inner_user, sizeof(p->inner_user)) != ap.identity)
      return refuse("unknown identity");
    if (Text(p->inner_password, sizeof(p->inner_password)) != ap.password)
      return refuse("wrong password");
    return board::kOk;
  }
  if (p->eap_method != kEapTypeTls) return refuse("not EAP-TLS");
  if (tunnel_fields) return refuse("tunnel settings or password set for EAP-TLS");
  Certs client(p->client_cert, p->client_cert_len);
  if (!client.ok()) return refuse("client certificate does not parse");
  Certs trusted(ap.client_ca_pem);
  uint32_t flags = 0;
  // No revocation list, expected name or callback is passed. mbedtls requires flags for its
  // detailed findings, but the return value alone decides.
  if (mbedtls_x509_crt_verify(client.get(), trusted.get(), nullptr, nullptr, &flags, nullptr,
                              nullptr) != 0)
    return refuse("client certificate not signed by the access point's CA");
  // The certificate is public, so the station also has to hold its private key to be accepted.
  if (!KeyMatches(client.get(), p->client_key, p->client_key_len))
    return refuse("client key does not match the certificate");
  // The server takes the outer identity it knows for this device: identity=,
  // else the common name of the client certificate.
  const std::string identity = ap.identity.empty() ? CommonName(*client.get()) : ap.identity;
  if (Text(p->outer_identity, sizeof(p->outer_identity)) != identity)
    return refuse("unknown identity");
  return board::kOk;
}

// Begins a fresh exchange. Clearing dhcp_confirming is what lets a station get an address after a
// NAK.
board::ResultCode Radio::DhcpStart(uint64_t now_us) {
  if (!initialised) return board::kWifiNotInitialised;
  if (associated < 0) return board::kWifiNotAssociated;
  dhcp_started = true;
  dhcp_confirming = false;
  // Widened before multiplying, since a 32-bit product would overflow above 4294967 ms. The
  // default 150 ms puts the address 150000 us after now_us.
  address_at_us = now_us + uint64_t{dhcp_ms} * 1000;
  log.push_back("dhcp: discover");
  return board::kOk;
}

// Only the address of the lease is used. The answer is not decided here but in Address, once the
// delay has passed.
board::ResultCode Radio::DhcpConfirm(uint64_t now_us, const board::DhcpLease& lease) {
  if (!initialised) return board::kWifiNotInitialised;
  if (associated < 0) return board::kWifiNotAssociated;
  dhcp_started = true;
  dhcp_confirming = true;
  confirm_address = lease.address;
  address_at_us = now_us + uint64_t{dhcp_confirm_ms} * 1000;
  log.push_back(std::string("dhcp: request to keep the address (") + ConfirmName(dhcp_confirm) + ")");
  return board::kOk;
}

namespace {
// What the network's DHCP server gives the station on access point i.
uint32_t AddressOn(int i) {
  const uint8_t address[4] = {192, 168, 1, static_cast<uint8_t>(20 + i)};
  uint32_t v;
  memcpy(&v, address, 4);  // network byte order
  return v;
}
uint32_t Dotted(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  const uint8_t address[4] = {a, b, c, d};
  uint32_t v;
  // Copying the bytes gives network byte order whatever the byte order of this machine.
  memcpy(&v, address, 4);
  return v;
}
}  // namespace

// Meant to be called repeatedly: it returns kWifiNoAddress until now_us reaches address_at_us.
// *ipv4 is written only on success.
board::ResultCode Radio::Address(uint64_t now_us, uint32_t* ipv4) const {
  if (!initialised) return board::kWifiNotInitialised;
  if (associated < 0) return board::kWifiNotAssociated;
  if (!dhcp_started || dhcp_never || now_us < address_at_us) return board::kWifiNoAddress;
  if (dhcp_confirming) {
    // A lost request looks the same as one still under way, so the caller needs a time limit of
    // its own.
    if (dhcp_confirm == Confirm::kLost) return board::kWifiNoAddress;
    if (dhcp_confirm == Confirm::kNak || confirm_address != AddressOn(associated))
      return board::kWifiDhcpNak;
  }
  *ipv4 = AddressOn(associated);
  return board::kOk;
}

// Fails just as Address does and then leaves *lease alone. The lease time is the full dhcp_lease_s
// at each call, not what remains of it.
board::ResultCode Radio::Lease(uint64_t now_us, board::DhcpLease* lease) const {
  uint32_t address = 0;
  const board::ResultCode rc = Address(now_us, &address);
  if (rc != board::kOk) return rc;
  *lease = board::DhcpLease{address, Dotted(255, 255, 255, 0), Dotted(192, 168, 1, 1),
                            Dotted(192, 168, 1, 1), dhcp_lease_s};
  return board::kOk;
}

const char* ConfirmName(Radio::Confirm c) {
  return c == Radio::Confirm::kAck ? "ack" : c == Radio::Confirm::kNak ? "nak" : "lost";
}

// Reads the words ConfirmName gives; an unknown word leaves *c as it was.
bool ParseConfirm(const std::string& s, Radio::Confirm* c) {
  if (s == "ack") *c = Radio::Confirm::kAck;
  else if (s == "nak") *c = Radio::Confirm::kNak;
  else if (s == "lost") *c = Radio::Confirm::kLost;
  else return false;
  return true;
}

board::ResultCode Radio::ApInfo(board::WifiApInfo* info) const {
  if (!initialised) return board::kWifiNotInitialised;
  if (associated < 0) return board::kWifiNotAssociated;
  // The injected fault comes after the state checks, so it shows only while the station is
  // associated.
  if (ap_info_fault != board::kOk) return ap_info_fault;
  const AccessPoint& ap = aps[associated];
  memcpy(info->bssid, ap.bssid, 6);
  info->rssi = ap.rssi;
  info->channel = ap.channel;
  return board::kOk;
}

// Succeeds without an association too, but logs only when there was one to end.
board::ResultCode Radio::Disconnect() {
  if (!initialised) return board::kWifiNotInitialised;
  if (associated >= 0) log.push_back("disconnected");
  associated = -1;
  dhcp_started = false;
  return board::kOk;
}

// From here on Join, the DHCP calls and Disconnect return kWifiNotInitialised.
void Radio::Release() {
  initialised = false;
  associated = -1;
  dhcp_started = false;
}

// Gives null for an id out of range or a slot not in use, which is how a call on a deleted
// supplicant fails.
SupplicantSlot* Radio::Slot(int32_t id) {
  if (id < 0 || id >= kMaxSupplicants || !supplicants[id].live) return nullptr;
  return &supplicants[id];
}

// Takes the lowest free slot, so an id is used again after its deletion. The pointer is stored,
// not the parameters behind it.
board::ResultCode Radio::SupplicantCreate(const board::EnterpriseParams* params, int32_t* id) {
  if (!initialised || !params) return board::kSupplicantError;
  for (int i = 0; i < kMaxSupplicants; ++i) {
    if (supplicants[i].live) continue;
    supplicants[i] = {true, false, params};
    *id = i;
    return board::kOk;
  }
  log.push_back("no free supplicant instance");
  return board::kSupplicantError;
}

board::ResultCode Radio::SupplicantStart(int32_t id) {
  SupplicantSlot* s = Slot(id);
  if (!s) return board::kSupplicantError;
  s->started = true;
  return board::kOk;
}

// The slot stays live, so it can be started again or deleted. Leaving a supplicant that is not
// started is an error.
board::ResultCode Radio::SupplicantLeave(int32_t id) {
  SupplicantSlot* s = Slot(id);
  if (!s || !s->started) return board::kSupplicantError;
  s->started = false;
  if (associated >= 0) {
    associated = -1;
    dhcp_started = false;
    log.push_back("left");
  }
  return board::kOk;
}

// Accepts a started supplicant as well and leaves the association alone; SupplicantLeave is what
// ends that.
board::ResultCode Radio::SupplicantDelete(int32_t id) {
  SupplicantSlot* s = Slot(id);
  if (!s) return board::kSupplicantError;
  *s = SupplicantSlot{};
  return board::kOk;
}

// --- state directory ---------------------------------------------------------------

bool LoadRadio(const std::string& dir, Radio* radio, std::string* error) {
  std::string text;
  bool missing = false;
  if (!ReadFileIfPresent(dir + "/radio.state", 1 << 20, &text, &missing, error)) return false;
  if (missing) return true;  // no network set up
  std::istringstream in(text);
  std::string line;
  int n = 0;
  // The ap lines append, so the old list has to go first. A later error leaves the radio partly
  // loaded.
  radio->aps.clear();
  while (std::getline(in, line)) {
    ++n;
    std::istringstream words(line);
    std::string key;
    if (!(words >> key) || key[0] == '#') continue;
    std::vector<std::string> rest;
    for (std::string w; words >> w;) rest.push_back(w);
    const std::string where = dir + "/radio.state:" + std::to_string(n) + ": ";
    // A known key with the wrong number of words matches no branch and ends in the last error:
    // "dhcp 150 200" is refused that way.
    if (key == "dhcp" && rest.size() == 1) {
      long ms = 0;
      radio->dhcp_never = rest[0] == "never";
      if (!radio->dhcp_never && !ParseLong(rest[0], 0, 600000, &ms)) {
        *error = where + "bad dhcp value";
        return false;
      }
      radio->dhcp_ms = static_cast<uint32_t>(ms);
    } else if (key == "dhcp-lease" && rest.size() == 1) {
      long s = 0;
      if (!ParseLong(rest[0], 120, 0x7FFFFFFF, &s)) {
        *error = where + "bad dhcp-lease value";
        return false;
      }
      radio->dhcp_lease_s = static_cast<uint32_t>(s);
    } else if (key == "dhcp-confirm" && rest.size() == 1) {
      if (!ParseConfirm(rest[0], &radio->dhcp_confirm)) {
        *error = where + "bad dhcp-confirm value";
        return false;
      }
    } else if (key == "ap") {
      AccessPoint ap;
      // The state directory serves as base_dir, so the bare file names SaveRadio writes are found
      // there.
      if (!ParseAccessPoint(rest, dir, &ap, error)) {
        *error = where + *error;
        return false;
      }
      radio->aps.push_back(ap);
    } else {
      *error = where + "expected dhcp or ap";
      return false;
    }
  }
  return true;
}

bool SaveRadio(const std::string& dir, const Radio& radio, std::string* error) {
  // A fresh Radio supplies the defaults to compare with, so they are stated only in the class.
  const Radio fresh;
  if (radio.aps.empty() && !radio.dhcp_never && radio.dhcp_ms == fresh.dhcp_ms &&
      radio.dhcp_lease_s == fresh.dhcp_lease_s && radio.dhcp_confirm == fresh.dhcp_confirm)
    return true;
  std::ostringstream o;
  o << "# access points around the device and their DHCP server (scenario: set ap, set dhcp)\n";
  o << "dhcp " << (radio.dhcp_never ? std::string("never") : std::to_string(radio.dhcp_ms)) << "\n";
  o << "dhcp-lease " << radio.dhcp_lease_s << "\n";
  o << "dhcp-confirm " << ConfirmName(radio.dhcp_confirm) << "\n";
  // The order of the lines is the order of aps, so each access point keeps its index, and with it
  // its address, after loading.
  for (size_t i = 0; i < radio.aps.size(); ++i) {
    const AccessPoint& a = radio.aps[i];
    o << "ap " << a.ssid << " security=" << ApSecurityName(a.security);
    if (!a.passphrase.empty()) o << " passphrase=" << a.passphrase;
    if (!a.identity.empty()) o << " identity=" << a.identity;
    if (!a.password.empty()) o << " password=" << a.password;
    const std::pair<const char*, const std::string*> files[] = {{"ca", &a.client_ca_pem},
                                                               {"server-ca", &a.server_ca_pem}};
    // The certificate files are written before radio.state, which names them, so a failure here
    // returns before that file is touched. For access point 0 the names are ap0-ca.pem and
    // ap0-server-ca.pem.
    for (const auto& [key, pem] : files) {
      if (pem->empty()) continue;
      const std::string name = "ap" + std::to_string(i) + "-" + key + ".pem";
      if (!WriteFileIfChanged(dir + "/" + name, *pem)) {
        *error = "cannot write " + dir + "/" + name;
        return false;
      }
      o << " " << key << "=" << name;
    }
    // Without int() the channel, a uint8_t, would be printed as a character instead of a number.
    o << " bssid=" << FormatBssid(a.bssid) << " channel=" << int(a.channel) << " rssi=" << a.rssi
      << " join-ms=" << a.join_ms << " up=" << (a.up ? 1 : 0) << "\n";
  }
  if (!WriteFileIfChanged(dir + "/radio.state", o.str())) {
    *error = "cannot write " + dir + "/radio.state";
    return false;
  }
  return true;
}

}  // namespace sim
