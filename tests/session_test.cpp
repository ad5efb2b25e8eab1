// Whole wakes of the simulated device against the development server: the
// server session's flows from an empty plan to configuration trials, tag
// updates and a server that goes away.
#include <cstring>
#include <fstream>
#include <regex>

#include "compute_cost.h"
#include "dev_server.h"
#include "net_record.h"
#include "sim_fixture.h"

namespace {

using testing_support::Count;
using testing_support::DevServer;
using testing_support::NewStateDir;
using testing_support::ReadFile;
using testing_support::RunWakes;

constexpr DeviceSerial kSerial = {{0x04, 0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6}};
constexpr char kSsid[] = "Office";
constexpr char kPassphrase[] = "office-secret";

// A whole tag image of the device (serial included) with a record for the
// network and the key material of the seed.
testing_support::Bytes MakeTag(const testing_support::RecordFields& f, uint8_t seed = 1,
                               uint8_t api_key_seed = 1) {
  testing_support::TagKeys keys = testing_support::MakeKeys(seed);
  // One device: its API key stays whatever else changes.
  memcpy(keys.api_key, testing_support::MakeKeys(api_key_seed).api_key, sizeof(keys.api_key));
  testing_support::Bytes tag = testing_support::MakeTagImage(testing_support::MakeRecord(f, keys), keys);
  std::copy(kSerial.bytes, kSerial.bytes + kDeviceSerialLen, tag.begin());
  return tag;
}

testing_support::RecordFields Network(const std::string& ssid, const std::string& passphrase) {
  testing_support::RecordFields f;
  f.ssid = ssid;
  f.passphrase = passphrase;
  return f;
}

testing_support::Bytes MakeTag(const std::string& ssid, const std::string& passphrase,
                               uint8_t seed = 1) {
  return MakeTag(Network(ssid, passphrase), seed);
}

// The record part of a tag image.
testing_support::Bytes RecordOf(const testing_support::Bytes& tag) {
  const size_t len = 8 + ((tag[12 * 16 + 6] << 8) | tag[12 * 16 + 7]);
  return testing_support::Bytes(tag.begin() + 12 * 16, tag.begin() + 12 * 16 + len);
}

// Everything behind block 0 (which holds the tag's own bytes).
testing_support::Bytes Blocks(const testing_support::Bytes& tag) {
  return testing_support::Bytes(tag.begin() + 16, tag.end());
}

testing_support::Bytes ReadBytes(const std::string& path) {
  const std::string s = ReadFile(path);
  return testing_support::Bytes(s.begin(), s.end());
}

class SessionTest : public ::testing::Test {
 protected:
  DevServer server;
  std::string dir;
  testing_support::Bytes tag;

  void SetUp() override {
    dir = NewStateDir();
    ASSERT_TRUE(server.Start());
    tag = MakeTag(kSsid, kPassphrase);
    server.AddDevice("device", tag);
  }

  // The device set up with tag, the office network (and more lines), then
  // wakes of it.
  testing_support::RunResult Run(int wakes, const std::string& more = "") {
    testing_support::WriteBytes(dir + ".tag", tag);
    const std::string scenario = "set nfc.serial 04:a1:b2:c3:d4:e5:f6\n"
                                 "set nfc.image " + dir + ".tag\n"
                                 "set coproc.clock 1000\n"
                                 "set ap " + std::string(kSsid) + " security=wpa2 passphrase=" +
                                 kPassphrase + "\n"
                                 "set server api.presence.test 127.0.0.1:" +
                                 std::to_string(server.port()) + "\n" + more;
    return RunWakes(dir, wakes, scenario);
  }
  // A new device and server, for one more case of a table.
  void Fresh() {
    server.Stop();
    SetUp();
  }
  testing_support::Bytes TagNow() const { return ReadBytes(dir + "/nfc_tag.bin"); }
  std::string Stored() const { return server.Show(); }
};

// The first group of the first match of pattern in text ("" when none).
std::string Group(const std::string& text, const std::string& pattern) {
  std::smatch m;
  return std::regex_search(text, m, std::regex(pattern)) ? m[1].str() : "";
}

// The console with error lines' source lines dropped.
std::string Plain(const std::string& console) {
  static const std::regex kPrefix("ERROR: [a-z0-9_]+:[0-9]+:: ");
  return std::regex_replace(console, kPrefix, "ERROR: ");
}

// The console from the first line that contains `from`.
std::string From(const std::string& console, const std::string& from) {
  const std::string text = Plain(console);
  const size_t at = text.find(from);
  return at == std::string::npos ? "" : text.substr(at);
}

// The lines stand in text in this order (other lines may come between);
// the first one missing, or "" when all are there.
std::string MissingInOrder(const std::string& text, const std::vector<std::string>& lines) {
  size_t at = 0;
  for (const std::string& line : lines) {
    at = text.find(line + "\r\n", at);
    if (at == std::string::npos) return line;
    at += line.size();
  }
  return "";
}

TEST_F(SessionTest, AnEmptyPlanPostsTelemetryAndSleepsForThePlansDuration) {
  server.QueuePlan(kSerial, "{\"sleepDuration\":300,\"actionIds\":[]}");
  server.QueuePlan(kSerial, "{\"sleepDuration\":420,\"actionIds\":[]}");
  const auto r = Run(2);
  ASSERT_TRUE(r.ok) << r.error;
  ASSERT_EQ(r.wakes.size(), 2u);
  EXPECT_EQ(r.wakes[0].outcome.backoff, 0);
  EXPECT_EQ(r.wakes[0].outcome.wake_count, 300u * 32768 + 1);
  EXPECT_EQ(r.wakes[1].outcome.wake_count, 420u * 32768 + 1);
  // Power-on: the absent status of time 0 goes first, as a display action.
  EXPECT_NE(r.console.find("Executing 1 Display Actions\r\nExecuting action nb0/0:10 \r\n"
                           "Posting presence\r\nGet Action List\r\n"),
            std::string::npos);
  EXPECT_NE(r.console.find("Executing 0 Server Actions\r\n"), std::string::npos);
  const std::string stored = Stored();
  EXPECT_EQ(Count(stored, "latest telemetry"), 1u);
  EXPECT_EQ(Count(stored, "presence-status: absent since 0 (device clock 100"), 1u) << stored;
  EXPECT_NE(stored.find("\"FWv\":\"1.3.2.152\""), std::string::npos);
  EXPECT_NE(stored.find("\"mspVersion\":\"v0.10.5\""), std::string::npos);  // co-processor 0.10.5.4
  EXPECT_NE(stored.find("\"MACdis\":\"02:53:49:4d:00:01\""), std::string::npos);  // the radio's MAC
  EXPECT_NE(stored.find("\"NFCVer\":1,"), std::string::npos);
  EXPECT_NE(stored.find("\"ResetReason\":10,\"backoff\":0,"), std::string::npos) << stored;
  EXPECT_EQ(stored.find("rejected"), std::string::npos) << stored;
  // The report names the access point the join found.
  const std::string joined = Group(r.console, "BSSID: ([0-9a-f:]+)\r\n");
  ASSERT_NE(joined, "");
  EXPECT_NE(r.console.find("BSSID " + joined + "\r\nRSSI: -55\r\n"), std::string::npos);
}

TEST_F(SessionTest, ARootCertificateInTheCredentialStoreReplacesTheBuiltInOne) {
  // The server shows a certificate of another CA, which the device trusts
  // only through its provisioned root.
  server.Stop();
  ASSERT_TRUE(server.Start({testing_support::TestCert("other-ca-server.pem"),
                            testing_support::TestCert("other-ca-server.key")}));
  server.AddDevice("device", tag);
  const std::string ca = ReadFile(testing_support::TestCert("other-ca.pem"));
  const auto r = Run(1, "set credential tls-ca " + testing_support::TestCert("other-ca.pem") + "\n");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_NE(r.console.find("Using tls cert programmed: " + std::to_string(ca.size()) + "\r\n"),
            std::string::npos);
  EXPECT_EQ(r.wakes[0].outcome.backoff, 0);
  EXPECT_EQ(Count(Stored(), "latest telemetry"), 1u);
}

TEST_F(SessionTest, ActionsRunInOrderAndUnknownOnesOnlyPrintTheirLine) {
  server.QueuePlan(kSerial, "{\"sleepDuration\":200,\"actionIds\":[8,5,9,13,6,10,16]}");
  const auto r = Run(1);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.wakes[0].outcome.backoff, 0);
  EXPECT_EQ(MissingInOrder(Plain(r.console),
                           {"Executing 7 Server Actions", "Executing action nb0/6:8 ",
                            "Executing action nb1/6:5 ", "Skipping logs now, will be done at the end",
                            "Executing action nb2/6:9 ",
                            "ERROR: Network diagnostic not implemented yet",
                            "Executing action nb3/6:13 ",
                            "ERROR: Certificate update is not implemented yet",
                            "Executing action nb4/6:6 ", "Resetting peripherals", "done",
                            "Erasing logs", "Erasing AP logs",
                            "Posting action done true: peripherals", "Executing action nb5/6:10 ",
                            "Acknowledge sensor data: occupation = 0, RTC = 3", "Posting presence",
                            "Executing action nb6/6:16 ",
                            "Acknowledge sensor data: occupation = 0, RTC = 3", "Posting presence",
                            "Posting logs"}),
            "");
  // Nothing else between the unknown action's line and the next one.
  EXPECT_NE(r.console.find("Executing action nb0/6:8 \r\nExecuting action nb1/6:5 \r\n"),
            std::string::npos);
  EXPECT_NE(ReadFile(dir + "/coproc.log").find("noise 0"), std::string::npos);
  const std::string stored = Stored();
  EXPECT_NE(stored.find("action done: peripherals"), std::string::npos);
  EXPECT_EQ(Count(stored, "presence-status-ack: absent"), 1u) << stored;
  EXPECT_EQ(Count(stored, "latest telemetry"), 1u);
}

TEST_F(SessionTest, APresenceThatCannotBeReadIsNotPosted) {
  server.QueuePlan(kSerial, "{\"sleepDuration\":200,\"actionIds\":[16]}");
  const auto r = Run(1, "at 0 i2c silent-register 0x4b 0x09\n");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(MissingInOrder(Plain(r.console),
                           {"Executing action nb0/0:16 ",
                            "ERROR: Could not read presence on i2c, trying again",
                            "ERROR: Could not read I2C", "Posting logs"}),
            "");
  EXPECT_EQ(From(r.console, "Executing action nb0/0:16").find("Acknowledge sensor data"),
            std::string::npos);
  EXPECT_EQ(Count(Stored(), "presence-status-ack"), 0u);
  EXPECT_EQ(Count(Stored(), "latest telemetry"), 1u);
}

TEST_F(SessionTest, AFailedPlanSleeps60SecondsWithoutTelemetry) {
  server.QueuePlan(kSerial, "!status 500 maintenance");
  const auto r = Run(1);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_NE(Plain(r.console).find("ERROR: Request returned: 500\nmaintenance\r\n"), std::string::npos);
  EXPECT_NE(From(r.console, "ERROR: http_send failed: -1"), "");
  EXPECT_EQ(r.wakes[0].outcome.backoff, 1);
  EXPECT_EQ(r.wakes[0].outcome.wake_count, 60u * 32768 + 1);
  EXPECT_EQ(Count(Stored(), "latest telemetry"), 0u);
}

TEST_F(SessionTest, WithoutAUsableRecordNoDisplayActionRuns) {
  // A tag without a record: the built-in network and key are used.
  tag = testing_support::TagImage(kSerial, reinterpret_cast<const uint8_t*>("dev-fallback-key"));
  tag[64 * 16 + 8] = 2;  // hardware version 2.5
  tag[64 * 16 + 9] = 5;
  server.AddDevice("device", tag);
  server.QueuePlan(kSerial, "{\"sleepDuration\":200,\"actionIds\":[]}");
  const auto r = Run(1, "set ap VORLA security=wpa2 passphrase=90817263\n");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_NE(r.console.find("Adding presence: false"), std::string::npos);
  EXPECT_EQ(r.console.find("Display Actions"), std::string::npos);
  EXPECT_EQ(r.wakes[0].outcome.backoff, 0);
  const std::string stored = Stored();
  EXPECT_EQ(Count(stored, "presence-status"), 0u);
  EXPECT_NE(stored.find("\"NFCVer\":0,\"NFCSum\":\"0x00000002\""), std::string::npos) << stored;
}

TEST_F(SessionTest, ACheckedConfigurationIsWrittenOnlyAfterItsTrial) {
  // 12 then 14: the forced one overwrites the download and goes to the tag
  // at once; the check after the loop tries that same record.
  const testing_support::Bytes next = RecordOf(MakeTag("Annex", "annex-secret"));
  server.SetDownload(kSerial, "network", next);
  server.QueuePlan(kSerial, "{\"sleepDuration\":200,\"actionIds\":[12,14]}");
  const auto r = Run(1, "set ap Annex security=wpa2 passphrase=annex-secret\n");
  ASSERT_TRUE(r.ok) << r.error;
  const std::string tail = From(r.console, "Checking new config");
  EXPECT_NE(r.console.find("writing new config to NFC forced, len = " + std::to_string(next.size())),
            std::string::npos);
  EXPECT_NE(tail.find("Trying to connect to 'Annex'"), std::string::npos) << tail;
  // The tag first, then the acknowledgement.
  EXPECT_NE(tail.find("Config is ok: writing to NFC, len = " + std::to_string(next.size()) +
                      "\r\ndone\r\nPosting action done true: network\r\n"),
            std::string::npos)
      << tail;
  EXPECT_EQ(r.wakes[0].outcome.backoff, 0);
  EXPECT_EQ(RecordOf(TagNow()), next);
  EXPECT_NE(Stored().find("action done: network"), std::string::npos);
  // The old network is left before the new one is tried.
  const std::string trace = ReadFile(dir + "/trace.log");
  const size_t trial = trace.find("wifi: scan Annex");
  ASSERT_NE(trial, std::string::npos);
  EXPECT_NE(trace.rfind("wifi: disconnected", trial), std::string::npos);
}

TEST_F(SessionTest, AConfigurationThatCannotJoinIsRolledBack) {
  const testing_support::Bytes next = RecordOf(MakeTag("Nowhere", "nowhere-pass"));
  server.SetDownload(kSerial, "network", next);
  server.QueuePlan(kSerial, "{\"sleepDuration\":200,\"actionIds\":[12]}");
  const auto r = Run(1);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_NE(From(r.console, "Checking new config")
                .find("ERROR: Could not connect to server, restoring old config\r\n"
                      "old nfc config will be used\r\n"),
            std::string::npos);
  EXPECT_EQ(r.wakes[0].outcome.backoff, 1);
  EXPECT_EQ(Blocks(TagNow()), Blocks(tag));
  const std::string stored = Stored();
  EXPECT_EQ(Count(stored, "latest telemetry"), 1u);  // posted before the trial
  EXPECT_EQ(stored.find("action done: network"), std::string::npos);
}

TEST_F(SessionTest, AFailedDownloadEndsTheSessionAtOnce) {
  // No "network" file: the server answers 404.
  server.QueuePlan(kSerial, "{\"sleepDuration\":200,\"actionIds\":[12,10]}");
  const auto r = Run(1);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_NE(Plain(r.console).find("ERROR: Request returned: 404"), std::string::npos);
  EXPECT_EQ(r.console.find("Executing action nb1/1:10"), std::string::npos);
  EXPECT_EQ(r.console.find("Posting logs"), std::string::npos);
  EXPECT_EQ(r.console.find("Checking new config"), std::string::npos);
  EXPECT_EQ(r.wakes[0].outcome.backoff, 1);
  EXPECT_EQ(Blocks(TagNow()), Blocks(tag));
}

TEST_F(SessionTest, ADownloadThatIsNoValidRecordNeverReachesTheTag) {
  // Records for the device's own network that a trial would pass with the
  // tag's record still decrypted, or that could not be written whole.
  const testing_support::Bytes good = RecordOf(MakeTag(kSsid, kPassphrase, 1));
  testing_support::Bytes bad_checksum = good;
  bad_checksum[20] ^= 0x01;
  const testing_support::Bytes uneven = testing_support::MakeRecord(
      1, testing_support::Bytes(good.begin() + 8, good.end() - 8));  // 8 bytes short of a block
  testing_support::RecordFields big = Network(kSsid, kPassphrase);
  big.area_len = 704;  // 712 bytes: into block 56
  testing_support::RecordFields bigger = big;
  bigger.area_len = 720;  // 728 bytes
  const struct Case {
    const char* name;
    testing_support::Bytes record;
    const char* reason;
  } cases[] = {
      {"checksum", bad_checksum, "checksum"},
      {"area not whole cipher blocks", uneven, "area is not whole cipher blocks"},
      {"712 bytes", RecordOf(MakeTag(big)), "does not fit the tag"},
      {"728 bytes", RecordOf(MakeTag(bigger)), "does not fit the tag"},
      {"another tag's keys", RecordOf(MakeTag(kSsid, kPassphrase, 5)), "does not decode"},
  };
  // Whole records the device could never use (each kind on action 14, the
  // one that writes at once, and a few on the trial too).
  std::vector<Case> all(std::begin(cases), std::end(cases));
  for (const testing_support::RefusedKind& kind : testing_support::RefusedKinds()) {
    testing_support::RefusedKind own = kind;
    if (own.fields.ssid == "Office") own.fields.ssid = kSsid;
    if (own.fields.passphrase == "correct horse") own.fields.passphrase = kPassphrase;
    all.push_back({kind.name, testing_support::MakeRecord(own, testing_support::MakeKeys(1)),
                   kind.reason});
  }
  for (const Case& c : all) {
    for (const char* action : {"12", "14"}) {
      SCOPED_TRACE(std::string(c.name) + ", action " + action);
      server.SetDownload(kSerial, "network", c.record);
      server.QueuePlan(kSerial, std::string("{\"sleepDuration\":200,\"actionIds\":[") + action + "]}");
      const auto r = Run(1);
      ASSERT_TRUE(r.ok) << r.error;
      const std::string text = Plain(r.console);
      const size_t refused = text.find("ERROR: Network record refused (" +
                                       std::to_string(c.record.size()) + " bytes): " + c.reason);
      EXPECT_NE(refused, std::string::npos) << text;
      EXPECT_NE(text.find("\r\nERROR: New config is not a valid record, old nfc config will be used\r\n",
                          refused),
                std::string::npos)
          << text;
      EXPECT_EQ(Count(text, "Trying to connect"), 1u);  // no trial
      EXPECT_EQ(text.find("writing new config to NFC"), std::string::npos);
      EXPECT_NE(r.wakes[0].outcome.backoff, 0);
      EXPECT_EQ(Blocks(TagNow()), Blocks(tag));
      EXPECT_EQ(Stored().find("action done: network"), std::string::npos);
    }
  }
}

TEST_F(SessionTest, AForcedConfigurationIsWrittenWholeAndJoinedAtTheNextWake) {
  testing_support::RecordFields f = Network("Annex", "annex-secret");
  f.area_len = 96;  // 104 bytes: seven blocks
  const testing_support::Bytes next = RecordOf(MakeTag(f));
  server.SetDownload(kSerial, "network", next);
  server.QueuePlan(kSerial, "{\"sleepDuration\":200,\"actionIds\":[14]}");
  const auto r = Run(2, "set ap Annex security=wpa2 passphrase=annex-secret\n");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(MissingInOrder(r.console, {"writing new config to NFC forced, len = 104", "Posting logs",
                                       "Hibernate exit", "Trying to connect to 'Annex'"}),
            "");
  EXPECT_EQ(r.console.find("Checking new config"), std::string::npos);
  EXPECT_EQ(r.wakes[0].outcome.backoff, 0);
  EXPECT_EQ(r.wakes[1].outcome.backoff, 0);
  EXPECT_EQ(RecordOf(TagNow()), next);
}

TEST_F(SessionTest, AFailedForcedWriteFailsTheSession) {
  testing_support::RecordFields f = Network("Annex", "annex-secret");
  f.area_len = 96;  // blocks 12-18; the tag's own record ends in block 15
  server.SetDownload(kSerial, "network", RecordOf(MakeTag(f)));
  server.QueuePlan(kSerial, "{\"sleepDuration\":200,\"actionIds\":[14]}");
  const auto r = Run(1, "at 0 i2c silent-register 0x55 0x12\n");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_NE(Plain(r.console).find("writing new config to NFC forced, len = 104\r\n"
                                  "ERROR: Could not write nfc (104), "),
            std::string::npos);
  EXPECT_NE(Plain(r.console).find("ERROR: Could not write new config to NFC\r\n"), std::string::npos);
  EXPECT_EQ(r.wakes[0].outcome.backoff, 1);
}

TEST_F(SessionTest, ATrialThatJoinsButCannotReachItsServerIsNotWritten) {
  testing_support::RecordFields f = Network(kSsid, kPassphrase);
  f.host = "elsewhere.test";  // the network is right, the server unknown
  server.SetDownload(kSerial, "network", RecordOf(MakeTag(f)));
  server.QueuePlan(kSerial, "{\"sleepDuration\":200,\"actionIds\":[12]}");
  const auto r = Run(1);
  ASSERT_TRUE(r.ok) << r.error;
  const std::string tail = From(r.console, "Checking new config");
  EXPECT_NE(tail.find("Successfully connected to Wi-Fi network 'Office'."), std::string::npos) << tail;
  EXPECT_NE(tail.find("ERROR: Could not connect to server, restoring old config\r\n"
                      "old nfc config will be used\r\n"),
            std::string::npos)
      << tail;
  EXPECT_EQ(tail.find("Config is ok"), std::string::npos);
  EXPECT_EQ(r.wakes[0].outcome.backoff, 1);
  EXPECT_EQ(Blocks(TagNow()), Blocks(tag));
  EXPECT_EQ(Stored().find("action done: network"), std::string::npos);
}

TEST_F(SessionTest, ATrialOnTheBuiltInSettingsSaysNothingOfTheRecord) {
  // The tag stops answering after the download was checked
  // (during the telemetry): the trial's read of the tag falls back to the
  // built-in settings, whose network and server are there.
  server.SetDownload(kSerial, "network", RecordOf(MakeTag("Annex", "annex-secret")));
  server.QueuePlan(kSerial, "{\"sleepDuration\":200,\"actionIds\":[12]}");
  const auto r = Run(1, "set ap VORLA security=wpa2 passphrase=90817263\n"
                        "at 4513ms i2c silent 0x55 on\n");
  ASSERT_TRUE(r.ok) << r.error;
  const std::string text = Plain(r.console);
  ASSERT_EQ(text.find("Network record refused"), std::string::npos);
  const std::string tail = From(r.console, "Checking new config");
  EXPECT_EQ(MissingInOrder(tail, {"ERROR: Could not read nfc, using default values",
                                  "ERROR: Could not connect to server, restoring old config"}),
            "")
      << tail;
  EXPECT_EQ(tail.find("Config is ok"), std::string::npos);
  EXPECT_EQ(r.wakes[0].outcome.backoff, 1);
  EXPECT_EQ(tail.find("Trying to connect"), std::string::npos);
  EXPECT_EQ(Stored().find("action done: network"), std::string::npos);
  // A failure of the session, not of its first join (power-on LED pattern).
  EXPECT_NE(ReadFile(dir + "/coproc.log").find("leds 12\n"), std::string::npos);
}

TEST_F(SessionTest, TheNetworkAcknowledgementFollowsTheWriteAndCarriesTheResult) {
  const struct Case {
    const char* name;
    const char* scenario;
    const char* ack_reply;  // to the POST after the telemetry's
    bool written;
    bool acknowledged;
    uint8_t backoff;
    const char* telemetry_reply = "!empty";
  } cases[] = {
      {"all well", "", "!empty", true, true, 0},
      {"acknowledgement refused", "", "!status 500 nope", true, true, 1},
      // Block 18 is the new record's last; the tag's own ends in block 15.
      {"tag write fails", "at 0 i2c silent-register 0x55 0x12\n", "!empty", false, false, 1},
      // The session's result is its first failure: a refused report stays a
      // failure whatever the trial after it gives.
      {"telemetry refused", "", "!empty", true, true, 1, "!status 500 nope"},
  };
  testing_support::RecordFields f = Network("Annex", "annex-secret");
  f.area_len = 96;
  const testing_support::Bytes next = RecordOf(MakeTag(f));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    server.SetDownload(kSerial, "network", next);
    server.QueuePlan(kSerial, "{\"sleepDuration\":200,\"actionIds\":[12]}");
    // The power-on presence report and the telemetry come first.
    server.QueuePostReply(kSerial, "!empty");
    server.QueuePostReply(kSerial, c.telemetry_reply);
    server.QueuePostReply(kSerial, c.ack_reply);
    const auto r = Run(1, std::string("set ap Annex security=wpa2 passphrase=annex-secret\n") + c.scenario);
    ASSERT_TRUE(r.ok) << r.error;
    const std::string tail = From(r.console, "Config is ok: writing to NFC, len = 104");
    ASSERT_NE(tail, "");
    EXPECT_EQ(tail.find("Posting action done true: network") != std::string::npos, c.acknowledged)
        << tail;
    EXPECT_EQ(tail.find("ERROR: Could not write new config to NFC") != std::string::npos, !c.written);
    EXPECT_EQ(RecordOf(TagNow()) == next, c.written);
    EXPECT_EQ(r.wakes[0].outcome.backoff, c.backoff);
  }
}

TEST_F(SessionTest, ATagUpdateIsWrittenAndTheNetworkJoinedAgain) {
  // The new image moves the device to another network.
  const testing_support::Bytes image = MakeTag("Annex", "annex-secret", 9);
  server.SetDownload(kSerial, "nfc", image);
  server.QueuePlan(kSerial, "{\"sleepDuration\":200,\"actionIds\":[7]}");
  const auto r = Run(1, "set ap Annex security=wpa2 passphrase=annex-secret\n");
  ASSERT_TRUE(r.ok) << r.error;
  const std::string tail = From(r.console, "Updating NFC");
  EXPECT_NE(tail.find("Writing NFC flash"), std::string::npos);
  EXPECT_NE(tail.find("Trying to connect to 'Annex'"), std::string::npos) << tail;
  EXPECT_NE(tail.find("Posting action done true: nfc"), std::string::npos);
  EXPECT_EQ(r.wakes[0].outcome.backoff, 0);
  EXPECT_EQ(RecordOf(TagNow()), RecordOf(image));
  const std::string stored = Stored();
  EXPECT_NE(stored.find("action done: nfc"), std::string::npos);
  EXPECT_EQ(Count(stored, "latest telemetry"), 1u);
}

TEST_F(SessionTest, ATagUpdateThatFailsIsNotAcknowledged) {
  testing_support::Bytes corrupt = MakeTag("Annex", "annex-secret", 9);
  corrupt[68 * 16] ^= 0x20;  // the API key, under the block-64 CRC
  const struct Case {
    const char* name;
    testing_support::Bytes image;
    const char* line;  // in the console after "Writing NFC flash"
    bool written;      // the tag holds the new image; else its own, as it was or put back
    const char* scenario = "";
  } cases[] = {
      {"CRC does not match", corrupt, "ERROR: Checksum does not match: ", false},
      // Block 0 is written first (unlocked) and last (locked again); from
      // 6463 ms (the old image read, the new one's writes begun) it is
      // refused: the last write fails, and so does the old image's first:
      // the new one stays, the server is told nothing.
      {"the last block's write is refused", MakeTag("Annex", "annex-secret", 9),
       "ERROR: I2C\r\nERROR: Could not restore the old tag image\r\n",
       true, "at 6463ms i2c silent-register 0x55 0x00\n"},
      // Two time-outs of one block's write (the old image read): the image
      // fails there, the old one goes back (the bus answers again).
      {"a block times out twice", MakeTag("Annex", "annex-secret", 9),
       "ERROR: I2C Bus fault for block 30\r\n"
       "ERROR: The new tag image did not prove itself, restoring the old one\r\n",
       false, "at 6463ms i2c timeout-register 0x55 30 2\n"},
      // The tag stops answering once the image is in (9199 ms: after its
      // last write, before it is read again): the built-in settings that stand in
      // say nothing of the image, which is not acknowledged.
      {"the tag cannot be read after the write", MakeTag("Annex", "annex-secret", 9),
       "ERROR: The new tag image holds no usable record\r\n", true,
       "at 9199ms i2c silent 0x55 on\n"},
      // A tag that cannot be read whole (a block of its upper area) is not
      // written at all.
      {"a block of the tag cannot be read", MakeTag("Annex", "annex-secret", 9),
       "ERROR: I2C Bus fault for block 100\r\n"
       "ERROR: Could not read the tag, the new image is not written\r\n",
       false, "at 0 i2c silent-register 0x55 100\n"},
      {"the new network cannot be joined", MakeTag("Nowhere", "nowhere-pass", 9),
       "Connection to wifi failed", false},
      // The network in use, another passphrase: the device leaves and joins
      // anew, so the image proves itself or fails.
      {"same network, wrong passphrase", MakeTag(kSsid, "not-the-passphrase", 9),
       "Connection to wifi failed", false},
      {"a record the device cannot use", MakeTag(Network(std::string(33, 'A'), "annex-secret"), 9),
       "ERROR: Network record of the image refused (", false},
      // The server does not know the new API key: the acknowledgement is refused.
      {"the server refuses the new key", MakeTag(Network("Annex", "annex-secret"), 9, 4),
       "Posting action done true: nfc\r\nERROR: Request returned: 401", false},
  };
  // The blocks an image sets (the tag's own blocks 56-63 aside).
  const auto image_blocks = [](const testing_support::Bytes& t) {
    testing_support::Bytes b(t.begin() + 16, t.begin() + 56 * 16);
    b.insert(b.end(), t.begin() + 64 * 16, t.end());
    return b;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    // The image sets a tag password (block 57 bytes 4-9, outside the CRC),
    // which no read gives back: a restored tag keeps the new one.
    testing_support::Bytes image = c.image;
    const testing_support::Bytes password = {0x50, 0x57, 0x44, 0x31, 0xAC, 0x4B};
    std::copy(password.begin(), password.end(), image.begin() + 57 * 16 + 4);
    server.SetDownload(kSerial, "nfc", image);
    server.QueuePlan(kSerial, "{\"sleepDuration\":200,\"actionIds\":[7,10]}");
    server.QueuePlan(kSerial, "{\"sleepDuration\":200,\"actionIds\":[]}");
    const auto r =
        Run(2, std::string("set ap Annex security=wpa2 passphrase=annex-secret\n") + c.scenario);
    ASSERT_TRUE(r.ok) << r.error;
    const std::string tail = From(r.console, "Writing NFC flash");
    EXPECT_NE(tail.find(c.line), std::string::npos) << tail;
    // Only a join and a connection with the new image ask for the
    // acknowledgement.
    if (std::string(c.line).find("Posting action done") == std::string::npos) {
      EXPECT_EQ(tail.find("Posting action done true: nfc"), std::string::npos) << tail;
    }
    EXPECT_EQ(image_blocks(TagNow()), image_blocks(c.written ? c.image : tag));
    const testing_support::Bytes now = TagNow();
    const bool restored = tail.find("restoring the old one") != std::string::npos &&
                          tail.find("Could not restore") == std::string::npos;
    if (restored) {
      EXPECT_EQ(testing_support::Bytes(now.begin() + 57 * 16 + 4, now.begin() + 57 * 16 + 10), password);
    }
    // The next wake: with the old image back, on its server again.
    if (!c.written) {
      EXPECT_EQ(r.wakes[1].outcome.backoff, 0);
    }
    // The session ends there.
    EXPECT_EQ(tail.find("Executing action nb1/1:10"), std::string::npos);
    EXPECT_EQ(r.wakes[0].outcome.backoff, 1);
    EXPECT_EQ(Stored().find("action done: nfc"), std::string::npos);
  }
}

// Times of trace lines, in ms since the wake started.
class Trace {
 public:
  explicit Trace(const std::string& text) : text_(text) {}
  // The time of the first line at or after `from` that contains what; the
  // search goes on from there.
  uint64_t At(const std::string& what) { return AtUs(what) / 1000; }
  // The same in microseconds.
  uint64_t AtUs(const std::string& what) {
    const size_t at = text_.find(what, from_);
    if (at == std::string::npos) {
      ADD_FAILURE() << "not in the trace: " << what;
      return 0;
    }
    from_ = at;
    const size_t line = text_.rfind('\n', at) + 1;
    const double s = std::stod(text_.substr(line, at - line));
    return static_cast<uint64_t>(s * 1e6 + 0.5);
  }

 private:
  std::string text_;
  size_t from_ = 0;
};

TEST_F(SessionTest, TelemetryTimesAreTakenWhereTheirStepsEnd) {
  const std::string reply = "{\"sleepDuration\":300,\"actionIds\":[]}";
  server.QueuePlan(kSerial, reply);
  const auto r = Run(1);
  ASSERT_TRUE(r.ok) << r.error;
  Trace trace(ReadFile(dir + "/trace.log"));
  const uint64_t start_us = trace.AtUs("---- start 1,");
  const uint64_t start = start_us / 1000;
  // The join ends with the access point stored in the co-processor (its
  // channel the last write); the request layer's set-up follows at once.
  trace.At("i2c  W 0x4b [ce ");
  const uint64_t joined = trace.At("uart0 tx \"Using default tls cert") - start;
  // The development server answers the request's range in whole (206); the
  // step ends once the reply is read, the core's time for it charged.
  const uint64_t reply_us =
      trace.AtUs("GET /api/devices/04a1b2c3d4e5f6/action-plan -> 206") - start_us;
  const uint64_t read_us = sim::compute::ActionPlanReadNs(reply.size()) / 1000;
  // Climate and USB reads, then the report's values.
  trace.At("i2c  R 0x44 ");
  trace.At("i2c  R 0x4b ");
  const uint64_t processed = trace.At("uart0 tx \"BSSID ") - start;
  const std::string stored = Stored();
  auto value = [&](const std::string& key) { return Group(stored, "\"" + key + "\":([0-9]+)"); };
  EXPECT_EQ(value("Uptime"), "0");
  EXPECT_EQ(value("DHCPtime"), std::to_string(joined));
  EXPECT_EQ(value("APConnectTime"), std::to_string(joined));
  // The clock moves by whole microseconds of the charged total: the read's,
  // or one more.
  const uint64_t served = std::stoull(value("ServTime"));
  EXPECT_GE(served, (reply_us + read_us) / 1000);
  EXPECT_LE(served, (reply_us + read_us + 1) / 1000);
  EXPECT_EQ(value("Proctime"), std::to_string(processed));
}

TEST_F(SessionTest, AServerThatClosesAfterEveryReplyIsConnectedAgainForEachRequest) {
  // "Connection: close" on every reply, the plan's and each post's.
  server.QueuePlan(kSerial, "!close {\"sleepDuration\":200,\"actionIds\":[10,6]}");
  server.QueuePlan(kSerial, "!close {\"sleepDuration\":300,\"actionIds\":[]}");
  for (int i = 0; i < 6; ++i) server.QueuePostReply(kSerial, "!close");
  const auto r = Run(2);
  ASSERT_TRUE(r.ok) << r.error;
  ASSERT_EQ(r.wakes.size(), 2u);
  EXPECT_EQ(r.wakes[0].outcome.backoff, 0);
  EXPECT_EQ(r.wakes[0].outcome.wake_count, 200u * 32768 + 1);
  EXPECT_EQ(r.wakes[1].outcome.wake_count, 300u * 32768 + 1);
  // Wake 1: the presence display post, the plan, the presence report, the
  // peripherals' acknowledgement and the telemetry each on a connection of
  // their own; wake 2: the plan and the telemetry.
  EXPECT_EQ(Count(r.console, "Server closed the connection, connecting again\r\n"), 4u + 1u)
      << r.console;
  EXPECT_EQ(Count(r.console, "Could not send request"), 0u) << r.console;
  const std::string stored = Stored();
  EXPECT_EQ(Count(stored, "latest telemetry"), 1u) << stored;
  EXPECT_NE(stored.find("peripherals"), std::string::npos) << stored;
}

TEST_F(SessionTest, AServerThatDropsTheConnectionUnansweredEndsTheSessionWithAFailure) {
  server.QueuePlan(kSerial, "!drop");
  const auto r = Run(1);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_NE(Plain(r.console).find("Get Action List\r\nERROR: Could not send request"),
            std::string::npos) << r.console;
  EXPECT_EQ(r.wakes[0].outcome.backoff, 1);
  EXPECT_EQ(Count(Stored(), "latest telemetry"), 0u);
}

TEST_F(SessionTest, ASlowServerKeepsTheWatchdogServicedAndEveryWakeEndsAsleep) {
  // Replies of 3.6 s (inside the 5 s time-out) and eight downloads: about
  // 45 s of session, none of its steps near the watchdog's 30 s.
  server.SetDownload(kSerial, "network", RecordOf(tag));
  const std::string plan = "{\"sleepDuration\":200,\"actionIds\":[12,12,12,12,12,12,12,12]}";
  server.QueuePlan(kSerial, plan);
  server.QueuePlan(kSerial, plan);
  const auto r = Run(2, "set server.delay api.presence.test 3600\n");
  ASSERT_TRUE(r.ok) << r.error;
  ASSERT_EQ(r.wakes.size(), 2u);
  for (const auto& w : r.wakes) {
    SCOPED_TRACE("wake " + std::to_string(w.index));
    EXPECT_EQ(w.outcome.end, sim::WakeEnd::kHibernate);
    EXPECT_EQ(w.outcome.backoff, 0);
    EXPECT_EQ(w.outcome.wake_count, 200u * 32768 + 1);
    EXPECT_GT(w.outcome.end_us - w.outcome.start_us, 40 * sim::kUsPerS);
  }
  EXPECT_EQ(Count(r.console, "Posting action done true: network"), 2u);
}

TEST_F(SessionTest, ASessionPastItsTimeEndsAndTheBackoffRises) {
  // Eight tag updates from a server taking 4.9 s over each reply: the
  // session stops starting steps once it has run its time, and fails.
  server.SetDownload(kSerial, "nfc", tag);
  server.QueuePlan(kSerial, "{\"sleepDuration\":200,\"actionIds\":[7,7,7,7,7,7,7,7]}");
  const auto r = Run(1, "set server.delay api.presence.test 4900\n");
  ASSERT_TRUE(r.ok) << r.error;
  ASSERT_EQ(r.wakes.size(), 1u);
  const auto& o = r.wakes[0].outcome;
  EXPECT_EQ(o.end, sim::WakeEnd::kHibernate);
  EXPECT_EQ(o.backoff, 1);
  EXPECT_EQ(o.wake_count, 60u * 32768 + 1);
  EXPECT_NE(Plain(r.console).find("ERROR: Session has run "), std::string::npos) << r.console;
  EXPECT_EQ(r.console.find("Executing action nb7/7:7"), std::string::npos);
  EXPECT_EQ(r.console.find("Posting logs"), std::string::npos);
  // Cut short within one step of the limit.
  EXPECT_LT(o.end_us - o.start_us, 75 * sim::kUsPerS);
}

TEST_F(SessionTest, APresenceChangeStaysDueUntilAServerTookIt) {
  const struct Case {
    const char* name;
    const char* scenario;  // someone arrives at 100 s, and what goes wrong then
    const char* presence_reply;  // to the presence post of that wake
  } cases[] = {
      {"the post is answered 500", "", "!status 500 busy"},
      {"the presence registers time out twice", "at 100s i2c timeout-register 0x4b 0x09 2\n", "!empty"},
      {"the server is unreachable",
       "at 100s server api.presence.test down\nat 130s server api.presence.test up\n", "!empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    // Power-on: presence and telemetry; then the wake of the arrival.
    server.QueuePostReply(kSerial, "!empty");
    server.QueuePostReply(kSerial, "!empty");
    server.QueuePostReply(kSerial, c.presence_reply);
    const auto r = Run(3, std::string("at 100s presence present\n") + c.scenario);
    ASSERT_TRUE(r.ok) << r.error;
    ASSERT_EQ(r.wakes.size(), 3u);
    // The wake of the arrival fails, and the back-off wake reports it.
    EXPECT_EQ(r.wakes[1].outcome.backoff, 1);
    EXPECT_EQ(r.wakes[2].outcome.backoff, 0);
    // The last report of the arrival (clock 1100) came from the back-off
    // wake, a minute after it.
    const std::string stored = Stored();
    std::smatch m;
    std::string last;
    for (auto it = stored.cbegin();
         std::regex_search(it, stored.cend(), m, std::regex("present since 1100 \\(device clock ([0-9]+)"));
         it = m.suffix().first)
      last = m[1].str();
    ASSERT_NE(last, "") << stored;
    EXPECT_GE(std::stoul(last), 1160u) << stored;
  }
}

TEST_F(SessionTest, APowerOnWithSomeoneThereReportsPresent) {
  const auto r = Run(1, "set coproc.present present\n");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_NE(r.console.find("Adding presence: true"), std::string::npos);
  const std::string stored = Stored();
  EXPECT_EQ(Count(stored, "presence-status: present since"), 1u) << stored;
  EXPECT_EQ(Count(stored, "absent since 0"), 0u) << stored;
}

TEST_F(SessionTest, EverySessionLeavesNoHttpClientBehind) {
  const struct Case {
    const char* name;
    bool untrusted;        // the server shows a certificate of another CA
    const char* scenario;
    uint8_t backoff;
  } cases[] = {
      {"a session that works", false, "", 0},
      {"an unreachable server", false, "at 0 server api.presence.test down\n", 1},
      {"an untrusted server", true, "", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    if (c.untrusted) {
      server.Stop();
      ASSERT_TRUE(server.Start({testing_support::TestCert("other-ca-server.pem"),
                                testing_support::TestCert("other-ca-server.key")}));
      server.AddDevice("device", tag);
    }
    const auto r = Run(1, c.scenario);
    ASSERT_TRUE(r.ok) << r.error;
    const auto& o = r.wakes[0].outcome;
    EXPECT_EQ(o.backoff, c.backoff);
    ASSERT_TRUE(o.at_hibernate.requested);
    EXPECT_TRUE(o.at_hibernate.http_released);
  }
}

}  // namespace
