// The store a wake leaves the next one in the serial flash: sealed records
// in a ring of slots, read back whole or not at all, through power cuts at
// any of its writes, within a day's count of writes.
#include <cstring>
#include <filesystem>

#include "board/flash.h"
#include "compute_cost.h"
#include "session_store.h"
#include "sim_fixture.h"

namespace {

constexpr uint8_t kTagKey[32] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                                 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
constexpr uint8_t kBssid[6] = {0x02, 0, 0, 0, 0, 0x01};
constexpr uint32_t kDay = store::kDaySeconds;

class SessionStoreTest : public testing_support::BoardTest {
 protected:
  store::Store s;

  void SetUp() override {
    BoardTest::SetUp();
    const std::string dir = testing_support::NewStateDir();
    std::filesystem::create_directories(dir);
    world.flash.SetFile(dir + "/flash.bin");
    ASSERT_TRUE(world.flash.Open(nullptr));
  }

  // A record whose session and lease carry n.
  static store::Record Make(uint32_t n, const char* host = "api.presence.test") {
    store::Record r = {};
    store::HostDigest(host, r.host);
    r.session_len = 200;
    for (size_t i = 0; i < r.session_len; ++i) r.session[i] = static_cast<uint8_t>("SECRET"[i % 6]);
    memcpy(r.session, &n, sizeof(n));
    r.session_made_s = 1000;
    r.session_lifetime_s = 7200;
    memcpy(r.lease.bssid, kBssid, 6);
    r.lease.address = 0x1401A8C0;
    r.lease.lease_s = 3600;
    r.lease.bound_s = 1000;
    return r;
  }
  static uint32_t Mark(const store::Record& r) {
    uint32_t n;
    memcpy(&n, r.session, sizeof(n));
    return n;
  }
  // The record a new wake at now_s reads: its mark, or -1 without one.
  long LoadMark(uint32_t now_s) {
    return store::Load(&s, kTagKey, now_s) ? static_cast<long>(Mark(s.record)) : -1;
  }
  const uint8_t* Flash() const { return world.flash.data() + store::kBase; }
};

TEST_F(SessionStoreTest, ARecordReadsBackWholeUnderItsKeyAndNothingOfItIsInTheClear) {
  EXPECT_EQ(LoadMark(1000), -1);
  ASSERT_EQ(store::Save(&s, Make(7)), 0);
  ASSERT_EQ(LoadMark(1001), 7);
  const store::Record r = Make(7);
  EXPECT_EQ(memcmp(r.host, s.record.host, sizeof(r.host)), 0);
  EXPECT_EQ(s.record.session_len, r.session_len);
  EXPECT_EQ(memcmp(r.session, s.record.session, sizeof(r.session)), 0);
  EXPECT_EQ(s.record.session_made_s, r.session_made_s);
  EXPECT_EQ(s.record.session_lifetime_s, r.session_lifetime_s);
  EXPECT_EQ(memcmp(s.record.lease.bssid, kBssid, 6), 0);
  EXPECT_EQ(s.record.lease.address, r.lease.address);
  EXPECT_EQ(s.record.lease.lease_s, r.lease.lease_s);
  EXPECT_EQ(s.record.lease.bound_s, r.lease.bound_s);
  // Neither the session's bytes nor the lease's address stand in the flash.
  const uint8_t* end = Flash() + store::kSectors * store::kSectorSize;
  EXPECT_EQ(std::search(Flash(), end, r.session + 4, r.session + 16), end);
  const uint8_t address[4] = {0xC0, 0xA8, 0x01, 0x14};
  EXPECT_EQ(std::search(Flash(), end, address, address + 4), end);
  // Another tag's key reads nothing.
  uint8_t other[32];
  memcpy(other, kTagKey, sizeof(other));
  other[31] ^= 1;
  EXPECT_FALSE(store::Load(&s, other, 1001));
}

// The store's HMACs and its cipher are reported as the core's work and
// charged: two keys made from the tag's at every load, a tag and the
// cipher for every slot opened and every record written.
TEST_F(SessionStoreTest, ItsKeysTagsAndCipherAreChargedAsTheCoreTakesThem) {
  constexpr auto kMac = static_cast<size_t>(board::Compute::kSessionMac);
  constexpr auto kCipher = static_cast<size_t>(board::Compute::kSessionCipher);
  constexpr uint64_t kLabels = sizeof("session store: cipher") - 1 + sizeof("session store: tag") - 1;
  EXPECT_EQ(LoadMark(1000), -1);
  EXPECT_EQ(world.compute.calls[kMac], 2u);
  EXPECT_EQ(world.compute.bytes[kMac], kLabels);
  EXPECT_EQ(world.compute.calls[kCipher], 0u);
  const uint64_t keys_ns = sim::compute::SessionMacNs(sizeof("session store: cipher") - 1) +
                           sim::compute::SessionMacNs(sizeof("session store: tag") - 1);
  EXPECT_EQ(world.compute.ns, keys_ns);

  world.compute = {};
  ASSERT_EQ(store::Save(&s, Make(7)), 0);
  ASSERT_EQ(world.compute.calls[kCipher], 1u);
  const uint64_t text = world.compute.bytes[kCipher];
  EXPECT_GT(text, 200u);  // the session's bytes at least
  EXPECT_EQ(world.compute.calls[kMac], 1u);
  EXPECT_EQ(world.compute.bytes[kMac], 12 + text);  // the slot's header and its text
  EXPECT_EQ(world.compute.ns,
            sim::compute::SessionMacNs(12 + text) + sim::compute::SessionCipherNs(text));

  world.compute = {};
  const uint64_t before_us = world.now_us;
  ASSERT_EQ(LoadMark(1001), 7);
  EXPECT_EQ(world.compute.calls[kMac], 3u);
  EXPECT_EQ(world.compute.bytes[kMac], kLabels + 12 + text);
  EXPECT_EQ(world.compute.calls[kCipher], 1u);
  EXPECT_EQ(world.compute.bytes[kCipher], text);
  EXPECT_EQ(world.compute.ns, keys_ns + sim::compute::SessionMacNs(12 + text) +
                                  sim::compute::SessionCipherNs(text));
  // The clock has moved by it (and by the flash's reads).
  EXPECT_GE(world.now_us - before_us, world.compute.ns / 1000);
}

TEST_F(SessionStoreTest, AnAlteredSlotIsPassedOverForTheRecordBeforeIt) {
  ASSERT_TRUE(!store::Load(&s, kTagKey, 1000));
  ASSERT_EQ(store::Save(&s, Make(1)), 0);
  ASSERT_EQ(store::Save(&s, Make(2)), 0);
  const uint32_t slot = s.slot;
  // One bit of the newest slot's text cleared, as a torn write leaves it.
  const uint32_t at = store::kBase + slot * store::kSlotSize + 100;
  uint8_t byte = Flash()[at - store::kBase];
  byte = static_cast<uint8_t>(byte & (byte - 1));
  ASSERT_EQ(board::FlashProgram(at, &byte, 1), board::kOk);
  EXPECT_EQ(LoadMark(1000), 1);
  // The next write goes past the spoiled slot and is read.
  ASSERT_EQ(store::Save(&s, Make(3)), 0);
  EXPECT_NE(s.slot, slot);
  EXPECT_EQ(LoadMark(1000), 3);
  // A write torn after its first byte leaves a slot that is not erased:
  // the next write goes past it too.
  const uint8_t zero = 0;
  const uint32_t next = (s.slot + 1) % store::kSlots;
  ASSERT_EQ(board::FlashProgram(store::kBase + next * store::kSlotSize, &zero, 1), board::kOk);
  ASSERT_EQ(store::Save(&s, Make(4)), 0);
  EXPECT_NE(s.slot, next);
  EXPECT_EQ(LoadMark(1000), 4);
}

TEST_F(SessionStoreTest, APowerCutAtAnyWriteLeavesTheRecordBeforeAndTheNextWriteWorks) {
  world.flash.on_power_cut = [] {};  // the operation tears and reports failure
  long before = -1;
  // Around the ring more than once: every slot, and every sector's erase.
  for (uint32_t i = 1; i <= store::kSlots + store::kSlotsPerSector + 1; ++i) {
    const uint32_t now = i * kDay;
    for (uint64_t k = 1;; ++k) {
      world.flash.SetCutSeed(i * 100 + k);
      // A cut leaves the record before, or the new one when its bytes were
      // all down before the power went.
      const long got = LoadMark(now);
      ASSERT_TRUE(got == before || got == static_cast<long>(i)) << "write " << i << ", cut " << k;
      const uint64_t ops = world.flash.operations();
      world.flash.CutPowerAt(ops + k);
      const int32_t rc = store::Save(&s, Make(i));
      world.flash.CutPowerAt(0);
      if (world.flash.operations() < ops + k) {
        ASSERT_EQ(rc, 0);  // this write has fewer operations: all of them were cut once
        break;
      }
    }
    ASSERT_EQ(LoadMark(now), static_cast<long>(i));
    before = i;
  }
}

TEST_F(SessionStoreTest, TheNewestRecordIsReadAfterManyTurnsOfTheRing) {
  // Past 256 writes the sequence numbers need more than their low byte.
  for (uint32_t i = 1; i <= 300; ++i) {
    ASSERT_EQ(LoadMark(i * kDay), i == 1 ? -1 : static_cast<long>(i - 1)) << i;
    ASSERT_EQ(store::Save(&s, Make(i)), 0) << i;
  }
  EXPECT_EQ(LoadMark(301 * kDay), 300);
}

TEST_F(SessionStoreTest, WritesAreBoundedByTheDayAndOnlyWhatChangedIsWritten) {
  ASSERT_FALSE(store::Load(&s, kTagKey, 1000));
  ASSERT_EQ(store::Save(&s, Make(1)), 0);
  const uint64_t ops = world.flash.operations();
  EXPECT_EQ(store::Save(&s, Make(1)), 0);  // nothing new
  EXPECT_EQ(world.flash.operations(), ops);
  // Address-only renewals stop short of the day's count...
  uint32_t written = 1;
  store::Record r = Make(1);
  // Each write by a wake of its own: the count lives in the record.
  for (uint32_t n = 1; n <= store::kWritesPerDay; ++n) {
    ASSERT_TRUE(store::Load(&s, kTagKey, 1000 + n));
    r.server_address = n;
    if (store::Save(&s, r) == 0) ++written;
  }
  EXPECT_EQ(written, store::kWritesPerDay - store::kWritesKeptForSessions);
  // ...so that new sessions still find writes, up to the count.
  for (uint32_t n = 2; n <= store::kWritesPerDay; ++n) {
    ASSERT_TRUE(store::Load(&s, kTagKey, 2000 + n));
    if (store::Save(&s, Make(n)) == 0) ++written;
  }
  EXPECT_EQ(written, store::kWritesPerDay);
  ASSERT_TRUE(store::Load(&s, kTagKey, 3000));
  EXPECT_NE(store::Save(&s, Make(99)), 0);
  // A day later the count starts again.
  ASSERT_GE(LoadMark(1000 + kDay), 0);
  EXPECT_EQ(store::Save(&s, Make(99)), 0);
  // A day of the worst wake rate erased no sector more than once.
  for (uint32_t sector = 0; sector < store::kSectors; ++sector)
    EXPECT_LE(world.flash.Wear(store::kBase + sector * store::kSectorSize), 1u);
}

TEST_F(SessionStoreTest, ASessionIsOfferedOnlyToItsHostWithinItsLifetimeAndALeaseOnlyByItsAccessPoint) {
  ASSERT_FALSE(store::Load(&s, kTagKey, 1000));
  ASSERT_EQ(store::Save(&s, Make(1)), 0);
  struct Case {
    uint32_t now;
    const char* host;
    bool session;
  } const cases[] = {
      {1000, "api.presence.test", true},  {8199, "api.presence.test", true},
      {8200, "api.presence.test", false}, {999, "api.presence.test", false},
      {1000, "api.presence.tes", false},  {1000, "other.presence.test", false},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(store::Load(&s, kTagKey, c.now));
    size_t len = 0;
    EXPECT_EQ(store::SessionFor(s, c.host, &len) != nullptr, c.session) << c.host << " at " << c.now;
    if (c.session) {
      EXPECT_EQ(len, 200u);
    }
  }
  const uint8_t other[6] = {0x02, 0, 0, 0, 0, 0x02};
  struct LeaseCase {
    uint32_t now;
    const uint8_t* bssid;
    bool lease;
  } const leases[] = {
      {1000, kBssid, true}, {4539, kBssid, true}, {4540, kBssid, false}, {999, kBssid, false},
      {1000, other, false},
  };
  for (const LeaseCase& c : leases) {
    ASSERT_TRUE(store::Load(&s, kTagKey, c.now));
    EXPECT_EQ(store::LeaseFrom(s, c.bssid) != nullptr, c.lease) << "at " << c.now;
  }
}

}  // namespace
