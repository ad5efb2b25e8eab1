#include "session_store.h"

#include <mbedtls/aes.h>
#include <mbedtls/md.h>
#include <mbedtls/memory_buffer_alloc.h>
#include <mbedtls/sha256.h>

#include <cstring>

#include "board/flash.h"

namespace store {

namespace {

constexpr uint8_t kMagic[4] = {'S', 'S', 'R', '1'};
constexpr size_t kHeaderLen = 12;  // magic, sequence, text length, two spare bytes
constexpr size_t kTagLen = 16;
constexpr size_t kTextMax = kSlotSize - kHeaderLen - kTagLen;
constexpr uint32_t kLeaseMarginS = 60;

static_assert(kSlotsPerSector * kSlotSize == kSectorSize, "slots fill a sector");
static_assert(kSectorSize == board::kFlashSectorSize, "the store's sectors are the flash's");

// Room for one slot and its plain text; static, not the task's stack.
uint8_t g_slot[kSlotSize];
uint8_t g_text[kTextMax];

uint32_t SlotAddress(uint32_t slot) { return kBase + slot * kSlotSize; }

void Put32(uint8_t*& p, uint32_t v) {
  for (int i = 0; i < 4; ++i) *p++ = static_cast<uint8_t>(v >> (8 * i));
}
uint32_t Get32(const uint8_t*& p) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= uint32_t{*p++} << (8 * i);
  return v;
}
void PutBytes(uint8_t*& p, const uint8_t* data, size_t len) {
  memcpy(p, data, len);
  p += len;
}
void GetBytes(const uint8_t*& p, uint8_t* out, size_t len) {
  memcpy(out, p, len);
  p += len;
}

constexpr size_t kTextLen = kHostDigestLen + 4 + 4 + 2 + board::kTlsSessionMax + 6 + 6 * 4 + 4 + 4 +
                            4 + 1;
static_assert(kTextLen <= kTextMax, "the record fits its slot");

void Encode(const Record& r, uint8_t* out) {
  uint8_t* p = out;
  PutBytes(p, r.host, kHostDigestLen);
  Put32(p, r.session_made_s);
  Put32(p, r.session_lifetime_s);
  *p++ = static_cast<uint8_t>(r.session_len);
  *p++ = static_cast<uint8_t>(r.session_len >> 8);
  PutBytes(p, r.session, board::kTlsSessionMax);
  PutBytes(p, r.lease.bssid, 6);
  Put32(p, r.lease.address);
  Put32(p, r.lease.netmask);
  Put32(p, r.lease.router);
  Put32(p, r.lease.dns);
  Put32(p, r.lease.lease_s);
  Put32(p, r.lease.bound_s);
  Put32(p, r.server_address);
  Put32(p, r.server_until_s);
  Put32(p, r.window_start_s);
  *p++ = r.window_writes;
}

bool Decode(const uint8_t* in, Record* r) {
  const uint8_t* p = in;
  GetBytes(p, r->host, kHostDigestLen);
  r->session_made_s = Get32(p);
  r->session_lifetime_s = Get32(p);
  r->session_len = static_cast<uint16_t>(p[0] | (p[1] << 8));
  p += 2;
  if (r->session_len > board::kTlsSessionMax) return false;
  GetBytes(p, r->session, board::kTlsSessionMax);
  GetBytes(p, r->lease.bssid, 6);
  r->lease.address = Get32(p);
  r->lease.netmask = Get32(p);
  r->lease.router = Get32(p);
  r->lease.dns = Get32(p);
  r->lease.lease_s = Get32(p);
  r->lease.bound_s = Get32(p);
  r->server_address = Get32(p);
  r->server_until_s = Get32(p);
  r->window_start_s = Get32(p);
  r->window_writes = *p;
  return true;
}

#if defined(MBEDTLS_MEMORY_BUFFER_ALLOC_C)
// The digest's contexts: the library takes them from this arena for the time
// of one HMAC, never from a heap.
unsigned char g_md_arena[1024];
#endif

bool Hmac(const uint8_t key[32], const uint8_t* a, size_t a_len, const uint8_t* b, size_t b_len,
          uint8_t out[32]) {
  const mbedtls_md_info_t* md = mbedtls_md_info_from_type(MBEDTLS_MD_SHA256);
  if (!md) return false;
#if defined(MBEDTLS_MEMORY_BUFFER_ALLOC_C)
  mbedtls_memory_buffer_alloc_init(g_md_arena, sizeof(g_md_arena));
#endif
  mbedtls_md_context_t ctx;
  mbedtls_md_init(&ctx);
  bool ok = mbedtls_md_setup(&ctx, md, 1) == 0 && mbedtls_md_hmac_starts(&ctx, key, 32) == 0 &&
            mbedtls_md_hmac_update(&ctx, a, a_len) == 0 &&
            (b_len == 0 || mbedtls_md_hmac_update(&ctx, b, b_len) == 0) &&
            mbedtls_md_hmac_finish(&ctx, out) == 0;
  mbedtls_md_free(&ctx);
#if defined(MBEDTLS_MEMORY_BUFFER_ALLOC_C)
  mbedtls_memory_buffer_alloc_free();
#endif
  board::ComputeDone(board::Compute::kSessionMac, static_cast<uint32_t>(a_len + b_len));
  return ok;
}

// CTR over len bytes with the tag as the counter block.
bool Crypt(const uint8_t key[32], const uint8_t tag[kTagLen], const uint8_t* in, uint8_t* out,
           size_t len) {
  mbedtls_aes_context aes;
  mbedtls_aes_init(&aes);
  uint8_t counter[16];
  uint8_t stream[16] = {};
  memcpy(counter, tag, sizeof(counter));
  size_t offset = 0;
  const bool ok = mbedtls_aes_setkey_enc(&aes, key, 256) == 0 &&
                  mbedtls_aes_crypt_ctr(&aes, len, &offset, counter, stream, in, out) == 0;
  mbedtls_aes_free(&aes);
  memset(stream, 0, sizeof(stream));
  board::ComputeDone(board::Compute::kSessionCipher, static_cast<uint32_t>(len));
  return ok;
}

bool TagOf(const Store& s, const uint8_t* header, const uint8_t* text, size_t len,
           uint8_t tag[kTagLen]) {
  uint8_t mac[32];
  if (!Hmac(s.mac_key, header, kHeaderLen, text, len, mac)) return false;
  memcpy(tag, mac, kTagLen);
  return true;
}

bool Blank(const uint8_t* p, size_t len) {
  for (size_t i = 0; i < len; ++i)
    if (p[i] != 0xFF) return false;
  return true;
}

// Opens the slot in g_slot into r; false when it is not a whole record.
bool Open(const Store& s, Record* r, uint32_t* seq) {
  const uint8_t* h = g_slot;
  if (memcmp(h, kMagic, sizeof(kMagic)) != 0) return false;
  const size_t len = h[8] | (h[9] << 8);
  if (len != kTextLen) return false;
  if (!Crypt(s.enc_key, h + kHeaderLen, h + kHeaderLen + kTagLen, g_text, len)) return false;
  uint8_t tag[kTagLen];
  uint8_t diff = 0;
  if (!TagOf(s, h, g_text, len, tag)) return false;
  for (size_t i = 0; i < kTagLen; ++i) diff |= static_cast<uint8_t>(tag[i] ^ h[kHeaderLen + i]);
  const bool ok = diff == 0 && Decode(g_text, r);
  memset(g_text, 0, sizeof(g_text));
  if (ok) *seq = h[4] | (h[5] << 8) | (h[6] << 16) | (uint32_t{h[7]} << 24);
  return ok;
}

bool Differs(const Record& a, const Record& b) {
  // The write count is the store's own; the rest is what a wake reuses.
  Record x = a;
  Record y = b;
  x.window_start_s = y.window_start_s = 0;
  x.window_writes = y.window_writes = 0;
  Encode(x, g_text);
  Encode(y, g_slot);
  const bool differ = memcmp(g_text, g_slot, kTextLen) != 0;
  memset(g_text, 0, sizeof(g_text));
  memset(g_slot, 0, sizeof(g_slot));
  return differ;
}

// Whether only the server's address changed.
bool OnlyAddress(const Record& a, const Record& b) {
  Record x = a;
  x.server_address = b.server_address;
  x.server_until_s = b.server_until_s;
  return !Differs(x, b);
}

}  // namespace

void HostDigest(const char* host, uint8_t out[kHostDigestLen]) {
  uint8_t digest[32] = {};
  mbedtls_sha256_ret(reinterpret_cast<const uint8_t*>(host ? host : ""), host ? strlen(host) : 0,
                     digest, 0);
  memcpy(out, digest, kHostDigestLen);
}

bool Load(Store* s, const uint8_t tag_key[32], uint32_t now_s) {
  memset(s, 0, sizeof(*s));
  static constexpr char kEncLabel[] = "session store: cipher";
  static constexpr char kMacLabel[] = "session store: tag";
  if (!Hmac(tag_key, reinterpret_cast<const uint8_t*>(kEncLabel), sizeof(kEncLabel) - 1, nullptr, 0,
            s->enc_key) ||
      !Hmac(tag_key, reinterpret_cast<const uint8_t*>(kMacLabel), sizeof(kMacLabel) - 1, nullptr, 0,
            s->mac_key))
    return false;
  s->usable = true;
  s->now_s = now_s;
  s->slot = kSlots - 1;  // the next write goes to slot 0
  Record r;
  for (uint32_t slot = 0; slot < kSlots; ++slot) {
    uint32_t seq = 0;
    if (board::FlashRead(SlotAddress(slot), g_slot, kSlotSize) != board::kOk) continue;
    // Sequence numbers only grow; the ring's newest is the greatest.
    if (Open(*s, &r, &seq) && (!s->found || seq > s->seq)) {
      s->found = true;
      s->seq = seq;
      s->slot = slot;
      s->record = r;
    }
  }
  memset(&r, 0, sizeof(r));
  memset(g_slot, 0, sizeof(g_slot));
  return s->found;
}

int32_t Save(Store* s, const Record& next) {
  if (!s->usable) return -1;
  if (s->found && !Differs(s->record, next)) return 0;
  Record r = next;
  r.window_start_s = s->record.window_start_s;
  r.window_writes = s->record.window_writes;
  if (!s->found || s->now_s - r.window_start_s >= kDaySeconds || s->now_s < r.window_start_s) {
    r.window_start_s = s->now_s;
    r.window_writes = 0;
  }
  const bool address_only = s->found && OnlyAddress(s->record, next);
  const uint32_t limit = address_only ? kWritesPerDay - kWritesKeptForSessions : kWritesPerDay;
  if (r.window_writes >= limit) return -1;
  ++r.window_writes;

  // The next slot of the ring that is erased; a sector start is erased first
  // (never the sector of the newest record, which lies behind).
  uint32_t slot = s->slot;
  bool ready = false;
  for (uint32_t step = 0; step < kSlots && !ready; ++step) {
    slot = (slot + 1) % kSlots;
    if (board::FlashRead(SlotAddress(slot), g_slot, kSlotSize) != board::kOk) continue;
    if (Blank(g_slot, kSlotSize)) {
      ready = true;
    } else if (slot % kSlotsPerSector == 0 &&
               (!s->found || slot / kSlotsPerSector != s->slot / kSlotsPerSector)) {
      // After a failed erase nothing of the sector is trusted: the next
      // wake erases it again.
      if (board::FlashEraseSector(SlotAddress(slot)) != board::kOk) break;
      ready = true;
    }
  }
  if (!ready) return -1;

  const uint32_t seq = s->found ? s->seq + 1 : 1;
  uint8_t* h = g_slot;
  memset(g_slot, 0xFF, sizeof(g_slot));
  memcpy(h, kMagic, sizeof(kMagic));
  for (int i = 0; i < 4; ++i) h[4 + i] = static_cast<uint8_t>(seq >> (8 * i));
  h[8] = static_cast<uint8_t>(kTextLen);
  h[9] = static_cast<uint8_t>(kTextLen >> 8);
  h[10] = h[11] = 0;
  Encode(r, g_text);
  const bool sealed = TagOf(*s, h, g_text, kTextLen, h + kHeaderLen) &&
                      Crypt(s->enc_key, h + kHeaderLen, g_text, h + kHeaderLen + kTagLen, kTextLen);
  memset(g_text, 0, sizeof(g_text));
  const bool written =
      sealed && board::FlashProgram(SlotAddress(slot), g_slot, kHeaderLen + kTagLen + kTextLen) ==
                    board::kOk;
  memset(g_slot, 0, sizeof(g_slot));
  if (!written) return -1;
  s->found = true;
  s->seq = seq;
  s->slot = slot;
  s->record = r;
  memset(&r, 0, sizeof(r));
  return 0;
}

const uint8_t* SessionFor(const Store& s, const char* host, size_t* len) {
  const Record& r = s.record;
  uint8_t digest[kHostDigestLen];
  HostDigest(host, digest);
  if (!s.found || r.session_len == 0 || memcmp(digest, r.host, kHostDigestLen) != 0) return nullptr;
  if (s.now_s < r.session_made_s || s.now_s - r.session_made_s >= r.session_lifetime_s) return nullptr;
  *len = r.session_len;
  return r.session;
}

const Lease* LeaseFrom(const Store& s, const uint8_t bssid[6]) {
  const Lease& l = s.record.lease;
  if (!s.found || l.address == 0 || memcmp(l.bssid, bssid, 6) != 0) return nullptr;
  if (l.lease_s <= kLeaseMarginS || s.now_s < l.bound_s ||
      s.now_s - l.bound_s >= l.lease_s - kLeaseMarginS)
    return nullptr;
  return &l;
}

uint32_t AddressFor(const Store& s, const char* host) {
  const Record& r = s.record;
  uint8_t digest[kHostDigestLen];
  HostDigest(host, digest);
  if (!s.found || r.server_address == 0 || memcmp(digest, r.host, kHostDigestLen) != 0) return 0;
  // Kept for at most a day: an end further away is a clock that went back.
  if (s.now_s >= r.server_until_s || r.server_until_s - s.now_s > kDaySeconds) return 0;
  return r.server_address;
}

}  // namespace store
