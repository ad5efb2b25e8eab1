// The network configuration record: ReadWiFiCreds against the tag model,
// with records from the tag and downloaded ones, the checksum and version
// rules, decryption failures, the plaintext layout and the fallback.
#include <cstring>
#include <string>

#include "cases/record_cases.h"
#include "compute_cost.h"
#include "i2c_if.h"
#include "net_record.h"
#include "sim_fixture.h"
#include "wifi_if.h"

namespace {

using testing_support::BoardTest;
using testing_support::Bytes;
using testing_support::Count;
using testing_support::MakeKeys;
using testing_support::MakeRecord;
using testing_support::RecordFields;
using testing_support::TagKeys;

// The version is the one variable part, so Fallback() fills the %u and tests can compare the exact
// text.
constexpr char kFallbackLines[] =
    "ERROR: Using default config because version (%u) or checksum is bad\r\nDefault config 2\r\n";

// Each test writes a record to the simulated tag or passes one as a download, calls ReadWiFiCreds
// or CheckRecord, then compares config and the console text. The tag already holds matching keys
// by then, so a decryption failure has to come from the record itself.
class WifiRecordTest : public BoardTest {
 protected:
  // Shared by every call within one test, so loops that must not see the previous result reset it,
  // and others plant stale bytes in it on purpose.
  NetworkConfig config{};
  TagKeys keys = MakeKeys(1);

  // The base fixture goes first, so nothing it does to the tag can overwrite the keys.
  void SetUp() override {
    BoardTest::SetUp();
    PutKeys(keys);
  }

  // The tag is addressed in blocks of 16 bytes: the 32-byte key fills blocks 65 and 66, the IV
  // block 67 and the API key block 68.
  void PutKeys(const TagKeys& k) {
    memcpy(&world.tag.mem[65 * 16], k.key, 32);
    memcpy(&world.tag.mem[67 * 16], k.iv, 16);
    memcpy(&world.tag.mem[68 * 16], k.api_key, 16);
  }
  // The record starts at block 12, byte 192. Bytes behind a shorter record keep their old content,
  // and nothing checks the length here: past 848 bytes the copy would run into the keys at byte
  // 1040.
  void PutRecord(const Bytes& record) {
    std::copy(record.begin(), record.end(), world.tag.mem.begin() + 12 * 16);
  }

  static std::string Fallback(unsigned version) {
    char line[200];
    snprintf(line, sizeof(line), kFallbackLines, version);
    return line;
  }

  // The version stays whatever was read from the record, while the other fields checked here take
  // fixed default values. Identity is a null pointer in the fallback, unlike the empty string that
  // a decoded record gives.
  void ExpectFallback(uint32_t version) {
    EXPECT_EQ(config.version, version);
    EXPECT_EQ(config.checksum, 2u);
    EXPECT_EQ(config.security_word, 2u);
    EXPECT_STREQ(config.ssid, "VORLA");
    EXPECT_STREQ(config.passphrase, "90817263");
    EXPECT_STREQ(config.server_host, "api.presence.test");
    EXPECT_EQ(config.identity, nullptr);
    // The key is 16 raw bytes with no terminator, so it is compared by length and not as a C
    // string.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(config.api_key), 16), "dev-fallback-key");
  }
};

TEST_F(WifiRecordTest, ValidRecordFromTheTagDecodes) {
  RecordFields f;
  f.security = 5;
  f.method = 0x0020;
  f.identity = "jdoe";
  const Bytes record = MakeRecord(f, keys);
  PutRecord(record);
  EXPECT_EQ(ReadWiFiCreds(&config, nullptr, 0), 0);
  EXPECT_EQ(Console(), "ReadWiFiCreds\r\nversion = 1, total_len = 48\r\n");
  EXPECT_EQ(config.version, 1u);
  EXPECT_EQ(config.total_len, 48u);
  // The checksum is stored big-endian. The first byte is widened before the shift because a
  // uint8_t promotes to int, and a value of 0x80 or more shifted by 24 would overflow it.
  EXPECT_EQ(config.checksum, (uint32_t{record[0]} << 24) | (record[1] << 16) | (record[2] << 8) | record[3]);
  EXPECT_EQ(config.security_word, 0x00002005u);
  EXPECT_STREQ(config.server_host, "api.presence.test");
  EXPECT_STREQ(config.ssid, "Office");
  EXPECT_STREQ(config.passphrase, "correct horse");
  EXPECT_STREQ(config.identity, "jdoe");
  EXPECT_EQ(memcmp(config.api_key, keys.api_key, 16), 0);
  EXPECT_EQ(RecordChecksum(1, 48, config.encrypted_area), config.checksum);
}

// The two records differ in SSID, which shows which one was decoded. The longer name also pushes
// the area from 48 to 64 bytes, so the logged length has to come from the download.
TEST_F(WifiRecordTest, DownloadedRecordIsDecryptedWithTheTagsKeys) {
  RecordFields on_tag;
  on_tag.ssid = "Old";
  PutRecord(MakeRecord(on_tag, keys));
  RecordFields fresh;
  fresh.ssid = "New network";
  Bytes download = MakeRecord(fresh, keys);
  // Filler behind the record must not count: the checksum and the decryption stop at the length in
  // the header.
  download.resize(kRecordBufferMin, 0xEE);
  EXPECT_EQ(ReadWiFiCreds(&config, download.data(), download.size()), 0);
  EXPECT_EQ(Console(),
            "ReadWiFiCreds\r\nUpdating wificred with new config\r\nversion = 1, total_len = 64\r\n"
            "version = 1, total_len = 64\r\n");
  EXPECT_STREQ(config.ssid, "New network");
  EXPECT_EQ(memcmp(config.api_key, keys.api_key, 16), 0);
}

// Starts from a valid record and flips one bit per case, so the stored checksum no longer fits the
// contents.
TEST_F(WifiRecordTest, AnyByteChangedAfterTheChecksumGivesTheFallback) {
  const Bytes good = MakeRecord(RecordFields{}, keys);
  ASSERT_EQ(good.size(), 8u + 48u);
  // Version, length, first, middle and last area byte; checked on the tag and
  // as a downloaded record.
  for (size_t pos : {4u, 5u, 6u, 7u, 8u, 30u, 55u}) {
    for (bool downloaded : {false, true}) {
      SCOPED_TRACE("byte " + std::to_string(pos) + (downloaded ? ", downloaded" : ", on the tag"));
      Bytes bad = good;
      bad[pos] ^= 0x01;
      // In the downloaded case the tag holds the good record, so an error can only come from the
      // download.
      PutRecord(downloaded ? good : bad);
      bad.resize(kRecordBufferMin, 0);
      config = NetworkConfig{};
      // The tag case passes a null pointer with a nonzero size, so the null pointer alone has to
      // select the tag.
      ReadWiFiCreds(&config, downloaded ? bad.data() : nullptr, kRecordBufferMin);
      const std::string console = Console();
      EXPECT_NE(console.find("ERROR: Checksum does not match: "), std::string::npos) << console;
      EXPECT_NE(console.find(Fallback(config.version)), std::string::npos) << console;
      // The version is big-endian in bytes 4 and 5. Flipping the low bit of byte 4 turns 0x0001
      // into 0x0101, and of byte 5 into 0; the other positions leave it at 1.
      ExpectFallback(pos == 4 ? 0x0101 : pos == 5 ? 0 : 1);
    }
  }
}

// Here the stored checksum is damaged and the contents are intact, so the computed value equals
// the original one and the stored value differs in its top bit.
TEST_F(WifiRecordTest, MismatchLineNamesStoredAndComputedChecksumAndLength) {
  Bytes record = MakeRecord(RecordFields{}, keys);
  const uint32_t computed = (uint32_t{record[0]} << 24) | (record[1] << 16) | (record[2] << 8) | record[3];
  record[0] ^= 0x80;
  PutRecord(record);
  ReadWiFiCreds(&config, nullptr, 0);
  char line[120];
  snprintf(line, sizeof(line), "ERROR: Checksum does not match: %x != %x, length=48\r\n",
           computed ^ 0x80000000u, computed);
  EXPECT_NE(Console().find(line), std::string::npos);
}

// The checksum is made for version 2 and therefore matches. The full console comparison proves
// that the version alone triggers the fallback, with no mismatch line.
TEST_F(WifiRecordTest, VersionTwoWithAGoodChecksumKeepsItsVersion) {
  PutRecord(MakeRecord(2, testing_support::Encrypt(keys, testing_support::Plaintext({}))));
  ReadWiFiCreds(&config, nullptr, 0);
  EXPECT_EQ(Console(), "ReadWiFiCreds\r\nversion = 2, total_len = 48\r\n" + Fallback(2));
  ExpectFallback(2);
}

// The download is valid by itself, so the fallback here is due to the failed tag reads.
TEST_F(WifiRecordTest, ThreeFailedTagReadsIgnoreTheDownloadedRecord) {
  Bytes download = MakeRecord(RecordFields{}, keys);
  download.resize(kRecordBufferMin, 0);
  world.bus.silent.insert(i2c::kNfcAddress);
  ReadWiFiCreds(&config, download.data(), download.size());
  const std::string console = Console();
  EXPECT_EQ(Count(console, "ERROR: I2C\r\nERROR: Could not read wificred from NFC: -1\r\n"), 3u) << console;
  // The search text stops before the length value, which this test leaves open.
  EXPECT_NE(console.find("ERROR: Could not read nfc, using default values\r\n"
                         "version = 0, total_len = "),
            std::string::npos);
  EXPECT_EQ(console.find("Updating wificred"), std::string::npos);
  EXPECT_EQ(console.find("Checksum"), std::string::npos);
  ExpectFallback(0);
}

TEST_F(WifiRecordTest, DownloadedRecordOver768BytesIsCutAndFailsItsChecksum) {
  PutRecord(MakeRecord(RecordFields{}, keys));
  Bytes area(800, 0x5A);
  Bytes download = MakeRecord(1, area);  // its checksum covers all 800 bytes
  ReadWiFiCreds(&config, download.data(), download.size());
  const std::string console = Console();
  EXPECT_NE(console.find("Updating wificred with new config\r\nversion = 1, total_len = 800\r\n"
                         "ERROR: Checksum does not match: "),
            std::string::npos)
      << console;
  // The first version line shows the claimed 800 bytes; after the cut, both the checksum and the
  // second version line use 768.
  EXPECT_NE(console.find(", length=768\r\nversion = 1, total_len = 768\r\n"), std::string::npos);
  EXPECT_EQ(config.total_len, 768u);
  ExpectFallback(1);
}

TEST_F(WifiRecordTest, DownloadShorterThanItsHeaderClaimsReadsNoFurther) {
  // The header claims 48 area bytes; the buffer holds 8 of them. The rest
  // counts as zero, so the checksum cannot match.
  const Bytes full = MakeRecord(RecordFields{}, keys);
  PutRecord(full);
  // 16 bytes are the 8-byte header and 8 area bytes. The vector really holds more, so reading too
  // far would put ciphertext into encrypted_area and fail the loop below.
  ReadWiFiCreds(&config, full.data(), 16);
  EXPECT_NE(Console().find("ERROR: Checksum does not match"), std::string::npos);
  for (int i = 8; i < 48; ++i) EXPECT_EQ(config.encrypted_area[i], 0) << i;
  ExpectFallback(1);

  // A header alone: nothing behind it is read.
  Bytes header(full.begin(), full.begin() + 8);
  header.push_back(0xEE);  // the byte after the buffer
  ReadWiFiCreds(&config, header.data(), 8);
  // Zero here means that neither the 0xEE behind the buffer nor the first area byte from the
  // previous call is left.
  EXPECT_EQ(config.encrypted_area[0], 0);
}

// Cutting the area to 40 bytes leaves a partial 16-byte cipher block. The checksum is made after
// the cut, so it matches and decryption is the step that fails.
TEST_F(WifiRecordTest, AnAreaThatDoesNotDecryptGivesTheFallbackNotTheOldStrings) {
  Bytes area = testing_support::Encrypt(keys, testing_support::Plaintext({}));
  area.resize(40);
  const Bytes record = MakeRecord(1, area);
  // What an earlier record's decryption left in the plain area.
  const char stale[] = "\x02\x00\x00\x00old-host\0old-ssid\0old-pass\0";
  // From the tag, and downloaded.
  for (bool downloaded : {false, true}) {
    SCOPED_TRACE(downloaded ? "downloaded" : "tag");
    PutRecord(downloaded ? MakeRecord(RecordFields{}, keys) : record);
    // If the strings were still parsed after the failure, the SSID would come out as "old-ssid"
    // instead of the default.
    memcpy(config.plain_area, stale, sizeof(stale));
    ReadWiFiCreds(&config, downloaded ? record.data() : nullptr, downloaded ? record.size() : 0);
    const std::string console = Console();
    EXPECT_NE(console.find("version = 1, total_len = 40\r\nERROR: Could not decrypt: -34\r\n"
                           "ERROR: Using default config because the record does not decrypt\r\n"
                           "Default config 2\r\n"),
              std::string::npos)
        << console;
    ExpectFallback(1);
    EXPECT_TRUE(config.builtin);
  }
}

TEST_F(WifiRecordTest, ARecordIsCheckedWholeWithTheTagsKeys) {
  // Plaintexts of exactly two cipher blocks, nothing behind the last string.
  auto plain = [](std::initializer_list<uint8_t> head, const std::string& strings) {
    Bytes p(head);
    p.insert(p.end(), strings.begin(), strings.end());
    p.resize(32, 'x');
    return p;
  };
  const std::string four = std::string("host\0ssid\0password\0", 19) + std::string(8, 'i');  // 27 bytes
  const struct Case {
    const char* name;
    Bytes plain;
    int32_t result;
  } cases[] = {
      {"last terminator in the last byte", plain({2, 0, 0, 0}, four + '\0'), 0},
      {"last string runs to the end", plain({2, 0, 0, 0}, four + 'i'), -1},
      {"static addresses and the strings inside", plain({0, 0, 0, 1, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}, std::string("a\0b\0c\0d\0", 8)), 0},
      {"static addresses past the end", Bytes{2, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, -1},
  };
  // The largest record that ends by block 55, and the next size.
  for (size_t area : {688u, 704u}) {
    RecordFields f;
    f.area_len = area;
    const Bytes record = MakeRecord(f, keys);
    EXPECT_EQ(CheckRecord(record.data(), static_cast<uint32_t>(record.size())), area == 688 ? 0 : -1);
  }
  EXPECT_EQ(Console(), "ERROR: Network record refused (712 bytes): does not fit the tag\r\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes record = MakeRecord(1, testing_support::Encrypt(keys, c.plain));
    EXPECT_EQ(CheckRecord(record.data(), static_cast<uint32_t>(record.size())), c.result);
    const std::string console = Console();
    EXPECT_EQ(console.find("ERROR: Network record refused (" + std::to_string(record.size()) +
                           " bytes): does not decode\r\n") != std::string::npos,
              c.result != 0)
        << console;
  }
}

TEST_F(WifiRecordTest, SettingsTheDeviceCannotUseAreRefusedByTheCheckAndAtReadTime) {
  for (const testing_support::RefusedKind& kind : testing_support::RefusedKinds()) {
    SCOPED_TRACE(kind.name);
    const Bytes record = MakeRecord(kind, keys);
    // The whole-record check of a download or a service-link file.
    EXPECT_EQ(CheckRecord(record.data(), static_cast<uint32_t>(record.size())), -1);
    const std::string check = Console();
    EXPECT_EQ(check.rfind("ERROR: Network record refused (" + std::to_string(record.size()) +
                              " bytes): " + kind.reason,
                          0),
              0u)
        << check;
    // The same record on the tag, or offered for a trial: no record.
    for (bool downloaded : {false, true}) {
      config = NetworkConfig{};
      if (downloaded) {
        Bytes buffer = record;
        buffer.resize(kRecordBufferMin, 0);
        EXPECT_EQ(ReadWiFiCreds(&config, buffer.data(), static_cast<uint32_t>(record.size())), 0);
      } else {
        PutRecord(record);
        EXPECT_EQ(ReadWiFiCreds(&config, nullptr, 0), 0);  // a usable configuration all the same
      }
      const std::string console = Console();
      EXPECT_NE(console.find(std::string("ERROR: Using default config because the record is not "
                                         "usable: ") + kind.reason),
                std::string::npos)
          << console;
      ExpectFallback(1);
    }
  }
  // The limits themselves are taken.
  const struct Accepted {
    const char* name;
    RecordFields fields;
  } accepted[] = {
      {"32-byte SSID", [] { RecordFields f; f.ssid = std::string(32, 's'); return f; }()},
      {"8-character passphrase", [] { RecordFields f; f.passphrase = "12345678"; return f; }()},
      {"63-character passphrase", [] { RecordFields f; f.passphrase = std::string(63, '~'); return f; }()},
      {"64 hex digits", [] { RecordFields f; f.passphrase = std::string(32, '0') + std::string(32, 'F'); return f; }()},
      {"open, no passphrase", [] { RecordFields f; f.security = 0; f.passphrase = ""; return f; }()},
      {"251-character host", [] { RecordFields f; f.host = std::string(251, 'h'); return f; }()},
      {"EAP-TLS without identity", [] { RecordFields f; f.security = 5; f.method = 1; return f; }()},
      {"PEAP identity of 31", [] { RecordFields f; f.security = 5; f.method = 0x20; f.identity = std::string(31, 'i'); return f; }()},
  };
  for (const Accepted& a : accepted) {
    SCOPED_TRACE(a.name);
    const Bytes record = MakeRecord(a.fields, keys);
    EXPECT_EQ(CheckRecord(record.data(), static_cast<uint32_t>(record.size())), 0) << Console();
    PutRecord(record);
    config = NetworkConfig{};
    ReadWiFiCreds(&config, nullptr, 0);
    EXPECT_FALSE(config.builtin) << Console();
    EXPECT_EQ(std::string(config.ssid), a.fields.ssid);
    Console();
  }
}

TEST_F(WifiRecordTest, StaticAddressFlagMovesTheStrings) {
  struct Case {
    uint8_t flag;
    bool logged;
  };
  // The value 0x80 shows that any set bit counts as the flag, not just the lowest.
  for (const Case& c : {Case{0, false}, Case{1, true}, Case{0x80, true}}) {
    SCOPED_TRACE("flag " + std::to_string(c.flag));
    RecordFields f;
    f.static_flag = c.flag;
    f.static_ip[0] = 0xC0A80114;
    f.static_ip[1] = 0xFFFFFF00;
    f.static_ip[2] = 0xC0A80101;
    f.static_ip[3] = 0x08080808;
    PutRecord(MakeRecord(f, keys));
    config = NetworkConfig{};
    ReadWiFiCreds(&config, nullptr, 0);
    EXPECT_EQ(Count(Console(), "\r\nStatic IP assigned\r\n"), c.logged ? 1u : 0u);
    EXPECT_STREQ(config.server_host, "api.presence.test");
    EXPECT_STREQ(config.ssid, "Office");
    EXPECT_EQ(config.security_word, 2u | (uint32_t{c.flag} << 24));
    EXPECT_EQ(config.static_ip[0], c.logged ? 0xC0A80114u : 0u);
    EXPECT_EQ(config.static_ip[3], c.logged ? 0x08080808u : 0u);
  }
}

TEST_F(WifiRecordTest, SecurityWordIsThePlaintextsFirstFourBytesLittleEndian) {
  RecordFields f;
  f.security = 5;
  f.method = 0x0020;
  f.identity = "jdoe";
  f.static_flag = 0x40;
  PutRecord(MakeRecord(f, keys));
  ReadWiFiCreds(&config, nullptr, 0);
  EXPECT_FALSE(config.builtin);
  EXPECT_EQ(config.security_word, 0x40002005u);
}

// The decoder alone: what it takes from a plaintext and whether all of it
// lay inside the decrypted bytes. A record from the tag that is not whole
// is no record: the built-in settings stand in.
TEST_F(WifiRecordTest, ThePlaintextDecodesWholeOnlyInsideTheDecryptedBytes) {
  const struct Case {
    const char* name;
    Bytes plain;
    bool whole;
    const char* host;
    const char* ssid;  // then passphrase and identity: "" here
  } cases[] = {
      {"four empty strings", Bytes{2, 0, 0, 0, 0, 0, 0, 0}, true, "", ""},
      // Host "h", then an SSID that runs to the end of the 32-byte area.
      {"unterminated SSID", [] {
         Bytes p = {2, 0, 0, 0, 'h', 0};
         while (p.size() < 32) p.push_back('s');
         return p;
       }(), false, "h", "ssssssssssssssssssssssssss"},
      {"no area at all", Bytes{}, false, "", ""},
      {"static addresses past the end", Bytes{2, 0, 0, 1, 0, 0, 0, 0}, false, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config = NetworkConfig{};
    memset(config.plain_area, 'x', sizeof(config.plain_area));  // what lies behind
    std::copy(c.plain.begin(), c.plain.end(), config.plain_area);
    config.total_len = static_cast<uint32_t>(c.plain.size());
    EXPECT_EQ(DecodeRecordPlaintext(&config), c.whole);
    EXPECT_STREQ(config.server_host, c.host);
    EXPECT_STREQ(config.ssid, c.ssid);
    EXPECT_STREQ(config.passphrase, "");
    EXPECT_STREQ(config.identity, "");
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("on the tag: ") + c.name);
    Bytes plain = c.plain;
    plain.resize((plain.size() + 15) / 16 * 16, 0xFF);  // no terminator in the padding
    PutRecord(MakeRecord(1, testing_support::Encrypt(keys, plain)));
    config = NetworkConfig{};
    ReadWiFiCreds(&config, nullptr, 0);
    const std::string console = Console();
    EXPECT_NE(console.find(std::string("ERROR: Using default config because the record is not usable: ") +
                           (c.whole ? "server host" : "does not decode") + "\r\nDefault config 2\r\n"),
              std::string::npos)
        << console;
    ExpectFallback(1);
    EXPECT_TRUE(config.builtin);
  }
}

// The record's settings, as a case of either table gives them.
template <typename Case>
void ExpectDecoded(const NetworkConfig& config, const Case& c) {
  EXPECT_EQ(config.security_word, c.security_word);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(config.static_ip[i], c.static_ip[i]) << i;
  EXPECT_STREQ(config.server_host, c.host);
  EXPECT_STREQ(config.ssid, c.ssid);
  EXPECT_STREQ(config.passphrase, c.passphrase);
  EXPECT_STREQ(config.identity, c.identity);
}

// The tables the unit program checks on the chip's core too (tests/target/units).
TEST_F(WifiRecordTest, PlaintextLayoutsOfTheTableDecode) {
  for (const cases::RecordCase& c : cases::kRecordCases) {
    SCOPED_TRACE(c.name);
    NetworkConfig config{};
    memset(config.plain_area, 0xA5, sizeof(config.plain_area));
    memcpy(config.plain_area, c.plain.data, c.plain.len);
    config.total_len = c.total_len;
    EXPECT_EQ(DecodeRecordPlaintext(&config), c.whole);
    ExpectDecoded(config, c);
  }
}

// Encrypted records read through the tag and downloaded, as the unit
// program reads them on the chip's core (its tag is a block store in RAM).
TEST_F(WifiRecordTest, EncryptedRecordsOfTheTableDecryptAndDecode) {
  TagKeys tag_keys = keys;
  memcpy(tag_keys.key, cases::kTagKey, sizeof(tag_keys.key));
  memcpy(tag_keys.iv, cases::kTagIv, sizeof(tag_keys.iv));
  PutKeys(tag_keys);
  for (const cases::EncryptedRecordCase& c : cases::kEncryptedRecordCases) {
    for (bool downloaded : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (downloaded ? ", downloaded" : ", on the tag"));
      const Bytes record(c.record.data, c.record.data + c.record.len);
      // A downloaded record replaces what the tag holds: here none.
      PutRecord(downloaded ? Bytes(record.size(), 0) : record);
      config = NetworkConfig{};
      world.compute = {};
      EXPECT_EQ(ReadWiFiCreds(&config, downloaded ? record.data() : nullptr,
                              downloaded ? c.record.len : 0),
                0);
      EXPECT_EQ(config.builtin, c.builtin);
      // The checksum and the decryption, charged as the core's work.
      const uint32_t area = c.record.len - kRecordHeaderLen;
      const auto crc = static_cast<size_t>(board::Compute::kCrc32);
      const auto decrypt = static_cast<size_t>(board::Compute::kRecordDecrypt);
      EXPECT_EQ(world.compute.calls[crc], 1u);
      EXPECT_EQ(world.compute.bytes[crc], 4u + area);
      EXPECT_EQ(world.compute.calls[decrypt], 1u);
      EXPECT_EQ(world.compute.bytes[decrypt], area);
      EXPECT_EQ(world.compute.ns,
                sim::compute::TagCrc32Ns(4 + area) + sim::compute::RecordDecryptNs(area));
      if (c.builtin) {
        ExpectFallback(1);
        continue;
      }
      ExpectDecoded(config, c);
      EXPECT_EQ(memcmp(config.api_key, tag_keys.api_key, 16), 0);
    }
  }
}

TEST(RecordChecksumTest, Table) {
  for (const cases::ChecksumCase& c : cases::kChecksumCases) {
    uint8_t area[64];
    for (uint32_t i = 0; i < sizeof(area); ++i) area[i] = c.counting ? static_cast<uint8_t>(i) : 0;
    EXPECT_EQ(RecordChecksum(c.version, c.total_len, area), c.checksum) << c.total_len;
  }
}

}  // namespace
