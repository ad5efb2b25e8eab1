// What one wake hands the next across hibernation: the TLS session last
// negotiated, the DHCP lease with the access point it came from, and the
// server's address with the end of its DNS lifetime. Nothing in the Wi-Fi
// chip survives hibernation, so the record lives in the serial flash, in four
// sectors of the file store that its credential slots do not reach (no update
// image may write the file store).
//
// Each write is a new 512-byte slot of a ring of 32 slots (8 per sector):
// programming an erased slot never touches the records before it, and a
// sector is erased only when the ring comes back to it, never the one that
// holds the newest record. A slot is "SSR1", a sequence number, the length
// of the sealed text, a 16-byte tag and the text: AES-256-CTR under a key
// derived from the tag's record key, its counter block the tag, which is an
// HMAC-SHA256 of the header and the plain text under a second derived key
// (so the record is as well kept as the network record, and a slot that is
// torn, from another key or altered fails the tag and is passed over). The
// newest slot whose tag holds is the record; without one the wake does all
// the work afresh. Writes are counted in the record itself: at most
// kWritesPerDay in a day (an erase of each sector about every second day at
// the worst), so whatever the wake rate the flash wears by days.
#pragma once

#include <cstddef>
#include <cstdint>

#include "board/tls_session.h"

namespace store {

constexpr uint32_t kBase = 0x7F8000;
constexpr uint32_t kSectors = 4;
constexpr uint32_t kSectorSize = 4096;
constexpr uint32_t kSlotSize = 512;
constexpr uint32_t kSlotsPerSector = kSectorSize / kSlotSize;
constexpr uint32_t kSlots = kSectors * kSlotsPerSector;
constexpr uint32_t kWritesPerDay = 24;
// Writes that only renew the server's address stop this many short of the
// day's count, so a new session or lease always finds one.
constexpr uint32_t kWritesKeptForSessions = 8;
constexpr uint32_t kDaySeconds = 86400;
constexpr size_t kHostDigestLen = 16;

struct Lease {
  uint8_t bssid[6];    // the access point that gave it
  uint32_t address;    // network byte order; 0: no lease
  uint32_t netmask;
  uint32_t router;
  uint32_t dns;
  uint32_t lease_s;    // its length as granted
  uint32_t bound_s;    // co-processor clock when it was granted
};

struct Record {
  uint8_t host[kHostDigestLen];  // digest of the server host name the session and address are for
  uint32_t session_made_s;       // clock at the full handshake
  uint32_t session_lifetime_s;   // offered only this long after it
  uint16_t session_len;          // 0: no session
  uint8_t session[board::kTlsSessionMax];
  Lease lease;
  uint32_t server_address;   // network byte order; 0: none
  uint32_t server_until_s;   // the end of its DNS lifetime
  uint32_t window_start_s;   // the day the writes are counted in
  uint8_t window_writes;
};

struct Store {
  bool usable;  // a key and the clock: the record may be read and written
  uint32_t now_s;
  uint8_t enc_key[32];
  uint8_t mac_key[32];
  bool found;   // record holds what the newest whole slot held
  uint32_t seq;
  uint32_t slot;
  Record record;
};

// The digest a host name is kept as.
void HostDigest(const char* host, uint8_t out[kHostDigestLen]);

// Reads the newest whole record under tag_key (the tag's record key) at
// clock now_s; false without one, with s->record cleared. A store without a
// key is never read nor written.
bool Load(Store* s, const uint8_t tag_key[32], uint32_t now_s);

// Writes next as the newest record when it differs from the one loaded and
// the day's writes allow it; 0 when written or nothing was to write, -1 when
// the day's writes are spent or the flash failed. s then holds next.
int32_t Save(Store* s, const Record& next);

// The session to offer host now: null when there is none for it or it is
// past its lifetime.
const uint8_t* SessionFor(const Store& s, const char* host, size_t* len);

// The lease the access point bssid may confirm now: null when there is none
// from it, or its time is up (a minute before its end).
const Lease* LeaseFrom(const Store& s, const uint8_t bssid[6]);

// The server address kept for host, 0 when none or past its DNS lifetime
// (which is kept at most a day).
uint32_t AddressFor(const Store& s, const char* host);

}  // namespace store
