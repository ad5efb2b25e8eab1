// Whole wakes that reuse what the wake before them learned: the TLS session
// and the DHCP lease, against the development server and the simulated
// network, and that every refusal of them costs no wake.
#include <regex>
#include <sstream>

#include "compute_cost.h"
#include "dev_server.h"
#include "net_record.h"
#include "sim_fixture.h"

namespace {

using testing_support::DevServer;
using testing_support::ReadFile;

constexpr DeviceSerial kSerial = {{0x04, 0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6}};

class ResumeTest : public ::testing::Test {
 protected:
  DevServer server;
  std::string dir;
  testing_support::Bytes tag;

  void SetUp() override { Start({}); }

  void Start(const DevServer::Options& options) {
    server.Stop();
    dir = testing_support::NewStateDir();
    ASSERT_TRUE(server.Start(options));
    testing_support::RecordFields f;
    f.ssid = "Office";
    f.passphrase = "office-secret";
    const testing_support::TagKeys keys = testing_support::MakeKeys(1);
    tag = testing_support::MakeTagImage(testing_support::MakeRecord(f, keys), keys);
    std::copy(kSerial.bytes, kSerial.bytes + kDeviceSerialLen, tag.begin());
    server.AddDevice("device", tag);
    testing_support::WriteBytes(dir + ".tag", tag);
  }

  // Wakes of the device; the first run sets it up, later ones go on with it.
  testing_support::RunResult Run(int wakes, const std::string& more = "", bool first = true) {
    std::string scenario = "set server api.presence.test 127.0.0.1:" + std::to_string(server.port()) + "\n";
    if (first)
      scenario += "set nfc.serial 04:a1:b2:c3:d4:e5:f6\nset nfc.image " + dir + ".tag\n"
                  "set coproc.clock 1000\nset ap Office security=wpa2 passphrase=office-secret\n";
    return testing_support::RunWakes(dir, wakes, scenario + more);
  }
  std::string Trace() const { return ReadFile(dir + "/trace.log"); }
};

// The handshakes of the trace in order: (resumed, bytes).
std::vector<std::pair<bool, long>> Handshakes(const std::string& trace) {
  static const std::regex kLine(
      "(session resumed|full handshake) with a (?:ticket|session ID) \\(\\d+ round trips, (\\d+) bytes\\)");
  std::vector<std::pair<bool, long>> out;
  for (std::sregex_iterator it(trace.begin(), trace.end(), kLine), end; it != end; ++it)
    out.push_back({(*it)[1] == "session resumed", std::stol((*it)[2])});
  return out;
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST_F(ResumeTest, AResumedWakeSendsNoCertificateAndCostsLessThanAFullOne) {
  const testing_support::RunResult with = Run(3);
  ASSERT_TRUE(with.ok) << with.error;
  const auto resumed = Handshakes(Trace());
  ASSERT_EQ(resumed.size(), 3u);
  EXPECT_FALSE(resumed[0].first);
  EXPECT_TRUE(resumed[1].first);
  EXPECT_TRUE(resumed[2].first);
  // The server's certificate alone is longer than the whole resumed handshake.
  const long certificate = static_cast<long>(ReadFile(std::string(CERT_DIR) + "/server.pem").size() * 3 / 4);
  EXPECT_LT(resumed[1].second + certificate, resumed[0].second);
  EXPECT_EQ(Count(with.console, "TLS session resumed"), 2u);

  Start({.cert = "", .key = "", .no_resumption = true});
  const testing_support::RunResult without = Run(3);
  ASSERT_TRUE(without.ok) << without.error;
  for (const auto& h : Handshakes(Trace())) EXPECT_FALSE(h.first);
  EXPECT_EQ(Count(without.console, "Full TLS handshake"), 3u);
  // The same wake, the lease kept in both: the handshake makes the difference.
  ASSERT_EQ(with.wakes.size(), 3u);
  ASSERT_EQ(without.wakes.size(), 3u);
  EXPECT_LT(with.wakes[2].charge_fc, without.wakes[2].charge_fc);
  EXPECT_NE(server.Show().find("TLS: 0 of 3 wake(s) resumed a session"), std::string::npos);
}

TEST_F(ResumeTest, AServerThatDoesNotTakeTheSessionGetsAFullHandshakeInTheSameWake) {
  // Restarted (its ticket keys and session cache gone), or refusing.
  for (const bool refusing : {false, true}) {
    Start({});
    ASSERT_TRUE(Run(1).ok);
    DevServer::Options options;
    options.no_resumption = refusing;
    ASSERT_TRUE(server.Restart(options));
    const testing_support::RunResult r = Run(1, "", false);
    ASSERT_TRUE(r.ok) << r.error;
    const auto h = Handshakes(Trace());  // of this run
    ASSERT_EQ(h.size(), 1u) << refusing;
    EXPECT_FALSE(h[0].first);
    EXPECT_NE(r.console.find("Full TLS handshake"), std::string::npos);
    EXPECT_EQ(r.console.find("ERROR"), std::string::npos) << r.console;
    EXPECT_NE(server.Show().find("TLS: 0 of 2 wake(s) resumed"), std::string::npos) << refusing;
    // The new session is the one the next wake resumes.
    if (!refusing) {
      ASSERT_TRUE(Run(1, "", false).ok);
      EXPECT_TRUE(Handshakes(Trace()).back().first);
    }
  }
}

TEST_F(ResumeTest, ALeaseThatIsRefusedUnansweredOrOverGetsTheFullExchangeInTheSameWake) {
  struct Case {
    const char* more;
    bool asked;  // the second wake asks to keep its address
  } const cases[] = {
      {"", true},
      {"at 1m dhcp-confirm nak\n", true},
      {"at 1m dhcp-confirm lost\n", true},
      {"set dhcp.lease 300\n", false},  // over before the second wake
  };
  for (const Case& c : cases) {
    Start({});
    const testing_support::RunResult r = Run(2, c.more);
    ASSERT_TRUE(r.ok) << r.error;
    const std::string trace = Trace();
    const size_t second = trace.find("Going to hibernate");
    ASSERT_NE(second, std::string::npos);
    const std::string wake2 = trace.substr(second);
    const bool kept = std::string(c.more).empty();
    EXPECT_EQ(wake2.find("request to keep the address") != std::string::npos, c.asked) << c.more;
    EXPECT_EQ(wake2.find("dhcp: discover") != std::string::npos, !kept) << c.more;
    EXPECT_EQ(Count(r.console, "DHCP lease kept"), kept ? 1u : 0u) << c.more;
    // Both wakes reached the server.
    EXPECT_EQ(Count(server.Show(), "latest telemetry"), 1u);
    EXPECT_NE(server.Show().find("of 2 wake(s)"), std::string::npos) << c.more;
  }
}

TEST_F(ResumeTest, TheServersAddressIsReusedWithinItsLookupsLifetimeAndLookedUpAgainWhenItMoved) {
  struct Case {
    const char* more;
    const char* second;  // how the second wake reached the server
  } const cases[] = {
      {"", "no lookup"},
      {"set dns.ttl 60\n", "looked up"},  // over before the second wake
      {"at 1m server api.presence.test moves\n", "no answer at the address"},
  };
  for (const Case& c : cases) {
    Start({});
    const testing_support::RunResult r = Run(2, c.more);
    ASSERT_TRUE(r.ok) << r.error;
    const std::string trace = Trace();
    const std::string wake2 = trace.substr(trace.find("Going to hibernate"));
    EXPECT_NE(wake2.find(c.second), std::string::npos) << c.more;
    // Only an address that was kept is tried without a lookup.
    EXPECT_EQ(wake2.find("no answer at the address") != std::string::npos,
              std::string(c.second) == "no answer at the address")
        << c.more;
    // Every second wake reached the server, a moved one after a new lookup.
    EXPECT_EQ(Count(wake2, "looked up"), std::string(c.second) == "no lookup" ? 0u : 1u) << c.more;
    EXPECT_NE(server.Show().find("of 2 wake(s)"), std::string::npos) << c.more;
    EXPECT_EQ(r.console.find("ERROR"), std::string::npos) << c.more;
  }
}

TEST_F(ResumeTest, ASessionIsNotOfferedPastTheServersTicketLifetime) {
  // The development server's tickets last 7200 s: a wake three hours after
  // the full handshake offers nothing; one within the lifetime does.
  for (const uint32_t sleep : {10800u, 3600u}) {
    Start({});
    server.QueuePlan(kSerial, "{\"sleepDuration\":" + std::to_string(sleep) + ",\"actionIds\":[]}");
    const testing_support::RunResult r = Run(2, "set dns.ttl 60\n");
    ASSERT_TRUE(r.ok) << r.error;
    const std::string trace = Trace();
    const std::string wake2 = trace.substr(trace.find("Going to hibernate"));
    const bool within = sleep < 7200;
    EXPECT_EQ(wake2.find("offering a kept TLS session") != std::string::npos, within) << sleep;
    EXPECT_EQ(Handshakes(trace).back().first, within) << sleep;
  }
}

TEST_F(ResumeTest, APowerCutAtAnyWriteOfTheStoreLeavesTheNextWakesWorking) {
  // The first wake writes the store (session, lease, address); the third
  // writes it again with a new lookup of the server (its address lives
  // 500 s). Each flash operation of those writes is cut in turn (the ring's
  // erases are swept in the store's own test); the wakes after the cut
  // reach the server and the last resumes a session.
  for (const int cut_wake : {1, 3}) {
    for (int k = 1; k <= 2; ++k) {
      Start({});
      const std::string more = "set dns.ttl 500\nwake " + std::to_string(cut_wake) + " flash-cut " +
                               std::to_string(k) + "\n";
      const testing_support::RunResult r = Run(cut_wake + 2, more);
      ASSERT_TRUE(r.ok) << r.error;
      bool cut = false;
      for (const auto& w : r.wakes) cut = cut || w.outcome.end == sim::WakeEnd::kPowerCut;
      if (!cut) {
        EXPECT_GT(k, 1) << "wake " << cut_wake << " wrote nothing";
        continue;  // the write has fewer operations
      }
      EXPECT_EQ(r.wakes[cut_wake - 1].outcome.end, sim::WakeEnd::kPowerCut) << cut_wake << "/" << k;
      // The two wakes after it reached the server, the last with a session to resume.
      const std::string trace = Trace();
      const auto h = Handshakes(trace);
      ASSERT_GE(h.size(), 2u) << cut_wake << "/" << k;
      EXPECT_TRUE(h.back().first) << cut_wake << "/" << k;
      EXPECT_EQ(r.wakes.back().outcome.end, sim::WakeEnd::kHibernate);
      EXPECT_EQ(r.wakes.back().outcome.backoff, 0) << cut_wake << "/" << k;
    }
  }
}

TEST_F(ResumeTest, AServerWithoutTicketsHasTheSessionResumedByItsId) {
  DevServer::Options options;
  options.no_tickets = true;
  Start(options);
  const testing_support::RunResult r = Run(2);
  ASSERT_TRUE(r.ok) << r.error;
  const std::string trace = Trace();
  EXPECT_NE(trace.find("full handshake with a session ID"), std::string::npos);
  EXPECT_NE(trace.find("session resumed with a session ID"), std::string::npos);
  EXPECT_EQ(trace.find("with a ticket"), std::string::npos);
  EXPECT_NE(server.Show().find("TLS: 1 of 2 wake(s) resumed a session"), std::string::npos);
}

// A connection's handshake takes the TCP connect, its round trips and bytes
// on air, then the client's computing as the platform's TLS client counts it
// on the chip's core: a full handshake's, or a resumed one's by ticket or by
// session ID.
TEST_F(ResumeTest, AHandshakeTakesTheClientsMeasuredComputing) {
  using sim::compute::Handshake;
  struct Case {
    const char* name;
    bool no_tickets;
    const char* by;  // as the trace names it
    Handshake resumed;
  };
  const Case cases[] = {{"tickets", false, "ticket", Handshake::kResumedByTicket},
                        {"session IDs", true, "session ID", Handshake::kResumedBySessionId}};
  static const std::regex kConnected(
      "---- http: connected to .*, (full handshake|session resumed) with a (ticket|session ID) "
      "\\((\\d+) round trips, (\\d+) bytes\\)");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DevServer::Options options;
    options.no_tickets = c.no_tickets;
    Start(options);
    const testing_support::RunResult r = Run(2);
    ASSERT_TRUE(r.ok) << r.error;
    std::istringstream lines(Trace());
    std::string line;
    uint64_t connecting_us = 0;
    std::vector<Handshake> seen;
    while (std::getline(lines, line)) {
      const size_t dot = line.find('.');
      if (dot == std::string::npos || line.find(" ---- http: ") == std::string::npos) continue;
      const uint64_t us = std::stoull(line.substr(0, dot)) * 1000000 + std::stoull(line.substr(dot + 1, 6));
      if (line.find("---- http: connecting to ") != std::string::npos) connecting_us = us;
      std::smatch m;
      if (!std::regex_search(line, m, kConnected)) continue;
      const bool resumed = m[1] == "session resumed";
      EXPECT_EQ(m[2], c.by);
      const Handshake kind = resumed ? c.resumed : Handshake::kFull;
      seen.push_back(kind);
      const uint64_t on_air_ms = 25 + std::stoull(m[3]) * 45 + std::stoull(m[4]) / 250;
      EXPECT_EQ(us - connecting_us, on_air_ms * 1000 + (sim::compute::TlsHandshakeNs(kind) + 500) / 1000)
          << line;
    }
    EXPECT_EQ(seen, (std::vector<Handshake>{Handshake::kFull, c.resumed}));
  }
}

}  // namespace
