// Wi-Fi join and leave against the radio model: the stored access point
// kept in the co-processor, retries, DHCP, WPA2 and open joins, PEAP and
// EAP-TLS through the supplicant with built-in and provisioned credentials.
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <regex>
#include <string>

#include "board/wifi.h"
#include "credentials.h"
#include "i2c_if.h"
#include "net_record.h"
#include "sim_fixture.h"
#include "wifi_if.h"

namespace {

using testing_support::BoardTest;
using testing_support::Count;
using testing_support::ReadFile;

// CERT_DIR is a macro that has to come from the build. The PEM files under it are read while the
// tests run, both for what an access point trusts and for what is provisioned into the flash.
const std::string kCerts = CERT_DIR;
// Ap() gives this address to each access point it builds. The expected texts hold it in three
// forms: the console drops a leading zero (2:1a:...), the radio log keeps it (02:1a:...), and
// StoredBssid() has no separators.
constexpr uint8_t kOfficeBssid[6] = {0x02, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e};
// No access point in these tests carries this address, so a direct join to it goes unanswered
// until it times out.
constexpr uint8_t kGoneBssid[6] = {0x02, 0x00, 0x00, 0x00, 0x0b, 0x07};

// Common base of the simulated access points; callers add the credentials. Channel 11 and rssi -61
// come back as literals in the expected console lines and telemetry checks, so a change here must
// be made there too.
sim::AccessPoint Ap(const std::string& ssid, sim::ApSecurity security) {
  sim::AccessPoint ap;
  ap.ssid = ssid;
  ap.security = security;
  memcpy(ap.bssid, kOfficeBssid, 6);
  ap.channel = 11;
  ap.rssi = -61;
  return ap;
}

class WifiJoinTest : public BoardTest {
 protected:
  NetworkConfig config{};
  TelemetryRecord telemetry{};

  // The base set-up runs first, so the hook, the watchdog and the default network are laid over
  // the state it leaves. A test that needs another network calls Use() again.
  void SetUp() override {
    BoardTest::SetUp();
    // A watchdog expiry ends the process, failing the test.
    world.on_end = [](sim::CoreWorld&, sim::WakeEnd end) {
      // The message goes to stderr, which is unbuffered, because _exit() does not flush stdio
      // buffers; text waiting in stdout would be lost.
      fprintf(stderr, "the start ended early: %s\n", sim::WakeEndName(end));
      _exit(3);
    };
    world.watchdog_running = true;
    world.watchdog_timeout_us = 30 * sim::kUsPerS;
    // The last kick is set to the present simulated time, so the test starts with the full 30 s
    // whatever the clock reads by then.
    world.watchdog_kicked_us = world.now_us;
    Use(2, "Office", "correct horse");
  }

  // Sets all four fields at once, so nothing of an earlier call stays behind; leaving out the
  // identity resets it to null. The low byte of the security word is the type (0 open, 2 WPA2, 5
  // enterprise), and the enterprise method sits above it: 5 | (0x20 << 8) is 0x2005.
  void Use(uint32_t security_word, const char* ssid, const char* passphrase,
           const char* identity = nullptr) {
    config.security_word = security_word;
    config.ssid = ssid;
    config.passphrase = passphrase;
    config.identity = identity;
  }

  // The passphrase matches the one SetUp() configures, so a join works without further settings.
  // The reference points into the radio's list: use it at once, before the list is added to,
  // replaced or cleared.
  sim::AccessPoint& AddWpa2() {
    sim::AccessPoint ap = Ap("Office", sim::ApSecurity::kWpa2);
    ap.passphrase = "correct horse";
    world.radio.aps.push_back(ap);
    return world.radio.aps.back();
  }

  // Writes the co-processor's registers directly, not over the bus, so this preparation adds no
  // I2C transfer to those a test looks at afterwards.
  void StoreAp(const uint8_t bssid[6], uint8_t channel) {
    memcpy(world.coproc.regs.bssid, bssid, 6);
    world.coproc.regs.channel = channel;
  }

  std::string StoredBssid() const { return testing_support::Hex(world.coproc.regs.bssid, 6); }

  // The radio's log since the last call.
  std::string RadioLog() {
    // Reading also empties the log, so a bare call serves to drop earlier entries before an exact
    // comparison. Each entry ends in a newline, which lets a test match whole lines.
    std::string s;
    for (const std::string& l : world.radio.log) s += l + "\n";
    world.radio.log.clear();
    return s;
  }

  // Fills the provisioned credential store (the serial flash's file store).
  void Provision(int slot, const std::string& pem_file) {
    // The backing file is made at the first call only; later calls in the same test write further
    // slots, or the same slot again, in that file. A slot once filled therefore stays filled for
    // all later rounds of a loop.
    if (world.flash.file().empty()) {
      const std::string dir = testing_support::NewStateDir();
      std::filesystem::create_directories(dir);
      world.flash.SetFile(dir + "/flash.bin");
    }
    std::string error;
    ASSERT_TRUE(sim::StoreCredential(&world.flash, slot, ReadFile(kCerts + "/" + pem_file), &error))
        << error;
  }
  void TearDown() override {
    // The path is read from the simulated flash, so the file is removed before the base class
    // tears down. Tests that provisioned nothing have an empty path and skip this.
    if (!world.flash.file().empty()) unlink(world.flash.file().c_str());
    BoardTest::TearDown();
  }
};

TEST_F(WifiJoinTest, FirstJoinScansAndStoresTheAccessPoint) {
  AddWpa2();
  const uint64_t t0 = world.now_us;
  EXPECT_EQ(JoinNetwork(&config, &telemetry), board::kOk);
  EXPECT_EQ(Console(),
            "Trying to connect to 'Office'\r\nWPA2\r\nIPv4 address assigned: 192.168.1.20\r\n"
            "Successfully connected to Wi-Fi network 'Office'.\r\n"
            "rssi: -61, channel: 11, BSSID: 2:1a:2b:3c:4d:5e\r\n");
  EXPECT_EQ(RadioLog(), "scan Office\nassociated 02:1a:2b:3c:4d:5e\ndhcp: discover\n");
  EXPECT_EQ(StoredBssid(), "021a2b3c4d5e");
  EXPECT_EQ(world.coproc.regs.channel, 11);
  EXPECT_EQ(testing_support::Hex(telemetry.ap_bssid, 6), "021a2b3c4d5e");
  EXPECT_EQ(telemetry.rssi, -61);
  // The connect time is a reading of the tick clock, not a duration: it has to equal the clock as
  // it stands once the join has returned.
  EXPECT_EQ(telemetry.ap_connect_ms, board::TickMs());
  // Scan, association and DHCP, then the two co-processor writes.
  EXPECT_GE(world.now_us - t0, sim::Radio::kScanUs + (250 + 150) * sim::kUsPerMs);
  // Association takes 250 ms and DHCP 150 ms on top of the scan, so about 600 ms remain for
  // everything else. A second attempt, with its 1000 ms wait, would not fit.
  EXPECT_LT(world.now_us - t0, sim::Radio::kScanUs + 1000 * sim::kUsPerMs);
}

TEST_F(WifiJoinTest, StoredAccessPointIsJoinedDirectlyFasterThanAScan) {
  AddWpa2();
  StoreAp(kOfficeBssid, 11);
  const uint64_t t0 = world.now_us;
  EXPECT_EQ(JoinNetwork(&config, &telemetry), board::kOk);
  EXPECT_EQ(RadioLog(), "direct 02:1a:2b:3c:4d:5e channel 11\nassociated 02:1a:2b:3c:4d:5e\ndhcp: discover\n");
  // The complete direct join, association and DHCP included, has to take less time than a scan
  // alone.
  EXPECT_LT(world.now_us - t0, sim::Radio::kScanUs);
  EXPECT_EQ(StoredBssid(), "021a2b3c4d5e");
  // Stored again: BSSID, then channel.
  const auto writes = TransfersTo(i2c::kMspAddress, true);
  // This must stop the test when there are fewer than two writes: size() is unsigned, so size() -
  // 2 would wrap round and index far outside the list.
  ASSERT_GE(writes.size(), 2u);
  EXPECT_EQ(writes[writes.size() - 2].bytes[0], i2c::kRegApBssid + i2c::kWriteOffset);
  EXPECT_EQ(writes.back().bytes[0], i2c::kRegApChannel + i2c::kWriteOffset);
}

TEST_F(WifiJoinTest, StaleStoredAccessPointIsClearedAndTheSecondAttemptScans) {
  AddWpa2();
  for (int channel : {11, 3}) {  // another access point, or the right one moved
    SCOPED_TRACE("channel " + std::to_string(channel));
    // Channel 11 goes with the address nobody has, channel 3 with the right address on a channel
    // the access point does not use. Either mismatch alone must make the direct join time out.
    StoreAp(channel == 11 ? kGoneBssid : kOfficeBssid, static_cast<uint8_t>(channel));
    const uint64_t t0 = world.now_us;
    EXPECT_EQ(JoinNetwork(&config, &telemetry), board::kOk);
    const std::string console = Console();
    // The label appears once and the success text follows the time-out line directly: a timed-out
    // direct join does not print the "failed with error code" line that a failed scan attempt
    // does.
    EXPECT_TRUE(std::regex_search(console, std::regex("WPA2\r\nERROR: Timeout wifi connection\r\n"
                                                      "IPv4 address assigned: ")))
        << console;
    EXPECT_EQ(Count(RadioLog(), "scan Office\n"), 1u);
    EXPECT_EQ(StoredBssid(), "021a2b3c4d5e");
    // The least time is the direct time-out, the 1000 ms wait and then the scan of the second
    // attempt.
    EXPECT_GE(world.now_us - t0, sim::Radio::kDirectTimeoutUs + 1000 * sim::kUsPerMs + sim::Radio::kScanUs);
    // Without this the next round would find the station still associated with the same SSID, and
    // the join would keep that association instead of trying the stored address.
    world.radio.Disconnect();
  }
}

TEST_F(WifiJoinTest, UnreadableStoredAccessPointCountsAsNone) {
  AddWpa2();
  StoreAp(kGoneBssid, 6);
  // Only the address register stops answering; the channel stays readable. The first attempt must
  // then scan, although the registers still hold values that would otherwise lead to a direct
  // join.
  world.bus.silent_registers.insert({i2c::kMspAddress, i2c::kRegApBssid});
  EXPECT_EQ(JoinNetwork(&config, &telemetry), board::kOk);
  // rfind() with position 0 can match only at the very start, so this means "begins with". The
  // same form is used on console texts below.
  EXPECT_EQ(RadioLog().rfind("scan Office\n", 0), 0u);
}

TEST_F(WifiJoinTest, BothAttemptsFailingClearTheStoredAccessPoint) {
  StoreAp(kGoneBssid, 6);  // and no network in reach
  const uint64_t t0 = world.now_us;
  // The result is that of the last attempt, the scan that found nothing, and not the time-out of
  // the direct join. The number printed is the same code in decimal: 67506179 is 0x04061003, which
  // the Module line splits into the low 16 bits (0x1003), the two bits above them (0x2) and the
  // rest (0x101).
  EXPECT_EQ(JoinNetwork(&config, &telemetry), board::kWifiNetworkNotFound);
  EXPECT_EQ(Console(),
            "Trying to connect to 'Office'\r\nWPA2\r\n"
            "ERROR: Timeout wifi connection\r\n"
            "ERROR: Connection to Wi-Fi network failed with error code 67506179Retrying in 1000 ms...\r\n"
            "Module: 0x101, type: 0x2, code: 0x1003 \r\n"
            "ERROR: Exceeded maximum Wi-Fi connection attempts\r\n");
  EXPECT_EQ(StoredBssid(), "000000000000");
  EXPECT_EQ(world.coproc.regs.channel, 0);
  EXPECT_EQ(RadioLog(), "direct 02:00:00:00:0b:07 channel 6\nno answer\nscan Office\nnot found\n");
  // Direct time-out, scan, and a 1000 ms wait after each attempt.
  const uint64_t bus = 300 * sim::kUsPerMs;  // the co-processor transfers
  EXPECT_GE(world.now_us - t0, sim::Radio::kDirectTimeoutUs + sim::Radio::kScanUs + 2000 * sim::kUsPerMs);
  EXPECT_LT(world.now_us - t0, sim::Radio::kDirectTimeoutUs + sim::Radio::kScanUs + 2000 * sim::kUsPerMs + bus);
}

TEST_F(WifiJoinTest, DhcpThatNeverAnswersFailsTheJoinWithoutTheWatchdog) {
  AddWpa2();
  world.radio.dhcp_never = true;
  const uint64_t t0 = world.now_us;
  // The DHCP wait alone is 3001 * 10 ms = 30010 ms, longer than the 30 s watchdog. A kick at the
  // start of each attempt would not do; the watchdog has to be kicked during the polling as well.
  EXPECT_EQ(JoinNetwork(&config, &telemetry), board::kWifiDhcpTimeout);
  const std::string console = Console();
  EXPECT_EQ(Count(console, "failed with error code 67506181Retrying in 1000 ms...\r\n"), 2u) << console;
  // Each attempt has to give up its association when DHCP fails. The second then starts from a
  // scan again, and after the last one the station is left unassociated (-1).
  EXPECT_EQ(Count(RadioLog(), "disconnected\n"), 2u);
  EXPECT_EQ(world.radio.associated, -1);
  // Two attempts of scan, association, 3001 polls of 10 ms and the 1000 ms
  // wait, and the co-processor transfers.
  const uint64_t attempts = 2 * (sim::Radio::kScanUs + (250 + 30010 + 1000) * sim::kUsPerMs);
  EXPECT_GE(world.now_us - t0, attempts);
  EXPECT_LT(world.now_us - t0, attempts + 300 * sim::kUsPerMs);
}

TEST_F(WifiJoinTest, EachAttemptKeepsTheWatchdogAlive) {
  // Two slow refusals take longer together than the watchdog's 30 s; the
  // fixture ends the process if it bites.
  AddWpa2().join_ms = 20000;
  // Eleven printable characters pass the length check, so it is the access point that refuses,
  // after its 20 s. One refusal fits into the 30 s, two (40 s) do not.
  config.passphrase = "wrong horse";
  EXPECT_EQ(JoinNetwork(&config, &telemetry), board::kWifiAuthFailed);
  EXPECT_EQ(Count(RadioLog(), "refused: wrong passphrase"), 2u);
}

TEST_F(WifiJoinTest, SecurityTypesPickTheJoinAndItsLabel) {
  struct Case {
    uint8_t type;
    sim::ApSecurity ap;
    const char* label;  // line after "Trying to connect"
    board::ResultCode rc;
  };
  // The last row asks for an open join where the network wants WPA2. The label follows the
  // configured type, not what the access point offers, and the join fails instead of switching to
  // the other type.
  const Case cases[] = {
      {0, sim::ApSecurity::kOpen, "Open\r\n", board::kOk},
      {2, sim::ApSecurity::kWpa2, "WPA2\r\n", board::kOk},
      {0, sim::ApSecurity::kWpa2, "Open\r\n", board::kWifiAuthFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("type " + std::to_string(c.type));
    world.radio.aps = {Ap("Office", c.ap)};
    world.radio.aps[0].passphrase = "correct horse";
    // The list was just replaced, and an association from the round before would let the join
    // succeed without trying the new access point.
    world.radio.Disconnect();
    config.security_word = c.type;
    EXPECT_EQ(JoinNetwork(&config, &telemetry), c.rc);
    const std::string console = Console();
    // The text right after the label tells the outcome: the address line on success, the
    // connection error on failure. Nothing may be printed between the two.
    EXPECT_EQ(console.rfind(std::string("Trying to connect to 'Office'\r\n") + c.label +
                                (c.rc == board::kOk ? "IPv4" : "ERROR: Connection"),
                            0),
              0u)
        << console;
  }
  // A type the join does not know is not guessed at (as open): the open
  // network of that name is never tried.
  for (uint8_t type : {1, 3, 7, 255}) {
    SCOPED_TRACE("type " + std::to_string(type));
    world.radio.aps = {Ap("Office", sim::ApSecurity::kOpen)};
    world.radio.Disconnect();
    RadioLog();
    config.security_word = type;
    // An unknown type shares its result code with a bad passphrase, so only the console text tells
    // which setting was refused. The text has no "Trying to connect" line: the check comes before
    // the join starts.
    EXPECT_EQ(JoinNetwork(&config, &telemetry), board::kWifiBadPassphrase);
    EXPECT_EQ(Console(), "ERROR: Network settings refused: security type\r\n");
    EXPECT_EQ(RadioLog(), "");
  }
}

TEST_F(WifiJoinTest, SsidAndPassphraseLengthRules) {
  const std::string ssid32(32, 'n');
  struct Case {
    std::string ssid;
    std::string passphrase;
    uint8_t type;
    board::ResultCode rc;
  };
  // An SSID has 1 to 32 characters. A WPA2 passphrase has 8 to 63 printable characters, or exactly
  // 64 hex digits in either case. So 64 times 'p' fails, as does 63 times 'a' with a 'g', while 32
  // 'a' and 32 'F' pass. The text with the tab is nine characters long and fails for the tab
  // alone.
  const Case cases[] = {
      {"", "correct horse", 2, board::kWifiBadSsid},
      {ssid32, "correct horse", 2, board::kOk},
      {ssid32 + "x", "correct horse", 2, board::kWifiBadSsid},  // never cut to another SSID
      {"Office", "1234567", 2, board::kWifiBadPassphrase},
      {"Office", "12345678", 2, board::kOk},
      {"Office", std::string(63, 'p'), 2, board::kOk},
      {"Office", std::string(64, 'p'), 2, board::kWifiBadPassphrase},
      {"Office", std::string(32, 'a') + std::string(32, 'F'), 2, board::kOk},  // a hex key
      {"Office", std::string(63, 'a') + "g", 2, board::kWifiBadPassphrase},
      {"Office", std::string(64, 'a') + "0", 2, board::kWifiBadPassphrase},
      {"Office", std::string(80, 'p'), 2, board::kWifiBadPassphrase},
      {"Office", "tab\tin it", 2, board::kWifiBadPassphrase},  // printable characters only
      {"Office", "short", 0, board::kOk},  // only WPA2 checks the passphrase
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("'" + c.ssid + "' / '" + c.passphrase + "'");
    // The access point gets at most the first 32 characters. For the 33-character SSID a network
    // with the shortened name is thus in reach, and a join that cut the name would succeed and be
    // caught.
    sim::AccessPoint ap = Ap(c.ssid.substr(0, 32), c.type == 2 ? sim::ApSecurity::kWpa2
                                                               : sim::ApSecurity::kOpen);
    ap.passphrase = c.passphrase;
    world.radio.aps = {ap};
    world.radio.Disconnect();
    RadioLog();
    Use(c.type, c.ssid.c_str(), c.passphrase.c_str());
    EXPECT_EQ(JoinNetwork(&config, &telemetry), c.rc);
    // A refused request never reaches the radio.
    EXPECT_EQ(RadioLog().empty(), c.rc == board::kWifiBadSsid || c.rc == board::kWifiBadPassphrase);
    Console();
  }
}

TEST_F(WifiJoinTest, AJoinWhileAssociatedWithTheSameSsidKeepsTheAssociation) {
  AddWpa2();
  ASSERT_EQ(JoinNetwork(&config, &telemetry), board::kOk);
  RadioLog();
  Console();
  // The second join does not touch the radio, yet it still succeeds and reports the address, so a
  // caller may join again without leaving first.
  EXPECT_EQ(JoinNetwork(&config, &telemetry), board::kOk);
  EXPECT_EQ(RadioLog(), "");
  EXPECT_NE(Console().find("IPv4 address assigned: 192.168.1.20\r\n"), std::string::npos);
}

TEST_F(WifiJoinTest, LeaveDisconnectsAndMayBeRepeated) {
  AddWpa2();
  ASSERT_EQ(JoinNetwork(&config, &telemetry), board::kOk);
  // Leaving needs an initialised radio but no association: the second call finds nothing to
  // disconnect and still succeeds. Only after ReleaseWifiManager() does it return an error.
  EXPECT_EQ(LeaveNetwork(&config), board::kOk);
  EXPECT_EQ(world.radio.associated, -1);
  EXPECT_EQ(LeaveNetwork(&config), board::kOk);
  ReleaseWifiManager();
  EXPECT_FALSE(world.radio.initialised);
  EXPECT_EQ(LeaveNetwork(&config), board::kWifiNotInitialised);
}

TEST_F(WifiJoinTest, FailedAccessPointReadFailsTheJoinAndStoresNothing) {
  AddWpa2();
  world.radio.ap_info_fault = board::kWifiNotAssociated;
  // The access point's data is read after the connection stands, and the error of that read
  // becomes the result of the join. A caller must not conclude from an error that the station is
  // off the network; here it is still associated.
  EXPECT_EQ(JoinNetwork(&config, &telemetry), board::kWifiNotAssociated);
  const std::string console = Console();
  EXPECT_NE(console.find("Successfully connected to Wi-Fi network 'Office'.\r\n"
                         "Failed to get ap info with error code 67506182\r\n"),
            std::string::npos)
      << console;
  EXPECT_EQ(console.find("rssi:"), std::string::npos);
  EXPECT_EQ(StoredBssid(), "000000000000");
  EXPECT_EQ(telemetry.rssi, 0);
  EXPECT_EQ(world.radio.associated, 0);  // the station stays associated
}

// --- enterprise ----------------------------------------------------------------

class EnterpriseJoinTest : public WifiJoinTest {
 protected:
  // With no CA named, server_ca_pem keeps its default, and the server then counts as the
  // development one, which the built-in CA verifies. The reference is good only until the list
  // changes.
  sim::AccessPoint& AddPeap(const std::string& server_ca = "") {
    sim::AccessPoint ap = Ap("Campus", sim::ApSecurity::kPeap);
    ap.identity = "jdoe";
    ap.password = "s3cret-inner";
    if (!server_ca.empty()) ap.server_ca_pem = ReadFile(kCerts + "/" + server_ca);
    world.radio.aps.push_back(ap);
    return world.radio.aps.back();
  }
  // The two CAs work in opposite directions: client_ca is what the access point checks the
  // device's certificate against, server_ca is the one the device must trust to accept the RADIUS
  // server.
  sim::AccessPoint& AddEapTls(const std::string& client_ca, const std::string& server_ca) {
    sim::AccessPoint ap = Ap("Campus", sim::ApSecurity::kEapTls);
    ap.identity = "sensor";
    ap.client_ca_pem = ReadFile(kCerts + "/" + client_ca);
    ap.server_ca_pem = ReadFile(kCerts + "/" + server_ca);
    world.radio.aps.push_back(ap);
    return world.radio.aps.back();
  }
  // The CA line prints the built-in text's address.
  static std::string Masked(std::string console) {
    // The address depends on where the text lies in the program, so it is replaced by a fixed
    // letter to let the whole console text be compared exactly.
    return std::regex_replace(console, std::regex("ca cert: 0x[0-9a-f]+"), "ca cert: P");
  }
};

TEST_F(EnterpriseJoinTest, PeapChecksIdentityAndPassword) {
  struct Case {
    const char* identity;
    const char* password;
    const char* server_ca;  // the CA the access point's RADIUS server has
    bool joins;
    const char* refusal;
  };
  // The flash holds no credentials here, so the device trusts the built-in RADIUS CA in each row.
  // That is why the last row fails although its identity and password are right.
  const Case cases[] = {
      {"jdoe", "s3cret-inner", "", true, ""},
      {"jdoe", "s3cret-inner", "radius-ca.pem", true, ""},  // the built-in RADIUS CA
      {"jdoe", "wrong", "", false, "refused: wrong password"},
      {"jane", "s3cret-inner", "", false, "refused: unknown identity"},
      {"jdoe", "s3cret-inner", "site-radius-ca.pem", false,
       "refused: RADIUS server certificate not trusted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.identity) + " / " + c.password + " / " + c.server_ca);
    world.radio.aps.clear();
    AddPeap(c.server_ca);
    Use(5 | (0x20 << 8), "Campus", c.password, c.identity);
    const board::ResultCode rc = JoinNetwork(&config, &telemetry);
    const std::string console = Masked(Console());
    const std::string attempt =
        "Enterprise\r\nERROR: Wifi radius CA cert not found\r\nUsing default radius ca cert: P\r\n";
    if (c.joins) {
      EXPECT_EQ(rc, board::kOk);
      EXPECT_EQ(console, "Trying to connect to 'Campus'\r\n" + attempt +
                             "Joining an Enterprise Security network is successful.\r\n"
                             "Successfully connected to Wi-Fi network 'Campus'.\r\n"
                             "rssi: -61, channel: 11, BSSID: 2:1a:2b:3c:4d:5e\r\n");
      EXPECT_EQ(LeaveNetwork(&config), board::kOk);
      EXPECT_EQ(Console(), "Leaving an Enterprise Security network is successful.\r\n");
      // The first leave already removed the supplicant's instance, so the repeated one succeeds
      // and prints nothing.
      EXPECT_EQ(LeaveNetwork(&config), board::kOk);  // nothing more to leave
      EXPECT_EQ(Console(), "");
    } else {
      EXPECT_EQ(rc, board::kWifiAuthFailed);
      // The credentials are looked up anew at each attempt, so the whole block, from the label to
      // the failure, appears twice.
      EXPECT_EQ(Count(console, attempt + "Joining an Enterprise Security network failed with error "
                                         "67506180\r\n"),
                2u)
          << console;
      EXPECT_NE(console.find("ERROR: Exceeded maximum Wi-Fi connection attempts"), std::string::npos);
      EXPECT_NE(RadioLog().find(c.refusal), std::string::npos);
    }
    RadioLog();
    // No supplicant instance is left behind.
    for (const auto& s : world.radio.supplicants) EXPECT_FALSE(s.live);
  }
}

TEST_F(EnterpriseJoinTest, AWhole32CharacterSsidReachesTheSupplicant) {
  // 32 is the longest SSID allowed, and the one that loses its last character if room for a
  // terminator is taken from 32 bytes. The access point has the full name, so a shortened one
  // would not be found.
  for (size_t length : {31u, 32u}) {
    SCOPED_TRACE(length);
    const std::string ssid(length, 'c');
    world.radio.aps.clear();
    world.radio.Disconnect();
    AddPeap().ssid = ssid;
    Use(5 | (0x20 << 8), ssid.c_str(), "s3cret-inner", "jdoe");
    EXPECT_EQ(JoinNetwork(&config, &telemetry), board::kOk) << RadioLog();
    LeaveNetwork(&config);
  }
}

TEST_F(EnterpriseJoinTest, SupplicantTakesAt31IdentityAnd63PasswordCharactersAndNoMore) {
  // Longer ones would reach the supplicant cut, as other credentials.
  const struct Case {
    size_t identity;
    size_t password;
    board::ResultCode rc;
    const char* refused;
  } cases[] = {
      {31, 63, board::kOk, ""},
      {32, 63, board::kWifiBadPassphrase, "identity"},
      {31, 64, board::kWifiBadPassphrase, "passphrase"},
      {40, 72, board::kWifiBadPassphrase, "identity"},
      {0, 63, board::kWifiBadPassphrase, "identity"},
      {31, 0, board::kWifiBadPassphrase, "passphrase"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.identity) + "/" + std::to_string(c.password));
    const std::string identity(c.identity, 'i');
    const std::string password(c.password, 'p');
    world.radio.aps.clear();
    world.radio.Disconnect();
    AddPeap();
    // The access point expects exactly the credentials that are configured, however long. A
    // refusal can then come only from the length check, not from a mismatch.
    world.radio.aps.back().identity = identity;
    world.radio.aps.back().password = password;
    Use(5 | (0x20 << 8), "Campus", password.c_str(), identity.c_str());
    EXPECT_EQ(JoinNetwork(&config, &telemetry), c.rc) << RadioLog();
    const std::string console = Console();
    // Both sides are truth values: the refusal text must be there exactly when the join is
    // refused. For the accepted row the name is empty, so the bare prefix is searched for and must
    // be absent.
    EXPECT_EQ(console.find(std::string("ERROR: Network settings refused: ") + c.refused) !=
                  std::string::npos,
              c.rc != board::kOk)
        << console;
    LeaveNetwork(&config);
  }
}

TEST_F(EnterpriseJoinTest, EapTlsWithEmptySlotsUsesTheBuiltInCredentials) {
  AddEapTls("client-ca.pem", "radius-ca.pem");
  // EAP-TLS needs no password, so the empty passphrase is accepted here, while PEAP refuses one.
  // CA, certificate and key are three separate lookups, each falling back to its built-in text.
  Use(5 | (0x01 << 8), "Campus", "", "sensor");
  EXPECT_EQ(JoinNetwork(&config, &telemetry), board::kOk) << RadioLog();
  const std::string console = Masked(Console());
  EXPECT_EQ(console.rfind("Trying to connect to 'Campus'\r\nEnterprise\r\n"
                          "ERROR: Wifi radius CA cert not found\r\nUsing default radius ca cert: P\r\n"
                          "ERROR: Wifi radius certificate not found\r\nUsing default\r\n"
                          "ERROR: Wifi radius key not found\r\nUsing default\r\n"
                          "Joining an Enterprise Security network is successful.\r\n",
                          0),
            0u)
      << console;
  // An access point that trusts another client CA refuses the built-in certificate.
  world.radio.aps.clear();
  world.radio.Disconnect();
  AddEapTls("site-client-ca.pem", "radius-ca.pem");
  EXPECT_EQ(JoinNetwork(&config, &telemetry), board::kWifiAuthFailed);
  EXPECT_NE(RadioLog().find("refused: client certificate not signed by the access point's CA"),
            std::string::npos);
}

TEST_F(EnterpriseJoinTest, EapTlsWithFilledSlotsUsesThem) {
  struct Case {
    const char* key;
    bool joins;
  };
  // Slot 0 holds the RADIUS CA, slot 1 the client certificate and slot 2 its key. The second round
  // overwrites slot 2 with the key of the built-in certificate, which does not fit the certificate
  // in slot 1.
  for (const Case& c : {Case{"site-client-key.pem", true}, Case{"client-key.pem", false}}) {
    SCOPED_TRACE(c.key);
    Provision(0, "site-radius-ca.pem");
    Provision(1, "site-client.pem");
    Provision(2, c.key);
    world.radio.aps.clear();
    world.radio.Disconnect();
    AddEapTls("site-client-ca.pem", "site-radius-ca.pem");
    Use(5 | (0x01 << 8), "Campus", "", "sensor");
    EXPECT_EQ(JoinNetwork(&config, &telemetry), c.joins ? board::kOk : board::kWifiAuthFailed);
    const std::string console = Console();
    // This holds for the failing round too: a key that does not match is still used as stored, and
    // the join does not fall back to the built-in credentials.
    EXPECT_EQ(console.find("not found"), std::string::npos) << console;
    EXPECT_EQ(console.find("Using default"), std::string::npos);
    if (!c.joins) {
      EXPECT_NE(RadioLog().find("refused: client key does not match the certificate"),
                std::string::npos);
    }
  }
}

TEST_F(EnterpriseJoinTest, EapTlsChecksTheOuterIdentity) {
  // The server knows the device by identity=, else by the common name of the
  // client certificate (the built-in one is "sensor").
  struct Case {
    const char* ap_identity;
    const char* identity;
    bool joins;
  };
  // The empty identity in the last row is not refused beforehand as it is for PEAP: it reaches the
  // server and fails there as unknown, hence kWifiAuthFailed and an entry in the radio log.
  const Case cases[] = {
      {"sensor", "sensor", true},
      {"sensor", "sensor-0001", false},
      {"", "sensor", true},
      {"", "sensor-0001", false},
      {"", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.ap_identity) + " / " + c.identity);
    world.radio.aps.clear();
    world.radio.Disconnect();
    AddEapTls("client-ca.pem", "radius-ca.pem").identity = c.ap_identity;
    Use(5 | (0x01 << 8), "Campus", "", c.identity);
    EXPECT_EQ(JoinNetwork(&config, &telemetry), c.joins ? board::kOk : board::kWifiAuthFailed);
    const std::string log = RadioLog();
    EXPECT_EQ(log.find("refused: unknown identity") != std::string::npos, !c.joins) << log;
    LeaveNetwork(&config);
    Console();
  }
}

TEST_F(EnterpriseJoinTest, AnAccessPointWithoutServerCaStillWantsItsServerVerified) {
  // Its RADIUS server is the development one: a provisioned RADIUS CA of
  // another site does not verify it, the built-in development CA does.
  struct Case {
    const char* provisioned_ca;  // "" leaves the slot empty
    const char* server_ca;       // "" names none
    bool joins;
  };
  // The row with the empty slot has to come first. Slot 0 is never emptied again within the test,
  // so after a row that provisions it, "" would no longer mean an empty slot.
  const Case cases[] = {
      {"", "", true},
      {"site-radius-ca.pem", "", false},
      {"site-radius-ca.pem", "site-radius-ca.pem", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.provisioned_ca) + " / " + c.server_ca);
    if (*c.provisioned_ca) Provision(0, c.provisioned_ca);
    world.radio.aps.clear();
    world.radio.Disconnect();
    AddPeap(c.server_ca);
    Use(5 | (0x20 << 8), "Campus", "s3cret-inner", "jdoe");
    EXPECT_EQ(JoinNetwork(&config, &telemetry), c.joins ? board::kOk : board::kWifiAuthFailed);
    const std::string log = RadioLog();
    EXPECT_EQ(log.find("refused: RADIUS server certificate not trusted") != std::string::npos,
              !c.joins)
        << log;
    LeaveNetwork(&config);
    Console();
  }
}

TEST_F(EnterpriseJoinTest, NothingOfAnEarlierMethodIsLeftInTheParameters) {
  // EAP-TLS, then PEAP with a password, then EAP-TLS again: each join passes
  // only what its method uses.
  AddEapTls("client-ca.pem", "radius-ca.pem");
  // The renaming has to happen before AddPeap(), since back() is the access point added last. With
  // different names both networks stay in reach for all three joins.
  world.radio.aps.back().ssid = "Lab";
  AddPeap();
  const struct {
    uint32_t word;
    const char* ssid;
    const char* passphrase;
    const char* identity;
  } joins[] = {{5 | (0x01 << 8), "Lab", "", "sensor"},
               {5 | (0x20 << 8), "Campus", "s3cret-inner", "jdoe"},
               {5 | (0x01 << 8), "Lab", "s3cret-inner", "sensor"}};
  for (const auto& j : joins) {
    SCOPED_TRACE(j.ssid);
    Use(j.word, j.ssid, j.passphrase, j.identity);
    EXPECT_EQ(JoinNetwork(&config, &telemetry), board::kOk) << RadioLog();
    EXPECT_EQ(LeaveNetwork(&config), board::kOk);
    RadioLog();
  }
}

TEST_F(EnterpriseJoinTest, AnUnknownMethodIsRefusedBeforeTheSupplicant) {
  // The method is compared in more than its low byte. 0x0120 ends in PEAP's 0x20, and the security
  // word becomes 0x012005; a check of one byte would take it for PEAP. 0x2000 has the 0x20 one
  // byte too high, and 0x0000 names no method.
  for (uint32_t method : {0x0120u, 0x0002u, 0x0000u, 0x2000u}) {
    SCOPED_TRACE(method);
    AddPeap();
    Use(5 | (method << 8), "Campus", "s3cret-inner", "jdoe");
    EXPECT_EQ(JoinNetwork(&config, &telemetry), board::kWifiBadPassphrase);
    EXPECT_EQ(Console(), "ERROR: Network settings refused: enterprise method\r\n");
    EXPECT_EQ(RadioLog(), "");
  }
}

TEST_F(EnterpriseJoinTest, SupplicantFailures) {
  AddPeap();
  Use(5 | (0x20 << 8), "Campus", "s3cret-inner", "jdoe");
  // No free instance: the join fails with -1 at each attempt.
  for (auto& s : world.radio.supplicants) s.live = true;
  EXPECT_EQ(JoinNetwork(&config, &telemetry), static_cast<board::ResultCode>(-1));
  EXPECT_EQ(Count(Console(), "Failed to create Enterprise Security instance with error 67506433\r\n"), 2u);
  // Frees the slots again, since the next join needs one.
  for (auto& s : world.radio.supplicants) s = sim::SupplicantSlot{};

  // Leaving fails when the supplicant lost its instance; so does the deletion.
  ASSERT_EQ(JoinNetwork(&config, &telemetry), board::kOk);
  Console();
  // Wiping the slots while joined makes both the leave and the deletion fail. LeaveNetwork() still
  // returns kOk, so these errors can be seen on the console only.
  for (auto& s : world.radio.supplicants) s = sim::SupplicantSlot{};
  EXPECT_EQ(LeaveNetwork(&config), board::kOk);
  EXPECT_EQ(Console(),
            "Leaving an Enterprise Security network failed with error 67506433\r\n"
            "Failed to delete Enterprise Security instance with error 67506433\r\n");
  EXPECT_EQ(world.radio.associated, -1);  // the station is disconnected all the same

  // A leave that fails while the deletion works says only the first.
  ASSERT_EQ(JoinNetwork(&config, &telemetry), board::kOk);
  Console();
  // The instance still exists but no longer counts as started: stopping it fails, deleting it
  // works, and no slot may stay live afterwards.
  for (auto& s : world.radio.supplicants) s.started = false;
  LeaveNetwork(&config);
  EXPECT_EQ(Console(), "Leaving an Enterprise Security network failed with error 67506433\r\n");
  for (const auto& s : world.radio.supplicants) EXPECT_FALSE(s.live);
}

TEST_F(EnterpriseJoinTest, CredentialLookupsReadTheSlots) {
  // Empty store, a filled slot, a slot whose length runs past it, no marker.
  EXPECT_EQ(LookupCredential(RadiusCaSlot).data, nullptr);
  Provision(3, "dev-ca.pem");
  const Credential tls = LookupCredential(TlsCaSlot);
  ASSERT_NE(tls.data, nullptr);
  // The text is built from pointer and length and must equal the file, so the length covers the
  // PEM text alone, without the slot's marker and length bytes.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(tls.data), tls.length),
            ReadFile(kCerts + "/dev-ca.pem"));
  EXPECT_EQ(LookupCredential(RadiusKeySlot).data, nullptr);
  // Slots lie at equal distances from the base, so slot 1 starts one stride in. Its first three
  // bytes are the marker 0xAA and the length, high byte first: 0x0D, 0xAD is 13 * 256 + 173 =
  // 3501.
  const uint8_t* slot1 = board::ProvisionedMemory(kCredentialStoreBase + kCredentialSlotStride, 3);
  ASSERT_NE(slot1, nullptr);
  uint8_t* raw = const_cast<uint8_t*>(slot1);  // the mapped flash image
  const uint8_t too_long[3] = {0xAA, 0x0D, 0xAD};  // 3501 bytes
  memcpy(raw, too_long, 3);
  EXPECT_EQ(LookupCredential(RadiusCertSlot).data, nullptr);
  // The marker stays as it was; only the length changes, to 13 * 256 + 169 = 3497, the largest the
  // lookup has to accept.
  raw[1] = 0x0D;
  raw[2] = 0xA9;  // 3497: the whole slot
  EXPECT_EQ(LookupCredential(RadiusCertSlot).length, 3497u);
  // The length is still the valid 3497, so the null result can come only from the wrong marker.
  raw[0] = 0xAB;
  EXPECT_EQ(LookupCredential(RadiusCertSlot).data, nullptr);
}

}  // namespace
