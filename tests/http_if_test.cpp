// The API client against the development server over real TLS: path and
// headers as the server receives them, the status rules (a 206 only with the
// whole body), the root certificate and the server name in the handshake,
// refused server certificates, servers that close or stop answering, the
// replies' and downloads' bounds, the action-plan reader, and the bodies byte
// for byte.
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>

#include "board/http.h"
#include "cases/plan_cases.h"
#include "builtin_credentials.h"
#include "compute_cost.h"
#include "dev_server.h"
#include "http_if.h"
#include "sim_fixture.h"

namespace {

using testing_support::Count;
using testing_support::DevServer;
using testing_support::kServerHost;
using testing_support::TagImage;
using testing_support::TestCert;

// These seven bytes reappear as 04a1b2c3d4e5f6 in literals further down (request paths, a device
// folder, the server's 401 text), so a changed serial has to be changed there too.
constexpr DeviceSerial kSerial = {{0x04, 0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6}};
// Bytes whose Base64 uses both '+' and '/'.
constexpr uint8_t kApiKey[16] = {0xfb, 0xff, 0xbf, '0', '1', '2', '3', '4',
                                 '5',  '6',  '7',  '8', '9', 'a', 'b', 'c'};
// Base64 of kApiKey after the scheme word. The first three bytes fb ff bf split into the six-bit
// values 62, 63, 62, 63, which are "+/+/". The sixteenth byte stands alone in the last group,
// hence the "==".
constexpr char kAuthorization[] = "VORLA +/+/MDEyMzQ1Njc4OWFiYw==";
// The JSON form goes out with the plan request and with posts, the octet-stream form below with
// the nfc download. Both are compared as exact text, so the order of the media types and the blank
// after the comma count.
constexpr char kAcceptJson[] =
    "application/vorla.presence-detector.v2.0.0+json, text/vorla.presence-detector.v2.0.0+plain";
constexpr char kAcceptBinary[] =
    "application/vorla.presence-detector.v2.0.0+octet-stream, "
    "text/vorla.presence-detector.v2.0.0+plain";

// Runs the client against a development server on the loopback address. The client connects to
// kServerHost by name and the simulated host table leads that name to the server's port, so a test
// swaps servers by mapping the name again.
class HttpIfTest : public testing_support::BoardTest {
 protected:
  DevServer server;

  // Leaves a server that knows kSerial with kApiKey, but no connection: each test calls Connect
  // itself, so it can first change the host, the key or the server.
  void SetUp() override {
    BoardTest::SetUp();
    ASSERT_TRUE(server.Start());
    server.AddDevice("device", TagImage(kSerial, kApiKey));
    MapHost(kServerHost, server.port());
  }
  // Runs also after tests that did not connect or have already released the client, so both client
  // calls must tolerate that. They come before the base class's tear-down, while the simulated
  // world is still in place for closing the connection.
  void TearDown() override {
    DisconnectApiServer();
    ReleaseApiClient();
    BoardTest::TearDown();
  }
  // Replaces an earlier entry for the same host. It affects connections made afterwards; one that
  // is already open stays with its server.
  void MapHost(const std::string& host, uint16_t port) {
    world.net_hosts.hosts[host] = sim::NetEndpoint{"127.0.0.1", port};
  }
  // Returns the connect's result, 0 on success. Key and serial are handed over in the init call,
  // so a test that wants another key disconnects and releases the client before it calls this
  // again.
  int32_t Connect(const char* host = kServerHost, const uint8_t* key = kApiKey) {
    InitApiClient(host, key, kSerial);
    return ConnectApiServer();
  }
  // Takes the length from the reply, so the body needs no terminating NUL and an empty reply gives
  // an empty string.
  static std::string Text(const ApiReply& r) {
    return std::string(reinterpret_cast<const char*>(r.body), r.body_len);
  }
};

// Builds the complete request head as the server logs it. Header order and spelling, capitals
// included, are part of the check. The extra text goes in just before the blank line, so it must
// end in its own CRLF.
std::string Head(const std::string& method, const std::string& resource, const char* accept,
                 const std::string& extra = "") {
  return method + " /api/devices/04a1b2c3d4e5f6/" + resource + " HTTP/1.1\r\n" +
         "Connection: keep-alive\r\n" + "Host: api.presence.test\r\n" + "ACCEPT: " + accept +
         "\r\n" + "AUTHORIZATION: " + kAuthorization + "\r\n" +
         "User-Agent: sensor-http/1.0\r\n" + "Range: bytes=0-\r\n" + extra + "\r\n";
}

// The expected log is three heads back to back with no body after the POST, so the request log
// holds heads alone.
TEST_F(HttpIfTest, RequestsArriveWithThePathAndHeadersInOrderOverOneConnection) {
  ASSERT_EQ(Connect(), 0);
  // The printed size is one more than kBuiltinTlsCaLen because it counts the terminating NUL. The
  // length handed to TLS must not count it, as TheRootCertificateIsTakenWithTheLengthPassed shows.
  EXPECT_EQ(Console(), "Using default tls cert: " + std::to_string(build::kBuiltinTlsCaLen + 1) +
                           "\r\n");
  server.SetDownload(kSerial, "nfc", std::vector<uint8_t>(2048, 0x5A));
  ActionPlan plan = {};
  EXPECT_EQ(GetActionPlan(&plan), 0);
  uint8_t image[api::kTagImageBuffer];
  EXPECT_EQ(GetTagImage(image), 0);
  EXPECT_EQ(PostActionDone("nfc"), 0);

  // Content-Length 19 is the length of {"actionDone":true}: two braces, twelve characters for the
  // quoted key, the colon and four for the value.
  EXPECT_EQ(server.RequestsLog(), Head("GET", "action-plan", kAcceptJson) +
                                      Head("GET", "nfc", kAcceptBinary) +
                                      Head("POST", "nfc", kAcceptJson, "Content-Length: 19\r\n"));
  // One logged handshake for three requests shows that the connection was kept open between them.
  EXPECT_EQ(Count(testing_support::ReadFile(server.data() + "/server.log"), "TLS connection from"),
            1u);
}

TEST_F(HttpIfTest, AServerLogsOnlyItsOwnRequestsWhereAnEarlierProcessLeftItsFolders) {
  // Process ids come round again: an earlier test process with this id left
  // the folders this test would name next, and a server's folders beside
  // them, with its logs in them.
  const std::string probe = testing_support::NewStateDir();
  // The name ends in a dash and a running number. The prefix is kept up to and including the last
  // dash and the number behind it is read: a name ending in "-7" gives next = 8.
  const std::string base = probe.substr(0, probe.rfind('-') + 1);
  const int next = std::stoi(probe.substr(base.size())) + 1;
  // One plain folder with the next number and four "-server" folders from that number on. Several
  // are planted so that the server started below meets a leftover even if a few numbers are used
  // up before it picks its folder.
  std::vector<std::string> left = {base + std::to_string(next)};
  for (int i = next; i < next + 4; ++i) left.push_back(base + std::to_string(i) + "-server");
  for (const std::string& dir : left) {
    std::filesystem::create_directories(dir);
    // The planted log holds a request like the one sent below. If it survived, the exact
    // comparison would see two requests, and the planted server.log line would raise the
    // connection count to 2.
    std::ofstream(dir + "/requests.log") << "GET /api/devices/04a1b2c3d4e5f6/action-plan HTTP/1.1\r\n\r\n";
    std::ofstream(dir + "/server.log") << "TLS connection from 127.0.0.1:1 for api.presence.test\n";
  }
  // A second server beside the fixture's own, started after the folders were planted. The host
  // name is mapped to it before connecting, so the request does not reach the fixture's server.
  DevServer fresh;
  ASSERT_TRUE(fresh.Start());
  fresh.AddDevice("device", TagImage(kSerial, kApiKey));
  MapHost(kServerHost, fresh.port());
  ASSERT_EQ(Connect(), 0);
  ActionPlan plan = {};
  EXPECT_EQ(GetActionPlan(&plan), 0);
  EXPECT_EQ(fresh.RequestsLog(), Head("GET", "action-plan", kAcceptJson));
  EXPECT_EQ(Count(testing_support::ReadFile(fresh.data() + "/server.log"), "TLS connection from"), 1u);
  // A newly issued state folder name must not refer to an existing folder, even with leftovers
  // lying under the numbers just ahead.
  EXPECT_FALSE(std::filesystem::exists(testing_support::NewStateDir()));
  // Removed here so that the planted folders do not outlive the test and meet a later one.
  for (const std::string& dir : left) std::filesystem::remove_all(dir);
}

// The path is "/api/devices/", the serial in fourteen hex digits, a slash and the resource. A path
// that does not fit is reported as false.
TEST_F(HttpIfTest, PathHoldsTheSerialInLowerCaseHex) {
  char path[api::kPathBuffer];
  ASSERT_TRUE(BuildApiPath(kSerial, "action-plan", path, sizeof(path)));
  EXPECT_STREQ(path, "/api/devices/04a1b2c3d4e5f6/action-plan");
  // Thirteen characters of prefix, fourteen digits, a slash and sixty letters make 88, or 89 with
  // the NUL, which is more than the buffer must take.
  EXPECT_FALSE(BuildApiPath(kSerial, std::string(60, 'x').c_str(), path, sizeof(path)));
  // The kind word is also part of the media types in the Accept headers, so the word for kind 5
  // has to agree with kAcceptJson and kAcceptBinary.
  EXPECT_STREQ(DeviceKindWord(5), "presence-detector");
  EXPECT_STREQ(DeviceKindWord(3), "display");
}

// Each case queues one reply and checks four things: the result, the status, the body handed back
// and the console text. A refused reply still hands back its status and body, so the caller can
// report them.
TEST_F(HttpIfTest, OnlyAWholeBodyWithStatus200Or206IsASuccessfulGet) {
  struct Case {
    const char* queued;
    int32_t result;
    uint16_t status;
    const char* body;
    const char* console;
  };
  // 41 characters before the padding, 2100 of padding and two to close make 2143 bytes, more than
  // the plan buffer takes.
  const std::string large = "{\"sleepDuration\":1,\"actionIds\":[],\"pad\":\"" +
                            std::string(2100, 'p') + "\"}";
  // This body is 34 bytes long, so n is "34", last is "33" and n1 is "35". A range that covers it
  // exactly is therefore 0-33/34.
  const std::string plan = "{\"sleepDuration\":1,\"actionIds\":[]}";
  const std::string n = std::to_string(plan.size());
  const std::string last = std::to_string(plan.size() - 1);
  // The word after "!partial" sets the range of the reply. An underscore stands between unit and
  // numbers, which keeps the range one word ahead of the blank that separates it from the body.
  const std::string partial = "!partial bytes_";
  const std::string refused = "ERROR: Request returned: 206\n" + plan + "\r\n";
  const std::string p_whole = partial + "0-" + last + "/" + n + " " + plan;
  const std::string n1 = std::to_string(plan.size() + 1);
  // 1-34/35 spans 34 bytes like the body, but starts at 1. Comparing lengths alone would accept
  // it, so the start must be checked too.
  const std::string p_from_1 = partial + "1-" + n + "/" + n1 + " " + plan;
  // 0-33/35 describes the received bytes correctly, yet the total says that one more byte exists.
  const std::string p_part = partial + "0-" + last + "/" + n1 + " " + plan;
  // A total of "*" means unknown in HTTP. The client then cannot tell that it holds everything, so
  // it refuses the reply.
  const std::string p_unknown = partial + "0-" + last + "/* " + plan;
  // 0-34/35 would be a whole body of 35 bytes, but 34 arrived: the range has to agree with the
  // received length as well as with its own total.
  const std::string p_longer = partial + "0-" + n + "/" + n1 + " " + plan;
  const std::string p_trailing = partial + "0-" + last + "/" + n + "x " + plan;
  const std::string p_unit = "!partial items_0-" + last + "/" + n + " " + plan;
  const std::string p_short = partial + "0-10/" + n + " " + plan;
  const std::string p_slash = partial + "0-" + last + "x" + n + " " + plan;
  // Eight zeros and "34" have the right value, but ten digits are more than the reader of the
  // range accepts.
  const std::string p_digits = partial + "0-" + last + "/00000000" + n + " " + plan;
  const std::string s206 = "!status 206 " + plan;
  const Case cases[] = {
      // The server honours the request's range: 206 with all of it.
      {"{\"sleepDuration\":300,\"actionIds\":[5,7]}", 0, 206,
       "{\"sleepDuration\":300,\"actionIds\":[5,7]}", ""},
      {"!status 200 {\"sleepDuration\":300,\"actionIds\":[5,7]}", 0, 200,
       "{\"sleepDuration\":300,\"actionIds\":[5,7]}", ""},
      {p_whole.c_str(), 0, 206, plan.c_str(), ""},
      // A part, or a range that is not the body received, is no reply.
      {p_from_1.c_str(), -1, 206, plan.c_str(), refused.c_str()},
      {p_part.c_str(), -1, 206, plan.c_str(), refused.c_str()},
      {p_unknown.c_str(), -1, 206, plan.c_str(), refused.c_str()},
      {p_longer.c_str(), -1, 206, plan.c_str(), refused.c_str()},
      {p_trailing.c_str(), -1, 206, plan.c_str(), refused.c_str()},
      {p_unit.c_str(), -1, 206, plan.c_str(), refused.c_str()},
      {p_short.c_str(), -1, 206, plan.c_str(), refused.c_str()},
      {p_slash.c_str(), -1, 206, plan.c_str(), refused.c_str()},
      {p_digits.c_str(), -1, 206, plan.c_str(), refused.c_str()},  // ten digits
      {"!chunked {\"sleepDuration\":301,\"actionIds\":[6],\"note\":\"" \
       "a body longer than one chunk, sent in pieces of a hundred bytes each, " \
       "which the client puts together again\"}",
       0, 200,
       "{\"sleepDuration\":301,\"actionIds\":[6],\"note\":\"a body longer than one chunk, sent in "
       "pieces of a hundred bytes each, which the client puts together again\"}",
       ""},
      {"!empty", -1, 200, "", "ERROR: No data\r\n"},
      {"!status 204", -1, 204, "", "ERROR: Request returned: 204\n\r\n"},
      // 206 without a Content-Range.
      {s206.c_str(), -1, 206, plan.c_str(), refused.c_str()},
      {"!status 503 busy", -1, 503, "busy", "ERROR: Request returned: 503\nbusy\r\n"},
      {large.c_str(), static_cast<int32_t>(board::kHttpReplyTooLarge), 0, "",
       "ERROR: Could not send request: 7077899\r\n"},
  };
  // Every case gets its own connection, because a reply that is too large costs the connection and
  // would otherwise spoil whatever follows it.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.queued).substr(0, 60));
    ASSERT_EQ(Connect(), 0);
    server.QueuePlan(kSerial, c.queued);
    // Drops what connecting printed, so that the comparison below sees the request's output alone.
    TakeConsole();
    uint8_t buffer[api::kActionPlanBuffer];
    ApiReply reply = {};
    // Calls the plain GET and not GetActionPlan, so that status and body can be inspected before
    // any plan is parsed. For the oversize reply, status 0 and an empty body show that nothing of
    // it is handed over.
    EXPECT_EQ(ApiGet("action-plan", buffer, sizeof(buffer), false, &reply), c.result);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(Text(reply), c.body);
    EXPECT_EQ(Console(), c.console);
    DisconnectApiServer();
    ReleaseApiClient();
  }
}

// A post is stricter than a get: 206 is refused here whatever comes with it, while a 200 needs no
// body.
TEST_F(HttpIfTest, AnyPostStatusBut200Fails) {
  ASSERT_EQ(Connect(), 0);
  const uint8_t body[] = "{\"actionDone\":true}";
  ApiReply reply = {};
  // The minus one leaves out the literal's NUL; with it the posted body would not be plain JSON
  // text.
  EXPECT_EQ(ApiPost("peripherals", body, sizeof(body) - 1, &reply), 0);  // 200 without a body
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body_len, 0u);
  for (const char* status : {"204", "206"}) {
    server.QueuePostReply(kSerial, std::string("!status ") + status);
    EXPECT_EQ(ApiPost("peripherals", body, sizeof(body) - 1, &reply), -1) << status;
    EXPECT_EQ(reply.status, std::stoi(status));
  }
  TakeConsole();

  // A body the server does not accept, and a key it does not know.
  const uint8_t bad[] = "{\"actionDone\":false}";
  EXPECT_EQ(ApiPost("nfc", bad, sizeof(bad) - 1, &reply), -1);
  EXPECT_EQ(reply.status, 400);
  // The key belongs to the initialised client, so the client is released before another key can
  // take effect.
  DisconnectApiServer();
  ReleaseApiClient();
  uint8_t other_key[16] = {};
  ASSERT_EQ(Connect(kServerHost, other_key), 0);
  TakeConsole();
  EXPECT_EQ(ApiPost("nfc", body, sizeof(body) - 1, &reply), -1);
  EXPECT_EQ(reply.status, 401);
  // The server's text ends in a newline of its own, and the client adds CRLF after the body, which
  // gives the "\n\r\n" at the end.
  EXPECT_EQ(Console(),
            "ERROR: Request returned: 401\nwrong or missing authorization for 04a1b2c3d4e5f6\n\r\n");
  // The refused body was read: the connection goes on with the next request.
  EXPECT_EQ(ApiPost("nfc", body, sizeof(body) - 1, &reply), -1);
  EXPECT_EQ(reply.status, 401);
}

// Covers the stages at which a connect can fail: name lookup, the TCP connection and the check of
// the server's certificate. Each has its own result code, which must come back unchanged from
// ConnectApiServer.
TEST_F(HttpIfTest, ServersThatCannotBeTrustedOrReachedAreRefused) {
  struct Case {
    const char* what;
    const char* cert;  // served certificate, or null for no server
    const char* host;
    board::ResultCode result;
  };
  const Case cases[] = {
      {"certificate from another CA", "other-ca-server", kServerHost, board::kHttpTlsVerifyFailed},
      {"certificate for another host", "other-host", kServerHost, board::kHttpTlsVerifyFailed},
      {"host name not known", nullptr, "unknown.test", board::kHttpResolveFailed},
      {"nobody listening", nullptr, "closed.test", board::kHttpConnectFailed},
  };
  // A port nobody listens on.
  MapHost("closed.test", 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Lives for one round of the loop. It is started just for the certificate cases; in the other
    // two the host name alone decides how the connect fails.
    DevServer other;
    if (c.cert) {
      ASSERT_TRUE(other.Start({TestCert(std::string(c.cert) + ".pem"),
                               TestCert(std::string(c.cert) + ".key")}));
      MapHost(kServerHost, other.port());
    }
    TakeConsole();
    EXPECT_EQ(Connect(c.host), static_cast<int32_t>(c.result));
    char expected[128];
    // A result code holds the module from bit 18 up, the type in the two bits below and the code
    // in the low 16. For example 7077899, the reply that is too large, is 27 * 65536 * 4 + 11:
    // module 0x1b, type 0, code 0xb.
    snprintf(expected, sizeof(expected),
             "ERROR: Error connect: %ld\r\nModule: 0x1b, type: 0x0, code: 0x%x \r\n",
             static_cast<long>(c.result), c.result & 0xFFFF);
    EXPECT_NE(Console().find(expected), std::string::npos);
    // Nothing goes out on a connection that was refused.
    EXPECT_EQ(PostActionDone("nfc"), static_cast<int32_t>(board::kHttpNotConnected));
    DisconnectApiServer();
    ReleaseApiClient();
  }
}

TEST_F(HttpIfTest, AServerThatPicksItsCertificateByNameIsAskedForTheServersName) {
  // The default certificate is another host's; the right one only for the
  // name asked for in the handshake.
  DevServer named;
  // Adds the matching certificate under the host's name, beside the default one that Start is
  // given. A client that sends no name gets the default and fails verification, as in the
  // "certificate for another host" case above.
  named.AddVirtualHost(kServerHost, std::string(CERT_DIR) + "/server.pem",
                       std::string(CERT_DIR) + "/server.key");
  ASSERT_TRUE(named.Start({TestCert("other-host.pem"), TestCert("other-host.key")}));
  named.AddDevice("device", TagImage(kSerial, kApiKey));
  MapHost(kServerHost, named.port());
  ASSERT_EQ(Connect(), 0);
  EXPECT_EQ(PostActionDone("nfc"), 0);
  // Looked for in two pieces, because the client's port stands between them in the log line and
  // differs from run to run.
  EXPECT_NE(testing_support::ReadFile(named.data() + "/server.log")
                .find("TLS connection from 127.0.0.1:"),
            std::string::npos);
  EXPECT_NE(testing_support::ReadFile(named.data() + "/server.log")
                .find(std::string(" for ") + kServerHost + "\n"),
            std::string::npos);
}

// The client takes the root certificate with exactly the length it is given
// (the firmware's own root among them): one that counts the terminating NUL,
// or cuts the text short, is not a certificate.
TEST_F(HttpIfTest, TheRootCertificateIsTakenWithTheLengthPassed) {
  // Copied by length, so pem.size() is exactly the text. The string keeps a NUL behind it, which
  // makes reading size() + 1 bytes from c_str() valid in the second case.
  const std::string pem(build::kBuiltinTlsCa, build::kBuiltinTlsCaLen);
  struct Case {
    size_t length;
    board::ResultCode result;
  };
  const Case cases[] = {
      {pem.size(), board::kOk},
      {pem.size() + 1, board::kHttpTlsVerifyFailed},  // the NUL counted
      {pem.size() - 2, board::kHttpTlsVerifyFailed},  // cut into the last line
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    // Uses the board's HTTP layer directly, since InitApiClient takes no certificate argument and
    // the length could not be varied through it.
    ASSERT_EQ(board::HttpClientInit(), board::kOk);
    board::TlsCredentials credentials = {};
    credentials.root_ca = pem.c_str();
    credentials.root_ca_len = c.length;
    // Verification is switched on because the test tells a usable root from an unusable one by the
    // handshake's result.
    credentials.verify_server = true;
    board::HttpClient client = {};
    ASSERT_EQ(board::HttpCreate(&client, {kServerHost, 443}, credentials, nullptr, nullptr),
              board::kOk);
    EXPECT_EQ(board::HttpConnect(&client, 5000, 5000), c.result);
    // Each round undoes its steps in reverse order, the client first and then the library, because
    // the next round initialises both again.
    board::HttpDelete(&client);
    board::HttpClientDeinit();
  }
}

TEST_F(HttpIfTest, AServerThatClosesIsConnectedAgainForTheNextRequest) {
  ASSERT_EQ(Connect(), 0);
  // "Connection: close" on every reply: each next request connects again.
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE("reply " + std::to_string(i));
    server.QueuePlan(kSerial, "!close {\"sleepDuration\":90,\"actionIds\":[10]}");
    ActionPlan plan = {};
    TakeConsole();
    EXPECT_EQ(GetActionPlan(&plan), 0);
    EXPECT_EQ(plan.sleep_duration_s, 90);
    // The closed connection is noticed by the request after it. The first request uses the
    // connection made by Connect and prints nothing; the second and third each find it closed and
    // reconnect once.
    EXPECT_EQ(Count(Console(), "Server closed the connection, connecting again\r\n"), i == 0 ? 0u : 1u);
  }
  TakeConsole();
  EXPECT_EQ(PostActionDone("peripherals"), 0);
  EXPECT_EQ(Console(), "Posting action done true: peripherals\r\n"
                       "Server closed the connection, connecting again\r\n");
  // Counted on the server to show that the reconnect does not deliver the post twice.
  EXPECT_EQ(Count(server.Show(), "peripherals"), 1u) << server.Show();

  // One that drops the connection without an answer fails that request; the
  // next connects again.
  server.QueuePlan(kSerial, "!drop");
  ActionPlan plan = {};
  // Unlike a close after a complete reply, a connection lost while waiting for one is reported to
  // the caller and not retried within the same call.
  EXPECT_EQ(GetActionPlan(&plan), static_cast<int32_t>(board::kHttpNotConnected));
  EXPECT_EQ(PostActionDone("nfc"), 0);
  // A server that is gone when the connection is made again fails the request
  // with the connect's result.
  server.QueuePlan(kSerial, "!close {\"sleepDuration\":90,\"actionIds\":[]}");
  EXPECT_EQ(GetActionPlan(&plan), 0);
  // The previous reply closed the connection, so this post has to connect again. A host that is
  // down gives a time-out there, whereas a port with no listener gives kHttpConnectFailed.
  world.servers_down.insert(kServerHost);
  EXPECT_EQ(PostActionDone("nfc"), static_cast<int32_t>(board::kHttpTimeout));
}

TEST_F(HttpIfTest, ASlowServersTimeIsChargedToVirtualTime) {
  ASSERT_EQ(Connect(), 0);
  ActionPlan plan = {};
  // A server close by: the request's network time only.
  uint64_t before = world.now_us;
  EXPECT_EQ(GetActionPlan(&plan), 0);
  // The limit is far below the delays that follow, so a wait charged by mistake would show.
  EXPECT_LT(world.now_us - before, 100 * sim::kUsPerMs);
  // One that takes 1.2 s in real time: the wait passes in virtual time too.
  server.QueuePlan(kSerial, "!slow 1200 {\"sleepDuration\":90,\"actionIds\":[]}");
  before = world.now_us;
  EXPECT_EQ(GetActionPlan(&plan), 0);
  EXPECT_EQ(plan.sleep_duration_s, 90);
  EXPECT_GE(world.now_us - before, 1200 * sim::kUsPerMs);
  // The upper limit is the receive time-out and thus generous, because the real wait varies with
  // the machine's load.
  EXPECT_LT(world.now_us - before, 5000 * sim::kUsPerMs);
  // A slowness the scenario gives the host, in virtual time only: inside the
  // receive time-out the reply is taken late, at it the request times out.
  world.net_hosts.reply_delay_ms[kServerHost] = 3600;
  before = world.now_us;
  EXPECT_EQ(GetActionPlan(&plan), 0);
  EXPECT_GE(world.now_us - before, 3600 * sim::kUsPerMs);
  EXPECT_LT(world.now_us - before, 3700 * sim::kUsPerMs);
  world.net_hosts.reply_delay_ms[kServerHost] = 5000;
  before = world.now_us;
  EXPECT_EQ(GetActionPlan(&plan), static_cast<int32_t>(board::kHttpTimeout));
  EXPECT_GE(world.now_us - before, 5000 * sim::kUsPerMs);
  EXPECT_LT(world.now_us - before, 5200 * sim::kUsPerMs);
}

// A stalled server keeps the connection open but silent. It costs the full 5000 ms, and unlike
// after "!drop" the following request does not reconnect.
TEST_F(HttpIfTest, AServerThatStopsAnsweringCostsTheReceiveTimeout) {
  ASSERT_EQ(Connect(), 0);
  server.QueuePlan(kSerial, "!stall");
  const uint64_t before = world.now_us;
  ActionPlan plan = {};
  EXPECT_EQ(GetActionPlan(&plan), static_cast<int32_t>(board::kHttpTimeout));
  EXPECT_GE(world.now_us - before, 5000 * sim::kUsPerMs);
  EXPECT_LT(world.now_us - before, 5200 * sim::kUsPerMs);
  // The connection is given up: the next request fails at once.
  EXPECT_EQ(PostActionDone("nfc"), static_cast<int32_t>(board::kHttpNotConnected));
}

TEST_F(HttpIfTest, DownloadsAreRefusedWhenTheyDoNotFitTheirUse) {
  ASSERT_EQ(Connect(), 0);
  // Eight bytes more than the largest record, so that a write past the limit shows up in the fill
  // pattern.
  uint8_t record[api::kRecordMax + 8];
  uint16_t length = 0;
  // Marks a case without a file; no real download can have this size.
  constexpr size_t kNoFile = SIZE_MAX;
  struct Case {
    const char* resource;
    size_t size;
    int32_t result;
  };
  // The two resources are bounded at different ends: a network record may be at most kRecordMax
  // long, a tag image at least kTagImageLen. One connection serves all the cases, so the reply
  // that is too large must stay last.
  const Case cases[] = {
      {"network", api::kRecordMax, 0},
      {"network", api::kRecordMax + 1, -1},
      {"nfc", api::kTagImageLen, 0},
      {"nfc", api::kTagImageLen - 1, -1},
      {"nfc", 2900, 0},
      {"nfc", api::kDownloadBuffer, 0},  // the room of the work buffer
      // Nothing to download: the server answers 404.
      {"network", kNoFile, -1},
      {"nfc", kNoFile, -1},
      // A byte more than the room: the connection is given up.
      {"nfc", api::kDownloadBuffer + 1, static_cast<int32_t>(board::kHttpReplyTooLarge)},
  };
  // Static, to keep the large buffer off the stack.
  static uint8_t image[api::kTagImageBuffer];
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.resource) + " of " + std::to_string(c.size));
    // The fill 0xEE differs from the 0x42 of the downloads, so each byte tells whether it was
    // written. Both buffers and the length are reset per case, or an earlier success would hide a
    // missing or stray write.
    memset(record, 0xEE, sizeof(record));
    memset(image, 0xEE, sizeof(image));
    length = 0;
    if (c.size == kNoFile) {
      std::filesystem::remove(server.data() + "/devices/04a1b2c3d4e5f6/" + c.resource + ".bin");
    } else {
      server.SetDownload(kSerial, c.resource, std::vector<uint8_t>(c.size, 0x42));
    }
    TakeConsole();
    const bool network = strcmp(c.resource, "network") == 0;
    EXPECT_EQ(network ? GetNetworkRecord(record, &length) : GetTagImage(image), c.result);
    const uint8_t* out = network ? record : image;
    // A refused body leaves the caller's buffer as it was.
    const size_t copied = c.result == 0 ? c.size : 0;
    for (size_t i = 0; i < (network ? sizeof(record) : sizeof(image)); ++i) {
      ASSERT_EQ(out[i], i < copied ? 0x42 : 0xEE) << "byte " << i;
    }
    if (network) {
      EXPECT_EQ(length, copied);
    }
    // The size is reported for what arrived, never for a failed request.
    const std::string console = Console();
    // Searching backwards from position 0 can match just at the start, so this checks that the
    // console begins with the text.
    EXPECT_EQ(console.rfind(std::string("Get ") + c.resource + "\r\n", 0), 0u) << console;
    // A body that arrives but has the wrong size for its use, such as kRecordMax + 1, is still
    // reported as received; the 404 and the oversize reply are not.
    EXPECT_EQ(console.find("Received ") != std::string::npos,
              c.size != kNoFile && c.size <= api::kDownloadBuffer);
  }
}

// A plan reply that fills its work buffer, whatever the number of tokens an
// extra key brings, is read; one byte more does not fit.
TEST_F(HttpIfTest, APlanReplyIsReadUpToTheRoomOfItsBuffer) {
  ASSERT_EQ(Connect(), 0);
  struct Case {
    const char* what;
    size_t size;
    const char* pad_item;
    int32_t result;
  };
  const Case cases[] = {
      {"1000 numbers", api::kActionPlanBuffer, "1", 0},
      {"empty objects", api::kActionPlanBuffer, "{}", 0},
      {"a byte too many", api::kActionPlanBuffer + 1, "1",
       static_cast<int32_t>(board::kHttpReplyTooLarge)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string head = "{\"sleepDuration\":42,\"actionIds\":[6,16],\"pad\":[";
    // The first item goes in without a comma and the loop adds the rest with one. It stops early
    // enough to leave room for the closing "]}" and at least one blank.
    std::string body = head + c.pad_item;
    while (body.size() + 2 + strlen(c.pad_item) + 2 <= c.size) body += std::string(",") + c.pad_item;
    // Fills the rest with one to three blanks, which JSON allows between tokens, so the size is
    // met exactly for either item length and the subtraction cannot go below zero.
    body += std::string(c.size - body.size() - 2, ' ') + "]}";
    ASSERT_EQ(body.size(), c.size);
    server.QueuePlan(kSerial, body);
    ActionPlan plan = {};
    // Clears the charges so far, so that the sums below belong to this reply alone.
    world.compute = {};
    EXPECT_EQ(GetActionPlan(&plan), c.result);
    // The read of a whole reply is charged as the core's work by its length.
    const auto read = static_cast<size_t>(board::Compute::kActionPlanRead);
    EXPECT_EQ(world.compute.bytes[read], c.result == 0 ? c.size : 0);
    EXPECT_EQ(world.compute.ns, c.result == 0 ? sim::compute::ActionPlanReadNs(c.size) : 0);
    if (c.result == 0) {
      EXPECT_EQ(plan.sleep_duration_s, 42);
      EXPECT_EQ(std::vector<uint8_t>(plan.server_actions, plan.server_actions + plan.server_count),
                (std::vector<uint8_t>{6, 16}));
    }
    // The last case gives up its connection. Reconnecting after each round starts every case from
    // the same state.
    DisconnectApiServer();
    ReleaseApiClient();
    ASSERT_EQ(Connect(), 0);
  }
}

TEST_F(HttpIfTest, PlanRepliesThatAreNotAWholePlanFail) {
  ASSERT_EQ(Connect(), 0);
  // In turn: no action list, an action list that is a string, and a key without a value. All three
  // end in the same message and an empty action list.
  for (const char* body : {"{\"sleepDuration\":120}", "{\"sleepDuration\":60,\"actionIds\":\"[6]\"}",
                           "{\"sleepDuration\",\"actionIds\":[10]}"}) {
    SCOPED_TRACE(body);
    server.QueuePlan(kSerial, body);
    ActionPlan plan = {};
    TakeConsole();
    EXPECT_EQ(GetActionPlan(&plan), -1);
    EXPECT_EQ(plan.server_count, 0u);
    EXPECT_EQ(Console(), std::string("Get Action List\r\nERROR: Could not parse json: ") + body +
                             "\r\n");
  }
}

// --- bodies ---------------------------------------------------------------------------

// The table the unit program checks on the chip's core too (tests/target/units).
TEST(ActionPlanParseTest, Table) {
  for (const cases::PlanCase& c : cases::kPlanCases) {
    SCOPED_TRACE(c.body);
    ActionPlan plan = {};
    // Starting values that differ from a fresh plan, so that the checks can tell a field the
    // parser wrote from one it left alone.
    plan.sleep_duration_s = -7;
    plan.display_count = 1;
    plan.display_actions[0] = 10;
    TextSpan ids = {};
    EXPECT_EQ(ParseActionPlan(c.body, strlen(c.body), &plan, &ids), c.status);
    EXPECT_EQ(plan.sleep_duration_s, c.sleep);
    EXPECT_EQ(std::vector<uint8_t>(plan.server_actions, plan.server_actions + plan.server_count),
              std::vector<uint8_t>(c.ids.id, c.ids.id + c.ids.count));
    // "(none)" stands for a null span, which keeps it apart from a list that was found but is
    // empty.
    EXPECT_EQ(ids.text ? std::string(ids.text, ids.len) : std::string("(none)"),
              c.ids_text ? c.ids_text : "(none)");
    EXPECT_EQ(plan.display_count, 1u);  // the display list is not the parser's
  }
}

// Primitives must be spelled as JSON has them; jsmn takes any word.
TEST(ActionPlanParseTest, PrimitivesOfOtherKeysAreSpelledAsJson) {
  const std::pair<const char*, bool> values[] = {
      {"true", true},   {"false", true}, {"null", true},  {"0", true},      {"-0", true},
      {"12", true},     {"-3.25", true}, {"1e5", true},   {"1E+5", true},   {"2.5e-3", true},
      {"tru", false},   {"nul", false},  {"truex", false}, {"01", false},   {"-", false},
      {"1.", false},    {".5", false},   {"1e", false},   {"1e+", false},   {"+1", false},
      {"1.5.5", false}, {"0x10", false}, {"--1", false},  {"1-", false},
  };
  for (const auto& [value, valid] : values) {
    // The value sits in an array under a key the plan does not use, so a refusal comes from the
    // spelling check and not from reading the duration or the ids.
    const std::string body =
        std::string("{\"sleepDuration\":1,\"actionIds\":[],\"x\":[") + value + "]}";
    SCOPED_TRACE(body);
    ActionPlan plan = {};
    TextSpan ids = {};
    EXPECT_EQ(ParseActionPlan(body.c_str(), body.size(), &plan, &ids),
              valid ? PlanParse::kOk : PlanParse::kNotJson);
  }
}

// A record with every measurement finite, shared by the telemetry tests, which change single
// fields. The expected texts below repeat these values and must follow any change here.
TelemetryRecord FixedRecord() {
  TelemetryRecord r = {};
  const uint8_t bssid[6] = {0x02, 0x00, 0x5e, 0x10, 0xab, 0xcd};
  const uint8_t mac[6] = {0x00, 0x0b, 0x57, 0x01, 0x02, 0x03};
  memcpy(r.ap_bssid, bssid, 6);
  memcpy(r.mac_device, mac, 6);
  r.rssi = -61;
  r.temperature = 21.5f;
  r.humidity = 38.25f;
  r.vbat0 = 2.9f;
  r.vbat1 = 2.875f;
  r.vcc0 = 3.0f;
  r.vcc1 = 2.99f;
  r.uptime_ms = 12;
  r.proc_time_ms = 2345;
  r.dhcp_time_ms = 812;
  r.serv_time_ms = 1460;
  r.ap_connect_time_ms = 790;
  r.nfc_version = 1;
  // Has a zero as its top digit, so the body shows that the checksum is written with all eight
  // digits.
  r.nfc_checksum = 0x0badcafe;
  strcpy(r.fw_version, "1.3.2.152");
  strcpy(r.hw_version, "2.5");
  strcpy(r.msp_version, "v0.10.5");
  r.msp_rtc = 1700000123;
  r.usb_on = 1;
  return r;
}

TEST(TelemetryBodyTest, ByteForByte) {
  // The fields that every case has in common. The climate values come before them, the USB flag
  // and supply voltages after. The blank after "mspRtc": is part of the expected text.
  const std::string main_fields =
      "\"FWv\":\"1.3.2.152\",\"Vbat_0\":2.9000,\"Vbat_1\":2.8750,\"Uptime\":12,\"Proctime\":2345,"
      "\"DHCPtime\":812,\"ServTime\":1460,\"APConnectTime\":790,\"RSSI\":-61,"
      "\"MACdis\":\"00:0b:57:01:02:03\",\"MACap\":\"02:00:5e:10:ab:cd\",\"NFCVer\":1,"
      "\"NFCSum\":\"0x0badcafe\",\"HwV\":\"2.5\",\"ResetReason\":11,\"backoff\":3,"
      "\"realTimeClock\":2400,\"mspVersion\":\"v0.10.5\",\"mspRtc\": 1700000123";
  struct Case {
    const char* what;
    float temperature;
    float humidity;
    float vcc1;
    std::string body;
  };
  // A climate value that is zero, subnormal, infinite or NaN drops its whole field, while a supply
  // voltage that is NaN keeps its field and reads 0.0000. 1e-40 is below the smallest normal
  // float, about 1.18e-38.
  const Case cases[] = {
      {"both climate values", 21.5f, 38.25f, 2.99f,
       "{\"Temperature\":21.50,\"Humidity\":38.25," + main_fields +
           ",\"usbOn\":1,\"Vcc_0\":3.0000,\"Vcc_1\":2.9900}"},
      {"0.0 degrees and NaN humidity left out, NaN supply as 0", 0.0f, NAN, NAN,
       "{" + main_fields + ",\"usbOn\":1,\"Vcc_0\":3.0000,\"Vcc_1\":0.0000}"},
      {"subnormal and infinite values left out", 1e-40f, INFINITY, 2.99f,
       "{" + main_fields + ",\"usbOn\":1,\"Vcc_0\":3.0000,\"Vcc_1\":2.9900}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TelemetryRecord r = FixedRecord();
    r.temperature = c.temperature;
    r.humidity = c.humidity;
    r.vcc1 = c.vcc1;
    char out[api::kTelemetryBodyBuffer];
    // The three arguments after the record appear as ResetReason 11 (0x11 in hex digits), backoff
    // 3 and realTimeClock 2400.
    const size_t len = BuildTelemetryBody(r, 0x11, 3, 2400, out, sizeof(out));
    EXPECT_EQ(std::string(out, len), c.body);
  }
  char small[100];
  EXPECT_EQ(BuildTelemetryBody(FixedRecord(), 0x11, 3, 2400, small, sizeof(small)), 0u);
  // A body that fits but for its terminating NUL, in each of its pieces.
  char out[api::kTelemetryBodyBuffer];
  const size_t whole = BuildTelemetryBody(FixedRecord(), 0x11, 3, 2400, out, sizeof(out));
  EXPECT_EQ(BuildTelemetryBody(FixedRecord(), 0x11, 3, 2400, out, whole + 1), whole);
  // The climate fields take the first 38 bytes and the USB and supply fields the last 41. So 1, 2
  // and 30 run out in the climate part, 45 and whole - 60 in the common fields, and whole lacks
  // just the NUL. Each must give 0, not a shortened body.
  for (size_t cap : {size_t{1}, size_t{2}, size_t{30}, size_t{45}, whole - 60, whole}) {
    EXPECT_EQ(BuildTelemetryBody(FixedRecord(), 0x11, 3, 2400, out, cap), 0u) << cap;
  }
}

// No voltage that is not finite reaches the body: each is written as 0.
TEST(TelemetryBodyTest, VoltagesThatAreNotFiniteAre0) {
  // The negative NaN is included because its sign may be printed too; the search for "nan" below
  // finds either form.
  const float kNotFinite[] = {NAN, -NAN, INFINITY, -INFINITY};
  const char* const kKeys[] = {"\"Vbat_0\":", "\"Vbat_1\":", "\"Vcc_0\":", "\"Vcc_1\":"};
  for (int which = 0; which < 4; ++which) {
    for (float v : kNotFinite) {
      TelemetryRecord r = FixedRecord();
      // Must stay in the same order as kKeys, since one index selects both the field and the key
      // to look for.
      float* volts[] = {&r.vbat0, &r.vbat1, &r.vcc0, &r.vcc1};
      *volts[which] = v;
      char out[api::kTelemetryBodyBuffer];
      const std::string body(out, BuildTelemetryBody(r, 0x11, 3, 2400, out, sizeof(out)));
      SCOPED_TRACE(body);
      EXPECT_NE(body.find(std::string(kKeys[which]) + "0.0000"), std::string::npos);
      EXPECT_EQ(body.find("nan"), std::string::npos);
      EXPECT_EQ(body.find("inf"), std::string::npos);
    }
  }
}

// "ResetReason" is the cause in hexadecimal digits: as they are while they
// are all decimal digits, quoted when a letter appears.
TEST(TelemetryBodyTest, ResetReasonIsAlwaysJson) {
  // 26 is 1a in hex and needs quotes to be valid JSON, while 16 becomes a bare 10. 0x99999999 is
  // the largest cause without a letter, and 0xffffffff the longest quoted text.
  const std::pair<uint32_t, const char*> causes[] = {
      {0, "0"},           {1, "1"},     {16, "10"},           {17, "11"},
      {26, "\"1a\""},     {0xf, "\"f\""}, {0x10000, "10000"},   {0x99999999, "99999999"},
      {0xffffffff, "\"ffffffff\""},
  };
  for (const auto& [cause, text] : causes) {
    char out[api::kTelemetryBodyBuffer];
    const std::string body(out, BuildTelemetryBody(FixedRecord(), cause, 3, 2400, out, sizeof(out)));
    // The comma before and the next key after pin down the whole value; otherwise "1" would also
    // match the start of "11" or "10".
    EXPECT_NE(body.find(std::string(",\"ResetReason\":") + text + ",\"backoff\":3,"),
              std::string::npos)
        << cause << ": " << body;
  }
}

// The outer clock is the device's time of sending, the inner one the time of the event, so the two
// differ here to show a mix-up.
TEST(PresenceBodyTest, ByteForByte) {
  char out[api::kPresenceBodyBuffer];
  size_t len = BuildPresenceBody(1000, PresenceEvent{1, 990}, out, sizeof(out));
  EXPECT_EQ(std::string(out, len),
            "{\"realTimeClock\":1000,\"occurrences\":[{\"isPresent\":true,\"realTimeClock\":990}]}");
  // 4000000000 lies above 2147483647, so a clock printed as a signed number would come out
  // negative.
  len = BuildPresenceBody(4000000000u, PresenceEvent{0, 1003}, out, sizeof(out));
  EXPECT_EQ(std::string(out, len),
            "{\"realTimeClock\":4000000000,\"occurrences\":[{\"isPresent\":false,"
            "\"realTimeClock\":1003}]}");
  // Only flag 1 means present.
  len = BuildPresenceBody(5, PresenceEvent{2, 5}, out, sizeof(out));
  EXPECT_NE(std::string(out, len).find("\"isPresent\":false"), std::string::npos);
  EXPECT_EQ(BuildPresenceBody(5, PresenceEvent{1, 5}, out, 20), 0u);
}

// Posts through the real client and then reads back what the server stored, which shows that the
// bodies built above are accepted and not just spelled as expected.
TEST_F(HttpIfTest, PostedBodiesAreStoredAsSent) {
  ASSERT_EQ(Connect(), 0);
  TelemetryRecord r = FixedRecord();
  r.vbat0 = NAN;
  r.vbat1 = INFINITY;
  r.vcc0 = NAN;
  r.vcc1 = -INFINITY;
  TakeConsole();
  EXPECT_EQ(PostTelemetry(r, 26, 0), 0);
  // Each pair of voltages gives at most one line per kind, with "inf" ahead of "nan", although
  // here the first value of each pair is the NaN.
  EXPECT_EQ(Console(), "Posting logs\r\nVbat is inf\r\nVbat is nan\r\nVcc is inf\r\nVcc is nan\r\n");
  r = FixedRecord();
  r.vcc1 = NAN;
  TakeConsole();
  EXPECT_EQ(PostTelemetry(r, 16, 0), 0);
  EXPECT_EQ(Console(), "Posting logs\r\nVcc is nan\r\n");
  // Sets the clock that the next presence post reads, which is the "device clock 1000" expected at
  // the end.
  world.coproc.SetClock(world.now_us, 1000);
  // The first argument selects the resource: true posts to presence-status-ack, false to
  // presence-status.
  EXPECT_EQ(PostPresence(true, PresenceEvent{0, 1003}), 0);
  // A clock that cannot be read is posted as 0.
  world.bus.silent.insert(0x4B);
  EXPECT_EQ(PostPresence(false, PresenceEvent{1, 77}), 0);
  world.bus.silent.erase(0x4B);
  const std::string stored = server.Show();
  EXPECT_NE(stored.find("presence-status: present since 77 (device clock 0)"), std::string::npos)
      << stored;
  // The latest report is stored.
  EXPECT_NE(stored.find("\"Vbat_0\":2.9000,\"Vbat_1\":2.8750,"), std::string::npos) << stored;
  EXPECT_NE(stored.find("\"ResetReason\":10,\"backoff\":0,"), std::string::npos) << stored;
  EXPECT_NE(stored.find("\"Vcc_0\":3.0000,\"Vcc_1\":0.0000}"), std::string::npos) << stored;
  // Covers the first telemetry report too: with all four voltages not finite its body must still
  // be JSON that the server takes.
  EXPECT_EQ(Count(server.Show(), "rejected"), 0u);
  EXPECT_NE(stored.find("presence-status-ack: absent since 1003 (device clock 1000)"),
            std::string::npos)
      << stored;
}

}  // namespace
