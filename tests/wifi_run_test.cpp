// Whole wakes of a simulated device that finds its network on its tag: the
// join across wakes (scan, then the stored access point), an access point
// that goes away, DHCP that never answers, provisioned credentials from the
// scenario, and secrets kept off the console.
#include <string>

#include "credentials.h"
#include "net_record.h"
#include "sim_fixture.h"

namespace {

using testing_support::Bytes;
using testing_support::Count;
using testing_support::MakeKeys;
using testing_support::MakeRecord;
using testing_support::MakeTagImage;
using testing_support::NewStateDir;
using testing_support::ReadFile;
using testing_support::RecordFields;
using testing_support::RunWakes;
using testing_support::TagKeys;

const std::string kCerts = CERT_DIR;

// Writes a tag image with the record of f next to the state directory and
// returns the scenario line that loads it.
std::string TagLine(const std::string& dir, const RecordFields& f, const TagKeys& keys) {
  const std::string path = dir + ".tag.bin";
  EXPECT_TRUE(testing_support::WriteBytes(path, MakeTagImage(MakeRecord(f, keys), keys)));
  return "set nfc.image " + path + "\n";
}

TEST(WifiRunTest, DeviceJoinsItsNetworkAndKeepsSecretsOffTheConsole) {
  struct Case {
    const char* name;
    RecordFields fields;
    std::string ap;
  };
  RecordFields wpa2;
  wpa2.ssid = "Office";
  wpa2.passphrase = "correct-horse-battery";
  RecordFields peap;
  peap.ssid = "Campus";
  peap.security = 5;
  peap.method = 0x0020;
  peap.identity = "jdoe";
  peap.passphrase = "inner-s3cret-word";
  const Case cases[] = {
      {"wpa2", wpa2, "set ap Office security=wpa2 passphrase=correct-horse-battery\n"},
      {"peap", peap, "set ap Campus security=peap identity=jdoe password=inner-s3cret-word server-ca=" +
                         kCerts + "/radius-ca.pem\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = NewStateDir();
    const TagKeys keys = MakeKeys(9);
    const auto r = RunWakes(dir, 2, TagLine(dir, c.fields, keys) + c.ap);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(Count(r.console, "Successfully connected to Wi-Fi network '" + c.fields.ssid + "'."), 2u)
        << r.console;
    EXPECT_EQ(r.console.find("Connection to wifi failed"), std::string::npos);
    // The first wake scans; the second goes straight to the stored access point.
    const std::string trace = ReadFile(dir + "/trace.log");
    EXPECT_EQ(Count(trace, "wifi: scan " + c.fields.ssid), 1u);
    EXPECT_EQ(Count(trace, "wifi: direct "), 1u) << trace;
    EXPECT_LT(trace.find("wifi: scan "), trace.find("wifi: direct "));
    // No secret on the console: passphrase or password, the AES key (as hex
    // or raw bytes), the API key.
    EXPECT_EQ(r.console.find(c.fields.passphrase), std::string::npos);
    EXPECT_EQ(r.console.find(testing_support::Hex(keys.key, 32)), std::string::npos);
    EXPECT_EQ(r.console.find(testing_support::Hex(keys.key, 4)), std::string::npos);
    EXPECT_EQ(r.console.find(std::string(reinterpret_cast<const char*>(keys.key), 8)), std::string::npos);
    EXPECT_EQ(r.console.find(std::string(reinterpret_cast<const char*>(keys.api_key), 16)),
              std::string::npos);
  }
}

TEST(WifiRunTest, FallbackSecretsStayOffTheConsole) {
  const auto r = RunWakes(NewStateDir(), 1, "set ap VORLA security=wpa2 passphrase=90817263\n");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_NE(r.console.find("Successfully connected to Wi-Fi network 'VORLA'."), std::string::npos)
      << r.console;
  EXPECT_EQ(r.console.find("90817263"), std::string::npos);
  EXPECT_EQ(r.console.find("dev-fallback-key"), std::string::npos);
}

TEST(WifiRunTest, AccessPointThatGoesAwayFailsTheSessionAndTheStoredOneIsCleared) {
  const std::string dir = NewStateDir();
  const auto r = RunWakes(dir, 3,
                          "set ap VORLA security=wpa2 passphrase=90817263\n"
                          "at 30s ap VORLA down\n"
                          "at 150s ap VORLA up\n");
  ASSERT_TRUE(r.ok) << r.error;
  ASSERT_EQ(r.wakes.size(), 3u);
  // Wake 1 joins; wake 2 (60 s later) finds nothing; wake 3 joins again.
  const size_t second = r.console.find("Hibernate exit");
  const size_t third = r.console.find("Hibernate exit", second + 1);
  const std::string wake2 = r.console.substr(second, third - second);
  EXPECT_NE(wake2.find(":: Timeout wifi connection\r\n"), std::string::npos) << wake2;
  EXPECT_NE(wake2.find("Exceeded maximum Wi-Fi connection attempts\r\nConnection to wifi failed"),
            std::string::npos);
  EXPECT_NE(r.console.substr(third).find("Successfully connected"), std::string::npos);
  EXPECT_EQ(r.wakes[1].outcome.backoff, 2);
}

TEST(WifiRunTest, DhcpThatNeverAnswersEndsInHibernationNotAWatchdogReset) {
  const auto r = RunWakes(NewStateDir(), 1,
                          "set ap VORLA security=wpa2 passphrase=90817263\nset dhcp never\n");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.wakes[0].outcome.end, sim::WakeEnd::kHibernate);
  EXPECT_GT(r.wakes[0].outcome.end_us - r.wakes[0].outcome.start_us, 60 * sim::kUsPerS);
  EXPECT_NE(r.console.find("Exceeded maximum Wi-Fi connection attempts"), std::string::npos);
}

// What changes in the network between two wakes: the access point takes a
// new passphrase (the device's record still holds the old one), or its DHCP
// server goes silent. The wake in between fails its join and hibernates; the
// one after the change is undone joins again.
TEST(WifiRunTest, NetworkChangesBetweenWakesFailOnlyTheWakeTheyLastFor) {
  struct Case {
    const char* name;
    std::string events;
    const char* in_trace;  // what the radio noted in the wake in between
  };
  const Case cases[] = {
      {"passphrase", "at 30s ap VORLA passphrase other-passphrase\nat 150s ap VORLA passphrase 90817263\n",
       "wrong passphrase"},
      {"dhcp", "at 30s dhcp never\nat 150s dhcp 150\n", "dhcp: silent"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = NewStateDir();
    const auto r = RunWakes(dir, 3, "set ap VORLA security=wpa2 passphrase=90817263\n" + c.events);
    ASSERT_TRUE(r.ok) << r.error;
    ASSERT_EQ(r.wakes.size(), 3u);
    const size_t second = r.console.find("Hibernate exit");
    const size_t third = r.console.find("Hibernate exit", second + 1);
    ASSERT_NE(third, std::string::npos) << r.console;
    EXPECT_NE(r.console.substr(0, second).find("Successfully connected"), std::string::npos);
    const std::string wake2 = r.console.substr(second, third - second);
    EXPECT_NE(wake2.find("Connection to wifi failed"), std::string::npos) << wake2;
    EXPECT_EQ(wake2.find("Successfully connected"), std::string::npos) << wake2;
    EXPECT_NE(r.console.substr(third).find("Successfully connected"), std::string::npos);
    EXPECT_NE(ReadFile(dir + "/trace.log").find(c.in_trace), std::string::npos);
    for (const auto& w : r.wakes) EXPECT_EQ(w.outcome.end, sim::WakeEnd::kHibernate);
  }
}

TEST(WifiRunTest, ScenarioCredentialsLandInTheFlashFileStoreAndServeEapTls) {
  const std::string dir = NewStateDir();
  RecordFields f;
  f.ssid = "Campus";
  f.security = 5;
  f.method = 0x0001;
  f.identity = "sensor-0001";
  f.passphrase = "";
  const auto r = RunWakes(dir, 1,
                          TagLine(dir, f, MakeKeys(3)) +
                              "set credential radius-ca " + kCerts + "/site-radius-ca.pem\n"
                              "set credential radius-cert " + kCerts + "/site-client.pem\n"
                              "set credential radius-key " + kCerts + "/site-client-key.pem\n"
                              "set ap Campus security=eap-tls ca=" + kCerts + "/site-client-ca.pem "
                              "server-ca=" + kCerts + "/site-radius-ca.pem\n");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_NE(r.console.find("Joining an Enterprise Security network is successful."), std::string::npos)
      << r.console;
  EXPECT_EQ(r.console.find("not found"), std::string::npos);
  EXPECT_NE(r.console.find("Leaving an Enterprise Security network is successful."), std::string::npos);

  // The slots, as the extractor's serial download leaves them: marker,
  // big-endian length, content, 3500 bytes apart from 0x7F0000.
  const std::string flash = ReadFile(dir + "/flash.bin");
  ASSERT_EQ(flash.size(), 8u * 1024 * 1024);
  const char* files[] = {"site-radius-ca.pem", "site-client.pem", "site-client-key.pem"};
  for (int slot = 0; slot < 3; ++slot) {
    const std::string content = ReadFile(kCerts + "/" + files[slot]);
    const size_t at = sim::kFileStoreOffset + sim::kCredentialSlotSize * slot;
    EXPECT_EQ(static_cast<uint8_t>(flash[at]), 0xAA);
    EXPECT_EQ((static_cast<uint8_t>(flash[at + 1]) << 8) | static_cast<uint8_t>(flash[at + 2]),
              static_cast<int>(content.size()));
    EXPECT_EQ(flash.substr(at + 3, content.size()), content);
  }
  const size_t tls = sim::kFileStoreOffset + sim::kCredentialSlotSize * 3;
  EXPECT_EQ(static_cast<uint8_t>(flash[tls]), 0xFF);  // still erased
  EXPECT_EQ(static_cast<uint8_t>(flash[0]), 0xFF);
}

}  // namespace
