// Whole wakes of the simulated device against the development server: the
// server session's flows from an empty plan to configuration trials, tag
// updates and a server that goes away.
#include <cstring>
#include <fstream>
#include <regex>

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
testing_support::Bytes MakeTag(const std::string& ssid, const std::string& passphrase,
                               uint8_t seed = 1) {
  testing_support::RecordFields f;
  f.ssid = ssid;
  f.passphrase = passphrase;
  testing_support::TagKeys keys = testing_support::MakeKeys(seed);
  // One device: its API key stays whatever else changes.
  memcpy(keys.api_key, testing_support::MakeKeys(1).api_key, sizeof(keys.api_key));
  testing_support::Bytes tag = testing_support::MakeTagImage(testing_support::MakeRecord(f, keys), keys);
  std::copy(kSerial.bytes, kSerial.bytes + kDeviceSerialLen, tag.begin());
  return tag;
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
    ASSERT_TRUE(server.Start(dir + "-server"));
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
                           "Posting presence\r\n"),
            std::string::npos);
  EXPECT_NE(r.console.find("Executing 0 Server Actions\r\n"), std::string::npos);
  const std::string stored = Stored();
  EXPECT_EQ(Count(stored, "latest telemetry"), 1u);
  EXPECT_EQ(Count(stored, "presence-status: absent since 0 (device clock 100"), 1u) << stored;
  EXPECT_NE(stored.find("\"FWv\":\"1.3.2.152\""), std::string::npos);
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
  ASSERT_TRUE(server.Start(dir + "-server2", {testing_support::TestCert("other-ca-server.pem"),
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
  EXPECT_NE(tail.find("Posting action done true: network\r\nConfig is ok: writing to NFC, len = " +
                      std::to_string(next.size())),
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
  testing_support::Bytes next = RecordOf(MakeTag(kSsid, kPassphrase, 5));
  next[20] ^= 0x01;  // the checksum no longer matches
  server.SetDownload(kSerial, "network", next);
  server.QueuePlan(kSerial, "{\"sleepDuration\":200,\"actionIds\":[12]}");
  const auto r = Run(1);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_NE(Plain(r.console).find("ERROR: New config is not a valid record, old nfc config will be used"),
            std::string::npos);
  EXPECT_NE(r.wakes[0].outcome.backoff, 0);
  EXPECT_EQ(Blocks(TagNow()), Blocks(tag));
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

TEST_F(SessionTest, AServerThatClosesMidSessionEndsItWithAFailure) {
  server.QueuePlan(kSerial, "!close {\"sleepDuration\":200,\"actionIds\":[10]}");
  const auto r = Run(1);
  ASSERT_TRUE(r.ok) << r.error;
  const std::string tail = From(r.console, "Executing 1 Server Actions");
  EXPECT_NE(tail.find("Posting presence\r\nERROR: Could not send request"), std::string::npos) << tail;
  EXPECT_NE(tail.find("Posting logs\r\nERROR: Could not send request"), std::string::npos) << tail;
  EXPECT_EQ(r.wakes[0].outcome.backoff, 1);
  EXPECT_EQ(Count(Stored(), "latest telemetry"), 0u);
}

}  // namespace
